/*
 * Turns JSON menu descriptions into trees of MenuNode, edits those trees and writes them back out
 * as JSON. create() walks a description depth first, with create_at() and items_of() calling each
 * other, and adds each node to the page's table once its own items are made. Checks return an
 * error at the first bad field, and create() then takes the nodes made so far out of the table.
 * insert() serves both new and existing menus and refuses cycles, which the recursive find() and
 * describe() rely on to end.
 */
#include "menu_model.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "page_arguments.hpp"
#include "platform.hpp"
#include "runtime/app.hpp"

namespace runtime::detail::menu {

namespace {

using json = nlohmann::json;

// Read both ways: create_at() looks up a kind by name, kind_name() a name by kind. "separator" is
// not listed because create_at() handles it before the lookup, as a short form of a predefined
// item.
constexpr std::array<std::pair<std::string_view, MenuKind>, 6> kinds{{
    {"menu", MenuKind::Menu},
    {"submenu", MenuKind::Submenu},
    {"item", MenuKind::Item},
    {"check", MenuKind::Check},
    {"icon", MenuKind::Icon},
    {"predefined", MenuKind::Predefined},
}};

struct PredefinedName {
  std::string_view name;
  PredefinedItem item;
  std::string_view text;
};

// Name, item and default text in one table, so parsing, default texts and describe() agree. The
// separator's text is empty, the same as what predefined_text() gives for an item that is not
// listed.
constexpr std::array<PredefinedName, 11> predefined_items{{
    {"separator", PredefinedItem::Separator, ""},
    {"undo", PredefinedItem::Undo, "Undo"},
    {"redo", PredefinedItem::Redo, "Redo"},
    {"cut", PredefinedItem::Cut, "Cut"},
    {"copy", PredefinedItem::Copy, "Copy"},
    {"paste", PredefinedItem::Paste, "Paste"},
    {"select_all", PredefinedItem::SelectAll, "Select All"},
    {"maximize", PredefinedItem::Maximize, "Maximize"},
    {"hide", PredefinedItem::Hide, "Hide"},
    {"close_window", PredefinedItem::CloseWindow, "Close Window"},
    {"about", PredefinedItem::About, "About"},
}};

// Where a nested description sits, for its error texts.
struct Place {
  // A view, not a copy: the command name has to outlive the whole create() call.
  std::string_view command;
  std::string key;   // the top-level argument the description came in
  std::string path;  // "items[2]." inside it, or empty at the top
};

// At the top level the field itself is the argument at fault and the reason stands alone. Deeper
// down the top-level argument is named and the path goes into the reason: a bad "text" in the
// third item gives key "items" and a reason starting "items[2].text: ".
Error bad(const Place& at, std::string_view field, std::string_view reason) {
  const std::string key = at.path.empty() ? std::string(field) : at.key;
  const std::string where = at.path.empty() ? "" : at.path + std::string(field) + ": ";
  return fail(invalid_args(key, at.command, where + std::string(reason)));
}

std::string type_error(const json& v, std::string_view expected) {
  return std::string("invalid type: ") + v.type_name() + ", expected " + std::string(expected);
}

// A field of a description: absent or null gives nothing.
const json* field(const json& spec, std::string_view name) {
  // The pointer returned leads into spec, so it is valid only while spec lives unchanged.
  auto it = spec.find(name);
  return it == spec.end() || it->is_null() ? nullptr : &*it;
}

// Absent, null and "" all come back as an empty string; create_at() relies on that to fill in a
// predefined item's default text.
Result<std::string> text_field(const json& spec, std::string_view name, const Place& at) {
  const json* v = field(spec, name);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return bad(at, name, type_error(*v, "a string"));
  auto text = v->get<std::string>();
  if (auto shown = check_menu_text(text); !shown) return bad(at, name, shown.error().message);
  return text;
}

Result<bool> flag_field(const json& spec, std::string_view name, bool fallback, const Place& at) {
  const json* v = field(spec, name);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) return bad(at, name, type_error(*v, "a boolean"));
  return v->get<bool>();
}

Result<std::uint64_t> rid_of(const json& v, std::string_view name, const Place& at) {
  // An integer may be stored as signed or unsigned, so the sign is tested only for the signed
  // form. 7 passes in either form; -1, 7.0 and "7" are refused.
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)) {
    return bad(at, name, type_error(v, "a resource id"));
  }
  return v.get<std::uint64_t>();
}

