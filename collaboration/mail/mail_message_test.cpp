/*
 * Checks the message builder against an exact byte fixture and against its folding and refusal
 * rules. The fixture pins the whole output of build_mail_message. The other tests decode or unfold
 * header_line output and compare it with the input, so they hold whatever split points the encoder
 * picks.
 */
#include "collaboration/mail/mail_message.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/text.h"

namespace talvex::collaboration {
namespace {

TEST(MailMessage, NoticeBytesMatchTheFixture) {
  const std::string built = build_mail_message({{"From", "talvex@example.com"},
                                                {"To", "owner@example.com"},
                                                {"Subject", "[Talvex] 업무방 요약 저장 알림"},
                                                {"Message-ID", message_id("tvx-summary-7")}},
                                               "요약\n결정: 없음\r\n.\n");
  // The 39-byte subject fills one encoded word exactly, giving one 52-character Base64 run; the
  // body's LF, CRLF and LF all reach the Base64 as CRLF.
  const std::string expected =
      "From: talvex@example.com\r\n"
      "To: owner@example.com\r\n"
      "Subject: =?utf-8?b?W1RhbHZleF0g7JeF66y067CpIOyalOyVvSDsoIDsnqUg7JWM66a8?=\r\n"
      "Message-ID: <tvx-summary-7@talvex.localdomain>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=\"utf-8\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "7JqU7JW9DQrqsrDsoJU6IOyXhuydjA0KLg0K\r\n";
  EXPECT_EQ(built, expected);
}

// Decodes a folded header of encoded words back to its text.
std::string decode_words(const std::string& line, std::size_t* longest) {
  // Concatenates the payload of every encoded word in order and reports the longest word with its
  // delimiters; 10 is the length of the opening delimiter.
  std::string text;
  *longest = 0;
  std::size_t at = 0;
  while ((at = line.find("=?utf-8?b?", at)) != std::string::npos) {
    const std::size_t end = line.find("?=", at + 10);
    *longest = std::max(*longest, end + 2 - at);
    // The decode result is dereferenced unchecked, so every word under test must hold decodable
    // Base64.
    text += *base64_decode(line.substr(at + 10, end - at - 10));
    at = end + 2;
  }
  return text;
}

TEST(MailMessage, LongKoreanSubjectsSplitIntoShortWordsOnCharacterBoundaries) {
  std::string subject;
  // Each repeat is 10 bytes, two Hangul syllables and one four-byte emoji, so the first 39-byte
  // budget falls inside an emoji and backs up to 36; 400 bytes in all force several words.
  for (int i = 0; i < 40; ++i) subject += "요약🙂";
  const std::string line = header_line("Subject", subject);
  std::size_t longest = 0;
  EXPECT_EQ(decode_words(line, &longest), subject);
  EXPECT_LE(longest, 75u);
  std::size_t start = 0;
  // Every physical line is checked, the last one included, because header_line ends it with CRLF.
  for (std::size_t end; (end = line.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_LE(end - start, 76u);
    // Every word decodes on its own to whole characters.
    std::size_t ignored = 0;
    // Decoding one line on its own proves that no word split a character across words.
    EXPECT_TRUE(is_valid_utf8(decode_words(line.substr(start, end - start), &ignored)));
  }
}

TEST(MailMessage, LongRecipientListsFoldBetweenAddresses) {
  std::string to;
  // Eight 19-character addresses cannot share one 76-character line after "To: ", so at least one
  // fold must appear.
  for (int i = 0; i < 8; ++i) to += (i ? ", " : "") + std::string("person") + std::to_string(i) + "@example.com";
  const std::string line = header_line("To", to);
  EXPECT_NE(line.find(",\r\n "), std::string::npos);
  std::string unfolded = line;
  // Removing each CRLF before a space undoes the folding; the result must equal the input because
  // folded_addresses writes ", " between addresses.
  for (std::size_t at; (at = unfolded.find("\r\n ")) != std::string::npos;) unfolded.erase(at, 2);
  EXPECT_EQ(unfolded, "To: " + to + "\r\n");
}

TEST(MailMessage, MessageIdsStayOnOneUnencodedLineHoweverLong) {
  const std::string digest_id(64, 'a');
  for (const std::string& local : std::vector<std::string>{"tvx-summary-7", "talvex-digest-" + digest_id,
                                                           "tvx-summary-0f8fad5b-d9cb-469f-a165-70867728950e",
                                                           std::string(900, 'x')}) {
    const std::string id = message_id(local);
    EXPECT_EQ(header_line("Message-ID", id), "Message-ID: " + id + "\r\n") << local;
  }
  // This line is 111 characters, past the width at which any other plain header would be encoded,
  // yet it stays whole.
  EXPECT_GT(header_line("Message-ID", message_id("talvex-digest-" + digest_id)).size(), 78u);
  // Nothing can stand in a message id that would need encoding or spill over a line.
  for (const std::string& bad : std::vector<std::string>{"<요약@talvex.localdomain>", "<a b@talvex.localdomain>",
                                                         message_id(std::string(986, 'x'))}) {
    EXPECT_THROW(header_line("Message-ID", bad), std::invalid_argument) << bad;
  }
}

TEST(MailMessage, HeaderTextThatCouldInjectHeadersIsRefused) {
  // CR, LF and NUL are control characters and a lone 0xff is not UTF-8, so each must throw.
  for (const std::string& value : std::vector<std::string>{"a\r\nBcc: x@y", "a\nb", "a\rb", std::string("a\0b", 3), "\xff"}) {
    EXPECT_THROW(header_line("Subject", value), std::invalid_argument);
  }
  EXPECT_THROW(header_line("To", "소유자@example.com"), std::invalid_argument);
  // A single address is never folded, so this 1015-character line hits the 998-octet limit.
  EXPECT_THROW(header_line("To", std::string(999, 'a') + "@example.com"), std::invalid_argument);
  EXPECT_THROW(header_line("Bad Name", "x"), std::invalid_argument);
  EXPECT_THROW(header_line("", "x"), std::invalid_argument);
}

}  // namespace
}  // namespace talvex::collaboration
