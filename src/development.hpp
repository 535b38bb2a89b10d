#pragma once
// Development bundles: those the build lays out, with the stand-in backend, and
// packages made with --development. Their resources hold the marker file; a
// release bundle has none, and with it none of what follows.

#include <filesystem>

namespace app_lib::development {

// The file in the resource folder that marks a development bundle.
inline constexpr const char* kMarker = "development";

// Whether the running bundle is a development bundle.
bool is_development_bundle(const std::filesystem::path& resource_dir);

// Whether VELMOR_DEVTOOLS=1 asks for the web inspector; honoured in
// development bundles only.
bool devtools_requested();

}  // namespace app_lib::development
