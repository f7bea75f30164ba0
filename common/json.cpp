/*
 * Reads JSON strictly and writes it in fixed layouts, both over nlohmann's Json type. parse_strict
 * feeds nlohmann's SAX parser into StrictHandler, which builds the tree itself so it can handle
 * duplicate keys, bound nesting depth and keep integer literals beyond 64 bits exact. Such
 * integers are stored as binary values tagged kBigIntegerSubtype that hold the decimal text. When
 * the first parse fails on an out-of-range number, rewrite_overflowing_numbers replaces each
 * overflowing token with 0 and records its real value by token position, and a second parse puts
 * those values back in order. On the writing side, one Writer template targets either a
 * std::string or a SizeSink that only counts, so the *_size functions give exact lengths without
 * building text.
 */
#include "common/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace talvex {

namespace {

using ObjectContainer = Json::object_t::Container;

// Objects up to this many members are checked for duplicate keys as each key arrives;
// larger ones once, by sorting, when they close.
constexpr std::size_t kLinearKeyCheck = 16;

// nlohmann's error id for a number it cannot represent.
constexpr int kOutOfRangeErrorId = 406;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with an optional leading minus: the lexer's text of an integer literal. (nlohmann
// writes the locale's decimal point into fraction tokens, so look for digits only.)
bool is_integer_literal(std::string_view token) {
  // Removes one leading minus. A lone "-" is then empty and is refused.
  if (!token.empty() && token.front() == '-') token.remove_prefix(1);
  return !token.empty() && std::all_of(token.begin(), token.end(), is_digit);
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i - start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero takes exactly one digit. For "01" the parse stops at index 1, and the final i
  // == t.size() check refuses it.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    // A point must be followed by digits, so "1." is refused.
    if (digits() == 0) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Every byte must be used, so trailing text such as "1x" is refused.
  return i == t.size();
}

// What a number token stands for when nlohmann could not represent it itself: an integer
// too long even for a double, or (when allowed) a fraction that overflows to an infinity.
struct NumberSubstitute {
  std::size_t index = 0;  // position of the number token among all number tokens
  // Either a big integer made by make_big_integer or a signed infinity.
  Json value;
};

// Receives nlohmann's SAX events and builds the value itself. Each scalar or container is placed
// into the innermost open container on frames_, and an object member is placed after its key()
// event. Any handler call returning false stops the parse, and reason_ keeps the first cause.
class StrictHandler {
 public:
  StrictHandler(const StrictJsonOptions& options, const std::vector<NumberSubstitute>* substitutes)
      : options_(options), substitutes_(substitutes) {}

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(std::int64_t value) {
    // Every number event calls next_number_substitute, even when nothing is substituted. This
    // keeps the handler's count of number tokens in step with the numbering in
    // rewrite_overflowing_numbers.
    if (const Json* sub = next_number_substitute()) return add(Json(*sub));
    return add(value);
  }
  bool number_unsigned(std::uint64_t value) {
    if (const Json* sub = next_number_substitute()) return add(Json(*sub));
    return add(value);
  }
  bool number_float(double value, const std::string& token) {
    if (const Json* sub = next_number_substitute()) return add(Json(*sub));
    // nlohmann turns an integer literal beyond 64 bits into a double; keep it exact instead.
    if (is_integer_literal(token)) return add(make_big_integer(token));
    return add(value);
  }
  bool string(std::string& value) { return add(std::move(value)); }
  bool binary(Json::binary_t& value) { return add(Json::binary_t(std::move(value))); }

  bool start_object(std::size_t /*size*/) { return open(Json::value_t::object); }
  bool start_array(std::size_t /*size*/) { return open(Json::value_t::array); }
  // A large object gets its deferred duplicate check here. The frame is popped only after that
  // check passes.
  bool end_object() {
    Frame& frame = frames_.back();
    if (frame.large && !settle_large_object(*frame.value)) return false;
    frames_.pop_back();
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }

