#include "bridge_serve.hpp"

#include <utility>

#include "bridge.hpp"

namespace runtime::detail {

namespace {

constexpr std::string_view link_prefix = "/.link/";
constexpr std::size_t max_place_report = std::size_t{64} << 10U;

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The frame script's report of where its document sits: taken only with the
// window's key, which no page knows, and under the engine's Origin.
void on_place_report(const BridgeSettings& settings, BridgeRequest& request,
                     const std::optional<BridgeWindow>& window, const std::string& origin,
                     const std::string& key) {
  if (!window || window->frame_key.empty() || key != window->frame_key) {
    return request.answer(403, R"("refused")");
  }
  auto body = request.read_body(max_place_report);
  auto report = body ? parse_place_report(*body) : std::nullopt;
  if (!report) return request.answer(400, R"("refused")");
  // Reported as the document starts: who serves it now is who served it.
  const bool came_from_user = access::frame_trusted(settings.policy, window->label, origin,
                                                    report->ancestors, settings.owner);
  record_place(*window->places, std::move(report->nonce),
               FramePlace{origin, std::move(report->ancestors), came_from_user});
  request.answer(200, "null");
}

// The shell's event link: "open" gives the calling document a link and its
// token, "poll" waits for the link's next items, "close" drops it.
void on_link_request(const BridgeSettings& settings, BridgeRequest& request, BridgeHost& host,
                     const std::string& origin, std::string_view what) {
  const auto now = LinkClock::now();
  const std::optional<BridgeWindow> window = host.window();
  const std::string place = request.header(settings.names.frame_header);
  if (what == "frame") return on_place_report(settings, request, window, origin, place);
  if (what == "open") {
    std::string token = host.random_token();
    if (!frame_allowed(settings.policy, settings.owner, window, origin, place) || token.empty()) {
      return request.answer(403, R"("refused")");
    }
    // A document that lost its waiting request names its link: it gets the
    // same link, with what it still holds, under a new token.
    FrameLink* old = find_link(*window->links, request.header(settings.names.link_header));
    if (old != nullptr && old->origin == origin) {
      renew_link(*old, std::move(token), now);
      return request.answer(200, json_text(old->token));
    }
    FrameLink& link = open_link(*window->links, origin, std::move(token), now);
    link.place = place;
    host.keep_links_swept();
    return request.answer(200, json_text(link.token));
  }
  FrameLink* link =
      window ? find_link(*window->links, request.header(settings.names.link_header)) : nullptr;
  if (link != nullptr && link->origin != origin) link = nullptr;
  if (what == "close") {
    if (link != nullptr) close_link(*window->links, link->id);
    return request.answer(200, "null");
  }
  if (what != "poll" || link == nullptr) return request.answer(410, R"("gone")");
  if (!frame_allowed(settings.policy, settings.owner, window, origin, link->place)) {
    close_link(*window->links, link->id);
    return request.answer(410, R"("gone")");
  }
  // A dropped link rejects its waiting request: the document stops asking.
  wait_on(*link, request.responder(".link/poll", nullptr), now);
}

bool may_hear(const AccessPolicy& policy, access::OwnerLookup owner, const BridgeWindow& window,
              const FrameLink& link) {
  if (!window.has_view || !window.top_allowed) return false;
  const FramePlace* where = find_place(*window.places, link.place);
  return where != nullptr && where->origin == link.origin &&
         access::frame_trusted(policy, window.label, link.origin, where->ancestors, owner,
                               where->came_from_user);
}

}  // namespace

bool frame_allowed(const AccessPolicy& policy, access::OwnerLookup owner,
                   const std::optional<BridgeWindow>& window, std::string_view origin,
                   std::string_view place) {
  if (!window || !window->top_allowed) return false;
  const FramePlace* where = find_place(*window->places, place);
  return where != nullptr && where->origin == origin &&
         access::frame_trusted(policy, window->label, origin, where->ancestors, owner,
                               where->came_from_user);
}

void serve_bridge_request(const BridgeSettings* settings, BridgeRequest& request,
                          BridgeHost& host) {
  const std::string origin = request.origin();
  const std::string_view path = request.path();
  auto command = decode_command(path);
  // A name that does not decode is refused under the name it was sent as.
  std::string name = command ? *command : std::string(path.substr(path.starts_with('/') ? 1 : 0));
  if (request.method() != "POST") return request.answer(405, json_text(not_allowed(name)));
  if (path == "/.dialog") {
    if (settings == nullptr) return request.answer(410, R"("gone")");
    return host.serve_dialog(request);
  }
  if (path.starts_with(link_prefix)) {
    if (settings == nullptr) return request.answer(410, R"("gone")");
    return on_link_request(*settings, request, host, origin, path.substr(link_prefix.size()));
  }
  // Cleared when this function returns, whatever became of the call.
  const auto at_once = std::make_shared<bool>(true);
  const struct Cleared {
    std::shared_ptr<bool> flag;
    ~Cleared() { *flag = false; }
  } cleared{at_once};
  Invoke invoke;
  invoke.command = name;
  invoke.origin = origin;
  invoke.respond = request.responder(name, at_once);
  // Nothing is left to run the call: the responder, dropped, says so.
  if (settings == nullptr) return;
  invoke.channel_key = settings->names.channel_key;
  const std::optional<BridgeWindow> window = host.window();
  invoke.window_label = window ? std::string(window->label) : "";
  if (window) {
    FrameLink* link = find_link(*window->links, request.header(settings->names.link_header));
    if (link != nullptr && link->origin == origin) invoke.frame = link->id;
  }

  // The caller, its top-level page and the name decide before the body is even read.
  if (!command ||
      !frame_allowed(settings->policy, settings->owner, window, origin,
                     request.header(settings->names.frame_header)) ||
      !access::allowed(settings->policy, *command, invoke.window_label, origin)) {
    return invoke.reject(not_allowed(name));
  }
  auto body = request.read_body(max_call_body);
  if (!body) return invoke.reject(body_unreadable(*command, body.error().message));
  auto args = decode_args(*command, *body);
  if (!args) return invoke.reject(args.error().message);
  invoke.args = std::move(*args);
  host.call(std::move(invoke));
}

void deliver_event(const AccessPolicy& policy, access::OwnerLookup owner,
                   const BridgeWindow& window, std::string_view event,
                   const nlohmann::json& payload) {
  const auto now = LinkClock::now();
  std::size_t size = 0;
  for (auto& [id, link] : window.links->links) {
    auto it = link.listeners.find(event);
    if (it == link.listeners.end() || it->second.empty() || !may_hear(policy, owner, window, link))
      continue;
    if (size == 0) size = event.size() + json_text(payload).size();
    push(link, event_item(event, it->second, payload), size, now);
  }
}

void deliver_message(const AccessPolicy& policy, access::OwnerLookup owner,
                     const BridgeWindow& window, const Channel& channel,
                     const nlohmann::json& message) {
  FrameLink* link = link_by_id(*window.links, channel.frame);
  if (link == nullptr || !may_hear(policy, owner, window, *link)) return;
  push(*link, channel_item(channel.id, message), json_text(message).size(), LinkClock::now());
}

}  // namespace runtime::detail
