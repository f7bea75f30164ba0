/*
 * Runs talvex-sim's uac, admin and folders commands against the simulated PC. folders prints the
 * default account's folders as one JSON line and writes no state. uac and admin store their mode
 * under shell in the state document and then check the whole shell section with
 * validate_shell_section, whose refusal becomes a usage error.
 */
#include "tools/sim_shell_commands.h"

#include <iostream>
#include <stdexcept>

#include "platform/simulated/simulated_shell.h"

namespace talvex::sim {

bool is_shell_command(const std::string& command) {
  return command == "uac" || command == "admin" || command == "folders";
}

int run_shell_command(SimulatedPc& pc, const std::vector<std::string>& args) {
  const std::string& command = args.at(0);
  if (command == "folders") {
    if (args.size() != 1) throw std::invalid_argument("folders takes no arguments");
    // The folders are derived from the PC's files folder and kDefaultAccount.
    const SimulatedFolders folders = simulated_folders(pc.files_folder(), kDefaultAccount);
    std::cout << compact_json(Json{{"local_app_data", folders.local_app_data.string()},
                                   {"program_files", folders.program_files.string()},
                                   {"windows", folders.windows.string()}})
              << "\n";
    return 0;
  }
  if (args.size() != 2) throw std::invalid_argument(command + " takes one mode");
  std::string mode = args[1];
  // release is stored as approve, as the help describes: release ends a hold by approving it.
  if (command == "uac" && mode == "release") mode = "approve";
  const char* member = command == "uac" ? "uac" : "admin";
  pc.update([&](Json& state) {
    Json& shell = state["shell"];
    // A shell member that is missing or is not an object is replaced by an empty object, so the
    // mode can be written into it.
    if (!shell.is_object()) shell = Json::object();
    shell[member] = mode;
    // The mode is not checked here; validate_shell_section judges the section after the mode is
    // written, and its error is rethrown as std::invalid_argument so talvex-sim reports a usage
    // error.
    try {
      validate_shell_section(state);
    } catch (const SimulatedStateError& e) {
      throw std::invalid_argument(e.what());
    }
  });
  return 0;
}

}  // namespace talvex::sim
