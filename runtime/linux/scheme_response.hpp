#pragma once
// Answering a custom-scheme request: the one place that hands a response to WebKit.

#include <webkit2/webkit2.h>

#include "../src/scheme_responses.hpp"

namespace runtime::detail {

void finish_request(WebKitURISchemeRequest* request, SchemeResponse response);

}  // namespace runtime::detail
