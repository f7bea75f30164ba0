// The building blocks of automatic room summaries: the room settings file, the task text
// handed to the outside AI tool, and the check of the summary it answers. Whatever the tool
// returns is untrusted; nothing it says is saved unless it is exactly a summary object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/errors.h"
#include "common/json.h"

namespace talvex::collaboration {

class SummaryAutomationError : public CodedError {
 public:
  using CodedError::CodedError;
};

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

}  // namespace talvex::collaboration
