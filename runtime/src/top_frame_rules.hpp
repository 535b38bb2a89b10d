#pragma once
// WebKitGTK's navigation decisions do not say which frame navigates (no frame
// in WebKitNavigationAction up to 2.50), so they cannot keep the top frame on
// the application's pages and still let frames load as their page asks. A
// content rule list can: its "top-frame" load context is decided by the engine
// before any request is sent. These rules block every top-frame document except
// the pages top_navigation lets a window stay on. Drop this once the navigation
// action tells its frame.

#include <string>

#include "runtime/context.hpp"

namespace runtime::detail {

// The rule list, in WebKit's content-blocker JSON.
std::string top_frame_rules(const AccessPolicy& policy);

}  // namespace runtime::detail
