// Windows with their webview: created from the configuration on the main thread.
#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "../src/bridge_script.hpp"
#include "../src/frame_script.hpp"
#include "../src/private_dir.hpp"
#include "../src/webview_proxy.hpp"
#include "gtk_platform.hpp"
#include "page_gtk.hpp"
#include "runtime/access.hpp"
#include "runtime/endpoints.hpp"
#include "runtime/sockets.hpp"
#include "runtime/url.hpp"

namespace runtime::detail {

namespace {

ViewCreatedHook view_created_hook = nullptr;

std::shared_ptr<AppInner> owner(const WindowNative& w) {
  return w.app->platform->self.lock();
}

void emit_window_event(WindowNative& w, WindowEvent& event) {
  auto app = owner(w);
  if (!app || !app->on_window_event) return;
  auto it = app->platform->windows.find(w.label);
  if (it == app->platform->windows.end()) return;
  app->on_window_event(AppHandle(app), Window(it->second), event);
}

gboolean on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
  auto& w = *static_cast<WindowNative*>(data);
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  emit_window_event(w, event);
  return event.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget* /*widget*/, gpointer data) {
  auto& w = *static_cast<WindowNative*>(data);
  drop_links(w);
  clear_places(w.places);
  release_page(w);
  w.top_allowed = false;
  w.window = nullptr;
  w.webview = nullptr;
  auto app = owner(w);
  if (!app) return;
  Platform& platform = *app->platform;
  auto it = platform.windows.find(w.label);
  if (it == platform.windows.end() || it->second.get() != &w) return;
  auto keep = it->second;
  WindowEvent event{WindowEvent::Kind::Destroyed};
  emit_window_event(w, event);
  platform.windows.erase(w.label);
  if (platform.exiting || !platform.windows.empty()) return;
  // The last window is gone: ask whether to exit.
  RunEvent exit{RunEvent::Kind::ExitRequested, std::nullopt};
  emit_run_event(app, exit);
  if (exit.prevent_exit) return;
  platform.exiting = true;
  platform.exit_code = 0;
  g_application_quit(G_APPLICATION(platform.gtk_app.get()));
}

// A new top-level document: the old one and its frames are gone, and the new
// one may use the bridge only if it is an application page.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto& w = *static_cast<WindowNative*>(data);
  drop_links(w);
  clear_places(w.places);
  release_page(w);
  const char* uri = webkit_web_view_get_uri(view);
  w.shown_origin = uri != nullptr ? url::origin_of(uri) : "";
  w.dialog_grant.reset();
  const std::string url = uri != nullptr ? uri : "";
  const AccessPolicy& policy = w.app->context.access;
  w.top_allowed = access::top_navigation(policy, url) == access::Navigation::Stay &&
                  access::served_by_user(policy, url::origin_of(url), sockets::listener_owner);
}

void on_web_process_terminated(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto& w = *static_cast<WindowNative*>(data);
  drop_links(w);
  clear_places(w.places);
  release_page(w);
  w.top_allowed = false;
  recover_web_process(w, reason);
}

// The sizes the window manager gets the icon in, smallest first: what panels
// and switchers show, and twice each of 16 to 64 for a screen at scale 2. X
// carries the icon property in one request, which a 256 x 256 icon alone
// overfills; GDK leaves out every size from the first that does not fit, and
// the full-size icon never reached the window manager.
constexpr std::array<int, 6> window_icon_sizes{16, 32, 48, 64, 96, 128};

// Scaling and handing over the icons takes the main thread a few milliseconds;
// they are set once the window is on the screen, so that showing it does not
// wait for them.
gboolean on_first_map(GtkWidget* widget, GdkEvent* /*event*/, gpointer data) {
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_map), data);
  const Image& icon = static_cast<WindowNative*>(data)->app->context.default_window_icon;
  // The pixbuf borrows the pixels, which the application's configuration keeps.
  const gtk::GObjectPtr<GdkPixbuf> full(
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                               icon.height, icon.width * 4, nullptr, nullptr));
  const int longer = std::max(icon.width, icon.height);
  std::vector<gtk::GObjectPtr<GdkPixbuf>> scaled;
  for (const int size : window_icon_sizes) {
    if (size >= longer) break;
    scaled.emplace_back(gdk_pixbuf_scale_simple(full.get(), std::max(1, icon.width * size / longer),
                                                std::max(1, icon.height * size / longer),
                                                GDK_INTERP_BILINEAR));
    if (!scaled.back()) scaled.pop_back();
  }
  // An icon no larger than the largest size goes as it is.
  if (longer <= window_icon_sizes.back()) scaled.emplace_back(GDK_PIXBUF(g_object_ref(full.get())));
  GList* list = nullptr;
  for (const auto& one : scaled) list = g_list_append(list, one.get());
  gtk_window_set_icon_list(GTK_WINDOW(widget), list);
  g_list_free(list);
  return FALSE;
}

