#include "tray_menu.hpp"

#include "main_window.hpp"
#include "names.hpp"
#include "orderly_exit.hpp"

namespace app_lib::tray_menu {

using runtime::AppHandle;
using runtime::Result;
using runtime::tray::IconEvent;
using runtime::tray::MenuItem;

Result<TrayMenu> make_menu() {
  TrayMenu made{{},
                {MenuItem(std::string(kShowItemId), "Show Window"),
                 MenuItem(std::string(kQuitItemId), "Quit")}};
  if (auto r = made.menu.append(made.items.show_item); !r) return r.error();
  if (auto r = made.menu.append(made.items.quit_item); !r) return r.error();
  return made;
}

Result<void> setup(const AppHandle& app, TrayMenuState& state) {
  auto made = make_menu();
  if (!made) return made.error();
  auto stored =
      state.with_menu_items([&](std::optional<TrayMenuItems>& items) { items = made->items; });
  if (!stored) return stored;

  runtime::tray::IconSpec spec;
  spec.menu = std::move(made->menu);
  spec.tooltip = product_name;
  spec.image = app.config().default_window_icon;
  spec.on_menu_event = on_menu_event;
  spec.on_icon_event = on_icon_event;
  auto built = runtime::tray::build_icon(app, std::move(spec));
  if (!built) return built.error();
  return {};
}

void on_menu_event(const AppHandle& app, const runtime::tray::MenuEvent& event) {
  if (event.id == kShowItemId) {
    main_window::show(app);
  } else if (event.id == kQuitItemId) {
    orderly_exit::exit_app(app);
  }
}

bool icon_event_shows_window(const IconEvent& event) {
  if (event.button != IconEvent::Button::Left) return false;
  if (event.kind == IconEvent::Kind::DoubleClick) return true;
  return event.kind == IconEvent::Kind::Click && event.button_state == IconEvent::ButtonState::Up;
}

void on_icon_event(const AppHandle& app, const IconEvent& event) {
  if (icon_event_shows_window(event)) main_window::show(app);
}

Result<void> set_tray_labels(TrayMenuState& state, const std::string& show,
                             const std::string& quit) {
  auto items =
      state.with_menu_items([](const std::optional<TrayMenuItems>& stored) { return stored; });
  if (!items) return items.error();
  if (!*items) return {};
  // Both texts are checked before either changes: a refused pair leaves the menu as it was.
  if (auto r = runtime::tray::check_text(show); !r) return r;
  if (auto r = runtime::tray::check_text(quit); !r) return r;
  if (auto r = (*items)->show_item.set_text(show); !r) return r;
  return (*items)->quit_item.set_text(quit);
}

}  // namespace app_lib::tray_menu
