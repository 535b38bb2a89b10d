// The application's own origin, velmor://app, answered from the embedded assets.
#include <libsoup/soup.h>

#include <string>

#include "gtk_platform.hpp"
#include "runtime/assets.hpp"

namespace runtime::detail {

namespace {

void finish_error(WebKitURISchemeRequest* request, const std::string& message) {
  gtk::GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const AppInner& app = *static_cast<Platform*>(data)->app;
  gtk::GUriPtr uri(g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr));
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  if (host == nullptr || std::string_view(host) != "app") {
    return finish_error(request, "unknown host");
  }
  auto served = assets::serve(app.context.assets, g_uri_get_path(uri.get()));
  if (!served) return finish_error(request, served.error().message);

  auto* body = new std::vector<std::uint8_t>(std::move(served->body));
  const auto size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
      body);
  gtk::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  gtk::GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_content_type(response.get(), served->mime.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served->is_html() && !app.context.csp.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", app.context.csp.c_str());
  }
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_asset_scheme(Platform& platform, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "velmor", on_request, &platform, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "velmor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velmor");
}

}  // namespace runtime::detail
