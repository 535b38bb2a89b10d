#include "development.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace app_lib::development {

bool is_development_bundle(const std::filesystem::path& resource_dir) {
  std::error_code ec;
  return !resource_dir.empty() && std::filesystem::is_regular_file(resource_dir / kMarker, ec);
}

bool devtools_requested() {
  // Read once, at start, on the main thread, before any other thread runs.
  const char* value = std::getenv("VELMOR_DEVTOOLS");  // NOLINT(concurrency-mt-unsafe)
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace app_lib::development
