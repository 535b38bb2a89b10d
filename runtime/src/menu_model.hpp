#pragma once
// Menus as pages describe them: the checks of a menu or item description, the
// changes of a menu's items, and the JSON a page reads back.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page_resources.hpp"
#include "runtime/result.hpp"

namespace runtime::detail::menu {

// A description's "kind": "menu", "submenu", "item", "check", "icon",
// "separator" or "predefined".
// New nodes, described by a JSON object, each added to the page's table.
// `items` (menus and submenus) holds rids of existing items or descriptions
// of new ones. Errors name the command as argument errors do.
Result<std::shared_ptr<MenuNode>> create(PageResources& page, const nlohmann::json& spec,
                                         std::string_view command);

// Menus nest at most this many levels, the menu itself being the first,
// wherever they are put: deeper ones pass what panels and D-Bus can carry.
inline constexpr int max_menu_levels = 16;
// What one menu may show in all, a submenu counted at each place it is in:
// shared submenus could otherwise grow a menu exponentially.
inline constexpr std::uint64_t max_menu_items = 10000;

// The errors of a change that would pass one of the limits.
std::string too_deep();
std::string too_many_items();

// Puts items into a menu at a position (0: first; items.size(): last). A menu
// cannot go into another, nor a submenu into itself or its own items; no menu
// that holds this one may pass the limits above. Nothing changes on failure.
Result<void> insert(MenuNode& menu, std::vector<std::shared_ptr<MenuNode>> items,
                    std::size_t position);
// Takes the item at a position out of a menu; null past the end.
std::shared_ptr<MenuNode> remove_at(MenuNode& menu, std::size_t position);
// Takes an item out of a menu: where it was, or nothing when it is not there.
std::optional<std::size_t> remove(MenuNode& menu, const MenuNode& item);
// The first item with this id, among the menu's items and theirs.
std::shared_ptr<MenuNode> find(const MenuNode& menu, std::string_view id);

// { rid, id, kind, text, enabled, checked?, accelerator?, items? }.
nlohmann::json describe(const MenuNode& node);

// Whether a predefined item of that name is offered, and why not otherwise.
Result<PredefinedItem> predefined_named(std::string_view name);
std::string predefined_text(PredefinedItem item);
std::string_view kind_name(MenuKind kind);

// Operations that need an item of one of these kinds fail otherwise:
// "menu RID is a KIND, not ...".
Result<void> expect_container(const MenuNode& node);
Result<void> expect_text(const MenuNode& node);

}  // namespace runtime::detail::menu
