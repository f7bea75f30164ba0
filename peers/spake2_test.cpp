/*
 * Tests the exchange with fixed scalars against known messages and keys, checks that random
 * exchanges agree only on the same password and identities, and that malformed messages are
 * refused. Also checks HKDF against a published vector, that GCM opens only with matching inputs,
 * and that the bootstrap loader's failure reaches callers as a typed error.
 */
#include "peers/spake2.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/crypto.h"
#include "peers/peer_bootstrap.h"

namespace talvex::peers {
namespace {

// Decoded once; every call returns the same bytes, which makes the exchange deterministic. The
// dereference requires valid hex.
ScalarSource fixed(std::string_view hex) {
  const std::string bytes = *hex_decode(hex);
  return [bytes] { return bytes; };
}

// x = 2611694063369306139794446498317402240796898290761098242657700742213257926693 and
// y = 7002393159576182977806091886122272758628412261510164356026361256515836884383,
// little-endian.
const ScalarSource kX = fixed("25184061a70b1142f1a9f043a52cf7033dc308b5a0a32e42b003ecd59c2ac605");
const ScalarSource kY = fixed("9fb5e845084e0cbe27ac8b4d3af139b33f3f8a047d4234e2d45d33c5cd367b0f");

TEST(Spake2, KnownAnswerForBothRoles) {
  // Loaded first because Spake2 needs libsodium initialised.
  load_bootstrap_crypto();
  const Spake2 a(Spake2Side::kA, "password", "idA", "idB", kX);
  const Spake2 b(Spake2Side::kB, "password", "idA", "idB", kY);
  EXPECT_EQ(hex_lower(a.message()), "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9");
  EXPECT_EQ(hex_lower(b.message()), "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309");
  // Both finishes must give this same key, which proves the two roles agree.
  EXPECT_EQ(hex_lower(a.finish(b.message())), "712295de7219c675ddd31942184aa26e0a957cf216bc230d165b215047b520c1");
  EXPECT_EQ(hex_lower(b.finish(a.message())), "712295de7219c675ddd31942184aa26e0a957cf216bc230d165b215047b520c1");
}

TEST(Spake2, RandomRoundTripAgreesAndAWrongPasswordDoesNot) {
  const BootstrapCrypto& crypto = load_bootstrap_crypto();
  const Spake2 a = crypto.side_a("12345678", "first", "second");
  const Spake2 b = crypto.side_b("12345678", "first", "second");
  EXPECT_EQ(a.message().size(), kSpake2MessageBytes);
  EXPECT_EQ(a.finish(b.message()), b.finish(a.message()));
  const Spake2 wrong = crypto.side_b("12345679", "first", "second");
  // A mismatched password still completes without throwing, but the keys differ.
  EXPECT_NE(a.finish(wrong.message()), wrong.finish(a.message()));
  // The identities are bound too.
  const Spake2 other = crypto.side_b("12345678", "first", "third");
  EXPECT_NE(a.finish(other.message()), other.finish(a.message()));
}

TEST(Spake2, RefusesMessagesThatAreNotTheOtherSidesValidElement) {
  load_bootstrap_crypto();
  const Spake2 a(Spake2Side::kA, "password", "idA", "idB", kX);
  const Spake2 b(Spake2Side::kB, "password", "idA", "idB", kY);
  const std::string good = b.message();
  std::string identity(32, '\0');
  identity[0] = 1;  // the neutral element: small order
  std::string off_curve = good;
  // Flips the lowest bit of the element's first byte.
  off_curve[1] = static_cast<char>(off_curve[1] ^ 0x01);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"own side byte", a.message()},
      {"short", good.substr(0, 32)},
      {"long", good + "x"},
      {"no side byte", good.substr(1)},
      {"neutral element", "B" + identity},
      {"altered element", off_curve},
  };
  // Every case must throw Spake2Error except the altered element.
  for (const auto& [name, message] : cases) {
    bool refused = false;
    try {
      (void)a.finish(message);
    } catch (const Spake2Error&) {
      refused = true;
    }
    // An altered byte may still land on a valid point; then the keys simply differ.
    if (!refused) {
      EXPECT_EQ(name, "altered element");
      // A's key from the altered message must differ from B's key for A's real message.
      EXPECT_NE(a.finish(message), b.finish(a.message()));
    }
  }
}

TEST(Spake2, HkdfMatchesRfc5869TestCaseOne) {
  const std::string ikm(22, '\x0b');
  const std::string salt = *hex_decode("000102030405060708090a0b0c");
  const std::string info = *hex_decode("f0f1f2f3f4f5f6f7f8f9");
  EXPECT_EQ(hex_lower(hkdf_sha256(ikm, salt, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Spake2, GcmOpensOnlyWithTheSameKeyNonceAndAssociatedData) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  const std::string sealed = aes256gcm_seal(key, nonce, "secret", "ad");
  // Six plaintext bytes plus the tag.
  EXPECT_EQ(sealed.size(), 6 + kGcmTagBytes);
  EXPECT_EQ(aes256gcm_open(key, nonce, sealed, "ad"), std::optional<std::string>("secret"));
  EXPECT_FALSE(aes256gcm_open(std::string(32, 'x'), nonce, sealed, "ad"));
  EXPECT_FALSE(aes256gcm_open(key, std::string(12, 'm'), sealed, "ad"));
  EXPECT_FALSE(aes256gcm_open(key, nonce, sealed, "other"));
  std::string damaged = sealed;
  // Flips one ciphertext bit, which the tag check catches.
  damaged[0] = static_cast<char>(damaged[0] ^ 1);
  EXPECT_FALSE(aes256gcm_open(key, nonce, damaged, "ad"));
  // Fifteen bytes is shorter than the tag, so open refuses before any decryption.
  EXPECT_FALSE(aes256gcm_open(key, nonce, sealed.substr(0, 15), "ad"));
}

TEST(BootstrapDependencies, LoaderProvesTheKeyExchangeRoundTrip) {
  EXPECT_NO_THROW(check_key_exchange_round_trip());
  // A loader that throws stands in for unavailable cryptography.
  const CryptoLoader missing = []() -> const BootstrapCrypto& {
    throw bootstrap_error("PEER_BOOTSTRAP_DEPENDENCY_UNAVAILABLE");
  };
  try {
    check_key_exchange_round_trip(missing);
    // Reached only when the check fails to throw.
    ADD_FAILURE() << "expected a refusal";
  } catch (const BootstrapError& error) {
    EXPECT_EQ(error.code(), "PEER_BOOTSTRAP_DEPENDENCY_UNAVAILABLE");
    EXPECT_EQ(error.status(), 503);
    EXPECT_EQ(error.message(), "The required pairing cryptography is unavailable.");
  }
}

}  // namespace
}  // namespace talvex::peers
