#include "scheme_response.hpp"

#include <libsoup/soup.h>

#include "gobject_ptr.hpp"

namespace runtime::detail {

void finish_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  GBytes* body =
      std::visit([](auto& bytes) { return take_bytes(std::move(bytes)); }, response.body);
  const auto size = static_cast<gint64>(g_bytes_get_size(body));
  gtk::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  g_bytes_unref(body);
  gtk::GObjectPtr<WebKitURISchemeResponse> answer(
      webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(answer.get(), response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

}  // namespace runtime::detail
