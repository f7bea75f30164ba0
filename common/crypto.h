// Digests, HMAC, constant-time comparison, random bytes, tokens, UUIDs, hex and Base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvex {

using Bytes = std::vector<std::uint8_t>;

std::string hex_lower(const std::uint8_t* data, std::size_t size);
std::string hex_lower(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view hex);

// Raw 32-byte SHA-256 of the bytes.
std::string sha256_raw(std::string_view bytes);
// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string sha256_hex(std::string_view bytes);
// Raw 32-byte HMAC-SHA256.
std::string hmac_sha256_raw(std::string_view key, std::string_view message);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Constant-time equality of two byte strings (length differences answer false without
// leaking where they differ).
bool constant_time_equal(std::string_view a, std::string_view b);

// Bytes from the operating system's cryptographic random source; throws std::runtime_error
// when the source fails.
std::string random_bytes(std::size_t count);

// 48 random bytes in URL-safe Base64 without padding: 64 characters of A-Z a-z 0-9 - _.
std::string new_token();
// Random 32-character URL-safe text (input lease ids, invitation ids).
std::string new_url_safe_id32();
// Random version 4 UUID: 32 lower-case hex digits / canonical hyphenated lower-case form.
std::string new_uuid_hex();
std::string new_uuid_hyphenated();
bool is_uuid_hex(std::string_view text);
bool is_uuid_hyphenated(std::string_view text);

std::string base64_encode(std::string_view bytes);            // standard, padded
std::optional<std::string> base64_decode(std::string_view text);  // standard, strict
// Whether base64_decode accepts the text, without decoding it.
bool base64_is_strict(std::string_view text);
// How many bytes base64_decode gives for a text it accepts.
std::size_t base64_decoded_size(std::string_view text);
std::string base64url_encode_unpadded(std::string_view bytes);
std::optional<std::string> base64url_decode_unpadded(std::string_view text);

}  // namespace talvex
