// Every command and runtime operation a page may call (docs/page-api.md), with its
// arguments and its result. `names.ts` lists the same names at run time, and the tests
// hold both to surface.json, which a unit test of the program holds to its access table.

/** A handle of a page resource: an image, menu, menu item, tray icon or update. */
export type Rid = number;
/** Bytes as JSON carries them: integers from 0 to 255. */
export type Bytes = number[];
export interface Size {
  width: number;
  height: number;
}
export interface Position {
  x: number;
  y: number;
}
export interface Monitor {
  name: string | null;
  size: Size;
  position: Position;
  scaleFactor: number;
  [key: string]: unknown;
}
/** The optional window label most window and webview operations take. */
export interface WindowArgs {
  label?: string;
}

export interface DownloadRequest {
  url: string;
  filePath: string;
  headers?: Record<string, string> | null;
}

/** The program's own commands. */
export interface ProgramCommands {
  backend_port: { args: Record<string, never>; result: number | null };
  backend_startup_error: { args: Record<string, never>; result: string | null };
  restart_backend: { args: Record<string, never>; result: null };
  download_backend_file: {
    args: { request: DownloadRequest | [string, string, Record<string, string> | null] };
    result: null;
  };
  open_external_link: { args: { url: string }; result: null };
  set_tray_labels: { args: { showWindow: string; quit: string }; result: null };
  ack_close: { args: Record<string, never>; result: null };
  minimize_to_tray: { args: Record<string, never>; result: null };
  quit_app: { args: Record<string, never>; result: null };
}

type None = Record<string, never>;
type Query<R> = { args: WindowArgs; result: R };
type Act = { args: WindowArgs; result: null };

/** A menu item as `menu.new`, `menu.append` and `menu.items` describe it. */
export type MenuItemDescription =
  | { kind: 'menu' | 'submenu'; id?: string; text?: string; enabled?: boolean; items?: MenuItem[] }
  | { kind: 'item'; id?: string; text: string; enabled?: boolean; accelerator?: string | null }
  | {
      kind: 'check';
      id?: string;
      text: string;
      enabled?: boolean;
      checked?: boolean;
      accelerator?: string | null;
    }
  | {
      kind: 'icon';
      id?: string;
      text: string;
      enabled?: boolean;
      icon?: Rid | null;
      accelerator?: string | null;
    }
  | { kind: 'separator' }
  | { kind: 'predefined'; item: string; text?: string };
export type MenuItem = Rid | MenuItemDescription;

export interface UpdateInfo {
  rid: Rid;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}
export type UpdaterEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };
export interface UpdaterOptions {
  headers?: [string, string][];
  timeout?: number;
}

/** The runtime's operations that the access policy lets pages call. */
export interface RuntimeOperations {
  'app.name': { args: None; result: string };
  'app.version': { args: None; result: string };
  'app.identifier': { args: None; result: string };
  'app.bundle_type': { args: None; result: string };
  'app.runtime_version': { args: None; result: string };
  'app.supports_multiple_windows': { args: None; result: boolean };
  'app.register_listener': { args: { event: string; handler: number }; result: number };
  'app.remove_listener': { args: { event: string; eventId: number }; result: null };

  'dialog.save': {
    args: { title?: string; defaultPath?: string; filters?: { name: string; extensions: string[] }[] };
    result: string | null;
  };

  'event.listen': { args: { event: string; handler: number }; result: number };
  'event.unlisten': { args: { event: string; eventId: number }; result: null };
  'event.emit': { args: { event: string; payload?: unknown }; result: null };
  'event.emit_to': { args: { target: string; event: string; payload?: unknown }; result: null };

  'image.new': { args: { rgba: Bytes; width: number; height: number }; result: Rid };
  'image.from_bytes': { args: { bytes: Bytes }; result: Rid };
  'image.from_path': { args: { path: string }; result: Rid };
  'image.rgba': { args: { rid: Rid }; result: Bytes };
  'image.size': { args: { rid: Rid }; result: Size };

  'menu.new': { args: Exclude<MenuItemDescription, { kind: 'predefined' }>; result: { rid: Rid; id: string } };
  'menu.create_default': { args: None; result: { rid: Rid; id: string } };
  'menu.append': { args: { rid: Rid; items: MenuItem | MenuItem[] }; result: null };
  'menu.prepend': { args: { rid: Rid; items: MenuItem | MenuItem[] }; result: null };
  'menu.insert': { args: { rid: Rid; items: MenuItem | MenuItem[]; position: number }; result: null };
  'menu.remove': { args: { rid: Rid; item: Rid }; result: null };
  'menu.remove_at': { args: { rid: Rid; position: number }; result: MenuItemDescription | null };
  'menu.items': { args: { rid: Rid }; result: MenuItemDescription[] };
  'menu.get': { args: { rid: Rid; id: string }; result: MenuItemDescription | null };
  'menu.popup': { args: { rid: Rid; at?: Position }; result: null };
  'menu.text': { args: { rid: Rid }; result: string };
  'menu.set_text': { args: { rid: Rid; text: string }; result: null };
  'menu.is_enabled': { args: { rid: Rid }; result: boolean };
  'menu.set_enabled': { args: { rid: Rid; enabled: boolean }; result: null };
  'menu.is_checked': { args: { rid: Rid }; result: boolean };
  'menu.set_checked': { args: { rid: Rid; checked: boolean }; result: null };
  'menu.set_accelerator': { args: { rid: Rid; accelerator: string | null }; result: null };
  'menu.set_icon': { args: { rid: Rid; icon: Rid | null }; result: null };
  'menu.set_as_app_menu': { args: { rid: Rid }; result: null };
  'menu.set_as_window_menu': { args: { rid: Rid }; result: null };
  /** macOS only: elsewhere the error `NAME is not supported on this platform`. */
  'menu.set_as_help_menu_for_nsapp': { args: { rid: Rid }; result: null };
  'menu.set_as_windows_menu_for_nsapp': { args: { rid: Rid }; result: null };

