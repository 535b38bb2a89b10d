#pragma once
// The runtime's own origins and endpoints, as pages and policies name them.

#include <array>
#include <string_view>

namespace runtime {

// Embedded assets are served from this origin.
inline constexpr std::string_view app_scheme = "velmor";
inline constexpr std::string_view app_origin = "velmor://app";

// The page bridge: a custom scheme, and a plain-HTTP form on a reserved local name.
inline constexpr std::array<std::string_view, 2> bridge_sources{"velmor-ipc:",
                                                                "http://velmor-ipc.localhost"};
// The local-file asset endpoint (not enabled: its sources match nothing).
inline constexpr std::array<std::string_view, 2> local_file_sources{"velmor-file:",
                                                                    "http://velmor-file.localhost"};

}  // namespace runtime
