#pragma once
// The static release manifest ("latest.json") an update endpoint serves.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "version.hpp"

namespace runtime::updater {

struct Artifact {
  std::string url;
  std::string signature;  // Base64 of the signature file's text
};

struct Manifest {
  Version version;
  std::string version_text;  // as announced, leading 'v' dropped
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339
  std::map<std::string, Artifact, std::less<>> platforms;
  std::optional<Artifact> top_level;  // used for every key when there is no `platforms`
  bool has_platforms = false;
};

// Reads the manifest; unknown keys are ignored.
Result<Manifest> parse_manifest(const nlohmann::json& json);

// RFC 3339 date-time: "2026-12-19T03:21:44Z", "...44.5+01:00".
bool is_rfc3339(std::string_view text);

// The archive for this build: with a target, that key alone; otherwise the
// first of the default keys found.
Result<Artifact> select_artifact(const Manifest& manifest, const std::optional<std::string>& target,
                                 const std::vector<std::string>& default_keys);

}  // namespace runtime::updater