  // Below kLinearKeyCheck members, the new key is compared with each existing one. A duplicate
  // either fails or records its index so place() overwrites the value in place: the first position
  // keeps the last value. From 16 members on, keys are appended unchecked and the frame is flagged
  // for settle_large_object.
  bool key(std::string& key) {
    Frame& frame = frames_.back();
    auto& members = static_cast<ObjectContainer&>(frame.value->get_ref<Json::object_t&>());
    // Reset so a replacement chosen for an earlier key never applies to this one.
    replace_index_ = kNoReplace;
    if (members.size() < kLinearKeyCheck) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first != key) continue;
        if (options_.refuse_duplicate_keys) return fail("duplicate key");
        replace_index_ = i;
        break;
      }
    } else {
      frame.large = true;  // checked as a whole when the object closes
    }
    pending_key_ = std::move(key);
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Json::exception& error) {
    // parse_strict reads this id to decide whether to retry with substituted numbers. A reason
    // already recorded by fail() is kept.
    error_id_ = error.id;
    if (reason_.empty() && error.id == kOutOfRangeErrorId) {
      reason_ = "number overflows to infinity";
    } else if (reason_.empty()) {
      // nlohmann quotes the bytes it last read; keep body content out of the reason.
      std::string_view what = error.what();
      what = what.substr(0, what.find("; last read"));
      reason_.assign(what);
    }
    return false;
  }

  Json take_result() { return std::move(root_); }
  const std::string& reason() const { return reason_; }
  int error_id() const { return error_id_; }

 private:
  // Means the next value is appended as a new member rather than overwriting one.
  static constexpr std::size_t kNoReplace = static_cast<std::size_t>(-1);

  struct Frame {
    // Points into the tree held by root_. The pointer stays valid because values are only ever
    // added to the innermost open container, so no ancestor's storage grows while a deeper frame
    // is open.
    Json* value;
    // Set once the object reached kLinearKeyCheck members. Its duplicate check then waits for
    // end_object.
    bool large = false;
  };

  // Duplicate check of an object too large for pairwise comparison: sorting keeps it
  // O(n log n) whatever the keys are (a hash set could be flooded with colliding keys).
  // When duplicates are allowed, the last value moves to the first occurrence's place.
  bool settle_large_object(Json& object) {
    auto& members = static_cast<ObjectContainer&>(object.get_ref<Json::object_t&>());
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort is stable, so equal keys stay in arrival order and order[group] is always the
    // earliest one. For keys b, a, b the order is 1, 0, 2. At k = 2, member 2's value moves into
    // member 0 and member 2 is dropped, giving b (last value) followed by a.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return members[a].first < members[b].first;
    });
    std::vector<bool> dropped;
    std::size_t group = 0;  // first occurrence of the current key in `order`
    for (std::size_t k = 1; k < order.size(); ++k) {
      if (members[order[k]].first != members[order[k - 1]].first) {
        group = k;
        continue;
      }
      if (options_.refuse_duplicate_keys) return fail("duplicate key");
      // Allocated only on the first duplicate. An object without duplicates is never copied.
      if (dropped.empty()) dropped.assign(members.size(), false);
      // Each later duplicate overwrites the same first slot, so the last value wins.
      members[order[group]].second = std::move(members[order[k]].second);
      dropped[order[k]] = true;
    }
    if (dropped.empty()) return true;
    ObjectContainer kept;
    kept.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!dropped[i]) kept.emplace_back(members[i].first, std::move(members[i].second));
    }
    // The swap rebuilds the object with dropped members removed and the others in their original
    // order.
    members.swap(kept);
    return true;
  }

  const Json* next_number_substitute() {
    const std::size_t index = number_index_++;
    // The first parse has no list. Substitutes are recorded in text order, so only the next unused
    // one needs checking against this token's position.
    if (substitutes_ == nullptr || next_substitute_ >= substitutes_->size()) return nullptr;
    const NumberSubstitute& sub = (*substitutes_)[next_substitute_];
    if (sub.index != index) return nullptr;
    ++next_substitute_;
    return &sub.value;
  }

  bool fail(const char* reason) {
    // Only the first cause is kept, so later failures during unwinding do not overwrite it.
    if (reason_.empty()) reason_ = reason;
    return false;
  }

  // The top-level value is level 0; a value is refused when more containers than
  // max_depth enclose it.
  bool depth_exceeded() const {
    // For example, with max_depth 0, "[]" passes because the array opens while frames_ is empty.
    // "[1]" is refused because the 1 arrives with one frame open.
    return static_cast<long long>(frames_.size()) > static_cast<long long>(options_.max_depth);
  }

  template <typename V>
  Json* place(V&& value) {
    if (frames_.empty()) {
      root_ = Json(std::forward<V>(value));
      return &root_;
    }
    Json* parent = frames_.back().value;
    if (parent->is_array()) {
      auto& items = parent->get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(value));
      return &items.back();
    }
    // Uniqueness was settled in key(), so ordered_map's own linear search is skipped.
    auto& members = static_cast<ObjectContainer&>(parent->get_ref<Json::object_t&>());
    if (replace_index_ != kNoReplace) {
      Json& slot = members[replace_index_].second;
      slot = Json(std::forward<V>(value));
      replace_index_ = kNoReplace;
      return &slot;
    }
    // pending_key_ is moved out here, so each key set by key() is used for exactly one member.
    members.emplace_back(std::move(pending_key_), Json(std::forward<V>(value)));
    return &members.back().second;
  }

  template <typename V>
  bool add(V&& value) {
    if (depth_exceeded()) return fail("nesting too deep");
    place(std::forward<V>(value));
    return true;
  }

  bool open(Json::value_t type) {
    // Depth is checked before placing, so a container deeper than allowed is never added to the
    // tree.
    if (depth_exceeded()) return fail("nesting too deep");
    Json* container = place(type);
    frames_.push_back(Frame{container, {}});
    return true;
  }

  // Held by reference: the options must outlive the handler.
  const StrictJsonOptions& options_;
  // Null on the first parse and set only for the retry after rewriting.
  const std::vector<NumberSubstitute>* substitutes_;
  std::size_t next_substitute_ = 0;
  std::size_t number_index_ = 0;
  std::vector<Frame> frames_;
  std::string pending_key_;
  std::size_t replace_index_ = kNoReplace;
  Json root_;
  std::string reason_;
  int error_id_ = 0;
};

