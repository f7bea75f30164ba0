// The simulated PC's display-power and system-power calls.
//
// The document's "system_power" section (absent: the default machine):
//   privilege   "held" (the account may enable SeShutdownPrivilege) or "missing" (adjusting
//               succeeds with ERROR_NOT_ALL_ASSIGNED and enables nothing)
//   shutdown    {"state": "idle"} or {"state": "pending", "deadline": wall seconds, "reboot",
//               "force", "message"}: a pending shutdown counts down until its deadline and is
//               idle again afterwards
// Whether this process's token has the privilege enabled is per process, as on Windows. The
// shutdown calls answer ERROR_PRIVILEGE_NOT_HELD while it is not enabled.
//
// Every call is journalled with its arguments; faults make a call fail with their error or,
// with hang_ms, block it first (simulated_pc.h).
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "common/clock.h"
#include "common/json.h"
#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_pc.h"
#include "platform/system_power.h"

namespace talvex::sim {

inline constexpr std::uint32_t kErrorPrivilegeNotHeld = 1314;

// The journal entry of a CreateWindowExW call.
Json create_window_call(std::uint32_t ex_style, const std::u16string& class_name,
                        const std::u16string& window_name, std::uint32_t style, int x, int y,
                        int width, int height, platform::Handle parent, platform::Handle menu,
                        platform::Handle instance);

// The section with its defaults; throws SimulatedStateError when it is malformed.
Json system_power_section(const Json& state);

class SimulatedDisplayPowerApi : public platform::DisplayPowerApi {
 public:
  explicit SimulatedDisplayPowerApi(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  platform::Handle GetModuleHandleW() override;
  platform::Handle CreateWindowExW(std::uint32_t ex_style, const std::u16string& class_name,
                                   const std::u16string& window_name, std::uint32_t style, int x,
                                   int y, int width, int height, platform::Handle parent,
                                   platform::Handle menu, platform::Handle instance) override;
  std::intptr_t DefWindowProcW(platform::Handle window, std::uint32_t message,
                               std::uintptr_t wparam, std::intptr_t lparam) override;
  bool DestroyWindow(platform::Handle window) override;
  std::uint32_t SetThreadExecutionState(std::uint32_t flags) override;
  void SetLastError(std::uint32_t error) override { last_error_.set(error); }
  std::uint32_t last_error() override { return last_error_.get(); }

  // Windows created and not destroyed.
  std::size_t live_windows();

 private:
  std::shared_ptr<SimulatedPc> pc_;
  ThreadLastError last_error_;
  std::mutex mutex_;
  std::set<platform::Handle> windows_;
  platform::Handle next_window_ = 0x10000;
};

class SimulatedPowerApi : public platform::PowerApi {
 public:
  explicit SimulatedPowerApi(std::shared_ptr<SimulatedPc> pc, std::shared_ptr<Clock> clock = nullptr);
  platform::Handle GetCurrentProcess() override;
  bool OpenProcessToken(platform::Handle process, std::uint32_t access,
                        platform::Handle* token) override;
  bool LookupPrivilegeValueW(const std::u16string& name, platform::Luid* luid) override;
  bool AdjustTokenPrivileges(platform::Handle token, bool disable_all,
                             const platform::TokenPrivilege& state, std::uint32_t count,
                             platform::TokenPrivilege* previous,
                             std::uint32_t* previous_count) override;
  bool SetSuspendState(bool hibernate, bool force, bool wakeup_events_disabled) override;
  bool InitiateSystemShutdownExW(const std::u16string& message, std::uint32_t timeout,
                                 bool force_apps_closed, bool reboot_after_shutdown,
                                 std::uint32_t reason) override;
  bool AbortSystemShutdownW() override;
  bool CloseHandle(platform::Handle handle) override;
  void SetLastError(std::uint32_t error) override { last_error_.set(error); }
  std::uint32_t last_error() override { return last_error_.get(); }

  // Token handles opened and not closed; whether the privilege is enabled in this process.
  std::size_t open_tokens();
  bool privilege_enabled();

 private:
  // Journals the call; false with the fault's error when one fires.
  bool enter(Json entry);
  bool fail(std::uint32_t error);

  std::shared_ptr<SimulatedPc> pc_;
  std::shared_ptr<Clock> clock_;
  ThreadLastError last_error_;
  std::mutex mutex_;
  std::set<platform::Handle> tokens_;
  platform::Handle next_token_ = 0x2000;
  bool enabled_ = false;
};

}  // namespace talvex::sim
