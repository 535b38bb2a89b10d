#pragma once
// The operating system's words for an error number, as error texts carry them:
// "no such file or directory (os error 2)".

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstring>
#include <string>

namespace runtime::platform {

inline std::string os_error(int err) {
  std::array<char, 256> buffer{};
  std::string text = strerror_r(err, buffer.data(), buffer.size());
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace runtime::platform