// True when a decimal literal whose double conversion is out of range is too large (rather
// than too small): the decimal exponent of its first significant digit is positive.
bool overflows_upwards(std::string_view token) {
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  long long magnitude = 0;
  bool found = false;
  long long integer_digits = 0;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    // Leading zeros of the integer part are skipped, so "007" counts one digit.
    if (found || token[i] != '0') {
      found = true;
      ++integer_digits;
    }
  }
  if (found) {
    magnitude = integer_digits;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    long long leading_zeros = 0;
    for (; i < token.size() && is_digit(token[i]); ++i) {
      if (!found) {
        if (token[i] == '0') {
          ++leading_zeros;
        } else {
          found = true;
          magnitude = -leading_zeros;
        }
      }
    }
  }
  if (!found) return false;  // zero never overflows
  long long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    // Caps the exponent so a very long run of exponent digits cannot overflow the accumulator.
    constexpr long long kCap = 1'000'000'000'000LL;
    for (; i < token.size() && is_digit(token[i]); ++i) {
      exponent = std::min(kCap, exponent * 10 + (token[i] - '0'));
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

bool token_overflows(std::string_view token) {
  double value = 0;
  const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
  if (result.ec == std::errc()) return std::isinf(value);
  // from_chars reports result_out_of_range for both too-large and too-small literals.
  // overflows_upwards keeps only the too-large ones.
  return result.ec == std::errc::result_out_of_range && overflows_upwards(token);
}

// Second pass, used only after nlohmann refused a number as overflowing: every number
// token that overflows a double is replaced by "0" and its meaning recorded by position,
// so the parse can be repeated with integers kept exact. Returns false when a refused
// overflow was found.
bool rewrite_overflowing_numbers(std::string_view text, const StrictJsonOptions& options,
                                 std::string& rewritten, std::vector<NumberSubstitute>& substitutes) {
  rewritten.clear();
  rewritten.reserve(text.size());
  std::size_t number_index = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      // An unterminated string at the end of the text is clamped to the text's end.
      i = std::min(i + 1, text.size());
      rewritten.append(text.substr(start, i - start));
      continue;
    }
    if (c == '-' || is_digit(c)) {
      const std::size_t start = i;
      // A run is taken greedily over digits, point, exponent letters and signs. In valid JSON each
      // run is exactly one number token, so number_index matches the handler's count of number
      // events.
      while (i < text.size() && (is_digit(text[i]) || text[i] == '.' || text[i] == 'e' ||
                                 text[i] == 'E' || text[i] == '+' || text[i] == '-')) {
        ++i;
      }
      const std::string_view token = text.substr(start, i - start);
      const std::size_t index = number_index++;
      if (is_json_number(token) && token_overflows(token)) {
        if (is_integer_literal(token)) {
          substitutes.push_back({index, make_big_integer(token)});
        } else if (options.refuse_overflow) {
          return false;
        } else {
          const double inf = std::numeric_limits<double>::infinity();
          substitutes.push_back({index, Json(token.front() == '-' ? -inf : inf)});
        }
        // "0" is itself a valid number, so the second parse emits a number event at the same
        // position. The handler then swaps in the recorded value.
        rewritten.push_back('0');
        continue;
      }
      rewritten.append(token);
      continue;
    }
    rewritten.push_back(c);
    ++i;
  }
  return true;
}

