// The simulated PC's host name, account, tick count, registry and cursor.
//
// The document's "system" section (every member optional):
//   computer_name  what GetComputerNameExW answers (default "TALVEX-SIM")
//   user_name      what GetUserNameW answers (default "operator"; null: the call fails with
//                  error 1332, no mapping between account names and security IDs)
//   boot_time      seconds since the epoch at which GetTickCount64 started (default: this
//                  host's own boot, so the tick count moves with real time)
//   cursor_flags   the CURSORINFO flags (default 1, CURSOR_SHOWING)
// The cursor's position is the input section's `cursor` (simulated_input.h), in physical
// pixels; a thread that is not per-monitor DPI aware sees it scaled to logical pixels of the
// monitor under it.
//
// The top-level "registry" section maps a key path ("HKEY_LOCAL_MACHINE\<sub key>", compared
// without regard to case) to its values, each {"type": REG_* number, "data": text or
// integer}. Without the section the machine has its default registry: the BIOS key
// HKEY_LOCAL_MACHINE\HARDWARE\DESCRIPTION\System\BIOS with SystemManufacturer "Talvex" and
// SystemProductName "Simulated PC".
//
// Faults: "GetComputerNameExW", "GetUserNameW", "GetTickCount64" (answers 0),
// "RegOpenKeyExW", "RegQueryValueExW", "RegCreateKeyExW" (answer the fault's error number;
// a created key is journalled as {"call": "RegCreateKeyExW", "key", "disposition"}),
// "RegSetValueExW" (journalled as {"call", "key", "name", "type", "data"}), "GetCursorInfo"
// and "SetThreadDpiAwarenessContext". The roots are HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_pc.h"
#include "platform/system_api.h"

namespace talvex::sim {

inline constexpr std::uint32_t kErrorNoneMapped = 1332;
inline constexpr std::uint32_t kErrorMoreDataLastError = 234;

// Checks the "system" and "registry" sections; throws SimulatedStateError.
void validate_system_sections(const Json& state);

// A text value of a key path ("HKEY_LOCAL_MACHINE\<sub key>"), names compared without regard
// to case; none when the key or value is missing or not a text.
std::optional<std::string> registry_text(const Json& state, const std::string& key_path, const std::string& value);

// The "system" section with its defaults filled in.
Json system_section(const Json& state);

// The default registry: the BIOS key and HKEY_CURRENT_USER\Control Panel\Desktop with
// DelayLockInterval 900 (REG_DWORD).
Json default_registry();
// The "registry" section, or the default registry.
Json registry_section(const Json& state);
// Sets (value {type, data}) or deletes (null) a value, creating the key as needed; key and
// value names compare without regard to case.
void set_registry_value(Json& state, const std::string& key, const std::string& name, const Json& value);
void delete_registry_key(Json& state, const std::string& key);
// The top-level "registry_changes" list [{"call", "at", "seen", "key", "name", "value"}]: at
// the Nth call of `call` (before it runs) the value is set (or deleted when null), as another
// party would do it. Counts this call.
void run_registry_changes(SimulatedPc& pc, std::string_view call);

class SimulatedSystemInfo : public platform::SystemInfo {
 public:
  explicit SimulatedSystemInfo(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  bool GetComputerNameExW(int name_type, char16_t* buffer, std::uint32_t* size) override;
  bool GetUserNameW(char16_t* buffer, std::uint32_t* size) override;
  std::uint64_t GetTickCount64() override;
  std::uint32_t last_error() override { return last_error_.get(); }

 private:
  bool fail(std::string_view call);

  std::shared_ptr<SimulatedPc> pc_;
  ThreadLastError last_error_;
};

// Open keys of this process, counted while they live.
class SimulatedRegistry : public platform::Registry {
 public:
  explicit SimulatedRegistry(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  std::int32_t RegOpenKeyExW(platform::Handle key, const std::u16string& sub_key,
                             std::uint32_t options, std::uint32_t sam_desired,
                             platform::Handle* result) override;
  std::int32_t RegQueryValueExW(platform::Handle key, const std::u16string& value_name,
                                std::uint32_t* type, std::uint8_t* data,
                                std::uint32_t* data_size) override;
  std::int32_t RegCloseKey(platform::Handle key) override;
  std::int32_t RegSetValueExW(platform::Handle key, const std::u16string& value_name, std::uint32_t type,
                              const std::uint8_t* data, std::uint32_t data_size) override;
  std::int32_t RegCreateKeyExW(platform::Handle key, const std::u16string& sub_key, std::uint32_t options,
                               std::uint32_t sam_desired, platform::Handle* result,
                               std::uint32_t* disposition) override;

  std::size_t live_keys();

 private:
  // The path `sub_key` names under `key`, a root or an open key (whose path is kept
  // case-folded); nullopt for a handle that is not open.
  std::optional<std::string> key_path(platform::Handle key, const std::u16string& sub_key);

  std::shared_ptr<SimulatedPc> pc_;
  std::mutex mutex_;
  platform::Handle counter_ = 0x4000;
  std::unordered_map<platform::Handle, std::string> keys_;  // handle: case-folded key path
};

class SimulatedCursor : public platform::CursorApi {
 public:
  explicit SimulatedCursor(std::shared_ptr<SimulatedPc> pc) : pc_(pc), display_(pc) {}
  bool GetCursorInfo(platform::CursorInfo* info) override;
  bool HasSetThreadDpiAwarenessContext() override;
  platform::DpiAwarenessContext SetThreadDpiAwarenessContext(
      platform::DpiAwarenessContext context) override;
  std::uint32_t last_error() override { return last_error_.get(); }

  // The cursor handle GetCursorInfo answers.
  static constexpr platform::Handle kArrowCursor = 0x10003;

 private:
  std::shared_ptr<SimulatedPc> pc_;
  SimulatedDisplay display_;  // the thread DPI awareness is the machine's, shared with user32
  ThreadLastError last_error_;
};

platform::SystemServices simulated_system_services(std::shared_ptr<SimulatedPc> pc);

}  // namespace talvex::sim
