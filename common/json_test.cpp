/*
 * Exercises the strict reader, the number helpers and the writers declared in common/json.h. Most
 * tests hold a table of cases and loop over it, streaming the case name or text into each failed
 * expectation. Every refused input is checked twice: parse_strict must throw JsonParseError and
 * try_parse_strict must answer nullopt. The writer tests parse one fixture once and compare each
 * output form with a fixed expected text. The size tests compare each *_size function with the
 * length of the text its writer builds.
 */
#include "common/json.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace talvex {
namespace {

using namespace std::string_view_literals;

// Wraps `inner` in `containers` brackets on each side, so nested_arrays(2, "1") is "[[1]]". With
// an empty `inner` the innermost list is itself the deepest value, one level shallower than a
// scalar placed inside the same count.
std::string nested_arrays(int containers, std::string_view inner) {
  return std::string(static_cast<std::size_t>(containers), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(containers), ']');
}

std::string nested_objects(int containers, std::string_view inner) {
  // Each level adds the prefix {"k": and a closing brace, so nested_objects(2, "null") is
  // {"k":{"k":null}}. An `inner` that is itself a container adds one more level below the last
  // key.
  std::string text;
  for (int i = 0; i < containers; ++i) text += "{\"k\":";
  text += inner;
  text.append(static_cast<std::size_t>(containers), '}');
  return text;
}

// An object with `count` distinct keys, large enough for the hashed duplicate check.
std::string many_keys(int count, std::string_view extra_member = {}) {
  // Key i maps to the integer i, so many_keys(2) is {"k0":0,"k1":1}. `extra_member` is pasted
  // verbatim after a comma, which lets a test repeat an existing key.
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    // The comma goes before every member but the first.
    if (i != 0) text += ",";
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  if (!extra_member.empty()) text += "," + std::string(extra_member);
  return text + "}";
}

// 400 digits is far beyond the 20 digits of the uint64 range and the roughly 309 digits of the
// double range, so the value parses as a big integer whose double conversion is infinite (see
// BigIntegersKeepTheirDigits).
const std::string kLongDigits(400, '7');

// ----- strict reader -----

struct RefusedCase {
  // Printed with each failed expectation. `text` is a std::string because some cases are built by
  // concatenation and others carry an embedded NUL.
  const char* name;
  std::string text;
};

TEST(ParseStrict, RefusesWhatIsNotOneStrictValue) {
  // The overflow cases that follow kLongDigits check that overflow is still refused after a big
  // integer has been read. "form feed as white space" fails because JSON white space is only
  // space, tab, line feed and carriage return.
  const std::vector<RefusedCase> cases = {
      {"duplicate key", R"({"a":1,"a":2})"},
      {"duplicate key nested", R"({"x":[{"b":1,"c":2,"b":3}]})"},
      {"duplicate key in a large object", many_keys(40, R"("k17":0)")},
      {"duplicate key among the first keys of a large object", many_keys(40, R"("k0":0)")},
      {"duplicate key inside a nested large object", "[" + many_keys(20) + "," + many_keys(20, R"("k19":1)") + "]"},
      {"NaN", "NaN"},
      {"NaN in a list", "[1,NaN]"},
      {"Infinity", R"({"a":Infinity})"},
      {"-Infinity", "-Infinity"},
      {"overflow", "1e400"},
      {"negative overflow", "-1e400"},
      {"overflow just past the double range", "1.8e308"},
      {"overflow with a long mantissa", "[" + kLongDigits + ".5]"},
      {"overflow after a big integer", "[" + kLongDigits + ",1e999]"},
      {"lone high surrogate", R"("\ud800")"},
      {"lone low surrogate", R"("\udc00")"},
      {"high surrogate before a non-surrogate", R"("\ud83dA")"},
      {"high surrogate before an escaped letter", R"("\ud83d\u0041")"},
      {"two high surrogates", R"("\ud83d\ud83d")"},
      {"invalid byte in a string", "\"\xff\""},
      {"overlong encoding", "\"\xc0\xaf\""},
      {"UTF-8 encoded surrogate", "\"\xed\xa0\x80\""},
      {"truncated sequence", "\"\xe2\x82\""},
      {"code point beyond U+10FFFF", "\"\xf4\x90\x80\x80\""},
      {"stray continuation byte", "\"a\x80\""},
      {"non-ASCII outside a string", "[1,\xc3\xa9]"},
      {"byte order mark", "\xef\xbb\xbf{}"},
      {"trailing value", "{} {}"},
      {"trailing number", "1 2"},
      {"trailing garbage", "[]x"},
      {"trailing bracket", "[]]"},
      {"big integer with trailing garbage", kLongDigits + "-"},
      {"empty text", ""},
      {"only white space", " \t\r\n"},
      {"raw control character in a string", "\"a\tb\""},
      {"leading zero", "01"},
      {"single quotes", "{'a':1}"},
      {"trailing comma", "[1,]"},
      {"comment", "[1 /* x */]"},
      {"form feed as white space", "\f1"},
  };
  // Both entry points must agree on every case.
  for (const auto& c : cases) {
    EXPECT_THROW(parse_strict(c.text), JsonParseError) << c.name;
    EXPECT_FALSE(try_parse_strict(c.text).has_value()) << c.name;
  }
}

TEST(ParseStrict, DepthCountsContainersAboveTheValue) {
  // The top-level value is level 0: a scalar inside 64 containers is the deepest allowed.
  EXPECT_NO_THROW(parse_strict(nested_arrays(64, "1")));
  // 65 opening brackets around nothing put the innermost empty list at level 64, which is allowed.
  EXPECT_NO_THROW(parse_strict(nested_arrays(65, "")));  // innermost list is at level 64
  EXPECT_NO_THROW(parse_strict(nested_objects(64, "null")));
  // An empty object at level 64 holds no value below it, so it is accepted.
  EXPECT_NO_THROW(parse_strict(nested_objects(64, "{}")));
  // The scalar sits inside 65 containers, at level 65.
  EXPECT_THROW(parse_strict(nested_arrays(65, "1")), JsonParseError);
  EXPECT_THROW(parse_strict(nested_arrays(66, "")), JsonParseError);
  EXPECT_THROW(parse_strict(nested_objects(65, "null")), JsonParseError);
  // The 64 wrappers put {"x":1} at level 64, so the 1 inside it is at level 65.
  EXPECT_THROW(parse_strict(nested_objects(64, R"({"x":1})")), JsonParseError);
  // Far deeper than any limit: refused, not a crash.
  EXPECT_THROW(parse_strict(nested_arrays(100000, "")), JsonParseError);

  StrictJsonOptions shallow;
  // With max_depth 1, [] and 1 inside the top object are at level 1 and are accepted. In {"a":[1]}
  // the 1 is at level 2 and is refused.
  shallow.max_depth = 1;
  EXPECT_NO_THROW(parse_strict(R"({"a":[],"b":1})", shallow));
  EXPECT_THROW(parse_strict(R"({"a":[1]})", shallow), JsonParseError);
}

// Non-negative integer literals come back unsigned, even "0" and 9223372036854775807. Negative
// ones come back signed, and "-0" stays an integer. 1e-400 underflows to a float and is accepted.
// 18446744073709551616 is one past the uint64 maximum and -9223372036854775809 is one below the
// int64 minimum, so both become big integers.
TEST(ParseStrict, NumbersKeepTheirKind) {
  enum Kind { kSigned, kUnsigned, kFloat, kBig };
  struct Case {
    std::string text;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"0", kUnsigned},
      {"-0", kSigned},
      {"-7", kSigned},
      {"1.0", kFloat},
      {"-0.0", kFloat},
      {"1e2", kFloat},
      {"1E2", kFloat},
      {"1e-400", kFloat},
      {"9223372036854775807", kUnsigned},
      {"-9223372036854775808", kSigned},
      {"18446744073709551615", kUnsigned},
      {"18446744073709551616", kBig},
      {"-9223372036854775809", kBig},
      {kLongDigits, kBig},
      {"-" + kLongDigits, kBig},
  };
  for (const auto& c : cases) {
    const Json value = parse_strict(c.text);
    EXPECT_TRUE(json_is_number(value)) << c.text;
    // nlohmann's is_number_integer is also true for unsigned values, so unsigned values are
    // excluded to isolate the signed kind.
    EXPECT_EQ(value.is_number_integer() && !value.is_number_unsigned(), c.kind == kSigned) << c.text;
    EXPECT_EQ(value.is_number_unsigned(), c.kind == kUnsigned) << c.text;
    EXPECT_EQ(value.is_number_float(), c.kind == kFloat) << c.text;
    EXPECT_EQ(is_big_integer(value), c.kind == kBig) << c.text;
    // Signed, unsigned and big integers all count as integers here. Only floats do not.
    EXPECT_EQ(json_is_integer(value), c.kind != kFloat) << c.text;
  }
  // 10e-1 reads as the float 1.0 and is written "1.0". 1e-400 underflows to 0.0 and is written
  // "0.0".
  EXPECT_EQ(compact_json(parse_strict("[1.0,10e-1,-0.0,1e-400]")), "[1.0,1.0,-0.0,0.0]");
}

