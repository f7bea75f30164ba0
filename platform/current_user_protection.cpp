/*
 * Seals or opens bytes for the current user through DataProtection's CryptProtectData and
 * CryptUnprotectData, with UI forbidden and no entropy or description. The input is copied into a
 * blob, the result copied into a string, and the system buffer released afterwards.
 */
#include "platform/current_user_protection.h"

#include <cstdint>
#include <limits>

#include "platform/data_protection.h"

namespace talvex::platform {

std::string current_user_protect(DataProtection* protection, std::string_view data, bool unseal) {
  using Reason = CurrentUserProtectionError::Reason;
  if (protection == nullptr) throw CurrentUserProtectionError(Reason::kUnavailable, "no data protection");
  // The blob's length field is 32 bits, so larger input is refused before any call.
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw CurrentUserProtectionError(Reason::kUnavailable, "data too large for one blob");
  }
  // Copied because the blob takes a mutable pointer.
  std::string input(data);
  DataBlob in{static_cast<std::uint32_t>(input.size()), reinterpret_cast<std::uint8_t*>(input.data())};
  DataBlob out;
  const bool ok = unseal ? protection->CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                                          kCryptProtectUiForbidden, &out)
                         : protection->CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                                        kCryptProtectUiForbidden, &out);
  if (!ok) {
    throw CurrentUserProtectionError(Reason::kRefused, unseal ? "CryptUnprotectData failed" : "CryptProtectData failed");
  }
  // The output buffer is the system's: release it on every path, also when copying fails.
  struct Release {
    DataProtection* protection;
    void* buffer;
    ~Release() { protection->LocalFree(buffer); }
  } release{protection, out.pbData};
  // Release's destructor runs after this copy, so the buffer is freed even if allocating the
  // string throws.
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

}  // namespace talvex::platform
