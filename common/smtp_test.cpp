#include "common/smtp.h"

#include <gtest/gtest.h>

namespace talvex::smtp {
namespace {

TEST(SmtpData, LineEndsAreNormalisedAndDotsStuffedSoTheTextCannotEndTheData) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\r\nb", "a\r\nb\r\n.\r\n"},
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {"a\rb", "a\r\nb\r\n.\r\n"},
      {"x\r\n.\r\nQUIT\r\n", "x\r\n..\r\nQUIT\r\n.\r\n"},
      {"x\r.\rRSET", "x\r\n..\r\nRSET\r\n.\r\n"},
      {".start", "..start\r\n.\r\n"},
      {"", ".\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_section(c.in), c.out) << c.in;
}

TEST(SmtpData, EnvelopeAddressesThatWouldChangeTheCommandAreRefused) {
  EXPECT_TRUE(valid_envelope_address("a@example.com"));
  for (const std::string& bad : std::vector<std::string>{"", "a b@x", "a@x>\r\nRCPT TO:<b@y", "a@x\n", "<a@x>", std::string("a\0@x", 4),
                          std::string(321, 'a')}) {
    EXPECT_FALSE(valid_envelope_address(bad)) << bad;
  }
}

TEST(SmtpConnect, ClosedPortIsARefusedConnection) {
  TlsContext tls;
  // Port 1 on loopback has no listener on a test machine.
  try {
    SmtpConnection c("127.0.0.1", 1, SmtpConnection::Security::kStartTls, tls, std::chrono::seconds(5));
    FAIL() << "connected";
  } catch (const SmtpError& e) {
    EXPECT_EQ(e.kind(), FailureKind::kConnectionRefused) << e.what();
  }
}

}  // namespace
}  // namespace talvex::smtp
