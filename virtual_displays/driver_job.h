// The driver job record: its load rules for driver-job.json, the sanitised helper result,
// the atomic save and the helper's start with its command line.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "platform/driver_shell.h"

namespace talvex::vdd {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxJobFileBytes = 16'384;
inline constexpr const char* kJobFileName = "driver-job.json";
inline constexpr const char* kJobTempName = "driver-job.tmp";

// pending_uac, running and uncertain block every further job, output switch and mode action.
bool job_is_busy(const Json& job);

// What a driver-job.json holds, as the controller takes it over at start. `settle` is true
// when the job became uncertain and must be reconciled at once.
struct LoadedJob {
  std::optional<Json> job;  // none: there is no job file
  bool settle = false;
};
LoadedJob load_job_file(const fs::path& file);
// The job record of `text`, or none when it is unreadable (the caller stands in the
// synthetic uncertain job).
std::optional<Json> parse_job_record(std::string_view text, bool& settle);
// The stand-in for a job file that cannot be read: never saved.
Json synthetic_uncertain_job();

// Only the known booleans, configured_count 1..4 and a valid custom mode; anything that is
// not an object gives an empty object.
Json sanitise_helper_result(const Json& result);

// The helper's error when it is an object with text code and message (details kept when
// given), else none.
std::optional<Json> helper_error(const Json& record);

// Writes the record to driver-job.tmp beside `file`, syncs it and renames it over `file`.
// A record larger than its load accepts is written without the helper's error details (and,
// if still too large, with HELPER_FAILED in place of the helper's error), so that it never
// stands as an unreadable, uncertain job after a restart. Throws on an OS failure or a value
// that cannot be written.
void write_job_file(const fs::path& file, const Json& job);

// The helper's result file with its modification time; none when it is missing. Every
// folder of the path is opened from the root without following a link, and the file
// relative to its folder, so a folder swapped for a link while the helper runs cannot
// supply the outcome. Throws on a link anywhere on the path, on what is not a regular file
// (opened without blocking), on a file larger than kMaxJobFileBytes and on OS failures;
// callers take a throw as no result.
std::optional<CappedFile> read_result_file(const fs::path& path);

// Joins arguments as the Windows C runtime splits them back: an argument with a space or
// tab, or an empty one, in double quotes; backslashes before a quote (and before the
// closing quote) doubled; quotes escaped as \".
std::string windows_command_line(const std::vector<std::string>& args);

// The elevated helper's program: the launcher executable and the resource folder it starts in.
struct HelperProgram {
  fs::path executable;
  fs::path resource_folder;
};
// The launcher `talvex` beside the running executable, and <prefix>/share/talvex for an
// executable in <prefix>/bin.
HelperProgram default_helper_program();

// Starts the elevated helper through the administrator confirmation, calls `on_started` once
// the process exists, waits for it without a time limit and answers its result record.
Json launch_helper(platform::DriverShell& shell, const HelperProgram& program, const std::string& action_word,
                   const fs::path& package_folder, const fs::path& result_path, std::int64_t count,
                   const std::function<void()>& on_started, const std::optional<Json>& mode);

}  // namespace talvex::vdd
