/*
 * Builds the policy that says what pages may ask of the program. Commands are grouped under named
 * permissions, while runtime operations form one flat list of dotted names. The last fields say
 * where a caller may be: which window, and which local or remote origin. Each call builds a fresh
 * value, with no shared state.
 */
#include "access_policy.hpp"

#include <string>
#include <vector>

#include "names.hpp"
#include "runtime/endpoints.hpp"

namespace app_lib {

namespace {

// Appends to what is already there, without looking for duplicates: group "dialog" with {"save"}
// adds "dialog.save".
void add(std::vector<std::string>& out, const std::string& group,
         std::initializer_list<const char*> operations) {
  for (const char* op : operations) out.push_back(group + "." + op);
}

}  // namespace

runtime::AccessPolicy access_policy() {
  runtime::AccessPolicy policy;
  // The first string of each entry names the permission, the inner list the commands it covers.
  policy.permissions = {
      {"backend", {"backend_port", "backend_startup_error", "restart_backend"}},
      {"backend-download", {"download_backend_file"}},
      {"open-external-link", {"open_external_link"}},
      {"tray", {"minimize_to_tray", "quit_app", "set_tray_labels", "ack_close"}},
  };
  // A reference, so the calls below fill the policy itself.
  auto& ops = policy.runtime_operations;
  add(ops, "app",
      {"name", "version", "identifier", "bundle_type", "runtime_version",
       "supports_multiple_windows", "register_listener", "remove_listener"});
  add(ops, "dialog", {"save"});
  add(ops, "event", {"listen", "unlisten", "emit", "emit_to"});
  add(ops, "image", {"new", "from_bytes", "from_path", "rgba", "size"});
  add(ops, "menu",
      {"new",
       "create_default",
       "append",
       "prepend",
       "insert",
       "remove",
       "remove_at",
       "items",
       "get",
       "popup",
       "text",
       "set_text",
       "is_enabled",
       "set_enabled",
       "is_checked",
       "set_checked",
       "set_accelerator",
       "set_icon",
       "set_as_app_menu",
       "set_as_window_menu",
       "set_as_help_menu_for_nsapp",
       "set_as_windows_menu_for_nsapp"});
  add(ops, "path",
      {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
       "is_absolute"});
  add(ops, "process", {"restart"});
  add(ops, "resources", {"close"});
  add(ops, "tray",
      {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
       "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
       "set_show_menu_on_left_click"});
  add(ops, "updater", {"check", "download", "install", "download_and_install"});
  add(ops, "webview",
      {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"});
  // Mostly queries; the operations that act on a window are the last seven. A name has to be
  // spelled out to be in the list: unminimize is here, minimize is not.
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
  policy.window_pattern = main_window_label;
  policy.local_origin = runtime::app_origin(runtime_names());
  // The port is a wildcard because the backend reports its port only at run time, in its ready
  // line. The scheme and host are literal, so a page loaded through the name localhost has a
  // different origin text.
  policy.remote_pattern = "http://127.0.0.1:*";
  policy.remote_served_by_user = true;
  return policy;
}

}  // namespace app_lib