// Declared ahead because items_of() and create_at() call each other.
Result<std::shared_ptr<MenuNode>> create_at(PageResources& page, const json& spec, const Place& at,
                                            int depth);

Result<std::vector<std::shared_ptr<MenuNode>>> items_of(PageResources& page, const json& list,
                                                        const Place& at, int depth) {
  std::vector<std::shared_ptr<MenuNode>> items;
  if (!list.is_array()) return bad(at, "items", type_error(list, "an array"));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& entry = list[i];
    // The key stays the top-level argument while the path grows: the first item inside the third
    // one gets the path "items[2].items[0].".
    Place inner{at.command, at.path.empty() ? "items" : at.key,
                at.path + "items[" + std::to_string(i) + "]."};
    // An object describes a new node; anything else has to be a resource id. Errors about an id
    // are placed at the list itself, without the entry's index.
    if (entry.is_object()) {
      auto made = create_at(page, entry, inner, depth + 1);
      if (!made) return made.error();
      items.push_back(std::move(*made));
      continue;
    }
    auto rid = rid_of(entry, "items", at);
    if (!rid) return rid.error();
    auto node = find_menu_node(page, *rid);
    if (!node) return bad(at, "items", node.error().message);
    items.push_back(std::move(*node));
  }
  return items;
}

Result<std::shared_ptr<MenuNode>> create_at(PageResources& page, const json& spec, const Place& at,
                                            int depth) {
  if (!spec.is_object()) return bad(at, "kind", type_error(spec, "a menu description"));
  const json* kind_value = field(spec, "kind");
  if (kind_value == nullptr) return bad(at, "kind", "missing required key kind");
  if (!kind_value->is_string()) return bad(at, "kind", type_error(*kind_value, "a string"));
  const auto kind_text = kind_value->get<std::string>();
  auto node = std::make_shared<MenuNode>();
  // kind_text keeps the value "separator", so the later block that requires an "item" field is
  // skipped for this short form.
  if (kind_text == "separator") {
    node->kind = MenuKind::Predefined;
    node->predefined = PredefinedItem::Separator;
  } else {
    const auto* found = std::find_if(kinds.begin(), kinds.end(),
                                     [&](const auto& k) { return k.first == kind_text; });
    if (found == kinds.end()) return bad(at, "kind", "unknown kind \"" + kind_text + "\"");
    node->kind = found->second;
  }
  // Only the outermost description, at depth 0, may be a menu. Menus named by resource id do not
  // pass here; insert() refuses those.
  if (node->kind == MenuKind::Menu && depth > 0) {
    return bad(at, "kind", "a menu cannot be an item; use a submenu");
  }

  // Checked here but stored only after add_resource(), since the default id is made from the
  // node's rid. An empty string counts as given and is kept.
  const json* id = field(spec, "id");
  if (id != nullptr && !id->is_string()) return bad(at, "id", type_error(*id, "a string"));
  auto text = text_field(spec, "text", at);
  if (!text) return text.error();
  node->text = std::move(*text);
  auto enabled = flag_field(spec, "enabled", true, at);
  if (!enabled) return enabled.error();
  node->enabled = *enabled;

  // Fields that belong to another kind, such as "checked" on a plain item, are ignored without an
  // error.
  if (node->kind == MenuKind::Check) {
    auto checked = flag_field(spec, "checked", false, at);
    if (!checked) return checked.error();
    node->checked = *checked;
  }
  if (node->kind == MenuKind::Predefined && kind_text == "predefined") {
    const json* item = field(spec, "item");
    if (item == nullptr) return bad(at, "item", "missing required key item");
    if (!item->is_string()) return bad(at, "item", type_error(*item, "a string"));
    auto which = predefined_named(item->get<std::string>());
    if (!which) return bad(at, "item", which.error().message);
    node->predefined = *which;
    if (node->text.empty()) node->text = predefined_text(*which);
  }
  if (node->kind == MenuKind::Item || node->kind == MenuKind::Check ||
      node->kind == MenuKind::Icon) {
    if (const json* acc = field(spec, "accelerator")) {
      if (!acc->is_string()) return bad(at, "accelerator", type_error(*acc, "a string"));
      auto parsed = parse_accelerator(acc->get<std::string>());
      if (!parsed) return bad(at, "accelerator", parsed.error().message);
      node->accelerator = std::move(*parsed);
    }
  }
  if (node->kind == MenuKind::Icon) {
    if (const json* icon = field(spec, "icon")) {
      auto rid = rid_of(*icon, "icon", at);
      if (!rid) return rid.error();
      auto image = find_image(page, *rid);
      if (!image) return bad(at, "icon", image.error().message);
      node->icon = std::move(*image);
    }
  }
  std::vector<std::shared_ptr<MenuNode>> items;
  if (node->kind == MenuKind::Menu || node->kind == MenuKind::Submenu) {
    // Bounds the recursion: a submenu at depth 15 is accepted and its items sit at depth 16, where
    // a further submenu is refused even if it lists no items.
    if (depth >= 16) return bad(at, "items", "menus nest deeper than 16 levels");
    if (const json* list = field(spec, "items")) {
      auto made = items_of(page, *list, at, depth);
      if (!made) return made.error();
      items = std::move(*made);
    }
  }
  // The nested items are already in the table by now, so a failure in insert() below leaves
  // several entries for create() to remove.
  add_resource(page, node);
  node->id = id != nullptr ? id->get<std::string>() : std::to_string(node->rid);
  if (!items.empty()) {
    if (auto put = insert(*node, std::move(items), 0); !put) {
      return bad(at, "items", put.error().message);
    }
  }
  return node;
}

