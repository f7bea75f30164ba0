/*
 * Implements the hashing, keyed MAC, comparison, random-value, hex and Base64 helpers declared in
 * the header, with OpenSSL doing SHA-256, HMAC, constant-time comparison and random generation.
 * Random values flow from random_bytes into the token, id and UUID makers, which format them
 * through the shared Base64 encoder or hex_lower. Both Base64 variants share one encoder and one
 * decoder that differ only by alphabet and padding. Standard-form input first passes padded_body,
 * which checks length and padding shape, while the symbols themselves are checked by the decoder
 * or by base64_is_strict.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

namespace talvex {

namespace {

// Indexed by a nibble, 0 to 15, so each byte yields two lower-case digits.
constexpr char kHexDigits[] = "0123456789abcdef";
// The two alphabets agree on their first 62 symbols and differ only in the symbols for the values
// 62 and 63.
constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Views the characters as unsigned, so bytes at 0x80 and above index tables and shift as 128 to
// 255 rather than as negative numbers.
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Maps one hex digit of either case to 0 to 15, and anything else to -1, which callers treat as
// rejection.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The output length is fixed up front: four symbols per whole group of three bytes, then for a
// remainder either four padded symbols or rest + 1 bare ones, e.g. 5 bytes give 4 + 4 = 8 padded
// or 4 + 3 = 7 unpadded.
std::string encode64(std::string_view bytes, const char* alphabet, bool pad) {
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() - whole * 3;
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  // Written through a pointer: captures are megabytes, and push_back per symbol costs more
  // than the encoding.
  char* o = out.data();
  const unsigned char* p = bytes_of(bytes);
  for (std::size_t k = 0; k < whole; ++k, p += 3, o += 4) {
    // Packs three bytes into 24 bits, read as four six-bit indexes from the top.
    const std::uint32_t v = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  // After the loop p points at the one or two leftover bytes and o at the tail slots; missing
  // bytes count as zero bits, so one byte yields two symbols and two bytes yield three.
  if (rest != 0) {
    std::uint32_t v = std::uint32_t(p[0]) << 16;
    if (rest == 2) v |= std::uint32_t(p[1]) << 8;
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
    if (pad) {
      if (rest == 1) o[2] = '=';
      o[3] = '=';
    }
  }
  return out;
}

// Inverse of the alphabet tables for one symbol; the url flag selects which pair of symbols stands
// for 62 and 63, and '=' or any other character gives -1.
int value64(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (url) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  } else {
    if (c == '+') return 62;
    if (c == '/') return 63;
  }
  return -1;
}

// Decodes unpadded symbols; a dangling single symbol is refused. Unused low bits of the last
// symbol are ignored, as Python's decoder does.
std::optional<std::string> decode64_body(std::string_view text, bool url) {
  // A length of 4k + 1 leaves one symbol holding only six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value64(c, url);
    if (v < 0) return std::nullopt;
    // Bits accumulate six at a time, and whenever eight are pending the top eight are emitted;
    // older bits shift off the top of the 32-bit value, which the 0xFF mask makes harmless since
    // at most 13 pending bits are ever needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Takes the string by value and overwrites two of its bytes: the high nibble of byte 6 becomes 4,
// the version, and the top two bits of byte 8 become binary 10, the variant, so hex digit 12 is
// always '4' and digit 16 one of 8, 9, a or b.
std::string format_uuid_hex(std::string raw) {
  raw[6] = static_cast<char>((static_cast<unsigned char>(raw[6]) & 0x0F) | 0x40);
  raw[8] = static_cast<char>((static_cast<unsigned char>(raw[8]) & 0x3F) | 0x80);
  return hex_lower(raw);
}

// Upper-case digits are refused, so the UUID checkers accept lower-case text only.
bool all_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Writes straight into a presized string, two digits per byte, high nibble first; a size of 0
// yields an empty string.
std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.resize(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0F];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) { return hex_lower(bytes_of(bytes), bytes.size()); }

// Odd lengths are refused before any decoding; both cases of digit are accepted, so hex_decode
// reads back hex_lower output and upper-case text alike, and empty input decodes to an empty
// string.
std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string sha256_raw(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  unsigned int size = 0;
  // Both the return code and the reported length are checked, so a short digest never reaches the
  // caller; failure throws rather than returning an empty string.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256_raw(bytes)); }

std::string hmac_sha256_raw(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  // OpenSSL reads a null key as "keep the previous key": an empty key needs a real pointer.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  // The length guard runs first and short-circuits, so a key too long for OpenSSL's int length
  // throws instead of being cut down by the cast.
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), bytes_of(message), message.size(),
           mac.data(), &size) == nullptr ||
      size != SHA256_DIGEST_LENGTH) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), size);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return hex_lower(hmac_sha256_raw(key, message));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Lengths are compared first; only equal-length inputs reach CRYPTO_memcmp, and two empty ones
  // are equal without calling it.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    // RAND_bytes takes an int count, so requests are filled in slices of at most 1 MiB; 3 MiB plus
    // 5 bytes takes four calls, and a count of 0 makes none and returns an empty string.
    const std::size_t chunk = std::min<std::size_t>(count - done, 1 << 20);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      throw std::runtime_error("The system random source failed.");
    }
    done += chunk;
  }
  return out;
}

// 48 bytes are 16 whole groups of three, so the result is exactly 64 symbols with no remainder.
std::string new_token() { return base64url_encode_unpadded(random_bytes(48)); }

// 24 bytes encode to exactly 32 symbols.
std::string new_url_safe_id32() { return base64url_encode_unpadded(random_bytes(24)); }

std::string new_uuid_hex() { return format_uuid_hex(random_bytes(16)); }

// Splits the 32 digits 8-4-4-4-12, putting dashes at positions 8, 13, 18 and 23 of the
// 36-character result, the positions is_uuid_hyphenated checks.
std::string new_uuid_hyphenated() {
  const std::string h = new_uuid_hex();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

// Checks only length and alphabet, not the version or variant digits.
bool is_uuid_hex(std::string_view text) { return text.size() == 32 && all_lower_hex(text); }

bool is_uuid_hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position) {
      if (text[i] != '-') return false;
    } else if (!all_lower_hex(text.substr(i, 1))) {
      return false;
    }
  }
  return true;
}

std::string base64_encode(std::string_view bytes) { return encode64(bytes, kBase64Std, true); }

namespace {

// The symbols of a strict standard text without its padding: only the standard alphabet,
// padded to a multiple of four, '=' only at the end. nullopt when the form is wrong (the
// symbols themselves are checked by the caller).
std::optional<std::string_view> padded_body(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  // Demands exactly the padding the body's remainder needs, e.g. a 2-symbol tail with two '=' or a
  // 3-symbol tail with one; text such as "Z===" leaves the body "Z=" and passes here, to be
  // refused by the symbol check.
  if (padding > 0 && body.size() % 4 + padding != 4) return std::nullopt;
  return body;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  const std::optional<std::string_view> body = padded_body(text);
  if (!body) return std::nullopt;
  return decode64_body(*body, false);
}

bool base64_is_strict(std::string_view text) {
  const std::optional<std::string_view> body = padded_body(text);
  // Repeats decode64_body's refusal of a 4k + 1 body, so the two agree on every input.
  if (!body || body->size() % 4 == 1) return false;
  // Built once on first use; the loop stops at the terminating null, so only the 64 standard
  // symbols are marked and '=' is not.
  static const std::array<bool, 256> symbols = [] {
    std::array<bool, 256> table{};
    for (const char* c = kBase64Std; *c != '\0'; ++c) table[static_cast<unsigned char>(*c)] = true;
    return table;
  }();
  // No early exit: a table lookup per symbol, branch-free over megabyte images.
  bool valid = true;
  for (char c : *body) valid &= symbols[static_cast<unsigned char>(c)];
  return valid;
}

std::size_t base64_decoded_size(std::string_view text) {
  const std::optional<std::string_view> body = padded_body(text);
  // Each whole quartet gives three bytes and a trailing two or three symbols give one or two, e.g.
  // "Zm8=" has the body "Zm8", so 0 + 3 - 1 = 2 bytes; text refused by padded_body gives 0.
  return body ? body->size() / 4 * 3 + (body->size() % 4 == 0 ? 0 : body->size() % 4 - 1) : 0;
}

std::string base64url_encode_unpadded(std::string_view bytes) {
  return encode64(bytes, kBase64Url, false);
}

std::optional<std::string> base64url_decode_unpadded(std::string_view text) {
  // There is no padding step: any '=' fails as an unknown symbol, and only the 4k + 1 length check
  // applies.
  return decode64_body(text, true);
}

}  // namespace talvex
