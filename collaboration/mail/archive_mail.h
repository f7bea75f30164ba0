// The archive digest mailer: at most one short Korean plain-text digest a day of the chat
// messages the mailbox moved into its archive, to the operator's one SMTP server.
//
// It keeps chat-mail-settings.json (the SMTP password sealed for the current user) and the
// durable outbox chat-mail-outbox.json of which archive batches were mailed, skipped or left
// uncertain, and writes chat-mail-preview.eml on request. A send whose data may have reached
// the server is never repeated: batches are saved as "attempting" right before MAIL FROM.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collaboration/mail/mail_delivery.h"
#include "common/clock.h"
#include "common/json.h"
#include "service/components/components.h"

namespace talvex::collaboration {

inline constexpr double MAIL_DAILY_INTERVAL = 86400.0;
inline constexpr int MAIL_PRE_SEND_RETRY_LIMIT = 7;
inline constexpr std::size_t MAIL_SETTINGS_MAX_BYTES = 65536;
inline constexpr std::size_t MAIL_OUTBOX_MAX_BYTES = 20971520;

inline constexpr const char* MAIL_SETTINGS_FILE = "chat-mail-settings.json";
inline constexpr const char* MAIL_OUTBOX_FILE = "chat-mail-outbox.json";
inline constexpr const char* MAIL_PREVIEW_FILE = "chat-mail-preview.eml";

// Seals the password's bytes for the current user (the data protection routine).
using SealFunction = std::function<std::string(std::string_view plain)>;

struct ArchiveMailOptions {
  // Empty: the current-user data protection of this machine.
  SealFunction seal;
  UnsealFunction unseal;
  // Empty: the standard SMTP connection.
  SmtpClientFactory smtp_factory;
  std::shared_ptr<Clock> clock;
  // Seconds between daily steps of the worker: greater than 0, at most 3,600.
  double worker_period = 60.0;
};

// Whether `text` is a mail address by the mailer's rule.
bool is_mail_address(std::string_view text);

// Checks a settings record (members in their order); throws MAIL_INVALID_ARGUMENT.
void validate_mail_settings(const Json& settings);

// The SHA-256 of the settings without `enabled`, sorted, spaced and ASCII-escaped.
std::string mail_config_key(const Json& settings);

// What the delivery step reads of a settings record.
MailDeliverySettings delivery_settings(const Json& settings);

// A digest over some archive batches (see ArchiveMail::build_digest).
struct MailDigest {
  std::string digest_id;
  std::vector<std::string> visible_batch_ids;
  std::int64_t kept_messages = 0;
  std::optional<std::string> body;  // none without a kept message
};

class ArchiveMail : public ArchiveMailComponent {
 public:
  ArchiveMail(std::shared_ptr<ChatStoreComponent> chat, std::filesystem::path data_dir,
              ArchiveMailOptions options = {});
  ~ArchiveMail() override;
  ArchiveMail(const ArchiveMail&) = delete;
  ArchiveMail& operator=(const ArchiveMail&) = delete;

  Json public_settings() override;
  Json settings_update(const Json& changes) override;
  Json preview(const Json& batch_id) override;
  Json status() override;
  // One worker step: 1 when a send was attempted or failed before sending, else 0.
  int run_once();
  void start() override;
  bool close(double timeout_seconds) override;

  // For summary mail: the mailer lock, the settings (read under it) and the delivery step.
  std::recursive_mutex& lock() { return mutex_; }
  Json settings();
  const MailDelivery& delivery() const { return delivery_; }

  // The digest over these archive batches with this settings copy, and its message bytes.
  MailDigest build_digest(const Json& batches) const;
  std::string digest_message(const MailDigest& digest, const Json& settings, bool preview) const;

 private:
  Json read_json_file(const char* name, std::size_t max_bytes) const;
  void write_json_file(const char* name, const std::string& content) const;
  void write_outbox(const Json& outbox);
  void flush_pending_outbox();
  Json collect_batches(std::int64_t after) const;
  void take_baseline(Json& outbox);
  int step();
  void worker_loop();

  std::shared_ptr<ChatStoreComponent> chat_;
  std::filesystem::path data_dir_;
  SealFunction seal_;
  UnsealFunction unseal_;
  std::shared_ptr<Clock> clock_;
  double worker_period_;
  MailDelivery delivery_;

  std::recursive_mutex mutex_;
  std::mutex step_mutex_;
  Json settings_;
  Json outbox_;
  bool outbox_dirty_ = false;
  std::optional<std::string> worker_error_;

  std::mutex stop_mutex_;
  std::condition_variable_any stop_cv_;
  bool stopping_ = false;
  bool started_ = false;
  std::shared_ptr<std::atomic<bool>> worker_done_;
  std::thread worker_;
};

// The broker's archive_mail factory: the mailer over this chat store and data directory.
std::shared_ptr<ArchiveMailComponent> open_archive_mail(std::shared_ptr<ChatStoreComponent> chat,
                                                        const std::filesystem::path& data_dir,
                                                        std::shared_ptr<Clock> clock);

}  // namespace talvex::collaboration
