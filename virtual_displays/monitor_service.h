// The broker-facing side of monitor preferences and display mode changes: the decorated
// monitor, window and driver lists, the six monitor actions with their argument rule, the
// gate that keeps driver jobs out of a mode change, and the restore worker that re-applies a
// saved mode of a virtual output when the operator opted in.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/json.h"
#include "service/components/components.h"
#include "virtual_displays/monitor_preferences.h"

namespace talvex::vdd {

inline constexpr const char* kMonitorWorkerName = "TVX-monitor-preferences";
inline constexpr double kRestoreInterval = 5.0;
inline constexpr int kRestoreAttemptLimit = 3;
inline constexpr double kRestoreWindowSeconds = 300.0;
inline constexpr std::size_t kMaxRestoreAttemptKeys = 1024;

struct MonitorServiceOptions {
  // Its monotonic clock times the restore attempts. Default: the system clock.
  std::shared_ptr<Clock> clock;
  // Pause between the worker's turns.
  double interval = kRestoreInterval;
  // Replaces the 0.1 s pauses between a mode change's observations (tests).
  std::function<void(double)> sleep;
};

class MonitorService : public MonitorServiceComponent {
 public:
  // The service keeps the broker only weakly, so a worker pass that outlives close() finds
  // it gone instead of touching it.
  MonitorService(std::weak_ptr<MonitorHost> host, const std::filesystem::path& data_dir,
                 MonitorServiceOptions options = {});
  ~MonitorService() override;
  MonitorService(const MonitorService&) = delete;
  MonitorService& operator=(const MonitorService&) = delete;

  // The argument rule of the six monitor actions: the arguments with their defaults, or
  // DisplayModeError INVALID_ARGUMENT.
  Json validate(const std::string& action, const Json& args) override;
  Json list(AdapterComponent& adapter, const Json& args) override;
  Json decorate_windows(Json snapshot) override;
  Json driver_status(Json status) override;
  Json perform(const std::string& action, const Json& args, const Actor& caller) override;

  void start() override;
  bool close(double timeout_seconds) override;

  // One restore pass; call with the broker lock held.
  void restore_tick();
  // One turn of the worker after its wait: a restore pass only when the broker lock is free
  // at once and the broker is not stopping. Answers whether a pass ran.
  bool worker_turn();
  // The restore status record (automatic_restore of monitor.preferences).
  Json restore_status();

  // Shared with the worker thread.
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
  bool started_ = false;
};

// The factory the program's entries give the broker.
std::shared_ptr<MonitorServiceComponent> make_monitor_service(std::weak_ptr<MonitorHost> host,
                                                              const std::filesystem::path& data_dir);

}  // namespace talvex::vdd
