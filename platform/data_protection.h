// crypt32's current-user data protection and the LocalFree that releases its output, one
// method per Windows call.
//
// As in display.h: methods return what the Windows call returns and make no decisions; the
// calling thread's Windows last error is captured right after each call and read with
// last_error(). The output blob's buffer belongs to the system until LocalFree releases it.
#pragma once

#include <cstdint>
#include <memory>

namespace talvex::platform {

inline constexpr std::uint32_t kCryptProtectUiForbidden = 0x1;  // CRYPTPROTECT_UI_FORBIDDEN

struct DataBlob {  // DATA_BLOB
  std::uint32_t cbData = 0;
  std::uint8_t* pbData = nullptr;
};

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // `description`, `optional_entropy`, `reserved` and `prompt` may be null, as in crypt32.
  virtual bool CryptProtectData(const DataBlob* data_in, const char16_t* description,
                                const DataBlob* optional_entropy, void* reserved, void* prompt,
                                std::uint32_t flags, DataBlob* data_out) = 0;
  virtual bool CryptUnprotectData(const DataBlob* data_in, char16_t** description,
                                  const DataBlob* optional_entropy, void* reserved, void* prompt,
                                  std::uint32_t flags, DataBlob* data_out) = 0;
  // Null when the memory was released, else the memory itself.
  virtual void* LocalFree(void* memory) = 0;
  virtual std::uint32_t last_error() = 0;
};

// The machine's data protection: crypt32 on Windows, the simulated PC elsewhere (which
// throws when its folder is unusable).
std::shared_ptr<DataProtection> open_data_protection();

}  // namespace talvex::platform
