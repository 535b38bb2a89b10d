#include "menu_model.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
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
  if (kind_text == "separator") {
    node->kind = MenuKind::Predefined;
    node->predefined = PredefinedItem::Separator;
  } else {
    const auto* found = std::find_if(kinds.begin(), kinds.end(),
                                     [&](const auto& k) { return k.first == kind_text; });
    if (found == kinds.end()) return bad(at, "kind", "unknown kind \"" + kind_text + "\"");
    node->kind = found->second;
  }
  if (node->kind == MenuKind::Menu && depth > 0) {
    return bad(at, "kind", "a menu cannot be an item; use a submenu");
  }

  const json* id = field(spec, "id");
  if (id != nullptr && !id->is_string()) return bad(at, "id", type_error(*id, "a string"));
  auto text = text_field(spec, "text", at);
  if (!text) return text.error();
  node->text = std::move(*text);
  auto enabled = flag_field(spec, "enabled", true, at);
  if (!enabled) return enabled.error();
  node->enabled = *enabled;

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
    node->height = 1;
    if (depth >= max_menu_levels) return bad(at, "items", too_deep());
    if (const json* list = field(spec, "items")) {
      auto made = items_of(page, *list, at, depth);
      if (!made) return made.error();
      items = std::move(*made);
    }
  }
  add_resource(page, node);
  node->id = id != nullptr ? id->get<std::string>() : std::to_string(node->rid);
  if (!items.empty()) {
    if (auto put = insert(*node, std::move(items), 0); !put) {
      return bad(at, "items", put.error().message);
    }
  }
  return node;
}

bool is_container(const MenuNode& node) {
  return node.kind == MenuKind::Menu || node.kind == MenuKind::Submenu;
}

// The node and every menu that holds it, directly or further up, each once:
// every node comes before the menus that hold it. No recursion: menus made
// before the limits held may run deep.
std::vector<MenuNode*> upward(MenuNode& node) {
  std::vector<MenuNode*> order;
  std::unordered_set<MenuNode*> seen{&node};
  std::vector<std::pair<MenuNode*, std::size_t>> stack{{&node, 0}};
  while (!stack.empty()) {
    auto& [at, next] = stack.back();
    if (next < at->parents.size()) {
      MenuNode* parent = at->parents[next++];
      if (seen.insert(parent).second) stack.emplace_back(parent, 0);
      continue;
    }
    order.push_back(at);
    stack.pop_back();
  }
  std::reverse(order.begin(), order.end());
  return order;
}

// Levels of menus above the first node of `order` (from upward()), on its
// longest way up: the holders come first here.
int levels_above(const std::vector<MenuNode*>& order) {
  std::unordered_map<const MenuNode*, int> above;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    int level = 0;
    for (const MenuNode* parent : (*it)->parents) level = std::max(level, above[parent] + 1);
    above[*it] = level;
  }
  return above[order.front()];
}

std::uint64_t place_size(const MenuNode& item) {
  return 1 + item.expanded;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// How many ways each node of `order` reaches its first node, order[0].
std::unordered_map<const MenuNode*, std::uint64_t> ways_down(const std::vector<MenuNode*>& order) {
  std::unordered_map<const MenuNode*, std::uint64_t> ways{{order.front(), 1}};
  for (const MenuNode* node : order) {
    const std::uint64_t here = ways[node];
    for (const MenuNode* parent : node->parents) ways[parent] = saturating_add(ways[parent], here);
  }
  return ways;
}

}  // namespace

std::string too_many_items() {
  return "a menu cannot show more than " + std::to_string(max_menu_items) +
         " items in all (a submenu counts at every place it is shown)";
}

std::string too_deep() {
  return "menus nest deeper than " + std::to_string(max_menu_levels) + " levels";
}

namespace {

// The menu's size and its holders' grow (or shrink) by delta at each place.
void add_expanded(const std::vector<MenuNode*>& order, std::uint64_t delta, bool grow) {
  const auto ways = ways_down(order);
  for (MenuNode* node : order) {
    const std::uint64_t change = saturating_mul(ways.at(node), delta);
    node->expanded = grow ? saturating_add(node->expanded, change)
                          : node->expanded - std::min(node->expanded, change);
  }
}

// After items left the menu: its height and its holders' heights, again.
void recompute_heights(const std::vector<MenuNode*>& order) {
  for (MenuNode* node : order) {
    int height = 1;
    for (const auto& item : node->items) height = std::max(height, item->height + 1);
    node->height = height;
  }
}

void drop_parent(MenuNode& item, const MenuNode* parent) {
  auto it = std::find(item.parents.begin(), item.parents.end(), parent);
  if (it != item.parents.end()) item.parents.erase(it);
}

Error wrong_kind(const MenuNode& node, std::string_view wanted) {
  return fail(menu_kind_error(node, wanted));
}

}  // namespace

}  // namespace runtime::detail::menu

