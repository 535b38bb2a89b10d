// The names of src/commands.ts at run time. The type checks below fail the build when a
// name is missing here or there; the tests compare these lists with surface.json.
import type { EventName, ProgramCommands, RuntimeOperations } from './commands';

export const programCommands = [
  'ack_close',
  'backend_port',
  'backend_startup_error',
  'download_backend_file',
  'minimize_to_tray',
  'open_external_link',
  'quit_app',
  'restart_backend',
  'set_tray_labels',
] as const satisfies readonly (keyof ProgramCommands)[];

export const runtimeOperations = [
  'app.bundle_type', 'app.identifier', 'app.name', 'app.register_listener',
  'app.remove_listener', 'app.runtime_version', 'app.supports_multiple_windows', 'app.version',
  'dialog.save',
  'event.emit', 'event.emit_to', 'event.listen', 'event.unlisten',
  'image.from_bytes', 'image.from_path', 'image.new', 'image.rgba', 'image.size',
  'menu.append', 'menu.create_default', 'menu.get', 'menu.insert', 'menu.is_checked',
  'menu.is_enabled', 'menu.items', 'menu.new', 'menu.popup', 'menu.prepend', 'menu.remove',
  'menu.remove_at', 'menu.set_accelerator', 'menu.set_as_app_menu',
  'menu.set_as_help_menu_for_nsapp', 'menu.set_as_window_menu',
  'menu.set_as_windows_menu_for_nsapp', 'menu.set_checked', 'menu.set_enabled', 'menu.set_icon',
  'menu.set_text', 'menu.text',
  'path.basename', 'path.dirname', 'path.extname', 'path.is_absolute', 'path.join',
  'path.normalize', 'path.resolve', 'path.resolve_directory',
  'process.restart',
  'resources.close',
  'tray.get_by_id', 'tray.new', 'tray.remove_by_id', 'tray.set_icon', 'tray.set_icon_as_template',
  'tray.set_icon_with_as_template', 'tray.set_menu', 'tray.set_show_menu_on_left_click',
  'tray.set_temp_dir_path', 'tray.set_title', 'tray.set_tooltip', 'tray.set_visible',
  'updater.check', 'updater.download', 'updater.download_and_install', 'updater.install',
  'webview.get_all_webviews', 'webview.internal_toggle_devtools', 'webview.webview_position',
  'webview.webview_size',
  'window.activity_name', 'window.available_monitors', 'window.close', 'window.current_monitor',
  'window.cursor_position', 'window.destroy', 'window.get_all_windows', 'window.hide',
  'window.inner_position', 'window.inner_size', 'window.internal_toggle_maximize',
  'window.is_always_on_top', 'window.is_closable', 'window.is_decorated', 'window.is_enabled',
  'window.is_focused', 'window.is_fullscreen', 'window.is_maximizable', 'window.is_maximized',
  'window.is_minimizable', 'window.is_minimized', 'window.is_resizable', 'window.is_visible',
  'window.monitor_from_point', 'window.outer_position', 'window.outer_size',
  'window.primary_monitor', 'window.scale_factor', 'window.scene_identifier', 'window.set_focus',
  'window.show', 'window.theme', 'window.title', 'window.unminimize',
] as const satisfies readonly (keyof RuntimeOperations)[];

export const programEvents = [
  'velmor-close-requested',
  'velmor-menu-event',
  'velmor-shutdown-started',
] as const satisfies readonly EventName[];

// Every key of the interfaces is listed: a name missing from a list makes its check `false`.
type Exact<Listed, All> = [Exclude<All, Listed>] extends [never] ? true : false;
export const allListed: [
  Exact<(typeof programCommands)[number], keyof ProgramCommands>,
  Exact<(typeof runtimeOperations)[number], keyof RuntimeOperations>,
  Exact<(typeof programEvents)[number], EventName>,
] = [true, true, true];
