/*
 * Simulates the system information, registry and cursor calls over the shared JSON state of a
 * SimulatedPc. The "system" section supplies names, boot time and cursor flags, with defaults
 * filled in by system_section; the "registry" section maps key paths to name → {type, data}
 * objects and falls back to a small default registry until something is written. Keys and value
 * names match case-insensitively by ASCII folding, while writes keep the spelling already stored.
 * Each registry call first advances the scripted "registry_changes" for its name, then checks for
 * an injected fault, then reads or updates the state; open keys are handles in a mutex-guarded map
 * that holds the folded path.
 */
#include "platform/simulated/simulated_system.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/clock.h"
#include "platform/simulated/simulated_input.h"
#include "platform/simulated/simulated_windows.h"

namespace talvex::sim {
namespace {

using platform::Handle;

// Returned or set whenever the stored state fails validation.
constexpr std::uint32_t kErrorInvalidData = 13;

// Only A–Z are lowered; every other byte, UTF-8 sequences included, is left alone, so non-ASCII
// letters still compare case-sensitively.
std::string ascii_fold(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The host's own boot on the wall clock, so a machine without a stored boot time ages with
// real time.
double host_boot_time() {
  timespec boot{};
  // CLOCK_BOOTTIME counts time since the host booted, suspend included; if it cannot be read the
  // boot is taken as now, so the tick count starts at zero.
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return SystemClock::instance()->now();
  // For example, a wall clock of 1000.0 s and 250.5 s since boot give a boot time of 749.5 s.
  return SystemClock::instance()->now() - (static_cast<double>(boot.tv_sec) + boot.tv_nsec / 1e9);
}

}  // namespace

// Stands in for a state that has no "registry" section. Once any write stores a section, these
// defaults live on only as copied into it.
Json default_registry() {
  Json bios = Json::object();
  bios["SystemManufacturer"] = Json{{"type", platform::kRegSz}, {"data", "Talvex"}};
  bios["SystemProductName"] = Json{{"type", platform::kRegSz}, {"data", "Simulated PC"}};
  Json registry = Json::object();
  registry["HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\BIOS"] = std::move(bios);
  Json desktop = Json::object();
  desktop["DelayLockInterval"] = Json{{"type", platform::kRegDword}, {"data", 900}};
  registry["HKEY_CURRENT_USER\\Control Panel\\Desktop"] = std::move(desktop);
  return registry;
}

// Returns a copy, so callers that change it must write it back into state["registry"].
Json registry_section(const Json& state) {
  return state.contains("registry") ? state["registry"] : default_registry();
}

// Writing always stores the whole section, so a machine running on the defaults gets them written
// out on its first change. A null value removes the name instead of setting it.
void set_registry_value(Json& state, const std::string& key, const std::string& name, const Json& value) {
  Json registry = registry_section(state);
  std::string stored_key = key;
  for (const auto& [path, values] : registry.items()) {
    // No break: if several stored keys fold alike, the last one wins; with no match the key is
    // stored under the caller's spelling.
    if (ascii_fold(path) == ascii_fold(key)) stored_key = path;
  }
  // operator[] creates a missing key here, so this helper also creates keys; RegSetValueExW guards
  // against that by checking first.
  Json& values = registry[stored_key];
  if (!values.is_object()) values = Json::object();
  std::string stored_name = name;
  for (const auto& [n, v] : values.items()) {
    if (ascii_fold(n) == ascii_fold(name)) stored_name = n;
  }
  if (value.is_null()) {
    values.erase(stored_name);
  } else {
    values[stored_name] = value;
  }
  state["registry"] = std::move(registry);
}

// Only keys whose whole folded path matches are dropped; longer paths beneath the key stay.
void delete_registry_key(Json& state, const std::string& key) {
  const Json registry = registry_section(state);
  Json kept = Json::object();
  for (const auto& [path, values] : registry.items()) {
    if (ascii_fold(path) != ascii_fold(key)) kept[path] = values;
  }
  state["registry"] = std::move(kept);
}

// Each scripted change counts calls of its name in "seen" and applies its value when seen reaches
// "at". With at = 2, the first matching call raises seen to 1 and nothing happens; the second
// raises it to 2 and applies the value before that call reads the state. Later calls push seen
// past at, so each change fires once.
void run_registry_changes(SimulatedPc& pc, std::string_view call) {
  const auto doc = pc.shared_state();
  auto it = doc->find("registry_changes");
  // This read-only pass avoids taking an update when no change names this call.
  if (it == doc->end() || it->empty()) return;
  bool named = false;
  for (const Json& c : *it) named = named || c["call"] == call;
  if (!named) return;
  pc.update([&](Json& state) {
    for (Json& c : state["registry_changes"]) {
      if (c["call"] != call) continue;
      const std::int64_t seen = c["seen"].get<std::int64_t>() + 1;
      c["seen"] = seen;
      if (seen == c["at"].get<std::int64_t>()) {
        set_registry_value(state, c["key"].get<std::string>(), c["name"].get<std::string>(), c["value"]);
      }
    }
  });
}

namespace {

// Expects a path that is already folded; the returned pointer lives only as long as the registry
// passed in.
const Json* find_key(const Json& registry, const std::string& folded_path) {
  for (const auto& [path, values] : registry.items()) {
    if (ascii_fold(path) == folded_path) return &values;
  }
  return nullptr;
}

// Copies a text with its terminator into a caller's UTF-16 buffer of *size code units.
bool copy_text(const std::u16string& text, char16_t* buffer, std::uint32_t* size,
               bool count_terminator, ThreadLastError& last_error) {
  // needed counts the terminator: "ABC" needs 4 units, and a 3-unit buffer gets *size = 4 and an
  // error. On success the size reported is 4 when count_terminator is set (GetUserNameW) and 3
  // otherwise (GetComputerNameExW).
  const auto needed = static_cast<std::uint32_t>(text.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    last_error.set(count_terminator ? kErrorInsufficientBuffer : kErrorMoreDataLastError);
    return false;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = u'\0';
  *size = count_terminator ? needed : needed - 1;
  return true;
}

}  // namespace

// Only sections that are present are checked; require throws SimulatedStateError on the first rule
// broken.
void validate_system_sections(const Json& state) {
  if (auto it = state.find("system"); it != state.end()) {
    const Json& s = *it;
    require(s.is_object(), "system must be an object");
    require(!s.contains("computer_name") || s["computer_name"].is_string(),
            "system.computer_name must be a text");
    require(!s.contains("user_name") || s["user_name"].is_string() || s["user_name"].is_null(),
            "system.user_name must be a text or null");
    require(!s.contains("boot_time") ||
                (s["boot_time"].is_number() && std::isfinite(s["boot_time"].get<double>())),
            "system.boot_time must be a number");
    require(!s.contains("cursor_flags") ||
                (s["cursor_flags"].is_number_integer() && s["cursor_flags"].get<std::int64_t>() >= 0 &&
                 s["cursor_flags"].get<std::int64_t>() <= 0xFFFFFFFFLL),
            "system.cursor_flags must be a 32-bit integer");
  }
  if (auto it = state.find("registry_changes"); it != state.end()) {
    require(it->is_array(), "registry_changes must be a list");
    for (const Json& c : *it) {
      // A change's value is either null, which erases the name when applied, or a {type, data}
      // object.
      require(c.is_object() && c.value("call", Json()).is_string() && c.value("at", Json()).is_number_integer() &&
                  c.value("seen", Json()).is_number_integer() && c.value("key", Json()).is_string() &&
                  c.value("name", Json()).is_string() && c.contains("value") &&
                  (c["value"].is_null() || (c["value"].is_object() && c["value"].contains("type") &&
                                            c["value"].contains("data"))),
              "a registry change is {call, at, seen, key, name, value}");
    }
  }
  if (auto it = state.find("registry"); it != state.end()) {
    require(it->is_object(), "registry must be an object");
    for (const auto& [path, values] : it->items()) {
      require(values.is_object(), "registry key " + path + " must be an object");
      for (const auto& [name, value] : values.items()) {
        require(value.is_object() && value.contains("type") && value["type"].is_number_integer() &&
                    value.contains("data") &&
                    (value["data"].is_string() || value["data"].is_number_integer()),
                "registry value " + name + " must be {type, data}");
      }
    }
  }
}

// Only text data is returned; numeric data, a missing key or a missing name all give nullopt.
std::optional<std::string> registry_text(const Json& state, const std::string& key_path, const std::string& value) {
  const Json registry = registry_section(state);
  const Json* values = find_key(registry, ascii_fold(key_path));
  if (values == nullptr || !values->is_object()) return std::nullopt;
  const std::string wanted = ascii_fold(value);
  for (const auto& [name, v] : values->items()) {
    if (ascii_fold(name) == wanted && v.is_object() && v.contains("data") && v["data"].is_string()) {
      return v["data"].get<std::string>();
    }
  }
  return std::nullopt;
}

Json system_section(const Json& state) {
  validate_system_sections(state);
  Json section = state.contains("system") ? state["system"] : Json::object();
  if (!section.contains("computer_name")) section["computer_name"] = "TALVEX-SIM";
  if (!section.contains("user_name")) section["user_name"] = "operator";
  // The default is not stored, so a machine without a stored boot time reads the host's boot
  // afresh on every call.
  if (!section.contains("boot_time")) section["boot_time"] = host_boot_time();
  if (!section.contains("cursor_flags")) section["cursor_flags"] = platform::kCursorShowing;
  return section;
}

bool SimulatedSystemInfo::fail(std::string_view call) {
  if (auto error = pc_->fault_for(call)) {
    last_error_.set(*error);
    return true;
  }
  return false;
}

bool SimulatedSystemInfo::GetComputerNameExW(int name_type, char16_t* buffer, std::uint32_t* size) {
  if (fail("GetComputerNameExW")) return false;
  // Name types 0 through 7 are accepted; anything else fails with an invalid-parameter error.
  if (name_type < 0 || name_type > 7) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  Json section;
  try {
    section = system_section(pc_->state());
  } catch (const SimulatedStateError&) {
    last_error_.set(kErrorInvalidData);
    return false;
  }
  return copy_text(platform::utf8_to_utf16(section["computer_name"].get<std::string>()), buffer, size,
                   false, last_error_);
}

bool SimulatedSystemInfo::GetUserNameW(char16_t* buffer, std::uint32_t* size) {
  if (fail("GetUserNameW")) return false;
  Json section;
  try {
    section = system_section(pc_->state());
  } catch (const SimulatedStateError&) {
    last_error_.set(kErrorInvalidData);
    return false;
  }
  // An explicit null user name is how a machine makes this call fail with the none-mapped error.
  if (section["user_name"].is_null()) {
    last_error_.set(kErrorNoneMapped);
    return false;
  }
  return copy_text(platform::utf8_to_utf16(section["user_name"].get<std::string>()), buffer, size,
                   true, last_error_);
}

std::uint64_t SimulatedSystemInfo::GetTickCount64() {
  // A fault here just yields 0; no last error is set.
  if (pc_->fault_for("GetTickCount64")) return 0;
  double boot = 0;
  try {
    boot = system_section(pc_->state())["boot_time"].get<double>();
  } catch (const SimulatedStateError&) {
    return 0;
  }
  const double elapsed = SystemClock::instance()->now() - boot;
  // Seconds become milliseconds: an elapsed 12.3456 s gives 12345. A boot time in the future gives
  // 0.
  return elapsed <= 0 ? 0 : static_cast<std::uint64_t>(elapsed * 1000.0);
}

// Predefined roots map to their names and any other handle must be an open key, whose stored path
// is already folded; the sub key is appended unfolded, so callers fold the result before
// comparing.
std::optional<std::string> SimulatedRegistry::key_path(Handle key, const std::u16string& sub_key) {
  std::string root;
  if (key == platform::kHkeyLocalMachine) {
    root = "HKEY_LOCAL_MACHINE";
  } else if (key == platform::kHkeyCurrentUser) {
    root = "HKEY_CURRENT_USER";
  } else {
    std::lock_guard guard(mutex_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    root = it->second;
  }
  return root + "\\" + platform::utf16_to_utf8(sub_key);
}

std::int32_t SimulatedRegistry::RegOpenKeyExW(Handle key, const std::u16string& sub_key,
                                              std::uint32_t /*options*/, std::uint32_t /*sam_desired*/,
                                              Handle* result) {
  *result = 0;
  // The scripted change runs before the fault check, so it is counted even when the call then
  // fails.
  run_registry_changes(*pc_, "RegOpenKeyExW");
  if (auto error = pc_->fault_for("RegOpenKeyExW")) return static_cast<std::int32_t>(*error);
  const auto full_path = key_path(key, sub_key);
  if (!full_path) return static_cast<std::int32_t>(kErrorInvalidHandle);
  const std::string path = ascii_fold(*full_path);
  const Json state = pc_->state();
  try {
    validate_system_sections(state);
  } catch (const SimulatedStateError&) {
    return static_cast<std::int32_t>(kErrorInvalidData);
  }
  const Json registry = state.contains("registry") ? state["registry"] : default_registry();
  // Opening never creates a key; a missing path is reported as not found.
  if (find_key(registry, path) == nullptr) return platform::kErrorFileNotFound;
  std::lock_guard guard(mutex_);
  const Handle handle = ++counter_;
  // The folded path is stored so that later lookups match however the caller spelled the key.
  keys_[handle] = path;
  *result = handle;
  return platform::kErrorSuccess;
}

std::int32_t SimulatedRegistry::RegQueryValueExW(Handle key, const std::u16string& value_name,
                                                 std::uint32_t* type, std::uint8_t* data,
                                                 std::uint32_t* data_size) {
  run_registry_changes(*pc_, "RegQueryValueExW");
  if (auto error = pc_->fault_for("RegQueryValueExW")) return static_cast<std::int32_t>(*error);
  std::string path;
  {
    std::lock_guard guard(mutex_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return static_cast<std::int32_t>(kErrorInvalidHandle);
    path = it->second;
  }
  const Json state = pc_->state();
  try {
    validate_system_sections(state);
  } catch (const SimulatedStateError&) {
    return static_cast<std::int32_t>(kErrorInvalidData);
  }
  const Json registry = state.contains("registry") ? state["registry"] : default_registry();
  const Json* values = find_key(registry, path);
  // A key removed from the state after it was opened makes its handle invalid.
  if (values == nullptr) return static_cast<std::int32_t>(kErrorInvalidHandle);  // key deleted
  const std::string wanted = ascii_fold(platform::utf16_to_utf8(value_name));
  const Json* value = nullptr;
  for (const auto& [name, v] : values->items()) {
    if (ascii_fold(name) == wanted) value = &v;
  }
  if (value == nullptr) return platform::kErrorFileNotFound;
  std::string bytes;
  // Text is returned as UTF-16 with its terminator, so "abc" takes 8 bytes; numbers are cut to a
  // 32-bit value in host byte order.
  if ((*value)["data"].is_string()) {
    const std::u16string wide = platform::utf8_to_utf16((*value)["data"].get<std::string>());
    bytes.assign(reinterpret_cast<const char*>(wide.c_str()), (wide.size() + 1) * sizeof(char16_t));
  } else {
    const auto number = static_cast<std::uint32_t>((*value)["data"].get<std::int64_t>());
    bytes.assign(reinterpret_cast<const char*>(&number), sizeof number);
  }
  if (type != nullptr) *type = (*value)["type"].get<std::uint32_t>();
  const auto needed = static_cast<std::uint32_t>(bytes.size());
  // A null data pointer is a size query: it succeeds and reports the bytes needed.
  if (data == nullptr) {
    *data_size = needed;
    return platform::kErrorSuccess;
  }
  // A buffer that is too small gets nothing copied, only the size needed and a more-data status.
  if (*data_size < needed) {
    *data_size = needed;
    return platform::kErrorMoreData;
  }
  std::memcpy(data, bytes.data(), bytes.size());
  *data_size = needed;
  return platform::kErrorSuccess;
}

std::int32_t SimulatedRegistry::RegCloseKey(Handle key) {
  std::lock_guard guard(mutex_);
  // The predefined roots are never in the map, so closing them always succeeds.
  if (key == platform::kHkeyLocalMachine || key == platform::kHkeyCurrentUser) return platform::kErrorSuccess;
  return keys_.erase(key) == 1 ? platform::kErrorSuccess
                               : static_cast<std::int32_t>(kErrorInvalidHandle);
}

// The data is decoded before any check, and every call is journaled, failed ones with an "error"
// member.
std::int32_t SimulatedRegistry::RegSetValueExW(Handle key, const std::u16string& value_name, std::uint32_t type,
                                               const std::uint8_t* data, std::uint32_t data_size) {
  run_registry_changes(*pc_, "RegSetValueExW");
  const std::string name = platform::utf16_to_utf8(value_name);
  Json entry{{"call", "RegSetValueExW"}, {"name", name}, {"type", type}};
  std::int32_t status = platform::kErrorSuccess;
  std::string path;
  {
    std::lock_guard guard(mutex_);
    auto it = keys_.find(key);
    if (it != keys_.end()) path = it->second;
  }
  Json value;
  // A DWORD needs exactly 4 bytes; any other size leaves value null and the call fails with 87.
  if (type == platform::kRegDword && data_size == 4 && data != nullptr) {
    std::uint32_t number = 0;
    std::memcpy(&number, data, 4);
    value = Json{{"type", type}, {"data", number}};
  } else if ((type == platform::kRegSz || type == platform::kRegExpandSz) && data != nullptr && data_size % 2 == 0) {
    std::u16string wide(data_size / 2, u'\0');
    std::memcpy(wide.data(), data, data_size);
    while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
    value = Json{{"type", type}, {"data", platform::utf16_to_utf8(wide)}};
  }
  // Checks run in this order: injected fault, unknown handle, then undecodable data.
  if (auto error = pc_->fault_for("RegSetValueExW")) {
    status = static_cast<std::int32_t>(*error);
  } else if (path.empty()) {
    status = static_cast<std::int32_t>(kErrorInvalidHandle);
  } else if (value.is_null()) {
    status = 87;  // ERROR_INVALID_PARAMETER
  } else {
    entry["key"] = path;
    entry["data"] = value["data"];
    pc_->update([&](Json& state) {
      // The key is checked again inside the update because it may have been deleted after it was
      // opened.
      if (find_key(registry_section(state), path) == nullptr) {
        status = static_cast<std::int32_t>(kErrorInvalidHandle);  // key deleted meanwhile
        return;
      }
      set_registry_value(state, path, name, value);
    });
  }
  if (status != platform::kErrorSuccess) entry["error"] = status;
  pc_->journal(entry);
  return status;
}

// Creates the key under the caller's spelling when no key folds alike, journals only an actual
// creation, and returns a fresh handle either way.
std::int32_t SimulatedRegistry::RegCreateKeyExW(Handle key, const std::u16string& sub_key, std::uint32_t /*options*/,
                                                std::uint32_t /*sam_desired*/, Handle* result,
                                                std::uint32_t* disposition) {
  *result = 0;
  run_registry_changes(*pc_, "RegCreateKeyExW");
  if (auto error = pc_->fault_for("RegCreateKeyExW")) return static_cast<std::int32_t>(*error);
  const auto full_path = key_path(key, sub_key);
  if (!full_path) return static_cast<std::int32_t>(kErrorInvalidHandle);
  const std::string& path = *full_path;
  std::uint32_t how = platform::kRegOpenedExistingKey;
  pc_->update([&](Json& state) {
    Json registry = registry_section(state);
    if (find_key(registry, ascii_fold(path)) != nullptr) return;
    how = platform::kRegCreatedNewKey;
    registry[path] = Json::object();
    state["registry"] = std::move(registry);
  });
  if (how == platform::kRegCreatedNewKey) {
    pc_->journal(Json{{"call", "RegCreateKeyExW"}, {"key", path}, {"disposition", how}});
  }
  std::lock_guard guard(mutex_);
  const Handle handle = ++counter_;
  keys_[handle] = ascii_fold(path);
  *result = handle;
  if (disposition != nullptr) *disposition = how;
  return platform::kErrorSuccess;
}

std::size_t SimulatedRegistry::live_keys() {
  std::lock_guard guard(mutex_);
  return keys_.size();
}

bool SimulatedCursor::GetCursorInfo(platform::CursorInfo* info) {
  if (auto error = pc_->fault_for("GetCursorInfo")) {
    last_error_.set(*error);
    return false;
  }
  // cbSize must equal the structure size, as the real call requires.
  if (info->cbSize != platform::kCursorInfoSize) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  Json state = pc_->state();
  Json system;
  Json input;
  try {
    system = system_section(state);
    input = input_section(state);
  } catch (const SimulatedStateError&) {
    last_error_.set(kErrorInvalidData);
    return false;
  }
  std::int64_t x = input["cursor"]["x"].get<std::int64_t>();
  std::int64_t y = input["cursor"]["y"].get<std::int64_t>();
  const platform::DpiAwarenessContext context = pc_->thread_dpi_context();
  // Threads that are not per-monitor aware get coordinates scaled by the first monitor containing
  // the point: at scale 150, x = 1500 becomes 1000. Points outside every monitor stay unscaled.
  if (context != platform::kDpiContextPerMonitorAware &&
      context != platform::kDpiContextPerMonitorAwareV2) {
    for (const SimMonitor& m : monitors_of(state)) {
      if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) {
        x = x * 100 / m.scale;
        y = y * 100 / m.scale;
        break;
      }
    }
  }
  info->flags = system["cursor_flags"].get<std::uint32_t>();
  // A cursor handle is reported only while the showing flag is set.
  info->hCursor = (info->flags & platform::kCursorShowing) != 0 ? kArrowCursor : 0;
  info->ptScreenPos = platform::Point{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
  return true;
}

bool SimulatedCursor::HasSetThreadDpiAwarenessContext() {
  return display_.HasSetThreadDpiAwarenessContext();
}

platform::DpiAwarenessContext SimulatedCursor::SetThreadDpiAwarenessContext(
    platform::DpiAwarenessContext context) {
  const platform::DpiAwarenessContext previous = display_.SetThreadDpiAwarenessContext(context);
  // A previous context of 0 means the display refused, so its error is copied into this service's
  // last error.
  if (previous == 0) last_error_.set(display_.last_error());
  return previous;
}

platform::SystemServices simulated_system_services(std::shared_ptr<SimulatedPc> pc) {
  return {std::make_shared<SimulatedSystemInfo>(pc), std::make_shared<SimulatedRegistry>(pc),
          std::make_shared<SimulatedCursor>(pc)};
}

}  // namespace talvex::sim

namespace talvex::platform {

// Every service opened here works on the one shared machine that SimulatedPc::shared() returns.
SystemServices open_system_services() {
  return sim::simulated_system_services(sim::SimulatedPc::shared());
}

}  // namespace talvex::platform
