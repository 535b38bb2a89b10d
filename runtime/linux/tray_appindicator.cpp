// The tray on AppIndicator: a StatusNotifierItem on the session bus, its menu
// a GtkMenu exported over dbusmenu. Hosts read the image as a file, so the
// icon's pixels are written as a PNG into a private folder of the process.
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "glib_error.hpp"
#include "gtk_platform.hpp"
#include "indicator_gtk.hpp"
#include "page_gtk.hpp"
#include "private_folder.hpp"
#include "runtime/log.hpp"
#include "runtime/tray.hpp"

namespace runtime::detail {

Result<void> check_menu_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return fail("invalid menu item text: contains a nul character");
  }
  if (g_utf8_validate_len(text.data(), text.size(), nullptr) == FALSE) {
    return fail("invalid menu item text: not valid utf-8");
  }
  return {};
}

}  // namespace runtime::detail

namespace runtime::tray {

namespace {

namespace fs = std::filesystem;
using detail::AppInner;
using detail::MenuItemRecord;

constexpr const char* kHostKey = "runtime-tray-icons";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr std::string_view kLogTarget = "runtime::tray";

// AppIndicator asks for its bus connection and watches for the watcher at the
// same time; when the watcher's answer comes first it has no connection to
// reach the watcher with, and never registers until the watcher restarts. An
// icon left unregistered that long while a watcher is there is built again.
constexpr guint kFirstRebuildMs = 3000;
constexpr guint kLastRebuildMs = 48000;

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

struct ShownIcon;

// One item as the menu shows it; the record stays the handles' own.
struct ShownItem {
  ShownItem(std::shared_ptr<MenuItemRecord> r, ShownIcon* i, gtk::GObjectPtr<GtkWidget> w)
      : record(std::move(r)), icon(i), widget(std::move(w)) {}
  ShownItem(const ShownItem&) = delete;
  ShownItem& operator=(const ShownItem&) = delete;
  ShownItem(ShownItem&&) = delete;
  ShownItem& operator=(ShownItem&&) = delete;
  ~ShownItem() {
    {
      const std::lock_guard lock(record->mutex);
      record->on_text_changed = nullptr;
    }
    g_signal_handlers_disconnect_by_data(widget.get(), this);
  }

  void apply_text() const {
    std::string text;
    {
      const std::lock_guard lock(record->mutex);
      text = record->text;
    }
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget.get()), text.c_str());
  }

  std::shared_ptr<MenuItemRecord> record;
  ShownIcon* icon;
  gtk::GObjectPtr<GtkWidget> widget;
};

struct ShownIcon {
  ShownIcon() = default;
  ShownIcon(const ShownIcon&) = delete;
  ShownIcon& operator=(const ShownIcon&) = delete;
  ShownIcon(ShownIcon&&) = delete;
  ShownIcon& operator=(ShownIcon&&) = delete;
  ~ShownIcon() {
    if (rebuild_timer != 0) g_source_remove(rebuild_timer);
    if (watcher_watch != 0) g_bus_unwatch_name(watcher_watch);
    hide();
  }

  // Drops the indicator and its menu.
  void hide() {
    // Unhook the handles first: nothing may reach the widgets while they go.
    items.clear();
    if (indicator) g_signal_handlers_disconnect_by_data(indicator.get(), this);
    indicator.reset();
    if (menu) gtk_widget_destroy(menu.get());
    menu.reset();
    registered = false;
  }

  std::string id;
  std::weak_ptr<AppInner> app;
  MenuEventHandler on_menu_event;
  IconEventHandler on_icon_event;
  std::optional<detail::PrivateFolder> folder;
  std::string icon_name;
  std::string tooltip;
  std::vector<MenuItem> menu_items;
  gtk::GObjectPtr<GtkWidget> menu;
  std::vector<std::shared_ptr<ShownItem>> items;
  gtk::GObjectPtr<AppIndicator> indicator;
  // The session bus, held for the icon's life, and what it says of the watcher.
  gtk::GObjectPtr<GDBusConnection> bus;
  guint watcher_watch = 0;
  bool watcher_present = false;
  bool registered = false;  // the indicator's own word
  guint rebuild_timer = 0;
  guint rebuild_ms = kFirstRebuildMs;
};

// The icons an application keeps: data on its GtkApplication, released with it.
struct TrayHost {
  std::vector<std::unique_ptr<ShownIcon>> icons;
  // Said once per absence of a host: a window could not go to the tray.
  bool warned_no_host = false;
};

TrayHost& host_of(GtkApplication* gtk_app) {
  auto* host = static_cast<TrayHost*>(g_object_get_data(G_OBJECT(gtk_app), kHostKey));
  if (host != nullptr) return *host;
  host = new TrayHost();
  g_object_set_data_full(G_OBJECT(gtk_app), kHostKey, host,
                         [](gpointer p) { delete static_cast<TrayHost*>(p); });
  return *host;
}

void on_item_activate(GtkMenuItem* /*widget*/, gpointer data) {
  const auto& item = *static_cast<ShownItem*>(data);
  const ShownIcon& icon = *item.icon;
  auto app = icon.app.lock();
  if (!app || !icon.on_menu_event) return;
  icon.on_menu_event(AppHandle(app), MenuEvent{item.record->id});
}

