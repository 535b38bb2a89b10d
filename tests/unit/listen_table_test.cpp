// The kernel's table of listening sockets as Linux prints it, and the choice
// of the sockets that take connections to one address. The fixtures are the
// files of a little-endian machine.
#include "listen_table.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

namespace {

using runtime::detail::ListenEntry;
using runtime::detail::owner_of;
using runtime::detail::parse_listen_table;
using runtime::detail::SocketAddress;
using runtime::sockets::Owner;

// 127.0.0.1:8000 (uid 1000), 0.0.0.0:22 (root), 127.0.0.2:9000 (uid 1001), an
// established connection, a line cut short and a line of nonsense.
constexpr const char* tcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "4242 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1091 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0200007F:2328 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 "
    "777 1 0000000000000000 100 0 0 10 0\n"
    "   3: 0100007F:1F40 0100007F:A315 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "999 3 0000000000000000\n"
    "   4: 0100007F:1F41 00000000:0000 0A 00000000:00000000\n"
    "   5: nonsense\n";

// [::1]:8000 (uid 1000), [::]:8080 (uid 1001), [::ffff:127.0.0.1]:8443 (uid 1001).
constexpr const char* tcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:1F40 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1000        0 5001 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1001        0 5002 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000100007F:20FB 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1001        0 5003 1 0000000000000000 100 0 0 10 0\n";

SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                 std::uint16_t port) {
  SocketAddress out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  out.port = port;
  return out;
}

// An IPv6 address uses all 16 bytes; ::1 is zero except for the last.
SocketAddress v6_loopback(std::uint16_t port) {
  SocketAddress out;
  out.v6 = true;
  out.bytes[15] = 1;
  out.port = port;
  return out;
}

class ListenTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if constexpr (std::endian::native != std::endian::little) {
      GTEST_SKIP() << "the fixtures are a little-endian machine's";
    }
  }
};

TEST_F(ListenTable, ReadsTheListeningEntriesOnly) {
  const auto entries = parse_listen_table(tcp, false);
  // Six rows give three entries. Row 3 has state 01 (established) instead of 0A (listening), row 4
  // ends before its uid, and row 5 does not parse.
  ASSERT_EQ(entries.size(), 3U);
  // The port is plain hex with no bytes swapped: 1F40 is 8000, 0016 is 22 and 2328 is 9000.
  EXPECT_EQ(entries[0].local, v4(127, 0, 0, 1, 8000));
  EXPECT_EQ(entries[0].uid, 1000U);
  EXPECT_EQ(entries[0].inode, 4242U);
  EXPECT_EQ(entries[1].local, v4(0, 0, 0, 0, 22));
  EXPECT_EQ(entries[1].uid, 0U);
  EXPECT_EQ(entries[2].local, v4(127, 0, 0, 2, 9000));

  const auto six = parse_listen_table(tcp6, true);
  ASSERT_EQ(six.size(), 3U);
  // An IPv6 address is four such words, each reversed by itself. The last one, 01000000, becomes
  // the bytes 0, 0, 0, 1.
  EXPECT_EQ(six[0].local, v6_loopback(8000));
  EXPECT_EQ(six[0].inode, 5001U);
  EXPECT_EQ(six[1].local.port, 8080);
  // The row's third word, FFFF0000, becomes 0, 0, FF, FF in bytes 8 to 11, and its last, 0100007F,
  // becomes 127, 0, 0, 1 in bytes 12 to 15. Together they are ::ffff:127.0.0.1.
  SocketAddress mapped;
  mapped.v6 = true;
  mapped.bytes[10] = 0xff;
  mapped.bytes[11] = 0xff;
  mapped.bytes[12] = 127;
  mapped.bytes[15] = 1;
  mapped.port = 8443;
  EXPECT_EQ(six[2].local, mapped);
  // A v4 table is no v6 table, and nothing else parses.
  EXPECT_TRUE(parse_listen_table(tcp6, false).empty());
  EXPECT_TRUE(parse_listen_table("", false).empty());
}

TEST_F(ListenTable, TheOwnerIsWhoeverWouldTakeTheConnection) {
  auto entries = parse_listen_table(tcp, false);
  const auto six = parse_listen_table(tcp6, true);
  // Both tables are searched as one list, since an IPv4 connection may be taken by an IPv6 socket.
  entries.insert(entries.end(), six.begin(), six.end());
  // The user is the uid on whose behalf the question is asked, so the same address can be User for
  // one uid and Other for another.
  struct Case {
    SocketAddress to;
    std::uint32_t user;
    Owner owner;
  };
  const Case cases[] = {
      {v4(127, 0, 0, 1, 8000), 1000, Owner::User},
      {v4(127, 0, 0, 1, 8000), 1001, Owner::Other},
      {v4(127, 0, 0, 1, 8001), 1000, Owner::None},  // the cut line counts for nothing
      {v4(127, 0, 0, 2, 8000), 1000, Owner::None},  // another address, the same port
      {v4(127, 0, 0, 9, 22), 0, Owner::User},       // the wildcard takes every address
      {v4(127, 0, 0, 9, 22), 1000, Owner::Other},
      {v4(127, 0, 0, 2, 9000), 1001, Owner::User},
      // A dual-stack wildcard and a mapped address take IPv4 too.
      {v4(127, 0, 0, 1, 8080), 1000, Owner::Other},
      {v4(127, 0, 0, 1, 8443), 1001, Owner::User},
      {v4(127, 0, 0, 2, 8443), 1001, Owner::None},
      {v6_loopback(8000), 1000, Owner::User},
      {v6_loopback(8080), 1000, Owner::Other},
      {v6_loopback(22), 0, Owner::None},  // an IPv4 socket takes no IPv6
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owner_of(entries, c.to, c.user), c.owner)
        << "port " << c.to.port << " user " << c.user << " v6 " << c.to.v6;
  }
}

TEST_F(ListenTable, OneSocketOfAnotherUserAmongTheUsersIsEnough) {
  std::vector<ListenEntry> entries{{v4(127, 0, 0, 1, 8000), 1000, 1},
                                   {v4(0, 0, 0, 0, 8000), 1001, 2}};
  EXPECT_EQ(owner_of(entries, v4(127, 0, 0, 1, 8000), 1000), Owner::Other);
  EXPECT_EQ(owner_of(entries, v4(127, 0, 0, 3, 8000), 1001), Owner::User);
}

}  // namespace
