// The process calls of the agent runner, one method per Windows call: the command lookup on
// the search path (SearchPathW over PATHEXT), CreateProcessW with a standard-input pipe and
// null output, WriteFile and CloseHandle on that pipe, WaitForSingleObject, GetExitCodeProcess,
// TerminateProcess and CloseHandle on the process. Methods return raw results and the last
// error; what they mean is the caller's business.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvex::platform {

inline constexpr std::uint32_t kWaitObject0 = 0x00000000;
inline constexpr std::uint32_t kWaitTimeout = 0x00000102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
inline constexpr std::uint32_t kStillActive = 259;

// What CreateProcessW is asked for: argv as separate arguments (no shell), the work folder,
// a pipe on standard input, standard output and error on the null device, no console window.
struct ProcessStart {
  std::vector<std::string> argv;  // argv[0] is the program's absolute path (UTF-8)
  std::string cwd;                // UTF-8
  // A pipe on standard output too (the caller reads it with ReadFile); standard error stays
  // on the null device.
  bool capture_output = false;
  // No pipe on standard input: it reads the null device.
  bool null_input = false;
  // Variables set over a copy of this process's environment (names compared as the system
  // compares them); empty passes the environment on unchanged.
  std::vector<std::pair<std::string, std::string>> environment{};
};

// One started process with the write end of its standard-input pipe. The destructor closes
// whatever handles are still open; it never ends the process.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::int64_t process_id() const = 0;
  // WriteFile on the input pipe: bytes written, or nullopt on failure (see last_error).
  virtual std::optional<std::size_t> WriteFile(std::string_view bytes) = 0;
  // CloseHandle of the input pipe.
  virtual bool CloseInput() = 0;
  // ReadFile on the output pipe (capture_output): bytes read, 0 at its end, nullopt on failure.
  // A form without output pipes answers failure.
  virtual std::optional<std::size_t> ReadFile(char* /*buffer*/, std::size_t /*size*/) { return std::nullopt; }
  // CloseHandle of the output pipe.
  virtual bool CloseOutput() { return false; }
  // WaitForSingleObject(process, milliseconds): kWaitObject0, kWaitTimeout or kWaitFailed.
  virtual std::uint32_t WaitForSingleObject(std::uint32_t milliseconds) = 0;
  // GetExitCodeProcess: the code (kStillActive while it runs), or nullopt on failure.
  virtual std::optional<std::int64_t> GetExitCodeProcess() = 0;
  virtual bool TerminateProcess(std::uint32_t exit_code) = 0;
  // The error code of the last failed call of this process (GetLastError or errno).
  virtual std::uint32_t last_error() const = 0;
};

class ProcessApi {
 public:
  virtual ~ProcessApi() = default;
  // The first match of the command name on the program's search path, as the system
  // resolves a command name (on Windows with each PATHEXT extension); nullopt for none. The
  // path comes back as found: it may be relative when the search path holds a relative entry.
  virtual std::optional<std::string> SearchPath(const std::string& name) = 0;
  // CreateProcessW; nullptr on failure (see last_error).
  virtual std::unique_ptr<ChildProcess> CreateProcess(const ProcessStart& start) = 0;
  virtual std::uint32_t last_error() const = 0;
  // Whether a program the lookup finds must carry the ".exe" extension to count as native
  // (true on Windows, where the lookup also finds .cmd and .bat shims).
  virtual bool native_needs_exe_suffix() const = 0;
};

// Joins argv into one command line that MSVCRT's argument parser splits back into the same
// arguments (quotes where needed, backslashes doubled before a quote).
std::string msvcrt_command_line(const std::vector<std::string>& argv);

// Whether a WriteFile error code says the reader of the pipe has gone: ERROR_BROKEN_PIPE or
// ERROR_NO_DATA on Windows, EPIPE on Linux.
bool is_broken_pipe_error(std::uint32_t error);

// The machine's process calls (posix_spawn and pidfds on Linux, the Windows calls there).
std::shared_ptr<ProcessApi> open_process_api();

}  // namespace talvex::platform
