// URL text as a page or a server could shape it. Parsing must never crash;
// what parses must serialise to ASCII that parses back to the same URL, with
// hosts in their canonical forms; and the download's loopback check must only
// ever let plain HTTP to a loopback host through.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend_download/request.hpp"
#include "runtime/url.hpp"

namespace {

using runtime::url::Host;

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_special(const std::string& scheme) {
  return runtime::url::is_special(scheme);
}

// Takes `special` from the URL's scheme because it decides which kinds may occur: a Domain needs a
// special scheme, an Opaque host a scheme that is not. Address kinds are proved by parsing the
// serialised text again and comparing the numbers.
void check_host(const Host& host, bool special) {
  const std::string text = runtime::url::serialize_host(host);
  switch (host.kind) {
    case Host::Kind::Domain:
      check(special && !text.empty());
      check(std::none_of(text.begin(), text.end(), [](char c) {
        // Without the cast, a byte such as 0xC3 would be negative where char is signed and slip
        // past the 0x7F bound.
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20U || b >= 0x7FU || (c >= 'A' && c <= 'Z') ||
               std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
      }));
      // A domain never reads as an IPv4 address.
      check(!runtime::url::parse_ip_address(text).has_value());
      break;
    case Host::Kind::Ipv4: {
      auto again = runtime::url::parse_ip_address(text);
      check(again && !again->v6 && again->ipv4 == host.ipv4);
      break;
    }
    case Host::Kind::Ipv6: {
      // The address parser gets the text without brackets, so "[::1]" is cut to "::1"; the size
      // test rules out a bare "[]".
      check(text.size() > 2 && text.front() == '[' && text.back() == ']');
      auto again = runtime::url::parse_ip_address(text.substr(1, text.size() - 2));
      check(again && again->v6 && again->ipv6 == host.ipv6);
      break;
    }
    case Host::Kind::Opaque:
      check(!special && !text.empty());
      break;
    case Host::Kind::Empty:
      check(text.empty());
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = runtime::url::parse(input);
  auto local = app_lib::backend_download::parse_local_backend_url(input);
  // Whatever the loopback check accepts must also parse as a URL, so the early return below never
  // skips an accepted one.
  check(!local || url);
  if (!url) return 0;

  check(!url->scheme.empty() && url->scheme[0] >= 'a' && url->scheme[0] <= 'z');
  check(std::all_of(url->scheme.begin(), url->scheme.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  }));
  const bool special = is_special(url->scheme);
  // Aborting on a missing host here is what lets the next line dereference it.
  if (special) check(url->host.has_value() && !url->opaque_path);
  if (special && url->scheme != "file") check(url->host->kind != Host::Kind::Empty);
  if (url->host) check_host(*url->host, special);
  // A port equal to the scheme's default must have been dropped, as 80 is for http.
  if (url->port) check(runtime::url::default_port(url->scheme) != url->port);

  const std::string href = runtime::url::serialize(*url);
  // Unlike in a domain, a space (0x20) is let through here.
  check(std::none_of(href.begin(), href.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20U || b >= 0x7FU;
  }));
  auto again = runtime::url::parse(href);
  check(again.has_value());
  // Compares texts, so serialising must reach a fixed point after one pass.
  check(runtime::url::serialize(*again) == href);

  if (local) {
    check(local->scheme == "http" && local->host.has_value());
    const Host& host = *local->host;
    check((host.kind == Host::Kind::Domain && host.name == "localhost") ||
          (host.kind == Host::Kind::Ipv4 && (host.ipv4 >> 24U) == 127U) ||
          (host.kind == Host::Kind::Ipv6 &&
           host.ipv6 == runtime::url::Ipv6Pieces{0, 0, 0, 0, 0, 0, 0, 1}));
  }
  return 0;
}