bool run_parse(std::string_view text, StrictHandler& handler) {
  return Json::sax_parse(text.data(), text.data() + text.size(), &handler,
                         Json::input_format_t::json, /*strict=*/true);
}

}  // namespace

Json parse_strict(std::string_view text, const StrictJsonOptions& options) {
  // nlohmann silently skips a byte order mark; it is not part of a JSON value.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
    throw JsonParseError("byte order mark before the value");
  }
  // nlohmann's lexer takes a NUL byte for the end of the input and would not look past it.
  // No JSON text holds one (inside a string it must be escaped), so any NUL refuses the text.
  if (text.find('\0') != std::string_view::npos) throw JsonParseError("NUL byte in the text");
  StrictHandler handler(options, nullptr);
  if (run_parse(text, handler)) return handler.take_result();
  // Only an out-of-range number earns the retry. Every other error is reported as the first parse
  // gave it.
  if (handler.error_id() != kOutOfRangeErrorId) throw JsonParseError(handler.reason());

  std::string rewritten;
  std::vector<NumberSubstitute> substitutes;
  if (!rewrite_overflowing_numbers(text, options, rewritten, substitutes)) {
    throw JsonParseError("number overflows to infinity");
  }
  // The out-of-range error came from no token the rewrite could find, so the first reason stands.
  if (substitutes.empty()) throw JsonParseError(handler.reason());
  StrictHandler second(options, &substitutes);
  if (run_parse(rewritten, second)) return second.take_result();
  throw JsonParseError(second.error_id() == kOutOfRangeErrorId ? "number overflows to infinity"
                                                                : second.reason());
}

// Only JsonParseError becomes nullopt; any other exception still propagates.
std::optional<Json> try_parse_strict(std::string_view text, const StrictJsonOptions& options) {
  try {
    return parse_strict(text, options);
  } catch (const JsonParseError&) {
    return std::nullopt;
  }
}

bool is_big_integer(const Json& value) {
  // Only binary values tagged with kBigIntegerSubtype count. Other binary values are not numbers
  // here.
  if (!value.is_binary()) return false;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kBigIntegerSubtype;
}

bool json_is_integer(const Json& value) {
  return value.is_number_integer() || is_big_integer(value);
}

bool json_is_number(const Json& value) { return value.is_number() || is_big_integer(value); }

std::optional<std::int64_t> json_as_int64(const Json& value) {
  // An unsigned value above the int64 maximum, such as 2^63, gives nullopt. Floats and big
  // integers also give nullopt rather than being converted.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> json_as_double(const Json& value) {
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  // A big integer is converted from its stored decimal text.
  if (is_big_integer(value)) {
    const auto& bytes = value.get_binary();
    const char* first = reinterpret_cast<const char*>(bytes.data());
    double result = 0;
    const auto r = std::from_chars(first, first + bytes.size(), result);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the double range; the sign is all that is left to compare.
      const double inf = std::numeric_limits<double>::infinity();
      return bytes.front() == '-' ? -inf : inf;
    }
    if (r.ec != std::errc()) return std::nullopt;
    return result;
  }
  return std::nullopt;
}

