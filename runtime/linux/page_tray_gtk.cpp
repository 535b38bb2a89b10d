// Tray icons made by pages: further StatusNotifierItems through AppIndicator,
// beside the program's own. Each lives as long as its record in the page's
// table, so none outlives the page, and none holds the application.
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <optional>
#include <string>

#include "indicator_gtk.hpp"
#include "page_gtk.hpp"
#include "private_folder.hpp"

namespace runtime::detail {

namespace {

struct TrayNative {
  TrayNative() = default;
  TrayNative(const TrayNative&) = delete;
  TrayNative& operator=(const TrayNative&) = delete;
  TrayNative(TrayNative&&) = delete;
  TrayNative& operator=(TrayNative&&) = delete;
  ~TrayNative() {
    indicator.reset();
    if (menu) gtk_widget_destroy(menu.get());
  }

  gtk::GObjectPtr<AppIndicator> indicator;
  gtk::GObjectPtr<GtkWidget> menu;
  std::shared_ptr<MenuNode> menu_shown;  // what `menu` shows; null: the empty stand-in
  std::optional<PrivateFolder> folder;
  std::weak_ptr<PageImage> written;  // the image the icon file shows
  bool has_file = false;
  int serial = 0;  // hosts cache an icon by name: each image gets a new one
};

// The image's pixels as the icon's file; the program's icon when there is none.
Result<std::string> write_icon(const AppInner& app, TrayNative& native, const PageTray& tray,
                               const std::string& name) {
  const Image fallback = app.context.default_window_icon;
  Image image = fallback;
  if (tray.icon) image = Image{tray.icon->width, tray.icon->height, tray.icon->rgba, {}};
  if (image.width <= 0) return app.context.identifier;
  if (!native.folder) {
    auto folder = PrivateFolder::create(name);
    if (!folder) return folder.error();
    native.folder.emplace(std::move(*folder));
  }
  const std::string file = name + "-" + std::to_string(++native.serial);
  std::error_code ignored;
  fs::remove(native.folder->path() / (name + "-" + std::to_string(native.serial - 1) + ".png"),
             ignored);
  if (auto written = write_png(image, native.folder->path() / (file + ".png")); !written) {
    return written.error();
  }
  native.written = tray.icon;
  native.has_file = true;
  return file;
}

void apply_menu(const std::shared_ptr<AppInner>& app, const std::string& label, TrayNative& native,
                const PageTray& tray) {
  // AppIndicator shows no item without a menu: an empty one stands in.
  auto menu =
      tray.menu ? menu_widget(app, label, *tray.menu, false, tray.id) : gtk::sink(gtk_menu_new());
  app_indicator_set_menu(native.indicator.get(), GTK_MENU(menu.get()));
  if (native.menu) gtk_widget_destroy(native.menu.get());
  native.menu = std::move(menu);
  native.menu_shown = tray.menu;
}

}  // namespace

Result<void> show_page_tray(const std::shared_ptr<AppInner>& app, std::string_view label,
                            PageTray& tray) {
  if (!app->platform || !app->platform->gtk_app) {
    return fail("failed to build the tray icon: the application has no event loop");
  }
  std::shared_ptr<TrayNative> native = std::static_pointer_cast<TrayNative>(tray.native);
  // The bus path comes from this name: unique per window and page resource.
  const std::string name =
      app->context.identifier + "-page-" + std::string(label) + "-" + std::to_string(tray.rid);
  const bool fresh = !native;
  if (fresh) native = std::make_shared<TrayNative>();
  const bool image_changed =
      fresh || native->written.lock() != tray.icon || (!tray.icon && !native->written.expired());
  std::optional<std::string> icon_name;
  if (image_changed) {
    auto written = write_icon(*app, *native, tray, name);
    if (!written) return written.error();
    icon_name = std::move(*written);
  }
  if (fresh) {
    native->indicator.reset(
        new_indicator(name.c_str(), icon_name->c_str(),
                      native->folder ? native->folder->path().c_str() : nullptr));
    if (!native->indicator) return fail("failed to build the tray icon: no indicator");
    tray.native = native;
  } else if (icon_name) {
    if (native->folder) {
      app_indicator_set_icon_theme_path(native->indicator.get(), native->folder->path().c_str());
    }
    app_indicator_set_icon_full(native->indicator.get(), icon_name->c_str(), tray.title.c_str());
  }
  AppIndicator* indicator = native->indicator.get();
  app_indicator_set_title(indicator, tray.title.c_str());
  app_indicator_set_label(indicator, tray.title.c_str(), "");
  // Built again only for another menu: the widgets follow the menu's changes
  // themselves, and panels keep the entries' ids.
  if (fresh || !native->menu || native->menu_shown != tray.menu) {
    apply_menu(app, std::string(label), *native, tray);
  }
  app_indicator_set_status(
      indicator, tray.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return {};
}

bool tray_id_in_use(Platform& platform, std::string_view id) {
  if (program_tray_id(platform, id)) return true;
  return std::any_of(platform.windows.begin(), platform.windows.end(), [&](const auto& entry) {
    return find_tray_by_id(entry.second->resources, id) != nullptr;
  });
}

}  // namespace runtime::detail
