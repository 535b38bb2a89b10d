// The platform's answer to who listens on an address, against real sockets of
// this process (the other user's side is the end-to-end tests').
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "runtime/sockets.hpp"
#include "runtime/unique_fd.hpp"

namespace {

using runtime::sockets::listener_owner;
using runtime::sockets::Owner;

// A socket of this process on the loopback address, listening or only bound.
std::uint16_t open_socket(runtime::UniqueFd& fd, int family, bool listening) {
  // The caller's UniqueFd owns the socket, so it stays open after the return and the test decides
  // when to close it.
  fd.reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_GE(fd.get(), 0);
  // Zeroed storage leaves the port at 0, which asks the kernel for a free one. The tests therefore
  // need no fixed port, and getsockname below reads back the one chosen.
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof in;
  } else {
    const int only = 1;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    size = sizeof in6;
  }
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  EXPECT_EQ(bind(fd.get(), address, size), 0);
  if (listening) {
    EXPECT_EQ(listen(fd.get(), 1), 0);
  }
  EXPECT_EQ(getsockname(fd.get(), address, &size), 0);
  return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(storage).sin_port
                                 : reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
}

TEST(ListenSockets, ASocketOfThisProcessIsTheUsersWhileItListens) {
  runtime::UniqueFd v4;
  const std::uint16_t port = open_socket(v4, AF_INET, true);
  EXPECT_EQ(listener_owner("127.0.0.1", port), Owner::User);
  EXPECT_EQ(listener_owner("127.0.0.2", port), Owner::None);
  // A socket that is bound but never listens takes no connections, so its port counts as free of
  // listeners.
  runtime::UniqueFd bound;
  const std::uint16_t quiet = open_socket(bound, AF_INET, false);
  EXPECT_EQ(listener_owner("127.0.0.1", quiet), Owner::None);
  // Closing the only listener must show at once: the same question now gives None.
  v4.reset();
  EXPECT_EQ(listener_owner("127.0.0.1", port), Owner::None);
  // Text that is no address gives None too, not an error.
  EXPECT_EQ(listener_owner("not an address", port), Owner::None);
}

TEST(ListenSockets, IPv6Listeners) {
  runtime::UniqueFd v6;
  const std::uint16_t port = open_socket(v6, AF_INET6, true);
  if (v6.get() < 0) GTEST_SKIP() << "no IPv6 here";
  EXPECT_EQ(listener_owner("::1", port), Owner::User);
}

}  // namespace
