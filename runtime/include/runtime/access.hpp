#pragma once
// The access check for calls from pages. It decides from what the engine
// reports (window label, frame origin), never from what the page sends.

#include <string_view>

#include "runtime/context.hpp"

namespace runtime::access {

bool allowed(const AccessPolicy& policy, std::string_view command, std::string_view window_label,
             std::string_view origin);

// "*" matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether a serialised origin ("scheme://host[:port]") matches a pattern of the
// same form whose port may be "*".
bool origin_matches(std::string_view pattern, std::string_view origin);

}  // namespace runtime::access
