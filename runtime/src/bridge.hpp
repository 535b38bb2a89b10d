#pragma once
// The portable half of the page bridge: what happens to a call once the
// platform has identified its window and origin.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app_inner.hpp"
#include "runtime/result.hpp"

namespace runtime::detail {

using Operation = std::function<void(const std::shared_ptr<AppInner>& app, Invoke& invoke)>;
using OperationTable = std::map<std::string, Operation, std::less<>>;

// The runtime's own operations; the platform adds those it implements
// (add_platform_operations, platform.hpp).
const OperationTable& operations();
void add_path_operations(OperationTable& table);
void add_updater_operations(OperationTable& table);
// The image, menu and tray groups, and resources.close.
void add_page_operations(OperationTable& table);

// Access check, then a runtime operation or the program's handler. Answers
// exactly once through invoke.respond.
void handle_call(const std::shared_ptr<AppInner>& app, Invoke invoke);

// The answer to a name the page API has that this platform cannot carry out.
inline constexpr std::string_view not_supported_here = "not supported on this platform";
Operation not_supported();

// The bridge's own refusals.
std::string not_allowed(std::string_view command);  // "Command NAME not allowed by ACL"
std::string not_found(std::string_view command);    // "Command NAME not found"
// "Command NAME refused: the request body could not be read: CAUSE"
std::string body_unreadable(std::string_view command, std::string_view cause);

// A command name as error texts show it: names longer than max_shown_command
// bytes are cut at a character boundary and end in "…".
inline constexpr std::size_t max_shown_command = 64;
std::string shown_command(std::string_view command);

inline constexpr std::size_t max_call_body = std::size_t{16} << 20U;
// Arrays and objects nest at most this deep, the arguments object included:
// everything that later copies, compares or serialises a value recurses.
inline constexpr std::size_t max_call_depth = 128;

// The command name from a request path "/<percent-encoded name>": non-empty
// UTF-8 without NUL, or an error.
Result<std::string> decode_command(std::string_view path);
// The arguments: an empty body is {}, anything else must be one JSON object of
// at most max_call_body bytes, nested at most max_call_depth levels, whose
// numbers are finite ("invalid args `args` ..." otherwise).
Result<nlohmann::json> decode_args(std::string_view command, std::string_view body);

}  // namespace runtime::detail
