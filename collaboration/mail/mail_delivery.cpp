/*
 * Runs one SMTP send and reports it as a JSON outcome record instead of raising, so a caller can
 * tell whether message data may have reached the server. deliver first unseals the password and
 * checks the envelope and TLS mode, then builds the client, greets and logs in; any failure up to
 * there becomes a "paused_pre_send" record. The caller's hook then runs on the open, logged-in
 * connection, and only after it returns does the send begin, where any failure becomes
 * "uncertain". ClientCloser closes the client on every exit. The protect functions wrap
 * current-user protection and map its error to ArchiveMailError.
 */
#include "collaboration/mail/mail_delivery.h"

#include "common/crypto.h"
#include "common/text.h"
#include "platform/current_user_protection.h"

namespace talvex::collaboration {
namespace {

constexpr const char* kUnavailable = "Windows current-user credential protection is unavailable.";
constexpr const char* kProtectFailed = "Windows could not protect or open this user's mail credential.";

enum class Stage { kPreparing, kConnecting, kSending };

// The pre_send_transient key is added only when a value is given, so a credential failure
// (nullopt) yields a record without it.
Json paused(const std::string& code, std::optional<bool> transient) {
  Json outcome = {{"status", "paused_pre_send"}, {"error_code", code}, {"manual_review_required", true},
                  {"automatic_retry", false}, {"data_attempted", false}};
  if (transient) outcome["pre_send_transient"] = *transient;
  return outcome;
}

// data_attempted is true here because MAIL FROM or data may already have reached the server, and
// automatic_retry stays false so the mail cannot be sent twice.
Json uncertain() {
  return {{"status", "uncertain"}, {"error_code", "MAIL_SEND_UNCERTAIN"}, {"manual_review_required", true},
          {"automatic_retry", false}, {"data_attempted", true}};
}

// refused counts recipient replies that were not accepted; with two recipients and one refusal the
// result is partial_sent with a count of 1.
Json settled(std::int64_t refused) {
  if (refused == 0) {
    return {{"status", "sent"}, {"recipient_refusal_count", 0}, {"error_code", nullptr},
            {"manual_review_required", false}, {"data_attempted", true}};
  }
  return {{"status", "partial_sent"}, {"recipient_refusal_count", refused},
          {"error_code", "MAIL_RECIPIENTS_PARTIALLY_REFUSED"}, {"manual_review_required", true},
          {"data_attempted", true}};
}

Json deferred() { return {{"status", "deferred"}, {"data_attempted", false}}; }

// Closes the client whatever happens to the step.
struct ClientCloser {
  std::unique_ptr<smtp::SmtpClient> client;
  ~ClientCloser() {
    if (client) client->close();
  }
};

}  // namespace

// Retryable means network trouble that may pass, or a 4xx reply; for example 421 and 499 give
// true, 399 and 500 give false, and every kind not listed (TLS, protocol and others) gives false.
bool pre_send_transient(const smtp::SmtpError& error) {
  using smtp::FailureKind;
  switch (error.kind()) {
    case FailureKind::kTimeout:
    case FailureKind::kConnectionRefused:
    case FailureKind::kConnectionReset:
    case FailureKind::kConnectionClosed:
    case FailureKind::kResolveTemporary:
      return true;
    case FailureKind::kReply:
      return error.reply_code() >= 400 && error.reply_code() <= 499;
    default:
      return false;
  }
}

MailDelivery::MailDelivery(UnsealFunction unseal, SmtpClientFactory factory,
                           std::chrono::milliseconds timeout)
    : unseal_(std::move(unseal)), factory_(std::move(factory)), timeout_(timeout) {}

Json MailDelivery::deliver(std::string_view message, const MailDeliverySettings& settings,
                           const std::function<void()>& before_send) const {
  // Declared outside the try blocks so the client built in the first block stays open for the hook
  // and the send.
  ClientCloser closer;
  // Up to the hook: every failure pauses the send, classified by the first match.
  Stage stage = Stage::kPreparing;
  try {
    std::string password;
    // Without a ciphertext the password stays empty, and login still runs if a username is set.
    if (settings.password_ciphertext) {
      const auto sealed = base64_decode(*settings.password_ciphertext);
      // A decoding failure is raised as a protocol error, so it ends as MAIL_PREPARATION_FAILED
      // with a transient value of false.
      if (!sealed) throw smtp::SmtpError(smtp::FailureKind::kProtocol, "the sealed password is not Base64");
      // The unseal function may itself throw ArchiveMailError; both that and a missing function
      // end as MAIL_CREDENTIAL_UNAVAILABLE.
      if (!unseal_) throw ArchiveMailError("MAIL_CREDENTIAL_UNAVAILABLE", kUnavailable);
      password = unseal_(*sealed);
      if (!is_valid_utf8(password)) {
        throw smtp::SmtpError(smtp::FailureKind::kProtocol, "the password is not UTF-8");
      }
    }
    // An address that would change an SMTP command is refused before anything is sent.
    bool envelope_ok = smtp::valid_envelope_address(settings.from_address) && !settings.recipients.empty();
    for (const auto& r : settings.recipients) envelope_ok = envelope_ok && smtp::valid_envelope_address(r);
    if (!envelope_ok) throw smtp::SmtpError(smtp::FailureKind::kProtocol, "the envelope cannot be sent");
    // Only these two exact strings are accepted; anything else pauses the send before a connection
    // is made.
    if (settings.tls != "ssl" && settings.tls != "starttls") {
      throw smtp::SmtpError(smtp::FailureKind::kProtocol, "unknown TLS mode");
    }
    smtp::TlsContext tls;

    // Only building the client counts as connecting; the stage switches back right after, so later
    // errors are classified as preparation unless they come from authentication or TLS.
    stage = Stage::kConnecting;
    if (factory_) {
      closer.client = factory_(settings, tls);
    } else {
      closer.client = std::make_unique<smtp::SmtpConnection>(
          settings.host, settings.port,
          settings.tls == "ssl" ? smtp::SmtpConnection::Security::kImplicitTls
                                : smtp::SmtpConnection::Security::kStartTls,
          tls, timeout_);
    }

    stage = Stage::kPreparing;
    closer.client->ehlo();
    // EHLO is repeated after STARTTLS because the server's capabilities must be asked for again on
    // the encrypted channel.
    if (settings.tls == "starttls") {
      closer.client->starttls();
      closer.client->ehlo();
    }
    // Login is skipped for an empty username.
    if (!settings.username.empty()) closer.client->login(settings.username, password);
  } catch (const ArchiveMailError&) {
    return paused("MAIL_CREDENTIAL_UNAVAILABLE", std::nullopt);
  } catch (const smtp::SmtpError& e) {
    const bool transient = pre_send_transient(e);
    if (e.during_auth()) return paused("MAIL_AUTH_FAILED", transient);
    if (e.kind() == smtp::FailureKind::kTls) return paused("MAIL_TLS_FAILED", false);
    if (stage == Stage::kConnecting) return paused("MAIL_CONNECTION_FAILED", transient);
    return paused("MAIL_PREPARATION_FAILED", transient);
  } catch (const std::exception&) {
    return paused(stage == Stage::kConnecting ? "MAIL_CONNECTION_FAILED" : "MAIL_PREPARATION_FAILED", false);
  }

  // The hook's own failures (the mailer's storage errors) leave the step; the closer closes.
  try {
    // Any exception from the hook other than MailDeferred leaves deliver, and the closer still
    // closes the connection.
    if (before_send) before_send();
  } catch (const MailDeferred&) {
    return deferred();
  }

  // From MAIL FROM on, data may have reached the server.
  try {
    // Any exception from here on is reported as uncertain, never as a pause, because data may
    // already have been sent.
    const auto replies = closer.client->send(settings.from_address, settings.recipients, message);
    std::int64_t refused = 0;
    for (const auto& r : replies) refused += r.accepted() ? 0 : 1;
    return settled(refused);
  } catch (const std::exception&) {
    return uncertain();
  }
}

// The platform error maps onto a single code: the kUnavailable reason gets the "unavailable"
// message and any other reason gets the "could not protect or open" message; other exception types
// pass through unchanged.
std::string mail_credential_protect(platform::DataProtection* protection, std::string_view data, bool unseal) {
  try {
    return platform::current_user_protect(protection, data, unseal);
  } catch (const platform::CurrentUserProtectionError& e) {
    const bool unavailable = e.reason() == platform::CurrentUserProtectionError::Reason::kUnavailable;
    throw ArchiveMailError("MAIL_CREDENTIAL_UNAVAILABLE", unavailable ? kUnavailable : kProtectFailed);
  }
}

// Fixes unseal to false.
std::string protect_password(platform::DataProtection* protection, std::string_view data) {
  return mail_credential_protect(protection, data, false);
}

// Fixes unseal to true.
std::string unprotect_password(platform::DataProtection* protection, std::string_view sealed) {
  return mail_credential_protect(protection, sealed, true);
}

}  // namespace talvex::collaboration
