/*
 * Builds and checks the small HMAC-signed JSON discovery datagrams, parses IPv4 subnets, picks the
 * one interface row a network pin still matches, and keeps the pending query challenges. encode
 * signs the canonical text of seven members and then emits the canonical text again with the mac
 * in its sorted place; decode reverses this, refusing at the first failed check. network, eligible
 * and select build on one another: select counts rows by adapter and network id, then requires
 * eligibility and an unchanged subnet text. Challenges keeps entries in a map keyed by nonce and
 * drops expired ones at the start of issue and consume.
 */
#include "peers/reconnect_wire.h"

#include <algorithm>
#include <array>

#include "common/crypto.h"
#include "common/text.h"

namespace talvex::peers::reconnect_wire {
namespace {

// The exact member set of a packet on the wire. decode requires the parsed object to have exactly
// this many members and every one of these names, so an extra or a missing member is refused even
// when the MAC would match.
constexpr std::array<const char*, 8> kFields = {"ip", "key_id", "kind", "mac", "nonce", "pin", "port", "v"};

// The three RFC 1918 networks; the overlay range never takes part in discovery.
constexpr std::array<Subnet, 3> kPrivate = {Subnet{0x0A000000, 8}, Subnet{0xAC100000, 12}, Subnet{0xC0A80000, 16}};

// Network mask with host bits clear, e.g. mask(24) is 0xFFFFFF00. Prefix 0 is handled apart
// because shifting a 32-bit value by 32 is undefined in C++; callers keep the prefix within 0 to
// 32.
std::uint32_t mask(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

bool is_private(std::uint32_t address) {
  return std::any_of(kPrivate.begin(), kPrivate.end(), [&](const Subnet& s) { return s.contains(address); });
}

// True only for exactly `length` characters of 0-9 and a-f; upper-case hex is refused, so each
// value has a single spelling.
bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool lower_hex(const Json& value, std::size_t length) {
  return value.is_string() && lower_hex(std::string_view(value.get_ref<const std::string&>()), length);
}

// Requires a value json_is_integer accepts and json_as_int64 can give, equal to `expected`.
bool exact_integer(const Json& value, std::int64_t expected) {
  if (!json_is_integer(value)) return false;
  const auto number = json_as_int64(value);
  return number && *number == expected;
}

// A missing, non-string or empty member counts as absent.
bool nonempty_text(const Json& row, const char* name) {
  const auto found = row.find(name);
  return found != row.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

// Only a real JSON true passes; 1 or "true" does not.
bool is_true(const Json& row, const char* name) {
  const auto found = row.find(name);
  return found != row.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

std::uint32_t Subnet::broadcast() const { return network | ~mask(prefix); }

// Relies on `network` having no host bits, as parse_subnet and network() ensure; with host bits
// set no address could match.
bool Subnet::contains(std::uint32_t address) const { return (address & mask(prefix)) == network; }

std::string Subnet::text() const { return ipv4_text(network) + "/" + std::to_string(prefix); }

// Host-order address, most significant octet first: 0xC0A80114 prints as 192.168.1.20.
std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<Subnet> parse_subnet(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = parse_ipv4(text.substr(0, slash));
  const std::string_view digits = text.substr(slash + 1);
  // The prefix must be one or two digits with no leading zero, so "/024", "/" and "/-1" are
  // refused here; the address part is judged by parse_ipv4.
  if (!address || digits.empty() || digits.size() > 2 || (digits.size() == 2 && digits[0] == '0') ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // std::stoi cannot overflow or throw here: at most two decimal digits reach it.
  const int prefix = std::stoi(std::string(digits));
  if (prefix > 32 || (*address & ~mask(prefix)) != 0) return std::nullopt;
  return Subnet{*address, prefix};
}

std::optional<std::string> key_id(std::string_view key) {
  if (key.size() != kKeyBytes) return std::nullopt;
  // The NUL is pushed on its own so it is part of the input; label, NUL and a 32-byte key make 16
  // + 1 + 32 = 49 bytes.
  std::string input = "TVX-reconnect-v1";
  input.push_back('\0');
  input.append(key);
  return sha256_hex(input).substr(0, 32);
}

std::string canonical(const Json& object) { return canonical_json_ascii(object); }

std::optional<std::string> encode(std::string_view key, std::string_view kind, std::string_view nonce,
                                  std::string_view pin, std::string_view ip) {
  const auto id = key_id(key);
  const auto address = parse_ipv4(ip);
  // Applies the format checks decode also applies to these members; the pinned-subnet and source
  // checks are left to the receiver.
  if (!id || (kind != "query" && kind != "reply") || !lower_hex(nonce, 32) || !lower_hex(pin, 64) ||
      !address || !is_private(*address)) {
    return std::nullopt;
  }
  // The ip member is written back from the parsed address, and port is always kPeerChannelPort
  // rather than a caller value.
  Json packet = {{"v", 1},
                 {"kind", std::string(kind)},
                 {"key_id", *id},
                 {"nonce", std::string(nonce)},
                 {"pin", std::string(pin)},
                 {"ip", ipv4_text(*address)},
                 {"port", kPeerChannelPort}};
  // The MAC covers the canonical text without `mac`; adding it and serializing canonically again
  // places it in sorted order between kind and nonce.
  packet["mac"] = hmac_sha256_hex(key, canonical(packet));
  return canonical(packet);
}

std::optional<Json> decode(std::string_view bytes, std::string_view key, std::string_view source,
                           const Subnet& pinned) {
  // Size is judged first, so an oversized datagram is never parsed; exactly MAX_PACKET bytes are
  // still accepted.
  if (bytes.size() > MAX_PACKET) return std::nullopt;
  // Any byte at or above 0x80 refuses the packet before parsing; canonical output escapes
  // non-ASCII characters, so packets made by encode are pure ASCII.
  if (!std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::nullopt;
  }
  auto parsed = try_parse_strict(bytes);
  // A size of eight together with the name loop below means the object holds exactly the kFields
  // names.
  if (!parsed || !parsed->is_object() || parsed->size() != kFields.size()) return std::nullopt;
  Json& packet = *parsed;
  for (const char* name : kFields) {
    if (!packet.contains(name)) return std::nullopt;
  }
  if (!exact_integer(packet["v"], 1) || (packet["kind"] != "query" && packet["kind"] != "reply")) return std::nullopt;
  if (!exact_integer(packet["port"], kPeerChannelPort)) return std::nullopt;
  if (!lower_hex(packet["key_id"], 32) || !lower_hex(packet["nonce"], 32) || !lower_hex(packet["pin"], 64) ||
      !lower_hex(packet["mac"], 64)) {
    return std::nullopt;
  }
  const auto address = private_ip(packet["ip"]);
  if (!address || packet["ip"].get_ref<const std::string&>() != source || !pinned.contains(*address) || *address == pinned.network ||
      *address == pinned.broadcast()) {
    return std::nullopt;
  }
  // A key that is not 32 bytes gives no id and refuses everything; the key id is compared before
  // any MAC is computed.
  const auto id = key_id(key);
  if (!id || packet["key_id"] != *id) return std::nullopt;
  const std::string mac = packet["mac"].get<std::string>();
  packet.erase("mac");
  // The MAC covers the canonical form, so a sender's member order and spacing do not matter.
  if (!constant_time_equal(mac, hmac_sha256_hex(key, canonical(packet)))) return std::nullopt;
  // The returned object holds the seven members without mac.
  return packet;
}

std::optional<std::uint32_t> private_ip(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto address = parse_ipv4(value.get_ref<const std::string&>());
  if (!address || !is_private(*address)) return std::nullopt;
  return address;
}

std::optional<Subnet> network(const Json& row) {
  // The prefix must be a JSON integer from 8 to 30; a string, boolean or float prefix is refused.
  if (!row.is_object() || !row.contains("ip") || !row.contains("prefix_length")) return std::nullopt;
  const auto address = private_ip(row["ip"]);
  const Json& prefix_value = row["prefix_length"];
  const auto prefix = json_is_integer(prefix_value) ? json_as_int64(prefix_value) : std::nullopt;
  if (!address || !prefix || *prefix < 8 || *prefix > 30) return std::nullopt;
  const Subnet subnet{*address & mask(static_cast<int>(*prefix)), static_cast<int>(*prefix)};
  const bool inside = std::any_of(kPrivate.begin(), kPrivate.end(), [&](const Subnet& range) {
    return subnet.prefix >= range.prefix && range.contains(subnet.network);
  });
  if (!inside || *address == subnet.network || *address == subnet.broadcast()) return std::nullopt;
  return subnet;
}

bool eligible(const Json& row) {
  if (!network(row) || !is_true(row, "up") || !is_true(row, "hardware") || !nonempty_text(row, "adapter_id") ||
      !nonempty_text(row, "network_id") || !row.contains("profiles")) {
    return false;
  }
  const Json& profiles = row["profiles"];
  // An empty list, a non-list, or any profile other than the two allowed ones makes the row
  // ineligible.
  return profiles.is_array() && !profiles.empty() && std::all_of(profiles.begin(), profiles.end(), [](const Json& p) {
           return p == "Private" || p == "DomainAuthenticated";
         });
}

std::optional<Json> select(const Json& rows, const NetworkPin& pin) {
  if (!rows.is_array()) return std::nullopt;
  const Json* chosen = nullptr;
  std::size_t matches = 0;
  // Non-object entries and rows of other adapters or networks are skipped; ids are compared as
  // exact JSON strings, so letter case matters.
  for (const auto& row : rows) {
    if (!row.is_object() || row.value("adapter_id", Json()) != pin.adapter_id ||
        row.value("network_id", Json()) != pin.network_id) {
      continue;
    }
    ++matches;
    chosen = &row;
  }
  // Two rows of one pinned adapter and network are ambiguous: neither may be trusted.
  if (matches != 1 || !eligible(*chosen)) return std::nullopt;
  if (network(*chosen)->text() != pin.subnet) return std::nullopt;
  return *chosen;
}

Challenges::Challenges(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

std::optional<std::string> Challenges::issue(const std::string& peer_id, const std::string& expected_fingerprint) {
  // Expired entries are dropped first so they do not count toward kMaxChallenges.
  expire();
  if (pending_.size() >= kMaxChallenges) return std::nullopt;
  std::string nonce;
  // Draws again on a collision with a pending nonce, so one nonce never names two entries.
  do {
    nonce = hex_lower(random_bytes(16));
  } while (pending_.count(nonce) != 0);
  // Expiry is absolute monotonic time: issued at t, the entry lasts until t + 45.
  pending_[nonce] = Entry{peer_id, expected_fingerprint, clock_->monotonic() + kChallengeSeconds};
  return nonce;
}

std::optional<std::string> Challenges::consume(const Json& reply, const std::optional<std::string>& peer_id) {
  expire();
  if (!reply.is_object() || reply.value("kind", Json()) != "reply") return std::nullopt;
  const Json nonce = reply.value("nonce", Json());
  const Json pin = reply.value("pin", Json());
  if (!nonce.is_string() || !pin.is_string()) return std::nullopt;
  const auto found = pending_.find(nonce.get<std::string>());
  // A wrong peer id or fingerprint returns without erasing, so the challenge stays pending for the
  // right reply until it expires.
  if (found == pending_.end() || (peer_id && found->second.peer_id != *peer_id) ||
      !constant_time_equal(pin.get<std::string>(), found->second.fingerprint)) {
    return std::nullopt;
  }
  // The peer id is copied out before erase invalidates the iterator.
  std::string result = found->second.peer_id;
  pending_.erase(found);
  return result;
}

void Challenges::expire() {
  const double now = clock_->monotonic();
  // An entry whose expiry equals now is already dropped: issued at 0, a consume at 44.9 succeeds
  // and one at 45.0 fails.
  std::erase_if(pending_, [&](const auto& item) { return item.second.expiry <= now; });
}

void Challenges::clear() { pending_.clear(); }

}  // namespace talvex::peers::reconnect_wire
