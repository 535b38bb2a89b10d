#pragma once
// What a page makes through the image, menu and tray operations: records in a
// table of the window's top-level page, found by integer ids. The page's
// document owns them: the table is emptied when a new top-level document
// commits and when the window goes.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "accelerator.hpp"
#include "resources.hpp"
#include "runtime/result.hpp"

namespace runtime::detail {

struct PageImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  std::uint64_t rid = 0;
  std::shared_ptr<void> charge;  // its pixels' share of the page's budget, given back with it
};

// The pixels all of a page's live images may hold, wherever they are shown.
// Any thread: decoding reserves an image's share from its header.
struct ImageBudget {
  explicit ImageBudget(std::uint64_t bytes) : limit(bytes) {}
  const std::uint64_t limit;
  std::atomic<std::uint64_t> used{0};
};
// A share of the budget, or the error that the image would pass it.
Result<std::shared_ptr<void>> reserve_pixels(const std::shared_ptr<ImageBudget>& budget, int width,
                                             int height);

enum class MenuKind : std::uint8_t { Menu, Submenu, Item, Check, Icon, Predefined };

// The predefined items a page may use on this platform.
enum class PredefinedItem : std::uint8_t {
  Separator,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Maximize,
  Hide,
  CloseWindow,
  About,
};

// A menu, a submenu or an item. Menus hold their items; an item may sit in
// several menus at once, and every place it is shown follows it. Changes to
// `items` go through menu_model.hpp, which keeps the parents and sizes true.
struct MenuNode {
  MenuNode() = default;
  MenuNode(const MenuNode&) = delete;
  MenuNode& operator=(const MenuNode&) = delete;
  MenuNode(MenuNode&&) = delete;
  MenuNode& operator=(MenuNode&&) = delete;
  ~MenuNode();

  MenuKind kind = MenuKind::Item;
  std::uint64_t rid = 0;
  std::string id;  // the page's name for it, sent with its activations
  std::string text;
  bool enabled = true;
  bool checked = false;                    // Check
  std::optional<Accelerator> accelerator;  // items
  std::shared_ptr<PageImage> icon;         // Icon
  PredefinedItem predefined = PredefinedItem::Separator;
  std::vector<std::shared_ptr<MenuNode>> items;  // Menu, Submenu
  // The menus that hold it, once per place; they hold it, so these never dangle.
  std::vector<MenuNode*> parents;
  // Levels of menus from here down: 0 for an item, 1 for an empty menu.
  int height = 0;
  // The items it shows in all, a shared submenu counted at each place.
  std::uint64_t expanded = 0;
};

// A status-notifier item that a page made; `native` is the platform's icon.
struct PageTray {
  std::uint64_t rid = 0;
  std::string id;
  std::shared_ptr<PageImage> icon;
  std::shared_ptr<MenuNode> menu;
  std::string tooltip;
  std::string title;
  bool visible = true;
  bool icon_as_template = false;
  bool menu_on_left_click = true;
  std::shared_ptr<void> native;
};

using PageResource =
    std::variant<std::shared_ptr<PageImage>, std::shared_ptr<MenuNode>, std::shared_ptr<PageTray>>;

struct PageResources {
  // Never reused in a window, so an id kept from an earlier page finds nothing.
  std::uint64_t next_rid = 1;
  // Where ids come from when set: the application's one id space for every handle.
  ResourceTable* ids = nullptr;
  std::map<std::uint64_t, PageResource> table;
  // The platform's view of the page's menus (a menu bar, open popups).
  std::shared_ptr<void> shown;
  // Set by the platform from the build's setting; none: no bound (tests).
  std::shared_ptr<ImageBudget> images;
  // Counts the documents: an answer that comes later finds whether its page is still there.
  std::uint64_t document = 0;
};

std::uint64_t add_resource(PageResources& page, PageResource resource);
// Releases one resource; false when the id names none.
bool close_resource(PageResources& page, std::uint64_t rid);
// The new document starts with nothing: every resource goes, and what shows them.
void release_all(PageResources& page);

// The resource of this kind, or "KIND RID not found" (kind: "image", "menu", "tray").
Result<std::shared_ptr<PageImage>> find_image(const PageResources& page, std::uint64_t rid);
Result<std::shared_ptr<MenuNode>> find_menu_node(const PageResources& page, std::uint64_t rid);
Result<std::shared_ptr<PageTray>> find_tray(const PageResources& page, std::uint64_t rid);
std::shared_ptr<PageTray> find_tray_by_id(const PageResources& page, std::string_view id);

// The largest decoded image: 64 megapixels (8192 x 8192). Checked from an
// image's header, before its pixels are allocated.
inline constexpr std::uint64_t max_image_pixels = std::uint64_t{8192} * 8192;
Result<void> check_image_size(std::int64_t width, std::int64_t height);

enum class ImageFormat : std::uint8_t { Png, Jpeg, Ico, Svg };
// The format by its first bytes; other formats are not decoded.
Result<ImageFormat> sniff_image_format(std::string_view bytes);

}  // namespace runtime::detail
