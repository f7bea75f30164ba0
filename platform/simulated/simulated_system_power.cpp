/*
 * Simulates the display-power and system-power calls over the shared simulated PC. Most calls
 * journal themselves, then check for a fault configured under their name, and only then do their
 * own work. SimulatedDisplayPowerApi keeps the set of live window handles. SimulatedPowerApi keeps
 * open token handles and whether the shutdown privilege is enabled, each object behind its own
 * mutex. A shutdown call succeeds only after a token is opened and AdjustTokenPrivileges enables
 * the privilege on the same object. The pending shutdown itself lives in the document's
 * system_power section, which is read and rewritten inside SimulatedPc::update.
 */
#include "platform/simulated/simulated_system_power.h"

namespace talvex::sim {
namespace {

constexpr platform::Handle kModuleInstance = 0x400000;
// The pseudo handle GetCurrentProcess answers; OpenProcessToken accepts no other process handle.
constexpr platform::Handle kCurrentProcess = static_cast<platform::Handle>(-1);
constexpr platform::Luid kShutdownLuid{19, 0};  // SE_SHUTDOWN_PRIVILEGE

// Used when the document has no system_power section: the privilege may be enabled and no shutdown
// is pending.
Json default_section() {
  return Json{{"privilege", "held"}, {"shutdown", Json{{"state", "idle"}}}};
}

}  // namespace

// Overlays the document's top-level system_power keys on the defaults. A section that gives only
// "privilege" keeps the idle shutdown, while one that gives "shutdown" replaces that whole object.
// The result is checked on every read, so a malformed section fails whichever call reads it.
Json system_power_section(const Json& state) {
  Json section = default_section();
  if (auto it = state.find("system_power"); it != state.end()) {
    require(it->is_object(), "system_power must be an object");
    for (const auto& [key, value] : it->items()) section[key] = value;
  }
  require(section["privilege"] == "held" || section["privilege"] == "missing",
          "system_power.privilege must be held or missing");
  const Json& shutdown = section["shutdown"];
  // A pending shutdown needs a numeric deadline; "reboot", "force" and "message" are not checked.
  require(shutdown.is_object() && (shutdown.value("state", "") == "idle" ||
                                   (shutdown.value("state", "") == "pending" &&
                                    shutdown.contains("deadline") && shutdown["deadline"].is_number())),
          "system_power.shutdown must be idle or pending with a deadline");
  return section;
}

// This file's and the tray's CreateWindowExW both journal through this, so the call has one shape;
// position and size go in as the list [x, y, width, height].
Json create_window_call(std::uint32_t ex_style, const std::u16string& class_name,
                        const std::u16string& window_name, std::uint32_t style, int x, int y,
                        int width, int height, platform::Handle parent, platform::Handle menu,
                        platform::Handle instance) {
  return Json{{"call", "CreateWindowExW"},
              {"ex_style", ex_style},
              {"class", platform::utf16_to_utf8(class_name)},
              {"title", platform::utf16_to_utf8(window_name)},
              {"style", style},
              {"rect", Json::array({x, y, width, height})},
              {"parent", parent},
              {"menu", menu},
              {"instance", instance}};
}

// Journals before the fault check, so a faulted call is still recorded.
platform::Handle SimulatedDisplayPowerApi::GetModuleHandleW() {
  pc_->journal(Json{{"call", "GetModuleHandleW"}});
  if (auto error = pc_->fault_for("GetModuleHandleW")) {
    last_error_.set(*error);
    return 0;
  }
  return kModuleInstance;
}

platform::Handle SimulatedDisplayPowerApi::CreateWindowExW(
    std::uint32_t ex_style, const std::u16string& class_name, const std::u16string& window_name,
    std::uint32_t style, int x, int y, int width, int height, platform::Handle parent,
    platform::Handle menu, platform::Handle instance) {
  pc_->journal(create_window_call(ex_style, class_name, window_name, style, x, y, width, height, parent,
                                  menu, instance));
  if (auto error = pc_->fault_for("CreateWindowExW")) {
    last_error_.set(*error);
    return 0;
  }
  std::lock_guard guard(mutex_);
  // Handles start at 0x10002 and step by 2 (0x10002, 0x10004, ...), so none is 0, the failure
  // answer.
  const platform::Handle window = next_window_ += 2;
  windows_.insert(window);
  return window;
}

std::intptr_t SimulatedDisplayPowerApi::DefWindowProcW(platform::Handle window,
                                                       std::uint32_t message,
                                                       std::uintptr_t wparam,
                                                       std::intptr_t lparam) {
  pc_->journal(Json{{"call", "DefWindowProcW"},
                    {"window", window},
                    {"message", message},
                    {"wparam", wparam},
                    {"lparam", lparam}});
  // A fault's error becomes the answer: the caller reports it without judging it.
  if (auto error = pc_->fault_for("DefWindowProcW")) return static_cast<std::intptr_t>(*error);
  return 0;
}

bool SimulatedDisplayPowerApi::DestroyWindow(platform::Handle window) {
  pc_->journal(Json{{"call", "DestroyWindow"}, {"window", window}});
  std::lock_guard guard(mutex_);
  // An unknown or already destroyed handle fails before any fault is consulted. A fault therefore
  // fires only for a live window, which has already left windows_, so even a faulted DestroyWindow
  // lowers live_windows().
  if (windows_.erase(window) == 0) {
    last_error_.set(1400);  // ERROR_INVALID_WINDOW_HANDLE
    return false;
  }
  if (auto error = pc_->fault_for("DestroyWindow")) {
    last_error_.set(*error);
    return false;
  }
  return true;
}

std::uint32_t SimulatedDisplayPowerApi::SetThreadExecutionState(std::uint32_t flags) {
  pc_->journal(Json{{"call", "SetThreadExecutionState"}, {"flags", flags}});
  if (auto error = pc_->fault_for("SetThreadExecutionState")) {
    last_error_.set(*error);
    return 0;
  }
  return 0x80000000;  // ES_CONTINUOUS: the previous state of a thread that set none
}

// Read under the mutex, so the count agrees with concurrent CreateWindowExW and DestroyWindow
// calls.
std::size_t SimulatedDisplayPowerApi::live_windows() {
  std::lock_guard guard(mutex_);
  return windows_.size();
}

// Without a clock the SystemClock instance is used; the clock only gives the now that shutdown
// deadlines are compared with.
SimulatedPowerApi::SimulatedPowerApi(std::shared_ptr<SimulatedPc> pc, std::shared_ptr<Clock> clock)
    : pc_(std::move(pc)), clock_(clock ? std::move(clock) : SystemClock::instance()) {}

bool SimulatedPowerApi::enter(Json entry) {
  // The name is copied out before the entry is moved into the journal, because the moved-from
  // entry can no longer be read.
  const std::string call = entry["call"].get<std::string>();
  pc_->journal(std::move(entry));
  if (auto error = pc_->fault_for(call)) return fail(*error);
  return true;
}

bool SimulatedPowerApi::fail(std::uint32_t error) {
  last_error_.set(error);
  return false;
}

platform::Handle SimulatedPowerApi::GetCurrentProcess() { return kCurrentProcess; }

bool SimulatedPowerApi::OpenProcessToken(platform::Handle process, std::uint32_t access,
                                         platform::Handle* token) {
  *token = 0;
  // The token was zeroed first, so every failure answers 0. Tokens are numbered from 0x2004 in
  // steps of 4 and stay in tokens_ until CloseHandle.
  if (!enter(Json{{"call", "OpenProcessToken"}, {"process", process}, {"access", access}})) return false;
  if (process != kCurrentProcess) return fail(kErrorInvalidHandle);
  std::lock_guard guard(mutex_);
  *token = next_token_ += 4;
  tokens_.insert(*token);
  return true;
}

bool SimulatedPowerApi::LookupPrivilegeValueW(const std::u16string& name, platform::Luid* luid) {
  if (!enter(Json{{"call", "LookupPrivilegeValueW"}, {"name", platform::utf16_to_utf8(name)}})) {
    return false;
  }
  // The name is compared exactly, case included; every other name fails.
  if (name != u"SeShutdownPrivilege") return fail(1313);  // ERROR_NO_SUCH_PRIVILEGE
  *luid = kShutdownLuid;
  return true;
}

bool SimulatedPowerApi::AdjustTokenPrivileges(platform::Handle token, bool disable_all,
                                              const platform::TokenPrivilege& state,
                                              std::uint32_t count,
                                              platform::TokenPrivilege* previous,
                                              std::uint32_t* previous_count) {
  // Zeroed first, so a failure, or a call that changes nothing, reports no previous privilege.
  if (previous_count) *previous_count = 0;
  if (!enter(Json{{"call", "AdjustTokenPrivileges"},
                  {"token", token},
                  {"disable_all", disable_all},
                  {"count", count},
                  {"attributes", state.attributes}})) {
    return false;
  }
  std::lock_guard guard(mutex_);
  // Checks run in this order. A token not opened here, or already closed, fails with
  // ERROR_INVALID_HANDLE. A count of 0 succeeds with last error 0 and changes nothing. A LUID
  // other than the shutdown privilege's fails with ERROR_INVALID_PARAMETER. A missing privilege
  // answers true yet leaves ERROR_NOT_ALL_ASSIGNED.
  if (!tokens_.contains(token)) return fail(kErrorInvalidHandle);
  // Read from the shared document on each call, so a change to system_power.privilege takes effect
  // at the next call.
  const bool held = system_power_section(pc_->state())["privilege"] == "held";
  if (count == 0) {
    last_error_.set(0);
    return true;
  }
  if (state.luid.LowPart != kShutdownLuid.LowPart || state.luid.HighPart != kShutdownLuid.HighPart) {
    return fail(kErrorInvalidParameter);
  }
  if (!held) {
    last_error_.set(platform::kErrorNotAllAssigned);
    return true;
  }
  // Only the enable bit of state.attributes decides. The previous state is reported only when the
  // setting changes: with enabled_ false, enabling gives previous {shutdown LUID, 0} and a count
  // of 1, and enabling again leaves the count 0.
  const bool enable = (state.attributes & platform::kSePrivilegeEnabled) != 0;
  if (enable != enabled_) {
    if (previous) *previous = platform::TokenPrivilege{kShutdownLuid, enabled_ ? platform::kSePrivilegeEnabled : 0};
    if (previous_count) *previous_count = 1;
    enabled_ = enable;
  }
  last_error_.set(0);
  return true;
}

// Succeeds unless a fault is configured; no state of the machine changes.
bool SimulatedPowerApi::SetSuspendState(bool hibernate, bool force, bool wakeup_events_disabled) {
  return enter(Json{{"call", "SetSuspendState"},
                    {"hibernate", hibernate},
                    {"force", force},
                    {"wakeup_events_disabled", wakeup_events_disabled}});
}

bool SimulatedPowerApi::InitiateSystemShutdownExW(const std::u16string& message,
                                                  std::uint32_t timeout, bool force_apps_closed,
                                                  bool reboot_after_shutdown, std::uint32_t reason) {
  if (!enter(Json{{"call", "InitiateSystemShutdownExW"},
                  {"message", platform::utf16_to_utf8(message)},
                  {"timeout", timeout},
                  {"force", force_apps_closed},
                  {"reboot", reboot_after_shutdown},
                  {"reason", reason}})) {
    return false;
  }
  // The privilege must be enabled on this object through AdjustTokenPrivileges; "held" in the
  // document is not enough by itself.
  if (!privilege_enabled()) return fail(kErrorPrivilegeNotHeld);
  const double now = clock_->now();
  std::uint32_t refused = 0;
  // A pending shutdown blocks a new one only until its deadline. With a deadline of 1000, a call
  // at now 990 fails with ERROR_SHUTDOWN_IN_PROGRESS. A call at now 1000 with timeout 30 replaces
  // it with deadline 1030.
  pc_->update([&](Json& doc) {
    Json section = system_power_section(doc);
    const Json& shutdown = section["shutdown"];
    if (shutdown["state"] == "pending" && now < shutdown["deadline"].get<double>()) {
      refused = platform::kErrorShutdownInProgress;
      return;
    }
    section["shutdown"] = Json{{"state", "pending"},
                               {"deadline", now + timeout},
                               {"reboot", reboot_after_shutdown},
                               {"force", force_apps_closed},
                               {"message", platform::utf16_to_utf8(message)}};
    doc["system_power"] = section;
  });
  // The refusal is turned into last error after update returns, on the calling thread; the answer
  // is true when nothing was refused.
  return refused == 0 || fail(refused);
}

bool SimulatedPowerApi::AbortSystemShutdownW() {
  if (!enter(Json{{"call", "AbortSystemShutdownW"}})) return false;
  if (!privilege_enabled()) return fail(kErrorPrivilegeNotHeld);
  const double now = clock_->now();
  bool cancelled = false;
  // Only a shutdown still before its deadline is cancelled. One past its deadline counts as idle:
  // the call fails with ERROR_NO_SHUTDOWN_IN_PROGRESS and the expired entry stays in the document.
  pc_->update([&](Json& doc) {
    Json section = system_power_section(doc);
    const Json& shutdown = section["shutdown"];
    if (shutdown["state"] == "pending" && now < shutdown["deadline"].get<double>()) {
      cancelled = true;
      section["shutdown"] = Json{{"state", "idle"}};
      doc["system_power"] = section;
    }
  });
  return cancelled || fail(platform::kErrorNoShutdownInProgress);
}

// Closes only tokens from OpenProcessToken; any other handle, or one already closed, fails with
// ERROR_INVALID_HANDLE. No fault is consulted.
bool SimulatedPowerApi::CloseHandle(platform::Handle handle) {
  pc_->journal(Json{{"call", "CloseHandle"}, {"handle", handle}});
  std::lock_guard guard(mutex_);
  if (tokens_.erase(handle) == 0) return fail(kErrorInvalidHandle);
  return true;
}

std::size_t SimulatedPowerApi::open_tokens() {
  std::lock_guard guard(mutex_);
  return tokens_.size();
}

bool SimulatedPowerApi::privilege_enabled() {
  std::lock_guard guard(mutex_);
  return enabled_;
}

}  // namespace talvex::sim

namespace talvex::platform {

// Each call makes a new object over the process-wide simulated PC, so windows, tokens and the
// enabled privilege belong to that object while the document is shared.
std::shared_ptr<DisplayPowerApi> open_display_power_api() {
  return std::make_shared<sim::SimulatedDisplayPowerApi>(sim::SimulatedPc::shared());
}

std::shared_ptr<PowerApi> open_power_api() {
  return std::make_shared<sim::SimulatedPowerApi>(sim::SimulatedPc::shared());
}

}  // namespace talvex::platform
