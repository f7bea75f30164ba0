/*
 * Simulates the power-scheme calls over the "power_schemes" section of the shared machine
 * document. Each public call first runs enter, which advances any scheduled activations for its
 * call name and reports a configured fault. Reads then consult a validated copy of the section
 * built by power_schemes_section. Writes and activation go through edit_scheme, which rebuilds the
 * section inside pc_->update and stores it back whole. PowerGetActiveScheme hands out heap GUIDs
 * tracked in live_ under mutex_, and LocalFree or the destructor releases them; every public call
 * journals its arguments and any error.
 */
#include "platform/simulated/simulated_power.h"

#include <array>
#include <utility>

namespace talvex::sim {
namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kSchemeErrorInvalidParameter = 87;

// Maps a setting name to the text of its subgroup and setting GUIDs, which power_setting_name
// compares as strings against guid_to_text output.
struct SettingGuids {
  const char* name;
  const char* subgroup;
  const char* setting;
};

// Only these six pairs are recognised: an unlisted pair makes reads answer kErrorFileNotFound and
// writes answer kSchemeErrorInvalidParameter. Four of them share one subgroup.
constexpr std::array<SettingGuids, 6> kSettings = {{
    {"display", "7516b95f-f776-4464-8c53-06167f40cc99", "3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e"},
    {"sleep", "238c9fa8-0aad-41ed-83f4-97be242c8f20", "29f6c1db-86da-48c5-9fdb-f2b67b1f44da"},
    {"unattended", "238c9fa8-0aad-41ed-83f4-97be242c8f20", "7bc4a2f9-d8fc-4469-b07b-33eb785aaca0"},
    {"hibernate_idle", "238c9fa8-0aad-41ed-83f4-97be242c8f20", "9d7815a6-7ee4-497e-8888-515a05f02364"},
    {"wake_timers", "238c9fa8-0aad-41ed-83f4-97be242c8f20", "bd3b718a-0680-4d9d-8ab2-e1d2b4ac806d"},
    {"consolelock", "fea3413e-7e05-4911-9a71-700331f1c294", "0e796bdb-100d-47d6-a2d5-f7d2daa51f51"},
}};

// Every scheme requires a password on wake-up unless a value was written.
constexpr std::uint32_t kDefaultConsoleLock = 1;

// Builds the {ac, dc} object that every stored scheme setting holds.
Json pair(std::uint32_t ac, std::uint32_t dc) { return Json{{"ac", ac}, {"dc", dc}}; }

// The section used when the document has none. It has no consolelock entry, so reads of that
// setting fall back to kDefaultConsoleLock until it is written.
Json default_section() {
  Json scheme{{"display", pair(600, 300)},
              {"sleep", pair(1800, 1800)},
              {"unattended", pair(120, 120)},
              {"hibernate_idle", pair(10800, 10800)},
              {"wake_timers", pair(1, 1)}};
  return Json{{"active", kBalancedScheme},
              {"schemes", Json{{kBalancedScheme, scheme}}},
              {"unretained", Json::array()},
              {"activations", Json::array()}};
}

// Accepts integers from 0 to 4294967295 inclusive, so -1 and 4294967296 fail, and a float such as
// 5.0 fails is_number_integer.
bool is_u32(const Json& v) {
  return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFFLL;
}

}  // namespace

// Top-level keys from the document replace the defaults one by one and are not merged deeply. A
// document that gives only "schemes" keeps the default active, unretained and activations values,
// but the default Balanced settings are gone.
Json power_schemes_section(const Json& state) {
  Json section = default_section();
  if (auto it = state.find("power_schemes"); it != state.end()) {
    require(it->is_object(), "power_schemes must be an object");
    for (const auto& [key, value] : it->items()) section[key] = value;
  }
  require(section["active"].is_string(), "power_schemes.active must be a GUID text");
  require(section["schemes"].is_object(), "power_schemes.schemes must be an object");
  // Scheme keys must parse as GUIDs, and each setting may hold only "ac" and "dc" keys with 32-bit
  // values. Setting names are not checked against kSettings, and an empty {} setting passes.
  for (const auto& [guid, settings] : section["schemes"].items()) {
    require(platform::guid_from_text(guid).has_value(), "scheme " + guid + " is not a GUID");
    require(settings.is_object(), "scheme " + guid + " must be an object");
    for (const auto& [name, values] : settings.items()) {
      require(values.is_object(), "scheme setting " + name + " must be {ac, dc}");
      for (const auto& [source, value] : values.items()) {
        require((source == "ac" || source == "dc") && is_u32(value),
                "scheme setting " + name + " must hold 32-bit ac and dc values");
      }
    }
  }
  require(section["unretained"].is_array(), "power_schemes.unretained must be a list");
  require(section["activations"].is_array(), "power_schemes.activations must be a list");
  // Activation fields are type-checked only: at and seen may be any integer. Nothing checks that
  // "active" names an existing scheme.
  for (const Json& a : section["activations"]) {
    require(a.is_object() && a.value("call", Json()).is_string() && a.value("scheme", Json()).is_string() &&
                a.value("at", Json()).is_number_integer() && a.value("seen", Json()).is_number_integer(),
            "an activation is {call, at, scheme, seen}");
  }
  return section;
}

