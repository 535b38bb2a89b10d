#include "curl_api.hpp"

namespace runtime::http {

Result<CurlApi> load_curl_api(const std::string& file) {
  auto curl = load_table<CurlApi>(file, "libcurl");
  if (!curl) return curl;
  // Once per process, before any handle; the table is made once.
  if (const CURLcode code = curl->curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail(curl->curl_easy_strerror(code));
  }
  return curl;
}

Result<const CurlApi*> curl_api() {
  // Made once, thread-safely, by the first call and never changed after: not
  // mutable state, only a late constant.
  static const Result<CurlApi> curl = load_curl_api(RUNTIME_CURL_LIBRARY);
  if (!curl) return curl.error();
  return &*curl;
}

}  // namespace runtime::http
