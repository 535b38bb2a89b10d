// Images for pages through gdk-pixbuf. The loader reports an image's size from
// its header before it allocates the pixels; a size over the limit is refused
// there by asking for a 0x0 image, which every loader answers by stopping.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "../src/os_error.hpp"
#include "../src/platform.hpp"
#include "gobject_ptr.hpp"

namespace runtime::detail {

namespace {

// Files larger than this are not read: no image a page shows needs more.
constexpr off_t max_image_file = off_t{64} << 20U;

const char* loader_type(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return "png";
    case ImageFormat::Jpeg:
      return "jpeg";
    case ImageFormat::Ico:
      return "ico";
    case ImageFormat::Svg:
      return "svg";
  }
  return "png";
}

struct SizeCheck {
  std::shared_ptr<ImageBudget> budget;
  std::shared_ptr<void> charge;
  std::optional<Error> refused;
  int rows_done = 0;  // the lowest row the loader has filled, plus one
};

void on_area_updated(GdkPixbufLoader* /*loader*/, gint /*x*/, gint y, gint /*width*/, gint height,
                     gpointer data) {
  auto& check = *static_cast<SizeCheck*>(data);
  check.rows_done = std::max(check.rows_done, y + height);
}

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8U) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// Whether the PNG's chunks run whole up to its end chunk: the loader fills
// missing rows with grey and calls a cut file complete.
bool png_is_whole(std::string_view bytes) {
  std::size_t at = 8;
  while (at + 12 <= bytes.size()) {
    const std::uint64_t length = big_endian(bytes, at);
    if (bytes.substr(at + 4, 4) == "IEND") return true;
    at += 12 + length;
  }
  return false;
}

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t n) {
  std::uint32_t value = 0;
  for (std::size_t i = n; i > 0; --i) {
    value = (value << 8U) | static_cast<unsigned char>(bytes[at + i - 1]);
  }
  return value;
}

struct IcoEntry {
  std::uint32_t pixels = 0;
  std::string_view data;
};

// The icon's largest entry, when its directory and every entry's data are
// all there; nothing otherwise.
std::optional<IcoEntry> ico_largest(std::string_view bytes) {
  if (bytes.size() < 6) return std::nullopt;
  const std::size_t count = little_endian(bytes, 4, 2);
  if (count == 0 || bytes.size() < 6 + count * 16) return std::nullopt;
  IcoEntry best;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + i * 16;
    const std::uint32_t width =
        static_cast<unsigned char>(bytes[at]) == 0 ? 256 : static_cast<unsigned char>(bytes[at]);
    const std::uint32_t height = static_cast<unsigned char>(bytes[at + 1]) == 0
                                     ? 256
                                     : static_cast<unsigned char>(bytes[at + 1]);
    const std::uint64_t size = little_endian(bytes, at + 8, 4);
    const std::uint64_t offset = little_endian(bytes, at + 12, 4);
    if (offset + size > bytes.size()) return std::nullopt;
    if (width * height > best.pixels || best.data.empty()) {
      best = {width * height, bytes.substr(offset, size)};
    }
  }
  return best;
}

// Whether the JPEG reaches its end marker: the loader fills missing rows with
// grey and calls a cut file complete. Marker segments are skipped by their
// length, so an end marker inside a thumbnail does not count.
bool jpeg_is_whole(std::string_view bytes) {
  std::size_t at = 2;
  bool in_scan = false;
  while (at + 1 < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xFF) {
      if (!in_scan) return false;
      ++at;
      continue;
    }
    const auto marker = static_cast<unsigned char>(bytes[at + 1]);
    if (marker == 0xD9) return true;
    // Stuffed bytes, fill bytes and restart markers belong to the scan's data.
    if (marker == 0x00 || marker == 0xFF || (marker >= 0xD0 && marker <= 0xD7)) {
      at += marker == 0xFF ? 1 : 2;
      continue;
    }
    if (at + 4 > bytes.size()) return false;
    const std::size_t length = (static_cast<unsigned char>(bytes[at + 2]) << 8U) |
                               static_cast<unsigned char>(bytes[at + 3]);
    at += 2 + length;
    in_scan = marker == 0xDA;
  }
  return false;
}

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto& check = *static_cast<SizeCheck*>(data);
  if (auto ok = check_image_size(width, height); !ok) {
    check.refused = ok.error();
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  auto charge = reserve_pixels(check.budget, width, height);
  if (!charge) {
    check.refused = charge.error();
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  check.charge = std::move(*charge);
}

// Rows of any stride and channel count, as tightly packed RGBA.
PageImage rgba_of(GdkPixbuf* pixbuf) {
  PageImage image{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}, 0, {}};
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  std::uint8_t* out = image.rgba.data();
  for (int y = 0; y < image.height; ++y) {
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < image.width; ++x) {
      const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      *out++ = p[0];
      *out++ = p[1];
      *out++ = p[2];
      *out++ = channels == 4 ? p[3] : 255;
    }
  }
  return image;
}

}  // namespace