// Compares addresses, not ids, and counts the menu itself as contained, so one call covers both
// "into itself" and "into its own items".
bool contains(const MenuNode& menu, const MenuNode& node) {
  if (&menu == &node) return true;
  return std::any_of(menu.items.begin(), menu.items.end(),
                     [&](const auto& item) { return contains(*item, node); });
}

Error wrong_kind(const MenuNode& node, std::string_view wanted) {
  return fail(menu_kind_error(node, wanted));
}

}  // namespace

Result<std::shared_ptr<MenuNode>> create(PageResources& page, const nlohmann::json& spec,
                                         std::string_view command) {
  // Ids only grow: whatever this description makes lies past every id held now.
  const std::uint64_t first = page.table.empty() ? 0 : page.table.rbegin()->first + 1;
  // If the highest id held is 7, first is 8 and a failure erases everything from 8 up. Existing
  // items named by their rids lie below that and stay. This needs nothing else to add to the table
  // during the call.
  auto made = create_at(page, spec, Place{command, "", ""}, 0);
  // A description that fails part-way leaves nothing of itself behind.
  if (!made) page.table.erase(page.table.lower_bound(first), page.table.end());
  return made;
}

// Every check comes before the change, so a failure leaves the menu as it was, even when only the
// last item is refused.
Result<void> insert(MenuNode& menu, std::vector<std::shared_ptr<MenuNode>> items,
                    std::size_t position) {
  if (auto ok = expect_container(menu); !ok) return ok;
  if (position > menu.items.size()) {
    return fail("position " + std::to_string(position) + " is past the menu's " +
                std::to_string(menu.items.size()) + " items");
  }
  for (const auto& item : items) {
    if (item->kind == MenuKind::Menu) return fail("a menu cannot be an item; use a submenu");
    // If A holds B, putting A into B is refused because contains(A, B) is true. Without this the
    // tree would hold a cycle and the recursive walks would not end.
    if (contains(*item, menu)) return fail("a submenu cannot hold itself");
  }
  menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(position), items.begin(),
                    items.end());
  return {};
}

