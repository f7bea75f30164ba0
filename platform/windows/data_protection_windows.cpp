// Forwarding of the data-protection interface to crypt32 and kernel32.
#include <windows.h>
#include <dpapi.h>

#include "platform/data_protection.h"

namespace talvex::platform {
namespace {

// Kept per thread so each caller reads the code left by its own latest call. capture_error must
// run straight after each Windows call, before any other call can overwrite GetLastError.
thread_local std::uint32_t t_last_error = 0;

void capture_error() { t_last_error = ::GetLastError(); }

// Reinterprets our blob in place as a DATA_BLOB. The static_assert checks only that the sizes are
// equal, so DataBlob's field order and types must match DATA_BLOB's for Windows to read the count
// and pointer correctly.
DATA_BLOB* as_blob(DataBlob* blob) {
  static_assert(sizeof(DATA_BLOB) == sizeof(DataBlob));
  return reinterpret_cast<DATA_BLOB*>(blob);
}

// The const is cast away only so that one helper serves the input blobs as well. The Windows
// prototypes take non-const DATA_BLOB pointers.
DATA_BLOB* as_blob(const DataBlob* blob) { return as_blob(const_cast<DataBlob*>(blob)); }

class WindowsDataProtection : public DataProtection {
 public:
  bool CryptProtectData(const DataBlob* data_in, const char16_t* description,
                        const DataBlob* optional_entropy, void* reserved, void* prompt,
                        std::uint32_t flags, DataBlob* data_out) override {
    // Windows allocates the buffer it puts in data_out. The caller releases that buffer through
    // LocalFree below.
    const BOOL ok = ::CryptProtectData(as_blob(data_in), reinterpret_cast<LPCWSTR>(description),
                                       as_blob(optional_entropy), reserved,
                                       static_cast<CRYPTPROTECT_PROMPTSTRUCT*>(prompt), flags,
                                       as_blob(data_out));
    capture_error();
    return ok != FALSE;
  }

  bool CryptUnprotectData(const DataBlob* data_in, char16_t** description,
                          const DataBlob* optional_entropy, void* reserved, void* prompt,
                          std::uint32_t flags, DataBlob* data_out) override {
    // Windows allocates both the output blob and any description string it returns. Each must be
    // released through LocalFree.
    const BOOL ok = ::CryptUnprotectData(as_blob(data_in), reinterpret_cast<LPWSTR*>(description),
                                         as_blob(optional_entropy), reserved,
                                         static_cast<CRYPTPROTECT_PROMPTSTRUCT*>(prompt), flags,
                                         as_blob(data_out));
    capture_error();
    return ok != FALSE;
  }

  // Returns null on success and gives back the original pointer on failure, as LocalFree does.
  void* LocalFree(void* memory) override {
    HLOCAL result = ::LocalFree(static_cast<HLOCAL>(memory));
    capture_error();
    return result;
  }

  std::uint32_t last_error() override { return t_last_error; }
};

}  // namespace

std::shared_ptr<DataProtection> open_data_protection() {
  return std::make_shared<WindowsDataProtection>();
}

}  // namespace talvex::platform
