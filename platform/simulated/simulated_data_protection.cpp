/*
 * Implements the simulated PC's CryptProtectData and CryptUnprotectData by sealing bytes with
 * AES-256-GCM under a per-user key, and tracks each output buffer it allocates until LocalFree.
 * Both calls go through begin, which journals the call, applies any configured fault, checks the
 * blobs and reads the user name. Then user_key finds or creates that user's 32-byte key, and
 * gcm_seal or gcm_open does the cipher work with the magic plus the user name as associated data.
 * Finally hand_out copies the result into a malloc'd buffer recorded in live_. The mutex guards
 * memory_keys_, live_ and the key-file creation.
 */
#include "platform/simulated/simulated_data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/crypto.h"
#include "common/files.h"
#include "platform/simulated/simulated_system.h"

namespace talvex::sim {
namespace {

constexpr std::string_view kMagic = "TVXDP1";
// Sizes of the GCM nonce and tag that frame the ciphertext, and of the AES-256 key; a well-formed
// blob is therefore at least 6 + 12 + 16 = 34 bytes.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;

// Owns one OpenSSL cipher context for a single seal or open. The context is null if allocation
// failed, which both callers check before use. Copying is deleted so the context is freed exactly
// once.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Encrypts plain under a fresh random nonce, feeding aad first as authenticated-only data, and
// returns magic, nonce, ciphertext and tag concatenated. GCM adds no padding, so out has plain's
// size; sealing the 7 bytes "hunter2" gives 6 + 12 + 7 + 16 = 41 bytes. Any OpenSSL failure yields
// nullopt.
std::optional<std::string> gcm_seal(const std::string& key, const std::string& aad,
                                    std::string_view plain) {
  CipherCtx c;
  const std::string nonce = random_bytes(kNonceSize);
  std::string out(plain.size(), '\0');
  int n = 0;
  int tail = 0;
  std::string tag(kTagSize, '\0');
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &n, u8(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &n, u8(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1) {
    return std::nullopt;
  }
  return std::string(kMagic) + nonce + out + tag;
}

// Reverses gcm_seal: it splits the blob into nonce, body and trailing tag, and decrypts with the
// same aad. The tag must be set before EVP_DecryptFinal_ex. That final call is where a changed
// byte, a different key or a different aad (another user) is detected and turned into nullopt.
std::optional<std::string> gcm_open(const std::string& key, const std::string& aad,
                                    std::string_view blob) {
  // A blob shorter than 34 bytes, or without the magic, cannot be sealed output. An empty body,
  // from sealing empty input, is still accepted.
  if (blob.size() < kMagic.size() + kNonceSize + kTagSize || blob.substr(0, kMagic.size()) != kMagic) {
    return std::nullopt;
  }
  const std::string_view nonce = blob.substr(kMagic.size(), kNonceSize);
  const std::string_view body =
      blob.substr(kMagic.size() + kNonceSize, blob.size() - kMagic.size() - kNonceSize - kTagSize);
  std::string tag(blob.substr(blob.size() - kTagSize));
  CipherCtx c;
  std::string out(body.size(), '\0');
  int n = 0;
  int tail = 0;
  if (c.ctx == nullptr ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &n, u8(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &n, u8(body),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Frees output buffers the caller never passed to LocalFree.
SimulatedDataProtection::~SimulatedDataProtection() {
  for (void* p : live_) std::free(p);
}

std::size_t SimulatedDataProtection::live_buffers() {
  std::lock_guard guard(mutex_);
  return live_.size();
}

// Shared preamble of both calls. It journals the call before anything can fail, so faulted and
// rejected calls are recorded too. It then applies a configured fault, checks the blob pointers
// (non-empty input needs data) and reads the user name into *user. Each failure returns false with
// last_error_ set.
bool SimulatedDataProtection::begin(const char* call, const platform::DataBlob* data_in,
                                    bool description, const platform::DataBlob* optional_entropy,
                                    void* prompt, std::uint32_t flags,
                                    platform::DataBlob* data_out, std::string* user) {
  pc_->journal({{"call", call},
                {"flags", flags},
                {"description", description},
                {"entropy", optional_entropy != nullptr},
                {"prompt", prompt != nullptr}});
  if (auto error = pc_->fault_for(call)) {
    last_error_.set(*error);
    return false;
  }
  if (data_in == nullptr || data_out == nullptr || (data_in->cbData > 0 && data_in->pbData == nullptr)) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  // The sealing user is the account GetUserNameW names; a machine without one cannot seal.
  Json name;
  try {
    // A state that cannot be read is reported with kErrorInvalidDataProtection. A name that is
    // missing or not a string, such as null, is reported with kErrorNoneMapped.
    name = system_section(*pc_->shared_state())["user_name"];
  } catch (const SimulatedStateError&) {
    last_error_.set(kErrorInvalidDataProtection);
    return false;
  }
  if (!name.is_string()) {
    last_error_.set(kErrorNoneMapped);
    return false;
  }
  *user = name.get<std::string>();
  return true;
}

// The user's key, made on first use. A folder key is published with link(), which never
// replaces a key another process published first.
std::optional<std::string> SimulatedDataProtection::user_key(const std::string& user) {
  std::lock_guard guard(mutex_);
  const auto folder = pc_->folder();
  if (!folder) {
    // In-memory machines keep one random key per user name for this object's lifetime, generated
    // on the first request for that name.
    auto [it, added] = memory_keys_.try_emplace(user);
    if (added) it->second = random_bytes(kKeySize);
    return it->second;
  }
  const fs::path dir = *folder / "data-protection";
  // The file is named by the SHA-256 hex of the user name, so any name gives a valid file name.
  const fs::path target = dir / (sha256_hex(user) + ".key");
  try {
    // An existing key file is used as is; one of the wrong size is reported as a failure rather
    // than overwritten.
    if (auto key = read_file_capped(target, kKeySize)) {
      if (key->size() == kKeySize) return key;
      return std::nullopt;
    }
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    // The key is written to a uniquely named 0600 temp file and hard-linked into place, so the
    // target only ever appears with its full content.
    const fs::path temp = dir / ("." + new_uuid_hex() + ".tmp");
    create_exclusive(temp, random_bytes(kKeySize), 0600);
    const int linked = ::link(temp.c_str(), target.c_str());
    // errno is captured before fs::remove can change it. EEXIST means another process linked its
    // key first; that key is read back below, so all processes end up with the same key.
    const int link_errno = errno;
    std::error_code ignored;
    fs::remove(temp, ignored);
    if (linked != 0 && link_errno != EEXIST) return std::nullopt;
    sync_directory(dir);
    auto key = read_file_capped(target, kKeySize);
    if (!key || key->size() != kKeySize) return std::nullopt;
    return key;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Copies bytes into a malloc'd buffer and records it in live_, so LocalFree can tell its own
// buffers from others. At least one byte is allocated, so an empty result still gets a distinct
// non-null pointer.
bool SimulatedDataProtection::hand_out(const std::string& bytes, platform::DataBlob* data_out) {
  void* buffer = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (buffer == nullptr) {
    last_error_.set(kErrorNotEnoughMemory);
    return false;
  }
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  {
    std::lock_guard guard(mutex_);
    live_.insert(buffer);
  }
  data_out->cbData = static_cast<std::uint32_t>(bytes.size());
  data_out->pbData = static_cast<std::uint8_t*>(buffer);
  return true;
}

bool SimulatedDataProtection::CryptProtectData(const platform::DataBlob* data_in,
                                               const char16_t* description,
                                               const platform::DataBlob* optional_entropy,
                                               void*, void* prompt, std::uint32_t flags,
                                               platform::DataBlob* data_out) {
  std::string user;
  if (!begin("CryptProtectData", data_in, description != nullptr, optional_entropy, prompt, flags,
             data_out, &user)) {
    return false;
  }
  const auto key = user_key(user);
  if (!key) {
    last_error_.set(kNteBadKeyState);
    return false;
  }
  const std::string_view plain(reinterpret_cast<const char*>(data_in->pbData), data_in->cbData);
  // The associated data binds the blob to the user: opened under another name, the same blob fails
  // authentication.
  const auto sealed = gcm_seal(*key, std::string(kMagic) + user, plain);
  if (!sealed) {
    last_error_.set(kNteBadKeyState);
    return false;
  }
  return hand_out(*sealed, data_out);
}

bool SimulatedDataProtection::CryptUnprotectData(const platform::DataBlob* data_in,
                                                 char16_t** description,
                                                 const platform::DataBlob* optional_entropy,
                                                 void*, void* prompt, std::uint32_t flags,
                                                 platform::DataBlob* data_out) {
  std::string user;
  if (!begin("CryptUnprotectData", data_in, description != nullptr, optional_entropy, prompt,
             flags, data_out, &user)) {
    return false;
  }
  // No description is stored in a blob, so the description output is always null.
  if (description != nullptr) *description = nullptr;
  const std::string_view blob(reinterpret_cast<const char*>(data_in->pbData), data_in->cbData);
  // Input without the magic is refused with invalid data before any key is touched. This keeps it
  // apart from real blobs that fail to open, which report NTE_BAD_KEY_STATE.
  if (blob.substr(0, std::min(blob.size(), kMagic.size())) != kMagic) {
    last_error_.set(kErrorInvalidDataProtection);
    return false;
  }
  const auto key = user_key(user);
  const auto plain = key ? gcm_open(*key, std::string(kMagic) + user, blob) : std::nullopt;
  if (!plain) {
    last_error_.set(kNteBadKeyState);
    return false;
  }
  return hand_out(*plain, data_out);
}

// Releases only pointers handed out by this object. Null is a no-op returning null. An unknown
// pointer is returned unchanged with invalid parameter set. A known one is freed and forgotten.
void* SimulatedDataProtection::LocalFree(void* memory) {
  if (memory == nullptr) return nullptr;
  std::lock_guard guard(mutex_);
  if (live_.erase(memory) == 0) {
    last_error_.set(kErrorInvalidParameter);
    return memory;
  }
  std::free(memory);
  return nullptr;
}

}  // namespace talvex::sim

namespace talvex::platform {

// Each object from open_data_protection shares the process-wide simulated PC, so keys, faults and
// the user name follow its state.
std::shared_ptr<DataProtection> open_data_protection() {
  return std::make_shared<sim::SimulatedDataProtection>(sim::SimulatedPc::shared());
}

}  // namespace talvex::platform
