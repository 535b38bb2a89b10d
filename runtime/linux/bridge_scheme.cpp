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
#include "gtk_platform.hpp"
#include "request_body.hpp"
#include "runtime/access.hpp"
#include "runtime/sockets.hpp"
#include "scheme_response.hpp"

namespace runtime::detail {

namespace {

CallHook call_hook = nullptr;

constexpr std::string_view link_prefix = "/.link/";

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

// A document may use the bridge while the window's top-level page may, and
// while its own origin and every ancestor's may, as its frame script reported
// them under the nonce (its place) that the request carries.
bool frame_allowed(const AppInner& app, const WindowNative* window, std::string_view origin,
                   std::string_view place) {
  if (window == nullptr || !window->top_allowed) return false;
  const FramePlace* where = find_place(window->places, place);
  return where != nullptr && where->origin == origin &&
         access::frame_trusted(app.context.access, window->label, origin, where->ancestors,
                               sockets::listener_owner, where->came_from_user);
}

// The frame script's report of where its document sits: taken only with the
// window's key, which no page knows, and under the engine's Origin.
void on_place_report(const AppInner& app, WebKitURISchemeRequest* request, WindowNative* window,
                     const std::string& origin, const std::string& key) {
  if (window == nullptr || window->frame_key.empty() || key != window->frame_key) {
    return finish(request, origin, 403, R"("refused")");
  }
  gtk::GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  constexpr std::size_t max_report = std::size_t{64} << 10U;
  auto body = read_request_body(stream.get(), max_report);
  auto report = body ? parse_place_report(*body) : std::nullopt;
  if (!report) return finish(request, origin, 400, R"("refused")");
  // Reported as the document starts: who serves it now is who served it.
  const bool came_from_user = access::frame_trusted(app.context.access, window->label, origin,
                                                    report->ancestors, sockets::listener_owner);
  record_place(window->places, std::move(report->nonce),
               FramePlace{origin, std::move(report->ancestors), came_from_user});
  finish(request, origin, 200, "null");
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

// The shell's event link: "open" gives the calling document a link and its
// token, "poll" waits for the link's next items, "close" drops it.
void on_link_request(const std::shared_ptr<AppInner>& app, WebKitURISchemeRequest* request,
                     WindowNative* window, const std::string& origin, std::string_view what) {
  const auto now = LinkClock::now();
  const std::string place = header_of(request, app->context.names.frame_header);
  if (what == "frame") return on_place_report(*app, request, window, origin, place);
  if (what == "open") {
    std::string token = random_token();
    if (!frame_allowed(*app, window, origin, place) || token.empty()) {
      return finish(request, origin, 403, R"("refused")");
    }
    // A document that lost its waiting request names its link: it gets the
    // same link, with what it still holds, under a new token.
    FrameLink* old = find_link(window->links, header_of(request, app->context.names.link_header));
    if (old != nullptr && old->origin == origin) {
      renew_link(*old, std::move(token), now);
      return finish(request, origin, 200, json_text(old->token));
    }
    FrameLink& link = open_link(window->links, origin, std::move(token), now);
    link.place = place;
    if (app->platform->link_sweep == 0) {
      app->platform->link_sweep = g_timeout_add_seconds(5, on_link_sweep, app->platform.get());
    }
    return finish(request, origin, 200, json_text(link.token));
  }
  FrameLink* link =
      window != nullptr
          ? find_link(window->links, header_of(request, app->context.names.link_header))
          : nullptr;
  if (link != nullptr && link->origin != origin) link = nullptr;
  if (what == "close") {
    if (link != nullptr) close_link(window->links, link->id);
    return finish(request, origin, 200, "null");
  }
  if (what != "poll" || link == nullptr) return finish(request, origin, 410, R"("gone")");
  if (!frame_allowed(*app, window, origin, link->place)) {
    close_link(window->links, link->id);
    return finish(request, origin, 410, R"("gone")");
  }
  // A dropped link rejects its waiting request: the document stops asking.
  wait_on(*link, responder(request, origin, ".link/poll"), now);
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
  if (path == "/.dialog") {
    if (!app || !app->platform) return finish(request, origin, 410, R"("gone")");
    return on_dialog_request(
        app, request,
        window_of_view(*app->platform, webkit_uri_scheme_request_get_web_view(request)), origin);
  }
  if (path.starts_with(link_prefix)) {
    if (!app || !app->platform) return finish(request, origin, 410, R"("gone")");
    return on_link_request(
        app, request,
        window_of_view(*app->platform, webkit_uri_scheme_request_get_web_view(request)), origin,
        path.substr(link_prefix.size()));
  }
  // Cleared when this handler returns, whatever became of the call.
  const auto at_once = std::make_shared<bool>(true);
  const struct Cleared {
    std::shared_ptr<bool> flag;
    ~Cleared() { *flag = false; }
  } cleared{at_once};
  Invoke invoke;
  invoke.command = name;
  invoke.origin = origin;
  invoke.respond = responder(request, origin, name, at_once);
  if (app) invoke.channel_key = app->context.names.channel_key;
  // Nothing is left to run the call: the responder, dropped, says so.
  if (!app || !app->platform) return;
  WindowNative* window =
      window_of_view(*app->platform, webkit_uri_scheme_request_get_web_view(request));
  invoke.window_label = window != nullptr ? window->label : "";
  if (window != nullptr) {
    FrameLink* link = find_link(window->links, header_of(request, app->context.names.link_header));
    if (link != nullptr && link->origin == origin) invoke.frame = link->id;
  }

  // The caller, its top-level page and the name decide before the body is even read.
  if (!command ||
      !frame_allowed(*app, window, origin, header_of(request, app->context.names.frame_header)) ||
      !access::allowed(app->context.access, *command, invoke.window_label, origin)) {
    return invoke.reject(not_allowed(name));
  }
  gtk::GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  auto body = read_request_body(stream.get(), max_call_body);
  if (!body) return invoke.reject(body_unreadable(*command, body.error().message));
  auto args = decode_args(*command, *body);
  if (!args) return invoke.reject(args.error().message);
  invoke.args = std::move(*args);
  if (call_hook != nullptr) call_hook(app, invoke);
  handle_call(app, std::move(invoke));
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

bool request_frame_allowed(const AppInner& app, const WindowNative& window,
                           WebKitURISchemeRequest* request, std::string_view origin) {
  return frame_allowed(app, &window, origin, header_of(request, app.context.names.frame_header));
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

namespace {

// A link's document hears only while it may call: under the window's top-level
// page, from its place.
bool may_hear(const AccessPolicy& policy, const WindowNative& window, const FrameLink& link) {
  if (window.webview == nullptr || !window.top_allowed) return false;
  const FramePlace* where = find_place(window.places, link.place);
  return where != nullptr && where->origin == link.origin &&
         access::frame_trusted(policy, window.label, link.origin, where->ancestors,
                               sockets::listener_owner, where->came_from_user);
}

}  // namespace

void deliver_event(const AccessPolicy& policy, WindowNative& window, std::string_view event,
                   const nlohmann::json& payload) {
  const auto now = LinkClock::now();
  std::size_t size = 0;
  for (auto& [id, link] : window.links.links) {
    auto it = link.listeners.find(event);
    if (it == link.listeners.end() || it->second.empty() || !may_hear(policy, window, link))
      continue;
    if (size == 0) size = event.size() + json_text(payload).size();
    push(link, event_item(event, it->second, payload), size, now);
  }
}

void deliver_message(const AccessPolicy& policy, WindowNative& window, const Channel& channel,
                     const nlohmann::json& message) {
  FrameLink* link = link_by_id(window.links, channel.frame);
  if (link == nullptr || !may_hear(policy, window, *link)) return;
  push(*link, channel_item(channel.id, message), json_text(message).size(), LinkClock::now());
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