// A linear search over kSettings, matching both GUIDs by their text form.
std::optional<std::string> power_setting_name(const platform::Guid& subgroup,
                                              const platform::Guid& setting) {
  const std::string sub = platform::guid_to_text(subgroup), set = platform::guid_to_text(setting);
  for (const SettingGuids& s : kSettings) {
    if (sub == s.subgroup && set == s.setting) return s.name;
  }
  return std::nullopt;
}

// Frees any GUIDs from PowerGetActiveScheme that were never passed to LocalFree.
SimulatedPowerScheme::~SimulatedPowerScheme() {
  for (void* p : live_) delete static_cast<platform::Guid*>(p);
}

// Reads the shared state first, so a document with no pending activations avoids an update.
std::optional<std::uint32_t> SimulatedPowerScheme::enter(const char* call) {
  const auto state = pc_->shared_state();
  if (auto it = state->find("power_schemes");
      it != state->end() && it->contains("activations") && !(*it)["activations"].empty()) {
    pc_->update([&](Json& doc) {
      Json section = power_schemes_section(doc);
      // The seen counter of every matching activation grows on each call, even after it has fired.
      // The switch happens only when seen equals at exactly. With at 2, the first call makes seen
      // 1, the second makes seen 2 and switches the scheme before that call reads state, and the
      // third does nothing. An at of 0 or less never fires.
      for (Json& a : section["activations"]) {
        if (a["call"] != call) continue;
        const std::int64_t seen = a["seen"].get<std::int64_t>() + 1;
        a["seen"] = seen;
        if (seen == a["at"].get<std::int64_t>()) section["active"] = a["scheme"];
      }
      // Stores the whole validated section back, defaults included.
      doc["power_schemes"] = section;
    });
  }
  // The fault check comes after the activations, so a faulted call still counts toward them.
  return pc_->fault_for(call);
}

// status is set from inside the update callback. For a missing scheme the callback returns before
// storing the section, so change never runs.
std::uint32_t SimulatedPowerScheme::edit_scheme(const std::string& scheme,
                                                const std::function<void(Json&)>& change) {
  std::uint32_t status = 0;
  pc_->update([&](Json& doc) {
    Json section = power_schemes_section(doc);
    if (!section["schemes"].contains(scheme)) {
      status = kErrorFileNotFound;
      return;
    }
    change(section);
    doc["power_schemes"] = section;
  });
  return status;
}

// *active stays null on every failure path.
std::uint32_t SimulatedPowerScheme::PowerGetActiveScheme(platform::Guid** active) {
  *active = nullptr;
  if (auto error = enter("PowerGetActiveScheme")) {
    pc_->journal(Json{{"call", "PowerGetActiveScheme"}, {"error", *error}});
    return *error;
  }
  // Read after enter, so an activation due on this very call is already visible. An active value
  // that is not GUID text answers kErrorFileNotFound without a journal entry.
  const std::string scheme = power_schemes_section(pc_->state())["active"].get<std::string>();
  auto guid = platform::guid_from_text(scheme);
  if (!guid) return kErrorFileNotFound;
  // Recorded in live_ so that LocalFree can tell its own pointers from others.
  auto* memory = new platform::Guid(*guid);
  {
    std::lock_guard guard(mutex_);
    live_.insert(memory);
  }
  *active = memory;
  pc_->journal(Json{{"call", "PowerGetActiveScheme"}, {"scheme", scheme}});
  return 0;
}

std::uint32_t SimulatedPowerScheme::read(const char* call, const char* source,
                                         const platform::Guid* scheme, const platform::Guid* subgroup,
                                         const platform::Guid* setting, std::uint32_t* value) {
  const std::string g = platform::guid_to_text(*scheme);
  const auto name = power_setting_name(*subgroup, *setting);
  // The entry is built before enter, with setting null for an unrecognised pair, so failures are
  // journalled with the same fields.
  Json entry{{"call", call}, {"scheme", g}, {"setting", name ? Json(*name) : Json(nullptr)}, {"source", source}};
  std::uint32_t status = 0;
  if (auto error = enter(call)) {
    status = *error;
  } else {
    const Json section = power_schemes_section(pc_->state());
    const Json& schemes = section["schemes"];
    // The default applies only when the scheme exists and lacks this source. A stored consolelock
    // {"ac": 0} reads 0 on AC and 1 on DC. An unknown scheme falls through to kErrorFileNotFound.
    if (name == "consolelock" && schemes.contains(g) &&
        (!schemes[g].contains(*name) || !schemes[g][*name].contains(source))) {
      *value = kDefaultConsoleLock;
      entry["value"] = *value;
    } else if (!name || !schemes.contains(g) || !schemes[g].contains(*name) || !schemes[g][*name].contains(source)) {
      status = kErrorFileNotFound;
    } else {
      *value = schemes[g][*name][source].get<std::uint32_t>();
      entry["value"] = *value;
    }
  }
  if (status != 0) entry["error"] = status;
  pc_->journal(entry);
  return status;
}