// Matches by address among the direct items only, and drops just the first match. The page's table
// is not touched, so the node can still be held there.
bool remove(MenuNode& menu, const MenuNode& item) {
  auto it = std::find_if(menu.items.begin(), menu.items.end(),
                         [&](const auto& i) { return i.get() == &item; });
  if (it == menu.items.end()) return false;
  menu.items.erase(it);
  return true;
}

// Depth first: an item's own items are searched before its next sibling, which decides the winner
// when ids repeat. The id of the menu passed in is not tested.
std::shared_ptr<MenuNode> find(const MenuNode& menu, std::string_view id) {
  for (const auto& item : menu.items) {
    if (item->id == id) return item;
    if (auto inner = find(*item, id)) return inner;
  }
  return nullptr;
}

// A separator made by the short form reads back as kind "predefined" with item "separator".
json describe(const MenuNode& node) {
  json out{{"rid", node.rid},
           {"id", node.id},
           {"kind", kind_name(node.kind)},
           {"text", node.text},
           {"enabled", node.enabled}};
  if (node.kind == MenuKind::Check) out["checked"] = node.checked;
  if (node.kind == MenuKind::Predefined) {
    for (const auto& p : predefined_items) {
      if (p.item == node.predefined) out["item"] = p.name;
    }
  }
  if (node.accelerator) out["accelerator"] = accelerator_text(*node.accelerator);
  if (node.kind == MenuKind::Icon) {
    // An icon item without an image still carries the key, as null, whereas a missing accelerator
    // leaves its key out.
    out["icon"] = node.icon ? json(node.icon->rid) : json();
  }
  if (node.kind == MenuKind::Menu || node.kind == MenuKind::Submenu) {
    json items = json::array();
    for (const auto& item : node.items) items.push_back(describe(*item));
    out["items"] = std::move(items);
  }
  return out;
}

// The match is exact, including case. Known names that are refused get their own reason, and
// create_at() passes that text on under the "item" field.
Result<PredefinedItem> predefined_named(std::string_view name) {
  for (const auto& p : predefined_items) {
    if (p.name == name) return p.item;
  }
  if (name == "quit")
    return fail("predefined item \"quit\" is not offered to pages: quit_app ends the program");
  if (name == "minimize" || name == "fullscreen") {
    return fail("predefined item \"" + std::string(name) + "\" is not offered to pages");
  }
  if (name == "services" || name == "hide_others" || name == "show_all" ||
      name == "bring_all_to_front") {
    return fail("predefined item \"" + std::string(name) + "\" is not supported on this platform");
  }
  return fail("unknown predefined item \"" + std::string(name) + "\"");
}

std::string predefined_text(PredefinedItem item) {
  for (const auto& p : predefined_items) {
    if (p.item == item) return std::string(p.text);
  }
  return {};
}

std::string_view kind_name(MenuKind kind) {
  for (const auto& [name, k] : kinds) {
    if (k == kind) return name;
  }
  // Reached only for a value that has no entry in kinds.
  return "item";
}

Result<void> expect_container(const MenuNode& node) {
  if (node.kind == MenuKind::Menu || node.kind == MenuKind::Submenu) return {};
  return wrong_kind(node, "a menu or submenu");
}

// Submenus and predefined items other than the separator pass; only separators and top-level menus
// are refused.
Result<void> expect_text(const MenuNode& node) {
  if (node.kind == MenuKind::Predefined && node.predefined == PredefinedItem::Separator) {
    return wrong_kind(node, "an item with a text");
  }
  if (node.kind == MenuKind::Menu) return wrong_kind(node, "an item with a text");
  return {};
}

}  // namespace runtime::detail::menu
