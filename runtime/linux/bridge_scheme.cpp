// The page bridge on WebKitGTK: calls arrive as fetch POSTs to velmor-ipc://;
// the window comes from the view the request belongs to and the origin from the
// engine's Origin header, never from the page's own words.
#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "../src/bridge.hpp"
#include "gtk_platform.hpp"
#include "request_body.hpp"
#include "runtime/access.hpp"
#include "runtime/endpoints.hpp"
#include "scheme_response.hpp"

namespace runtime::detail {

namespace {

void finish(WebKitURISchemeRequest* request, const std::string& origin, int status,
            std::string body) {
  SchemeAnswer answer{static_cast<guint>(status),
                      "application/json",
                      take_bytes(std::move(body)),
                      {{"Cache-Control", "no-store"}}};
  // Only the caller's own origin may read the answer.
  if (!origin.empty()) answer.headers.emplace_back("Access-Control-Allow-Origin", origin);
  finish_request(request, std::move(answer));
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An answer on its way to the main thread; it holds the request until then.
struct PendingAnswer {
  gtk::GObjectPtr<WebKitURISchemeRequest> request;
  std::string origin;
  int status = 200;
  std::string body;
};

void finish_on_main(std::unique_ptr<PendingAnswer> answer) {
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer p) -> gboolean {
        auto* a = static_cast<PendingAnswer*>(p);
        finish(a->request.get(), a->origin, a->status, std::move(a->body));
        return G_SOURCE_REMOVE;
      },
      answer.release(), [](gpointer p) { delete static_cast<PendingAnswer*>(p); });
}

// Answers on the main thread, however late and from whichever thread. It holds
// nothing of the application, so it can outlive it.
Responder responder(WebKitURISchemeRequest* request, const std::string& origin,
                    std::string command) {
  gtk::GObjectPtr<WebKitURISchemeRequest> held(
      static_cast<WebKitURISchemeRequest*>(g_object_ref(request)));
  return {std::move(command),
          [held = std::move(held), origin](bool ok, const nlohmann::json& value) mutable {
            finish_on_main(std::make_unique<PendingAnswer>(
                PendingAnswer{std::move(held), origin, ok ? 200 : 400, json_text(value)}));
          }};
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto app = static_cast<const std::weak_ptr<AppInner>*>(data)->lock();
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header =
      headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header != nullptr ? origin_header : "";
  const char* path_text = webkit_uri_scheme_request_get_path(request);
  std::string_view path = path_text != nullptr ? path_text : "";
  auto command = decode_command(path);
  // A name that does not decode is refused under the name it was sent as.
  std::string name = command ? *command : std::string(path.substr(path.starts_with('/') ? 1 : 0));
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::string_view(method) != "POST") {
    return finish(request, origin, 405, json_text(not_allowed(name)));
  }
  Invoke invoke;
  invoke.command = name;
  invoke.origin = origin;
  invoke.respond = responder(request, origin, name);
  // Nothing is left to run the call: the responder, dropped, says so.
  if (!app || !app->platform) return;
  WindowNative* window =
      window_of_view(*app->platform, webkit_uri_scheme_request_get_web_view(request));
  invoke.window_label = window != nullptr ? window->label : "";

  // The caller and the name decide before the body is even read.
  if (!command || !access::allowed(app->context.access, *command, invoke.window_label, origin)) {
    return invoke.reject(not_allowed(name));
  }
  gtk::GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  auto body = read_request_body(stream.get(), max_call_body);
  if (!body) return invoke.reject(body_unreadable(*command, body.error().message));
  auto args = decode_args(*command, *body);
  if (!args) return invoke.reject(args.error().message);
  invoke.args = std::move(*args);
  handle_call(app, std::move(invoke));
}

}  // namespace

WindowNative* window_of_view(Platform& platform, WebKitWebView* view) {
  for (auto& [label, window] : platform.windows) {
    if (window->webview == view && view != nullptr) return window.get();
  }
  return nullptr;
}

void register_bridge_scheme(Platform& platform, WebKitWebContext* context) {
  // The context may outlive the application: requests reach it through a weak reference.
  webkit_web_context_register_uri_scheme(
      context, "velmor-ipc", on_request, new std::weak_ptr<AppInner>(platform.self),
      [](gpointer p) { delete static_cast<std::weak_ptr<AppInner>*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "velmor-ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velmor-ipc");
}

void call_shell(WebKitWebView* view, std::string_view function, const nlohmann::json& first,
                const nlohmann::json& second) {
  const auto replace = nlohmann::json::error_handler_t::replace;
  std::string script = "window.__VELMOR_SHELL__&&window.__VELMOR_SHELL__." + std::string(function) +
                       "(" + first.dump(-1, ' ', false, replace) + "," +
                       second.dump(-1, ' ', false, replace) + ")";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void deliver_event(WindowNative& window, std::string_view event, const nlohmann::json& payload) {
  auto it = window.listeners.find(event);
  if (window.webview == nullptr || it == window.listeners.end() || it->second.empty()) return;
  call_shell(window.webview, "__dispatch", event, payload);
}

}  // namespace runtime::detail
