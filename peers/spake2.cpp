/*
 * Implements a SPAKE2 key exchange over the Ed25519 group with libsodium, plus HKDF-SHA256 and
 * AES-256-GCM with OpenSSL. Spake2Password turns the password into a scalar w once and keeps w*M,
 * w*N and the password's SHA-256. Spake2 draws a secret scalar, adds its side's blinding point to
 * the secret times the base point, and prefixes a side byte to form the message. finish removes
 * the other side's blinding point, multiplies by the secret and hashes a transcript both sides
 * build identically. M and N are decoded from hex once on first use, and libsodium must be
 * initialised before any exchange is built.
 */
#include "peers/spake2.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "common/crypto.h"

namespace talvex::peers {

namespace {

// Casts for the C APIs; the non-const overload writes into the string's own buffer, so the string
// must already have its final size.
const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// One deleter overloaded for every OpenSSL handle used here, so Owned<T> frees each handle on
// every return and throw path.
struct KdfDeleter {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, KdfDeleter>;

// An undecodable hex string yields an empty string, which the size checks in spake2_available
// reject.
std::string point(std::string_view hex) {
  const auto bytes = hex_decode(hex);
  return bytes ? *bytes : std::string();
}

// Function-local static: decoded once on first call, with initialisation that C++ makes
// thread-safe.
const std::string& point_m() {
  static const std::string m = point(kSpake2M);
  return m;
}
const std::string& point_n() {
  static const std::string n = point(kSpake2N);
  return n;
}

// A scalar of up to 64 little-endian bytes, reduced mod L.
std::string reduce(std::string_view little_endian) {
  // Shorter input is zero-filled at the high end, which keeps its little-endian value; longer
  // input is cut to the first 64 bytes. A 32-byte scalar fills the low half and leaves the high 32
  // bytes zero.
  unsigned char wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
  std::copy_n(little_endian.begin(), std::min(little_endian.size(), sizeof wide), wide);
  std::string out(crypto_core_ed25519_SCALARBYTES, '\0');
  crypto_core_ed25519_scalar_reduce(u8(out), wide);
  // The copy holds secret scalar material, so it is wiped before the buffer leaves scope.
  sodium_memzero(wide, sizeof wide);
  return out;
}

std::string multiply(std::string_view scalar, std::string_view element) {
  std::string out(crypto_core_ed25519_BYTES, '\0');
  // The scalar is used as given, already reduced mod L; libsodium reports failure for input it
  // rejects, such as a product that is the neutral element.
  if (crypto_scalarmult_ed25519_noclamp(u8(out), u8(scalar), u8(element)) != 0) {
    throw Spake2Error("degenerate SPAKE2 product");
  }
  return out;
}

}  // namespace

// Already uniform in [0, L), so the reduction in the Spake2 constructor leaves it unchanged.
std::string random_scalar() {
  std::string out(crypto_core_ed25519_SCALARBYTES, '\0');
  crypto_core_ed25519_scalar_random(u8(out));
  return out;
}

bool spake2_available() {
  // sodium_init returns 1 when it is already initialised, so only a negative result counts as
  // failure.
  if (sodium_init() < 0) return false;
  const std::string& m = point_m();
  const std::string& n = point_n();
  return m.size() == crypto_core_ed25519_BYTES && n.size() == crypto_core_ed25519_BYTES &&
         crypto_core_ed25519_is_valid_point(u8(m)) == 1 && crypto_core_ed25519_is_valid_point(u8(n)) == 1;
}

Spake2Password::Spake2Password(std::string_view password) : digest_(sha256_raw(password)) {
  // 48 bytes (16 beyond L's size keep the bias negligible), read big-endian.
  std::string stretched = hkdf_sha256(password, "", "SPAKE2 pw", 48);
  // Reversing makes the big-endian reading little-endian, as reduce expects; the 48 bytes fill the
  // low part of its 64-byte buffer.
  std::reverse(stretched.begin(), stretched.end());
  const std::string w = reduce(stretched);
  sodium_memzero(stretched.data(), stretched.size());
  // Precomputing both products leaves each Spake2 only a base multiplication and one addition.
  w_m_ = multiply(w, point_m());
  w_n_ = multiply(w, point_n());
}

// Derives the password anew on each call; the Spake2Password overload lets one derivation serve
// many exchanges.
Spake2::Spake2(Spake2Side side, std::string_view password, std::string_view id_a, std::string_view id_b,
               const ScalarSource& scalar)
    : Spake2(side, Spake2Password(password), id_a, id_b, scalar) {}

Spake2::Spake2(Spake2Side side, const Spake2Password& password, std::string_view id_a, std::string_view id_b,
               const ScalarSource& scalar)
    : side_(side), password_(password), id_a_(id_a), id_b_(id_b), secret_(reduce(scalar())) {
  std::string element(crypto_core_ed25519_BYTES, '\0');
  // Fails when the reduced secret is zero: a source returning 32 zero bytes throws here.
  if (crypto_scalarmult_ed25519_base_noclamp(u8(element), u8(secret_)) != 0) {
    throw Spake2Error("degenerate SPAKE2 scalar");
  }
  // A blinds with w*M and B with w*N; finish removes the opposite one.
  const std::string& blind = side == Spake2Side::kA ? password_.w_m_ : password_.w_n_;
  std::string sum(crypto_core_ed25519_BYTES, '\0');
  if (crypto_core_ed25519_add(u8(sum), u8(element), u8(blind)) != 0) throw Spake2Error("invalid SPAKE2 sum");
  // One side byte plus the 32-byte sum gives the 33 bytes of kSpake2MessageBytes.
  message_ = std::string(1, side == Spake2Side::kA ? 'A' : 'B') + sum;
}

std::string Spake2::finish(std::string_view other) const {
  const char expected = side_ == Spake2Side::kA ? 'B' : 'A';
  // Requiring the other side's byte refuses this side's own message echoed back.
  if (other.size() != kSpake2MessageBytes || other[0] != expected) throw Spake2Error("invalid SPAKE2 message");
  const std::string_view theirs = other.substr(1);
  // Rejects non-canonical, off-curve, small-order and non-main-subgroup elements before any
  // arithmetic.
  if (crypto_core_ed25519_is_valid_point(u8(theirs)) != 1) throw Spake2Error("invalid SPAKE2 element");
  const std::string& blind = side_ == Spake2Side::kA ? password_.w_n_ : password_.w_m_;
  std::string unblinded(crypto_core_ed25519_BYTES, '\0');
  if (crypto_core_ed25519_sub(u8(unblinded), u8(theirs), u8(blind)) != 0) throw Spake2Error("invalid SPAKE2 element");
  // With matching passwords both sides reach the same point: A computes x*(y*G) and B computes
  // y*(x*G).
  const std::string shared = multiply(secret_, unblinded);
  const std::string_view mine = std::string_view(message_).substr(1);
  // X is always A's element and Y always B's, so both roles hash the same bytes.
  const std::string_view x = side_ == Spake2Side::kA ? mine : theirs;
  const std::string_view y = side_ == Spake2Side::kA ? theirs : mine;
  // Every field is a fixed 32 bytes, so the concatenation can't shift one identity's bytes into
  // another's.
  std::string transcript = password_.digest_ + sha256_raw(id_a_) + sha256_raw(id_b_);
  transcript.append(x).append(y).append(shared);
  return sha256_raw(transcript);
}

std::string hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info, std::size_t length) {
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw std::runtime_error("HKDF is unavailable");
  Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw std::runtime_error("HKDF context failed");
  std::string digest = "SHA256";
  std::string k(key), s(salt), i(info);
  // At most five entries: digest, key, optional salt, info and the terminator.
  OSSL_PARAM params[5];
  std::size_t at = 0;
  // A size of 0 makes OpenSSL take the string's length from its terminator.
  params[at++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0);
  params[at++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, k.data(), k.size());
  // An empty salt is HKDF's default (a block of zeros), so it is simply left out.
  if (!s.empty()) params[at++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, s.data(), s.size());
  params[at++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, i.data(), i.size());
  params[at] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  const int ok = EVP_KDF_derive(ctx.get(), u8(out), out.size(), params);
  // Wiped before the result is checked, so the key copy is also cleared when derivation fails.
  OPENSSL_cleanse(k.data(), k.size());
  if (ok != 1) throw std::runtime_error("HKDF failed");
  return out;
}

std::string aes256gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain,
                           std::string_view associated) {
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // The 12-byte nonce matches GCM's default IV length, so no IV length is set.
  if (key.size() != 32 || nonce.size() != kGcmNonceBytes || !ctx) throw std::runtime_error("AES-GCM refused");
  // A 6-byte plaintext gives 22 bytes: ciphertext, then the 16-byte tag.
  std::string out(plain.size() + kGcmTagBytes, '\0');
  int n = 0;
  int tail = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, u8(associated), static_cast<int>(associated.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), u8(out), &n, u8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), u8(out) + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, u8(out) + plain.size()) != 1) {
    throw std::runtime_error("AES-GCM sealing failed");
  }
  return out;
}

std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed,
                                          std::string_view associated) {
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // Anything shorter than the tag can't be a sealed message.
  if (key.size() != 32 || nonce.size() != kGcmNonceBytes || sealed.size() < kGcmTagBytes || !ctx) {
    return std::nullopt;
  }
  const std::size_t body = sealed.size() - kGcmTagBytes;
  // Copied because the tag control call takes a mutable pointer.
  std::string tag(sealed.substr(body));
  std::string out(body, '\0');
  int n = 0;
  int tail = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, u8(associated), static_cast<int>(associated.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), u8(out), &n, u8(sealed), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), u8(out) + n, &tail) != 1) {
    return std::nullopt;
  }
  return out;
}

bool symmetric_primitives_available() {
  // Each algorithm is fetched from the default library context, and the handles are freed on
  // return.
  Owned<EVP_MD> sha(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  Owned<EVP_CIPHER> gcm(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return sha && kdf && gcm;
}

}  // namespace talvex::peers
