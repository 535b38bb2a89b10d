/*
 * Drains a GIO input stream into a string with blocking reads of up to 16384 bytes.
 */
#include "request_body.hpp"

#include <array>

#include "glib_error.hpp"
#include "gobject_ptr.hpp"

namespace runtime::detail {

Result<std::string> read_request_body(GInputStream* body, std::size_t limit) {
  std::string out;
  if (body == nullptr) return out;
  std::array<char, 16384> chunk{};
  // At exactly the limit it reads once more, so a longer body ends up above it.
  while (out.size() <= limit) {
    gtk::GErrorPtr error;
    const gssize n =
        g_input_stream_read(body, chunk.data(), chunk.size(), nullptr, gtk::out(error));
    if (n < 0) return gtk::glib_error(error.get());
    if (n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace runtime::detail