// AppIndicator reports no clicks on the icon (a click opens the menu), only
// the wheel.
void on_scroll(AppIndicator* /*indicator*/, gint steps, GdkScrollDirection direction,
               gpointer data) {
  const auto& icon = *static_cast<ShownIcon*>(data);
  auto app = icon.app.lock();
  if (!app || !icon.on_icon_event) return;
  IconEvent event{IconEvent::Kind::Scroll};
  event.scroll_steps = steps;
  switch (direction) {
    case GDK_SCROLL_DOWN:
      event.scroll_direction = IconEvent::ScrollDirection::Down;
      break;
    case GDK_SCROLL_LEFT:
      event.scroll_direction = IconEvent::ScrollDirection::Left;
      break;
    case GDK_SCROLL_RIGHT:
      event.scroll_direction = IconEvent::ScrollDirection::Right;
      break;
    default:
      event.scroll_direction = IconEvent::ScrollDirection::Up;
      break;
  }
  icon.on_icon_event(AppHandle(app), event);
}

std::shared_ptr<ShownItem> show_item(ShownIcon& icon, const MenuItem& item,
                                     const std::shared_ptr<AppInner>& app) {
  auto widget = gtk::sink(gtk_menu_item_new_with_label(item.text().c_str()));
  gtk_menu_item_set_use_underline(GTK_MENU_ITEM(widget.get()), FALSE);
  gtk_widget_set_sensitive(widget.get(), item.enabled() ? TRUE : FALSE);
  auto shown = std::make_shared<ShownItem>(item.record(), &icon, std::move(widget));
  g_signal_connect(shown->widget.get(), "activate", G_CALLBACK(on_item_activate), shown.get());

  std::weak_ptr<ShownItem> weak_item = shown;
  std::weak_ptr<AppInner> weak_app = app;
  {
    const std::lock_guard lock(item.record()->mutex);
    item.record()->on_text_changed = [weak_item, weak_app] {
      auto apply = [weak_item] {
        if (auto i = weak_item.lock()) i->apply_text();
      };
      if (on_main_thread()) return apply();
      auto owner = weak_app.lock();
      if (owner && owner->platform) detail::post_to_main(*owner->platform, apply);
    };
  }
  // A change made between reading the text above and hooking it up is not lost.
  shown->apply_text();
  return shown;
}

void on_connection_changed(AppIndicator* /*indicator*/, gboolean connected, gpointer data);