// Accepts an optional minus and digits with no leading zero except "0" itself; anything else
// throws invalid_argument.
Json make_big_integer(std::string_view decimal_digits) {
  std::string_view digits = decimal_digits;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  const bool well_formed = !digits.empty() &&
                           std::all_of(digits.begin(), digits.end(), is_digit) &&
                           (digits.size() == 1 || digits.front() != '0');
  if (!well_formed) throw std::invalid_argument("not a decimal integer literal");
  const char* first = decimal_digits.data();
  const char* last = first + decimal_digits.size();
  // One representation per value: whatever fits 64 bits stays an ordinary integer.
  if (negative) {
    std::int64_t v = 0;
    if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
  } else {
    std::uint64_t v = 0;
    if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
  }
  return Json::binary(Json::binary_t::container_type(decimal_digits.begin(), decimal_digits.end()),
                      kBigIntegerSubtype);
}

// ---------------------------------------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <typename Out>
void append_u_escape(Out& out, unsigned unit) {
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                 kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out.append(buf, 6);
}

// 0: copied as is; 'u': \u00XX; other: the letter after the backslash.
constexpr std::array<char, 128> make_ascii_escapes() {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 128> kAsciiEscapes = make_ascii_escapes();

// Decodes one UTF-8 sequence starting at s[i] (a byte >= 0x80); answers the code point and
// its length, or length 0 when the bytes are not well-formed UTF-8.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  const std::size_t left = s.size() - i;
  // The k < left check makes a sequence cut off by the end of the string fail.
  const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && byte(i + k) >= lo && byte(i + k) <= hi;
  };
  // C0 and C1 would only start overlong two-byte forms, so they are excluded.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {0, 0};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(i + 1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 the second byte must be at least A0, which refuses overlong forms. After ED it must
    // be at most 9F, which refuses surrogates.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {0, 0};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) |
                                  (byte(i + 2) & 0x3F)),
            3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 the second byte must be at least 90, which refuses overlong forms. After F4 it must
    // be at most 8F, which stays within U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {0, 0};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) |
                                  ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F)),
            4};
  }
  return {0, 0};
}

template <typename Out>
void append_quoted(Out& out, std::string_view s, bool ensure_ascii) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending stretch copied verbatim
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char action = kAsciiEscapes[c];
      // DEL is printable for Python only when non-ASCII output is allowed.
      if (action == 0 && !(ensure_ascii && c == 0x7F)) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (action == 0 || action == 'u') {
        append_u_escape(out, c);
      } else {
        out.push_back('\\');
        out.push_back(action);
      }
      run = ++i;
      continue;
    }
    const auto [code_point, length] = decode_utf8(s, i);
    // Invalid UTF-8 throws even when non-ASCII output would otherwise be copied unchanged.
    if (length == 0) throw JsonWriteError("string is not valid UTF-8");
    if (!ensure_ascii) {
      i += length;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (code_point >= 0x10000) {
      const char32_t v = code_point - 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(code_point));
    }
    i += length;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

template <typename Out>
void append_float(Out& out, double value) {
  if (!std::isfinite(value)) {
    // Non-finite values are written as the bare words NaN, Infinity and -Infinity.
    out += std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
    return;
  }
  // Shortest round-trip digits, laid out as Python's repr(): positional when the decimal
  // point falls within -4 < decpt <= 16, else d.ddde+XX.
  char buf[64];
  // Scientific format without a precision gives the shortest digits that round-trip to the same
  // double.
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  std::size_t pos = 0;
  if (sci[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  const std::size_t e_pos = sci.find('e', pos);
  char digits[32];
  std::size_t n = 0;
  for (std::size_t k = pos; k < e_pos; ++k) {
    if (sci[k] != '.') digits[n++] = sci[k];
  }
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0),
                  sci.data() + sci.size(), exponent);
  // decpt is the position of the decimal point relative to the digit string. For 1234.5,
  // "1.2345e+03" gives digits 12345 and decpt 4, and the last branch writes "1234.5".
  const int decpt = exponent + 1;
  const auto count = static_cast<int>(n);
  // 1e16 gives decpt 17 and is written "1e+16". 1e-5 gives decpt -4 and is written "1e-05".
  if (decpt <= -4 || decpt > 16) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    const int e = decpt - 1;
    out.push_back(e < 0 ? '-' : '+');
    const int magnitude = e < 0 ? -e : e;
    // The exponent is padded to at least two digits.
    if (magnitude < 10) out.push_back('0');
    char ebuf[8];
    const auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, magnitude);
    out.append(ebuf, er.ptr);
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out.append(digits, n);
  } else if (decpt >= count) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(decpt - count), '0');
    out += ".0";
  } else {
    out.append(digits, static_cast<std::size_t>(decpt));
    out.push_back('.');
    out.append(digits + decpt, n - static_cast<std::size_t>(decpt));
  }
}

