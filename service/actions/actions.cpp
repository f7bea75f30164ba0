/*
 * Holds the 102 action entries as a compile-time table, each pairing a name with its argument
 * family, its serving component and its run-time gates, and answers lookups by name.
 * action_table() hands out that table as a span in the order of ACTIONS. find_action() builds a
 * hash index over the same entries on its first call, and that index then serves every later
 * lookup. The index keys and the returned pointers point into kTable, which has static storage, so
 * they stay valid for the life of the program.
 */
#include "service/actions/actions.h"

#include <string>
#include <unordered_map>

namespace talvex::actions {
namespace {

using F = ActionFamily;
using C = ActionComponent;

// kAny leaves every gate at its false default, so no run-time gate applies to the action.
constexpr ActionGates kAny{};
// Used by screen.off, screen.keep_on, power.sleep and wol.send, each of which needs the global
// screen and power switch.
constexpr ActionGates kSwitch{.system_switch = true};
// Used by power.restart and power.shutdown, which need the switch and, when force is true, the
// allow_force_power setting; power.cancel uses kAny instead, so cancelling needs neither.
constexpr ActionGates kSwitchAndForce{.system_switch = true, .force_permission = true};
// Used by driver.install, driver.uninstall, driver.set_count, driver.add_mode, monitor.enable and
// monitor.disable; driver.status stays on kAny.
constexpr ActionGates kVirtualDisplay{.virtual_display_controller = true};
// Used by every input action except input.acquire, which sets this gate inline together with
// ended_task.
constexpr ActionGates kInputContext{.input_context = true};
// Used by schedule.list and schedule.cancel; schedule.create sets scheduled_action_gates instead.
constexpr ActionGates kOwnerScoped{.owner_scoped = true};

// Every collaboration action shares family kCollaboration, component kCollaborationServices and no
// gates, so its entry is built from the name alone; being constexpr, this runs while kTable is
// built at compile time.
constexpr ActionEntry collab_entry(std::string_view name) {
  return {name, F::kCollaboration, C::kCollaborationServices, kAny};
}

// Listed in the order of ACTIONS; a test checks that the two agree.
constexpr std::array<ActionEntry, 102> kTable = {{
    {"chat.send", F::kChat, C::kChatFacade, kAny},
    {"chat.read", F::kChat, C::kChatFacade, kAny},
    {"chat.wait", F::kChat, C::kChatFacade, kAny},
    {"chat.edit", F::kChat, C::kChatFacade, kAny},
    {"chat.status", F::kChat, C::kChatFacade, kAny},
    {"chat.export", F::kChat, C::kChatFacade, kAny},
    {"window.list", F::kWindow, C::kWindowInventory, kAny},
    {"window.find", F::kWindow, C::kWindowInventory, kAny},
    {"monitor.list", F::kMonitorList, C::kMonitorService, kAny},
    {"system.status", F::kExactKeys, C::kPlatformAdapter, kAny},
    {"cursor.position", F::kExactKeys, C::kPlatformAdapter, {.unrecorded = true}},
    {"screen.on", F::kExactKeys, C::kScreenOnController, kAny},
    {"screen.off", F::kExactKeys, C::kDisplayIdlePolicy, kSwitch},
    {"screen.keep_on", F::kExactKeys, C::kDisplayIdlePolicy, kSwitch},
    {"power.sleep", F::kExactKeys, C::kPlatformAdapter, kSwitch},
    {"power.restart", F::kPower, C::kPowerRequests, kSwitchAndForce},
    {"power.shutdown", F::kPower, C::kPowerRequests, kSwitchAndForce},
    {"power.cancel", F::kPower, C::kPowerRequests, kAny},
    {"wol.send", F::kExactKeys, C::kPlatformAdapter, kSwitch},
    {"frame.list", F::kFrame, C::kCaptureFrameStore, kAny},
    {"frame.get", F::kFrame, C::kCaptureFrameStore, kAny},
    {"frame.verify", F::kFrame, C::kCaptureFrameStore, kAny},
    {"frame.point", F::kFrame, C::kCaptureFrameStore, kAny},
    {"frame.region", F::kFrame, C::kCaptureFrameStore, kAny},
    {"frame.handoff", F::kFrame, C::kCaptureFrameStore, kAny},
    {"input.acquire", F::kInput, C::kInputController,
     {.input_context = true, .ended_task = true}},
    {"input.release", F::kInput, C::kInputController, kInputContext},
    {"input.status", F::kInput, C::kInputController, kInputContext},
    {"input.stop", F::kInput, C::kInputController, kInputContext},
    {"input.move", F::kInput, C::kInputController, kInputContext},
    {"input.click", F::kInput, C::kInputController, kInputContext},
    {"input.scroll", F::kInput, C::kInputController, kInputContext},
    {"input.type", F::kInput, C::kInputController, kInputContext},
    {"input.press", F::kInput, C::kInputController, kInputContext},
    // Without a controller, driver.status answers the fixed "unsupported" record instead.
    {"driver.status", F::kExactKeys, C::kVirtualDisplayController, kAny},
    {"driver.install", F::kDriverCount, C::kVirtualDisplayController, kVirtualDisplay},
    {"driver.uninstall", F::kExactKeys, C::kVirtualDisplayController, kVirtualDisplay},
    {"driver.set_count", F::kDriverCount, C::kVirtualDisplayController, kVirtualDisplay},
    {"driver.add_mode", F::kDriverMode, C::kVirtualDisplayController, kVirtualDisplay},
    {"monitor.enable", F::kExactKeys, C::kVirtualDisplayController, kVirtualDisplay},
    {"monitor.disable", F::kExactKeys, C::kVirtualDisplayController, kVirtualDisplay},
    {"schedule.create", F::kSchedule, C::kScheduleManager, {.scheduled_action_gates = true}},
    {"schedule.list", F::kSchedule, C::kScheduleManager, kOwnerScoped},
    {"schedule.cancel", F::kSchedule, C::kScheduleManager, kOwnerScoped},
    {"monitor.modes", F::kMonitor, C::kMonitorService, kAny},
    {"monitor.set_mode", F::kMonitor, C::kMonitorService, kAny},
    {"monitor.rename", F::kMonitor, C::kMonitorService, kAny},
    {"monitor.preferences", F::kMonitor, C::kMonitorService, kAny},
    {"monitor.set_auto_restore", F::kMonitor, C::kMonitorService, kAny},
    {"monitor.rebind", F::kMonitor, C::kMonitorService, {.operator_only = true}},
    {"viewer.set_count", F::kExactKeys, C::kBrokerViewerLayout, kAny},
    {"viewer.focus", F::kExactKeys, C::kBrokerViewerLayout, kAny},
    {"viewer.unfocus", F::kExactKeys, C::kBrokerViewerLayout, kAny},
    {"viewer.set_enabled", F::kExactKeys, C::kBrokerViewerLayout, kAny},
    {"screen.capture", F::kCapture, C::kPlatformAdapter, kAny},
    {"diagnostics.report", F::kDiagnostics, C::kDiagnosticsRegistry, kAny},
    collab_entry("library.rooms"),
    collab_entry("library.room.create"),
    collab_entry("library.room.update"),
    collab_entry("library.room.archive"),
    collab_entry("library.room.restore"),
    collab_entry("library.room.read"),
    collab_entry("library.room.export"),
    collab_entry("library.room.assign"),
    collab_entry("library.room.send"),
    collab_entry("library.room.import"),
    collab_entry("library.summary.save"),
    collab_entry("library.summary.list"),
    collab_entry("library.summary.status"),
    collab_entry("runner.profiles"),
    collab_entry("runner.jobs"),
    collab_entry("runner.job"),
    collab_entry("runner.configure"),
    collab_entry("runner.start"),
    collab_entry("runner.cancel"),
    collab_entry("summary.auto.status"),
    collab_entry("summary.auto.configure"),
    collab_entry("summary.mail.status"),
    collab_entry("summary.mail.configure"),
    collab_entry("remote.wake.status"),
    collab_entry("remote.wake.configure"),
    collab_entry("peer.status"),
    collab_entry("peer.configure"),
    collab_entry("peer.pair"),
    collab_entry("peer.add"),
    collab_entry("peer.update_address"),
    collab_entry("peer.remove"),
    collab_entry("peer.publish"),
    collab_entry("peer.disable"),
    collab_entry("peer.recover"),
    collab_entry("peer.reconnect.configure"),
    collab_entry("peer.pull"),
    collab_entry("peer.send"),
    collab_entry("peer.sync.status"),
    collab_entry("peer.sync.configure"),
    collab_entry("peer.sync.readers"),
    collab_entry("peer.connect.status"),
    collab_entry("peer.connect.poll"),
    collab_entry("peer.connect.begin"),
    collab_entry("peer.connect.cancel"),
    collab_entry("peer.connect.approve"),
    collab_entry("peer.connect.request"),
}};

}  // namespace

// The std::array converts to a span of all 102 entries; the span cannot dangle because kTable has
// static storage.
std::span<const ActionEntry> action_table() { return kTable; }

// For example, find_action("peer.pair") returns a pointer to that entry inside kTable, while a
// name outside the table, or one differing only in case, returns nullptr.
const ActionEntry* find_action(std::string_view name) {
  // The function-local static is initialized once, thread-safely, on the first call; the map is
  // allocated with new and never deleted, so it stays usable until the process ends.
  static const auto* const index = [] {
    auto* map = new std::unordered_map<std::string_view, const ActionEntry*>();
    // Keys are the entries' own string_views over string literals, so no key is copied; if a name
    // were listed twice, emplace would keep the first entry.
    for (const ActionEntry& entry : kTable) map->emplace(entry.name, &entry);
    return map;
  }();
  // The lookup is a single hash probe rather than a scan of the 102 entries.
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

}  // namespace talvex::actions
