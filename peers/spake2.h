// SPAKE2 over the Ed25519 group (libsodium's group operations) and the symmetric pieces the
// short-number bootstrap builds on it: HKDF-SHA256 and AES-256-GCM (OpenSSL).
//
// The variant: w = HKDF-SHA256(salt "", password, info "SPAKE2 pw", 48 bytes) read big-endian
// mod L; side A sends 0x41 || x*G + w*M, side B sends 0x42 || y*G + w*N; the shared key is
// SHA-256(SHA-256(pw) || SHA-256(idA) || SHA-256(idB) || X || Y || K).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvex::peers {

inline constexpr std::size_t kSpake2MessageBytes = 33;
inline constexpr std::size_t kSpake2KeyBytes = 32;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// The blinding elements, compressed Edwards points.
inline constexpr std::string_view kSpake2M = "15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312";
inline constexpr std::string_view kSpake2N = "f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3";

// Any failure of the exchange: a malformed or invalid message from the other side, or a
// degenerate result of the arithmetic.
class Spake2Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fresh secret scalar: 32 bytes, little-endian (reduced mod L before use).
using ScalarSource = std::function<std::string()>;
std::string random_scalar();

enum class Spake2Side { kA, kB };

// What the exchange needs of the password, derived once: its scalar w, the blinding points
// w*M and w*N, and its SHA-256. The inviting PC derives it once per invitation, so a start
// costs only the fresh scalar's work.
class Spake2Password {
 public:
  explicit Spake2Password(std::string_view password);

 private:
  friend class Spake2;
  std::string digest_;
  std::string w_m_;
  std::string w_n_;
};

// One side of one exchange. The two sides must agree on the password and both identities.
// Requires libsodium to be initialised (the bootstrap's dependency loader does that).
class Spake2 {
 public:
  Spake2(Spake2Side side, std::string_view password, std::string_view id_a, std::string_view id_b,
         const ScalarSource& scalar = random_scalar);
  Spake2(Spake2Side side, const Spake2Password& password, std::string_view id_a, std::string_view id_b,
         const ScalarSource& scalar = random_scalar);

  // The 33-byte outbound message.
  const std::string& message() const { return message_; }
  // The 32-byte shared key from the other side's message; throws Spake2Error when the side
  // byte is not the other side's or its element is not a valid main-subgroup point.
  std::string finish(std::string_view other) const;

 private:
  Spake2Side side_;
  Spake2Password password_;
  std::string id_a_;
  std::string id_b_;
  std::string secret_;  // x or y
  std::string message_;
};

// Whether libsodium initialised and M and N are valid group elements.
bool spake2_available();

// HKDF-SHA256 (extract and expand); throws std::runtime_error when OpenSSL refuses.
std::string hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info, std::size_t length);

// AES-256-GCM with an explicit 12-byte nonce: the ciphertext with its 16-byte tag appended.
// Seal throws std::runtime_error when OpenSSL refuses; open answers nullopt for any failure
// (wrong key, nonce, associated data or a damaged ciphertext).
std::string aes256gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain,
                           std::string_view associated);
std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed,
                                          std::string_view associated);

// Whether OpenSSL provides SHA-256, HKDF and AES-256-GCM.
bool symmetric_primitives_available();

}  // namespace talvex::peers
