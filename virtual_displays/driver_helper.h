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
#include "platform/driver_setup.h"
#include "platform/driver_shell.h"
#include "platform/driver_tools.h"
#include "platform/system_api.h"
#include "virtual_displays/driver_package.h"
#include "virtual_displays/virtual_display.h"

namespace talvex::vdd {

inline constexpr std::chrono::seconds kPnputilLimit{120};
inline constexpr std::chrono::seconds kSignatureLimit{60};
inline constexpr double kRestartWaitSeconds = 25.0;
inline constexpr double kRestartPauseSeconds = 0.5;
inline constexpr const char* kManagementMutexName = "Global\\Talvex.MttVDD.Management.v1";

using platform::ToolRun;

// The driver's own settings key under HKEY_LOCAL_MACHINE (64-bit view) and its settings-path
// value.
inline constexpr const char16_t* REGISTRY_KEY = u"SOFTWARE\\MikeTheTech\\VirtualDisplayDriver";
inline constexpr const char16_t* kVddPathValue = u"VDDPATH";

// The Windows services the helper calls, one seam per service group; every decision on
// their answers is the helper's.
struct HelperSystem {
  std::shared_ptr<platform::DriverShell> shell;          // administrator test and the three folders
  std::shared_ptr<platform::DriverTools> tools;          // pnputil.exe and Windows PowerShell
  std::shared_ptr<platform::NamedMutexApi> mutexes;      // the management lock
  std::shared_ptr<platform::DeviceCreationApi> devices;  // the root device's creation
  std::shared_ptr<platform::Registry> registry;          // VDDPATH
  // The waits after a driver restart run on these.
  Clock* clock = nullptr;
  Sleeper* sleeper = nullptr;
};

// The machine's services, on the system clock.
HelperSystem open_helper_system();

// The named mutex, owned until destroyed (ReleaseMutex, then CloseHandle).
class ManagementLock {
 public:
  ManagementLock(platform::NamedMutexApi& api, platform::Handle handle) : api_(api), handle_(handle) {}
  ManagementLock(const ManagementLock&) = delete;
  ManagementLock& operator=(const ManagementLock&) = delete;
  ~ManagementLock();

 private:
  platform::NamedMutexApi& api_;
  platform::Handle handle_;
};

// Takes the management mutex without waiting; DRIVER_BUSY when it is held or cannot be made.
std::unique_ptr<ManagementLock> management_lock(platform::NamedMutexApi& api);

// SetupDi creation of the root device: its instance id, or DEVICE_CREATE_FAILED /
// DEVICE_ID_MISMATCH.
std::string create_root_device(platform::DeviceCreationApi& api);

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

// The "--driver-helper" run of the program on this machine: its services, the native back
// end and the resource folder beside the executable; usage errors go to standard error.
int run_driver_helper(const std::vector<std::string>& args);

}  // namespace talvex::vdd
