/*
 * Unit tests for the shared text helpers and value rules: UTF-8 validation, decoding, encoding and
 * prefixes, the Python-compatible white-space set with blank and strip, and the text and integer
 * rules with their exact BrokerError code, message and status. Most tests are table driven: each
 * row pairs an input with its expected outcome and a loop checks every row, so new coverage means
 * a new row. The rule tests pass the fixed labels "name" and "count", so the expected messages
 * embed those words.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "common/errors.h"

namespace talvex {
namespace {

// Each byte string goes through both is_valid_utf8 and decode_utf8, so the two must agree:
// decode_utf8 yields a value exactly when validation passes. The rows cover the edges of every
// encoding length, the surrogate gap and the U+10FFFF ceiling.
TEST(Utf8, ValidationRefusesOverlongsSurrogatesAndOutOfRange) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC2\x80", true},                       // U+0080, smallest two-byte form
      {"\xE0\xA0\x80", true},                   // U+0800
      {"\xED\x9F\xBF", true},                   // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},                   // U+E000, just above them
      {"\xF0\x90\x80\x80", true},               // U+10000
      {"\xF4\x8F\xBF\xBF", true},               // U+10FFFF
      {std::string("a\0b", 3), true},           // NUL is valid UTF-8
      {"\xC0\x80", false},                      // overlong NUL
      {"\xC1\xBF", false},                      // overlong
      {"\xE0\x9F\xBF", false},                  // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false},              // overlong four-byte
      {"\xED\xA0\x80", false},                  // U+D800 encoded
      {"\xED\xBF\xBF", false},                  // U+DFFF encoded
      {"\xED\xA0\xBD\xED\xB8\x80", false},      // surrogate pair encoded as CESU-8
      {"\xF4\x90\x80\x80", false},              // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},                          // lone continuation
      {"\xE2\x82", false},                      // truncated
      {"\xF0\x9F\x98", false},
      {"\xC3\x28", false},                      // bad continuation
  };
  // PrintToString is streamed into each expectation so a failure names the row's bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(decode_utf8(c.bytes).has_value(), c.valid) << testing::PrintToString(c.bytes);
  }
}

// Round trip: the four-code-point string is counted, decoded, re-encoded to the same bytes and cut
// at code-point boundaries.
TEST(Utf8, CountsDecodesAndEncodesCodePoints) {
  const std::string text = "a\xC3\xA9\xED\x95\x9C\xF0\x9F\x98\x80";  // a é 한 😀
  EXPECT_EQ(code_point_length(text), 4u);
  const auto cps = decode_utf8(text);
  ASSERT_TRUE(cps);
  EXPECT_EQ(*cps, (std::u32string{U'a', 0xE9, 0xD55C, 0x1F600}));
  EXPECT_EQ(encode_utf8(*cps), text);
  EXPECT_EQ(utf8_prefix(text, 0), "");
  // A prefix of 3 code points keeps 1 + 2 + 3 = 6 bytes and never splits the four-byte character;
  // asking for more code points than exist returns the whole text.
  EXPECT_EQ(utf8_prefix(text, 3), "a\xC3\xA9\xED\x95\x9C");
  EXPECT_EQ(utf8_prefix(text, 4), text);
  EXPECT_EQ(utf8_prefix(text, 100), text);
  // Code points without a UTF-8 form never produce invalid bytes.
  EXPECT_EQ(encode_utf8(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UnicodeSpace, MatchesPythonIsspaceExactly) {
  const std::set<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                                       0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                       0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                       0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Every code point from 0 to 0x10FFFF is checked, surrogates included, so is_unicode_space must
  // be true for exactly the listed set and false elsewhere; ASSERT stops at the first mismatch and
  // prints it in hex.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    ASSERT_EQ(is_unicode_space(cp), expected.count(cp) == 1) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

// is_blank and strip_unicode must use the same multi-byte white-space set as is_unicode_space, not
// only ASCII spaces.
TEST(UnicodeSpace, BlankAndStripUseTheWholeSet) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n\x0b\x0c\x1c"));
  EXPECT_TRUE(is_blank("\xC2\x85\xC2\xA0\xE3\x80\x80\xE2\x80\xA9"));  // U+0085 U+00A0 U+3000 U+2029
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));                              // U+200B is not white space
  // An invalid byte counts as content, so text holding one is never blank.
  EXPECT_FALSE(is_blank(" \xFF "));                                    // an invalid byte is not blank

  EXPECT_EQ(strip_unicode("\xE3\x80\x80 a b\xC2\xA0\n"), "a b");
  EXPECT_EQ(strip_unicode("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");
  EXPECT_EQ(strip_unicode(" \t "), "");
  // Stripping removes only white-space code points; the bytes of a non-space multi-byte character
  // are not mistaken for white space.
  EXPECT_EQ(strip_unicode("\xED\x95\x9C"), "\xED\x95\x9C");
}

// One text_rule row: the value, the maximum passed in, and the expected message, or nullptr when
// the rule must accept and return the value.
struct RuleCase {
  Json value;
  std::size_t maximum;
  const char* error;  // nullptr: accepted
};

TEST(TextRule, RefusesEachFaultWithItsMessage) {
  const std::string hangul = "\xED\x95\x9C";
  std::string max_hangul;
  // 160 three-byte code points make 480 bytes; the rule must accept this at maximum 160, showing
  // the limit counts code points, and refuse one more.
  for (int i = 0; i < 160; ++i) max_hangul += hangul;
  const RuleCase cases[] = {
      {Json(5), 160, "Invalid name."},
      {Json(nullptr), 160, "Invalid name."},
      {Json(true), 160, "Invalid name."},
      {Json::array({"a"}), 160, "Invalid name."},
      {Json(""), 160, "Invalid name."},
      {Json(" \xE3\x80\x80 "), 160, "Invalid name."},                       // only white space
      {Json(max_hangul), 160, nullptr},                                      // counted in code points
      {Json(max_hangul + hangul), 160, "Invalid name."},
      {Json("abcd"), 3, "Invalid name."},
      {Json("abc"), 3, nullptr},
      {Json("a\tb"), 160, "Invalid name."},
      {Json("a\nb"), 160, "Invalid name."},
      {Json("a\x1f"), 160, "Invalid name."},
      {Json(std::string("a\0b", 3)), 160, "Invalid name."},
      {Json("a\x7f"), 160, nullptr},                                         // 127 is not below 32
      {Json("a\xED\xA0\x80"), 160, "Invalid name encoding."},                // lone surrogate
      {Json("ok\xFF"), 160, "Invalid name encoding."},
      {Json("\x01\xFF"), 160, "Invalid name."},                              // control checked first
      {Json("\xFF\xFF\xFF\xFF"), 3, "Invalid name."},                        // length checked first
  };
  for (const auto& c : cases) {
    // Dumping with error_handler_t::replace keeps the trace from throwing on rows that hold
    // invalid UTF-8.
    SCOPED_TRACE(testing::PrintToString(c.value.dump(-1, ' ', false, Json::error_handler_t::replace)));
    if (c.error == nullptr) {
      EXPECT_EQ(text_rule(c.value, "name", c.maximum), c.value.get<std::string>());
      continue;
    }
    // A refused row must throw BrokerError with code invalid_argument, status 400 and exactly the
    // expected message; returning normally is reported as a failure.
    try {
      text_rule(c.value, "name", c.maximum);
      ADD_FAILURE() << "accepted";
    } catch (const BrokerError& e) {
      EXPECT_EQ(e.code(), "invalid_argument");
      EXPECT_EQ(e.message(), c.error);
      EXPECT_EQ(e.status(), 400);
    }
  }
}

// The rule validates but never trims, so padding stays in the returned value; without a maximum
// argument the limit is 160 code points, so 161 ASCII characters throw.
TEST(TextRule, ReturnsTheValueUntrimmedAndDefaultsTo160) {
  EXPECT_EQ(text_rule(Json("  padded  "), "name"), "  padded  ");
  EXPECT_NO_THROW(text_rule(Json(std::string(160, 'x')), "name"));
  EXPECT_THROW(text_rule(Json(std::string(161, 'x')), "name"), BrokerError);
}

TEST(IntegerRule, AcceptsOnlyExactIntegersInRange) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    Json value;
    std::int64_t low, high;
    bool ok;
  };
  // Rows check both range ends, refuse bool, every double including 1.0, strings and null, and
  // probe the 64-bit edges: unsigned values pass only up to INT64_MAX, and integers beyond 64 bits
  // from make_big_integer are refused in either sign.
  const Case cases[] = {
      {Json(1), 1, 10, true},
      {Json(10), 1, 10, true},
      {Json(0), 1, 10, false},
      {Json(11), 1, 10, false},
      {Json(-5), -5, 5, true},
      {Json(true), 0, 10, false},
      {Json(false), 0, 10, false},
      {Json(1.0), 0, 10, false},
      {Json(2.5), 0, 10, false},
      {Json("5"), 0, 10, false},
      {Json(nullptr), 0, 10, false},
      {Json(kMax), 0, kMax, true},
      {Json(kMin), kMin, kMax, true},
      {Json(std::numeric_limits<std::uint64_t>::max()), 0, kMax, false},
      {Json(static_cast<std::uint64_t>(kMax)), 0, kMax, true},
      {make_big_integer("92233720368547758080"), 0, kMax, false},
      {make_big_integer("-92233720368547758080"), kMin, kMax, false},
  };
  for (const auto& c : cases) {
    // Values from make_big_integer report is_binary, so they get a fixed label instead of a dump.
    SCOPED_TRACE(c.value.is_binary() ? "big integer" : c.value.dump());
    if (c.ok) {
      EXPECT_EQ(integer_rule(c.value, "count", c.low, c.high), c.value.get<std::int64_t>());
      continue;
    }
    try {
      integer_rule(c.value, "count", c.low, c.high);
      ADD_FAILURE() << "accepted";
    } catch (const BrokerError& e) {
      EXPECT_EQ(e.code(), "invalid_argument");
      EXPECT_EQ(e.status(), 400);
      // The message is built from the range arguments, so each refused row expects its own bounds,
      // e.g. "count must be an integer from 1 to 10.".
      EXPECT_EQ(e.message(), "count must be an integer from " + std::to_string(c.low) + " to " +
                                 std::to_string(c.high) + ".");
    }
  }
}

}  // namespace
}  // namespace talvex