std::uint32_t SimulatedPowerScheme::write(const char* call, const char* source,
                                          const platform::Guid* scheme, const platform::Guid* subgroup,
                                          const platform::Guid* setting, std::uint32_t value) {
  const std::string g = platform::guid_to_text(*scheme);
  const auto name = power_setting_name(*subgroup, *setting);
  Json entry{{"call", call}, {"scheme", g}, {"setting", name ? Json(*name) : Json(nullptr)},
             {"source", source}, {"value", value}};
  std::uint32_t status = 0;
  if (auto error = enter(call)) {
    status = *error;
  } else if (!name) {
    status = kSchemeErrorInvalidParameter;
  } else {
    // edit_scheme answers kErrorFileNotFound for an unknown scheme before the lambda runs.
    status = edit_scheme(g, [&](Json& section) {
      // A key such as "sleep:dc" listed in unretained makes the write succeed and be journalled
      // while the stored value stays as it was.
      const std::string key = *name + ":" + source;
      for (const Json& u : section["unretained"]) {
        if (u == key) return;  // accepted, not kept
      }
      // Creates the setting object when the scheme has none yet.
      section["schemes"][g][*name][source] = value;
    });
  }
  if (status != 0) entry["error"] = status;
  pc_->journal(entry);
  return status;
}

// The four value-index calls differ only in the journal call name and in the "ac" or "dc" source
// they pass to read or write.
std::uint32_t SimulatedPowerScheme::PowerReadACValueIndex(const platform::Guid* scheme,
                                                          const platform::Guid* subgroup,
                                                          const platform::Guid* setting,
                                                          std::uint32_t* value) {
  return read("PowerReadACValueIndex", "ac", scheme, subgroup, setting, value);
}

std::uint32_t SimulatedPowerScheme::PowerReadDCValueIndex(const platform::Guid* scheme,
                                                          const platform::Guid* subgroup,
                                                          const platform::Guid* setting,
                                                          std::uint32_t* value) {
  return read("PowerReadDCValueIndex", "dc", scheme, subgroup, setting, value);
}

std::uint32_t SimulatedPowerScheme::PowerWriteACValueIndex(const platform::Guid* scheme,
                                                           const platform::Guid* subgroup,
                                                           const platform::Guid* setting,
                                                           std::uint32_t value) {
  return write("PowerWriteACValueIndex", "ac", scheme, subgroup, setting, value);
}

std::uint32_t SimulatedPowerScheme::PowerWriteDCValueIndex(const platform::Guid* scheme,
                                                           const platform::Guid* subgroup,
                                                           const platform::Guid* setting,
                                                           std::uint32_t value) {
  return write("PowerWriteDCValueIndex", "dc", scheme, subgroup, setting, value);
}

// Only a scheme already present in the section can become active.
std::uint32_t SimulatedPowerScheme::PowerSetActiveScheme(const platform::Guid* scheme) {
  const std::string g = platform::guid_to_text(*scheme);
  Json entry{{"call", "PowerSetActiveScheme"}, {"scheme", g}};
  std::uint32_t status = 0;
  if (auto error = enter("PowerSetActiveScheme")) {
    status = *error;
  } else {
    status = edit_scheme(g, [&](Json& section) { section["active"] = g; });
  }
  if (status != 0) entry["error"] = status;
  pc_->journal(entry);
  return status;
}

// The call is journalled even for null. The function answers nullptr on success and gives the
// pointer back when it was not handed out by this instance.
void* SimulatedPowerScheme::LocalFree(void* memory) {
  pc_->journal(Json{{"call", "LocalFree"}});
  if (memory == nullptr) return nullptr;
  std::lock_guard guard(mutex_);
  if (live_.erase(memory) == 0) return memory;  // not ours: Windows would fail too
  delete static_cast<platform::Guid*>(memory);
  return nullptr;
}

// The flags are only journalled and no state is kept; a fault still answers 0.
std::uint32_t SimulatedPowerScheme::SetThreadExecutionState(std::uint32_t flags) {
  Json entry{{"call", "SetThreadExecutionState"}, {"flags", flags}};
  if (auto error = enter("SetThreadExecutionState")) {
    entry["error"] = *error;
    pc_->journal(entry);
    return 0;
  }
  pc_->journal(entry);
  return 0x80000000u;  // ES_CONTINUOUS: the previous state of a fresh thread
}

std::size_t SimulatedPowerScheme::live_allocations() {
  std::lock_guard guard(mutex_);
  return live_.size();
}

}  // namespace talvex::sim

namespace talvex::platform {

// Each call builds a new instance over the shared machine, so live_ is per instance and LocalFree
// on another instance's GUID gives the pointer back.
std::shared_ptr<PowerScheme> open_power_scheme() {
  return std::make_shared<sim::SimulatedPowerScheme>(sim::SimulatedPc::shared());
}

}  // namespace talvex::platform
