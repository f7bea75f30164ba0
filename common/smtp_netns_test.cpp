// The SMTP connection to a host name with several addresses. The test runs in a network and a
// mount namespace of its own, where a hosts file of its own gives the name two loopback
// addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/netns_skip.h"
#include "common/smtp.h"

namespace talvex::smtp {
namespace {

constexpr const char* kSeveralAddresses = "smtp-several.test";

bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// The hosts file is laid over /etc/hosts in this process's own mount namespace; the file itself
// goes again at once (the mount keeps it), so nothing stays in the temporary folder.
bool enter_test_namespaces() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !bring_loopback_up()) return false;
  std::string folder = (std::filesystem::temp_directory_path() / "tvx-smtp-hosts-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return false;
  const std::string hosts = folder + "/hosts";
  bool mounted = false;
  {
    std::ofstream out(hosts);
    out << "127.0.0.2 " << kSeveralAddresses << "\n127.0.0.3 " << kSeveralAddresses << "\n";
    mounted = out.flush().good() && ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  }
  ::unlink(hosts.c_str());
  ::rmdir(folder.c_str());
  return mounted;
}

// The name's addresses in the order the connection tries them.
std::vector<std::string> addresses_of(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(name, "25", &hints, &found) != 0) return out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    if (ai->ai_family == AF_INET && ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) {
      out.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

  // Binds `address`:`port` (0: any free port) and listens; answers the port.
  std::uint16_t listen_on(const std::string& address, std::uint16_t port, int backlog) {
    sockaddr_in a = socket_address(address, port);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      throw std::runtime_error("listen on " + address + ": " + std::strerror(errno));
    }
    return ntohs(a.sin_port);
  }
  void connect_to(const std::string& address, std::uint16_t port) {
    const sockaddr_in a = socket_address(address, port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect to " + address + ": " + std::strerror(errno));
    }
  }

 private:
  static sockaddr_in socket_address(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
  }
  int fd_;
};

// Greets every connection on `listener` and holds it until the client closes it; counts them.
class GreetingServer {
 public:
  explicit GreetingServer(int listener)
      : thread_([this, listener] {
          while (!stop_) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            ::send(fd, "220 ready\r\n", 11, MSG_NOSIGNAL);
            char c = 0;
            pollfd q{fd, POLLIN, 0};
            while (!stop_ && (::poll(&q, 1, 50) != 1 || ::recv(fd, &c, 1, 0) > 0)) {
            }
            ::close(fd);
          }
        }) {}
  ~GreetingServer() {
    stop_ = true;
    thread_.join();
  }
  GreetingServer(const GreetingServer&) = delete;
  GreetingServer& operator=(const GreetingServer&) = delete;
  int accepted() const { return accepted_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(SmtpConnect, OneDeadlineCoversEveryAddressOfTheName) {
  const std::vector<std::string> addresses = addresses_of(kSeveralAddresses);
  ASSERT_EQ(addresses.size(), 2u);
  const std::chrono::milliseconds timeout{1000};
  struct Case {
    std::string name;
    bool first_is_silent;  // else nothing listens there and the connection is refused at once
    bool connects;
  } cases[] = {
      {"a refused address, then a listening one", false, true},
      // The first address takes the whole deadline: nothing is left for the second.
      {"a silent address, then a listening one", true, false},
  };
  TlsContext tls;
  for (const auto& c : cases) {
    Socket live;
    const std::uint16_t port = live.listen_on(addresses[1], 0, 8);
    // A listener whose one-entry backlog is full drops further connection requests unanswered.
    Socket silent;
    Socket filler;
    if (c.first_is_silent) {
      silent.listen_on(addresses[0], port, 0);
      filler.connect_to(addresses[0], port);
    }
    GreetingServer server(live.fd());
    try {
      SmtpConnection connection(kSeveralAddresses, port, SmtpConnection::Security::kStartTls, tls, timeout);
      EXPECT_TRUE(c.connects) << c.name << ": connected to the second address";
    } catch (const SmtpError& e) {
      EXPECT_FALSE(c.connects) << c.name << ": " << e.what();
      EXPECT_EQ(e.kind(), FailureKind::kTimeout) << c.name << ": " << e.what();
    }
    EXPECT_EQ(server.accepted(), c.connects ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace talvex::smtp

int main(int argc, char** argv) {
  if (!talvex::smtp::enter_test_namespaces()) {
    return talvex::namespaces_unavailable("no network and mount namespace with the test's hosts file could be made");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
