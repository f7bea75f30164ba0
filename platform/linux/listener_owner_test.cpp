#include "platform/listener_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace talvex {
namespace {

TEST(ListenersConfirmOwner, EveryListenerThatReachesLoopbackMustBeOurs) {
  struct Case {
    const char* name;
    std::vector<ListenerEntry> entries;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"no listener", {}, false},
      {"only another port", {{8766, true, true}}, false},
      {"our loopback listener", {{8765, true, true}}, true},
      {"a foreign listener", {{8765, true, false}}, false},
      {"ours beside a foreign wildcard", {{8765, true, true}, {8765, true, false}}, false},
      {"a foreign listener on another address is not reached",
       {{8765, true, true}, {8765, false, false}}, true},
      {"only a listener that is not reached", {{8765, false, true}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listeners_confirm_owner(c.entries, 8765), c.expected) << c.name;
  }
  EXPECT_FALSE(listeners_confirm_owner({{0, true, true}}, 0));
}

TEST(ParseProcNetTcp, KeepsListenRowsWithTheirReachAndUid) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixture is little-endian";
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:223D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: 00000000:223E 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
      "   2: 0100000A:223F 00000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 3 1\n"
      "   3: 0100007F:223D 0100007F:9216 01 00000000:00000000 00:00000000 00000000  4242        0 4 1\n"
      "   4: garbage\n";
  const auto rows = parse_proc_net_tcp(v4, false);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);  // the established row and the broken row are left out
  EXPECT_EQ((*rows)[0].port, 0x223D);
  EXPECT_TRUE((*rows)[0].reaches_loopback);
  EXPECT_EQ((*rows)[0].uid, 1000u);
  EXPECT_TRUE((*rows)[1].reaches_loopback);  // 0.0.0.0
  EXPECT_FALSE((*rows)[2].reaches_loopback);  // 10.0.0.1
  EXPECT_EQ((*rows)[2].uid, 33u);

  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:223D 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   7 0 1 1\n"
      "   1: 0000000000000000FFFF00000100007F:223D 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   8 0 1 1\n"
      "   2: 00000000000000000000000001000000:223D 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   9 0 1 1\n";
  const auto rows6 = parse_proc_net_tcp(v6, true);
  ASSERT_TRUE(rows6);
  ASSERT_EQ(rows6->size(), 3u);
  EXPECT_TRUE((*rows6)[0].reaches_loopback);   // ::
  EXPECT_TRUE((*rows6)[1].reaches_loopback);   // ::ffff:127.0.0.1
  EXPECT_FALSE((*rows6)[2].reaches_loopback);  // ::1 does not take IPv4 connections

  EXPECT_FALSE(parse_proc_net_tcp("", false));
  EXPECT_FALSE(parse_proc_net_tcp("not a table\n", false));
}

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0) {
      return;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(ListenerBelongsToCurrentUser, ConfirmsOurOwnLiveListenerOnly) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  EXPECT_TRUE(listener_belongs_to_current_user(listener.port()));
  const std::uint16_t port = listener.port();
  listener.close();
  EXPECT_FALSE(listener_belongs_to_current_user(port));
}

TEST(ListenerBelongsToCurrentUser, RefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to listen as another user";
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    Listener foreign;
    const std::uint16_t port = foreign.port();
    if (::write(ready[1], &port, sizeof port) != sizeof port) _exit(4);
    char byte;
    (void)!::read(release[0], &byte, 1);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  std::uint16_t port = 0;
  const bool got = ::read(ready[0], &port, sizeof port) == sizeof port;
  if (got && port != 0) {
    EXPECT_FALSE(listener_belongs_to_current_user(port));
  }
  ::close(release[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(got);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace talvex
