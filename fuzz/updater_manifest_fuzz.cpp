// A release manifest as any JSON an endpoint could serve. Reading it must never
// crash; what is read has a semantic version, a date only in RFC 3339 form,
// and an archive for a key only when the manifest lists one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "updater/manifest.hpp"

namespace {

namespace up = runtime::updater;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return 0;
  auto manifest = up::parse_manifest(json);
  if (!manifest) return 0;
  check(up::parse_version(manifest->version_text).has_value());
  check(up::compare(*up::parse_version(manifest->version_text), manifest->version) == 0);
  if (manifest->pub_date) check(up::is_rfc3339(*manifest->pub_date));
  const std::vector<std::string> keys = {"linux-x86_64-app", "linux-x86_64"};
  auto chosen = up::select_artifact(*manifest, std::nullopt, keys);
  if (manifest->has_platforms) {
    const bool listed =
        manifest->platforms.contains(keys[0]) || manifest->platforms.contains(keys[1]);
    check(chosen.has_value() == listed);
  } else {
    check(chosen.has_value() && manifest->top_level.has_value());
  }
  return 0;
}
