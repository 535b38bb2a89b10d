#pragma once
// WebKitGTK's navigation decisions do not say which frame navigates (no frame
// in WebKitNavigationAction up to 2.50), so they cannot keep the top frame on
// the application's pages and still let frames load as their page asks. A
// content rule list can: its "top-frame" load context is decided by the engine
// before any request is sent. These rules block every top-frame document except
// the pages top_navigation lets a window stay on. Drop this once the navigation
// action tells its frame.

#include <string>
#include <string_view>

#include "runtime/context.hpp"

namespace runtime::detail {

// The rule list, in WebKit's content-blocker JSON.
std::string top_frame_rules(const AccessPolicy& policy);

// A regular expression (ECMAScript and WebKit's content-blocker subset) for the
// start of every URL of an origin pattern "scheme://host[:port]" whose port
// may be "*"; "" for a pattern that is not of that form.
std::string origin_start(std::string_view pattern);

}  // namespace runtime::detail
