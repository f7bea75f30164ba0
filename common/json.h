// JSON values, the strict reader and the exact writers.
//
// Values are nlohmann::ordered_json (insertion order kept), so results can be built with the
// usual initializer-list syntax and written in the order they were built. Parsing never
// goes through nlohmann's own DOM parser: the strict reader drives its SAX interface so that
// duplicate keys, non-finite numbers and excess depth are refused before a tree exists.
//
// Integer literals beyond 64 bits are kept as integers (Python's json module does the same)
// so that a later range check, not the parser, refuses them. nlohmann has no such number
// type, so they are held as a binary value with subtype kBigIntegerSubtype whose bytes are
// the literal's decimal digits (with a leading '-'). JSON text never produces a binary value,
// so the marker cannot be confused with input. Use the helpers below instead of
// is_number()/is_number_integer() wherever a big integer must count as a number.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvex {

using Json = nlohmann::ordered_json;

inline constexpr std::uint64_t kBigIntegerSubtype = 0x42;

// Default bound of the strict reader: the top-level value is level 0, a value inside 65
// nested containers is refused.
inline constexpr int kMaxJsonDepth = 64;

// Raised by the strict reader. `reason` is for tests and diagnostics only; callers answer
// their own fixed message.
class JsonParseError : public std::runtime_error {
 public:
  explicit JsonParseError(const std::string& reason) : std::runtime_error(reason) {}
};

// Raised by a writer asked to write a non-finite number where that is refused, a string
// that is not valid UTF-8, or a binary value other than a big integer.
class JsonWriteError : public std::runtime_error {
 public:
  explicit JsonWriteError(const std::string& reason) : std::runtime_error(reason) {}
};

struct StrictJsonOptions {
  int max_depth = kMaxJsonDepth;
  bool refuse_duplicate_keys = true;
  // NaN/Infinity literals are never accepted (nlohmann has no such literals); this flag
  // governs only numbers that overflow to an infinity, such as 1e400.
  bool refuse_overflow = true;
};

// Parses exactly one JSON value (surrounding white space allowed) from UTF-8 bytes.
// Refuses: invalid UTF-8, duplicate keys, NaN/Infinity, overflow to infinity, unpaired
// surrogate escapes, depth beyond max_depth, trailing content, a leading byte order mark.
// With refuse_duplicate_keys off, a repeated key keeps its first place and its last value.
Json parse_strict(std::string_view text, const StrictJsonOptions& options = {});

// Like parse_strict, but answers nullopt instead of throwing.
std::optional<Json> try_parse_strict(std::string_view text, const StrictJsonOptions& options = {});

// --- number helpers (big integers count as integers) ---
bool is_big_integer(const Json& value);
bool json_is_integer(const Json& value);   // int64/uint64 or big integer, never bool or float
bool json_is_number(const Json& value);    // integer (any size) or float, never bool
// The integer value when it fits in int64; nullopt for big integers, floats, bools, others.
std::optional<std::int64_t> json_as_int64(const Json& value);
// The number as a double (big integers convert with rounding, those beyond the double
// range to an infinity of their sign); nullopt when not a number.
std::optional<double> json_as_double(const Json& value);
// The integer written by `decimal_digits` (-?(0|[1-9][0-9]*), else std::invalid_argument);
// a value that fits 64 bits comes back as an ordinary integer, so each value has one form.
Json make_big_integer(std::string_view decimal_digits);

// --- writers ---
// Every writer reproduces Python's json.dumps for the same options: shortest round-trip
// float digits in repr form (1.0, 1e-05, 1e+16, -0.0), the same escapes, lower-case \u
// hex, surrogate pairs for astral characters when escaping.
struct JsonWriteOptions {
  bool sort_keys = false;
  bool ensure_ascii = false;
  bool allow_nan = false;           // when false, a non-finite number throws JsonWriteError
  std::string item_separator = ",";
  std::string key_separator = ":";
  int indent = -1;                  // >= 0: indented form (newline + indent spaces per level)
};

std::string dump_json(const Json& value, const JsonWriteOptions& options);
// The byte length of dump_json(value, options), with the same refusals, without building it.
std::size_t dump_json_size(const Json& value, const JsonWriteOptions& options);

// Canonical: sorted keys, "," ":", non-ASCII kept, non-finite refused.
std::string canonical_json(const Json& value);
// canonical_json(value).size(), without building the text (budgets and size limits).
std::size_t canonical_json_size(const Json& value);
// Sorted keys, "," ":", non-ASCII escaped (bootstrap messages, discovery packets, topology hash).
std::string canonical_json_ascii(const Json& value);
// Insertion order, "," ":", non-ASCII kept, non-finite refused (HTTP reply bodies).
std::string compact_json(const Json& value);
// compact_json(value).size(), without building the text.
std::size_t compact_json_size(const Json& value);
// Insertion order, ", " ": " (chat budgets, attachment lists, edit changes).
std::string spaced_json(const Json& value, bool ensure_ascii = false);
// spaced_json(value, ensure_ascii).size(), without building the text.
std::size_t spaced_json_size(const Json& value, bool ensure_ascii = false);
// Sorted keys, ", " ": " (ledger HMAC, job fingerprint, mail configuration key).
std::string sorted_spaced_json(const Json& value, bool ensure_ascii = true);
// Indented report form: Python's json.dumps(value, indent=2, ensure_ascii=...).
std::string indented_json(const Json& value, int indent = 2, bool ensure_ascii = false,
                          bool sort_keys = false);

// Python repr() of a float, as json.dumps writes it ("NaN", "Infinity", "-Infinity" for
// non-finite values).
std::string python_float_repr(double value);
// One JSON string literal, quotes included, escaped as json.dumps does.
std::string json_quote(std::string_view utf8, bool ensure_ascii);

}  // namespace talvex
