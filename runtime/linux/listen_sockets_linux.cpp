// The listening TCP sockets of this machine's network namespace, with their
// owners. The kernel's sock_diag netlink interface answers for the listening
// sockets alone (about 15 us); /proc/net/tcp and /proc/net/tcp6 list the same
// entries, but the kernel walks its whole connection table for them (2 ms per
// file on a machine with 24 GiB), so they are read only where sock_diag is
// refused (some sandboxes filter netlink).
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "../src/listen_table.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/url.hpp"

namespace runtime::detail {

namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

SocketAddress from_diag(const inet_diag_msg& msg) {
  SocketAddress out;
  out.v6 = msg.idiag_family == AF_INET6;
  std::memcpy(out.bytes.data(), msg.id.idiag_src, out.v6 ? 16 : 4);
  out.port = ntohs(msg.id.idiag_sport);
  return out;
}

// Appends the family's listening sockets; false when the kernel would not say.
bool diag_listeners(int family, std::vector<ListenEntry>& out) {
  const UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return false;
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = 1U << 10U;  // TCP_LISTEN
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return false;
  }
  alignas(nlmsghdr) std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t got = recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    auto left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto& msg = *static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      out.push_back({from_diag(msg), msg.idiag_uid, msg.idiag_inode});
    }
  }
}

std::optional<std::string> read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::vector<ListenEntry>> listeners() {
  std::vector<ListenEntry> out;
  if (diag_listeners(AF_INET, out) && diag_listeners(AF_INET6, out)) return out;
  out.clear();
  auto v4 = read_all("/proc/net/tcp");
  if (!v4) return std::nullopt;
  out = parse_listen_table(*v4, false);
  // A system without IPv6 has no tcp6 table.
  if (auto v6 = read_all("/proc/net/tcp6")) {
    auto more = parse_listen_table(*v6, true);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

std::optional<SocketAddress> socket_address(std::string_view ip, std::uint16_t port) {
  auto parsed = url::parse_ip_address(ip);
  if (!parsed) return std::nullopt;
  SocketAddress out;
  out.v6 = parsed->v6;
  out.port = port;
  if (!parsed->v6) {
    for (std::size_t b = 0; b < 4; ++b) {
      out.bytes[b] = static_cast<std::uint8_t>(parsed->ipv4 >> (24U - 8U * b));
    }
    return out;
  }
  for (std::size_t piece = 0; piece < 8; ++piece) {
    out.bytes[piece * 2] = static_cast<std::uint8_t>(parsed->ipv6[piece] >> 8U);
    out.bytes[piece * 2 + 1] = static_cast<std::uint8_t>(parsed->ipv6[piece] & 0xffU);
  }
  return out;
}

}  // namespace

}  // namespace runtime::detail

namespace runtime::sockets {

Owner listener_owner(std::string_view ip, std::uint16_t port) {
  auto to = detail::socket_address(ip, port);
  if (!to) return Owner::None;
  auto entries = detail::listeners();
  if (!entries) return Owner::None;
  return detail::owner_of(*entries, *to, static_cast<std::uint32_t>(geteuid()));
}

}  // namespace runtime::sockets
