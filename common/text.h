// Unicode text helpers and the shared value rules (text rule, integer rule).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace talvex {

bool is_valid_utf8(std::string_view bytes);
// Number of Unicode code points of valid UTF-8 text.
std::size_t code_point_length(std::string_view utf8);
// Python's str.isspace() set (the white space that str.strip() removes).
bool is_unicode_space(char32_t cp);
// Empty or only Unicode white space.
bool is_blank(std::string_view utf8);
// Decodes valid UTF-8 into code points (invalid input gives nullopt).
std::optional<std::u32string> decode_utf8(std::string_view utf8);
std::string encode_utf8(std::u32string_view cps);
void append_utf8(std::string& out, char32_t cp);
// Python's str.strip() (Unicode white space on both ends).
std::string strip_unicode(std::string_view utf8);
// First `n` code points of valid UTF-8 text.
std::string utf8_prefix(std::string_view utf8, std::size_t n);

// Text rule: text, not blank, at most `maximum` code points, no code point below 32, valid
// UTF-8. Returns the value unchanged. Throws BrokerError invalid_argument "Invalid {label}."
// (type, blank, length, control character) or "Invalid {label} encoding.".
std::string text_rule(const Json& value, std::string_view label, std::size_t maximum = 160);

// Integer rule: an exact integer (bool and fraction refused) with low <= value <= high.
// Throws BrokerError invalid_argument "{label} must be an integer from {low} to {high}.".
std::int64_t integer_rule(const Json& value, std::string_view label, std::int64_t low,
                          std::int64_t high);

// An IPv4 literal in canonical dotted-quad form (four decimal octets without leading zeros)
// as a host-order number, else nullopt.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
// Whether `address` lies in network/prefix (host order).
bool in_ipv4_network(std::uint32_t address, std::uint32_t network, int prefix);

}  // namespace talvex
