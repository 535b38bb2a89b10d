// The page bridge on WebKitGTK: calls arrive as fetch POSTs to velmor-ipc://;
// the window comes from the view the request belongs to and the origin from the
// engine's Origin header, never from the page's own words.
#include <libsoup/soup.h>

#include <atomic>
#include <string>

#include "../src/bridge.hpp"
#include "gtk_platform.hpp"
#include "runtime/access.hpp"
#include "runtime/endpoints.hpp"
#include "scheme_response.hpp"

namespace runtime::detail {

namespace {

// Reads at most one byte past the limit: enough for the decoder to refuse it.
std::string read_body(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  std::string out;
  if (body == nullptr) return out;
  char chunk[16384];
  while (out.size() <= max_call_body) {
    gssize n = g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  g_object_unref(body);
  return out;
}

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

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  Platform& platform = *static_cast<Platform*>(data);
  auto app = platform.self.lock();
  if (!app) return;
  const auto replace = nlohmann::json::error_handler_t::replace;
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
    return finish(request, origin, 405,
                  nlohmann::json(not_allowed(name)).dump(-1, ' ', false, replace));
  }
  WindowNative* window = window_of_view(platform, webkit_uri_scheme_request_get_web_view(request));

  Invoke invoke;
  invoke.command = name;
  invoke.window_label = window != nullptr ? window->label : "";
  invoke.origin = origin;
  // Answered once, on the main thread, however late.
  g_object_ref(request);
  auto done = std::make_shared<std::atomic<bool>>(false);
  invoke.respond = [app, request, origin, done](bool ok, nlohmann::json value) {
    if (done->exchange(true)) return;
    std::string body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    post_to_main(*app->platform, [request, origin, ok, body] {
      finish(request, origin, ok ? 200 : 400, body);
      g_object_unref(request);
    });
  };

  // The caller and the name decide before the body is even read.
  if (!command || !access::allowed(app->context.access, *command, invoke.window_label, origin)) {
    return invoke.reject(not_allowed(name));
  }
  auto args = decode_args(*command, read_body(request));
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
  webkit_web_context_register_uri_scheme(context, "velmor-ipc", on_request, &platform, nullptr);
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