TEST(ParseStrict, BigIntegersKeepTheirDigits) {
  const std::string text = "[123456789012345678901234567890,-" + kLongDigits + "]";
  const Json value = parse_strict(text);
  // The big integers are written back with exactly the digits they were read with.
  EXPECT_EQ(compact_json(value), text);
  EXPECT_EQ(json_as_int64(value[0]), std::nullopt);
  // The 30-digit value rounds to the nearest double.
  EXPECT_DOUBLE_EQ(*json_as_double(value[0]), 1.2345678901234568e29);
  // The 400-digit negative value lies beyond the double range, so it converts to negative
  // infinity.
  EXPECT_EQ(json_as_double(value[1]), -std::numeric_limits<double>::infinity());
  // Writing the value and reading it again yields an equal Json, so the binary marker round-trips.
  EXPECT_EQ(value, parse_strict(canonical_json(value)));
}

TEST(ParseStrict, SecondPassKeepsEveryNumberInPlace) {
  // A number too long for a double makes nlohmann stop; the repeated parse must put every
  // later number, string and key back where it was.
  const std::string text = R"({"a":1,"s":"-1e999 \" 5","b":)" + kLongDigits +
                           R"(,"c":[2.5,-3,)" + kLongDigits + R"(],"d":18446744073709551616})";
  // The string member looks like an overflowing number and contains an escaped quote. It must come
  // back as that exact string, not be read as a number.
  const Json value = parse_strict(text);
  EXPECT_EQ(compact_json(value), text);
  EXPECT_EQ(value["s"], "-1e999 \" 5");

  StrictJsonOptions lenient;
  // With refuse_overflow off, an overflowing literal becomes an infinity of its sign instead of
  // being refused.
  lenient.refuse_overflow = false;
  const Json mixed = parse_strict("[1e400,7," + kLongDigits + ",-1e400,0.5,1e-400]", lenient);
  ASSERT_EQ(mixed.size(), 6u);
  EXPECT_EQ(mixed[0].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(mixed[1], 7);
  EXPECT_TRUE(is_big_integer(mixed[2]));
  EXPECT_EQ(mixed[3].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(mixed[4], 0.5);
  EXPECT_EQ(mixed[5], 0.0);  // underflow is not overflow
  // The second pass must not hide a syntax error that follows.
  EXPECT_THROW(parse_strict("[1e400 1]", lenient), JsonParseError);
  // A trailing comma after an overflowing number is still a syntax error in the lenient mode.
  EXPECT_THROW(parse_strict("[1e400,]", lenient), JsonParseError);
}

TEST(ParseStrict, BooleansAreNotIntegers) {
  // The booleans must be refused by every number helper, even though nlohmann can convert them.
  const Json value = parse_strict("[true,false,1,1.0]");
  for (const Json& flag : {value[0], value[1]}) {
    EXPECT_FALSE(json_is_integer(flag));
    EXPECT_FALSE(json_is_number(flag));
    EXPECT_EQ(json_as_int64(flag), std::nullopt);
    EXPECT_EQ(json_as_double(flag), std::nullopt);
  }
  EXPECT_EQ(json_as_int64(value[2]), 1);
  // 1.0 is a float, so it has no int64 form even though its value is whole.
  EXPECT_EQ(json_as_int64(value[3]), std::nullopt);
  EXPECT_EQ(json_as_double(value[3]), 1.0);
  // 2^63 parses as unsigned and is one past the int64 maximum, so the answer is nullopt. The int64
  // minimum below still fits.
  EXPECT_EQ(json_as_int64(parse_strict("9223372036854775808")), std::nullopt);
  EXPECT_EQ(json_as_int64(parse_strict("-9223372036854775808")),
            std::numeric_limits<std::int64_t>::min());
}

TEST(ParseStrict, KeepsKeyOrderAndDecodesStrings) {
  // The leading space and the trailing CR LF are accepted as white space. The surrogate-pair
  // escape decodes to one four-byte UTF-8 character.
  const Json value = parse_strict(
      " {\"z\":1,\"a\":\"\\u00e9\\ud83d\\ude00\\u0000\\/\",\"m\":[]}\r\n");
  EXPECT_EQ(compact_json(value), "{\"z\":1,\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\\u0000/\",\"m\":[]}");
  // The sv literal keeps the embedded NUL inside the expected string.
  EXPECT_EQ(value["a"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80\0/"sv);

  const Json large = parse_strict(many_keys(40));
  ASSERT_EQ(large.size(), 40u);
  // A large object keeps insertion order, so its first key is still k0.
  EXPECT_EQ(large.begin().key(), "k0");
  EXPECT_EQ(large["k39"], 39);
}

TEST(ParseStrict, DuplicateKeysCanBeAllowedWithTheLastValueWinning) {
  StrictJsonOptions options;
  options.refuse_duplicate_keys = false;
  // The repeated "a" keeps its first position ahead of "b" but takes its last value, {"c":3}.
  EXPECT_EQ(compact_json(parse_strict(R"({"a":1,"b":2,"a":{"c":3}})", options)),
            R"({"a":{"c":3},"b":2})");
  // Large objects are settled when they close; order and winners must be the same.
  const Json large =
      parse_strict(many_keys(40, R"("k3":"again","k30":"b","k3":"last","k30":"c")"), options);
  std::vector<std::string> keys;
  for (const auto& member : large.items()) keys.push_back(member.key());
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) expected.push_back("k" + std::to_string(i));
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(large["k3"], "last");
  EXPECT_EQ(large["k30"], "c");
}

// The lexer underneath stops at a NUL byte; the reader must still see the whole text.
TEST(ParseStrict, NulByteIsRefusedWhereverItStands) {
  using namespace std::string_literals;
  StrictJsonOptions lenient;
  // Each case is also run with duplicate keys allowed, so the NUL refusal must not depend on that
  // option.
  lenient.refuse_duplicate_keys = false;
  // The s suffix keeps the NUL and every byte after it in the std::string. A plain literal would
  // end at the NUL.
  const std::vector<RefusedCase> cases = {
      {"NUL then garbage after a valid object", "{\"a\":1}\0{{{{ not json"s},
      {"NUL right after a valid value", "[]\0"s},
      {"NUL as trailing white space", "{} \0 "s},
      {"NUL after a big integer", kLongDigits + "\0x"s},
      {"NUL as white space between tokens", "[1,\0 2]"s},
      {"NUL before the value", "\0{}"s},
      {"unescaped NUL inside a string", "\"a\0b\""s},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(parse_strict(c.text), JsonParseError) << c.name;
    EXPECT_FALSE(try_parse_strict(c.text).has_value()) << c.name;
    EXPECT_THROW(parse_strict(c.text, lenient), JsonParseError) << c.name << " (duplicates allowed)";
  }
  // Escaped, it is an ordinary character of the string.
  EXPECT_EQ(parse_strict(R"({"a":"x\u0000y"})")["a"].get<std::string>(), "x\0y"s);
}

TEST(MakeBigInteger, NormalisesAndRefusesMalformedDigits) {
  // A value that fits 64 bits comes back as an ordinary integer, so make_big_integer("42") equals
  // Json(42).
  EXPECT_EQ(make_big_integer("42"), Json(42));
  EXPECT_EQ(make_big_integer("-42"), Json(-42));
  EXPECT_FALSE(is_big_integer(make_big_integer("18446744073709551615")));
  // 18446744073709551615 is the uint64 maximum and stays ordinary. One more makes a big integer.
  EXPECT_TRUE(is_big_integer(make_big_integer("18446744073709551616")));
  // Each of these breaks -?(0|[1-9][0-9]*) in a different way: empty, a lone minus, a leading
  // zero, a fraction, a plus sign, an exponent, a leading space, a doubled minus.
  for (const char* bad : {"", "-", "01", "1.5", "+1", "1e5", " 1", "--1"}) {
    EXPECT_THROW(make_big_integer(bad), std::invalid_argument) << bad;
  }
}

// ----- writers -----

// The fixture and the expected texts below were produced by Python 3's json module:
// json.dumps(json.loads(kFixture), ...) with each writer's options.
constexpr const char* kFixture = R"({"zeta": [1, -2, 0, 9223372036854775807, -9223372036854775808, 18446744073709551615, 18446744073709551616, -123456789012345678901234567890],
 "text": "quote \" backslash \\ slash / ctl \u0000\u0001\u001f\b\f\n\r\t del \u007f",
 "non_ascii": "\u00e9 \ud55c\uad6d\uc5b4 \ud68c\uc7a5\ub2d8 \u2028 \ufeff",
 "astral": "\ud83d\ude00 \ud834\udd1e",
 "\ue000": "private use",
 "\ud83d\ude00": "smile key",
 "\u00e9": 1,
 "B": true, "a": false, "n": null,
 "floats": [0.1, 1e16, 1e-5, -0.0, 123456789.0, 1e22, 5e-324, 1.0, 0.0, 2.5],
 "empty": {"list": [], "object": {}, "string": ""},
 "nested": {"k": [[1, {"x": [2.0, "y"]}], []]}})";