gboolean on_focus_in(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
  WindowEvent event{WindowEvent::Kind::Focused};
  emit_window_event(*static_cast<WindowNative*>(data), event);
  return FALSE;
}

// Dropped files become a window event; the page is never navigated to them.
gboolean on_drag_drop(GtkWidget* /*widget*/, GdkDragContext* context, gint /*x*/, gint /*y*/,
                      guint time, gpointer data) {
  gtk_drag_finish(context, FALSE, FALSE, time);
  WindowEvent event{WindowEvent::Kind::FileDrop};
  emit_window_event(*static_cast<WindowNative*>(data), event);
  return TRUE;
}

// The environment's proxies, with the loopback interface always reached
// directly; without proxy variables the desktop's settings apply.
void set_webview_proxy(WebKitWebsiteDataManager* manager) {
  const WebviewProxy proxy = webview_proxy([](std::string_view name) -> std::optional<std::string> {
    const char* value = g_getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  if (proxy.mode == WebviewProxy::Mode::System) return;
  if (proxy.mode == WebviewProxy::Mode::None) {
    webkit_website_data_manager_set_network_proxy_settings(
        manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  std::vector<const char*> ignore;
  for (const std::string& host : proxy.ignore_hosts) ignore.push_back(host.c_str());
  ignore.push_back(nullptr);
  const gtk::NetworkProxySettingsPtr settings(webkit_network_proxy_settings_new(
      proxy.default_uri.empty() ? nullptr : proxy.default_uri.c_str(), ignore.data()));
  for (const auto& [scheme, uri] : proxy.schemes) {
    webkit_network_proxy_settings_add_proxy_for_scheme(settings.get(), scheme.c_str(), uri.c_str());
  }
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings.get());
}

WebKitWebContext* web_context(Platform& platform, const AppInner& app) {
  if (platform.web_context) return platform.web_context.get();
  // A persistent store named by the identifier keeps local storage across starts.
  std::string data_dir;
  if (app.paths.data_dir) {
    if (auto dir = app.paths.data_dir(); dir) data_dir = dir->string();
  }
  const std::string cache_dir =
      (std::filesystem::path(g_get_user_cache_dir()) / app.context.identifier).string();
  // Local storage, cookies and the cache are for the user alone; the engine
  // makes its own files inside with modes of its choosing. A folder that cannot
  // be made here is left to the engine.
  for (const std::string& dir : {data_dir, cache_dir}) {
    if (!dir.empty()) (void)private_files::make_dir(dir, dir);
  }
  const gtk::GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
      cache_dir.c_str(), nullptr));
  set_webview_proxy(manager.get());
  platform.web_context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  platform.sandbox_note = confine_web_processes(platform.web_context.get(), platform.sandbox_probe);
  register_asset_scheme(platform, platform.web_context.get());
  register_bridge_scheme(platform, platform.web_context.get());
  refuse_engine_downloads(platform.web_context.get());
  start_top_frame_rule(platform, app.context.access,
                       (std::filesystem::path(cache_dir) / "navigation-rules").string());
  return platform.web_context.get();
}

std::string initial_uri(const Names& names, const WindowConfig& config) {
  const std::string& url = config.url;
  if (url.find("://") != std::string::npos) return url;
  return app_origin(names) + "/" + (url.starts_with('/') ? url.substr(1) : url);
}

}  // namespace

void set_view_created_hook(ViewCreatedHook hook) {
  view_created_hook = hook;
}

Result<void> create_windows(const std::shared_ptr<AppInner>& app) {
  for (const WindowConfig& config : app->context.windows) {
    if (auto r = create_window(app, config); !r) return r;
  }
  return {};
}

