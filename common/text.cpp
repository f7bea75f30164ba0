/*
 * UTF-8 helpers and request field checks, all built on one decoder, decode_at, that accepts only
 * well-formed sequences. Strict callers reject the whole input at the first bad sequence. Lenient
 * callers go through walk_lenient, which turns each bad byte into one opaque code point, so
 * counting, blank tests, stripping and prefix cuts still work on any bytes. text_rule and
 * integer_rule check a Json value and throw BrokerError with invalid_argument and 400. parse_ipv4
 * and in_ipv4_network treat dotted-quad addresses as 32-bit integers.
 */
#include "common/text.h"

#include <limits>

#include "common/errors.h"

namespace talvex {

namespace {

// Continuation bytes have the bit form 10xxxxxx.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at `i` (writing its code point), or 0 when the
// bytes there are not one: overlong forms, encoded surrogates and values past U+10FFFF are
// all refused.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t left = s.size() - i;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // C0 and C1 are refused as leads because they could only start overlong forms; for example C3 A9
  // gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (!is_continuation(b1)) return 0;
    cp = (char32_t(b0 & 0x1F) << 6) | (b1 & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    // The second byte's range narrows by lead: after E0 it must be A0..BF so the value is at least
    // U+0800, and after ED it must be 80..9F so U+D800..DFFF cannot appear.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
    if (b1 < lo || b1 > hi || !is_continuation(b2)) return 0;
    cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    const auto b3 = static_cast<unsigned char>(s[i + 3]);
    unsigned char lo = 0x80, hi = 0xBF;
    // After F0 the second byte must be 90..BF so the value is at least U+10000; after F4 it must
    // be 80..8F so it stays at or below U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    if (b1 < lo || b1 > hi || !is_continuation(b2) || !is_continuation(b3)) return 0;
    cp = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) |
         (char32_t(b2 & 0x3F) << 6) | (b3 & 0x3F);
    return 4;
  }
  // Stray continuation bytes and the leads C0, C1 and F5..FF all end here.
  return 0;
}

// Walks text that may hold invalid bytes. Each invalid byte counts as one code point that is
// neither white space nor a control character, the way a Python string decoded with
// surrogateescape would see it, so the text rule answers such input in the same order.
template <typename F>
void walk_lenient(std::string_view s, F&& visit) {
  // Only one byte is consumed on a bad sequence, so the walk resumes at the next byte: E2 28 A1
  // gives three visits, the invalid E2, then '(' and the invalid A1.
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t n = decode_at(s, i, cp);
    if (n == 0) {
      visit(std::optional<char32_t>{}, i, std::size_t{1});
      ++i;
    } else {
      visit(std::optional<char32_t>{cp}, i, n);
      i += n;
    }
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    const std::size_t n = decode_at(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each invalid byte counts as one, so the result is defined for any input; empty input gives 0.
std::size_t code_point_length(std::string_view utf8) {
  std::size_t count = 0;
  walk_lenient(utf8, [&](std::optional<char32_t>, std::size_t, std::size_t) { ++count; });
  return count;
}

// The ranges and cases match the set Python's str.isspace treats as white space, which keeps this
// in step with the lenient walk.
bool is_unicode_space(char32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x1C && cp <= 0x20) return true;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      break;
  }
  return cp >= 0x2000 && cp <= 0x200A;
}

bool is_blank(std::string_view utf8) {
  // Empty input stays blank, while any invalid byte makes the text non-blank.
  bool blank = true;
  walk_lenient(utf8, [&](std::optional<char32_t> cp, std::size_t, std::size_t) {
    if (!cp || !is_unicode_space(*cp)) blank = false;
  });
  return blank;
}

