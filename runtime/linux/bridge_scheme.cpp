// The page bridge on WebKitGTK: calls arrive as fetch POSTs to the bridge scheme;
// the window comes from the view the request belongs to and the origin from the
// engine's Origin header, never from the page's own words.
#include <libsoup/soup.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../src/bridge.hpp"
#include "../src/bridge_serve.hpp"
#include "gtk_platform.hpp"
#include "request_body.hpp"
#include "runtime/access.hpp"
#include "runtime/sockets.hpp"
#include "scheme_response.hpp"

namespace runtime::detail {

namespace {

CallHook call_hook = nullptr;

// The window's side of the bridge, as the core's request path sees it: views of
// the window's own tables.
BridgeWindow bridge_window(WindowNative& window) {
  return {window.label,       window.webview != nullptr,
          window.top_allowed, window.frame_key,
          &window.links,      &window.places};
}

void finish(WebKitURISchemeRequest* request, const std::string& origin, int status,
            std::string body) {
  finish_request(request, bridge_response(origin, status, std::move(body)));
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
// nothing of the application, so it can outlive it. While *at_once holds (set
// and read only on the main thread), the request's own handler is still running:
// an answer given there finishes the request without another turn of the loop.
Responder responder(WebKitURISchemeRequest* request, const std::string& origin, std::string command,
                    std::shared_ptr<const bool> at_once = nullptr) {
  return {std::move(command), [held = gtk::ref(request), origin, at_once = std::move(at_once)](
                                  bool ok, const nlohmann::json& value) mutable {
            const int status = ok ? 200 : 400;
            if (at_once && g_main_context_is_owner(nullptr) != FALSE && *at_once) {
              return finish(held.get(), origin, status, json_text(value));
            }
            finish_on_main(std::make_unique<PendingAnswer>(
                PendingAnswer{std::move(held), origin, status, json_text(value)}));
          }};
}

std::string header_of(WebKitURISchemeRequest* request, const std::string& name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* value =
      headers != nullptr ? soup_message_headers_get_one(headers, name.c_str()) : nullptr;
  return value != nullptr ? value : "";
}

gboolean on_link_sweep(gpointer data) {
  Platform& platform = *static_cast<Platform*>(data);
  const auto now = LinkClock::now();
  std::vector<std::shared_ptr<WindowNative>> windows;
  for (const auto& [label, window] : platform.windows) windows.push_back(window);
  bool any = false;
  for (const auto& window : windows) {
    sweep(window->links, now);
    any = any || !window->links.links.empty();
  }
  if (any) return G_SOURCE_CONTINUE;
  platform.link_sweep = 0;
  return G_SOURCE_REMOVE;
}

// A WebKitGTK request to the bridge scheme, for the core's request path.
class SchemeRequest final : public BridgeRequest, public BridgeHost {
 public:
  SchemeRequest(WebKitURISchemeRequest* request, std::shared_ptr<AppInner> app)
      : request_(request), app_(std::move(app)), origin_(header_of(request, "Origin")) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    path_ = path != nullptr ? path : "";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    method_ = method != nullptr ? method : "";
  }

  [[nodiscard]] std::string_view method() const override { return method_; }
  [[nodiscard]] std::string_view path() const override { return path_; }
  [[nodiscard]] std::string origin() const override { return origin_; }
  [[nodiscard]] std::string header(const std::string& name) const override {
    return header_of(request_, name);
  }
  Result<std::string> read_body(std::size_t limit) override {
    gtk::GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request_));
    return read_request_body(stream.get(), limit);
  }
  void answer(int status, std::string body) override {
    finish(request_, origin_, status, std::move(body));
  }
  Responder responder(std::string command, std::shared_ptr<const bool> at_once) override {
    return detail::responder(request_, origin_, std::move(command), std::move(at_once));
  }

  std::optional<BridgeWindow> window() override {
    WindowNative* window = native_window();
    if (window == nullptr) return std::nullopt;
    return bridge_window(*window);
  }
  void serve_dialog(BridgeRequest& /*request*/) override {
    on_dialog_request(app_, request_, native_window(), origin_);
  }
  void keep_links_swept() override {
    if (app_->platform->link_sweep == 0) {
      app_->platform->link_sweep = g_timeout_add_seconds(5, on_link_sweep, app_->platform.get());
    }
  }
  std::string random_token() override { return detail::random_token(); }
  void call(Invoke invoke) override {
    if (call_hook != nullptr) call_hook(app_, invoke);
    handle_call(app_, std::move(invoke));
  }

 private:
  WindowNative* native_window() {
    return window_of_view(*app_->platform, webkit_uri_scheme_request_get_web_view(request_));
  }

  WebKitURISchemeRequest* request_;
  std::shared_ptr<AppInner> app_;
  std::string origin_;
  std::string path_;
  std::string method_;
};

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto app = static_cast<const std::weak_ptr<AppInner>*>(data)->lock();
  SchemeRequest adapted(request, app);
  if (!app || !app->platform) return serve_bridge_request(nullptr, adapted, adapted);
  const BridgeSettings settings{app->context.names, app->context.access, sockets::listener_owner};
  serve_bridge_request(&settings, adapted, adapted);
}

}  // namespace

bool origin_allowed(const AppInner& app, const WindowNative& window, std::string_view origin,
                    std::string_view command) {
  // What asks is known only by its origin, not by its frame: its ancestors are
  // not known here, the top page's and its own trust are.
  return window.top_allowed &&
         access::frame_trusted(app.context.access, window.label, origin, {},
                               sockets::listener_owner) &&
         (command.empty() || access::allowed(app.context.access, command, window.label, origin));
}

bool request_frame_allowed(const AppInner& app, WindowNative& window,
                           WebKitURISchemeRequest* request, std::string_view origin) {
  return frame_allowed(app.context.access, sockets::listener_owner, bridge_window(window), origin,
                       header_of(request, app.context.names.frame_header));
}

WindowNative* window_of_view(Platform& platform, WebKitWebView* view) {
  for (auto& [label, window] : platform.windows) {
    if (window->webview == view && view != nullptr) return window.get();
  }
  return nullptr;
}

void register_bridge_scheme(Platform& platform, WebKitWebContext* context) {
  const std::string& scheme = platform.app->context.names.bridge_scheme;
  // The context may outlive the application: requests reach it through a weak reference.
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), on_request, new std::weak_ptr<AppInner>(platform.self),
      [](gpointer p) { delete static_cast<std::weak_ptr<AppInner>*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void deliver_event(const AccessPolicy& policy, WindowNative& window, std::string_view event,
                   const nlohmann::json& payload) {
  detail::deliver_event(policy, sockets::listener_owner, bridge_window(window), event, payload);
}

void deliver_message(const AccessPolicy& policy, WindowNative& window, const Channel& channel,
                     const nlohmann::json& message) {
  detail::deliver_message(policy, sockets::listener_owner, bridge_window(window), channel, message);
}

void drop_links(WindowNative& window) {
  close_all(window.links);
}

std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

void set_call_hook(CallHook hook) {
  call_hook = hook;
}

}  // namespace runtime::detail
