#pragma once
// libcurl, opened on first use (shared_library.hpp): the functions the HTTP
// client calls, typed as curl.h declares them and called through the table,
// `curl.curl_easy_perform(easy)`.

#include <curl/curl.h>

#include <string>

#include "runtime/result.hpp"
#include "shared_library.hpp"

namespace runtime::http {

// The table's one list: each name is a field and a symbol looked up.
#define RUNTIME_CURL_FUNCTIONS(X) \
  X(curl_global_init)             \
  X(curl_easy_init)               \
  X(curl_easy_cleanup)            \
  X(curl_easy_setopt)             \
  X(curl_easy_getinfo)            \
  X(curl_easy_perform)            \
  X(curl_easy_strerror)           \
  X(curl_slist_append)            \
  X(curl_slist_free_all)          \
  X(curl_url)                     \
  X(curl_url_cleanup)             \
  X(curl_url_set)                 \
  X(curl_url_get)                 \
  X(curl_free)

struct CurlApi {
  RUNTIME_CURL_FUNCTIONS(RUNTIME_TABLE_FIELD)

  template <class Visit>
  void each(Visit&& visit) {
    RUNTIME_CURL_FUNCTIONS(RUNTIME_TABLE_VISIT)
  }
};

// The table from the library file `file`, after curl_global_init.
Result<CurlApi> load_curl_api(const std::string& file);

// The build's libcurl, loaded and initialised by the first call; every later
// call gives the same table, or the same error.
Result<const CurlApi*> curl_api();

}  // namespace runtime::http
