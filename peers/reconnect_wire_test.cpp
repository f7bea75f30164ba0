/*
 * Unit tests for the discovery wire format: encode and decode against fixed bytes and a table of
 * tampered packets, the lifetime and cap of challenges, the choice of interface rows, and subnet
 * parsing. Packets start from valid_object and are altered through with, signed_packet or direct
 * text edits, so that each altered packet fails decode on the one check it targets while the
 * others would still pass. A ManualClock drives Challenges so expiry is tested at exact times, and
 * row() gives an eligible interface row that single cases then change.
 */
#include "peers/reconnect_wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "common/crypto.h"

namespace talvex::peers::reconnect_wire {
namespace {

// A fixed 32-byte key whose bytes are 0 through 31, so key_id and the MACs are reproducible.
std::string test_key() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  return key;
}

const std::string kNonce(32, '0');
const std::string kPin(64, 'a');
const Subnet kPinned = *parse_subnet("192.168.1.0/24");

// A packet object whose MAC is made over the canonical form of its other members, as an
// honest sender (who may still lay the members out differently) would make it.
Json signed_packet(Json packet, const std::string& key = test_key()) {
  // The old mac is erased first so the new MAC never covers a previous one; the result can then be
  // re-signed after any edit.
  packet.erase("mac");
  packet["mac"] = hmac_sha256_hex(key, canonical(packet));
  return packet;
}

// Every member is valid and the ip lies inside kPinned, so decode accepts it with source
// 192.168.1.20.
Json valid_object() {
  return signed_packet(Json{{"v", 1},
                            {"kind", "query"},
                            {"key_id", *key_id(test_key())},
                            {"nonce", kNonce},
                            {"pin", kPin},
                            {"ip", "192.168.1.20"},
                            {"port", 8786}});
}

TEST(DiscoveryKeyId, HashesTheLabelAZeroByteAndTheKey) {
  // SHA-256 over the 49 bytes "TVX-reconnect-v1" NUL and the key, computed independently.
  EXPECT_EQ(key_id(test_key()), "1113001637d3010cf0bdf45425c2506a");
  // Rebuilds the hash input by hand: 16 label bytes, one NUL and 32 key bytes.
  std::string label_and_key = "TVX-reconnect-v1";
  label_and_key.push_back('\0');
  label_and_key += test_key();
  ASSERT_EQ(label_and_key.size(), 49u);
  EXPECT_EQ(key_id(test_key()), sha256_hex(label_and_key).substr(0, 32));
  // Keys one byte short or long have no id.
  EXPECT_FALSE(key_id(std::string(31, 'k')));
  EXPECT_FALSE(key_id(std::string(33, 'k')));
}

TEST(DiscoveryPacket, EncodesTheCanonicalFormWithItsMac) {
  const auto bytes = encode(test_key(), "query", kNonce, kPin, "192.168.1.20");
  ASSERT_TRUE(bytes);
  // Computed independently with Python's json and hmac modules.
  EXPECT_EQ(*bytes,
            "{\"ip\":\"192.168.1.20\",\"key_id\":\"1113001637d3010cf0bdf45425c2506a\",\"kind\":\"query\","
            "\"mac\":\"a747e72d6db3fc2a0092da0b19e7cd6203ebf559ed33a9d1056c985236c65e32\","
            "\"nonce\":\"00000000000000000000000000000000\",\"pin\":\"" + kPin + "\",\"port\":8786,\"v\":1}");
  // Round trip: the source given equals the packet's ip, as decode requires.
  const auto decoded = decode(*bytes, test_key(), "192.168.1.20", kPinned);
  ASSERT_TRUE(decoded);
  // Seven members, because decode removes mac after checking it.
  EXPECT_EQ(decoded->size(), 7u);
  EXPECT_FALSE(decoded->contains("mac"));
  EXPECT_EQ((*decoded)["kind"], "query");
  EXPECT_EQ((*decoded)["nonce"], kNonce);
}

TEST(DiscoveryPacket, EncodeRefusesWhatNoPeerWouldAccept) {
  // Each line breaks one rule: a 16-byte key, an unknown kind, an upper-case nonce, a 63-character
  // pin, a public address, an address outside the three private ranges, and an address with
  // leading zeros.
  EXPECT_FALSE(encode(std::string(16, 'k'), "query", kNonce, kPin, "192.168.1.20"));
  EXPECT_FALSE(encode(test_key(), "hello", kNonce, kPin, "192.168.1.20"));
  EXPECT_FALSE(encode(test_key(), "reply", std::string(32, 'A'), kPin, "192.168.1.20"));
  EXPECT_FALSE(encode(test_key(), "reply", kNonce, std::string(63, 'a'), "192.168.1.20"));
  EXPECT_FALSE(encode(test_key(), "reply", kNonce, kPin, "8.8.8.8"));
  EXPECT_FALSE(encode(test_key(), "reply", kNonce, kPin, "100.64.1.2"));
  EXPECT_FALSE(encode(test_key(), "reply", kNonce, kPin, "192.168.001.20"));
}

// One row of the decode table; source defaults to the ip of valid_object so only the named change
// can fail.
struct DecodeCase {
  const char* name;
  std::function<std::string()> bytes;
  bool accepted;
  std::string source = "192.168.1.20";
};

// With resign true the MAC is made over the changed packet, so only the changed member can cause a
// refusal; with resign false the old MAC stays and the MAC check fails.
std::string with(const char* member, Json value, bool resign = true) {
  Json packet = valid_object();
  packet[member] = std::move(value);
  return canonical(resign ? signed_packet(packet) : packet);
}

// Appends spaces after the closing brace to reach `size` bytes; `size` must be at least the
// canonical length.
std::string padded_to(std::size_t size) {
  std::string text = canonical(valid_object());
  text.append(size - text.size(), ' ');
  return text;
}

TEST(DiscoveryPacket, DecodeRefusesAtTheFirstFailedCheck) {
  // Each case is expected to be refused at its own check; the accepted ones show that a reply
  // kind, trailing white space up to 1024 bytes and a different member order still pass.
  const std::vector<DecodeCase> cases = {
      {"canonical packet", [] { return canonical(valid_object()); }, true},
      {"1,024 bytes with white space", [] { return padded_to(1024); }, true},
      {"1,025 bytes", [] { return padded_to(1025); }, false},
      {"not JSON", [] { return std::string("{\"v\":1,"); }, false},
      {"non-ASCII byte",
       [] {
         // Inserts a member with bytes at or above 0x80 before the closing brace; the ASCII check
         // refuses it before parsing.
         std::string text = canonical(valid_object());
         return text.insert(text.size() - 1, ",\"x\":\"\xC3\xA9\"");
       },
       false},
      {"a list", [] { return "[" + canonical(valid_object()) + "]"; }, false},
      {"ninth member",
       [] {
         // Re-signed with the extra member, so only the member count refuses it.
         Json packet = valid_object();
         packet["extra"] = 1;
         return canonical(signed_packet(packet));
       },
       false},
      {"seven members",
       [] {
         // Re-signed without pin, so only the member count refuses it.
         Json packet = valid_object();
         packet.erase("pin");
         return canonical(signed_packet(packet));
       },
       false},
      {"repeated member",
       [] {
         // The MAC and every value are unchanged, so the refusal has to come from parsing the
         // duplicated name.
         std::string text = canonical(valid_object());
         return text.insert(1, "\"v\":1,");
       },
       false},
      {"v true", [] { return with("v", true); }, false},
      {"v 1.0", [] { return with("v", 1.0); }, false},
      {"v 2", [] { return with("v", 2); }, false},
      {"kind other", [] { return with("kind", "hello"); }, false},
      {"reply kind", [] { return with("kind", "reply"); }, true},
      {"port as text", [] { return with("port", "8786"); }, false},
      {"port 8787", [] { return with("port", 8787); }, false},
      {"upper-case nonce", [] { return with("nonce", std::string(32, 'A')); }, false},
      {"short nonce", [] { return with("nonce", std::string(31, '0')); }, false},
      {"upper-case mac",
       [] {
         // The same MAC value in upper case is refused by the lower-case hex check before any MAC
         // is compared.
         Json packet = valid_object();
         std::string mac = packet["mac"].get<std::string>();
         for (auto& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         packet["mac"] = mac;
         return canonical(packet);
       },
       false},
      {"key id as a number", [] { return with("key_id", 1); }, false},
      {"ip not the source", [] { return canonical(valid_object()); }, false, "192.168.1.21"},
      {"ip outside the subnet", [] { return with("ip", "192.168.2.20"); }, false, "192.168.2.20"},
      {"ip the broadcast address", [] { return with("ip", "192.168.1.255"); }, false, "192.168.1.255"},
      {"ip the network address", [] { return with("ip", "192.168.1.0"); }, false, "192.168.1.0"},
      {"ip public", [] { return with("ip", "8.8.8.8"); }, false, "8.8.8.8"},
      {"ip with leading zeros", [] { return with("ip", "192.168.1.020"); }, false, "192.168.1.020"},
      {"another key id", [] { return with("key_id", std::string(32, 'e')); }, false},
      {"MAC over other members", [] { return with("pin", std::string(64, 'b'), false); }, false},
      {"re-ordered and spaced members",
       [] {
         // Keeps the original MAC while changing member order and spacing; decode accepts it
         // because it recomputes the MAC over the canonical form.
         const Json packet = valid_object();
         Json reordered = Json::object();
         for (const char* name : {"v", "port", "pin", "nonce", "mac", "kind", "key_id", "ip"}) {
           reordered[name] = packet[name];
         }
         return spaced_json(reordered);
       },
       true},
  };
  // Each case runs against kPinned with its own source; the case name is printed on failure.
  for (const auto& c : cases) {
    const std::string bytes = c.bytes();
    EXPECT_EQ(decode(bytes, test_key(), c.source, kPinned).has_value(), c.accepted) << c.name;
  }
}

TEST(DiscoveryPacket, ItsKeyMustBeTheOneInUse) {
  const std::string bytes = canonical(valid_object());
  std::string other = test_key();
  // A key differing in its first byte gives another key id, so decode refuses at the key id check.
  other[0] = 'x';
  EXPECT_FALSE(decode(bytes, other, "192.168.1.20", kPinned));
  // A 31-byte key has no id at all.
  EXPECT_FALSE(decode(bytes, test_key().substr(0, 31), "192.168.1.20", kPinned));
  // A packet signed by another key that only claims this key's id.
  Json forged = valid_object();
  // Signed with the other key but labelled with this key's id, so the key id check passes and only
  // the MAC check refuses it.
  forged = signed_packet(forged, other);
  forged["key_id"] = *key_id(test_key());
  EXPECT_FALSE(decode(canonical(forged), test_key(), "192.168.1.20", kPinned));
}

Json reply(const std::string& nonce, const std::string& pin, const char* kind = "reply") {
  // Only kind, nonce and pin matter to consume; the other members are ignored.
  return Json{{"v", 1}, {"kind", kind}, {"nonce", nonce}, {"pin", pin}, {"ip", "192.168.1.9"}};
}

TEST(DiscoveryChallenges, AReplyIsTakenOnceWithinFortyFiveSeconds) {
  auto clock = std::make_shared<ManualClock>();
  Challenges challenges(clock);
  const auto nonce = challenges.issue("peer-a", kPin);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 32u);
  EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each refused attempt leaves the challenge pending, which is why the matching reply at 44.9 s
  // still succeeds.
  EXPECT_FALSE(challenges.consume(reply(*nonce, std::string(64, 'b'))));  // another identity
  EXPECT_FALSE(challenges.consume(reply(*nonce, kPin, "query")));
  EXPECT_FALSE(challenges.consume(reply(*nonce, kPin), std::string("peer-b")));  // issued for another peer
  EXPECT_FALSE(challenges.consume(reply(std::string(32, '1'), kPin)));           // never issued
  clock->advance(44.9);
  EXPECT_EQ(challenges.consume(reply(*nonce, kPin), std::string("peer-a")), "peer-a");
  // The first successful consume erased the entry, so a second reply with the same nonce finds
  // nothing.
  EXPECT_FALSE(challenges.consume(reply(*nonce, kPin)));  // a second reply
  EXPECT_EQ(challenges.size(), 0u);

  const auto late = challenges.issue("peer-a", kPin);
  // At exactly 45 s the entry has expired, since expiry is compared with <=.
  clock->advance(45.0);
  EXPECT_FALSE(challenges.consume(reply(*late, kPin)));
  const auto later = challenges.issue("peer-a", kPin);
  clock->advance(46.0);
  EXPECT_FALSE(challenges.consume(reply(*later, kPin)));
  EXPECT_EQ(challenges.size(), 0u);
}

TEST(DiscoveryChallenges, AtMostOneHundredArePending) {
  auto clock = std::make_shared<ManualClock>();
  Challenges challenges(clock);
  std::set<std::string> nonces;
  // 100 issues fill the cap; the set confirms all 100 nonces differ.
  for (int i = 0; i < 100; ++i) {
    const auto nonce = challenges.issue("peer-" + std::to_string(i), kPin);
    ASSERT_TRUE(nonce) << i;
    nonces.insert(*nonce);
  }
  EXPECT_EQ(nonces.size(), 100u);
  EXPECT_FALSE(challenges.issue("peer-101", kPin));
  // At 30 s none has expired, so the cap still holds.
  clock->advance(30);
  EXPECT_FALSE(challenges.issue("peer-101", kPin));
  // Consuming one frees its place; the rest expire together.
  EXPECT_TRUE(challenges.consume(reply(*nonces.begin(), kPin)));
  // The freed slot goes to peer-101, issued at 30 s and expiring at 75 s; the cap is full again.
  EXPECT_TRUE(challenges.issue("peer-101", kPin));
  EXPECT_FALSE(challenges.issue("peer-102", kPin));
  // At 45 s the 99 original entries reach their expiry and go, leaving only peer-101.
  clock->advance(15);
  challenges.expire();
  EXPECT_EQ(challenges.size(), 1u);
  challenges.clear();
  EXPECT_EQ(challenges.size(), 0u);
}

// An eligible row by default; cases change one member to test a single rule.
Json row(std::string ip = "192.168.1.20", Json prefix = 24) {
  return Json{{"ip", ip},
              {"prefix_length", prefix},
              {"up", true},
              {"hardware", true},
              {"adapter_id", "{11111111-2222-3333-4444-555555555555}"},
              {"network_id", "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"},
              {"profiles", Json::array({"Private"})}};
}

TEST(DiscoveryInterfaces, NetworkIsOnePrivateSubnetAroundAHostAddress) {
  struct Case {
    std::string ip;
    Json prefix;
    std::optional<std::string> subnet;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", 24, "192.168.1.0/24"},   {"10.1.2.3", 8, "10.0.0.0/8"},
      {"172.31.255.254", 12, "172.16.0.0/12"}, {"192.168.7.9", 30, "192.168.7.8/30"},
      {"172.16.1.5", 8, std::nullopt},          // 172.0.0.0/8 reaches beyond the private range
      {"192.168.1.20", 15, std::nullopt},       // so does 192.168.0.0/15
      {"192.168.1.20", 31, std::nullopt},       {"10.0.0.1", 7, std::nullopt},
      {"192.168.1.0", 24, std::nullopt},        {"192.168.1.255", 24, std::nullopt},
      {"169.254.1.2", 16, std::nullopt},        {"100.64.1.2", 24, std::nullopt},
      {"192.168.1.20", "24", std::nullopt},     {"192.168.1.20", true, std::nullopt},
      {"192.168.1.20", 24.0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto subnet = network(row(c.ip, c.prefix));
    EXPECT_EQ(subnet ? std::optional<std::string>(subnet->text()) : std::nullopt, c.subnet) << c.ip << " " << c.prefix;
  }
  // A number is not an address; only a string is parsed.
  EXPECT_FALSE(private_ip(Json(3232235777)));
  // The address comes back in host order.
  EXPECT_EQ(private_ip(Json("10.0.0.1")), 0x0A000001u);
}

TEST(DiscoveryInterfaces, EligibleRowsAreTrustedHardwareThatIsUp) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool eligible;
  };
  const std::vector<Case> cases = {
      {"as observed", [](Json&) {}, true},
      {"domain and private", [](Json& r) { r["profiles"] = {"DomainAuthenticated", "Private"}; }, true},
      {"public profile", [](Json& r) { r["profiles"] = {"Private", "Public"}; }, false},
      {"no profile", [](Json& r) { r["profiles"] = Json::array(); }, false},
      {"profile as text", [](Json& r) { r["profiles"] = "Private"; }, false},
      {"down", [](Json& r) { r["up"] = false; }, false},
      {"virtual", [](Json& r) { r["hardware"] = false; }, false},
      {"hardware as 1", [](Json& r) { r["hardware"] = 1; }, false},
      {"no network id", [](Json& r) { r["network_id"] = ""; }, false},
      {"missing adapter", [](Json& r) { r.erase("adapter_id"); }, false},
      {"prefix 31", [](Json& r) { r["prefix_length"] = 31; }, false},
  };
  for (const auto& c : cases) {
    Json r = row();
    c.change(r);
    EXPECT_EQ(eligible(r), c.eligible) << c.name;
  }
  // An array has no ip member, so it is not eligible.
  EXPECT_FALSE(eligible(Json::array()));
}

