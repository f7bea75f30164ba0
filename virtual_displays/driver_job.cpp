#include "virtual_displays/driver_job.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "common/crypto.h"
#include "common/files.h"
#include "virtual_displays/driver_modes.h"
#include "virtual_displays/driver_package.h"

namespace talvex::vdd {
namespace {

// The only actions a stored record may name; any other value makes parse_job_record reject the
// record.
constexpr std::array<std::string_view, 4> kJobActions = {"driver.install", "driver.set_count",
                                                         "driver.uninstall", "driver.add_mode"};
constexpr std::array<std::string_view, 6> kJobStatuses = {"pending_uac", "running", "succeeded",
                                                          "failed", "cancelled", "uncertain"};
// Only these keys, and only with boolean values, pass from a helper result into a stored job.
constexpr std::array<std::string_view, 9> kResultFlags = {
    "installed", "changed", "requires_reboot", "configuration_applied", "output_count_verified",
    "topology_changed", "requires_new_capture", "physical_layout_preserved", "mode_catalog_verified"};
// 9999-12-31T23:59:59Z: later times cannot be shown as dates.
constexpr double kTimeLimit = 253'402'300'799.0;
constexpr std::uint32_t kSeeMaskElevatedStart = 0x140;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, const Json& value) {
  return value.is_string() && std::find(names.begin(), names.end(), value.get<std::string>()) != names.end();
}

bool is_job_id(const Json& value) {
  // Accepts exactly 32 lowercase hex digits; an uppercase digit or a 31-character id is rejected.
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Answers null instead of failing when the time is missing, not a number, negative or at or past
// kTimeLimit. The negated range test also turns NaN into null, while 0 is kept.
Json stored_time(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !json_is_number(*it)) return nullptr;
  const auto value = json_as_double(*it);
  if (!value || !(*value >= 0.0 && *value < kTimeLimit)) return nullptr;
  return *it;
}

Json error_record(const char* code, const char* message) {
  return Json{{"code", code}, {"message", message}};
}

// Closes the helper's process handle on every path.
class ProcessHandle {
 public:
  ProcessHandle(platform::DriverShell& shell, platform::Handle handle) : shell_(shell), handle_(handle) {}
  ~ProcessHandle() {
    // A zero handle is not closed.
    if (handle_ != 0) shell_.CloseHandle(handle_);
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  platform::Handle get() const { return handle_; }

 private:
  platform::DriverShell& shell_;
  platform::Handle handle_;
};

}  // namespace

std::optional<CappedFile> read_result_file(const fs::path& path) {
  return read_file_capped_nofollow(path, kMaxJobFileBytes);
}

bool job_is_busy(const Json& job) {
  // A record without a status counts as idle.
  const std::string status = job.value("status", "");
  return status == "pending_uac" || status == "running" || status == "uncertain";
}

// Always names driver.install and the uncertain status, with a fresh id and null times, so
// job_is_busy reports it as busy.
Json synthetic_uncertain_job() {
  return Json{{"id", new_uuid_hex()},
              {"action", "driver.install"},
              {"status", "uncertain"},
              {"started_at", nullptr},
              {"completed_at", nullptr},
              {"error", error_record("PREVIOUS_JOB_UNCONFIRMED",
                                     "저장된 드라이버 작업 상태를 읽지 못했습니다. 관리자 작업이 끝났는지 확인해야 합니다.")}};
}

std::optional<Json> parse_job_record(std::string_view text, bool& settle) {
  // Reset first, so every rejected record leaves settle false.
  settle = false;
  const std::optional<Json> parsed = try_parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& stored = *parsed;
  if (!is_job_id(stored.value("id", Json())) || !one_of(kJobActions, stored.value("action", Json())) ||
      !one_of(kJobStatuses, stored.value("status", Json()))) {
    return std::nullopt;
  }
  // The new record is built from the checked fields alone; anything else in the stored object,
  // including a stored error, is dropped.
  Json job = Json{{"id", stored["id"]},
                  {"action", stored["action"]},
                  {"status", stored["status"]},
                  {"started_at", stored_time(stored, "started_at")},
                  {"completed_at", stored_time(stored, "completed_at")}};
  const std::string status = stored["status"].get<std::string>();
  // A job saved while waiting for confirmation or while running may still be in progress after a
  // restart, so it is reported uncertain and flagged for reconciliation.
  if (status == "pending_uac" || status == "running" || status == "uncertain") {
    job["status"] = "uncertain";
    job["error"] = error_record("PREVIOUS_JOB_UNCONFIRMED",
                                "이전 관리자 작업 결과를 기다리는 중입니다. 중복 실행하지 말고 다시 확인하세요.");
    settle = true;
  } else if (status == "succeeded") {
    job["result"] = sanitise_helper_result(stored.value("result", Json()));
  } else {
    // Both failed and cancelled reach here and get the same fixed error.
    job["error"] = error_record("PREVIOUS_JOB_FAILED", "이전 관리자 작업이 완료되지 않았습니다.");
  }
  return job;
}

LoadedJob load_job_file(const fs::path& file) {
  // A missing file (read_file_capped answering none) leaves no job. A read that throws, or a
  // record that does not parse, gives the synthetic uncertain job with settle false.
  LoadedJob loaded;
  std::optional<std::string> text;
  try {
    text = read_file_capped(file, kMaxJobFileBytes);
    if (!text) return loaded;
  } catch (const std::exception&) {
    loaded.job = synthetic_uncertain_job();
    return loaded;
  }
  loaded.job = parse_job_record(*text, loaded.settle);
  if (!loaded.job) loaded.job = synthetic_uncertain_job();
  return loaded;
}

Json sanitise_helper_result(const Json& result) {
  Json clean = Json::object();
  if (!result.is_object()) return clean;
  // Each flag is copied only when boolean; for example, installed true with changed "yes" keeps
  // installed and drops changed.
  for (std::string_view flag : kResultFlags) {
    auto it = result.find(std::string(flag));
    if (it != result.end() && it->is_boolean()) clean[std::string(flag)] = *it;
  }
  if (auto it = result.find("configured_count"); it != result.end() && json_is_integer(*it)) {
    const auto count = json_as_int64(*it);
    // A configured_count of 0 or 5 is dropped, not clamped.
    if (count && *count >= 1 && *count <= 4) clean["configured_count"] = *count;
  }
  if (auto it = result.find("mode"); it != result.end() && it->is_object()) {
    try {
      clean["mode"] = validate_custom_mode(*it);
    } catch (const VirtualDisplayError&) {
      // A mode outside the custom bounds is not reported at all.
    }
  }
  return clean;
}

std::optional<Json> helper_error(const Json& record) {
  auto it = record.find("error");
  if (it == record.end() || !it->is_object()) return std::nullopt;
  auto code = it->find("code");
  auto message = it->find("message");
  if (code == it->end() || !code->is_string() || message == it->end() || !message->is_string()) {
    return std::nullopt;
  }
  Json error = Json{{"code", *code}, {"message", *message}};
  // details is copied as given, whatever its type.
  if (auto details = it->find("details"); details != it->end()) error["details"] = *details;
  return error;
}

void write_job_file(const fs::path& file, const Json& job) {
  std::string content = compact_json(job);
  // Fitting runs only when the record has an error object; an oversized record without one is
  // written as it is.
  if (content.size() > kMaxJobFileBytes && job.contains("error") && job["error"].is_object()) {
    // The load drops a stored error anyway; what matters is that the file stays readable.
    Json fitted = job;
    fitted["error"].erase("details");
    content = compact_json(fitted);
    if (content.size() > kMaxJobFileBytes) {
      fitted["error"] = error_record("HELPER_FAILED", "드라이버 작업이 실패했습니다.");
      content = compact_json(fitted);
    }
  }
  const fs::path folder = file.parent_path();
  fs::create_directories(folder);
  const fs::path temp = folder / kJobTempName;
  // A temporary left by an interrupted save is never reused.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) throw std::system_error(errno, std::generic_category(), "driver-job.tmp");
  create_exclusive(temp, content);
  std::error_code ec;
  fs::rename(temp, file, ec);
  // On a failed rename the temporary is removed before the throw, so no partial save stays behind.
  if (ec) {
    fs::remove(temp);
    throw std::system_error(ec, "driver-job.json");
  }
  // Syncing the folder makes the rename itself survive a crash.
  sync_directory(folder);
}

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line.push_back(' ');
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) line.push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line.push_back(c);
    }
    // Backslashes before the closing quote are doubled so it stays a quote.
    line.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) line.push_back('"');
  }
  return line;
}

