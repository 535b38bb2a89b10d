#include "names.hpp"

namespace app_lib {

namespace {

// The version where the release tool finds it in the executable's bytes.
constexpr std::string_view kVersionMark = "velmor-desktop-version:" VELMOR_VERSION;

}  // namespace

std::string_view version() {
  return kVersionMark.substr(kVersionMark.find(':') + 1);
}

runtime::Names runtime_names() {
  runtime::Names names;
  names.asset_scheme = "velmor";
  names.bridge_scheme = "velmor-ipc";
  names.local_file_scheme = "velmor-file";
  names.shell_object = "__VELMOR_SHELL__";
  names.link_header = "X-Velmor-Link";
  names.frame_header = "X-Velmor-Frame";
  names.channel_key = "__velmorChannel";
  names.menu_event = "velmor-menu-event";
  names.page_log = "velmorLog";
  return names;
}

}  // namespace app_lib
