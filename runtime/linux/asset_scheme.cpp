// The application's own origin, velmor://app, answered from the embedded assets.
#include <string>

#include "gtk_platform.hpp"
#include "runtime/assets.hpp"
#include "scheme_response.hpp"

namespace runtime::detail {

namespace {

void finish_error(WebKitURISchemeRequest* request, const std::string& message) {
  // The error stays ours: WebKit takes what it needs during the call below, and the smart pointer
  // frees it on return.
  gtk::GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const AppInner& app = *static_cast<Platform*>(data)->app;
  // A URI that does not parse gives null and is refused with the host check below, so uri is set
  // once that check has passed.
  gtk::GUriPtr uri(
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr));
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  if (host == nullptr || std::string_view(host) != "app") {
    return finish_error(request, "unknown host");
  }
  auto served = assets::serve(app.context.assets, g_uri_get_path(uri.get()));
  if (!served) return finish_error(request, served.error().message);

  SchemeAnswer answer{200, served->mime, gtk::take_bytes(std::move(served->body)), {}};
  // Only HTML answers carry the policy, and an empty policy sends no header at all.
  if (served->is_html() && !app.context.csp.empty()) {
    answer.headers.emplace_back("Content-Security-Policy", app.context.csp);
  }
  // no-cache lets the engine keep a copy but makes it ask again before using it.
  answer.headers.emplace_back("Cache-Control", "no-cache");
  finish_request(request, std::move(answer));
}

}  // namespace

// The handler gets a plain pointer to platform, so platform must outlive every request made
// through this context.
void register_asset_scheme(Platform& platform, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "velmor", on_request, &platform, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "velmor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velmor");
}

}  // namespace runtime::detail
