#pragma once
// The frame script: injected into every frame of a window in a script world of
// the runtime's own, which page script cannot reach. It reports to the native
// side where its document sits (location.ancestorOrigins, the engine's word)
// under a random nonce that it hands to the shell object, and keeps the
// embedded page out of frames of other pages.

#include <string>

#include "runtime/context.hpp"

namespace runtime::detail {

// The script world's name.
inline constexpr const char* frame_world = "runtime-frames";

// The script for one window: key proves to the bridge that a report comes from
// this script (it is known to no page).
std::string frame_script(const Names& names, const AccessPolicy& policy, const std::string& key);

// The two DOM events the frame script and the shell object pass the nonce by.
std::string nonce_event(const Names& names);
std::string nonce_request_event(const Names& names);

}  // namespace runtime::detail