HelperProgram default_helper_program() {
  // If /proc/self/exe cannot be read, the current folder stands in for the binary folder. For
  // /usr/bin/x the result is /usr/bin/talvex and /usr/share/talvex.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path bin = ec ? fs::current_path() : exe.parent_path();
  return {bin / "talvex", bin.parent_path() / "share" / "talvex"};
}

Json launch_helper(platform::DriverShell& shell, const HelperProgram& program, const std::string& action_word,
                   const fs::path& package_folder, const fs::path& result_path, std::int64_t count,
                   const std::function<void()>& on_started, const std::optional<Json>& mode) {
  // The count is always passed, whatever the action.
  std::vector<std::string> args = {"--driver-helper", "--action", action_word,
                                   "--package", package_folder.string(), "--result",
                                   result_path.string(), "--count", std::to_string(count)};
  // A mode is accepted only for add-mode and is validated again, so only bounded integers reach
  // the command line as --width, --height and --refresh-hz.
  if (mode) {
    if (action_word != "add-mode") {
      throw VirtualDisplayError("INVALID_ARGUMENT", "해상도 인자는 해상도 등록에만 사용할 수 있습니다.");
    }
    const Json checked = validate_custom_mode(*mode);
    for (const char* key : {"width", "height", "refresh_hz"}) {
      args.push_back(std::string("--") + (std::string(key) == "refresh_hz" ? "refresh-hz" : key));
      args.push_back(std::to_string(checked[key].get<std::int64_t>()));
    }
  }
  platform::DriverShellExecuteInfo info;
  info.fMask = kSeeMaskElevatedStart;
  info.lpVerb = u"runas";
  info.lpFile = platform::utf8_to_utf16(program.executable.string());
  info.lpParameters = platform::utf8_to_utf16(windows_command_line(args));
  info.lpDirectory = platform::utf8_to_utf16(program.resource_folder.string());
  info.nShow = platform::kSwHide;
  if (!shell.ShellExecuteExW(&info)) {
    // The shell's last error tells a cancelled confirmation apart from other start failures.
    if (shell.last_error() == platform::kErrorCancelled) {
      throw VirtualDisplayError("UAC_CANCELLED", "Windows 관리자 확인이 취소되었습니다.");
    }
    throw VirtualDisplayError("HELPER_START_FAILED", "드라이버 설치 도우미를 시작하지 못했습니다.");
  }
  // From here on, the process handle is closed on every return and every throw.
  ProcessHandle process(shell, info.hProcess);
  // on_started runs before the wait, so the caller can record the job as running while the helper
  // works.
  if (on_started) on_started();
  if (shell.WaitForSingleObject(process.get(), platform::kInfinite) != platform::kWaitObject0) {
    throw VirtualDisplayError("HELPER_WAIT_FAILED", "관리자 작업 상태를 확인하지 못했습니다.");
  }
  // The exit code is not read: only the result file tells the outcome.
  std::optional<Json> record;
  // Any throw from the read, such as a link on the path or an oversized file, counts as no result.
  try {
    if (auto file = read_result_file(result_path)) record = try_parse_strict(file->bytes);
  } catch (const std::exception&) {
    record.reset();
  }
  if (!record) {
    throw VirtualDisplayError("HELPER_RESULT_MISSING",
                              "관리자 작업 결과를 읽지 못했습니다. 같은 Windows 계정의 관리자 확인이 필요합니다.");
  }
  // A record that is not an object, or that has no status, yields a null status and is rejected as
  // invalid.
  const Json status = record->is_object() ? record->value("status", Json()) : Json();
  if (status != "failed" && status != "succeeded") {
    throw VirtualDisplayError("HELPER_RESULT_INVALID", "관리자 작업 결과 형식이 올바르지 않습니다.");
  }
  // The record is returned unfiltered; nothing beyond its status is checked here.
  return *record;
}

}  // namespace talvex::vdd