// Builds the indicator and its menu from the icon's record; the items show
// their texts as they are now.
Result<void> show(ShownIcon& icon, const std::shared_ptr<AppInner>& app) {
  icon.menu = gtk::sink(gtk_menu_new());
  for (const MenuItem& item : icon.menu_items) {
    auto shown = show_item(icon, item, app);
    gtk_menu_shell_append(GTK_MENU_SHELL(icon.menu.get()), shown->widget.get());
    icon.items.push_back(std::move(shown));
  }
  gtk_widget_show_all(icon.menu.get());

  icon.indicator.reset(detail::new_indicator(icon.id.c_str(), icon.icon_name.c_str(),
                                             icon.folder ? icon.folder->path().c_str() : nullptr));
  if (!icon.indicator) return fail("failed to build the tray icon: no indicator");
  // AppIndicator has no tooltip: hosts show the title in its place, screen
  // readers the icon's description.
  if (!icon.tooltip.empty()) {
    app_indicator_set_title(icon.indicator.get(), icon.tooltip.c_str());
    app_indicator_set_icon_full(icon.indicator.get(), icon.icon_name.c_str(), icon.tooltip.c_str());
  }
  app_indicator_set_menu(icon.indicator.get(), GTK_MENU(icon.menu.get()));
  g_signal_connect(icon.indicator.get(), APP_INDICATOR_SIGNAL_SCROLL_EVENT, G_CALLBACK(on_scroll),
                   &icon);
  g_signal_connect(icon.indicator.get(), APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(on_connection_changed), &icon);
  app_indicator_set_status(icon.indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

gboolean on_rebuild(gpointer data);

// Keeps a rebuild pending exactly while a watcher is on the bus and the
// indicator is not registered with it.
void watch_registration(ShownIcon& icon) {
  if (!icon.watcher_present || icon.registered) {
    if (icon.rebuild_timer != 0) g_source_remove(icon.rebuild_timer);
    icon.rebuild_timer = 0;
    icon.rebuild_ms = kFirstRebuildMs;
    return;
  }
  if (icon.rebuild_timer == 0) {
    icon.rebuild_timer = g_timeout_add(icon.rebuild_ms, on_rebuild, &icon);
  }
}

gboolean on_rebuild(gpointer data) {
  auto& icon = *static_cast<ShownIcon*>(data);
  icon.rebuild_timer = 0;
  auto app = icon.app.lock();
  if (!app) return G_SOURCE_REMOVE;
  // With a watcher proxy the registration is on its way, or the watcher has
  // refused it: building again would not help. Without one, nothing more
  // will happen.
  gboolean has_proxy = FALSE;
  g_object_get(icon.indicator.get(), "connected", &has_proxy, nullptr);
  if (has_proxy != FALSE) {
    icon.rebuild_ms = std::min(icon.rebuild_ms * 2, kLastRebuildMs);
    watch_registration(icon);
    return G_SOURCE_REMOVE;
  }
  log::warn(kLogTarget, "the tray icon " + icon.id + " has not registered with the watcher after " +
                            std::to_string(icon.rebuild_ms) + " ms; building it again");
  // The stuck indicator keeps a reference to itself (so it is disposed of
  // once, here) and its objects on the bus, whose paths the new one needs.
  g_signal_handlers_disconnect_by_data(icon.indicator.get(), &icon);
  g_object_run_dispose(G_OBJECT(icon.indicator.get()));
  icon.hide();
  if (auto shown = show(icon, app); !shown) {
    log::error(kLogTarget, shown.error().message);
    return G_SOURCE_REMOVE;
  }
  // A slow watcher is given longer each time.
  icon.rebuild_ms = std::min(icon.rebuild_ms * 2, kLastRebuildMs);
  watch_registration(icon);
  return G_SOURCE_REMOVE;
}

void on_connection_changed(AppIndicator* /*indicator*/, gboolean connected, gpointer data) {
  auto& icon = *static_cast<ShownIcon*>(data);
  icon.registered = connected != FALSE;
  watch_registration(icon);
}

void on_watcher_appeared(GDBusConnection* /*bus*/, const gchar* /*name*/, const gchar* /*owner*/,
                         gpointer data) {
  auto& icon = *static_cast<ShownIcon*>(data);
  icon.watcher_present = true;
  if (auto app = icon.app.lock(); app && app->platform && app->platform->gtk_app) {
    host_of(app->platform->gtk_app.get()).warned_no_host = false;
  }
  watch_registration(icon);
}

void on_watcher_vanished(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer data) {
  auto& icon = *static_cast<ShownIcon*>(data);
  icon.watcher_present = false;
  watch_registration(icon);
}

}  // namespace

Result<std::string> build_icon(const AppHandle& app, IconSpec spec) {
  const std::shared_ptr<AppInner>& inner = app.inner();
  if (!inner->platform || !inner->platform->gtk_app) {
    return fail("failed to build the tray icon: the application has no event loop");
  }
  if (!on_main_thread()) return fail("failed to build the tray icon: not on the main thread");
  TrayHost& host = host_of(inner->platform->gtk_app.get());
  const std::string id =
      inner->context.identifier + "-tray-" + std::to_string(host.icons.size() + 1);

  auto icon = std::make_unique<ShownIcon>();
  icon->id = id;
  icon->app = inner;
  icon->on_menu_event = std::move(spec.on_menu_event);
  icon->on_icon_event = std::move(spec.on_icon_event);
  icon->tooltip = std::move(spec.tooltip);
  icon->menu_items = spec.menu.items();

  // Without an image the host may still find the application's installed icon.
  icon->icon_name = inner->context.identifier;
  if (spec.image.width > 0) {
    auto folder = detail::PrivateFolder::create(id);
    if (!folder) return folder.error();
    icon->folder.emplace(std::move(*folder));
    icon->icon_name = id;
    if (auto written =
            detail::write_png(spec.image, icon->folder->path() / (icon->icon_name + ".png"));
        !written) {
      return written.error();
    }
  }

  if (auto shown = show(*icon, inner); !shown) return shown.error();

  // Without a session bus no host can show the icon, and there is nothing to watch.
  gtk::GErrorPtr error;
  icon->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, gtk::out(error)));
  if (icon->bus) {
    icon->watcher_watch = g_bus_watch_name_on_connection(
        icon->bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
        on_watcher_vanished, icon.get(), nullptr);
  } else {
    log::warn(kLogTarget, std::string("no session bus for the tray icon: ") +
                              (error ? error->message : "unknown error"));
  }

  host.icons.push_back(std::move(icon));
  return id;
}

void hide_to_tray(const AppHandle& app, const Window& window) {
  const std::shared_ptr<AppInner>& inner = app.inner();
  if (!inner->platform || !inner->platform->gtk_app) return window.hide();
  TrayHost& host = host_of(inner->platform->gtk_app.get());
  const bool hosted = std::any_of(host.icons.begin(), host.icons.end(),
                                  [](const auto& icon) { return icon->watcher_present; });
  if (hosted) return window.hide();
  window.minimize();
  if (host.warned_no_host) return;
  host.warned_no_host = true;
  log::warn(kLogTarget, std::string("the tray is not available: no StatusNotifierItem host (") +
                            kWatcherName +
                            ") is on the session bus; the window is minimised instead of hidden");
}

}  // namespace runtime::tray

namespace runtime::detail {

bool program_tray_id(Platform& platform, std::string_view id) {
  if (!platform.gtk_app) return false;
  const auto& icons = tray::host_of(platform.gtk_app.get()).icons;
  return std::any_of(icons.begin(), icons.end(), [&](const auto& icon) { return icon->id == id; });
}

}  // namespace runtime::detail
