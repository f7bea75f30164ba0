// talvex-sim's commands for the simulated elevation prompt, administrator test and folders.
#pragma once

#include <string>
#include <vector>

#include "platform/simulated/simulated_pc.h"

namespace talvex::sim {

inline constexpr const char* kShellCommandsHelp =
    R"(  uac approve|decline|fail|hold|release|other-account
                                how the administrator confirmation answers: approve,
                                decline (error 1223), fail (error 5), hold (the start waits
                                until release, which approves it), approved by another
                                Windows account
  admin elevated-only|always|never
                                what IsUserAnAdmin answers (elevated-only: only in a
                                process the machine started elevated)
  folders                       print the operator account's folders as JSON:
                                {"local_app_data", "program_files", "windows"}
Fault calls of the shell are ShellExecuteExW, WaitForSingleObject, SHGetKnownFolderPath and
GetWindowsDirectoryW.
)";

// Whether `command` is one of these; run_shell_command throws std::invalid_argument on a
// usage error.
bool is_shell_command(const std::string& command);
int run_shell_command(SimulatedPc& pc, const std::vector<std::string>& args);

}  // namespace talvex::sim
