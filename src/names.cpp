#include "names.hpp"

namespace app_lib {

std::string_view version() {
  return VELMOR_VERSION;
}

runtime::Names runtime_names() {
  runtime::Names names;
  names.asset_scheme = "velmor";
  names.bridge_scheme = "velmor-ipc";
  names.local_file_scheme = "velmor-file";
  names.shell_object = "__VELMOR_SHELL__";
  names.link_header = "X-Velmor-Link";
  names.channel_key = "__velmorChannel";
  names.menu_event = "velmor-menu-event";
  names.page_log = "velmorLog";
  return names;
}

}  // namespace app_lib
