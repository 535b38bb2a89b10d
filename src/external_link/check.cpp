/*
 * Decides whether a link may be handed to the system, returning the first rejection that applies.
 * The checks run from emptiness through outer white space and control characters to the scheme,
 * and none of them alters the link.
 */
#include "external_link/check.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "runtime/utf8.hpp"

namespace app_lib::external_link {

namespace {

// U+0000 to U+001F and U+007F to U+009F. In UTF-8 the second range is the
// two-byte sequences C2 80 to C2 9F, and 0xC2 never follows a lead byte.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20U || byte == 0x7FU) return true;
    // Looks at the pair together: C2 85 is the control character U+0085 and is refused, while C2
    // A0, a no-break space, passes this test.
    if (byte == 0xC2U && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80U && next <= 0x9FU) return true;
    }
  }
  return false;
}

bool has_allowed_prefix(std::string_view text) {
  constexpr std::array<std::string_view, 4> prefixes{"http://", "https://", "mailto:", "tel:"};
  return std::any_of(prefixes.begin(), prefixes.end(), [text](std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char c) {
             return p == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
           });
  });
}

}  // namespace

runtime::Result<void> check_external_link(std::string_view url) {
  const std::string_view trimmed = runtime::utf8::trim(url);
  // A link made only of white space also lands here and is reported as empty.
  if (trimmed.empty()) return runtime::fail(std::string(kEmpty));
  // Trimming only shortens, so a different size means something was removed from an end.
  if (trimmed.size() != url.size()) return runtime::fail(std::string(kSurroundingWhiteSpace));
  if (has_control_character(url)) return runtime::fail(std::string(kControlCharacters));
  if (!has_allowed_prefix(url)) return runtime::fail(std::string(kUnsupportedProtocol));
  return {};
}

}  // namespace app_lib::external_link
