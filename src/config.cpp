// The configuration context. Compiled once per executable, with that
// executable's deployment settings.
#include "config.hpp"

#include <filesystem>

#include "access_policy.hpp"
#include "development.hpp"
#include "embedded.hpp"
#include "names.hpp"
#include "runtime/paths.hpp"

namespace app_lib::config {

runtime::Result<runtime::Context> build_context() {
  runtime::Context context;
  context.names = runtime_names();
  context.product_name = product_name;
  context.version = version();
  context.identifier = VELMOR_IDENTIFIER;

  runtime::WindowConfig window;
  window.label = main_window_label;
  window.title = product_name;
  window.url = "index.html";
  window.width = 800;
  window.height = 600;
  // A development bundle copies the pages' console to the log, and opens the
  // web inspector when VELMOR_DEVTOOLS=1 asks; a release bundle does neither.
  const runtime::Paths paths = runtime::platform_paths(context.identifier);
  const runtime::Result<std::filesystem::path> resources = paths.resource_dir();
  if (resources && development::is_development_bundle(*resources)) {
    window.console_to_log = true;
    window.devtools = window.open_inspector = development::devtools_requested();
  }
  context.windows.push_back(window);

  context.csp =
      content_security_policy(context.names, VELMOR_FONT_STYLE_ORIGIN, VELMOR_FONT_FILE_ORIGIN);
  context.assets = velmor_embedded_assets();
  context.default_window_icon = velmor_window_icon();
  if (context.default_window_icon.rgba.size() != 512UL * 512UL * 4UL) {
    return runtime::fail("the default window icon is not a 512x512 rgba image");
  }
  context.page_image_bytes = std::uint64_t{VELMOR_PAGE_IMAGE_MEMORY_MIB} << 20U;
  context.plugins.updater.endpoints = {VELMOR_UPDATER_ENDPOINT};
  context.plugins.updater.pubkey = VELMOR_UPDATER_PUBKEY;
  context.plugins.updater.ca_file = VELMOR_UPDATER_CA;
  context.plugins.updater.max_download = VELMOR_UPDATER_MAX_DOWNLOAD;
  context.plugins.updater.max_unpacked = VELMOR_UPDATER_MAX_UNPACKED;
  context.plugins.shell.opener = VELMOR_LINK_OPENER;
  context.access = access_policy();
  return context;
}

}  // namespace app_lib::config
