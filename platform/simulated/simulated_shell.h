// The simulated PC's elevation prompt, elevated processes, known folders and administrator
// test behind platform::DriverShell.
//
// The document's "shell" section (every member optional):
//   uac        how the administrator confirmation answers ShellExecuteExW with "runas":
//              "approve" (default), "decline" (error 1223), "fail" (error 5), "hold" (the
//              call waits until the mode changes; `talvex-sim uac release` approves) or
//              "other-account" (approved by another Windows account, whose folders differ)
//   admin      what IsUserAnAdmin answers: "elevated-only" (default: true in a process this
//              machine started elevated), "always" or "never"
//   processes  started processes by pid: {"elevated": bool, "account": text}
// Folders: the Windows folder is "Windows" in the machine's folder, program files "Program
// Files", local application data "Users/<account>/AppData/Local" (account "operator" unless
// the process was started for another).
//
// A started file runs as a new process in a session of its own, its parameters split as
// CommandLineToArgvW splits them, its standard streams on /dev/null. Journal:
// {"call": "ShellExecuteExW", "verb", "file", "parameters", "directory"}. Faults:
// "ShellExecuteExW", "WaitForSingleObject", "SHGetKnownFolderPath" (its error as the
// HRESULT 0x8007xxxx) and "GetWindowsDirectoryW".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/driver_shell.h"
#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_pc.h"

namespace talvex::sim {

inline constexpr const char* kDefaultAccount = "operator";

// Splits a command line's parameters as CommandLineToArgvW splits everything after the
// program name: 2n backslashes before a quote give n and the quote toggles quoting, 2n+1
// give n and a literal quote, "" inside quotes is a literal quote, other backslashes are
// kept.
std::vector<std::string> split_command_line(const std::string& parameters);

// The three folders for an account of the machine in `folder`.
struct SimulatedFolders {
  fs::path local_app_data;
  fs::path program_files;
  fs::path windows;
};
SimulatedFolders simulated_folders(const fs::path& machine_folder, const std::string& account);

// Checks the "shell" section; throws SimulatedStateError.
void validate_shell_section(const Json& state);

class SimulatedDriverShell : public platform::DriverShell {
 public:
  explicit SimulatedDriverShell(std::shared_ptr<SimulatedPc> pc);
  bool ShellExecuteExW(platform::DriverShellExecuteInfo* info) override;
  std::uint32_t WaitForSingleObject(platform::Handle handle, std::uint32_t milliseconds) override;
  bool CloseHandle(platform::Handle handle) override;
  std::int32_t SHGetKnownFolderPath(const platform::KnownFolderId& id, std::uint32_t flags,
                                    platform::Handle token, char16_t** path) override;
  void CoTaskMemFree(void* memory) override;
  std::uint32_t GetWindowsDirectoryW(char16_t* buffer, std::uint32_t size) override;
  bool IsUserAnAdmin() override;
  std::uint32_t last_error() override { return errors_.get(); }

 private:
  std::string mode(const char* member, const char* fallback);
  std::string own_account();
  fs::path machine_folder();

  std::shared_ptr<SimulatedPc> pc_;
  ThreadLastError errors_;
  std::mutex mutex_;
  std::map<platform::Handle, int> processes_;  // process handle -> pid
  platform::Handle next_handle_ = 0x7000;
};

}  // namespace talvex::sim
