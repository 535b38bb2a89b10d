#pragma once
// What open_external_link lets through to the operating system: a link with
// no white space at either end, no control character, and one of four
// schemes. The link itself is never changed.

#include <string_view>

#include "runtime/result.hpp"

namespace app_lib::external_link {

// In the order they are checked.
inline constexpr std::string_view kEmpty = "external link is empty";
inline constexpr std::string_view kSurroundingWhiteSpace =
    "external link has leading or trailing whitespace";
inline constexpr std::string_view kControlCharacters = "external link contains control characters";
inline constexpr std::string_view kUnsupportedProtocol = "external link protocol is not supported";

// Nothing when the link may be opened; otherwise the first rejection. Expects
// UTF-8, as every page's string is.
runtime::Result<void> check_external_link(std::string_view url);

}  // namespace app_lib::external_link
