#pragma once
// The access check for calls from pages. It decides from what the engine
// reports (window label, frame origin), never from what the page sends.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/context.hpp"

namespace runtime::access {

// Whether a frame of this origin in this window may use the bridge at all.
bool caller_allowed(const AccessPolicy& policy, std::string_view window_label,
                    std::string_view origin);

bool allowed(const AccessPolicy& policy, std::string_view command, std::string_view window_label,
             std::string_view origin);

// The runtime operations this build answers, its platform's included, by name
// ("group.operation"), sorted. A policy should allow no other.
std::vector<std::string> offered_operations();

// "*" matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether a serialised origin ("scheme://host[:port]") matches a pattern of the
// same form whose port may be "*".
bool origin_matches(std::string_view pattern, std::string_view origin);

// Where a window's top-level page may go, given the URL as the engine
// serialises it: Stay on a page whose origin may call (the embedded origin or
// one matching the remote pattern, without user info); External for any other
// http or https URL, which is no page of the application; Cancel for every
// other scheme.
enum class Navigation : std::uint8_t { Stay, External, Cancel };
Navigation top_navigation(const AccessPolicy& policy, std::string_view url);

}  // namespace runtime::access
