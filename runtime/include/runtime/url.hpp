#pragma once
// URLs as the WHATWG URL Standard parses them: absolute URLs with no base,
// their hosts (domains to ASCII by UTS #46, IPv4 in all its number forms,
// IPv6), and IP addresses in their usual textual form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace runtime::url {

// What a failed parse says.
inline constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kInvalidPort = "invalid port number";
inline constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kInvalidDomainName = "invalid international domain name";

using Ipv6Pieces = std::array<std::uint16_t, 8>;

struct Host {
  enum class Kind : std::uint8_t { Domain, Ipv4, Ipv6, Opaque, Empty };
  Kind kind = Kind::Empty;
  std::string name;        // Domain (ASCII, lower case) and Opaque (percent-encoded)
  std::uint32_t ipv4 = 0;  // Ipv4, the first octet in the high byte
  Ipv6Pieces ipv6{};       // Ipv6

  bool operator==(const Host&) const = default;
};

struct Url {
  std::string scheme;  // lower case, without the ":"
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  bool opaque_path = false;           // "mailto:x": the path is one opaque text
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL; the error is one of the texts above.
Result<Url> parse(std::string_view input);

// The host parser on its own; special is whether the URL's scheme is special.
Result<Host> parse_host(std::string_view input, bool special);

// "127.0.0.1", "[::1]", "example.com".
std::string serialize_host(const Host& host);
// The whole URL, optionally without its fragment (what a request carries).
std::string serialize(const Url& url, bool with_fragment = true);

// An address fit for the log: user name and password become "***@", and the
// query and fragment are left out, since sign-in codes and tokens travel
// there. Text that is no URL is cut the same way by its characters.
std::string redact(std::string_view address);

// "scheme://host[:port]" of an absolute URL that has a host (of the URL inside a
// blob: URL, which carries the origin of the document that made it), without
// user info or the scheme's default port; empty for any other text.
std::string origin_of(std::string_view url);

bool is_special(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// IP addresses written the usual way: IPv4 as four decimal numbers without
// leading zeros, IPv6 as RFC 4291 writes it (with "::" and a dotted tail).
struct IpAddress {
  bool v6 = false;
  std::uint32_t ipv4 = 0;
  Ipv6Pieces ipv6{};

  bool operator==(const IpAddress&) const = default;
};
std::optional<IpAddress> parse_ip_address(std::string_view text);

}  // namespace runtime::url
