#pragma once
// The access check for calls from pages. It decides from what the engine
// reports (window label, frame origin), never from what the page sends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/context.hpp"
#include "runtime/sockets.hpp"

namespace runtime::access {

// Whether a frame of this origin in this window may use the bridge at all.
bool caller_allowed(const AccessPolicy& policy, std::string_view window_label,
                    std::string_view origin);

bool allowed(const AccessPolicy& policy, std::string_view command, std::string_view window_label,
             std::string_view origin);

// The runtime operations this build answers, its platform's included, by name
// ("group.operation"), sorted. A policy should allow no other.
std::vector<std::string> offered_operations();

// "*" matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether a serialised origin ("scheme://host[:port]") matches a pattern of the
// same form whose port may be "*".
bool origin_matches(std::string_view pattern, std::string_view origin);

// Where a window's top-level page may go, given the URL as the engine
// serialises it: Stay on a page whose origin may call (the embedded origin or
// one matching the remote pattern, without user info); External for any other
// http or https URL, which is no page of the application; Cancel for every
// other scheme.
enum class Navigation : std::uint8_t { Stay, External, Cancel };
Navigation top_navigation(const AccessPolicy& policy, std::string_view url);

// The address and port an http or https origin with an IP-literal host is
// served from (80 or 443 when it names none); nullopt for any other origin.
struct Endpoint {
  std::string ip;  // without brackets
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
};
std::optional<Endpoint> ip_endpoint(std::string_view origin);

// Whether the origin's trust rests on who listens for it: with the policy's
// remote_served_by_user, every origin but the embedded one.
bool needs_socket_owner(const AccessPolicy& policy, std::string_view origin);

// Who listens for an address: sockets::listener_owner, or a test's stand-in.
using OwnerLookup = sockets::Owner (*)(std::string_view ip, std::uint16_t port);

// Whether the origin is served by the running user, as far as the policy asks:
// an origin that needs a socket owner is only while it has an IP endpoint
// whose listeners are all the user's. With `came_from_user` (the document was
// served by the user when it arrived), an address that nothing listens on any
// more keeps that trust: a console whose backend stopped is still the user's;
// another user's socket ends it.
bool served_by_user(const AccessPolicy& policy, std::string_view origin, OwnerLookup owner,
                    bool came_from_user = false);

// Whether a frame may use the bridge: its own origin and every ancestor's (the
// engine's list, nearest first, the top page's last) may call from this
// window, and each is served by the user.
// With `came_from_user`, as for served_by_user.
bool frame_trusted(const AccessPolicy& policy, std::string_view window_label,
                   std::string_view origin, const std::vector<std::string>& ancestors,
                   OwnerLookup owner, bool came_from_user = false);

}  // namespace runtime::access
