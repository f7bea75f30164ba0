// The elevated driver helper: one driver job (install, set-count, add-mode or uninstall) on
// the carried package, its result record written once into the caller's job folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "platform/driver_tools.h"
#include "virtual_displays/driver_package.h"
#include "virtual_displays/virtual_display.h"

namespace talvex::vdd {

inline constexpr std::chrono::seconds kPnputilLimit{120};
inline constexpr std::chrono::seconds kSignatureLimit{60};
inline constexpr double kRestartWaitSeconds = 25.0;
inline constexpr double kRestartPauseSeconds = 0.5;
inline constexpr const char* kManagementMutexName = "Global\\Talvex.MttVDD.Management.v1";

using platform::ToolRun;

// The machine services the helper needs beyond the display back end. Each method does what
// one Windows service group does and decides nothing.
class HelperSystem {
 public:
  virtual ~HelperSystem() = default;
  virtual bool IsUserAnAdmin() = 0;
  virtual fs::path windows_directory() = 0;
  virtual fs::path job_directory() = 0;
  virtual fs::path install_directory() = 0;
  // Runs a program with no window, its output captured, killed at the limit.
  virtual ToolRun run_tool(const fs::path& program, const std::vector<std::string>& args,
                           std::chrono::seconds limit) = 0;
  // The named mutex, taken without waiting: a held token, or none with `already_exists` set
  // when another holder has it (false: no handle at all).
  class Lock {
   public:
    virtual ~Lock() = default;
  };
  virtual std::unique_ptr<Lock> create_mutex(const std::string& name, bool& already_exists) = 0;
  // SetupDi creation of the root device: its instance id, or a VirtualDisplayError.
  virtual std::string create_root_device() = 0;
  // VDDPATH: none when the key or value is missing; `is_text` false for another type.
  virtual std::optional<std::string> read_vddpath(bool& is_text) = 0;
  virtual void write_vddpath(const fs::path& folder) = 0;
  // The waits after a driver restart run on these.
  virtual Clock& clock() = 0;
  virtual Sleeper& sleeper() = 0;
};

// The helper's parsed command line.
struct HelperArguments {
  std::string action;
  std::string package;
  std::string result;
  std::int64_t count = 1;
  std::optional<std::int64_t> width, height, refresh_hz;
};
// The arguments after "--driver-helper", or none with the usage message in `error`.
std::optional<HelperArguments> parse_helper_arguments(const std::vector<std::string>& args, std::string& error);

// The checked result path: absolute, unlinked, directly in this account's job folder and
// named by 32 lower-case hex digits and ".json", neither it nor its .tmp sibling existing.
fs::path result_path(HelperSystem& system, const fs::path& given);

// The PowerShell command text of the signature query for these two files.
std::string signature_command(const fs::path& catalog, const fs::path& library);

// One driver job; the action result or a VirtualDisplayError.
Json perform(HelperSystem& system, VirtualDisplayBackend& backend, const std::string& action,
             const fs::path& package_folder, const Json& count, const std::optional<Json>& mode);

// The whole helper run: the process exit code.
int helper_main(const std::vector<std::string>& args, HelperSystem& system, VirtualDisplayBackend& backend,
                const fs::path& resource_folder, std::ostream& errors);

}  // namespace talvex::vdd
