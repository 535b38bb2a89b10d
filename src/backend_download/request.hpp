#pragma once
// What a page asks download_backend_file for, and the checks that turn it into
// a transfer the program will make: a plain-HTTP URL on the loopback
// interface, a destination path, and request headers.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "runtime/url.hpp"

namespace app_lib::backend_download {

inline constexpr std::string_view kCommand = "download_backend_file";
inline constexpr std::string_view kArgument = "request";

struct DownloadBackendFileRequest {
  std::string url;
  std::string file_path;
  std::optional<std::map<std::string, std::string>> headers;  // absent or null: none
};

// The argument as the page sends it: an object with url, filePath and headers,
// or an array of those three values in that order. The error is the bridge's
// "invalid args `request` for command `download_backend_file`: ...".
runtime::Result<DownloadBackendFileRequest> request_from_json(const nlohmann::json& value);

// Lower-case names; at most one value per name.
using HeaderMap = std::map<std::string, std::string>;

runtime::Result<runtime::url::Url> parse_local_backend_url(std::string_view text);
runtime::Result<std::string> parse_file_path(const std::string& text);
runtime::Result<HeaderMap> parse_headers(
    const std::optional<std::map<std::string, std::string>>& headers);

// A request that passed all three checks.
struct ValidRequest {
  runtime::url::Url url;
  std::string path;
  HeaderMap headers;
};

// URL, then path, then headers: the first failure is the answer.
runtime::Result<ValidRequest> validate(const DownloadBackendFileRequest& request);

}  // namespace app_lib::backend_download
