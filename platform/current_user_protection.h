// Sealing of secrets for the current Windows user over the data-protection seam: the mail
// password and the peer link's token and certificate password are stored only in this form.
//
// crypt32 is called with CRYPTPROTECT_UI_FORBIDDEN and no description, entropy or prompt, so a
// sealed blob opens only for the same user on the same machine and never asks anything. The
// system's output buffer is released on every path. Callers turn the failure into their own
// code and message (MAIL_CREDENTIAL_UNAVAILABLE, PEER_CREDENTIAL_UNAVAILABLE).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace talvex::platform {

class DataProtection;

class CurrentUserProtectionError : public std::runtime_error {
 public:
  enum class Reason {
    kUnavailable,  // no data protection on this system, or data too large for one blob
    kRefused,      // the Windows call failed: another user's blob, not a blob, no key
  };
  CurrentUserProtectionError(Reason reason, const char* what) : std::runtime_error(what), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// Seals (unseal false) or opens `data` with `protection`; a null `protection` is this system
// having none. Throws CurrentUserProtectionError.
std::string current_user_protect(DataProtection* protection, std::string_view data, bool unseal);
inline std::string current_user_seal(DataProtection* protection, std::string_view data) {
  return current_user_protect(protection, data, false);
}
inline std::string current_user_open(DataProtection* protection, std::string_view sealed) {
  return current_user_protect(protection, sealed, true);
}

}  // namespace talvex::platform
