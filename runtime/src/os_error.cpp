#include "os_error.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstring>

namespace runtime::platform {

namespace {

// GNU's strerror_r returns the text, the POSIX one fills the buffer.
[[maybe_unused]] const char* text_of(const char* returned, const char* /*buffer*/) {
  return returned;
}
[[maybe_unused]] const char* text_of(int /*returned*/, const char* buffer) {
  return buffer;
}

}  // namespace

std::string system_error(int err) {
  std::array<char, 256> buffer{};
  const std::string text = text_of(strerror_r(err, buffer.data(), buffer.size()), buffer.data());
  return fmt::format("{} (os error {})", text, err);
}

std::string os_error(int err) {
  std::string text = system_error(err);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace runtime::platform