// `form` is a name understood by write_form.
struct WriterCase {
  const char* form;
  std::string expected;
};

// Maps a form name to a writer call with that writer's fixed options. An unknown name records a
// failure and returns an empty string, so the comparison fails too.
std::string write_form(std::string_view form, const Json& value) {
  if (form == "canonical_json") return canonical_json(value);
  if (form == "canonical_json_ascii") return canonical_json_ascii(value);
  if (form == "compact_json") return compact_json(value);
  if (form == "spaced_json") return spaced_json(value);
  if (form == "spaced_json ascii") return spaced_json(value, true);
  if (form == "sorted_spaced_json") return sorted_spaced_json(value);
  if (form == "indented_json") return indented_json(value);
  ADD_FAILURE() << "unknown form " << form;
  return {};
}

TEST(JsonWriters, MatchPythonByteForByte) {
  // Parsing first turns the fixture's escapes into UTF-8 and its integers beyond 64 bits into
  // big-integer markers, which is what the writers are given.
  const Json value = parse_strict(kFixture);
  // In the sorted forms, "B" comes before "a" because upper-case letters sort first. The non-ASCII
  // keys follow every ASCII key. DEL, U+2028 and U+FEFF stay raw unless ASCII escaping is on.
  // Floats appear in repr form, such as 1e+16 and 1e-05.
  const std::vector<WriterCase> cases = {
    {"canonical_json",
     "{\"B\":true,\"a\":false,\"astral\":\"😀 𝄞\",\"empty\":{\"list\":[],\"object\":{},\"string\":\""
     "\"},\"floats\":[0.1,1e+16,1e-05,-0.0,123456789.0,1e+22,5e-324,1.0,0.0,2.5],\"n\":"
     "null,\"nested\":{\"k\":[[1,{\"x\":[2.0,\"y\"]}],[]]},\"non_ascii\":\"é 한국어 회장님 \342\200\250 \357\273\277\",\"te"
     "xt\":\"quote \\\" backslash \\\\ slash / ctl \\u0000\\u0001\\u001f\\b\\f\\n\\r\\t del \177\",\""
     "zeta\":[1,-2,0,9223372036854775807,-9223372036854775808,18446744073709551615,"
     "18446744073709551616,-123456789012345678901234567890],\"é\":1,\"\356\200\200\":\"private use"
     "\",\"😀\":\"smile key\"}"
    },
    {"canonical_json_ascii",
     "{\"B\":true,\"a\":false,\"astral\":\"\\ud83d\\ude00 \\ud834\\udd1e\",\"empty\":{\"list\":[],"
     "\"object\":{},\"string\":\"\"},\"floats\":[0.1,1e+16,1e-05,-0.0,123456789.0,1e+22,5e"
     "-324,1.0,0.0,2.5],\"n\":null,\"nested\":{\"k\":[[1,{\"x\":[2.0,\"y\"]}],[]]},\"non_asci"
     "i\":\"\\u00e9 \\ud55c\\uad6d\\uc5b4 \\ud68c\\uc7a5\\ub2d8 \\u2028 \\ufeff\",\"text\":\"quot"
     "e \\\" backslash \\\\ slash / ctl \\u0000\\u0001\\u001f\\b\\f\\n\\r\\t del \\u007f\",\"zeta"
     "\":[1,-2,0,9223372036854775807,-9223372036854775808,18446744073709551615,1844"
     "6744073709551616,-123456789012345678901234567890],\"\\u00e9\":1,\"\\ue000\":\"priva"
     "te use\",\"\\ud83d\\ude00\":\"smile key\"}"
    },
    {"compact_json",
     "{\"zeta\":[1,-2,0,9223372036854775807,-9223372036854775808,1844674407370955161"
     "5,18446744073709551616,-123456789012345678901234567890],\"text\":\"quote \\\" bac"
     "kslash \\\\ slash / ctl \\u0000\\u0001\\u001f\\b\\f\\n\\r\\t del \177\",\"non_ascii\":\"é 한국어"
     " 회장님 \342\200\250 \357\273\277\",\"astral\":\"😀 𝄞\",\"\356\200\200\":\"private use\",\"😀\":\"smile key\",\"é\":1,\"B\":true,\"a"
     "\":false,\"n\":null,\"floats\":[0.1,1e+16,1e-05,-0.0,123456789.0,1e+22,5e-324,1.0"
     ",0.0,2.5],\"empty\":{\"list\":[],\"object\":{},\"string\":\"\"},\"nested\":{\"k\":[[1,{\"x\""
     ":[2.0,\"y\"]}],[]]}}"
    },
    {"spaced_json",
     "{\"zeta\": [1, -2, 0, 9223372036854775807, -9223372036854775808, 1844674407370"
     "9551615, 18446744073709551616, -123456789012345678901234567890], \"text\": \"qu"
     "ote \\\" backslash \\\\ slash / ctl \\u0000\\u0001\\u001f\\b\\f\\n\\r\\t del \177\", \"non_as"
     "cii\": \"é 한국어 회장님 \342\200\250 \357\273\277\", \"astral\": \"😀 𝄞\", \"\356\200\200\": \"private use\", \"😀\": \"smile key\""
     ", \"é\": 1, \"B\": true, \"a\": false, \"n\": null, \"floats\": [0.1, 1e+16, 1e-05, -0"
     ".0, 123456789.0, 1e+22, 5e-324, 1.0, 0.0, 2.5], \"empty\": {\"list\": [], \"objec"
     "t\": {}, \"string\": \"\"}, \"nested\": {\"k\": [[1, {\"x\": [2.0, \"y\"]}], []]}}"
    },
    {"spaced_json ascii",
     "{\"zeta\": [1, -2, 0, 9223372036854775807, -9223372036854775808, 1844674407370"
     "9551615, 18446744073709551616, -123456789012345678901234567890], \"text\": \"qu"
     "ote \\\" backslash \\\\ slash / ctl \\u0000\\u0001\\u001f\\b\\f\\n\\r\\t del \\u007f\", \"n"
     "on_ascii\": \"\\u00e9 \\ud55c\\uad6d\\uc5b4 \\ud68c\\uc7a5\\ub2d8 \\u2028 \\ufeff\", \"as"
     "tral\": \"\\ud83d\\ude00 \\ud834\\udd1e\", \"\\ue000\": \"private use\", \"\\ud83d\\ude00\":"
     " \"smile key\", \"\\u00e9\": 1, \"B\": true, \"a\": false, \"n\": null, \"floats\": [0.1,"
     " 1e+16, 1e-05, -0.0, 123456789.0, 1e+22, 5e-324, 1.0, 0.0, 2.5], \"empty\": {\""
     "list\": [], \"object\": {}, \"string\": \"\"}, \"nested\": {\"k\": [[1, {\"x\": [2.0, \"y\""
     "]}], []]}}"
    },
    {"sorted_spaced_json",
     "{\"B\": true, \"a\": false, \"astral\": \"\\ud83d\\ude00 \\ud834\\udd1e\", \"empty\": {\"li"
     "st\": [], \"object\": {}, \"string\": \"\"}, \"floats\": [0.1, 1e+16, 1e-05, -0.0, 12"
     "3456789.0, 1e+22, 5e-324, 1.0, 0.0, 2.5], \"n\": null, \"nested\": {\"k\": [[1, {\""
     "x\": [2.0, \"y\"]}], []]}, \"non_ascii\": \"\\u00e9 \\ud55c\\uad6d\\uc5b4 \\ud68c\\uc7a5"
     "\\ub2d8 \\u2028 \\ufeff\", \"text\": \"quote \\\" backslash \\\\ slash / ctl \\u0000\\u00"
     "01\\u001f\\b\\f\\n\\r\\t del \\u007f\", \"zeta\": [1, -2, 0, 9223372036854775807, -922"
     "3372036854775808, 18446744073709551615, 18446744073709551616, -1234567890123"
     "45678901234567890], \"\\u00e9\": 1, \"\\ue000\": \"private use\", \"\\ud83d\\ude00\": \"s"
     "mile key\"}"
    },
    {"indented_json",
     "{\n"
     "  \"zeta\": [\n"
     "    1,\n"
     "    -2,\n"
     "    0,\n"
     "    9223372036854775807,\n"
     "    -9223372036854775808,\n"
     "    18446744073709551615,\n"
     "    18446744073709551616,\n"
     "    -123456789012345678901234567890\n"
     "  ],\n"
     "  \"text\": \"quote \\\" backslash \\\\ slash / ctl \\u0000\\u0001\\u001f\\b\\f\\n\\r\\t del \177\",\n"
     "  \"non_ascii\": \"é 한국어 회장님 \342\200\250 \357\273\277\",\n"
     "  \"astral\": \"😀 𝄞\",\n"
     "  \"\356\200\200\": \"private use\",\n"
     "  \"😀\": \"smile key\",\n"
     "  \"é\": 1,\n"
     "  \"B\": true,\n"
     "  \"a\": false,\n"
     "  \"n\": null,\n"
     "  \"floats\": [\n"
     "    0.1,\n"
     "    1e+16,\n"
     "    1e-05,\n"
     "    -0.0,\n"
     "    123456789.0,\n"
     "    1e+22,\n"
     "    5e-324,\n"
     "    1.0,\n"
     "    0.0,\n"
     "    2.5\n"
     "  ],\n"
     "  \"empty\": {\n"
     "    \"list\": [],\n"
     "    \"object\": {},\n"
     "    \"string\": \"\"\n"
     "  },\n"
     "  \"nested\": {\n"
     "    \"k\": [\n"
     "      [\n"
     "        1,\n"
     "        {\n"
     "          \"x\": [\n"
     "            2.0,\n"
     "            \"y\"\n"
     "          ]\n"
     "        }\n"
     "      ],\n"
     "      []\n"
     "    ]\n"
     "  }\n"
     "}"
    },
  };
  // One failure names the form whose text differs.
  for (const auto& c : cases) EXPECT_EQ(write_form(c.form, value), c.expected) << c.form;
}