TEST(DiscoveryInterfaces, SelectFindsTheOnePinnedRowOrNothing) {
  const NetworkPin pin{"{11111111-2222-3333-4444-555555555555}", "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}",
                       "192.168.1.0/24"};
  // Same network id but another adapter id, so select never counts it.
  Json other_adapter = row("10.0.0.5", 8);
  other_adapter["adapter_id"] = "{99999999-2222-3333-4444-555555555555}";
  struct Case {
    const char* name;
    Json rows;
    std::optional<std::string> ip;
  };
  // Same subnet as the pin with a new host address, which select still accepts.
  Json moved = row("192.168.1.77");
  Json public_row = row();
  public_row["profiles"] = {"Public"};
  // The second case also holds a non-object number and string, which select skips.
  const std::vector<Case> cases = {
      {"one row", Json::array({row()}), "192.168.1.20"},
      {"a new address in the same subnet", Json::array({other_adapter, moved, 7, "x"}), "192.168.1.77"},
      {"two rows of one adapter and network", Json::array({row(), moved}), std::nullopt},
      {"public profile", Json::array({public_row}), std::nullopt},
      {"prefix changed from /24 to /23", Json::array({row("192.168.1.20", 23)}), std::nullopt},
      {"another subnet", Json::array({row("192.168.5.20")}), std::nullopt},
      {"only another adapter", Json::array({other_adapter}), std::nullopt},
      {"no rows", Json::array(), std::nullopt},
      {"not a list", row(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chosen = select(c.rows, pin);
    EXPECT_EQ(chosen ? std::optional<std::string>((*chosen)["ip"].get<std::string>()) : std::nullopt, c.ip) << c.name;
  }
}

TEST(DiscoverySubnet, ParsesOnlyCanonicalNetworks) {
  EXPECT_EQ(parse_subnet("192.168.1.0/24")->text(), "192.168.1.0/24");
  EXPECT_EQ(parse_subnet("192.168.1.0/24")->broadcast(), 0xC0A801FFu);
  // Refused in turn: host bits set, prefix above 32, a leading zero, no slash, an empty prefix and
  // a sign.
  for (const char* text : {"192.168.1.1/24", "192.168.1.0/33", "192.168.1.0/024", "192.168.1.0", "192.168.1.0/",
                           "192.168.1.0/-1"}) {
    EXPECT_FALSE(parse_subnet(text)) << text;
  }
}

}  // namespace
}  // namespace talvex::peers::reconnect_wire
