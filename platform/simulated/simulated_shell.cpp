/*
 * Simulates a driver's shell calls over real POSIX processes and the "shell" section of the shared
 * machine document. These calls launch a program with ShellExecuteExW, wait on and close its
 * handle, and look up known folders and the Windows directory. The "uac" and "admin" modes in that
 * section steer elevation prompts and IsUserAnAdmin. The "processes" map, keyed by process id,
 * records each launched child's account and elevation, and the child finds its own entry by
 * getpid. Children are tracked in processes_ under mutex_, and a handle maps to pid 0 once its
 * process is reaped.
 */
#include "platform/simulated/simulated_shell.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace talvex::sim {
namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInsufficientBufferShell = 122;
constexpr std::uint32_t kWaitTimeout = 0x102;
constexpr std::int32_t kEInvalidArg = static_cast<std::int32_t>(0x80070057);
// How often the "hold" UAC mode is re-read while ShellExecuteExW waits.
constexpr auto kHoldPoll = std::chrono::milliseconds(50);

const char* const kUacModes[] = {"approve", "decline", "fail", "hold", "other-account"};
const char* const kAdminModes[] = {"elevated-only", "always", "never"};

template <std::size_t N>
bool one_of(const std::string& text, const char* const (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return text == n; });
}

// Keeps the low 16 bits of the error under the 0x8007 prefix, so 5 becomes 0x80070005.
std::int32_t hresult_from(std::uint32_t error) {
  return static_cast<std::int32_t>(0x80070000u | (error & 0xFFFFu));
}

}  // namespace

