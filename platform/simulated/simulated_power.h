// The simulated PC's power schemes: powrprof's active scheme and value indexes, LocalFree and
// SetThreadExecutionState.
//
// The document's "power_schemes" section (absent: the default machine):
//   active       the active scheme's GUID (lower-case text)
//   schemes      GUID -> {setting -> {"ac": value, "dc": value}}, the settings being
//                "display", "sleep", "unattended", "hibernate_idle", "wake_timers" and
//                "consolelock" (CONSOLELOCK of SUB_NONE; 1 on AC and DC until written)
//   unretained   "setting:source" texts whose writes succeed but are not kept
//   activations  [{"call", "at", "scheme", "seen"}]: at the Nth call of a function (before
//                it runs) the scheme becomes the active one, as another party would do it
// The default machine has the Balanced scheme active with display 600/300, sleep 1800/1800,
// unattended 120/120, hibernate 10800/10800 and wake timers 1/1 (ac/dc).
//
// Every call is journalled ({"call", "scheme", "setting", "source", "value"} as it applies);
// a fault on a call makes it answer the fault's error (SetThreadExecutionState answers 0).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/json.h"
#include "platform/power_scheme.h"
#include "platform/simulated/simulated_pc.h"

namespace talvex::sim {

inline constexpr const char* kBalancedScheme = "381b4222-f694-41f0-9685-ff5bb260df2e";

// The section with its defaults; throws SimulatedStateError when it is malformed.
Json power_schemes_section(const Json& state);
// The setting name of a (subgroup, setting) GUID pair, nullopt for one the machine lacks.
std::optional<std::string> power_setting_name(const platform::Guid& subgroup,
                                              const platform::Guid& setting);

class SimulatedPowerScheme : public platform::PowerScheme {
 public:
  explicit SimulatedPowerScheme(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  ~SimulatedPowerScheme() override;
  std::uint32_t PowerGetActiveScheme(platform::Guid** active) override;
  std::uint32_t PowerReadACValueIndex(const platform::Guid* scheme, const platform::Guid* subgroup,
                                      const platform::Guid* setting, std::uint32_t* value) override;
  std::uint32_t PowerReadDCValueIndex(const platform::Guid* scheme, const platform::Guid* subgroup,
                                      const platform::Guid* setting, std::uint32_t* value) override;
  std::uint32_t PowerWriteACValueIndex(const platform::Guid* scheme, const platform::Guid* subgroup,
                                       const platform::Guid* setting, std::uint32_t value) override;
  std::uint32_t PowerWriteDCValueIndex(const platform::Guid* scheme, const platform::Guid* subgroup,
                                       const platform::Guid* setting, std::uint32_t value) override;
  std::uint32_t PowerSetActiveScheme(const platform::Guid* scheme) override;
  void* LocalFree(void* memory) override;
  std::uint32_t SetThreadExecutionState(std::uint32_t flags) override;

  // Blocks the active scheme returned and not yet released.
  std::size_t live_allocations();

 private:
  // Counts the call against faults and scheduled activations; the fault's error, if any.
  std::optional<std::uint32_t> enter(const char* call);
  std::uint32_t read(const char* call, const char* source, const platform::Guid* scheme,
                     const platform::Guid* subgroup, const platform::Guid* setting,
                     std::uint32_t* value);
  // Changes the section when `scheme` exists (else ERROR_FILE_NOT_FOUND); the status.
  std::uint32_t edit_scheme(const std::string& scheme, const std::function<void(Json&)>& change);
  std::uint32_t write(const char* call, const char* source, const platform::Guid* scheme,
                      const platform::Guid* subgroup, const platform::Guid* setting,
                      std::uint32_t value);

  std::shared_ptr<SimulatedPc> pc_;
  std::mutex mutex_;
  std::set<void*> live_;
};

}  // namespace talvex::sim
