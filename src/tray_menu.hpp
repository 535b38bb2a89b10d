#pragma once
// The tray icon and its two-item menu: "Show Window" shows the main window,
// "Quit" takes the orderly exit; the page may change both texts.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "guarded.hpp"
#include "runtime/app.hpp"
#include "runtime/result.hpp"
#include "runtime/tray.hpp"

namespace app_lib::tray_menu {

inline constexpr std::string_view kShowItemId = "show";
inline constexpr std::string_view kQuitItemId = "quit";
inline constexpr std::string_view kLockFailed = "failed to lock tray menu state";

// The same item objects as in the tray menu: a text set here is the one shown.
struct TrayMenuItems {
  runtime::tray::MenuItem show_item;
  runtime::tray::MenuItem quit_item;
};

// The menu's items once the tray exists, behind a lock.
class TrayMenuState {
 public:
  // Runs fn on the stored items under the lock. A throw out of fn poisons the
  // lock, and every later call fails with "failed to lock tray menu state".
  template <class F>
  auto with_menu_items(F&& fn) {
    return menu_items_.with(std::forward<F>(fn));
  }

 private:
  Guarded<std::optional<TrayMenuItems>> menu_items_{std::string(kLockFailed)};
};

struct TrayMenu {
  runtime::tray::Menu menu;
  TrayMenuItems items;
};

// "Show Window" then "Quit", with no separator.
runtime::Result<TrayMenu> make_menu();

// Builds the menu, keeps its items in state and builds the tray icon. Main thread.
runtime::Result<void> setup(const runtime::AppHandle& app, TrayMenuState& state);

void on_menu_event(const runtime::AppHandle& app, const runtime::tray::MenuEvent& event);
void on_icon_event(const runtime::AppHandle& app, const runtime::tray::IconEvent& event);
// A left click, at the button's release, or a left double click.
bool icon_event_shows_window(const runtime::tray::IconEvent& event);

// Before the tray exists it succeeds and changes nothing. Either both texts
// change or, when the menu cannot show one of them, neither does.
runtime::Result<void> set_tray_labels(TrayMenuState& state, const std::string& show,
                                      const std::string& quit);

}  // namespace app_lib::tray_menu
