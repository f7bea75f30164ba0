// The simulated PC's answers for the two fixed tools of the driver helper, at their paths in
// the machine's Windows folder:
//
// System32\pnputil.exe: "/add-driver INF" stages a copy of the INF as the next free oemN.inf
// in Windows\INF; "/add-driver INF /install" binds every unbound Root\MttVDD device to the
// staged file; "/restart-device ID" restarts the stand-in driver (which re-reads its
// settings), the device absent for the "driver_restart" section's `delay_seconds` and back
// under its `instance_id` when one is set; "/remove-device ID" removes the device;
// "/delete-driver oemN.inf" removes the staged file. The "pnputil" section {VERB: {"exit": N} | {"hang": true}} overrides a verb's
// answer ("/install" names the binding call); a hang answers as a run killed at its limit.
//
// System32\WindowsPowerShell\v1.0\powershell.exe: the signature query answers the statuses of
// the two quoted files by their SHA-256: the stand-in mttvdd.cat and MttVDD.dll are "Valid"
// (or what the "signatures" section {"cat": STATUS, "dll": STATUS} says), anything else
// "NotSigned".
//
// Journal: {"call": "pnputil" | "powershell", "args": [...], "exit_code"}. Any other program
// does not start.
#pragma once

#include <memory>

#include "platform/driver_tools.h"
#include "platform/simulated/simulated_pc.h"

namespace talvex::sim {

class SimulatedDriverTools : public platform::DriverTools {
 public:
  explicit SimulatedDriverTools(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  platform::ToolRun run(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit) override;

 private:
  platform::ToolRun pnputil(const std::vector<std::string>& args);
  platform::ToolRun powershell(const std::vector<std::string>& args);

  std::shared_ptr<SimulatedPc> pc_;
};

}  // namespace talvex::sim
