// The unelevated side of the virtual display feature: the driver status, the output
// switches and the driver jobs, which run the elevated helper on a thread of their own and
// are kept in driver-job.json.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "platform/display_devices.h"
#include "platform/driver_shell.h"
#include "service/components/components.h"
#include "virtual_displays/driver_job.h"
#include "virtual_displays/driver_package.h"

namespace talvex::vdd {

// The native operations the controller, the helper and the display mode listing use; any
// object with them may stand in.
class VirtualDisplayBackend {
 public:
  virtual ~VirtualDisplayBackend() = default;
  // Windows on 64-bit x86 with 64-bit pointers.
  virtual bool supported() = 0;
  // Virtual device records of the present devices that pass exact_device.
  virtual Json devices() = 0;
  // Virtual output records of these devices (null: list them).
  virtual Json outputs(const Json& devices) = 0;
  // The installed settings file's count, 1 to 4, or null.
  virtual Json config_count() = 0;
  // Switches one verified virtual output on or off: the output switch result.
  virtual Json set_output(const std::string& monitor_id, bool enabled) = 0;

  // Display layout records of every attached display, sorted by id.
  virtual Json display_layout() { return Json::array(); }
  // Whether the interactive desktop is "available".
  virtual bool desktop_unlocked() { return false; }
  // The mode listing of one verified virtual output.
  virtual Json modes(const std::string& monitor_id);
  // The current (kEnumCurrentSettings), registry (kEnumRegistrySettings) or n-th mode of a
  // source, or none.
  virtual std::optional<platform::DevMode> mode(const std::string&, std::uint32_t) { return std::nullopt; }
  // The n-th available mode including rotated ones; a back end without that enumeration
  // answers with its plain one.
  virtual std::optional<platform::DevMode> rotated_mode(const std::string& monitor_id, std::uint32_t index) {
    return mode(monitor_id, index);
  }
};

// The helper launcher's contract: the helper action word, the package folder, the result
// path, the count, the on-started callback and, for add-mode, the mode; answers the helper
// result record or throws VirtualDisplayError.
using HelperLauncher = std::function<Json(const std::string& action_word, const fs::path& package_folder,
                                          const fs::path& result_path, std::int64_t count,
                                          const std::function<void()>& on_started,
                                          const std::optional<Json>& mode)>;

struct VirtualDisplayOptions {
  fs::path data_dir;
  // Default: drivers/mttvdd in the program's resource folder.
  std::optional<fs::path> package_folder;
  // Default: a new NativeWindowsBackend.
  std::shared_ptr<VirtualDisplayBackend> backend;
  // Default: launch_helper over the shell, starting the launcher beside this executable.
  HelperLauncher helper_launcher;
  // The shell for the job folder (and the default launcher); built on first use.
  std::function<std::shared_ptr<platform::DriverShell>()> shell;
  std::shared_ptr<Clock> clock;
  // Runs a job's work on a new background thread (default: a detached std::thread).
  std::function<void(std::function<void()>)> start_thread;
};

class VirtualDisplayController : public VirtualDisplayComponent {
 public:
  // Loads driver-job.json; an unfinished job is reconciled at once. Starts no thread.
  explicit VirtualDisplayController(VirtualDisplayOptions options);

  // driver.status, monitor.enable/disable and the four job actions; refusals are
  // VirtualDisplayErrors.
  Json execute(const std::string& action, const Json& params);
  Json perform(const std::string& action, const Json& args) override { return execute(action, args); }
  // The driver status record; device and package faults become fields.
  Json status() override;

  // For the monitor service's gate: take the lock, reconcile, refuse a busy job, then use
  // the back end while still holding the lock.
  std::recursive_mutex& lock();
  void reconcile();
  std::optional<Json> job();
  VirtualDisplayBackend& backend() { return *backend_; }
  const fs::path& package_folder() const { return package_folder_; }

  // Shared with the job threads, which may outlive the controller.
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<VirtualDisplayBackend> backend_;
  fs::path package_folder_;
  HelperLauncher launcher_;
  std::function<void(std::function<void()>)> start_thread_;
};

// The controller for a data directory with every default.
std::shared_ptr<VirtualDisplayComponent> make_virtual_display_controller(const fs::path& data_dir);

}  // namespace talvex::vdd
