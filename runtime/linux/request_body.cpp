#include "request_body.hpp"

#include <array>

#include "gobject_ptr.hpp"

namespace runtime::detail {

Result<std::string> read_request_body(GInputStream* body, std::size_t limit) {
  std::string out;
  if (body == nullptr) return out;
  std::array<char, 16384> chunk{};
  while (out.size() <= limit) {
    GError* raw = nullptr;
    const gssize n = g_input_stream_read(body, chunk.data(), chunk.size(), nullptr, &raw);
    gtk::GErrorPtr error(raw);
    if (n < 0) return fail(error ? error->message : "read failed");
    if (n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace runtime::detail
