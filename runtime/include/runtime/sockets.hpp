#pragma once
// Who serves a TCP address of this machine: the owner of the listening socket
// that takes its connections. A loopback page is only as trustworthy as the
// user whose process listens for it.

#include <cstdint>
#include <string_view>

namespace runtime::sockets {

enum class Owner : std::uint8_t {
  User,   // every listening socket that would take the connection is the running user's
  Other,  // at least one belongs to another user
  None,   // nothing listens there, the address is not an IP address, or the table cannot be read
};

// Any thread: the listeners for connections to ip (an IPv4 or IPv6 address) and port.
Owner listener_owner(std::string_view ip, std::uint16_t port);

}  // namespace runtime::sockets
