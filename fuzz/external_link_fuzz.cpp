// Links as a page could send them. The checks must never crash, and must
// agree with a plain restatement of them: the first failing rule, in order,
// gives the text; a link that passes has no white space at either end, no
// control character, and one of the four schemes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "external_link/check.hpp"

namespace {

namespace link = app_lib::external_link;

void check(bool condition) {
  if (!condition) std::abort();
}

// Strict UTF-8 to code points; false for anything else.
bool decode(std::string_view bytes, std::u32string& out) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = lead < 0x80U    ? 1
                         : lead >= 0xF0U ? 4
                         : lead >= 0xE0U ? 3
                         : lead >= 0xC2U ? 2
                                         : 0;
    if (length == 0 || lead > 0xF4U || i + length > bytes.size()) return false;
    char32_t c = length == 1 ? lead : lead & (0xFFU >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0U) != 0x80U) return false;
      c = (c << 6U) | (b & 0x3FU);
    }
    const char32_t min = length == 2 ? 0x80 : length == 3 ? 0x800 : length == 4 ? 0x10000 : 0;
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out.push_back(c);
    i += length;
  }
  return true;
}

bool white(char32_t c) {
  constexpr std::array<char32_t, 25> spaces{0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                            0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                            0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                            0x2029, 0x202F, 0x205F, 0x3000};
  return std::find(spaces.begin(), spaces.end(), c) != spaces.end();
}

std::string expected(std::string_view bytes, const std::u32string& points) {
  if (std::all_of(points.begin(), points.end(), white)) return std::string(link::kEmpty);
  if (white(points.front()) || white(points.back())) {
    return std::string(link::kSurroundingWhiteSpace);
  }
  if (std::any_of(points.begin(), points.end(),
                  [](char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); })) {
    return std::string(link::kControlCharacters);
  }
  std::string lower(bytes.substr(0, 8));
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    if (lower.starts_with(prefix)) return "ok";
  }
  return std::string(link::kUnsupportedProtocol);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto result = link::check_external_link(input);
  std::u32string points;
  // Pages only ever send UTF-8; other bytes need only not crash the checks.
  if (!decode(input, points)) return 0;
  check((result ? std::string("ok") : result.error().message) == expected(input, points));
  return 0;
}
