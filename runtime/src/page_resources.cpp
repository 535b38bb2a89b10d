/*
 * Keeps a page's images, menus and trays in one table keyed by integer id, and vets image data by
 * size, pixel budget and leading bytes. Adding a resource stamps its id into the record and stores
 * a shared pointer; the typed finders hand out further owners, so a record can outlive its table
 * entry. Pixel memory is counted separately, in an atomic total that a charge object lowers when
 * its last owner goes.
 */
#include "page_resources.hpp"

#include <algorithm>
#include <cctype>

namespace runtime::detail {

namespace {

template <class T>
Result<std::shared_ptr<T>> find_as(const PageResources& page, std::uint64_t rid,
                                   std::string_view kind) {
  // An id that exists but holds another kind gives the same error as an unknown id.
  auto it = page.table.find(rid);
  if (it != page.table.end()) {
    if (const auto* found = std::get_if<std::shared_ptr<T>>(&it->second)) return *found;
  }
  return fail(std::string(kind) + " " + std::to_string(rid) + " not found");
}

// Gives its bytes back when the last holder of the image lets go.
struct PixelCharge {
  // Adds nothing to the total: reserve_pixels has already counted these bytes, and a copy would
  // give them back twice.
  PixelCharge(std::shared_ptr<ImageBudget> b, std::uint64_t n) : budget(std::move(b)), bytes(n) {}
  PixelCharge(const PixelCharge&) = delete;
  PixelCharge& operator=(const PixelCharge&) = delete;
  PixelCharge(PixelCharge&&) = delete;
  PixelCharge& operator=(PixelCharge&&) = delete;
  ~PixelCharge() { budget->used -= bytes; }
  // Shared, so the total still exists when an image outlives its page's table.
  std::shared_ptr<ImageBudget> budget;
  std::uint64_t bytes;
};

bool starts_with_bytes(std::string_view bytes, std::string_view magic) {
  return bytes.substr(0, magic.size()) == magic;
}

// An SVG document begins, after white space, a byte order mark, an XML
// declaration, comments or a doctype, with its <svg> element.
bool looks_like_svg(std::string_view text) {
  if (starts_with_bytes(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  // Each step skips one prologue construct, and the bound ends the scan on input made of endless
  // comments.
  for (int steps = 0; steps < 64; ++steps) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
      text.remove_prefix(1);
    }
    if (starts_with_bytes(text, "<svg")) {
      // The character after the name must end it, so "<svgx" is refused; the size test keeps index
      // 4 in range.
      return text.size() > 4 && (std::isspace(static_cast<unsigned char>(text[4])) != 0 ||
                                 text[4] == '>' || text[4] == '/');
    }
    std::string_view close;
    if (starts_with_bytes(text, "<?")) {
      close = "?>";
    } else if (starts_with_bytes(text, "<!--")) {
      // Tested before the plain "<!" case, which would end a comment at the first ">" inside it.
      close = "-->";
    } else if (starts_with_bytes(text, "<!")) {
      close = ">";
    } else {
      return false;
    }
    const auto end = text.find(close);
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + close.size());
  }
  return false;
}

}  // namespace

std::uint64_t add_resource(PageResources& page, PageResource resource) {
  const std::uint64_t rid = page.ids != nullptr ? page.ids->reserve() : page.next_rid++;
  // The pointer must not be null, since the id is written through it before the record enters the
  // table.
  std::visit([rid](auto& r) { r->rid = rid; }, resource);
  page.table.emplace(rid, std::move(resource));
  return rid;
}

bool close_resource(PageResources& page, std::uint64_t rid) {
  auto it = page.table.find(rid);
  if (it == page.table.end()) return false;
  // Moved out first: a tray's icon goes while the table is already consistent.
  PageResource gone = std::move(it->second);
  page.table.erase(it);
  return true;
}

Result<std::shared_ptr<void>> reserve_pixels(const std::shared_ptr<ImageBudget>& budget, int width,
                                             int height) {
  // Without a budget the call succeeds with an empty charge.
  if (!budget) return std::shared_ptr<void>();
  // Widened before multiplying, so large sizes don't overflow int; 100x50 gives 20000 bytes.
  const std::uint64_t bytes =
      std::uint64_t(std::max(width, 0)) * std::uint64_t(std::max(height, 0)) * 4;
  std::uint64_t used = budget->used.load();
  do {
    // Testing bytes first keeps the subtraction from wrapping. With limit 1000, used 900 and bytes
    // 400, 900 > 600 refuses. A failed exchange reloads used, so the test runs again on the fresh
    // total.
    if (bytes > budget->limit || used > budget->limit - bytes) {
      return fail("image memory limit: the page's images would hold more than " +
                  std::to_string(budget->limit >> 20U) + " MiB of pixels with this " +
                  std::to_string(width) + "x" + std::to_string(height) + " image");
    }
  } while (!budget->used.compare_exchange_weak(used, used + bytes));
  return std::shared_ptr<void>(std::make_shared<PixelCharge>(budget, bytes));
}

void release_all(PageResources& page) {
  ++page.document;
  // Emptied through locals, so destructors that run here already find the page without resources;
  // the records go before what shows them.
  auto table = std::move(page.table);
  page.table.clear();
  auto shown = std::move(page.shown);
  page.shown.reset();
  table.clear();
  shown.reset();
}

Result<std::shared_ptr<PageImage>> find_image(const PageResources& page, std::uint64_t rid) {
  return find_as<PageImage>(page, rid, "image");
}

Result<std::shared_ptr<MenuNode>> find_menu_node(const PageResources& page, std::uint64_t rid) {
  return find_as<MenuNode>(page, rid, "menu");
}

Result<std::shared_ptr<PageTray>> find_tray(const PageResources& page, std::uint64_t rid) {
  return find_as<PageTray>(page, rid, "tray");
}

std::shared_ptr<PageTray> find_tray_by_id(const PageResources& page, std::string_view id) {
  // The map runs in ascending id order, so among trays sharing a name the lowest id wins.
  for (const auto& [rid, resource] : page.table) {
    if (const auto* tray = std::get_if<std::shared_ptr<PageTray>>(&resource)) {
      if ((*tray)->id == id) return *tray;
    }
  }
  return nullptr;
}

Result<void> check_image_size(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) {
    return fail("invalid image size " + std::to_string(width) + "x" + std::to_string(height));
  }
  // The bound itself passes: 8192x8192 is accepted, 8193x8192 refused.
  if (static_cast<std::uint64_t>(width) > max_image_pixels ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > max_image_pixels) {
    return fail("image too large: " + std::to_string(width) + "x" + std::to_string(height) +
                " is more than 64 megapixels");
  }
  return {};
}

Result<ImageFormat> sniff_image_format(std::string_view bytes) {
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  // The length is explicit because the literal starts with a zero byte; without it the view would
  // be empty and match any input.
  if (starts_with_bytes(bytes, std::string_view("\0\0\1\0", 4))) return ImageFormat::Ico;
  // Only the first 4096 bytes are scanned, so an <svg> element after a longer prologue isn't
  // recognised.
  if (looks_like_svg(bytes.substr(0, 4096))) return ImageFormat::Svg;
  return fail("unsupported image format: png, jpeg, ico and svg are decoded");
}

}  // namespace runtime::detail
