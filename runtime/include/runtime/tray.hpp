#pragma once
// The tray: an icon with a tooltip, an image and a menu of items whose texts
// can change while the menu is shown. Menu and icon events reach their
// handlers on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/context.hpp"
#include "runtime/result.hpp"

namespace runtime {

namespace detail {
struct MenuItemRecord;
}

namespace tray {

// A shared handle: every copy is the same item, and a shown menu follows it.
class MenuItem {
 public:
  MenuItem(std::string id, std::string text, bool enabled = true);

  [[nodiscard]] const std::string& id() const;
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool enabled() const;
  // Any thread. A shown item changes on the main thread, in call order; a text
  // that a menu cannot show (a nul character, invalid UTF-8) is refused.
  Result<void> set_text(std::string text) const;
  [[nodiscard]] bool same_item(const MenuItem& other) const { return record_ == other.record_; }

  [[nodiscard]] const std::shared_ptr<detail::MenuItemRecord>& record() const { return record_; }

 private:
  std::shared_ptr<detail::MenuItemRecord> record_;
};

// Whether a menu of this platform can show the text: what set_text would refuse,
// so that several texts can be checked before any of them changes.
Result<void> check_text(std::string_view text);

// A flat list of items, in the order they are shown.
class Menu {
 public:
  // Fails when an item with the same id is already in the menu.
  Result<void> append(const MenuItem& item);
  [[nodiscard]] const std::vector<MenuItem>& items() const { return items_; }

 private:
  std::vector<MenuItem> items_;
};

struct MenuEvent {
  std::string id;
};

struct IconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave, Scroll };
  enum class Button : std::uint8_t { None, Left, Right, Middle };
  enum class ButtonState : std::uint8_t { Up, Down };
  enum class ScrollDirection : std::uint8_t { Up, Down, Left, Right };

  Kind kind{};
  Button button = Button::None;
  ButtonState button_state = ButtonState::Up;
  ScrollDirection scroll_direction = ScrollDirection::Up;  // Scroll only
  int scroll_steps = 0;                                    // Scroll only
};

using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using IconEventHandler = std::function<void(const AppHandle&, const IconEvent&)>;

struct IconSpec {
  Menu menu;
  std::string tooltip;
  Image image;  // width 0: no image; the pixels are copied when the icon is built
  MenuEventHandler on_menu_event;
  IconEventHandler on_icon_event;
};

// Builds an icon that the application keeps for the rest of its run and
// returns the id it was given. Main thread, with a running event loop.
Result<std::string> build_icon(const AppHandle& app, IconSpec spec);

// Takes the window to the tray: hides it while a tray host is there to show
// the application's icons. Without one nothing would lead back to a hidden
// window, so it is minimised instead (it stays in the task switcher), and a
// warning says so once, until a host appears. Main thread.
void hide_to_tray(const AppHandle& app, const Window& window);

}  // namespace tray
}  // namespace runtime
