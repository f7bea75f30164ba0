#include "peers/peer_bootstrap.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "peers/bootstrap_derivation.h"
#include "peers/peer_test_support.h"

namespace talvex::peers {
namespace {

TEST(ConnectionNumber, ParsesPrivateAddressesInEitherHexCase) {
  struct Case {
    std::string number;
    std::string host;
    std::string password;
  };
  const std::vector<Case> cases{
      {"0A000001-1234-5678", "10.0.0.1", "12345678"},
      {"0a000001-0000-0042", "10.0.0.1", "00000042"},
      {"C0A80114-9999-0000", "192.168.1.20", "99990000"},
      {"c0a8FFfe-0101-0101", "192.168.255.254", "01010101"},
      {"AC100000-1111-2222", "172.16.0.0", "11112222"},
      {"AC1FFFFF-1111-2222", "172.31.255.255", "11112222"},
      {"0AFFFFFF-1111-2222", "10.255.255.255", "11112222"},
  };
  for (const auto& c : cases) {
    const ConnectionNumber parsed = parse_connection_number(c.number);
    EXPECT_EQ(parsed.host, c.host) << c.number;
    EXPECT_EQ(parsed.password, c.password) << c.number;
  }
  EXPECT_EQ(format_connection_number("10.0.0.1", "12345678"), "0A000001-1234-5678");
  EXPECT_EQ(format_connection_number("192.168.1.20", "00000042"), "C0A80114-0000-0042");
}

TEST(ConnectionNumber, RefusesOverlayPublicAndMalformedNumbers) {
  const std::vector<Json> refused{
      "64400001-1234-5678",   // 100.64.0.1: the overlay range is never used here
      "647FFFFF-1234-5678",   // 100.127.255.255
      "08080808-1234-5678",   // 8.8.8.8
      "7F000001-1234-5678",   // loopback
      "AC200000-1234-5678",   // 172.32.0.0, just past 172.16/12
      "C0A90000-1234-5678",   // 192.169.0.0
      "0A000001-123-45678",
      "0A00001-1234-56789",
      "0A000001 1234 5678",
      "0A000001-12a4-5678",
      "0A000001-1234-5678 ",
      "+A000001-1234-5678",
      "0x000001-1234-5678",
      "0A000001-１２３４-5678",
      "",
      12345678,
      nullptr,
  };
  for (const auto& value : refused) {
    expect_code([&] { parse_connection_number(value); }, "PEER_BOOTSTRAP_INVALID", 400, "The pairing data is invalid.");
  }
}

TEST(BootstrapBase64, AcceptsOnlyTheCanonicalPaddedText) {
  const std::string bytes33(33, '\x5a');
  const std::string canonical = base64_encode(bytes33);
  EXPECT_EQ(bootstrap_base64(canonical, 33), bytes33);
  EXPECT_EQ(bootstrap_base64(base64_encode("ab"), std::nullopt), "ab");

  const std::string with_tail = base64_encode(std::string(32, '\xfb'));  // ends "+/s=" style text
  ASSERT_EQ(with_tail.back(), '=');
  std::string url_safe = with_tail;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  ASSERT_NE(url_safe, with_tail);
  std::string non_canonical_bits = base64_encode("a");  // "YQ=="
  non_canonical_bits[1] = 'R';                          // "YR==" decodes to "a" as well

  struct Case {
    std::string name;
    Json value;
    std::optional<std::size_t> exact;
  };
  const std::vector<Case> refused{
      {"missing padding", with_tail.substr(0, with_tail.size() - 1), 32},
      {"line break", canonical.substr(0, 20) + "\n" + canonical.substr(20), 33},
      {"CRLF at the end", canonical + "\r\n", 33},
      {"space", " " + canonical, 33},
      {"URL-safe alphabet", url_safe, 32},
      {"stray bits", non_canonical_bits, std::nullopt},
      {"not a string", 33, std::nullopt},
      {"32 bytes for 33", base64_encode(std::string(32, 'a')), 33},
      {"34 bytes for 33", base64_encode(std::string(34, 'a')), 33},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    expect_code([&] { bootstrap_base64(c.value, c.exact); }, "PEER_BOOTSTRAP_INVALID");
  }
  // Each refused text differs from an accepted one only in the rule it breaks.
  EXPECT_EQ(bootstrap_base64(with_tail, 32).size(), 32u);
  // The byte limit, and at most twice it in characters.
  EXPECT_EQ(bootstrap_base64(base64_encode(std::string(48, 'a')), std::nullopt, 48).size(), 48u);
  expect_code([&] { bootstrap_base64(base64_encode(std::string(49, 'a')), std::nullopt, 48); },
              "PEER_BOOTSTRAP_INVALID");
  expect_code([&] { bootstrap_base64(std::string(20, 'A'), std::nullopt, 9); }, "PEER_BOOTSTRAP_INVALID");
}

}  // namespace
}  // namespace talvex::peers
