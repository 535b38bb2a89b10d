#pragma once
// Answering a custom-scheme request: the one place that hands a response to WebKit.

#include <glib.h>
#include <webkit2/webkit2.h>

#include <type_traits>
#include <utility>

#include "../src/scheme_responses.hpp"

namespace runtime::detail {

// Hands a byte container to GLib without copying it.
template <class Container>
GBytes* take_bytes(Container&& bytes) {
  using Owned = std::decay_t<Container>;
  auto* owned = new Owned(std::forward<Container>(bytes));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<Owned*>(p); }, owned);
}

void finish_request(WebKitURISchemeRequest* request, SchemeResponse response);

}  // namespace runtime::detail