  'path.resolve_directory': {
    args: {
      directory:
        | 'home' | 'data' | 'cache' | 'config' | 'log' | 'resource' | 'temp' | 'download'
        | 'document' | 'desktop';
      path?: string;
    };
    result: string;
  };
  'path.resolve': { args: { paths: string[] }; result: string };
  'path.normalize': { args: { path: string }; result: string };
  'path.join': { args: { paths: string[] }; result: string };
  'path.dirname': { args: { path: string }; result: string };
  'path.extname': { args: { path: string }; result: string };
  'path.basename': { args: { path: string; ext?: string }; result: string };
  'path.is_absolute': { args: { path: string }; result: boolean };

  /** Never answers: the program exits in order and starts again. */
  'process.restart': { args: None; result: never };
  'resources.close': { args: { rid: Rid }; result: null };

  'tray.new': {
    args: {
      id?: string;
      icon?: Rid;
      menu?: Rid;
      title?: string;
      tooltip?: string;
      visible?: boolean;
      iconAsTemplate?: boolean;
      menuOnLeftClick?: boolean;
      tempDirPath?: string;
    };
    result: { rid: Rid; id: string };
  };
  'tray.get_by_id': { args: { id: string }; result: Rid | null };
  'tray.remove_by_id': { args: { id: string }; result: null };
  'tray.set_icon': { args: { rid: Rid; icon: Rid | null }; result: null };
  'tray.set_menu': { args: { rid: Rid; menu: Rid | null }; result: null };
  'tray.set_tooltip': { args: { rid: Rid; tooltip: string | null }; result: null };
  'tray.set_title': { args: { rid: Rid; title: string | null }; result: null };
  'tray.set_visible': { args: { rid: Rid; visible: boolean }; result: null };
  'tray.set_temp_dir_path': { args: { rid: Rid; path: string | null }; result: null };
  'tray.set_icon_as_template': { args: { rid: Rid; asTemplate: boolean }; result: null };
  'tray.set_icon_with_as_template': {
    args: { rid: Rid; icon: Rid | null; asTemplate: boolean };
    result: null;
  };
  'tray.set_show_menu_on_left_click': { args: { rid: Rid; onLeft: boolean }; result: null };

  'updater.check': {
    args: UpdaterOptions & { proxy?: string; target?: string };
    result: UpdateInfo | null;
  };
  'updater.download': { args: UpdaterOptions & { rid: Rid; onEvent: unknown }; result: Rid };
  'updater.install': {
    args: { updateRid: Rid; bytesRid: Rid; restartAfterInstall?: boolean };
    result: null;
  };
  'updater.download_and_install': {
    args: UpdaterOptions & { rid: Rid; onEvent: unknown; restartAfterInstall?: boolean };
    result: null;
  };

  'webview.get_all_webviews': { args: None; result: { label: string; windowLabel: string }[] };
  'webview.webview_position': Query<Position>;
  'webview.webview_size': Query<Size>;
  'webview.internal_toggle_devtools': { args: None; result: null };

  'window.title': Query<string>;
  'window.theme': Query<'light' | 'dark' | null>;
  'window.scale_factor': Query<number>;
  'window.inner_position': Query<Position>;
  'window.outer_position': Query<Position>;
  'window.inner_size': Query<Size>;
  'window.outer_size': Query<Size>;
  'window.is_fullscreen': Query<boolean>;
  'window.is_minimized': Query<boolean>;
  'window.is_maximized': Query<boolean>;
  'window.is_focused': Query<boolean>;
  'window.is_decorated': Query<boolean>;
  'window.is_resizable': Query<boolean>;
  /** Always the error `not supported on this platform` on Linux. */
  'window.is_maximizable': Query<boolean>;
  /** Always the error `not supported on this platform` on Linux. */
  'window.is_minimizable': Query<boolean>;
  'window.is_closable': Query<boolean>;
  'window.is_visible': Query<boolean>;
  'window.is_enabled': Query<boolean>;
  'window.is_always_on_top': Query<boolean>;
  'window.current_monitor': Query<Monitor | null>;
  'window.primary_monitor': Query<Monitor | null>;
  'window.monitor_from_point': { args: WindowArgs & Position; result: Monitor | null };
  'window.available_monitors': Query<Monitor[]>;
  'window.cursor_position': Query<Position>;
  'window.get_all_windows': { args: None; result: string[] };
  /** Mobile systems only: here the error `not supported on this platform`. */
  'window.activity_name': { args: None; result: string };
  'window.scene_identifier': { args: None; result: string };
  'window.internal_toggle_maximize': Act;
  'window.show': Act;
  'window.hide': Act;
  'window.set_focus': Act;
  'window.unminimize': Act;
  'window.close': Act;
  'window.destroy': Act;
}

export type Commands = ProgramCommands & RuntimeOperations;
export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]['args'];
export type ResultOf<K extends CommandName> = Commands[K]['result'];

/** Events the program sends, with their payloads. */
export interface ProgramEvents {
  /** The user asked to close the window: call `ack_close` at once, then decide. */
  'velmor-close-requested': null;
  /** An orderly exit has started. */
  'velmor-shutdown-started': null;
  /** A page-made menu item was activated (`tray`: the icon's id, from a tray menu). */
  'velmor-menu-event': { id: string; rid: Rid; tray?: string };
}
export type EventName = keyof ProgramEvents;
