#pragma once
// Answering a custom-scheme request: the one place that builds the response.

#include <glib.h>
#include <webkit2/webkit2.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace runtime::detail {

// Hands a byte container to GLib without copying it.
template <class Container>
GBytes* take_bytes(Container&& bytes) {
  using Owned = std::decay_t<Container>;
  auto* owned = new Owned(std::forward<Container>(bytes));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<Owned*>(p); }, owned);
}

struct SchemeAnswer {
  guint status = 200;
  std::string mime;
  GBytes* body = nullptr;  // taken
  std::vector<std::pair<const char*, std::string>> headers;
};

void finish_request(WebKitURISchemeRequest* request, SchemeAnswer answer);

}  // namespace runtime::detail
