#pragma once
// What a menu item handle points at. Private to the runtime.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/result.hpp"

namespace runtime::detail {

struct MenuItemRecord {
  MenuItemRecord(std::string item_id, std::string item_text, bool item_enabled)
      : id(std::move(item_id)), enabled(item_enabled), text(std::move(item_text)) {}

  const std::string id;
  const bool enabled;

  std::mutex mutex;
  std::string text;  // guarded by mutex
  // Set by the platform while the item is shown; called after a change,
  // outside the lock. Guarded by mutex.
  std::function<void()> on_text_changed;
};

// Whether a menu of this platform can show the text.
Result<void> check_menu_text(std::string_view text);

}  // namespace runtime::detail
