// Summary mail: a short Korean notice for each summary newly saved in a room the operator
// selected, to the archive mailer's single recipient over its SMTP delivery step.
//
// library-mail/summary-mail.sqlite3 keeps the selected rooms (with the baseline below which
// nothing is mailed) and the outbox of every summary ever taken up. Nothing is retried: a
// summary with an outbox row is never mailed again, whatever its outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "collaboration/mail/archive_mail.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/sqlite.h"

namespace talvex::collaboration {

class SummaryMailError : public CodedError {
 public:
  SummaryMailError(std::string code, std::string message)
      : CodedError(std::move(code), std::move(message)) {}
};

inline constexpr const char* SUMMARY_MAIL_FOLDER = "library-mail";
inline constexpr const char* SUMMARY_MAIL_DATABASE = "summary-mail.sqlite3";
inline constexpr const char* SUMMARY_MAIL_SUBJECT = "[Talvex] 업무방 요약 저장 알림";

// The library's list_summaries as the operator ("user") sees it: room id, after_sequence,
// limit. Its refusals pass through.
using SummaryLister =
    std::function<Json(const Json& room_id, std::int64_t after_sequence, std::int64_t limit)>;

// The notice for one summary record of `room_id`, with this settings copy, as message bytes.
std::string summary_notice(const std::string& room_id, const Json& summary, const Json& settings);

class SummaryMail {
 public:
  // `folder` is the library-mail folder; `mailer` null when the archive mailer is unavailable.
  SummaryMail(const std::filesystem::path& folder, SummaryLister summaries, std::shared_ptr<ArchiveMail> mailer,
              std::shared_ptr<Clock> clock);
  ~SummaryMail();
  SummaryMail(const SummaryMail&) = delete;
  SummaryMail& operator=(const SummaryMail&) = delete;

  Json configure(const Json& args);
  Json status(const Json& room_id = nullptr);
  void tick();
  void close();

 private:
  std::int64_t latest_sequence(const Json& room_id);
  SqliteDatabase& db();
  Json room_status(const SqliteRow& row, bool available);
  bool mail_available();

  SummaryLister summaries_;
  std::shared_ptr<ArchiveMail> mailer_;
  std::shared_ptr<Clock> clock_;
  std::recursive_mutex lock_;
  std::mutex running_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<SqliteDatabase> db_;
};

}  // namespace talvex::collaboration
