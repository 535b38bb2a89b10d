/*
 * Tells whose listening sockets would take a connection to a given address, working from the text
 * of the Linux TCP socket tables (/proc/net/tcp and tcp6). The text is first cut into entries for
 * sockets in the listening state, then each entry is matched against the target, and the user ids
 * of the matches are folded into one answer. Lines that do not parse are skipped, not reported.
 * The caller must say which address family the text is for.
 */
#include "listen_table.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <optional>
#include <string>

namespace runtime::detail {

namespace {

// The whole text must be the number: "1F90" in base 16 gives 8080, while empty text, trailing
// characters or a value too large for T give nullopt.
template <typename T>
std::optional<T> number(std::string_view text, int base) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Runs of spaces count as one separator, so padded columns give no empty fields. The views point
// into the line and must not outlive its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "0100007F:1F90": each 8-digit word is a 32-bit value read in host order.
std::optional<SocketAddress> address(std::string_view text, bool v6) {
  // The 5 is the colon and four port digits: 8 + 5 = 13 characters for IPv4, 37 for IPv6.
  const std::size_t digits = v6 ? 32 : 8;
  if (text.size() != digits + 5 || text[digits] != ':') return std::nullopt;
  SocketAddress out;
  out.v6 = v6;
  for (std::size_t word = 0; word < digits / 8; ++word) {
    auto value = number<std::uint32_t>(text.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    // The bytes in memory of the value as this machine holds it.
    for (std::size_t b = 0; b < 4; ++b) {
      // On a little-endian machine 0x0100007F yields 7F, 00, 00, 01, which is 127.0.0.1.
      const unsigned shift =
          std::endian::native == std::endian::little ? 8U * b : 24U - 8U * static_cast<unsigned>(b);
      out.bytes[word * 4 + b] = static_cast<std::uint8_t>(*value >> shift);
    }
  }
  // The port is printed as a plain number, so its bytes need no swapping.
  auto port = number<std::uint16_t>(text.substr(digits + 1), 16);
  if (!port) return std::nullopt;
  out.port = *port;
  return out;
}

bool all_zero(const SocketAddress& a, std::size_t count) {
  return std::all_of(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(count),
                     [](std::uint8_t b) { return b == 0; });
}

// ::ffff:a.b.c.d
bool maps(const SocketAddress& v6, const SocketAddress& v4) {
  return std::all_of(v6.bytes.begin(), v6.bytes.begin() + 10,
                     [](std::uint8_t b) { return b == 0; }) &&
         v6.bytes[10] == 0xff && v6.bytes[11] == 0xff &&
         std::equal(v4.bytes.begin(), v4.bytes.begin() + 4, v6.bytes.begin() + 12);
}

// The kernel's code for a listening socket, compared as text.
constexpr std::string_view listen_state = "0A";

}  // namespace

std::vector<ListenEntry> parse_listen_table(std::string_view text, bool v6) {
  std::vector<ListenEntry> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    const auto f = fields(line);
    // The size test guards the indexes used below. The table's heading falls out here too, as its
    // fourth field is "st".
    if (f.size() < 10 || f[3] != listen_state) continue;
    auto local = address(f[1], v6);
    auto uid = number<std::uint32_t>(f[7], 10);
    auto inode = number<std::uint64_t>(f[9], 10);
    if (!local || !uid || !inode) continue;
    out.push_back({*local, *uid, *inode});
  }
  return out;
}

bool takes_connections(const SocketAddress& local, const SocketAddress& to) {
  if (local.port != to.port) return false;
  if (local.v6 == to.v6) {
    const std::size_t size = to.v6 ? 16 : 4;
    return all_zero(local, size) ||
           std::equal(local.bytes.begin(), local.bytes.begin() + static_cast<std::ptrdiff_t>(size),
                      to.bytes.begin());
  }
  // An IPv6 socket that is not IPv6-only takes IPv4 on :: and on the mapped address.
  return local.v6 && (all_zero(local, 16) || maps(local, to));
}

sockets::Owner owner_of(const std::vector<ListenEntry>& entries, const SocketAddress& to,
                        std::uint32_t user) {
  auto owner = sockets::Owner::None;
  for (const auto& entry : entries) {
    if (!takes_connections(entry.local, to)) continue;
    // One match of another user settles it, even when the user also listens there. User therefore
    // means that all matches are the user's, and None that nothing matched.
    if (entry.uid != user) return sockets::Owner::Other;
    owner = sockets::Owner::User;
  }
  return owner;
}

}  // namespace runtime::detail
