#pragma once
// The page bridge's whole request path, the same on every platform: the method
// check, the event link's endpoints (/.link/open, poll, close, frame), the
// /.dialog route, the access check before the body is read, and the rules by
// which a link's document hears events and Channel messages. A backend adapts
// its engine's request to BridgeRequest and its window to BridgeWindow.

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "frame_links.hpp"
#include "runtime/access.hpp"
#include "runtime/app.hpp"
#include "runtime/context.hpp"
#include "runtime/responder.hpp"
#include "runtime/result.hpp"

namespace runtime::detail {

// One window's side of the bridge, as the backend keeps it.
struct BridgeWindow {
  std::string_view label;
  bool has_view = false;
  bool top_allowed = false;  // its committed top-level page is an application page
  std::string_view frame_key;
  FrameLinks* links = nullptr;
  FramePlaces* places = nullptr;
};

// A request to the bridge scheme, as the engine reports it: nothing in it is
// the page's own word but the path, the headers the shell sends and the body.
class BridgeRequest {
 public:
  BridgeRequest() = default;
  BridgeRequest(const BridgeRequest&) = delete;
  BridgeRequest& operator=(const BridgeRequest&) = delete;
  BridgeRequest(BridgeRequest&&) = delete;
  BridgeRequest& operator=(BridgeRequest&&) = delete;
  virtual ~BridgeRequest() = default;

  [[nodiscard]] virtual std::string_view method() const = 0;  // empty: none
  [[nodiscard]] virtual std::string_view path() const = 0;
  // The engine's Origin header of the calling frame; empty: none.
  [[nodiscard]] virtual std::string origin() const = 0;
  [[nodiscard]] virtual std::string header(const std::string& name) const = 0;  // empty: none
  // The body, read only when asked for, stopped once past the limit.
  virtual Result<std::string> read_body(std::size_t limit) = 0;
  // Answers now, from the request's own handler.
  virtual void answer(int status, std::string body) = 0;
  // Answers later, from any thread, on the main thread; while *at_once holds
  // (the request's handler still runs), at once.
  virtual Responder responder(std::string command, std::shared_ptr<const bool> at_once) = 0;
};

// What only the platform has, for one request.
class BridgeHost {
 public:
  BridgeHost() = default;
  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;
  BridgeHost(BridgeHost&&) = delete;
  BridgeHost& operator=(BridgeHost&&) = delete;
  virtual ~BridgeHost() = default;

  // The window of the view the request came from; nullopt when it is none of ours.
  virtual std::optional<BridgeWindow> window() = 0;
  // "/.dialog": the announcement of the frame's next native dialog.
  virtual void serve_dialog(BridgeRequest& request) = 0;
  // A link was opened: the sweep (every 5 s while any window has links) runs.
  virtual void keep_links_swept() = 0;
  // 16 random bytes as hexadecimal; empty when the system gives none.
  virtual std::string random_token() = 0;
  // A call that passed every check.
  virtual void call(Invoke invoke) = 0;
};

// What the bridge decides by; null when the application is gone.
struct BridgeSettings {
  const Names& names;
  const AccessPolicy& policy;
  access::OwnerLookup owner;
};

void serve_bridge_request(const BridgeSettings* settings, BridgeRequest& request, BridgeHost& host);

// A document may use the bridge while the window's top-level page may, and
// while its own origin and every ancestor's may, as its frame script reported
// them under the nonce (its place) that the request carries.
bool frame_allowed(const AccessPolicy& policy, access::OwnerLookup owner,
                   const std::optional<BridgeWindow>& window, std::string_view origin,
                   std::string_view place);

// A link's document hears events and Channel messages while it may call.
void deliver_event(const AccessPolicy& policy, access::OwnerLookup owner,
                   const BridgeWindow& window, std::string_view event,
                   const nlohmann::json& payload);
void deliver_message(const AccessPolicy& policy, access::OwnerLookup owner,
                     const BridgeWindow& window, const Channel& channel,
                     const nlohmann::json& message);

}  // namespace runtime::detail
