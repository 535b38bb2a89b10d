#include "curl_api.hpp"

#include "shared_library.hpp"

namespace runtime::http {

Result<CurlApi> load_curl_api(const std::string& file) {
  auto library = open_shared_library(file);
  if (!library) return fail("libcurl could not be loaded: " + library.error().message);
  CurlApi curl;
  Result<void> found;
#define VELMOR_CURL_FIND(name) \
  if (found) found = find_function(*library, #name, curl.name);
  VELMOR_CURL_FUNCTIONS(VELMOR_CURL_FIND)
#undef VELMOR_CURL_FIND
  if (!found) return fail("libcurl could not be loaded: " + found.error().message);
  // Once per process, before any handle; the table is made once.
  if (const CURLcode code = curl.curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail(curl.curl_easy_strerror(code));
  }
  return curl;
}

Result<const CurlApi*> curl_api() {
  // Made once, thread-safely, by the first call and never changed after: not
  // mutable state, only a late constant.
  static const Result<CurlApi> curl = load_curl_api(VELMOR_CURL_LIBRARY);
  if (!curl) return curl.error();
  return &*curl;
}

}  // namespace runtime::http
