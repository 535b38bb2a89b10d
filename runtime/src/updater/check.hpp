#pragma once
// The update check: the endpoints in order, the manifest, the version ordering
// and this build's archive.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "manifest.hpp"
#include "runtime/result.hpp"

namespace runtime::updater {

using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;   // Base64 of the minisign public key text
  std::string ca_file;  // empty: the system's authorities
  std::string current_version;
  std::filesystem::path executable;  // the running program, as it started
  std::string os;                    // "linux", "darwin"
  std::string arch;                  // "x86_64", "aarch64"
  // The largest archive downloaded, and the most its files may unpack to.
  std::uint64_t max_download = std::uint64_t{1} << 30U;
  std::uint64_t max_unpacked = std::uint64_t{4} << 30U;
};

// What a check or download call may add.
struct CallOptions {
  Headers headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  std::optional<std::string> target;
  // Set by the runner: the program's exit ends a transfer under way.
  std::stop_token stop;
};

struct Update {
  std::string current_version;
  Manifest manifest;
  nlohmann::json raw;
  Artifact artifact;
  std::filesystem::path bundle;  // the installed bundle this update replaces
  Headers headers;               // the check's, sent with the download too
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
};

// "darwin-aarch64-app", "darwin-aarch64": the keys this build answers to.
std::vector<std::string> platform_keys(const std::string& os, const std::string& arch);

// The bundle the executable lies in: <bundle>.app/Contents/MacOS/<exe>.
Result<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

// `headers` of a call: an array of [name, value] pairs, checked as HTTP allows.
Result<Headers> parse_headers(const nlohmann::json& value);

// The page's description of a pending update.
nlohmann::json describe(const Update& update, std::uint64_t rid);

// null: no update due.
Result<std::optional<Update>> check(const Settings& settings, const CallOptions& options);

// The User-Agent of the updater's requests.
std::string user_agent();

}  // namespace runtime::updater
