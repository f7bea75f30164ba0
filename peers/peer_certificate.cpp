// The listener's self-signed identity, made and read with OpenSSL.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "common/crypto.h"
#include "peers/peer_link.h"

namespace talvex::peers {
namespace {

// Binds an OpenSSL free function to unique_ptr, so each object is released on every path,
// including when ok() throws partway through.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Big = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Turns each OpenSSL status into an exception, so a half-built certificate or key is never
// returned.
void ok(bool success) {
  if (!success) throw std::runtime_error("certificate step failed");
}

// The pointer refers to the BIO's own buffer, so the bytes are copied before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  ok(size >= 0);
  return std::string(data, static_cast<std::size_t>(size));
}

// The context supplies issuer and subject for extensions that need them, and index -1 appends the
// extension.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  Ext ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  ok(ext != nullptr);
  ok(X509_add_ext(cert, ext.get(), -1) == 1);
}

}  // namespace

CertificateMaterial create_certificate(const std::string& bind_ip) {
  // A fresh P-256 key for each certificate; nothing is reused between calls.
  Key key(EVP_EC_gen("P-256"));
  ok(key != nullptr);
  Cert cert(X509_new());
  ok(cert != nullptr);
  ok(X509_set_version(cert.get(), X509_VERSION_3) == 1);

  // A positive 159-bit serial, well inside the 20 bytes a serial may take.
  Big serial(BN_new());
  ok(serial != nullptr && BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1);
  ok(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr);

  X509_NAME* name = X509_get_subject_name(cert.get());
  // The name is used as both subject and issuer, which makes the certificate self-signed.
  ok(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                reinterpret_cast<const unsigned char*>("TVX private library"), -1, -1,
                                0) == 1);
  ok(X509_set_issuer_name(cert.get(), name) == 1);
  // Validity starts five minutes back, so a peer whose clock runs slightly behind still accepts
  // it, and it lasts 365 days.
  ok(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -5 * 60) != nullptr);
  ok(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) != nullptr);
  ok(X509_set_pubkey(cert.get(), key.get()) == 1);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The same certificate is passed as issuer and subject, consistent with self-signing.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The bind IP goes into the subject alternative name as an IP entry rather than a DNS name.
  add_extension(cert.get(), &ctx, NID_subject_alt_name, "IP:" + bind_ip);
  add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
  // Signing comes after every field and extension, because any later change would invalidate the
  // signature.
  ok(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0);

  CertificateMaterial material;
  // A fresh token encrypts the private key and is returned with it; the key PEM cannot be read
  // without it.
  material.password = new_token();
  Bio cert_bio(BIO_new(BIO_s_mem()));
  ok(cert_bio != nullptr && PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1);
  material.certificate_pem = bio_text(cert_bio.get());
  // PKCS#8 under PBES2 (PBKDF2, AES-256-CBC); the password is passed in, never prompted for.
  Bio key_bio(BIO_new(BIO_s_mem()));
  ok(key_bio != nullptr &&
     PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), EVP_aes_256_cbc(), material.password.data(),
                                   static_cast<int>(material.password.size()), nullptr, nullptr) == 1);
  material.key_pem = bio_text(key_bio.get());
  return material;
}

// Returns the SHA-256 hex of the DER form, so two PEM texts of the same certificate give the same
// value. Input that cannot be parsed yields std::nullopt.
std::optional<std::string> certificate_fingerprint(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  // No password callback may prompt: a certificate needs none.
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!cert) return std::nullopt;
  unsigned char* der = nullptr;
  // With a null pointer, i2d_X509 allocates the buffer itself, which is why it is freed with
  // OPENSSL_free once copied.
  const int size = i2d_X509(cert.get(), &der);
  if (size <= 0) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return sha256_hex(bytes);
}

}  // namespace talvex::peers