// The size-only writers count exactly what the writers write, escapes and sorting included.
TEST(JsonWriters, SizesMatchTheWrittenText) {
  // The list covers -0.0, 1e300, and a string mixing DEL, U+2028 and an astral character, whose
  // escaped and raw lengths differ.
  std::vector<Json> values = {parse_strict(kFixture), Json(nullptr), Json(""), Json::object(), Json::array(),
                              Json(-0.0), Json(1e300), Json("\x7f\u2028\U0001F600"), Json::binary({1, 2, 3})};
  values.pop_back();  // a binary value other than a big integer is refused below
  // A big integer checks that its digits are counted like the written ones.
  values.push_back(make_big_integer("-123456789012345678901234567890"));
  for (const Json& value : values) {
    EXPECT_EQ(canonical_json_size(value), canonical_json(value).size()) << value.dump();
    EXPECT_EQ(compact_json_size(value), compact_json(value).size()) << value.dump();
    EXPECT_EQ(spaced_json_size(value), spaced_json(value).size()) << value.dump();
    EXPECT_EQ(spaced_json_size(value, true), spaced_json(value, true).size()) << value.dump();
    JsonWriteOptions indented;
    // Indent 3 with ASCII escaping and sorted keys turns on every option dump_json_size must
    // account for.
    indented.indent = 3;
    indented.ensure_ascii = true;
    indented.sort_keys = true;
    EXPECT_EQ(dump_json_size(value, indented), dump_json(value, indented).size()) << value.dump();
  }
}

