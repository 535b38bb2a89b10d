#include "scheme_response.hpp"

#include <libsoup/soup.h>

#include <memory>

#include "gobject_ptr.hpp"

namespace runtime::detail {

namespace {

struct HeadersUnref {
  void operator()(SoupMessageHeaders* h) const {
    if (h != nullptr) soup_message_headers_unref(h);
  }
};

}  // namespace

void finish_request(WebKitURISchemeRequest* request, SchemeAnswer answer) {
  const auto size = static_cast<gint64>(g_bytes_get_size(answer.body.get()));
  gtk::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(answer.body.get()));
  gtk::GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), answer.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), answer.mime.c_str());
  std::unique_ptr<SoupMessageHeaders, HeadersUnref> headers(
      soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers.get(), name, value.c_str());
  }
  // The response takes the headers.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace runtime::detail
