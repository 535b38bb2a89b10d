/*
 * Decides which pages may call which commands, and whether a top-level address stays in the
 * webview. Origins are split by parse and compared part by part, and text that does not parse
 * matches no pattern. caller_allowed, which joins the window label with the page's origin, is the
 * base: allowed adds the command lists, frame_trusted adds the frame's ancestors and the owner of
 * the serving socket. Nothing is kept between calls; each answer follows from the policy and
 * arguments passed in, and from the owner lookup where one is given.
 */
#include "runtime/access.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "runtime/url.hpp"

namespace runtime::access {

namespace {

// Views into the text given to parse, which must outlive them. An IPv6 host keeps its brackets,
// and a port that is absent differs from one that is empty.
struct Origin {
  std::string_view scheme;
  std::string_view host;
  std::optional<std::string_view> port;
};

// Five digits at most, so converting the port cannot overflow; 99999 still passes, and ip_endpoint
// checks the range itself.
bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A serialised origin has no path, query, userinfo or fragment.
std::optional<Origin> parse(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o{text.substr(0, sep), text.substr(sep + 3), std::nullopt};
  if (o.host.find_first_of("/?#@\\ ") != std::string_view::npos) return std::nullopt;
  if (o.host.starts_with('[')) {
    auto close = o.host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // After the bracket only a port may follow: "[::1]:8080" gives host "[::1]" and port "8080".
    // The port is cut out first, since shortening the host would lose it.
    if (close + 1 < o.host.size()) {
      if (o.host[close + 1] != ':') return std::nullopt;
      o.port = o.host.substr(close + 2);
    }
    o.host = o.host.substr(0, close + 1);
  } else if (auto colon = o.host.rfind(':'); colon != std::string_view::npos) {
    o.port = o.host.substr(colon + 1);
    o.host = o.host.substr(0, colon);
  }
  if (o.host.empty()) return std::nullopt;
  return o;
}

}  // namespace

// Only "*" is special and stands for any run of characters, even none. On a mismatch the latest
// star takes one more character and matching resumes behind it: for "*ab" and "aab", the star
// first takes nothing, fails at the second "a", then takes the first "a" and succeeds.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool origin_matches(std::string_view pattern, std::string_view origin) {
  auto want = parse(pattern);
  auto got = parse(origin);
  if (!want || !got) return false;
  // Exact, case-sensitive: the engine serialises origins in lower case.
  if (want->scheme != got->scheme || want->host != got->host) return false;
  if (want->port && *want->port == "*") return !got->port || all_digits(*got->port);
  if (got->port && !all_digits(*got->port)) return false;
  return want->port == got->port;
}

bool caller_allowed(const AccessPolicy& policy, std::string_view window_label,
                    std::string_view origin) {
  if (!glob_match(policy.window_pattern, window_label)) return false;
  // Without the check for empty, a policy with no local origin would accept a page whose origin is
  // empty.
  const bool local = !policy.local_origin.empty() && origin == policy.local_origin;
  const bool remote =
      !policy.remote_pattern.empty() && origin_matches(policy.remote_pattern, origin);
  return local || remote;
}

// Command names are compared exactly, with no wildcards. A command passes if a permission or the
// list of runtime operations names it, but only once the caller itself is allowed.
bool allowed(const AccessPolicy& policy, std::string_view command, std::string_view window_label,
             std::string_view origin) {
  if (!caller_allowed(policy, window_label, origin)) return false;
  for (const auto& permission : policy.permissions) {
    if (std::find(permission.commands.begin(), permission.commands.end(), command) !=
        permission.commands.end()) {
      return true;
    }
  }
  return std::find(policy.runtime_operations.begin(), policy.runtime_operations.end(), command) !=
         policy.runtime_operations.end();
}

std::optional<Endpoint> ip_endpoint(std::string_view origin) {
  auto o = parse(origin);
  if (!o || (o->scheme != "http" && o->scheme != "https")) return std::nullopt;
  if (o->port && !all_digits(*o->port)) return std::nullopt;
  unsigned port = o->scheme == "http" ? 80 : 443;
  if (o->port) {
    port = 0;
    // "70000" has five digits and gets this far, then fails the range check, which also keeps the
    // cast below from cutting the number short.
    for (char c : *o->port) port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  std::string_view host = o->host;
  const bool bracketed = host.starts_with('[');
  // The brackets come off for parsing; the address must then be IPv6 exactly when they were there.
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto address = url::parse_ip_address(host);
  // Only a literal address in its serialised form: "127.1" is a host name to an origin.
  if (!address || address->v6 != bracketed) return std::nullopt;
  if (!bracketed &&
      url::serialize_host(url::Host{url::Host::Kind::Ipv4, {}, address->ipv4, {}}) != host)
    return std::nullopt;
  return Endpoint{std::string(host), static_cast<std::uint16_t>(port)};
}

// The local origin is exempt, as is every origin when the policy does not ask for the check.
bool needs_socket_owner(const AccessPolicy& policy, std::string_view origin) {
  return policy.remote_served_by_user &&
         !(!policy.local_origin.empty() && origin == policy.local_origin);
}

bool served_by_user(const AccessPolicy& policy, std::string_view origin, OwnerLookup owner,
                    bool came_from_user) {
  if (!needs_socket_owner(policy, origin)) return true;
  auto endpoint = ip_endpoint(origin);
  // A host name such as "localhost" gives no endpoint to look up, so it is refused.
  if (!endpoint) return false;
  const sockets::Owner who = owner(endpoint->ip, endpoint->port);
  // A port with no listener counts only when the caller states that the page came from the user.
  return who == sockets::Owner::User || (came_from_user && who == sockets::Owner::None);
}

bool frame_trusted(const AccessPolicy& policy, std::string_view window_label,
                   std::string_view origin, const std::vector<std::string>& ancestors,
                   OwnerLookup owner, bool came_from_user) {
  auto trusted = [&](std::string_view o) {
    return caller_allowed(policy, window_label, o) &&
           served_by_user(policy, o, owner, came_from_user);
  };
  // One untrusted ancestor is enough to refuse the frame. With no ancestors the frame's own origin
  // decides alone.
  return trusted(origin) && std::all_of(ancestors.begin(), ancestors.end(), trusted);
}

Navigation top_navigation(const AccessPolicy& policy, std::string_view url) {
  const auto colon = url.find(':');
  const std::string_view scheme = url.substr(0, colon == std::string_view::npos ? 0 : colon);
  const bool web = scheme == "http" || scheme == "https";
  // "about:blank" has no "://" and is cancelled.
  if (!url.starts_with(std::string(scheme) + "://"))
    return web ? Navigation::External : Navigation::Cancel;
  const std::string_view rest = url.substr(scheme.size() + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info leaves the origin as it is, but no page of ours is reached that way.
  const bool plain = authority.find('@') == std::string_view::npos;
  // Built from the text as written, without lowering its case, because the comparisons below are
  // exact.
  const std::string origin = std::string(scheme) + "://" + std::string(authority);
  // Tested apart from web, so a local origin with a scheme of its own can stay too.
  if (plain && !policy.local_origin.empty() && origin == policy.local_origin) {
    return Navigation::Stay;
  }
  if (plain && web && !policy.remote_pattern.empty() &&
      origin_matches(policy.remote_pattern, origin)) {
    return Navigation::Stay;
  }
  return web ? Navigation::External : Navigation::Cancel;
}

}  // namespace runtime::access
