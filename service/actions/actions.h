// Folder service/actions/: the action vocabulary and argument rules. It calls only common/ and
// the diagnostics vocabulary; the broker and the HTTP layer call it.
//
// The broker's action vocabulary: the program version, the legacy grant modes, the action
// groups the pipeline routes by, what may still refuse each action when it runs and which
// component serves it, and the argument validation of every broker action.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "common/json.h"

namespace talvex::actions {

inline constexpr std::string_view VERSION = "0.4.21-preview.2";

// An immutable set of action names that keeps the order in which it is listed, so documents
// built by iterating over a group come out the same on every run.
class ActionGroup {
 public:
  constexpr explicit ActionGroup(std::span<const std::string_view> members) : members_(members) {}

  constexpr bool contains(std::string_view name) const {
    for (std::string_view member : members_) {
      if (member == name) return true;
    }
    return false;
  }
  constexpr std::size_t size() const { return members_.size(); }
  constexpr auto begin() const { return members_.begin(); }
  constexpr auto end() const { return members_.end(); }
  constexpr std::span<const std::string_view> members() const { return members_; }

 private:
  std::span<const std::string_view> members_;
};

namespace detail {

inline constexpr std::array<std::string_view, 4> kModes = {"once", "task", "minutes",
                                                           "persistent"};

inline constexpr std::array<std::string_view, 6> kChat = {
    "chat.send", "chat.read", "chat.wait", "chat.edit", "chat.status", "chat.export"};

inline constexpr std::array<std::string_view, 2> kWindow = {"window.list", "window.find"};

inline constexpr std::array<std::string_view, 5> kRead = {
    "monitor.list", "system.status", "cursor.position", "window.list", "window.find"};

inline constexpr std::array<std::string_view, 8> kSystem = {
    "screen.on",      "screen.off",     "screen.keep_on", "power.sleep",
    "power.restart",  "power.shutdown", "power.cancel",   "wol.send"};

inline constexpr std::array<std::string_view, 6> kFrame = {
    "frame.list", "frame.get", "frame.verify", "frame.point", "frame.region", "frame.handoff"};

inline constexpr std::array<std::string_view, 9> kNativeInput = {
    "input.acquire", "input.release", "input.status", "input.stop", "input.move",
    "input.click",   "input.scroll",  "input.type",   "input.press"};

inline constexpr std::array<std::string_view, 12> kInput = {
    "frame.handoff", "window.list",  "window.find",  "input.acquire",
    "input.release", "input.status", "input.stop",   "input.move",
    "input.click",   "input.scroll", "input.type",   "input.press"};

inline constexpr std::array<std::string_view, 7> kDriver = {
    "driver.status",   "driver.install",  "driver.uninstall", "driver.set_count",
    "driver.add_mode", "monitor.enable", "monitor.disable"};

inline constexpr std::array<std::string_view, 3> kSchedule = {"schedule.create", "schedule.list",
                                                              "schedule.cancel"};

inline constexpr std::array<std::string_view, 6> kMonitor = {
    "monitor.modes",       "monitor.set_mode",         "monitor.rename",
    "monitor.preferences", "monitor.set_auto_restore", "monitor.rebind"};

inline constexpr std::array<std::string_view, 46> kCollab = {
    "library.rooms",          "library.room.create",     "library.room.update",
    "library.room.archive",   "library.room.restore",    "library.room.read",
    "library.room.export",    "library.room.assign",     "library.room.send",
    "library.room.import",    "library.summary.save",    "library.summary.list",
    "library.summary.status", "runner.profiles",         "runner.jobs",
    "runner.job",             "runner.configure",        "runner.start",
    "runner.cancel",          "summary.auto.status",     "summary.auto.configure",
    "summary.mail.status",    "summary.mail.configure",  "remote.wake.status",
    "remote.wake.configure",  "peer.status",             "peer.configure",
    "peer.pair",              "peer.add",                "peer.update_address",
    "peer.remove",            "peer.publish",            "peer.disable",
    "peer.recover",           "peer.reconnect.configure", "peer.pull",
    "peer.send",              "peer.sync.status",        "peer.sync.configure",
    "peer.sync.readers",      "peer.connect.status",     "peer.connect.poll",
    "peer.connect.begin",     "peer.connect.cancel",     "peer.connect.approve",
    "peer.connect.request"};

// The broker's own actions, in the order of the groups above, then the ungrouped ones.
inline constexpr std::array<std::string_view, 56> kBroker = {
    "chat.send",        "chat.read",           "chat.wait",
    "chat.edit",        "chat.status",         "chat.export",
    "window.list",      "window.find",         "monitor.list",
    "system.status",    "cursor.position",     "screen.on",
    "screen.off",       "screen.keep_on",      "power.sleep",
    "power.restart",    "power.shutdown",      "power.cancel",
    "wol.send",         "frame.list",          "frame.get",
    "frame.verify",     "frame.point",         "frame.region",
    "frame.handoff",    "input.acquire",       "input.release",
    "input.status",     "input.stop",          "input.move",
    "input.click",      "input.scroll",        "input.type",
    "input.press",      "driver.status",       "driver.install",
    "driver.uninstall", "driver.set_count",    "driver.add_mode",
    "monitor.enable",   "monitor.disable",     "schedule.create",
    "schedule.list",    "schedule.cancel",     "monitor.modes",
    "monitor.set_mode", "monitor.rename",      "monitor.preferences",
    "monitor.set_auto_restore", "monitor.rebind", "viewer.set_count",
    "viewer.focus",     "viewer.unfocus",      "viewer.set_enabled",
    "screen.capture",   "diagnostics.report"};

template <std::size_t A, std::size_t B>
constexpr std::array<std::string_view, A + B> concat(const std::array<std::string_view, A>& a,
                                                     const std::array<std::string_view, B>& b) {
  std::array<std::string_view, A + B> out{};
  for (std::size_t i = 0; i < A; ++i) out[i] = a[i];
  for (std::size_t i = 0; i < B; ++i) out[A + i] = b[i];
  return out;
}

inline constexpr std::array<std::string_view, 102> kAll = concat(kBroker, kCollab);

inline constexpr std::array<std::string_view, 6> kSchedulable = {
    "screen.on", "screen.off", "power.sleep", "power.restart", "power.shutdown", "runner.start"};

}  // namespace detail

// Legacy grant duration modes.
inline constexpr ActionGroup MODES{detail::kModes};

inline constexpr ActionGroup CHAT_ACTIONS{detail::kChat};
inline constexpr ActionGroup WINDOW_ACTIONS{detail::kWindow};
inline constexpr ActionGroup READ_ACTIONS{detail::kRead};
inline constexpr ActionGroup SYSTEM_ACTIONS{detail::kSystem};
inline constexpr ActionGroup FRAME_ACTIONS{detail::kFrame};
// The input controller's own action list.
inline constexpr ActionGroup NATIVE_INPUT_ACTIONS{detail::kNativeInput};
// Actions whose arguments never reach the disk (kept only in the volatile input cache).
inline constexpr ActionGroup INPUT_ACTIONS{detail::kInput};
inline constexpr ActionGroup DRIVER_ACTIONS{detail::kDriver};
inline constexpr ActionGroup SCHEDULE_ACTIONS{detail::kSchedule};
// The monitor service's action list.
inline constexpr ActionGroup MONITOR_ACTIONS{detail::kMonitor};
// The collaboration services' action list; /api/execute accepts these too.
inline constexpr ActionGroup COLLAB_ACTIONS{detail::kCollab};
// Every action the broker knows: its own and the collaboration actions.
inline constexpr ActionGroup ACTIONS{detail::kAll};
// ACTIONS without the collaboration actions.
inline constexpr ActionGroup BROKER_ACTIONS{detail::kBroker};
// The actions `schedule.create` may schedule.
inline constexpr ActionGroup SCHEDULABLE_ACTIONS{detail::kSchedulable};

// The component that serves an action once the pipeline runs it.
enum class ActionComponent {
  kInputController,           // input.*
  kMonitorService,            // the monitor actions and monitor.list
  kWindowInventory,           // window actions: the adapter's inventory, decorated by the
                              // monitor service
  kScheduleManager,           // schedule.*
  kPowerRequests,             // power.cancel/restart/shutdown through the adapter, with the
                              // broker's pending power record
  kDiagnosticsRegistry,       // diagnostics.report
  kCaptureFrameStore,         // frame.*, through the broker's frame checks
  kVirtualDisplayController,  // driver.* and monitor.enable/disable
  kBrokerViewerLayout,        // viewer.*: a stored setting, no display is touched
  kScreenOnController,        // screen.on through the adapter
  kDisplayIdlePolicy,         // screen.off (five minutes) and screen.keep_on (never)
  kPlatformAdapter,           // screen.capture, power.sleep, wol.send, system.status,
                              // cursor.position
  kChatFacade,                // chat.*
  kCollaborationServices,     // the collaboration actions
};

// The argument family that decides which rules validate_action applies.
enum class ActionFamily {
  kInput,
  kMonitor,
  kDriverMode,     // driver.add_mode
  kSchedule,
  kPower,          // power.cancel, power.restart, power.shutdown
  kDiagnostics,
  kWindow,
  kMonitorList,
  kDriverCount,    // driver.install, driver.set_count
  kFrame,
  kCapture,        // screen.capture
  kExactKeys,      // the remaining broker actions with a fixed key set
  kChat,           // checked by the chat facade, not here
  kCollaboration,  // checked by the collaboration services, not here
};

// What may still refuse an action when it runs (never checked by validate_action). A refusal
// becomes a failed, recorded action response.
struct ActionGates {
  // Needs the global screen and power switch (GATE_SYSTEM_ACTIONS_DISABLED).
  bool system_switch = false;
  // `force` true needs the setting allow_force_power (GATE_POWER_FORCE_DISABLED).
  bool force_permission = false;
  // schedule.create: the scheduled action's switch (GATE_SCHEDULE_SYSTEM_ACTIONS_DISABLED)
  // and its `force` (GATE_POWER_FORCE_DISABLED) are checked at creation.
  bool scheduled_action_gates = false;
  // Needs the broker's virtual display controller (GATE_VIRTUAL_DISPLAY_UNAVAILABLE).
  bool virtual_display_controller = false;
  // Runs only where the platform adapter offers the input context (GATE_INPUT_CONTEXT).
  bool input_context = false;
  // Its `task_id` argument must not name a task this caller ended (GATE_TASK_ENDED).
  bool ended_task = false;
  // An agent's run is refused by the serving component (monitor.rebind: LOCAL_UI_REQUIRED).
  bool operator_only = false;
  // An agent sees or changes only its own entries.
  bool owner_scoped = false;
  // Answered live and never recorded (cursor.position).
  bool unrecorded = false;
};

struct ActionEntry {
  std::string_view name;
  ActionFamily family;
  ActionComponent component;
  ActionGates gates;
};

// The entry of one of the 102 actions, or nullptr for any other name.
const ActionEntry* find_action(std::string_view name);
// All 102 entries, in the order of ACTIONS.
std::span<const ActionEntry> action_table();

// Code and message of a run-time gate refusal.
struct GateRefusal {
  std::string_view code;
  std::string_view message;
};

inline constexpr GateRefusal GATE_SYSTEM_ACTIONS_DISABLED{
    "system_actions_disabled", "Enable global screen and power operations in Settings."};
inline constexpr GateRefusal GATE_SCHEDULE_SYSTEM_ACTIONS_DISABLED{
    "system_actions_disabled", "Enable global screen and power operations before scheduling."};
inline constexpr GateRefusal GATE_POWER_FORCE_DISABLED{
    "POWER_FORCE_DISABLED", "설정에서 사용자가 AI 원격 강제 종료 허용을 먼저 켜야 합니다."};
inline constexpr GateRefusal GATE_VIRTUAL_DISPLAY_UNAVAILABLE{
    "NOT_SUPPORTED", "Virtual display control is unavailable in this environment."};
inline constexpr GateRefusal GATE_INPUT_CONTEXT{
    "NOT_SUPPORTED", "This adapter cannot verify native input context."};
inline constexpr GateRefusal GATE_TASK_ENDED{"task_ended", "The task has already ended."};

// Checks one broker action's arguments, in the order the broker has always applied them; the
// first failing check decides. Pure: reads no database or device and changes nothing.
//
// Throws BrokerError (status 400) with the broker's own codes or, for the rules owned by a
// component (monitor service, display modes, driver catalogue, virtual display controller,
// power requests, schedules, agent runner), that component's code and message.
//
// Returns the arguments to execute: a copy of `args` with the defaults of the power actions
// (delay_seconds, force, comment), of the monitor rule's answer and of schedule.create (args, repeat_seconds) filled in; other arguments are
// returned as given. The request fingerprint and the durable record are built from the
// arguments as received, not from this copy.
//
// The monitor actions are checked by the monitor service's rule, which the broker passes as
// `monitor_rule` (it answers the arguments with their defaults); without one they are
// returned as given.
//
// Chat and collaboration actions are validated by their own facades; passing one here is a
// programming error (std::logic_error) once the name and the object check have passed.
using ComponentRule = std::function<Json(std::string_view action, const Json& args)>;
Json validate_action(const Json& action, const Json& args, const ComponentRule& monitor_rule = {});

}  // namespace talvex::actions