namespace runtime::detail {

MenuNode::~MenuNode() {
  for (const auto& item : items) menu::drop_parent(*item, this);
}

}  // namespace runtime::detail

namespace runtime::detail::menu {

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

Result<void> insert(MenuNode& menu, std::vector<std::shared_ptr<MenuNode>> items,
                    std::size_t position) {
  if (auto ok = expect_container(menu); !ok) return ok;
  if (position > menu.items.size()) {
    return fail("position " + std::to_string(position) + " is past the menu's " +
                std::to_string(menu.items.size()) + " items");
  }
  // Every menu that holds this one, and this one: a loop, the depth and the
  // size are checked over all of them before anything changes.
  const auto order = upward(menu);
  const std::unordered_set<const MenuNode*> holders(order.begin(), order.end());
  int height = 0;
  std::uint64_t added = 0;
  for (const auto& item : items) {
    if (item->kind == MenuKind::Menu) return fail("a menu cannot be an item; use a submenu");
    if (holders.contains(item.get())) return fail("a submenu cannot hold itself");
    height = std::max(height, item->height);
    added = saturating_add(added, place_size(*item));
  }
  if (levels_above(order) + std::max(menu.height, height + 1) > max_menu_levels) {
    return fail(too_deep());
  }
  const auto ways = ways_down(order);
  for (const MenuNode* node : order) {
    if (saturating_add(node->expanded, saturating_mul(ways.at(node), added)) > max_menu_items) {
      return fail(too_many_items());
    }
  }
  for (const auto& item : items) item->parents.push_back(&menu);
  menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(position), items.begin(),
                    items.end());
  add_expanded(order, added, true);
  menu.height = std::max({menu.height, height + 1, 1});
  for (const MenuNode* node : order) {
    for (MenuNode* parent : node->parents)
      parent->height = std::max(parent->height, node->height + 1);
  }
  return {};
}

std::shared_ptr<MenuNode> remove_at(MenuNode& menu, std::size_t position) {
  if (position >= menu.items.size()) return nullptr;
  auto item = menu.items[position];
  menu.items.erase(menu.items.begin() + static_cast<std::ptrdiff_t>(position));
  drop_parent(*item, &menu);
  const auto order = upward(menu);
  add_expanded(order, place_size(*item), false);
  recompute_heights(order);
  return item;
}

std::optional<std::size_t> remove(MenuNode& menu, const MenuNode& item) {
  auto it = std::find_if(menu.items.begin(), menu.items.end(),
                         [&](const auto& i) { return i.get() == &item; });
  if (it == menu.items.end()) return std::nullopt;
  const auto position = static_cast<std::size_t>(it - menu.items.begin());
  remove_at(menu, position);
  return position;
}

std::shared_ptr<MenuNode> find(const MenuNode& menu, std::string_view id) {
  // Depth first, in order, without recursion.
  std::vector<std::pair<const MenuNode*, std::size_t>> stack{{&menu, 0}};
  while (!stack.empty()) {
    auto& [at, next] = stack.back();
    if (next == at->items.size()) {
      stack.pop_back();
      continue;
    }
    const auto& item = at->items[next++];
    if (item->id == id) return item;
    if (!item->items.empty()) stack.emplace_back(item.get(), 0);
  }
  return nullptr;
}

namespace {

json describe_one(const MenuNode& node) {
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
    out["icon"] = node.icon ? json(node.icon->rid) : json();
  }
  if (is_container(node)) out["items"] = json::array();
  return out;
}

}  // namespace

json describe(const MenuNode& node) {
  // Built without recursion: each menu's description is filled in place.
  json out = describe_one(node);
  std::vector<std::tuple<const MenuNode*, std::size_t, json*>> stack;
  if (is_container(node)) stack.emplace_back(&node, 0, &out["items"]);
  while (!stack.empty()) {
    auto& [at, next, list] = stack.back();
    if (next == at->items.size()) {
      stack.pop_back();
      continue;
    }
    const MenuNode& item = *at->items[next++];
    json& added = list->emplace_back(describe_one(item));
    if (is_container(item)) stack.emplace_back(&item, 0, &added["items"]);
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
