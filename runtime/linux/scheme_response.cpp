/*
 * Turns a SchemeResponse into a WebKit answer: the body becomes a memory stream, and status,
 * content type and headers are set before the request is finished with it.
 */
#include "scheme_response.hpp"

#include <libsoup/soup.h>

#include <memory>
#include <utility>
#include <variant>

#include "gobject_ptr.hpp"

namespace runtime::detail {

namespace {

struct HeadersUnref {
  void operator()(SoupMessageHeaders* h) const {
    if (h != nullptr) soup_message_headers_unref(h);
  }
};

}  // namespace

void finish_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  const gtk::GBytesPtr body =
      std::visit([](auto& bytes) { return gtk::take_bytes(std::move(bytes)); }, response.body);
  // Measured on the GBytes, since the response's own body has been moved from by now.
  const auto size = static_cast<gint64>(g_bytes_get_size(body.get()));
  // The stream keeps its own reference to the bytes, so WebKit can read them after this function
  // returns.
  gtk::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
  gtk::GObjectPtr<WebKitURISchemeResponse> answer(
      webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(answer.get(), response.content_type.c_str());
  std::unique_ptr<SoupMessageHeaders, HeadersUnref> headers(
      soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  // Appending keeps repeated names: two Set-Cookie entries stay two headers, where replacing would
  // leave the last.
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers.get(), name.c_str(), value.c_str());
  }
  // The answer takes the headers.
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers.release());
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

}  // namespace runtime::detail
