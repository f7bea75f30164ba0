/*
 * Checks the crypto helpers against fixed digest and Base64 vectors and against the shapes the
 * generators promise: token and id length and alphabet, UUID version and variant digits, and
 * uniqueness over a few hundred draws. The Base64 tests round-trip every input length from 0 to 64
 * in both forms, and list malformed texts that the strict decoder and base64_is_strict must both
 * refuse.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace talvex {
namespace {

// True when every character of text occurs in alphabet; an empty text passes.
bool all_in(std::string_view text, std::string_view alphabet) {
  return text.find_first_not_of(alphabet) == std::string_view::npos;
}

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(Digest, Sha256AndHmacMatchKnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_raw("abc").size(), 32u);
  // Ties the raw and hex forms together: the hex digest is the raw one passed through hex_lower.
  EXPECT_EQ(hex_lower(sha256_raw("abc")), sha256_hex("abc"));
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is a real key, not "reuse the previous one".
  EXPECT_EQ(hmac_sha256_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(hmac_sha256_raw("Jefe", "what do ya want for nothing?").size(), 32u);
}

TEST(ConstantTimeEqual, ComparesBytesAndLengths) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("token", "token"));
  EXPECT_FALSE(constant_time_equal("token", "tokem"));
  EXPECT_FALSE(constant_time_equal("token", "token2"));
  EXPECT_FALSE(constant_time_equal("", "x"));
  // Built with an explicit length so the embedded zero byte is part of the value; the comparison
  // must use the stored sizes and not stop at a zero.
  EXPECT_TRUE(constant_time_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Hex, RoundTripsAndRefusesMalformedText) {
  const std::string bytes("\x00\x01\x7f\x80\xff", 5);
  EXPECT_EQ(hex_lower(bytes), "00017f80ff");
  EXPECT_EQ(hex_decode("00017f80ff"), bytes);
  // Upper-case input decodes to the same bytes, though hex_lower only ever emits lower case.
  EXPECT_EQ(hex_decode("00017F80FF"), bytes);
  EXPECT_EQ(hex_decode(""), "");
  // An odd length, a non-hex digit and a 0x prefix are each refused.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_FALSE(hex_decode("0x"));
}

TEST(RandomValues, TokensAreSixtyFourUrlSafeCharactersAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string token = new_token();
    ASSERT_EQ(token.size(), 64u);
    ASSERT_TRUE(all_in(token, kUrlAlphabet)) << token;
    // 64 symbols carry 384 bits, exactly 48 bytes, so decoding must give back the full random
    // draw.
    ASSERT_EQ(base64url_decode_unpadded(token).value().size(), 48u);
    ASSERT_TRUE(seen.insert(token).second);
  }
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(37).size(), 37u);
  // Two 32-byte draws match only with negligible probability, so equality here points at a broken
  // random source.
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(RandomValues, IdsAndUuidsHaveTheirForms) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_url_safe_id32();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_TRUE(all_in(id, kUrlAlphabet)) << id;

    const std::string hex = new_uuid_hex();
    ASSERT_TRUE(is_uuid_hex(hex)) << hex;
    // Hex digit 12 is the high nibble of byte 6, which format_uuid_hex forces to 4; digit 16 is
    // the high nibble of byte 8, whose top bits 10 allow only 8 to b.
    EXPECT_EQ(hex[12], '4') << hex;  // version 4
    EXPECT_NE(std::string_view("89ab").find(hex[16]), std::string_view::npos) << hex;  // RFC variant

    const std::string dashed = new_uuid_hyphenated();
    ASSERT_TRUE(is_uuid_hyphenated(dashed)) << dashed;
    // The same digits sit two and three places later in the dashed form, shifted by the dashes at
    // 8 and 13, and at 18.
    EXPECT_EQ(dashed[14], '4') << dashed;
    EXPECT_NE(std::string_view("89ab").find(dashed[19]), std::string_view::npos) << dashed;
    ASSERT_TRUE(seen.insert(hex).second);
    ASSERT_TRUE(seen.insert(dashed).second);
  }
}

TEST(RandomValues, UuidCheckersRefuseOtherForms) {
  EXPECT_TRUE(is_uuid_hex("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_uuid_hex("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(is_uuid_hex("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(is_uuid_hex("0123456789abcdef0123456789abcdeg"));
  EXPECT_TRUE(is_uuid_hyphenated("01234567-89ab-4def-8123-456789abcdef"));
  EXPECT_FALSE(is_uuid_hyphenated("01234567-89AB-4def-8123-456789abcdef"));
  // This text has 36 characters but no dash at position 8; the next one has the right dashes and
  // one character too many.
  EXPECT_FALSE(is_uuid_hyphenated("0123456789ab-4def-8123-456789abcdef0"));
  EXPECT_FALSE(is_uuid_hyphenated("01234567-89ab-4def-8123-456789abcdef0"));
  EXPECT_FALSE(is_uuid_hyphenated("0123456789abcdef0123456789abcdef"));
}

TEST(Base64, EncodesTheRfcVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain);
  }
  // The two alphabets differ in exactly the last two symbols, and the URL form has no padding.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64url_encode_unpadded("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode_unpadded("-_8"), "\xfb\xff");
}

TEST(Base64, RoundTripsEveryLengthInBothForms) {
  // Lengths 0 to 64 reach every remainder of division by three many times.
  for (std::size_t n = 0; n <= 64; ++n) {
    const std::string bytes = random_bytes(n);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << n;
    EXPECT_TRUE(base64_is_strict(base64_encode(bytes))) << n;
    EXPECT_EQ(base64_decoded_size(base64_encode(bytes)), n);
    const std::string url = base64url_encode_unpadded(bytes);
    EXPECT_EQ(url.find('='), std::string::npos);
    EXPECT_EQ(base64url_decode_unpadded(url), bytes) << n;
  }
}

// Several of these texts pass the length and padding shape check, e.g. "Zm9v====" leaves the body
// "Zm9v==", and are refused only because '=' is not a standard symbol.
TEST(Base64, StrictDecodingRefusesMalformedText) {
  const char* standard_refused[] = {
      "Zg",         // padding missing
      "Zg=",        // padding short
      "Zg===",      // padding long
      "Z===",
      "Zm9v====",
      "Z=g=",       // padding inside
      "Zg==Zg==",   // data after padding
      "Zm9v\n",     // white space is not skipped
      " Zm9v",
      "Zm-v",       // URL-safe symbol
      "Zm_v",
      "Zm9v*A==",
  };
  for (const char* text : standard_refused) {
    EXPECT_FALSE(base64_decode(text)) << text;
    EXPECT_FALSE(base64_is_strict(text)) << text;
  }

  // The unpadded decoder refuses '=', a 4k + 1 length such as one symbol or five, the standard
  // symbols '+' and '/', and white space.
  const char* url_refused[] = {"Zg==", "Z", "Zm9vY", "+/8", "Zm9v ", "Zm9v\n"};
  for (const char* text : url_refused) EXPECT_FALSE(base64url_decode_unpadded(text)) << text;
}

}  // namespace
}  // namespace talvex
