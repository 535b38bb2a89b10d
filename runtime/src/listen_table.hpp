#pragma once
// The kernel's table of listening TCP sockets, as Linux prints it in
// /proc/net/tcp and /proc/net/tcp6, and the choice of the sockets that take
// connections to one address. Pure text work: the platform reads the files.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/sockets.hpp"

namespace runtime::detail {

struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 in the first four
  std::uint16_t port = 0;

  bool operator==(const SocketAddress&) const = default;
};

struct ListenEntry {
  SocketAddress local;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// The entries in the LISTEN state of one table's text (v6: the tcp6 table).
// Lines that do not parse are skipped. The kernel prints each address word as
// the hexadecimal of the host-order reading of its network-order bytes.
std::vector<ListenEntry> parse_listen_table(std::string_view text, bool v6);

// Whether a socket listening on `local` takes connections to `to`: the same
// address or its family's wildcard on the same port; an IPv6 socket on the
// wildcard or on the IPv4-mapped form of the address also takes IPv4 (the
// table does not say which sockets are IPv6-only, so they are all counted).
bool takes_connections(const SocketAddress& local, const SocketAddress& to);

// The owner of the sockets that would take connections to `to`.
sockets::Owner owner_of(const std::vector<ListenEntry>& entries, const SocketAddress& to,
                        std::uint32_t user);

}  // namespace runtime::detail
