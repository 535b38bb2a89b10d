// The application's own origin, <asset scheme>://app, answered from the embedded assets.
#include <string>

#include "gtk_platform.hpp"
#include "scheme_response.hpp"

namespace runtime::detail {

namespace {

void finish_error(WebKitURISchemeRequest* request, const std::string& message) {
  gtk::GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const AppInner& app = *static_cast<Platform*>(data)->app;
  gtk::GUriPtr uri(
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr));
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  if (host == nullptr) return finish_error(request, "unknown host");
  auto response = asset_response(app.context, host, g_uri_get_path(uri.get()));
  if (!response) return finish_error(request, response.error().message);
  finish_request(request, std::move(*response));
}

}  // namespace

void register_asset_scheme(Platform& platform, WebKitWebContext* context) {
  const std::string& scheme = platform.app->context.names.asset_scheme;
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, &platform, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace runtime::detail
