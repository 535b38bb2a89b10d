#pragma once
// Answering a custom-scheme request: the one place that builds the response.

#include <glib.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

#include "gobject_ptr.hpp"

namespace runtime::detail {

struct SchemeAnswer {
  guint status = 200;
  std::string mime;
  gtk::GBytesPtr body;
  std::vector<std::pair<const char*, std::string>> headers;
};

void finish_request(WebKitURISchemeRequest* request, SchemeAnswer answer);

}  // namespace runtime::detail
