#pragma once
// Semantic versions (semver 2.0.0) as release manifests write them.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace runtime::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty: a release
  std::string build;             // ignored by the ordering
};

// Leading 'v' characters dropped: "v1.6.0" reads as "1.6.0".
std::string_view without_v(std::string_view text);

// Strict semver text, after the leading 'v' characters.
Result<Version> parse_version(std::string_view text);

// Precedence order: a pre-release ranks below its release, build metadata is not compared.
std::strong_ordering compare(const Version& a, const Version& b);

std::string to_string(const Version& v);

}  // namespace runtime::updater
