#include "access_policy.hpp"

#include <string>
#include <vector>

#include "names.hpp"
#include "runtime/endpoints.hpp"

namespace app_lib {

namespace {

void add(std::vector<std::string>& out, const std::string& group,
         std::initializer_list<const char*> operations) {
  for (const char* op : operations) out.push_back(group + "." + op);
}

}  // namespace

runtime::AccessPolicy access_policy() {
  runtime::AccessPolicy policy;
  policy.permissions = {
      {"backend", {"backend_port", "backend_startup_error", "restart_backend"}},
      {"backend-download", {"download_backend_file"}},
      {"open-external-link", {"open_external_link"}},
      {"tray", {"minimize_to_tray", "quit_app", "set_tray_labels", "ack_close"}},
  };
  // The image, menu and tray groups join as the runtime offers them; until
  // then they are refused like any other name.
  auto& ops = policy.runtime_operations;
  add(ops, "app",
      {"name", "version", "identifier", "bundle_type", "runtime_version",
       "supports_multiple_windows", "register_listener", "remove_listener"});
  add(ops, "dialog", {"save"});
  add(ops, "event", {"listen", "unlisten", "emit", "emit_to"});
  add(ops, "path",
      {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
       "is_absolute"});
  add(ops, "process", {"restart"});
  add(ops, "resources", {"close"});
  add(ops, "updater", {"check", "download", "install", "download_and_install"});
  add(ops, "webview",
      {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"});
  add(ops, "window",
      {"title",
       "theme",
       "scale_factor",
       "inner_position",
       "outer_position",
       "inner_size",
       "outer_size",
       "is_fullscreen",
       "is_minimized",
       "is_maximized",
       "is_focused",
       "is_decorated",
       "is_resizable",
       "is_maximizable",
       "is_minimizable",
       "is_closable",
       "is_visible",
       "is_enabled",
       "is_always_on_top",
       "current_monitor",
       "primary_monitor",
       "monitor_from_point",
       "available_monitors",
       "cursor_position",
       "get_all_windows",
       "activity_name",
       "scene_identifier",
       "internal_toggle_maximize",
       "show",
       "hide",
       "set_focus",
       "unminimize",
       "close",
       "destroy"});
  policy.window_pattern = main_window;
  policy.local_origin = runtime::app_origin(runtime_names());
  policy.remote_pattern = "http://127.0.0.1:*";
  return policy;
}

}  // namespace app_lib