Result<Window> recreate_window(const std::shared_ptr<AppInner>& app, std::string_view label) {
  Platform& platform = *app->platform;
  if (platform.exiting) return fail("the application is exiting");
  for (const WindowConfig& config : app->context.windows) {
    if (config.label != label) continue;
    if (auto r = create_window(app, config); !r) return r.error();
    return Window(platform.windows.at(config.label));
  }
  return fail("no window `" + std::string(label) + "` in the configuration");
}

Result<void> create_window(const std::shared_ptr<AppInner>& app, const WindowConfig& config) {
  Platform& platform = *app->platform;
  WebKitWebContext* context = web_context(platform, *app);
  std::string frame_key = random_token();
  if (frame_key.empty())
    return fail("failed to create window `" + config.label + "`: no random source");
  {
    auto native = std::make_shared<WindowNative>();
    native->label = config.label;
    native->frame_key = std::move(frame_key);
    native->app = app.get();
    if (!platform.windows.emplace(config.label, native).second) {
      return fail("a window with the label `" + config.label + "` already exists");
    }

    GtkWidget* window = gtk_application_window_new(platform.gtk_app.get());
    if (window == nullptr) return fail("failed to create window `" + config.label + "`");
    native->window = GTK_WINDOW(window);
    gtk_window_set_title(native->window, config.title.c_str());
    gtk_window_set_default_size(native->window, config.width, config.height);
    gtk_window_set_resizable(native->window, config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(native->window, config.decorations ? TRUE : FALSE);
    gtk_window_set_deletable(native->window, config.closable ? TRUE : FALSE);
    gtk_window_set_keep_above(native->window, config.always_on_top ? TRUE : FALSE);
    if (config.center) gtk_window_set_position(native->window, GTK_WIN_POS_CENTER);

    const Image& icon = app->context.default_window_icon;
    if (icon.width > 0 && icon.rgba.size() == static_cast<size_t>(icon.width) * icon.height * 4) {
      g_signal_connect(window, "map-event", G_CALLBACK(on_first_map), native.get());
    }

    gtk::GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    const gtk::UserScriptPtr script(
        webkit_user_script_new(bridge_script(app->context.names, config.label).c_str(),
                               WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
    const gtk::UserScriptPtr frames(webkit_user_script_new_for_world(
        frame_script(app->context.names, app->context.access, native->frame_key).c_str(),
        WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        frame_world, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), frames.get());
    attach_page_log(*native, content.get(), config, app->context.names);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content.get(), nullptr));
    native->webview = view;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, config.devtools ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A document never comes back from a cache: its event link went with it.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), native.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), native.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), native.get());
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), native.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), native.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     native.get());

    if (view_created_hook != nullptr) view_created_hook(app, *native);
    guard_navigation(app, *native);
    guard_dialogs(*native);
    native->start_uri = initial_uri(app->context.names, config);
    webkit_web_view_load_uri(view, native->start_uri.c_str());

    if (config.maximized) gtk_window_maximize(native->window);
    if (config.fullscreen) gtk_window_fullscreen(native->window);
    if (config.visible) {
      gtk_widget_show_all(window);
      if (config.focus) gtk_window_present(native->window);
    } else {
      gtk_widget_show(GTK_WIDGET(view));
    }
    if (config.devtools && config.open_inspector) {
      webkit_web_inspector_show(webkit_web_view_get_inspector(view));
    }
  }
  return {};
}

namespace {

void act_on(GtkWindow* w, WindowAction action) {
  switch (action) {
    case WindowAction::Show:
      return gtk_widget_show(GTK_WIDGET(w));
    case WindowAction::Hide:
      return gtk_widget_hide(GTK_WIDGET(w));
    case WindowAction::Focus:
      return gtk_window_present(w);
    case WindowAction::Minimize:
      return gtk_window_iconify(w);
    case WindowAction::Unminimize:
      return gtk_window_deiconify(w);
    case WindowAction::Close:
      return gtk_window_close(w);
    case WindowAction::Destroy:
      return gtk_widget_destroy(GTK_WIDGET(w));
  }
}

}  // namespace

// Window operations may come from any thread; GTK is touched on the main thread only.
void window_act(const std::shared_ptr<WindowNative>& window, WindowAction action) {
  auto app = window->app->platform->self.lock();
  if (!app) return;
  post_to_main(*app->platform, [window, action] {
    if (window->window != nullptr) act_on(window->window, action);
  });
}

bool window_visible(const WindowNative& window) {
  return window.window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window.window));
}

const std::string& window_label(const WindowNative& window) {
  return window.label;
}

}  // namespace runtime::detail
