// The simulated PC's crypt32 data protection.
//
// A sealed blob is "TVXDP1", a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag,
// under a 32-byte key of the current user (the "system" section's `user_name`, see
// simulated_system.h), with the magic and the user name as associated data: a blob opens only
// for the user it was sealed for. A folder machine keeps each user's key in
// data-protection/<SHA-256 of the user name>.key (0600, created once, never replaced); an
// in-memory machine keeps its keys in the object. Without a user name both calls fail with
// error 1332.
//
// Output buffers are allocated by the calls and counted until LocalFree releases them.
// Every call is journalled with its flags and whether a description, entropy or prompt was
// passed. Faults: "CryptProtectData", "CryptUnprotectData" (the call fails with the fault's
// error number).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/data_protection.h"
#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_pc.h"

namespace talvex::sim {

inline constexpr std::uint32_t kErrorInvalidDataProtection = 13;  // ERROR_INVALID_DATA
inline constexpr std::uint32_t kNteBadKeyState = 0x8009000B;      // NTE_BAD_KEY_STATE

class SimulatedDataProtection : public platform::DataProtection {
 public:
  explicit SimulatedDataProtection(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  ~SimulatedDataProtection() override;

  bool CryptProtectData(const platform::DataBlob* data_in, const char16_t* description,
                        const platform::DataBlob* optional_entropy, void* reserved, void* prompt,
                        std::uint32_t flags, platform::DataBlob* data_out) override;
  bool CryptUnprotectData(const platform::DataBlob* data_in, char16_t** description,
                          const platform::DataBlob* optional_entropy, void* reserved,
                          void* prompt, std::uint32_t flags,
                          platform::DataBlob* data_out) override;
  void* LocalFree(void* memory) override;
  std::uint32_t last_error() override { return last_error_.get(); }

  // Output buffers not yet released with LocalFree.
  std::size_t live_buffers();

 private:
  bool begin(const char* call, const platform::DataBlob* data_in, bool description,
             const platform::DataBlob* optional_entropy, void* prompt, std::uint32_t flags,
             platform::DataBlob* data_out, std::string* user);
  std::optional<std::string> user_key(const std::string& user);
  bool hand_out(const std::string& bytes, platform::DataBlob* data_out);

  std::shared_ptr<SimulatedPc> pc_;
  ThreadLastError last_error_;
  std::mutex mutex_;
  std::map<std::string, std::string> memory_keys_;
  std::set<void*> live_;
};

}  // namespace talvex::sim