std::optional<std::u32string> decode_utf8(std::string_view utf8) {
  std::u32string out;
  // Reserving the byte count is enough, since it bounds the number of code points from above.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = 0;
    const std::size_t n = decode_at(utf8, i, cp);
    if (n == 0) return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

// For example, U+20AC is below 0x10000 and is written E2 82 AC: 0xE0 | 0x2, 0x80 | 0x02 and 0x80 |
// 0x2C.
void append_utf8(std::string& out, char32_t cp) {
  // A surrogate or a value past U+10FFFF has no UTF-8 form: written as U+FFFD.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

std::string strip_unicode(std::string_view utf8) {
  // Keeps everything between the first and the last code point that is not white space.
  std::size_t begin = utf8.size();
  std::size_t end = 0;
  walk_lenient(utf8, [&](std::optional<char32_t> cp, std::size_t at, std::size_t n) {
    if (cp && is_unicode_space(*cp)) return;
    // begin is set only at the first kept code point, while end moves past each kept one so
    // trailing space is dropped; invalid bytes count as kept, and empty or all-space input leaves
    // begin past end.
    if (begin == utf8.size()) begin = at;
    end = at + n;
  });
  if (begin >= end) return {};
  return std::string(utf8.substr(begin, end - begin));
}

std::string utf8_prefix(std::string_view utf8, std::size_t n) {
  std::size_t count = 0;
  std::size_t cut = utf8.size();
  bool stopped = false;
  // The cut falls at the byte offset of code point n, never inside a sequence; text with n or
  // fewer code points comes back whole, and n = 0 always gives an empty string.
  walk_lenient(utf8, [&](std::optional<char32_t>, std::size_t at, std::size_t) {
    if (stopped) return;
    if (count == n) {
      cut = at;
      stopped = true;
      return;
    }
    ++count;
  });
  return std::string(utf8.substr(0, cut));
}

std::string text_rule(const Json& value, std::string_view label, std::size_t maximum) {
  const std::string invalid = "Invalid " + std::string(label) + ".";
  if (!value.is_string()) throw BrokerError("invalid_argument", invalid, 400);
  const std::string& text = value.get_ref<const std::string&>();

  std::size_t length = 0;
  bool blank = true;
  bool control = false;
  bool bad_encoding = false;
  // One pass gathers the length in code points, blankness, control characters and bad bytes; only
  // code points below 32 count as control, so U+007F passes.
  walk_lenient(text, [&](std::optional<char32_t> cp, std::size_t, std::size_t) {
    ++length;
    if (!cp) {
      bad_encoding = true;
      blank = false;
      return;
    }
    if (!is_unicode_space(*cp)) blank = false;
    if (*cp < 32) control = true;
  });
  // Shape errors are checked before encoding, so with maximum 3 a four-code-point text with a bad
  // byte reports the plain invalid message, while "ab" plus one bad byte passes this line and gets
  // the encoding message.
  if (blank || length > maximum || control) throw BrokerError("invalid_argument", invalid, 400);
  if (bad_encoding) {
    throw BrokerError("invalid_argument", "Invalid " + std::string(label) + " encoding.", 400);
  }
  return text;
}

std::int64_t integer_rule(const Json& value, std::string_view label, std::int64_t low,
                          std::int64_t high) {
  auto refuse = [&]() {
    return BrokerError("invalid_argument",
                       std::string(label) + " must be an integer from " + std::to_string(low) +
                           " to " + std::to_string(high) + ".",
                       400);
  };
  // Booleans, floats (1.0 included) and integers past 64 bits are all refused.
  if (value.is_boolean() || !value.is_number_integer()) throw refuse();
  std::int64_t number = 0;
  // Json holds values above the int64 maximum as unsigned; those are refused here instead of
  // wrapping negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw refuse();
    number = static_cast<std::int64_t>(u);
  } else {
    number = value.get<std::int64_t>();
  }
  if (number < low || number > high) throw refuse();
  return number;
}

// Canonical dotted-quad parse: four decimal octets without leading zeros.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    std::uint32_t octet = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      octet = octet * 10 + static_cast<std::uint32_t>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    // A lone 0 is allowed, but "01" is refused as a leading zero; three digits can reach 999, so
    // the 255 cap is needed.
    if (digits == 0 || octet > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address = (address << 8) | octet;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

bool in_ipv4_network(std::uint32_t address, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

}  // namespace talvex
