// Images for pages through gdk-pixbuf. The loader reports an image's size from
// its header before it allocates the pixels; a size over the limit is refused
// there by asking for a 0x0 image, which every loader answers by stopping.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  std::optional<Error> refused;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto& check = *static_cast<SizeCheck*>(data);
  if (auto ok = check_image_size(width, height); !ok) {
    check.refused = ok.error();
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

// Rows of any stride and channel count, as tightly packed RGBA.
PageImage rgba_of(GdkPixbuf* pixbuf) {
  PageImage image{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}};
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

Result<PageImage> decode_image(std::string_view bytes) {
  auto format = sniff_image_format(bytes);
  if (!format) return fail("failed to decode image: " + format.error().message);
  gtk::GErrorPtr error;
  gtk::GObjectPtr<GdkPixbufLoader> loader(
      gdk_pixbuf_loader_new_with_type(loader_type(*format), gtk::out(error)));
  if (!loader) {
    return fail("failed to decode image: " + std::string(error ? error->message : "no loader"));
  }
  SizeCheck check;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);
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
  if (pixbuf == nullptr) return fail("failed to decode image: the data is not a complete image");
  if (auto ok = check_image_size(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
      !ok) {
    return fail("failed to decode image: " + ok.error().message);
  }
  return rgba_of(pixbuf);
}

Result<PageImage> load_image_file(const std::string& path) {
  const auto os_error = [] {
    return fail("failed to read image file: " + platform::os_error(errno));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
  return decode_image(bytes);
}

}  // namespace runtime::detail
