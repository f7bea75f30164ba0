/*
 * Tests magic-packet building and Wake-on-LAN sending against the validation messages and against
 * a real loopback receiver. refusal turns an INVALID_ARGUMENT error into its message text, or
 * returns "accepted" when nothing throws. Receiver binds a loopback UDP socket to collect the sent
 * datagram. The last test goes through PlatformAdapter and shows that "wol.send" fails with
 * SYSTEM_ACTIONS_DISABLED until set_enable_system_actions(true) is called.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/platform_adapter.h"

namespace talvex::desktop {
namespace {

// Exceptions of any type other than AdapterError propagate and fail the test.
std::string refusal(const std::function<void()>& run) {
  try {
    run();
  } catch (const AdapterError& error) {
    EXPECT_EQ(error.code(), "INVALID_ARGUMENT");
    return error.message();
  }
  return "accepted";
}

constexpr const char* kSixOctets = "mac must contain exactly six hex octets (for example 02:11:22:33:44:55).";
constexpr const char* kUnicast = "mac must be a nonzero unicast device address.";

TEST(MagicPacket, AcceptsTheThreeSpellingsOfOneAddress) {
  std::string expected(6, '\xFF');
  // Builds the expected packet for 02:ab:cd:ef:01:23 with an explicit length of 6 bytes.
  for (int i = 0; i < 16; ++i) expected += std::string("\x02\xAB\xCD\xEF\x01\x23", 6);
  for (const char* mac : {"02abcdef0123", "02:AB:cd:EF:01:23", "02-ab-cd-ef-01-23"}) {
    const std::string packet = magic_packet(mac);
    EXPECT_EQ(packet.size(), 102u) << mac;
    EXPECT_EQ(packet, expected) << mac;
  }
}

TEST(MagicPacket, RefusesMalformedAndNonUnicastAddresses) {
  // The integer case hits the type check first. The next six cases each break one parsing rule
  // (mixed separators, five octets, 'g', dotted groups, a leading space, 11 digits). The last
  // three parse correctly but fail the unicast check.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(21122334455), "mac must be a hardware address string."},
      {"02:11:22-33:44:55", kSixOctets},
      {"02:11:22:33:44", kSixOctets},
      {"02:11:22:33:44:5g", kSixOctets},
      {"0211.2233.4455", kSixOctets},
      {" 02:11:22:33:44:55", kSixOctets},
      {"02112233445", kSixOctets},
      {"00:00:00:00:00:00", kUnicast},
      {"01:00:5e:00:00:01", kUnicast},
      {"ff:ff:ff:ff:ff:ff", kUnicast},
  };
  for (const auto& [mac, message] : cases) {
    // Structured bindings are captured through a named reference because C++17 lambdas cannot
    // capture them directly.
    EXPECT_EQ(refusal([&mac = mac] { magic_packet(mac); }), message) << mac;
  }
}

TEST(WakeOnLan, RefusesDestinationsAndPortsBeforeSending) {
  constexpr const char* kLiteral = "broadcast must be a literal IPv4 address; hostnames are not accepted.";
  constexpr const char* kDestination = "broadcast must be a unicast or broadcast IPv4 destination.";
  constexpr const char* kPort = "port must be an integer from 1 to 65535.";
  // Each case changes only one argument so its message isolates a single check. Every case fails
  // before a socket is made, so nothing reaches 127.0.0.1.
  const std::vector<std::tuple<Json, Json, std::string>> cases = {
      {"localhost", 9, kLiteral},       {"192.168.1", 9, kLiteral},
      {"192.168.01.1", 9, kLiteral},    {"256.1.1.1", 9, kLiteral},
      {"::1", 9, kLiteral},             {Json(nullptr), 9, kLiteral},
      {"0.0.0.0", 9, kDestination},     {"224.0.0.1", 9, kDestination},
      {"239.255.255.255", 9, kDestination},
      {"127.0.0.1", 0, kPort},          {"127.0.0.1", 65536, kPort},
      {"127.0.0.1", true, kPort},       {"127.0.0.1", 9.0, kPort},
      {"127.0.0.1", "9", kPort},
  };
  for (const auto& [broadcast, port, message] : cases) {
    EXPECT_EQ(refusal([&broadcast = broadcast, &port = port] { send_wake_on_lan("02:11:22:33:44:55", broadcast, port); }), message)
        << broadcast << " " << port;
  }
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
class Receiver {
 public:
  Receiver() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // With the 10-second timeout, a lost datagram makes recv fail instead of hanging the test.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Receiver() { ::close(fd_); }
  int port() const { return port_; }
  std::string receive() {
    std::string buffer(2048, '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // A failed recv leaves an empty string, so the comparison fails clearly.
    buffer.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST(WakeOnLan, SendsOneDatagramThatArrivesByteExact) {
  Receiver receiver;
  // Sends the dashed spelling but expects the packet built from the bare spelling, so both
  // spellings must produce the same bytes.
  const Json result = send_wake_on_lan("02-11-22-33-44-55", "127.0.0.1", receiver.port());
  EXPECT_EQ(receiver.receive(), magic_packet("021122334455"));
  EXPECT_EQ(result, (Json{{"packet_sent", true},
                          {"bytes_sent", 102},
                          {"destination", "127.0.0.1"},
                          {"port", receiver.port()},
                          {"online_verified", false},
                          {"message", "Magic packet sent; the target's online state has not been verified."}}));
}

TEST(WakeOnLan, WorksWithoutAWindowsLayerOnceTheSwitchIsOn) {
  Receiver receiver;
  PlatformAdapter adapter(PlatformAdapterOptions{});
  const Json args = {{"mac", "02:11:22:33:44:55"}, {"broadcast", "127.0.0.1"}, {"port", receiver.port()}};
  try {
    // This call must throw. ADD_FAILURE records a failure if it returns.
    adapter.execute("wol.send", args);
    ADD_FAILURE() << "sent with the switch off";
  } catch (const AdapterError& error) {
    EXPECT_EQ(error.code(), "SYSTEM_ACTIONS_DISABLED");
  }
  adapter.set_enable_system_actions(true);
  // After the switch is turned on, the same arguments reach the real sender.
  EXPECT_EQ(adapter.execute("wol.send", args)["bytes_sent"], 102);
  EXPECT_EQ(receiver.receive().size(), 102u);
}

}  // namespace
}  // namespace talvex::desktop
