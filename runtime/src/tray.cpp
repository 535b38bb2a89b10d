// Menu items and menus: plain records the platform shows and follows.
#include "runtime/tray.hpp"

#include <algorithm>
#include <utility>

#include "platform.hpp"

namespace runtime::tray {

MenuItem::MenuItem(std::string id, std::string text, bool enabled)
    : record_(std::make_shared<detail::MenuItemRecord>(std::move(id), std::move(text), enabled)) {}

const std::string& MenuItem::id() const {
  return record_->id;
}

std::string MenuItem::text() const {
  const std::lock_guard lock(record_->mutex);
  return record_->text;
}

bool MenuItem::enabled() const {
  return record_->enabled;
}

Result<void> MenuItem::set_text(std::string text) const {
  if (auto shown = detail::check_menu_text(text); !shown) return shown;
  std::function<void()> notify;
  {
    const std::lock_guard lock(record_->mutex);
    record_->text = std::move(text);
    notify = record_->on_text_changed;
  }
  // The platform reads the text again when it applies it, so the last
  // change wins whichever thread made it.
  if (notify) notify();
  return {};
}

Result<void> check_text(std::string_view text) {
  return detail::check_menu_text(text);
}

Result<void> Menu::append(const MenuItem& item) {
  const bool taken = std::any_of(items_.begin(), items_.end(),
                                 [&](const MenuItem& i) { return i.id() == item.id(); });
  if (taken) return fail("a menu item with the id `" + item.id() + "` is already in the menu");
  items_.push_back(item);
  return {};
}

}  // namespace runtime::tray