TEST(JsonWriters, IndentedFormMatchesPython) {
  const Json small = parse_strict(R"({"b": [1, {}], "a": "\u00e9\ud83d\ude00", "c": []})");
  // Indent 0 still breaks lines but adds no spaces, as Python does.
  EXPECT_EQ(indented_json(small, 0, true, true),
            "{\n\"a\": \"\\u00e9\\ud83d\\ude00\",\n\"b\": [\n1,\n{}\n],\n\"c\": []\n}");
  EXPECT_EQ(indented_json(small, 3),
            "{\n   \"b\": [\n      1,\n      {}\n   ],\n   \"a\": \"\xc3\xa9\xf0\x9f\x98\x80\",\n"
            "   \"c\": []\n}");
  // Empty containers and scalars stay on one line in the indented form.
  EXPECT_EQ(indented_json(Json::array()), "[]");
  EXPECT_EQ(indented_json(Json::object()), "{}");
  EXPECT_EQ(indented_json(5), "5");

  // The item separator ends the line, trailing blank included, as in Python.
  JsonWriteOptions odd;
  // These separators are unusual so that their exact placement is visible in the expected text.
  odd.indent = 3;
  odd.item_separator = ", ";
  odd.key_separator = " = ";
  EXPECT_EQ(dump_json(parse_strict(R"([1,[2,3],{"a":4}])"), odd),
            "[\n   1, \n   [\n      2, \n      3\n   ], \n   {\n      \"a\" = 4\n   }\n]");
}

