/*
 * Turns the JSON arguments of a download command into a request that can be carried out, in two
 * stages. The first checks only shape and types, and its errors name the command and argument. The
 * second checks meaning: the URL must be plain http to this machine, the path must not be blank,
 * and headers must be well formed. Both stages stop at the first failure and return its text, and
 * neither opens a connection or touches the disk.
 */
#include "backend_download/request.hpp"

#include <algorithm>
#include <string>

#include "runtime/app.hpp"
#include "runtime/utf8.hpp"

namespace app_lib::backend_download {

namespace {

using runtime::fail;
using runtime::Result;

runtime::Error bad_argument(const std::string& reason) {
  return fail(runtime::invalid_args(kArgument, kCommand, reason));
}

// The number 5 given for the URL reads "invalid type: number, expected a string", to which
// text_field adds the field's name.
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected);
}

Result<std::string> text_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_string())
    return bad_argument(invalid_type(value, "a string") + " for `" + std::string(key) + "`");
  return value.get<std::string>();
}

// Null gives no map at all and {} an empty one; parse_headers turns both into no headers. One
// value that is not a string fails the whole request.
Result<std::optional<std::map<std::string, std::string>>> headers_field(
    const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::map<std::string, std::string>>();
  if (!value.is_object()) return bad_argument(invalid_type(value, "a map") + " for `headers`");
  std::map<std::string, std::string> headers;
  for (const auto& [name, header] : value.items()) {
    if (!header.is_string()) {
      return bad_argument(invalid_type(header, "a string") + " for header `" + name + "`");
    }
    headers.emplace(name, header.get<std::string>());
  }
  return std::optional(std::move(headers));
}

Result<DownloadBackendFileRequest> from_fields(const nlohmann::json& url,
                                               const nlohmann::json& path,
                                               const nlohmann::json& headers) {
  auto url_text = text_field(url, "url");
  if (!url_text) return url_text.error();
  auto path_text = text_field(path, "filePath");
  if (!path_text) return path_text.error();
  auto header_map = headers_field(headers);
  if (!header_map) return header_map.error();
  return DownloadBackendFileRequest{std::move(*url_text), std::move(*path_text),
                                    std::move(*header_map)};
}

// Not <cctype>: its answers for bytes above 0x7F depend on the locale.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The characters HTTP allows in a header name. Space, colon and line breaks are outside the set,
// so a name cannot run into its value or start another line.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_valid_name(std::string_view name) {
  // The test for empty is needed because all_of is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

// Tab and the bytes from 0x80 up are allowed; the other controls are not.
bool is_valid_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for controls below 0x20
    // without this cast.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20U && c != '\t') || c == 0x7FU;
  });
}

bool is_loopback_host(const std::string& host) {
  std::string_view text = host;
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  const auto address = runtime::url::parse_ip_address(text);
  if (!address) return false;
  if (!address->v6) return (address->ipv4 >> 24U) == 127U;
  return address->ipv6 == runtime::url::Ipv6Pieces{0, 0, 0, 0, 0, 0, 0, 1};
}

bool is_localhost(const std::string& host) {
  constexpr std::string_view localhost = "localhost";
  // Sizes are compared first, so equal() cannot read past the end of the constant and
  // "localhost.example" does not match by its beginning.
  return host.size() == localhost.size() &&
         std::equal(host.begin(), host.end(), localhost.begin(),
                    [](char a, char b) { return ascii_lower(a) == b; });
}

}  // namespace

// Takes the fields either by position, as an array of exactly three, or by name, as an object
// whose other members are ignored. In the array, headers must be present, if only as null.
Result<DownloadBackendFileRequest> request_from_json(const nlohmann::json& value) {
  if (value.is_array()) {
    if (value.size() != 3) {
      return bad_argument("invalid length " + std::to_string(value.size()) +
                          ", expected an array of 3 values");
    }
    return from_fields(value[0], value[1], value[2]);
  }
  if (!value.is_object())
    return bad_argument(invalid_type(value, "struct DownloadBackendFileRequest"));
  // Checked before at(), which throws for a missing key. A member that is present but null passes
  // here and fails in text_field as a wrong type.
  for (const char* key : {"url", "filePath"}) {
    if (!value.contains(key)) return bad_argument("missing field `" + std::string(key) + "`");
  }
  // Stands in for absent headers, so leaving them out means the same as null. Both branches below
  // are then const lvalues, and the headers are passed by reference, not copied.
  static const nlohmann::json null;
  const auto headers = value.find("headers");
  return from_fields(value.at("url"), value.at("filePath"),
                     headers == value.end() ? null : *headers);
}

Result<runtime::url::Url> parse_local_backend_url(std::string_view text) {
  auto url = runtime::url::parse(text);
  if (!url) return fail("invalid download URL: " + url.error().message);
  if (url->scheme != "http") return fail("download URL protocol is not supported");
  const std::string host = url->host ? runtime::url::serialize_host(*url->host) : std::string();
  if (!is_localhost(host) && !is_loopback_host(host)) {
    return fail("download URL must target the local backend");
  }
  return std::move(*url);
}

// Trims only for the test: " a.txt" is returned with its leading space.
Result<std::string> parse_file_path(const std::string& text) {
  if (runtime::utf8::trim(text).empty()) return fail("download file path is empty");
  return text;
}

Result<HeaderMap> parse_headers(const std::optional<std::map<std::string, std::string>>& headers) {
  HeaderMap map;
  if (!headers) return map;
  for (const auto& [name, value] : *headers) {
    if (!is_valid_name(name)) return fail("invalid download header name: invalid HTTP header name");
    if (!is_valid_value(value)) {
      return fail("invalid download header value: failed to parse header value");
    }
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    // Names that differ only in case meet here, and the last one wins. The source map is in byte
    // order, so with "Accept" and "accept" the value of "accept" is kept.
    map.insert_or_assign(std::move(lower), value);
  }
  return map;
}

Result<ValidRequest> validate(const DownloadBackendFileRequest& request) {
  auto url = parse_local_backend_url(request.url);
  if (!url) return url.error();
  auto path = parse_file_path(request.file_path);
  if (!path) return path.error();
  auto headers = parse_headers(request.headers);
  if (!headers) return headers.error();
  return ValidRequest{std::move(*url), std::move(*path), std::move(*headers)};
}

}  // namespace app_lib::backend_download
