// The SMTP delivery step the two mails share, and the sealing of the SMTP password for the
// current user (over platform/current_user_protection.h, with the mail's own error).
//
// The step reports a delivery outcome instead of raising: whether message data may have
// reached the server decides it, so that nothing is ever sent twice. The caller's hook runs
// on the open, authenticated connection right before MAIL FROM, to make its "attempting"
// state durable first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/smtp.h"

namespace talvex::platform {
class DataProtection;
}

namespace talvex::collaboration {

// The archive mailer's error (no status of its own).
class ArchiveMailError : public CodedError {
 public:
  ArchiveMailError(std::string code, std::string message)
      : CodedError(std::move(code), std::move(message)) {}
};

// Raised by a before-send hook to give up the send before any data: outcome "deferred".
class MailDeferred : public std::exception {
 public:
  const char* what() const noexcept override { return "mail deferred"; }
};

// What the step reads of the mail settings.
struct MailDeliverySettings {
  std::string host;
  std::uint16_t port = 0;
  std::string tls;  // "ssl" or "starttls"
  std::string username;
  std::string from_address;
  std::vector<std::string> recipients;
  std::optional<std::string> password_ciphertext;  // Base64 of the sealed password
};

// Unseals a sealed password (the mailer's unseal function); throws ArchiveMailError.
using UnsealFunction = std::function<std::string(std::string_view sealed)>;
using SmtpClientFactory = std::function<std::unique_ptr<smtp::SmtpClient>(
    const MailDeliverySettings& settings, const smtp::TlsContext& tls)>;

inline constexpr std::chrono::milliseconds SMTP_TIMEOUT{15000};

class MailDelivery {
 public:
  // `factory` empty: the standard SMTP connection. `timeout` bounds the connection and every
  // reply.
  MailDelivery(UnsealFunction unseal, SmtpClientFactory factory = {},
               std::chrono::milliseconds timeout = SMTP_TIMEOUT);

  // Sends `message` and answers the delivery outcome record. Raises only what the hook
  // raises other than MailDeferred (the mailer's storage failures), after closing the
  // connection.
  Json deliver(std::string_view message, const MailDeliverySettings& settings,
               const std::function<void()>& before_send) const;

 private:
  UnsealFunction unseal_;
  SmtpClientFactory factory_;
  std::chrono::milliseconds timeout_;
};

// Whether a failure before any data was sent is worth retrying later.
bool pre_send_transient(const smtp::SmtpError& error);

// Seals (unseal false) or opens the mail password for the current Windows user with
// `protection` (platform::current_user_protect). Throws ArchiveMailError
// MAIL_CREDENTIAL_UNAVAILABLE; a null `protection` is this system having none.
std::string mail_credential_protect(platform::DataProtection* protection, std::string_view data, bool unseal);
std::string protect_password(platform::DataProtection* protection, std::string_view data);
std::string unprotect_password(platform::DataProtection* protection, std::string_view sealed);

}  // namespace talvex::collaboration