Result<PageImage> decode_image(std::string_view bytes, const std::shared_ptr<ImageBudget>& budget) {
  auto format = sniff_image_format(bytes);
  if (!format) return fail("failed to decode image: " + format.error().message);
  if (*format == ImageFormat::Ico) {
    auto entry = ico_largest(bytes);
    if (!entry) return fail("failed to decode image: the data is not a complete image");
    // Icons since Windows Vista may hold PNG files, which gdk-pixbuf's icon
    // loader refuses: the PNG loader decodes those.
    if (entry->data.starts_with("\x89PNG\r\n\x1A\n")) return decode_image(entry->data, budget);
  }
  gtk::GErrorPtr error;
  gtk::GObjectPtr<GdkPixbufLoader> loader(
      gdk_pixbuf_loader_new_with_type(loader_type(*format), gtk::out(error)));
  if (!loader) {
    return fail("failed to decode image: " + std::string(error ? error->message : "no loader"));
  }
  SizeCheck check;
  check.budget = budget;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);
  g_signal_connect(loader.get(), "area-updated", G_CALLBACK(on_area_updated), &check);
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                              bytes.size(), gtk::out(error)) != FALSE;
  // Closed in every case: a loader left open warns when it goes. After a failed
  // write the first error is the one to tell.
  gtk::GErrorPtr close_error;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), gtk::out(close_error)) != FALSE;
  if (written) error = std::move(close_error);
  g_signal_handlers_disconnect_by_data(loader.get(), &check);
  if (check.refused) return fail("failed to decode image: " + check.refused->message);
  if (!written || !closed) {
    return fail("failed to decode image: " +
                std::string(error ? error->message : "the data is not a complete image"));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  const bool whole = (*format != ImageFormat::Png || png_is_whole(bytes)) &&
                     (*format != ImageFormat::Jpeg || jpeg_is_whole(bytes));
  if (pixbuf == nullptr || !whole || check.rows_done < gdk_pixbuf_get_height(pixbuf)) {
    return fail("failed to decode image: the data is not a complete image");
  }
  if (auto ok = check_image_size(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
      !ok) {
    return fail("failed to decode image: " + ok.error().message);
  }
  if (budget && !check.charge) {
    // A loader that told no size first: the share is taken now.
    auto charge =
        reserve_pixels(budget, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
    if (!charge) return fail("failed to decode image: " + charge.error().message);
    check.charge = std::move(*charge);
  }
  PageImage image = rgba_of(pixbuf);
  image.charge = std::move(check.charge);
  return image;
}

Result<PageImage> load_image_file(const std::string& path,
                                  const std::shared_ptr<ImageBudget>& budget) {
  const auto os_error = [] {
    return fail("failed to read image file: " + platform::os_error(errno));
  };
  if (path.find('\0') != std::string::npos) {
    return fail("failed to read image file: " + platform::os_error(EINVAL));
  }
  // Never blocks (a FIFO without a writer opens at once); what is not a
  // regular file is refused below, before any read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return os_error();
  struct Closer {  // NOLINT(cppcoreguidelines-special-member-functions): never copied
    int fd;
    ~Closer() { ::close(fd); }
  } const closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return os_error();
  if (!S_ISREG(info.st_mode)) return fail("failed to read image file: not a regular file");
  if (info.st_size > max_image_file) return fail("failed to read image file: larger than 64 MiB");
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error();
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return decode_image(bytes, budget);
}

}  // namespace runtime::detail