// Repr switches to exponent form from 1e16 upward and below 1e-4, always with a sign and at least
// two exponent digits: 1e15 is "1000000000000000.0" but 1e16 is "1e+16", and 1e-4 is "0.0001" but
// 1e-5 is "1e-05". 9007199254740993.0 is not representable, so the literal rounds to 2^53 and
// prints as 9007199254740992.0.
TEST(JsonWriters, FloatsUsePythonRepr) {
  struct Case {
    double value;
    const char* repr;
  };
  const std::vector<Case> cases = {
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {1e-5, "1e-05"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {123456789.0, "123456789.0"},
      {1e22, "1e+22"},
      {5e-324, "5e-324"},
      {1.0, "1.0"},
      {1e15, "1000000000000000.0"},
      {1e-4, "0.0001"},
      {0.001, "0.001"},
      {1.5e16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e17, "1e+17"},
      {2.5e-5, "2.5e-05"},
      {123.456, "123.456"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100.0, "100.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {-1.5e-7, "-1.5e-07"},
      {4.35, "4.35"},
      {1e100, "1e+100"},
      {-1e-100, "-1e-100"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(python_float_repr(c.value), c.repr) << c.repr;
    // Only finite values go through compact_json, which refuses the others. Parsing the repr back
    // must give the same double, which shows the digits round-trip.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(compact_json(c.value), c.repr);
      EXPECT_EQ(parse_strict(c.repr).get<double>(), c.value) << c.repr;
    }
  }
}

TEST(JsonWriters, QuoteEscapesAsPython) {
  struct Case {
    std::string_view text;
    std::string_view kept;     // ensure_ascii=False
    std::string_view escaped;  // ensure_ascii=True
  };
  const std::vector<Case> cases = {
      {"\x7f"sv, "\"\x7f\""sv, R"("\u007f")"sv},
      {"\xe2\x80\xa8"sv, "\"\xe2\x80\xa8\""sv, R"("\u2028")"sv},
      {"a\0b"sv, R"("a\u0000b")"sv, R"("a\u0000b")"sv},
      {"\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"sv, "\"\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\""sv,
       R"("\ud7ff\ue000\uffff")"sv},
      {"\xf4\x8f\xbf\xbf"sv, "\"\xf4\x8f\xbf\xbf\""sv, R"("\udbff\udfff")"sv},
      {"\xc2\x80"sv, "\"\xc2\x80\""sv, R"("\u0080")"sv},
      {"\x1b[0m"sv, R"("\u001b[0m")"sv, R"("\u001b[0m")"sv},
      {"</script>"sv, R"("</script>")"sv, R"("</script>")"sv},
      {"\b\f\n\r\t\"\\/"sv, R"("\b\f\n\r\t\"\\/")"sv, R"("\b\f\n\r\t\"\\/")"sv},
      {""sv, R"("")"sv, R"("")"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_quote(c.text, false), c.kept) << c.escaped;
    EXPECT_EQ(json_quote(c.text, true), c.escaped) << c.escaped;
  }
}

TEST(JsonWriters, RefuseWhatHasNoJsonForm) {
  const Json non_finite = Json::array({1, std::numeric_limits<double>::quiet_NaN()});
  // Every fixed-option writer refuses a NaN or an infinity anywhere in the value.
  EXPECT_THROW(canonical_json(non_finite), JsonWriteError);
  EXPECT_THROW(canonical_json_ascii(non_finite), JsonWriteError);
  EXPECT_THROW(compact_json({{"x", std::numeric_limits<double>::infinity()}}), JsonWriteError);
  EXPECT_THROW(spaced_json(-std::numeric_limits<double>::infinity()), JsonWriteError);
  EXPECT_THROW(sorted_spaced_json(non_finite), JsonWriteError);
  EXPECT_THROW(indented_json(non_finite), JsonWriteError);

  JsonWriteOptions allow;
  // With allow_nan on, the non-finite values are written as NaN, Infinity and -Infinity, joined by
  // the chosen item separator.
  allow.allow_nan = true;
  allow.item_separator = ", ";
  const Json all = Json::array({std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(dump_json(all, allow), "[NaN, Infinity, -Infinity]");

  // Text that is not UTF-8 would make the output invalid for every reader.
  for (std::string_view bad : {"\xff"sv, "\xc3"sv, "\xed\xa0\x80"sv, "a\x80"sv}) {
    EXPECT_THROW(json_quote(bad, false), JsonWriteError);
    EXPECT_THROW(json_quote(bad, true), JsonWriteError);
    // Invalid UTF-8 is refused in object keys as well as in string values.
    EXPECT_THROW(canonical_json({{std::string(bad), 1}}), JsonWriteError);
  }
  // A binary value without the big-integer subtype has no JSON form.
  EXPECT_THROW(compact_json(Json::binary({1, 2, 3})), JsonWriteError);

  // The size-only writers refuse the same values.
  EXPECT_THROW(canonical_json_size(non_finite), JsonWriteError);
  EXPECT_THROW(spaced_json_size(Json::array({std::numeric_limits<double>::infinity()})), JsonWriteError);
  // The bad bytes are in the second key, so the size writer must check every key, not only the
  // first.
  EXPECT_THROW(canonical_json_size({{"a", 1}, {"b\xff", 2}}), JsonWriteError);
  EXPECT_THROW(canonical_json_size(Json::array({"ok", "\xed\xa0\x80"})), JsonWriteError);
  EXPECT_THROW(canonical_json_size(Json::binary({1, 2, 3})), JsonWriteError);
  // With allow_nan on, the size counts the NaN, Infinity and -Infinity words exactly as written.
  EXPECT_EQ(dump_json_size(all, allow), dump_json(all, allow).size());
}

}  // namespace
}  // namespace talvex