template <typename Out, typename Int>
void append_integer(Out& out, Int value) {
  // 24 bytes hold the 20 digits of the largest uint64 or a signed int64.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// Counts what a writer would append, so a size can be had without building the text.
class SizeSink {
 public:
  void push_back(char) { ++size_; }
  void append(const char*, std::size_t n) { size_ += n; }
  void append(std::size_t n, char) { size_ += n; }
  void append(const char* first, const char* last) { size_ += static_cast<std::size_t>(last - first); }
  SizeSink& operator+=(std::string_view text) {
    size_ += text.size();
    return *this;
  }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

template <typename Out>
class Writer {
 public:
  Writer(const JsonWriteOptions& options, Out& out) : options_(options), out_(out) {}

  void write(const Json& value, int level) {
    switch (value.type()) {
      case Json::value_t::null:
        out_ += "null";
        return;
      case Json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        append_integer(out_, value.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        append_integer(out_, value.get<std::uint64_t>());
        return;
      case Json::value_t::number_float: {
        const double d = value.get<double>();
        // With allow_nan off, NaN and infinities throw instead of writing the bare words.
        if (!options_.allow_nan && !std::isfinite(d)) {
          throw JsonWriteError("Out of range float values are not JSON compliant");
        }
        append_float(out_, d);
        return;
      }
      case Json::value_t::string:
        append_quoted(out_, value.get_ref<const std::string&>(), options_.ensure_ascii);
        return;
      case Json::value_t::binary:
        // A big integer is written as its stored decimal text, so it appears as a plain number.
        // Other binary values throw.
        if (!is_big_integer(value)) throw JsonWriteError("binary values have no JSON form");
        out_.append(reinterpret_cast<const char*>(value.get_binary().data()),
                    value.get_binary().size());
        return;
      case Json::value_t::array:
        write_array(value.get_ref<const Json::array_t&>(), level);
        return;
      case Json::value_t::object:
        write_object(value.get_ref<const Json::object_t&>(), level);
        return;
      case Json::value_t::discarded:
        break;
    }
    throw JsonWriteError("discarded value has no JSON form");
  }

 private:
  void newline(int level) {
    out_.push_back('\n');
    // Writes indent spaces per level after the line break.
    out_.append(static_cast<std::size_t>(options_.indent) * static_cast<std::size_t>(level), ' ');
  }

  void separator(int level) {
    out_ += options_.item_separator;
    if (indented()) newline(level);
  }

  // A negative indent means everything is written on one line.
  bool indented() const { return options_.indent >= 0; }

  void write_array(const Json::array_t& items, int level) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    // Items start on a new line at the inner level. The closing bracket goes on its own line at
    // the outer level.
    if (indented()) newline(level + 1);
    bool first = true;
    for (const Json& item : items) {
      if (!first) separator(level + 1);
      first = false;
      write(item, level + 1);
    }
    if (indented()) newline(level);
    out_.push_back(']');
  }

  void write_member(const std::string& key, const Json& value, int level) {
    append_quoted(out_, key, options_.ensure_ascii);
    out_ += options_.key_separator;
    write(value, level);
  }

  void write_object(const Json::object_t& members, int level) {
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    if (indented()) newline(level + 1);
    // The order of members does not change the length, so a count needs no sorting.
    if (options_.sort_keys && members.size() > 1 && !std::is_same_v<Out, SizeSink>) {
      std::vector<const Json::object_t::value_type*> sorted;
      sorted.reserve(members.size());
      for (const auto& member : members) sorted.push_back(&member);
      // std::string compares bytes as unsigned, which is code point order for UTF-8.
      std::sort(sorted.begin(), sorted.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      for (std::size_t k = 0; k < sorted.size(); ++k) {
        if (k != 0) separator(level + 1);
        write_member(sorted[k]->first, sorted[k]->second, level + 1);
      }
    } else {
      bool first = true;
      for (const auto& member : members) {
        if (!first) separator(level + 1);
        first = false;
        write_member(member.first, member.second, level + 1);
      }
    }
    if (indented()) newline(level);
    out_.push_back('}');
  }

  const JsonWriteOptions& options_;
  Out& out_;
};

const JsonWriteOptions& options_for(bool sort_keys, bool ensure_ascii, bool spaced) {
  // Builds the eight fixed option sets once. The returned references stay valid because the table
  // is static.
  static const auto make = [](bool sort, bool ascii, bool space) {
    JsonWriteOptions o;
    o.sort_keys = sort;
    o.ensure_ascii = ascii;
    if (space) {
      o.item_separator = ", ";
      o.key_separator = ": ";
    }
    return o;
  };
  static const JsonWriteOptions table[8] = {
      make(false, false, false), make(false, false, true), make(false, true, false),
      make(false, true, true),   make(true, false, false), make(true, false, true),
      make(true, true, false),   make(true, true, true)};
  // The flags act as bits: sort 4, ascii 2, spaced 1. For example, sorted ASCII output without
  // spaces is entry 6.
  return table[(sort_keys ? 4 : 0) + (ensure_ascii ? 2 : 0) + (spaced ? 1 : 0)];
}

}  // namespace

std::string dump_json(const Json& value, const JsonWriteOptions& options) {
  std::string out;
  // Reserves a first buffer so small values need no reallocation.
  out.reserve(256);
  Writer<std::string>(options, out).write(value, 0);
  return out;
}

std::size_t dump_json_size(const Json& value, const JsonWriteOptions& options) {
  // Runs the same Writer but only counts, so the length matches dump_json exactly; key sorting is
  // skipped.
  SizeSink out;
  Writer<SizeSink>(options, out).write(value, 0);
  return out.size();
}

std::string canonical_json(const Json& value) {
  // Sorted keys, no spaces, non-ASCII kept as UTF-8.
  return dump_json(value, options_for(true, false, false));
}

std::size_t canonical_json_size(const Json& value) {
  return dump_json_size(value, options_for(true, false, false));
}

std::string canonical_json_ascii(const Json& value) {
  return dump_json(value, options_for(true, true, false));
}

std::string compact_json(const Json& value) {
  return dump_json(value, options_for(false, false, false));
}

std::size_t compact_json_size(const Json& value) {
  return dump_json_size(value, options_for(false, false, false));
}

std::string spaced_json(const Json& value, bool ensure_ascii) {
  return dump_json(value, options_for(false, ensure_ascii, true));
}

std::size_t spaced_json_size(const Json& value, bool ensure_ascii) {
  return dump_json_size(value, options_for(false, ensure_ascii, true));
}

std::string sorted_spaced_json(const Json& value, bool ensure_ascii) {
  return dump_json(value, options_for(true, ensure_ascii, true));
}

std::string indented_json(const Json& value, int indent, bool ensure_ascii, bool sort_keys) {
  JsonWriteOptions options;
  options.sort_keys = sort_keys;
  options.ensure_ascii = ensure_ascii;
  options.key_separator = ": ";
  // A negative indent is clamped to 0, so the output still has a line per item, just without
  // leading spaces.
  options.indent = indent < 0 ? 0 : indent;
  return dump_json(value, options);
}

std::string python_float_repr(double value) {
  // No allow_nan check applies here: non-finite values return "NaN", "Infinity" or "-Infinity".
  std::string out;
  append_float(out, value);
  return out;
}

std::string json_quote(std::string_view utf8, bool ensure_ascii) {
  std::string out;
  // Reserves room for the two quotes. Escapes may still grow the string, and invalid UTF-8 throws
  // JsonWriteError.
  out.reserve(utf8.size() + 2);
  append_quoted(out, utf8, ensure_ascii);
  return out;
}

}  // namespace talvex
