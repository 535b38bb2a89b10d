#pragma once
// Arguments of the image, menu and tray operations, checked before anything
// is made or changed. Errors are the bridge's "invalid args" texts.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "page_resources.hpp"
#include "runtime/app.hpp"

namespace runtime::detail {

// An array of byte values (integers from 0 to 255), as bytes.
Result<std::string> bytes_arg(const Invoke& invoke, std::string_view key);
// A text a menu or tray can show (no nul character, valid UTF-8).
Result<std::string> text_arg(const Invoke& invoke, std::string_view key);
Result<std::optional<std::string>> optional_text_arg(const Invoke& invoke, std::string_view key);
// An optional point { x, y } in the window's logical pixels.
Result<std::optional<std::pair<double, double>>> point_arg(const Invoke& invoke,
                                                           std::string_view key);

// "menu RID is a KIND, not WANTED".
std::string menu_kind_error(const MenuNode& node, std::string_view wanted);
// "NAME is not supported on this platform".
std::string not_supported(std::string_view command);

}  // namespace runtime::detail