// Splits arguments with backslash-quote rules. Spaces and tabs separate unquoted text, a quote
// toggles quoting, and backslashes are literal unless a quote follows. Before a quote, 2n
// backslashes give n backslashes and the quote still toggles; 2n+1 backslashes give n backslashes
// and a literal quote. For example, a\\"b c" yields the single argument a\b c, and "" yields one
// empty argument.
std::vector<std::string> split_command_line(const std::string& parameters) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = parameters.size();
  while (true) {
    while (i < n && (parameters[i] == ' ' || parameters[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      const char c = parameters[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t slashes = 0;
        while (i < n && parameters[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && parameters[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        // A doubled quote inside quoted text gives one literal quote, so "a""b" yields a"b.
        if (quoted && i + 1 < n && parameters[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// The Windows folder does not depend on the account, which is why GetWindowsDirectoryW passes an
// empty one.
SimulatedFolders simulated_folders(const fs::path& machine_folder, const std::string& account) {
  return {machine_folder / "Users" / account / "AppData" / "Local", machine_folder / "Program Files",
          machine_folder / "Windows"};
}

// An absent section is accepted. Only the types and mode names of uac, admin and processes are
// checked, not the entries inside processes.
void validate_shell_section(const Json& state) {
  auto it = state.find("shell");
  if (it == state.end()) return;
  const Json& s = *it;
  require(s.is_object(), "shell must be an object");
  if (s.contains("uac")) {
    require(s["uac"].is_string() && one_of(s["uac"].get<std::string>(), kUacModes),
            "shell.uac must be approve, decline, fail, hold or other-account");
  }
  if (s.contains("admin")) {
    require(s["admin"].is_string() && one_of(s["admin"].get<std::string>(), kAdminModes),
            "shell.admin must be elevated-only, always or never");
  }
  if (s.contains("processes")) require(s["processes"].is_object(), "shell.processes must be an object");
}

SimulatedDriverShell::SimulatedDriverShell(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}

// Re-read on every call, so a mode changed in the document applies to the next read. A missing or
// non-string member gives the fallback.
std::string SimulatedDriverShell::mode(const char* member, const char* fallback) {
  const auto s = pc_->shared_state();
  auto shell = s->find("shell");
  if (shell == s->end() || !shell->is_object()) return fallback;
  auto value = shell->find(member);
  return value != shell->end() && value->is_string() ? value->get<std::string>() : fallback;
}

// Looks this process up by getpid, so a child started by ShellExecuteExW sees the account its
// parent recorded; any other process gets kDefaultAccount.
std::string SimulatedDriverShell::own_account() {
  const auto s = pc_->shared_state();
  auto shell = s->find("shell");
  if (shell == s->end() || !shell->is_object() || !shell->contains("processes")) return kDefaultAccount;
  const Json& processes = (*shell)["processes"];
  auto entry = processes.find(std::to_string(::getpid()));
  if (entry == processes.end() || !entry->is_object()) return kDefaultAccount;
  auto account = entry->find("account");
  return account != entry->end() && account->is_string() ? account->get<std::string>() : kDefaultAccount;
}

fs::path SimulatedDriverShell::machine_folder() { return pc_->files_folder(); }

bool SimulatedDriverShell::ShellExecuteExW(platform::DriverShellExecuteInfo* info) {
  if (auto error = pc_->fault_for("ShellExecuteExW")) {
    errors_.set(*error);
    return false;
  }
  const std::string verb = platform::utf16_to_utf8(info->lpVerb);
  const std::string file = platform::utf16_to_utf8(info->lpFile);
  const std::string parameters = platform::utf16_to_utf8(info->lpParameters);
  const std::string directory = platform::utf16_to_utf8(info->lpDirectory);
  // Journalled only after the fault check, so a faulted call leaves no entry.
  pc_->journal(Json{{"call", "ShellExecuteExW"}, {"verb", verb}, {"file", file},
                    {"parameters", parameters}, {"directory", directory}});

  // Only the "runas" verb consults the UAC mode. Other verbs keep the caller's account and are
  // recorded as not elevated.
  const bool elevate = verb == "runas";
  std::string account = own_account();
  if (elevate) {
    // An unset uac mode approves. The hold loop below has no timeout and re-reads the mode every
    // kHoldPoll.
    std::string uac = mode("uac", "approve");
    // The confirmation is on screen until someone answers it.
    while (uac == "hold") {
      std::this_thread::sleep_for(kHoldPoll);
      uac = mode("uac", "approve");
    }
    if (uac == "decline") {
      errors_.set(platform::kErrorCancelled);
      return false;
    }
    if (uac == "fail") {
      errors_.set(kErrorAccessDenied);
      return false;
    }
    // The child is recorded under the "administrator" account instead of the caller's.
    if (uac == "other-account") account = "administrator";
  }
  // Checked before forking, so a missing or non-executable file answers kErrorFileNotFound without
  // creating a process.
  if (::access(file.c_str(), X_OK) != 0) {
    errors_.set(kErrorFileNotFound);
    return false;
  }

  // The file becomes argv[0]. The char pointers point into args, which the forked child holds its
  // own copy of until execv.
  std::vector<std::string> args = split_command_line(parameters);
  args.insert(args.begin(), file);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child blocks on this pipe until the parent has written its processes entry, so own_account
  // and IsUserAnAdmin in the child find it. O_CLOEXEC keeps the pipe out of the executed program.
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) {
    errors_.set(kErrorAccessDenied);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(gate[0]);
    ::close(gate[1]);
    errors_.set(kErrorAccessDenied);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::close(gate[1]);
    ::setsid();
    // If /dev/null cannot be opened, the child keeps the parent's standard streams.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    char go = 0;
    // The parent records the process as elevated before it may ask.
    if (::read(gate[0], &go, 1) != 1) ::_exit(127);
    // A failed chdir or execv ends the child with status 127 after ShellExecuteExW has already
    // answered true.
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(127);
    ::execv(file.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(gate[0]);
  // If the update throws, closing the write end makes the child's read see end of file and exit
  // 127. The child is reaped before the exception is rethrown.
  try {
    pc_->update([&](Json& state) {
      Json& shell = state["shell"];
      if (!shell.is_object()) shell = Json::object();
      shell["processes"][std::to_string(pid)] = Json{{"elevated", elevate}, {"account", account}};
    });
  } catch (...) {
    ::close(gate[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    throw;
  }
  const char go = 1;
  // A failed write also makes the child exit on its read, so it is reaped and the call fails.
  const bool released = ::write(gate[1], &go, 1) == 1;
  ::close(gate[1]);
  if (!released) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    errors_.set(kErrorAccessDenied);
    return false;
  }
  info->hInstApp = 42;
  std::lock_guard guard(mutex_);
  // next_handle_ grows by four before each use, and handles are never reused within an instance.
  const platform::Handle handle = next_handle_ += 4;
  processes_[handle] = pid;
  // The process is tracked in processes_ even when the caller did not ask for the handle.
  info->hProcess = (info->fMask & platform::kSeeMaskNoCloseProcess) != 0 ? handle : 0;
  return true;
}

std::uint32_t SimulatedDriverShell::WaitForSingleObject(platform::Handle handle,
                                                        std::uint32_t milliseconds) {
  if (auto error = pc_->fault_for("WaitForSingleObject")) {
    errors_.set(*error);
    return platform::kWaitFailed;
  }
  int pid = 0;
  {
    std::lock_guard guard(mutex_);
    auto it = processes_.find(handle);
    if (it == processes_.end()) {
      errors_.set(kErrorInvalidHandle);
      return platform::kWaitFailed;
    }
    pid = it->second;
  }
  // Pid 0 marks a reaped process, so repeated waits answer at once.
  if (pid == 0) return platform::kWaitObject0;  // already reaped
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (true) {
    int status = 0;
    // An infinite wait blocks in waitpid. Otherwise the loop polls every 10 ms until the deadline:
    // with 0 ms, a running child answers kWaitTimeout after one check. EINTR simply retries.
    const pid_t done = ::waitpid(pid, &status, milliseconds == platform::kInfinite ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      errors_.set(kErrorInvalidHandle);
      return platform::kWaitFailed;
    }
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return kWaitTimeout;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Marks the handle reaped so no later wait calls waitpid on a pid that may be reused.
  std::lock_guard guard(mutex_);
  if (auto it = processes_.find(handle); it != processes_.end()) it->second = 0;
  return platform::kWaitObject0;
}

// Removes the entry whether or not the process was reaped; a child that was never waited on is not
// reaped here.
bool SimulatedDriverShell::CloseHandle(platform::Handle handle) {
  std::lock_guard guard(mutex_);
  if (processes_.erase(handle) == 0) {
    errors_.set(kErrorInvalidHandle);
    return false;
  }
  return true;
}

// Only the two folders below are known, and any other id answers kEInvalidArg. The path is
// allocated with new[] and released by CoTaskMemFree.
std::int32_t SimulatedDriverShell::SHGetKnownFolderPath(const platform::KnownFolderId& id,
                                                        std::uint32_t, platform::Handle,
                                                        char16_t** path) {
  *path = nullptr;
  if (auto error = pc_->fault_for("SHGetKnownFolderPath")) return hresult_from(*error);
  const SimulatedFolders folders = simulated_folders(machine_folder(), own_account());
  fs::path found;
  if (id == platform::kFolderIdLocalAppData) {
    found = folders.local_app_data;
  } else if (id == platform::kFolderIdProgramFiles) {
    found = folders.program_files;
  } else {
    return kEInvalidArg;
  }
  const std::u16string text = platform::utf8_to_utf16(found.string());
  auto* memory = new char16_t[text.size() + 1];
  std::copy(text.begin(), text.end(), memory);
  memory[text.size()] = u'\0';
  *path = memory;
  return 0;
}

// delete[] on null does nothing by the language rules.
void SimulatedDriverShell::CoTaskMemFree(void* memory) { delete[] static_cast<char16_t*>(memory); }

// size counts char16_t units including the terminator. For a 20-unit path, a size of 20 sets the
// error and answers 21, while a size of 21 copies it and answers 20.
std::uint32_t SimulatedDriverShell::GetWindowsDirectoryW(char16_t* buffer, std::uint32_t size) {
  if (auto error = pc_->fault_for("GetWindowsDirectoryW")) {
    errors_.set(*error);
    return 0;
  }
  const std::u16string text = platform::utf8_to_utf16(simulated_folders(machine_folder(), "").windows.string());
  if (buffer == nullptr || size < text.size() + 1) {
    errors_.set(kErrorInsufficientBufferShell);
    return static_cast<std::uint32_t>(text.size() + 1);
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = u'\0';
  return static_cast<std::uint32_t>(text.size());
}

// In the elevated-only mode, only this process's recorded "elevated" flag counts, and a process
// with no entry is not an admin.
bool SimulatedDriverShell::IsUserAnAdmin() {
  const std::string admin = mode("admin", "elevated-only");
  if (admin == "always") return true;
  if (admin == "never") return false;
  const auto s = pc_->shared_state();
  auto shell = s->find("shell");
  if (shell == s->end() || !shell->is_object() || !shell->contains("processes")) return false;
  const Json& processes = (*shell)["processes"];
  auto entry = processes.find(std::to_string(::getpid()));
  return entry != processes.end() && entry->is_object() && entry->value("elevated", false);
}

}  // namespace talvex::sim

namespace talvex::platform {

// Each call makes a new instance, so handles from one instance are unknown to another.
std::shared_ptr<DriverShell> open_driver_shell() {
  return std::make_shared<sim::SimulatedDriverShell>(sim::SimulatedPc::shared());
}

}  // namespace talvex::platform
