// The building blocks of automatic room summaries: the room settings file, the task text
// handed to the outside AI tool, and the check of the summary it answers. Whatever the tool
// returns is untrusted; nothing it says is saved unless it is exactly a summary object.
#pragma once

#include <filesystem>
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

}  // namespace talvex::collaboration
