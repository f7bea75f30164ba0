// The simulated PC's mouse and keyboard: SendInput with its effects, the virtual-screen
// metrics, the last-input tick and the window under a point.
//
// The document's "input" section (every member optional):
//   cursor           {x, y}: the cursor in physical pixels (default 0, 0)
//   tick             what GetTickCount answers (default 100000)
//   last_input_tick  what GetLastInputInfo answers (default: tick)
//   session_id       what ProcessIdToSessionId answers for this process (default 1)
//   pressed          identities held down by accepted input: "key:<vk>", "button:<name>",
//                    "unicode:<code unit>", in the order they went down
// Every SendInput call that inserts at least one event advances `tick` by one and makes it the
// last-input tick, as injected input counts as input on Windows.
//
// Faults: "SendInput" fails the whole call (0 inserted); "SendInput.event" counts every
// event and stops the insertion at the event it fires on, so that the call answers how many
// went in before it (partial acceptance). "GetSystemMetrics", "GetLastInputInfo",
// "ProcessIdToSessionId", "WindowFromPoint" and "SetThreadDpiAwarenessContext" fail as
// their Windows calls do.
//
// Journal: {"call": "SendInput", "count", "size", "dpi_context", "inputs" (the raw INPUT
// records), "events" (the inserted events decoded, moves in desktop pixels), "accepted"}.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/input_api.h"
#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_pc.h"

namespace talvex::sim {

class SimulatedInput : public platform::InputApi {
 public:
  explicit SimulatedInput(std::shared_ptr<SimulatedPc> pc) : pc_(pc), display_(pc) {}

  std::uint32_t SendInput(std::uint32_t count, const platform::InputRecord* inputs,
                          int size) override;
  int GetSystemMetrics(int index) override;
  bool HasSetThreadDpiAwarenessContext() override;
  platform::DpiAwarenessContext SetThreadDpiAwarenessContext(
      platform::DpiAwarenessContext context) override;
  bool GetLastInputInfo(platform::LastInputInfo* info) override;
  std::uint32_t GetTickCount() override;
  std::uint32_t GetCurrentProcessId() override;
  bool ProcessIdToSessionId(std::uint32_t process_id, std::uint32_t* session_id) override;
  platform::Handle WindowFromPoint(platform::Point point) override;
  platform::Handle GetAncestor(platform::Handle window, std::uint32_t flags) override;
  std::uint32_t last_error() override { return last_error_.get(); }

 private:
  bool fail(std::string_view call);

  std::shared_ptr<SimulatedPc> pc_;
  SimulatedDisplay display_;  // the thread DPI awareness is the machine's, shared with user32
  ThreadLastError last_error_;
};

// The physical virtual desktop {x, y, width, height}: the union of the monitors.
platform::Rect virtual_screen(const Json& state);

// The person at the PC touches the mouse or keyboard: the tick and the last-input tick move on.
void simulate_user_input(SimulatedPc& pc);

// The "input" section with its defaults filled in; throws SimulatedStateError when malformed.
Json input_section(const Json& state);

}  // namespace talvex::sim
