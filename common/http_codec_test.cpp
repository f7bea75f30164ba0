/*
 * Tests the HTTP/1.x head codec: request heads are parsed both in one call and by feeding a
 * RequestHeadReader piece by piece; response heads are written and parsed; and HTTP dates are
 * formatted. Each test fixes one of three outcomes for a given input: complete, needs more bytes,
 * or failed with a given status (400, 414, 431, 505). Completed parses also report how many bytes
 * the head took, so the caller can read the body that follows. Limits from HeadLimits and the
 * response parser's byte bound are checked at their exact edges.
 */
#include "common/http_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace talvex::http {
namespace {

using State = RequestHeadReader::State;

// Two Host lines with different case check that lookups ignore case and keep every occurrence in
// order. They also check that values are trimmed of spaces and tabs: "  localhost:8765 \t" becomes
// "localhost:8765".
TEST(RequestHead, ParsesLineAndEveryHeaderOccurrenceInOrder) {
  const std::string text =
      "POST /api/execute HTTP/1.1\r\n"
      "Host: 127.0.0.1:8765\r\n"
      "host:  localhost:8765 \t\r\n"
      "Content-Length: 2\r\n"
      "X-Empty:\r\n"
      "\r\n"
      "{}";
  ParsedHead parsed = parse_request_head(text);
  ASSERT_EQ(parsed.state, State::kComplete);
  EXPECT_EQ(parsed.consumed, text.size() - 2);  // the body is left to the caller
  EXPECT_EQ(parsed.head.method, "POST");
  EXPECT_EQ(parsed.head.target, "/api/execute");
  EXPECT_EQ(parsed.head.version_minor, 1);
  EXPECT_EQ(parsed.head.count("HOST"), 2u);
  EXPECT_EQ(parsed.head.values("Host"),
            (std::vector<std::string>{"127.0.0.1:8765", "localhost:8765"}));
  EXPECT_EQ(parsed.head.first("content-length"), "2");
  // A header with an empty value is present and gives "", unlike an absent header, which gives
  // nullopt.
  EXPECT_EQ(parsed.head.first("x-empty"), "");
  EXPECT_EQ(parsed.head.first("Origin"), std::nullopt);
  // Four entries: two Host, Content-Length and X-Empty. Each header line keeps its own entry, so
  // the two Host lines are not merged.
  ASSERT_EQ(parsed.head.headers.size(), 4u);
  EXPECT_EQ(parsed.head.headers[1].name, "host");  // names kept as sent
}

// The loop offers one byte at a time and only while the reader still needs more. Once the blank
// line ends the head, no byte of "NEXT" is offered. The sum of feed() results must equal the
// head's length exactly.
TEST(RequestHead, ByteAtATimeFeedingGivesTheSameHeadAndStopsAtItsEnd) {
  const std::string text = "GET / HTTP/1.1\r\nHost: a\r\n\r\nNEXT";
  RequestHeadReader reader;
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size() && reader.state() == State::kNeedMore; ++i) {
    used += reader.feed(std::string_view(text).substr(i, 1));
  }
  ASSERT_EQ(reader.state(), State::kComplete);
  EXPECT_EQ(used, text.size() - 4);
  // A completed reader takes no further bytes and reports 0 consumed.
  EXPECT_EQ(reader.feed("more"), 0u);
  EXPECT_EQ(reader.head().first("host"), "a");
}

// None of these inputs has the blank line that ends a head. A lone trailing "\r" still counts as
// unfinished because a "\n" may follow.
TEST(RequestHead, IncompleteHeadNeedsMore) {
  for (const char* text : {"", "GET / HTTP/1.1", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nA: b\r",
                           "GET / HTTP/1.1\r\nA: b\r\n"}) {
    EXPECT_EQ(parse_request_head(text).state, State::kNeedMore) << text;
  }
}

// Empty lines before the request line are skipped. HTTP/1.0 gives version_minor 0.
TEST(RequestHead, LeadingEmptyLinesAreSkipped) {
  ParsedHead parsed = parse_request_head("\r\n\r\nGET /x HTTP/1.0\r\n\r\n");
  ASSERT_EQ(parsed.state, State::kComplete);
  EXPECT_EQ(parsed.head.target, "/x");
  EXPECT_EQ(parsed.head.version_minor, 0);
}

