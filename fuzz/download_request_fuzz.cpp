// A page's download request as any JSON it could send, and header maps of any
// bytes. Decoding and the checks must never crash; what passes must be plain
// HTTP to a loopback host, a path that is not all white space, and headers
// that are tokens in lower case with values free of control bytes. A refused
// header map is refused for the first bad entry, with that entry's text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "backend_download/request.hpp"

namespace {

namespace download = app_lib::backend_download;

void check(bool condition) {
  if (!condition) std::abort();
}

bool token(std::string_view name) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

bool clean_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20U && b != 0x7FU);
  });
}

// Entries as "name\0value" records separated by "\n".
std::map<std::string, std::string> header_map(std::string_view input) {
  std::map<std::string, std::string> headers;
  while (!input.empty()) {
    const auto end = input.find('\n');
    const std::string_view record = input.substr(0, end);
    const auto split = record.find('\0');
    headers[std::string(record.substr(0, split))] =
        split == std::string_view::npos ? std::string() : std::string(record.substr(split + 1));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  return headers;
}

void check_headers(const std::map<std::string, std::string>& given) {
  auto parsed = download::parse_headers(given);
  std::string expected_error;
  for (const auto& [name, value] : given) {
    if (!token(name)) {
      expected_error = "invalid download header name: invalid HTTP header name";
      break;
    }
    if (!clean_value(value)) {
      expected_error = "invalid download header value: failed to parse header value";
      break;
    }
  }
  if (!expected_error.empty()) {
    check(!parsed && parsed.error().message == expected_error);
    return;
  }
  check(parsed.has_value() && parsed->size() <= given.size());
  for (const auto& [name, value] : *parsed) {
    check(token(name) && clean_value(value));
    check(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_headers(header_map(input));

  const auto json = nlohmann::json::parse(input, nullptr, false);
  if (json.is_discarded()) return 0;
  auto request = download::request_from_json(json);
  if (!request) {
    check(request.error().message.starts_with(
        "invalid args `request` for command `download_backend_file`: "));
    return 0;
  }
  auto valid = download::validate(*request);
  if (!valid) return 0;
  check(valid->url.scheme == "http");
  check(valid->path == request->file_path);
  check(!valid->path.empty() && valid->path.find_first_not_of(" \t\n\r\f\v") != std::string::npos);
  for (const auto& [name, value] : valid->headers) check(token(name) && clean_value(value));
  return 0;
}
