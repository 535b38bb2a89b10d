#pragma once
// The runtime's own origins and endpoints, as pages and policies name them,
// made from the program's names.

#include <array>
#include <string>
#include <string_view>

#include "runtime/context.hpp"

namespace runtime {

// Embedded assets are served from one host of the asset scheme.
inline constexpr std::string_view app_host = "app";
std::string app_origin(const Names& names);  // "<asset_scheme>://app"

// The page bridge: the custom scheme, and a plain-HTTP form on a reserved local
// name, as a Content-Security-Policy source lists them.
std::array<std::string, 2> bridge_sources(const Names& names);
// The local-file asset endpoint (not enabled: its sources match nothing).
std::array<std::string, 2> local_file_sources(const Names& names);

// Whether every name is set: a runtime without them serves no page.
bool names_complete(const Names& names);

}  // namespace runtime