// Each case breaks one rule of the request line or header grammar. Only a major version other than
// 1 gives 505; all the others give 400.
TEST(RequestHead, MalformedHeadsAreRefusedWithTheirStatus) {
  struct Case {
    const char* name;
    std::string text;
    int status;
  };
  // The NUL case passes an explicit length of 27 so the string keeps the NUL and the bytes after
  // it. The escape case splits the literal so "c" is not read as part of the hex escape.
  const std::vector<Case> cases = {
      {"two words", "GET /\r\n\r\n", 400},
      {"four words", "GET / x HTTP/1.1\r\n\r\n", 400},
      {"double space", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", 400},
      {"control byte in target", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), 400},
      {"DEL in target", "GET /a\x7f HTTP/1.1\r\n\r\n", 400},
      {"bad version", "GET / HTTP/1\r\n\r\n", 400},
      {"lower-case version", "GET / http/1.1\r\n\r\n", 400},
      {"version two", "GET / HTTP/2.0\r\n\r\n", 505},
      {"bare line feed", "GET / HTTP/1.1\nHost: a\n\n", 400},
      {"bare carriage return", "GET / HTTP/1.1\rHost: a\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"empty header name", "GET / HTTP/1.1\r\n: a\r\n\r\n", 400},
      {"folded continuation", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 27), 400},
      {"escape in value", "GET / HTTP/1.1\r\nA: b\x1b" "c\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    ParsedHead parsed = parse_request_head(c.text);
    EXPECT_EQ(parsed.state, State::kFailed) << c.name;
    EXPECT_EQ(parsed.error.status, c.status) << c.name;
  }
}

// Tabs and bytes of 0x80 and above inside a value are kept unchanged. Percent escapes in the
// target are accepted.
TEST(RequestHead, ValueBytesAboveAsciiAndTabsAreKept) {
  ParsedHead parsed = parse_request_head("GET /%C3%A9 HTTP/1.1\r\nX: a\tb \xc3\xa9\r\n\r\n");
  ASSERT_EQ(parsed.state, State::kComplete);
  EXPECT_EQ(parsed.head.first("x"), "a\tb \xc3\xa9");
}

// Limits count the line without its CRLF. "GET  HTTP/1.1" is 13 bytes, so the target is 19 bytes
// and the request line is exactly 32. "A: " plus 13 bytes is exactly 16. One byte more gives 414
// for the request line and 431 for a header line.
TEST(RequestHeadLimits, RequestLineAndHeaderLineLimitsAreExact) {
  HeadLimits limits;
  limits.max_request_line = 32;
  limits.max_header_line = 16;
  const std::string at_limit_target(32 - std::string("GET  HTTP/1.1").size(), 'a');
  std::string fits = "GET " + at_limit_target + " HTTP/1.1\r\n" + "A: " + std::string(13, 'b') +
                     "\r\n\r\n";
  EXPECT_EQ(parse_request_head(fits, limits).state, State::kComplete);

  std::string long_line = "GET " + at_limit_target + "a HTTP/1.1\r\n\r\n";
  ParsedHead refused = parse_request_head(long_line, limits);
  EXPECT_EQ(refused.state, State::kFailed);
  EXPECT_EQ(refused.error.status, 414);

  std::string long_header = "GET / HTTP/1.1\r\nA: " + std::string(14, 'b') + "\r\n\r\n";
  refused = parse_request_head(long_header, limits);
  EXPECT_EQ(refused.state, State::kFailed);
  EXPECT_EQ(refused.error.status, 431);
}

TEST(RequestHeadLimits, LimitFailsBeforeTheLineEnds) {
  // An endless line must fail as soon as it passes the limit, not buffer forever.
  HeadLimits limits;
  limits.max_request_line = 100;
  RequestHeadReader reader(limits);
  std::size_t used = reader.feed(std::string(1000, 'a'));
  EXPECT_EQ(reader.state(), State::kFailed);
  // 101 is the limit of 100 plus the one byte that shows the line is over it. The other 899 bytes
  // are left unread.
  EXPECT_EQ(used, 101u);
}

// With default limits, 100 header lines pass and the 101st fails with 431.
TEST(RequestHeadLimits, AtMostOneHundredHeaders) {
  auto request = [](int n) {
    std::string text = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < n; ++i) text += "X-" + std::to_string(i) + ": v\r\n";
    return text + "\r\n";
  };
  ParsedHead ok = parse_request_head(request(100));
  ASSERT_EQ(ok.state, State::kComplete);
  EXPECT_EQ(ok.head.headers.size(), 100u);
  ParsedHead refused = parse_request_head(request(101));
  EXPECT_EQ(refused.state, State::kFailed);
  EXPECT_EQ(refused.error.status, 431);
}

