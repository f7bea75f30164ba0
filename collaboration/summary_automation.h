// The building blocks of automatic room summaries: the room settings file, the task text
// handed to the outside AI tool, and the check of the summary it answers. Whatever the tool
// returns is untrusted; nothing it says is saved unless it is exactly a summary object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/sqlite.h"

namespace talvex::collaboration {

class SummaryAutomationError : public CodedError {
 public:
  using CodedError::CodedError;
};

// The pseudo-actor of every library read, summary save and job of the service.
inline constexpr const char* SUMMARY_ACTOR = "summary_public";
inline constexpr const char* SUMMARY_AUTOMATION_FOLDER = "summary-automation";
inline constexpr const char* SUMMARY_SETTINGS_FILE = "settings.json";
inline constexpr std::size_t SUMMARY_RESPONSE_MAX_CHARS = 20000;

// 1 to 128 of letters, digits and _ . : @ - (room, profile and job ids).
bool is_summary_identifier(const Json& value);

// The `rooms` object of settings.json in `folder` (empty when the file is missing). Throws
// SUMMARY_SETTINGS_INVALID for a file that cannot be read or breaks the settings rules.
Json read_summary_settings(const std::filesystem::path& folder);
// Writes {version 1, rooms} canonically through "settings-<32 hex>.tmp" and one atomic replace.
void write_summary_settings(const std::filesystem::path& folder, const Json& rooms);

// The task for one snapshot file: read only it and answer one summary object.
std::string summary_task_text(const std::string& snapshot_path);

// The job's answer as {text, decisions, open_tasks}; throws SUMMARY_RESPONSE_INVALID.
Json parse_summary_response(const Json& result);

// One page of the room as "summary_public" reads it (library read_room): since_id, limit.
using SummaryRoomReader = std::function<Json(std::int64_t since_id, std::int64_t limit)>;

struct SummaryBatch {
  Json messages = Json::array();  // {id, revision, recipient "all", text}, ascending id
  Json check;                     // the room's check result
  bool due() const { return check.value("summary_due", false); }
};

// The local broadcast messages after `start` (at most the room's summary interval of them,
// over at most 100 pages), for a library of device `origin`. Throws SummaryAutomationError
// for an imported or archived room, a bad interval, inexact sources or an incomplete scan.
SummaryBatch collect_summary_batch(const SummaryRoomReader& read, std::int64_t start, const std::string& origin);

// What the service uses of the library and the agent runner, always as "summary_public".
struct SummaryAutomationPorts {
  std::string origin_device_id;  // the library's
  std::function<Json(const Json& room_id, std::int64_t since_id, std::int64_t limit)> read_room;
  // room id, text, sources [{id, revision}], decisions, open_tasks -> the saved summary record.
  std::function<Json(const Json& room_id, const Json& text, const Json& sources, const Json& decisions,
                     const Json& open_tasks)>
      save_summary;
  std::function<Json()> profiles;  // the runner's profile listing
  // Starts a read-only job: {profile_id, text} and the request id -> the public job record.
  std::function<Json(const Json& args, const std::string& request_id)> start_job;
  std::function<Json(const std::string& job_id)> get_job;
};

class SummaryAutomation {
 public:
  // Creates the folders, reads the settings (SUMMARY_SETTINGS_INVALID), opens claims.sqlite3
  // and leaves every unfinished claim "uncertain"; starts no job.
  SummaryAutomation(const std::filesystem::path& folder, SummaryAutomationPorts ports, std::shared_ptr<Clock> clock);
  ~SummaryAutomation();
  SummaryAutomation(const SummaryAutomation&) = delete;
  SummaryAutomation& operator=(const SummaryAutomation&) = delete;

  Json configure(const Json& args);
  Json status(const Json& room_id = nullptr);
  Json tick();
  void close();

  const std::filesystem::path& snapshots() const { return snapshots_; }

 private:
  std::optional<SqliteRow> latest_claim(const std::string& room_id, bool saved_only);
  Json room_status(const std::string& room_id);
  Json all_status();
  void check_profile(const Json& profile_id);
  bool start_batch(const std::string& room_id, const std::string& profile_id, const SummaryBatch& batch);
  void harvest(const SqliteRow& claim);
  void settle(const std::string& claim_id, const std::string& state, const Json& error_code,
              const std::optional<std::string>& response = std::nullopt, const Json& summary_id = nullptr);

  std::filesystem::path folder_;
  std::filesystem::path snapshots_;
  SummaryAutomationPorts ports_;
  std::shared_ptr<Clock> clock_;
  std::recursive_mutex lock_;
  Json settings_;
  std::map<std::string, Json> observed_;
  std::unique_ptr<SqliteDatabase> db_;
  bool closed_ = false;
  Json closed_rooms_ = Json::array();
};

}  // namespace talvex::collaboration
