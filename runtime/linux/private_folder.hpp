#pragma once
// Files of a tray icon: hosts read the image from a PNG file, which lives in a
// folder of the process's own.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "../src/os_error.hpp"
#include "glib_error.hpp"
#include "gobject_ptr.hpp"
#include "runtime/context.hpp"
#include "runtime/result.hpp"

namespace runtime::detail {

namespace fs = std::filesystem;

// A folder only this process writes to, removed with its owner.
class PrivateFolder {
 public:
  // In the user's runtime folder, or the temporary folder when there is none.
  static Result<PrivateFolder> create(const std::string& prefix) {
    int cause = 0;
    for (const char* base : {g_get_user_runtime_dir(), g_get_tmp_dir()}) {
      std::string pattern = (fs::path(base) / (prefix + "-XXXXXX")).string();
      if (::mkdtemp(pattern.data()) != nullptr) return PrivateFolder(pattern);
      cause = errno;
    }
    return fail("failed to create a folder for the tray icon: " + platform::os_error(cause));
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  ~PrivateFolder() { remove(); }

  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }
  fs::path path_;
};

inline Result<void> write_png(const Image& image, const fs::path& file) {
  const auto expected = static_cast<std::size_t>(image.width) * image.height * 4;
  if (image.width <= 0 || image.height <= 0 || image.rgba.size() != expected) {
    return fail("invalid tray icon image: " + std::to_string(image.width) + "x" +
                std::to_string(image.height) + " with " + std::to_string(image.rgba.size()) +
                " bytes of rgba");
  }
  gtk::GErrorPtr error;
  if (!image.png.empty()) {
    // Encoding a large icon costs tens of milliseconds on the main thread.
    if (g_file_set_contents(file.c_str(), reinterpret_cast<const char*>(image.png.data()),
                            static_cast<gssize>(image.png.size()), gtk::out(error)) == FALSE) {
      return gtk::glib_error(error.get(), "failed to write the tray icon image");
    }
    return {};
  }
  const gtk::GObjectPtr<GdkPixbuf> pixbuf(
      gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                               image.height, image.width * 4, nullptr, nullptr));
  if (gdk_pixbuf_savev(pixbuf.get(), file.c_str(), "png", nullptr, nullptr, gtk::out(error)) ==
      FALSE) {
    return gtk::glib_error(error.get(), "failed to write the tray icon image");
  }
  return {};
}

}  // namespace runtime::detail