// HTTP/1.1 keeps the connection by default and HTTP/1.0 closes it. Connection options match
// regardless of case, and "close" anywhere in the list wins over "keep-alive".
TEST(RequestHead, KeepAliveFollowsVersionAndConnectionOptions) {
  struct Case {
    const char* text;
    bool keep;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    ParsedHead parsed = parse_request_head(c.text);
    ASSERT_EQ(parsed.state, State::kComplete) << c.text;
    EXPECT_EQ(parsed.head.keep_alive(), c.keep) << c.text;
  }
}

// The reason phrase comes from the status code. Fields keep the given order, and an empty list
// gives only the status line and the blank line.
TEST(ResponseHead, WritesStatusLineAndFieldsInOrder) {
  EXPECT_EQ(write_response_head(200, {{"Server", "Talvex/1"}, {"Content-Length", "2"}}),
            "HTTP/1.1 200 OK\r\nServer: Talvex/1\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(write_response_head(415, {}), "HTTP/1.1 415 Unsupported Media Type\r\n\r\n");
}

// A CR/LF in a value, a space in a name or a NUL in a value throws instead of writing bytes that
// would form extra header lines.
TEST(ResponseHead, RefusesFieldsThatWouldSplitTheResponse) {
  EXPECT_THROW(write_response_head(200, {{"X", "a\r\nSet-Cookie: b"}}), std::invalid_argument);
  EXPECT_THROW(write_response_head(200, {{"X Y", "a"}}), std::invalid_argument);
  EXPECT_THROW(write_response_head(200, {{"X", std::string("a\0b", 3)}}), std::invalid_argument);
}

// The input is seconds since the epoch. The fraction is truncated, not rounded, so .9 still gives
// 09 seconds.
TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(1781505429.9), "Mon, 15 Jun 2026 06:37:09 GMT");
}

}  // namespace
}  // namespace talvex::http

using talvex::http::parse_response_head;
using talvex::http::ParsedResponseHead;

// The status comes from the first line and the reason phrase may be absent (204). Lookups ignore
// case, trailing spaces are trimmed, and consumed stops after the blank line, leaving "body". Bad
// protocol names, HTTP/2, non-digit or four-digit statuses, lines without a colon, names with
// spaces and control bytes in values all fail.
TEST(ResponseHead, ParsesStatusAndFieldsAndIsBounded) {
  const auto parsed = parse_response_head("HTTP/1.1 200 OK\r\nContent-Type: a/b \r\nX: 1\r\nx: 2\r\n\r\nbody");
  ASSERT_EQ(parsed.state, ParsedResponseHead::State::kComplete);
  EXPECT_EQ(parsed.head.status, 200);
  EXPECT_EQ(parsed.head.first("content-type"), "a/b");
  EXPECT_EQ(parsed.head.count("X"), 2u);
  EXPECT_EQ(parsed.consumed, std::string("HTTP/1.1 200 OK\r\nContent-Type: a/b \r\nX: 1\r\nx: 2\r\n\r\n").size());
  EXPECT_EQ(parse_response_head("HTTP/1.1 204\r\n\r\n").head.status, 204);
  EXPECT_EQ(parse_response_head("HTTP/1.1 200 OK\r\n").state, ParsedResponseHead::State::kNeedMore);
  for (const char* bad : {"NOPE\r\n\r\n", "HTTP/2 200 OK\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n", "HTTP/1.1 2000\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nX: a\x01\r\n\r\n"}) {
    EXPECT_EQ(parse_response_head(bad).state, ParsedResponseHead::State::kFailed) << bad;
  }
  // A head that has not ended within its bound is refused rather than read on.
  const std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(100, 'a');
  // The second argument bounds the unfinished head. At 64 bytes the head has passed it and fails;
  // at 4096 the same text only needs more.
  EXPECT_EQ(parse_response_head(endless, 64).state, ParsedResponseHead::State::kFailed);
  EXPECT_EQ(parse_response_head(endless, 4096).state, ParsedResponseHead::State::kNeedMore);
}
