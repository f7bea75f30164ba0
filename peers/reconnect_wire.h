// Discovery packets of LAN reconnection: small authenticated UDP datagrams on port 8787 that
// only hint where a paired PC now is. No credential travels in them; an address they name is
// used only after the pinned TLS identity has been proven there again.
//
// Every refusal here is plain (nullopt or false): callers drop a refused packet and treat a
// refused selection as an unavailable network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"

namespace talvex::peers::reconnect_wire {

inline constexpr std::uint16_t PORT = 8787;
inline constexpr std::size_t MAX_PACKET = 1024;
inline constexpr std::int64_t kPeerChannelPort = 8786;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr double kChallengeSeconds = 45.0;
inline constexpr std::size_t kMaxChallenges = 100;

// An IPv4 network as address (host bits clear, host order) and prefix length.
struct Subnet {
  std::uint32_t network = 0;
  int prefix = 0;
  std::uint32_t broadcast() const;
  bool contains(std::uint32_t address) const;
  // "192.168.1.0/24"
  std::string text() const;
};

// "a.b.c.d/n" with canonical octets, a prefix from 0 to 32 and no host bits set.
std::optional<Subnet> parse_subnet(std::string_view text);
std::string ipv4_text(std::uint32_t address);

// The network a pin names: adapter GUID, Network List Manager network GUID, subnet text.
struct NetworkPin {
  std::string adapter_id;
  std::string network_id;
  std::string subnet;
};

// The first 32 lower-case hex digits of SHA-256("TVX-reconnect-v1" NUL key); nullopt for a key
// that is not 32 bytes.
std::optional<std::string> key_id(std::string_view key);

// Sorted members, "," and ":", every non-ASCII character escaped.
std::string canonical(const Json& object);

// The packet bytes, or nullopt when the key is not 32 bytes, `kind` is neither "query" nor
// "reply", `nonce` or `pin` is not lower-case hex of its length, or `ip` is not an RFC 1918
// address in canonical form.
std::optional<std::string> encode(std::string_view key, std::string_view kind, std::string_view nonce,
                                  std::string_view pin, std::string_view ip);

// The seven members other than `mac` of an authentic packet from `source` inside `pinned`.
// The checks run in a fixed order so that the size is judged before parsing and the address
// before the MAC.
std::optional<Json> decode(std::string_view bytes, std::string_view key, std::string_view source,
                           const Subnet& pinned);

// The address of an RFC 1918 IPv4 text value.
std::optional<std::uint32_t> private_ip(const Json& value);
// The row's private subnet: prefix 8 to 30, wholly inside one RFC 1918 network, the row's
// address neither its network nor its broadcast address.
std::optional<Subnet> network(const Json& row);
// Whether the row may be pinned: a private subnet, up, hardware, non-empty ids, and only
// Private or DomainAuthenticated profiles (at least one).
bool eligible(const Json& row);
// The one eligible row of the pinned adapter and network whose subnet is unchanged.
std::optional<Json> select(const Json& rows, const NetworkPin& pin);

// Outstanding query challenges: nonce -> (peer id, expected fingerprint, expiry), 45 s each,
// consumed once, at most 100. Not locked: it belongs to one reconnection service, which uses
// it under its own lock.
class Challenges {
 public:
  explicit Challenges(std::shared_ptr<Clock> clock);

  // A fresh nonce (16 random bytes in lower-case hex), or nullopt with 100 pending.
  std::optional<std::string> issue(const std::string& peer_id, const std::string& expected_fingerprint);
  // The peer id of a decoded reply that answers a pending challenge with the expected
  // fingerprint; the challenge is used up. With `peer_id` given, the challenge must also have
  // been issued for that peer, and one issued for another peer is left pending.
  std::optional<std::string> consume(const Json& reply, const std::optional<std::string>& peer_id = std::nullopt);
  void expire();
  void clear();
  std::size_t size() const { return pending_.size(); }

 private:
  struct Entry {
    std::string peer_id;
    std::string fingerprint;
    double expiry;
  };
  std::shared_ptr<Clock> clock_;
  std::map<std::string, Entry> pending_;
};

}  // namespace talvex::peers::reconnect_wire
