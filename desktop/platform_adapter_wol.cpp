// Wake-on-LAN: the standard magic packet, sent as one UDP datagram with broadcast permission.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "desktop/platform_adapter.h"

namespace talvex::desktop {
namespace {

// 102 bytes is 6 bytes of 0xFF plus 16 copies of the 6-byte address (6 + 96). send_wake_on_lan
// checks the sendto count against this size.
constexpr std::size_t kPacketBytes = 102;

// Returns the value 0 to 15 for one hex digit of either case, or -1 for any other character, which
// parse_mac treats as a rejection.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts either 12 bare hex digits or 17 characters in two-digit groups joined by one repeated
// ':' or '-'. For example, "02-ab-cd-ef-01-23" is gathered into "02abcdef0123" and then decoded
// pair by pair to 0x02, 0xAB and so on. Any other length or separator yields nullopt.
std::optional<std::array<std::uint8_t, 6>> parse_mac(const std::string& text) {
  std::string digits;
  if (text.size() == 12) {
    digits = text;
  } else if (text.size() == 17 && (text[2] == ':' || text[2] == '-')) {
    const char separator = text[2];
    for (std::size_t i = 0; i < 6; ++i) {
      // Separators sit at positions 2, 5, 8, 11 and 14, and each must equal the one at position 2,
      // so a mixed form such as "02:11:22-33:44:55" is rejected.
      if (i > 0 && text[i * 3 - 1] != separator) return std::nullopt;
      digits += text.substr(i * 3, 2);
    }
  } else {
    return std::nullopt;
  }
  std::array<std::uint8_t, 6> bytes{};
  for (std::size_t i = 0; i < 6; ++i) {
    const int high = hex_value(digits[i * 2]);
    const int low = hex_value(digits[i * 2 + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The high nibble comes first: "ab" gives 10 * 16 + 11 = 171.
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

// Four decimal parts from 0 to 255, without signs, spaces or leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(const std::string& text) {
  std::array<std::uint8_t, 4> parts{};
  std::size_t at = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    int value = 0;
    // The at - start < 3 bound stops after three digits, so "1234" reads 123 and then fails on the
    // missing '.' or on the leftover text.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
      value = value * 10 + (text[at] - '0');
      ++at;
    }
    const std::size_t length = at - start;
    // Rejects an empty part, a leading zero such as "01", and a value above 255 such as "256".
    if (length == 0 || (length > 1 && text[start] == '0') || value > 255) return std::nullopt;
    parts[part] = static_cast<std::uint8_t>(value);
  }
  // Text after the fourth part, as in "1.2.3.4.5", is refused.
  if (at != text.size()) return std::nullopt;
  return parts;
}

// Owns one UDP IPv4 descriptor and closes it on destruction. Copying is deleted so two objects
// never close the same descriptor. SOCK_CLOEXEC keeps the descriptor from passing to programs
// started with exec.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {
    // Throwing here means no Socket object exists, so the destructor never runs on an invalid
    // descriptor.
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string magic_packet(const Json& mac) {
  // The later checks rely on invalid_argument not returning. The tests expect an AdapterError with
  // code INVALID_ARGUMENT from it.
  if (!mac.is_string()) invalid_argument("mac must be a hardware address string.");
  const auto bytes = parse_mac(mac.get<std::string>());
  if (!bytes) invalid_argument("mac must contain exactly six hex octets (for example 02:11:22:33:44:55).");
  bool all_zero = true;
  for (std::uint8_t b : *bytes) all_zero = all_zero && b == 0;
  // The low bit of the first octet marks a group address, so multicast 01:00:5e:... and broadcast
  // ff:ff:ff:ff:ff:ff are refused along with the all-zero address.
  if (all_zero || ((*bytes)[0] & 0x01) != 0) invalid_argument("mac must be a nonzero unicast device address.");
  std::string packet(6, '\xFF');
  // Appends the raw 6 address bytes 16 times after the six 0xFF bytes.
  for (int i = 0; i < 16; ++i) packet.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return packet;
}

Json send_wake_on_lan(const Json& mac, const Json& broadcast, const Json& port) {
  // Every argument is checked in order (mac, then broadcast, then port) before any socket is
  // opened, so bad input never sends anything.
  const std::string packet = magic_packet(mac);
  // A non-string value such as null gets the same message as a malformed string.
  const auto address = broadcast.is_string() ? parse_ipv4(broadcast.get<std::string>()) : std::nullopt;
  if (!address) invalid_argument("broadcast must be a literal IPv4 address; hostnames are not accepted.");
  const std::uint8_t first = (*address)[0];
  const bool unspecified = *address == std::array<std::uint8_t, 4>{0, 0, 0, 0};
  if (unspecified || (first >= 224 && first <= 239)) {
    invalid_argument("broadcast must be a unicast or broadcast IPv4 destination.");
  }
  const auto port_value = json_as_int64(port);
  // The integer-type check refuses 9.0, true and "9". The range check keeps the uint16_t cast
  // below from wrapping.
  if (!port.is_number_integer() || !port_value || *port_value < 1 || *port_value > 65535) {
    invalid_argument("port must be an integer from 1 to 65535.");
  }

  Socket socket;
  const int yes = 1;
  // Without SO_BROADCAST the kernel refuses a sendto to a broadcast address.
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes) != 0) {
    throw std::system_error(errno, std::generic_category(), "setsockopt SO_BROADCAST");
  }
  // Limits how long sendto may block to 3 seconds.
  timeval timeout{3, 0};
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    throw std::system_error(errno, std::generic_category(), "setsockopt SO_SNDTIMEO");
  }
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(static_cast<std::uint16_t>(*port_value));
  // The parsed parts are already in network order (first part in the first byte), so they are
  // copied directly without htonl.
  std::memcpy(&destination.sin_addr, address->data(), 4);
  const ssize_t sent = ::sendto(socket.fd(), packet.data(), packet.size(), 0,
                                reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  if (sent < 0) throw std::system_error(errno, std::generic_category(), "sendto");
  // A send count other than 102 is reported as PLATFORM_ERROR instead of success.
  if (static_cast<std::size_t>(sent) != kPacketBytes) {
    throw AdapterError("PLATFORM_ERROR", "Incomplete WOL packet transmission.");
  }
  Json result = Json::object();
  result["packet_sent"] = true;
  result["bytes_sent"] = static_cast<std::int64_t>(kPacketBytes);
  // Echoes the caller's string exactly as given.
  result["destination"] = broadcast.get<std::string>();
  result["port"] = *port_value;
  // Only sending happens; no reply is awaited, so the target's state stays unknown.
  result["online_verified"] = false;
  result["message"] = "Magic packet sent; the target's online state has not been verified.";
  return result;
}

}  // namespace talvex::desktop
