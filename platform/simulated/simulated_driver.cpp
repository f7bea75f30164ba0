/*
 * Simulates the virtual display driver, its installation, SetupDi device enumeration and the
 * display settings calls on top of the simulated PC's state document. run_simulated_driver is the
 * driver's reaction to state. It looks for a bound device whose INF file has the expected hash,
 * reads the settings XML from the folder the registry names, and rewrites vdd_outputs and
 * display_targets, attaching new outputs and detaching vanished ones. The install and device-add
 * helpers change files and state and then call it, so outputs follow at once.
 * SimulatedDisplaySettings reads and applies modes through attach_vdd_output and
 * detach_vdd_output. The display_faults entries change what an apply reports and where a monitor
 * lands.
 */
#include "platform/simulated/simulated_driver.h"

#include <chrono>
#include <fstream>
#include <pugixml.hpp>
#include <regex>
#include <sstream>

#include "common/crypto.h"
#include "common/files.h"
#include "platform/simulated/simulated_display_config.h"
#include "platform/simulated/simulated_shell.h"
#include "platform/simulated/simulated_system.h"

namespace talvex::sim {
namespace {

constexpr std::uint32_t kErrorInvalidData = 13;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;
constexpr std::uint32_t kRegMultiSz = 7;
constexpr std::int32_t kDispChangeFailed = -1;
constexpr std::int32_t kDispChangeBadMode = -2;
// Driver outputs are named from DISPLAY11 upward, one for each configured monitor.
constexpr int kFirstVddDisplay = 11;
// The cap passed to read_file_capped for settings files and templates.
constexpr std::size_t kMaxSettingsBytes = 65'536;

// Any exception from the read becomes nullopt, so a missing or unreadable file counts as absent.
std::optional<std::string> read_text(const fs::path& file, std::size_t cap) {
  try {
    return read_file_capped(file, cap);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Creates the destination folder first and overwrites an existing file; copy failures propagate as
// filesystem exceptions.
void copy_into(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Accepts at most nine digits with surrounding whitespace, so stoll cannot overflow and signs or
// exponents are refused: " 60 " gives 60 and "1e3" gives nullopt.
std::optional<std::int64_t> integer_text(const pugi::xml_node& node) {
  static const std::regex form(R"(\s*[0-9]{1,9}\s*)");
  const std::string text = node.text().get();
  if (!std::regex_match(text, form)) return std::nullopt;
  return std::stoll(text);
}

// count stays at one monitor when the XML has no usable count.
struct DriverSettings {
  std::int64_t count = 1;
  Json modes = Json::array();  // [{width, height, refresh_hz}] in catalogue order
};

// Unreadable, unparsable or rootless XML gives nullopt. Inside the root, bad values are skipped
// rather than failing the whole file.
std::optional<DriverSettings> read_settings(const fs::path& file) {
  const auto bytes = read_text(file, kMaxSettingsBytes);
  if (!bytes) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_buffer(bytes->data(), bytes->size())) return std::nullopt;
  const pugi::xml_node root = doc.child("vdd_settings");
  if (!root) return std::nullopt;
  DriverSettings settings;
  // A count outside 1 to 4 is ignored and the default of 1 kept.
  if (const auto count = integer_text(root.child("monitors").child("count")); count && *count >= 1 && *count <= 4) {
    settings.count = *count;
  }
  std::vector<std::int64_t> global;
  for (const pugi::xml_node& rate : root.child("global").children("g_refresh_rate")) {
    if (const auto value = integer_text(rate)) global.push_back(*value);
  }
  // Resolutions without a valid width and height are skipped. Each kept one lists its own rates
  // first, then the global ones, dropping repeats: own 60 and 144 with global 60 and 120 give
  // modes at 60, 144 and 120. A resolution with no rates adds no mode.
  for (const pugi::xml_node& entry : root.child("resolutions").children("resolution")) {
    const auto width = integer_text(entry.child("width"));
    const auto height = integer_text(entry.child("height"));
    if (!width || !height) continue;
    std::vector<std::int64_t> rates;
    for (const pugi::xml_node& rate : entry.children("refresh_rate")) {
      if (const auto value = integer_text(rate)) rates.push_back(*value);
    }
    rates.insert(rates.end(), global.begin(), global.end());
    std::vector<std::int64_t> seen;
    for (std::int64_t rate : rates) {
      if (std::find(seen.begin(), seen.end(), rate) != seen.end()) continue;
      seen.push_back(rate);
      settings.modes.push_back(Json{{"width", *width}, {"height", *height}, {"refresh_hz", rate}});
    }
  }
  return settings;
}

// The instance id of the device the driver drives, if any.
std::optional<std::string> bound_device(const Json& state, const fs::path& windows) {
  if (!state.contains("devices")) return std::nullopt;
  for (const Json& device : state["devices"]) {
    const std::string id = device.value("instance_id", "");
    if (ascii_upper(id).rfind("ROOT\\MTTVDD\\", 0) != 0) continue;
    bool hardware = false;
    for (const Json& entry : device.value("hardware_ids", Json::array())) {
      hardware = hardware || (entry.is_string() && ascii_upper(entry.get<std::string>()) == "ROOT\\MTTVDD");
    }
    if (!hardware || !device.value("driver_key", Json()).is_string()) continue;
    const auto inf = registry_text(state, kClassKeyPrefix + device["driver_key"].get<std::string>(), "InfPath");
    // An InfPath containing a slash or backslash is refused, so only files directly inside the INF
    // folder are read.
    if (!inf || inf->find('/') != std::string::npos || inf->find('\\') != std::string::npos) continue;
    const auto bytes = read_text(windows / "INF" / *inf, 16'777'216);
    if (bytes && sha256_hex(*bytes) == kStandInInfSha256) return ascii_upper(id);
  }
  return std::nullopt;
}

// Creates the registry section from registry_section on first use and the key as an empty object,
// and returns a reference into state.
Json& registry_key(Json& state, const std::string& path) {
  if (!state.contains("registry")) state["registry"] = registry_section(state);
  Json& registry = state["registry"];
  if (!registry.contains(path)) registry[path] = Json::object();
  return registry[path];
}

// Index i puts i in the instance part and 256+i in the UID, so index 1 gives UID257.
std::string target_path(int index) {
  const std::string n = std::to_string(index);
  return "\\\\?\\DISPLAY#MTT1337#1&" + n + "&0&UID" + std::to_string(256 + index) +
         "#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
}

// Device names are compared as Windows compares them, without regard to case.
const SimVddOutput* find_output(const std::vector<SimVddOutput>& outputs, const std::string& device) {
  for (const SimVddOutput& output : outputs) {
    if (ascii_upper(output.device) == ascii_upper(device)) return &output;
  }
  return nullptr;
}

// The rate a `display-fault report-refresh` makes an output report after its apply.
std::optional<std::uint32_t> reported_refresh(const Json& state, const std::string& device) {
  // Only rates that an apply has moved into reported_refresh count; rates still armed under
  // report_refresh do not.
  const auto faults = state.find("display_faults");
  if (faults == state.end() || !faults->contains("reported_refresh")) return std::nullopt;
  for (const auto& [name, rate] : (*faults)["reported_refresh"].items()) {
    if (ascii_upper(name) == ascii_upper(device)) return rate.get<std::uint32_t>();
  }
  return std::nullopt;
}

// An apply arms a pending refresh report of its own output (and ends an earlier one) and
// moves the physical display a pending `move-after-apply` names.
void apply_display_faults(Json& state, const std::string& device) {
  if (!state.contains("display_faults")) return;
  Json& faults = state["display_faults"];
  // Both maps are created so that the loops below can walk them.
  for (const char* kind : {"reported_refresh", "report_refresh"}) {
    if (!faults.contains(kind)) faults[kind] = Json::object();
  }
  // Ends any earlier report for this device first, so the faulted rate is reported only until the
  // device's next apply.
  for (auto it = faults["reported_refresh"].begin(); it != faults["reported_refresh"].end();) {
    it = ascii_upper(it.key()) == ascii_upper(device) ? faults["reported_refresh"].erase(it) : std::next(it);
  }
  // Moves this device's armed rate, matched in any letter case, into reported_refresh under the
  // armed key's spelling.
  for (auto it = faults["report_refresh"].begin(); it != faults["report_refresh"].end();) {
    if (ascii_upper(it.key()) == ascii_upper(device)) {
      faults["reported_refresh"][it.key()] = it.value();
      it = faults["report_refresh"].erase(it);
    } else {
      ++it;
    }
  }
  // The move fires once, on the first apply of any output, for every monitor with the named
  // device, and is then erased.
  if (faults.contains("move_after_apply")) {
    const Json move = faults["move_after_apply"];
    for (Json& m : state["monitors"]) {
      if (ascii_upper(m["device"].get<std::string>()) == ascii_upper(move["device"].get<std::string>())) {
        m["x"] = move["x"];
        m["y"] = move["y"];
      }
    }
    faults.erase("move_after_apply");
  }
}

// Case-insensitive search; the copy returned carries the monitor list's own spelling of the name.
std::optional<SimMonitor> attached_monitor(const Json& state, const std::string& device) {
  for (const SimMonitor& m : monitors_of(state)) {
    if (ascii_upper(m.device) == ascii_upper(device)) return m;
  }
  return std::nullopt;
}

// Takes the unrotated width and height and swaps them for odd orientations, so the pixel fields
// are as the desktop sees them: 1920x1080 at orientation 3 reports 1080x1920. Bit depth is always
// 32.
platform::DevMode dev_mode(std::int64_t width, std::int64_t height, std::int64_t rate, std::uint32_t orientation,
                           std::int64_t x, std::int64_t y, const std::string& device) {
  platform::DevMode mode;
  mode.dmDeviceName = platform::utf8_to_utf16(device).substr(0, 31);
  mode.dmSize = platform::kDevModeSize;
  mode.dmFields = platform::kDmPosition | platform::kDmDisplayOrientation | platform::kDmBitsPerPel |
                  platform::kDmPelsWidth | platform::kDmPelsHeight | platform::kDmDisplayFrequency;
  mode.dmPositionX = static_cast<std::int32_t>(x);
  mode.dmPositionY = static_cast<std::int32_t>(y);
  mode.dmDisplayOrientation = orientation;
  mode.dmBitsPerPel = 32;
  const bool odd = orientation % 2 == 1;
  mode.dmPelsWidth = static_cast<std::uint32_t>(odd ? height : width);
  mode.dmPelsHeight = static_cast<std::uint32_t>(odd ? width : height);
  mode.dmDisplayFrequency = static_cast<std::uint32_t>(rate);
  return mode;
}

}  // namespace

fs::path simulated_windows_folder(SimulatedPc& pc) {
  return simulated_folders(pc.files_folder(), kDefaultAccount).windows;
}

// The snapshot and the settings file are read outside the update, and state is then rewritten in
// one update. Without a bound device, readable settings or at least one mode, outputs stays empty
// and every earlier output is detached and its targets removed.
void run_simulated_driver(SimulatedPc& pc) {
  const fs::path windows = simulated_windows_folder(pc);
  const Json snapshot = pc.state();
  const auto instance = bound_device(snapshot, windows);
  std::optional<DriverSettings> settings;
  if (instance) {
    if (const auto folder = registry_text(snapshot, kVddRegistryKey, "VDDPATH")) {
      settings = read_settings(fs::path(*folder) / "vdd_settings.xml");
    }
  }
  pc.update([&](Json& state) {
    const std::vector<SimVddOutput> before = vdd_outputs_of(state);
    Json outputs = Json::array();
    std::vector<std::string> added;
    if (instance && settings && !settings->modes.empty()) {
      for (int i = 0; i < settings->count; ++i) {
        const std::string device = "\\\\.\\DISPLAY" + std::to_string(kFirstVddDisplay + i);
        const SimVddOutput* old = find_output(before, device);
        // An existing output keeps its stored mode; a new one starts at the first catalogue mode
        // with orientation 0.
        Json registry = old && !old->registry.empty() ? old->registry : Json(settings->modes[0]);
        if (!registry.contains("orientation")) registry["orientation"] = 0;
        outputs.push_back(
            Json{{"device", device}, {"instance_id", *instance}, {"modes", settings->modes}, {"registry", registry}});
        // Only outputs new to vdd_outputs are attached after the rewrite; existing ones keep their
        // attached or detached state.
        if (!old) added.push_back(device);
        const bool attached = attached_monitor(state, device).has_value();
        // The target list is rebuilt on each run, and its active flag follows whether a monitor is
        // attached.
        state["display_targets"][device] = Json::array(
            {Json{{"name", "MttVDD"}, {"path", target_path(i)}, {"from_edid", true}, {"active", attached}}});
      }
    }
    // Outputs not produced on this run lose their monitor and their target entry: a count dropping
    // from 3 to 1 removes DISPLAY12 and DISPLAY13.
    for (const SimVddOutput& old : before) {
      bool kept = false;
      for (const Json& output : outputs) kept = kept || output["device"] == old.device;
      if (kept) continue;
      detach_vdd_output(state, old.device);
      if (state.contains("display_targets")) state["display_targets"].erase(old.device);
    }
    // vdd_outputs is replaced before the attach calls because attach_vdd_output looks up the
    // output's entry there.
    state["vdd_outputs"] = outputs;
    for (const std::string& device : added) attach_vdd_output(state, device, std::nullopt);
  });
}

// Arms a rate that the device's next successful apply makes it report as current, keyed by the
// name as given.
void simulated_display_fault_report_refresh(SimulatedPc& pc, const std::string& device, std::int64_t refresh_hz) {
  pc.update([&](Json& state) { state["display_faults"]["report_refresh"][device] = refresh_hz; });
}

// Only one move is held; a new call replaces the one before.
void simulated_display_fault_move_after_apply(SimulatedPc& pc, const std::string& device, std::int64_t x,
                                              std::int64_t y) {
  pc.update([&](Json& state) { state["display_faults"]["move_after_apply"] = Json{{"device", device}, {"x", x}, {"y", y}}; });
}

// Removes armed and active faults alike.
void simulated_display_faults_clear(SimulatedPc& pc) {
  pc.update([](Json& state) { state.erase("display_faults"); });
}

// Changes an attached output's stored mode as an apply would, keeping its orientation and the
// monitor's position. Throws invalid_argument for an unknown or detached output.
void simulated_mode_set(SimulatedPc& pc, const std::string& device, std::int64_t width, std::int64_t height,
                        std::int64_t refresh_hz) {
  pc.update([&](Json& state) {
    const auto outputs = vdd_outputs_of(state);
    const SimVddOutput* output = find_output(outputs, device);
    if (!output || !attached_monitor(state, output->device)) {
      throw std::invalid_argument("no switched-on virtual output " + device);
    }
    attach_vdd_output(state, output->device,
                      Json{{"width", width},
                           {"height", height},
                           {"refresh_hz", refresh_hz},
                           {"orientation", output->registry.value("orientation", 0)}});
  });
}

// required is set to the length in UTF-16 units including the terminator even when the call fails,
// so a caller can size a buffer and call again: an 18-character id needs 19.
bool copy_instance_id(const std::string& instance_id, char16_t* buffer, std::uint32_t size, std::uint32_t* required,
                      ThreadLastError& last_error) {
  const std::u16string id = platform::utf8_to_utf16(instance_id);
  *required = static_cast<std::uint32_t>(id.size() + 1);
  if (buffer == nullptr || size < id.size() + 1) {
    last_error.set(kErrorInsufficientBuffer);
    return false;
  }
  std::copy(id.begin(), id.end(), buffer);
  buffer[id.size()] = u'\0';
  return true;
}

double simulated_wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Copies the package files and writes the settings template with its count, installs the INF under
// oem_name, registers display class key 0000 and the root device (replacing any device with the
// same id), then reruns the driver so that outputs appear. Throws when the package has no
// template.
void simulated_driver_install(SimulatedPc& pc, const fs::path& package, int count, const std::string& oem_name) {
  const SimulatedFolders folders = simulated_folders(pc.files_folder(), kDefaultAccount);
  const fs::path install = folders.program_files / "Talvex" / "VirtualDisplayDriver";
  for (const char* name : {"mttvdd.cat", "MttVDD.dll", "MttVDD.inf"}) copy_into(package / name, install / name);
  const auto settings = read_text(package / "vdd_settings.xml", kMaxSettingsBytes);
  if (!settings) throw std::runtime_error("the package has no settings template");
  // Only the first count element is replaced; a template without one is written unchanged.
  static const std::regex count_element(R"(<count>\s*[0-9]+\s*</count>)");
  atomic_write(install / "vdd_settings.xml",
               std::regex_replace(*settings, count_element, "<count>" + std::to_string(count) + "</count>",
                                  std::regex_constants::format_first_only));
  copy_into(package / "MttVDD.inf", folders.windows / "INF" / oem_name);
  pc.update([&](Json& state) {
    const std::string key = std::string(kDisplayClassKey) + "\\0000";
    registry_key(state, kClassKeyPrefix + key)["InfPath"] = Json{{"type", 1}, {"data", oem_name}};
    registry_key(state, kVddRegistryKey)["VDDPATH"] = Json{{"type", 1}, {"data", install.string()}};
    Json devices = Json::array();
    for (const Json& device : state.value("devices", Json::array())) {
      if (ascii_upper(device.value("instance_id", "")) != "ROOT\\MTTVDD\\0000") devices.push_back(device);
    }
    devices.push_back(Json{
        {"instance_id", "ROOT\\MTTVDD\\0000"}, {"hardware_ids", Json::array({"Root\\MttVDD"})}, {"driver_key", key}});
    state["devices"] = std::move(devices);
  });
  run_simulated_driver(pc);
}

// The INF is copied under the first free oemN.inf name from oem20 upward and registered under the
// first display class subkey from 0001 that has no InfPath. Without an INF the device gets a null
// driver key, which bound_device skips.
void simulated_device_add(SimulatedPc& pc, const std::string& instance_id, const std::vector<std::string>& hardware_ids,
                          const std::optional<fs::path>& inf) {
  const fs::path windows = simulated_windows_folder(pc);
  std::optional<std::string> oem;
  if (inf) {
    for (int n = 20;; ++n) {
      const std::string name = "oem" + std::to_string(n) + ".inf";
      if (!fs::exists(windows / "INF" / name)) {
        oem = name;
        break;
      }
    }
    copy_into(*inf, windows / "INF" / *oem);
  }
  pc.update([&](Json& state) {
    Json driver_key = nullptr;
    if (oem) {
      for (int n = 1;; ++n) {
        char number[16];
        // Four digits with zero padding, so 1 gives 0001.
        std::snprintf(number, sizeof number, "%04d", n);
        const std::string key = std::string(kDisplayClassKey) + "\\" + number;
        if (registry_text(state, kClassKeyPrefix + key, "InfPath")) continue;
        registry_key(state, kClassKeyPrefix + key)["InfPath"] = Json{{"type", 1}, {"data", *oem}};
        driver_key = key;
        break;
      }
    }
    state["devices"].push_back(
        Json{{"instance_id", instance_id}, {"hardware_ids", hardware_ids}, {"driver_key", driver_key}});
  });
  run_simulated_driver(pc);
}

// Captures the devices present now into a list that this object holds until it is destroyed; a
// device whose absent_until lies in the future is left out. Only the display class GUID with
// kDigcfPresent set is accepted.
platform::Handle SimulatedDeviceSetup::SetupDiGetClassDevsW(const platform::Guid& class_guid, std::uint32_t flags) {
  if (auto error = pc_->fault_for("SetupDiGetClassDevsW")) {
    last_error_.set(*error);
    return platform::kInvalidHandleValue;
  }
  const auto& display = platform::kGuidDevClassDisplay;
  if (!(class_guid == display) || (flags & platform::kDigcfPresent) == 0) {
    last_error_.set(kErrorInvalidParameter);
    return platform::kInvalidHandleValue;
  }
  const Json state = pc_->state();
  const double now = simulated_wall_seconds();
  Json present = Json::array();
  for (const Json& device : state.value("devices", Json::array())) {
    if (device.value("absent_until", 0.0) <= now) present.push_back(device);
  }
  // The lock guards only the counter and the lists; the state snapshot is taken without it.
  std::lock_guard guard(mutex_);
  const platform::Handle handle = ++counter_;
  lists_[handle] = std::move(present);
  return handle;
}

// DevInst is index + 1, so zero never names a device, and device() maps it back.
bool SimulatedDeviceSetup::SetupDiEnumDeviceInfo(platform::Handle set, std::uint32_t index,
                                                 platform::DevInfoData* data) {
  if (auto error = pc_->fault_for("SetupDiEnumDeviceInfo")) {
    last_error_.set(*error);
    return false;
  }
  std::lock_guard guard(mutex_);
  auto list = lists_.find(set);
  // cbSize must equal kDevInfoDataSize exactly.
  if (list == lists_.end() || data == nullptr || data->cbSize != platform::kDevInfoDataSize) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  // An index past the end answers kErrorNoMoreItems, which ends an enumeration loop.
  if (index >= list->second.size()) {
    last_error_.set(platform::kErrorNoMoreItems);
    return false;
  }
  data->ClassGuid = platform::kGuidDevClassDisplay;
  data->DevInst = index + 1;
  return true;
}

// Returns a copy, so the caller keeps the device as captured even if the list is destroyed
// afterwards.
std::optional<Json> SimulatedDeviceSetup::device(platform::Handle set, const platform::DevInfoData& data) {
  std::lock_guard guard(mutex_);
  auto list = lists_.find(set);
  if (list == lists_.end() || data.DevInst == 0 || data.DevInst > list->second.size()) {
    last_error_.set(kErrorInvalidParameter);
    return std::nullopt;
  }
  return list->second[data.DevInst - 1];
}

bool SimulatedDeviceSetup::SetupDiGetDeviceInstanceIdW(platform::Handle set, const platform::DevInfoData& data,
                                                       char16_t* buffer, std::uint32_t size, std::uint32_t* required) {
  const std::optional<Json> found = device(set, data);
  if (!found) return false;
  return copy_instance_id(found->value("instance_id", ""), buffer, size, required, last_error_);
}

// Hardware ids come back as REG_MULTI_SZ, each id null-terminated and one more null at the end;
// the driver key comes back as REG_SZ with one null. Other properties, or a missing value, answer
// kErrorInvalidData.
bool SimulatedDeviceSetup::SetupDiGetDeviceRegistryPropertyW(platform::Handle set, const platform::DevInfoData& data,
                                                             std::uint32_t property, std::uint32_t* type,
                                                             std::uint8_t* buffer, std::uint32_t size,
                                                             std::uint32_t* required) {
  const std::optional<Json> found = device(set, data);
  if (!found) return false;
  std::u16string text;
  if (property == platform::kSpdrpHardwareId && found->contains("hardware_ids")) {
    for (const Json& id : (*found)["hardware_ids"]) {
      text += platform::utf8_to_utf16(id.get<std::string>());
      text.push_back(u'\0');
    }
    text.push_back(u'\0');
    *type = kRegMultiSz;
  } else if (property == platform::kSpdrpDriver && found->value("driver_key", Json()).is_string()) {
    text = platform::utf8_to_utf16((*found)["driver_key"].get<std::string>());
    text.push_back(u'\0');
    *type = platform::kRegSz;
  } else {
    last_error_.set(kErrorInvalidData);
    return false;
  }
  // Sizes are in bytes, two per UTF-16 unit: a single id "AB" becomes A, B and two nulls, 8 bytes.
  const auto bytes = static_cast<std::uint32_t>(text.size() * 2);
  *required = bytes;
  if (buffer == nullptr || size < bytes) {
    last_error_.set(kErrorInsufficientBuffer);
    return false;
  }
  // Writes each unit low byte first, whatever the host's byte order.
  for (std::size_t i = 0; i < text.size(); ++i) {
    buffer[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
    buffer[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  return true;
}

// Answers false for an unknown or already destroyed handle.
bool SimulatedDeviceSetup::SetupDiDestroyDeviceInfoList(platform::Handle set) {
  std::lock_guard guard(mutex_);
  return lists_.erase(set) == 1;
}

std::size_t SimulatedDeviceSetup::live_lists() {
  std::lock_guard guard(mutex_);
  return lists_.size();
}

bool SimulatedDisplaySettings::EnumDisplaySettingsW(const std::u16string& device, std::uint32_t mode_num,
                                                    platform::DevMode* mode) {
  return EnumDisplaySettingsExW(device, mode_num, mode, 0);
}

// A physical monitor answers one mode, its size at 60 Hz and orientation 0, for current, registry
// and index 0. A driver output answers current (only while attached) and registry from its stored
// mode, and numbered requests from its catalogue.
bool SimulatedDisplaySettings::EnumDisplaySettingsExW(const std::u16string& device, std::uint32_t mode_num,
                                                      platform::DevMode* mode, std::uint32_t flags) {
  // A fault here only fails the call; no last error is set and nothing is journalled.
  if (pc_->fault_for("EnumDisplaySettingsW") || mode == nullptr || mode->dmSize != platform::kDevModeSize) {
    return false;
  }
  const Json state = pc_->state();
  const std::string name = platform::utf16_to_utf8(device);
  const auto monitor = attached_monitor(state, name);
  const auto outputs = vdd_outputs_of(state);
  const SimVddOutput* output = find_output(outputs, name);
  if (!output) {
    // A physical display has its one current mode.
    if (!monitor ||
        (mode_num != platform::kEnumCurrentSettings && mode_num != platform::kEnumRegistrySettings && mode_num != 0)) {
      return false;
    }
    *mode = dev_mode(monitor->width, monitor->height, 60, 0, monitor->x, monitor->y, name);
    return true;
  }
  const Json& stored = output->registry;
  const auto orientation = stored.value("orientation", 0u);
  // The registry mode of a detached output is still answered, placed at 0, 0.
  if (mode_num == platform::kEnumCurrentSettings || mode_num == platform::kEnumRegistrySettings) {
    if (mode_num == platform::kEnumCurrentSettings && !monitor) return false;
    *mode = dev_mode(stored.value("width", 0), stored.value("height", 0), stored.value("refresh_hz", 0), orientation,
                     monitor ? monitor->x : 0, monitor ? monitor->y : 0, name);
    if (mode_num == platform::kEnumCurrentSettings) {
      // An armed report overrides only the current mode's rate, not the registry one.
      if (const auto rate = reported_refresh(state, output->device)) mode->dmDisplayFrequency = *rate;
    }
    return true;
  }
  // With kEdsRotatedMode each catalogue mode is listed four times, once per orientation, so
  // mode_num 6 is catalogue entry 1 at orientation 2. Without it mode_num is the catalogue index
  // at orientation 0.
  const std::uint32_t rotations = (flags & platform::kEdsRotatedMode) != 0 ? 4 : 1;
  const std::size_t index = mode_num / rotations;
  if (index >= output->modes.size()) return false;
  const Json& offered = output->modes[index];
  *mode = dev_mode(offered["width"], offered["height"], offered["refresh_hz"], mode_num % rotations, 0, 0, name);
  return true;
}

// Every call is journalled with its result, including faults, whose error is returned negated.
std::int32_t SimulatedDisplaySettings::ChangeDisplaySettingsExW(const std::u16string& device,
                                                                const platform::DevMode& mode, std::uint32_t flags) {
  const std::string name = platform::utf16_to_utf8(device);
  Json entry = {{"call", "ChangeDisplaySettingsExW"},
                {"device", name},
                {"flags", flags},
                {"width", mode.dmPelsWidth},
                {"height", mode.dmPelsHeight},
                {"x", mode.dmPositionX},
                {"y", mode.dmPositionY},
                {"refresh_hz", mode.dmDisplayFrequency},
                {"orientation", mode.dmDisplayOrientation}};
  auto answer = [&](std::int32_t result) {
    entry["result"] = result;
    pc_->journal(entry);
    return result;
  };
  if (auto error = pc_->fault_for("ChangeDisplaySettingsExW")) return answer(-static_cast<std::int32_t>(*error));
  const Json state = pc_->state();
  const auto outputs = vdd_outputs_of(state);
  const SimVddOutput* output = find_output(outputs, name);
  // Only driver outputs can change, and flags must be exactly kCdsTest or kCdsUpdateRegistry.
  if (!output || (flags != platform::kCdsTest && flags != platform::kCdsUpdateRegistry)) {
    return answer(kDispChangeFailed);
  }
  // Zero width and height with a size field set asks for a detach. The primary monitor refuses,
  // and kCdsTest answers success without detaching.
  const bool sized = (mode.dmFields & (platform::kDmPelsWidth | platform::kDmPelsHeight)) != 0;
  if (sized && mode.dmPelsWidth == 0 && mode.dmPelsHeight == 0) {
    const auto monitor = attached_monitor(state, name);
    if (monitor && monitor->primary) return answer(kDispChangeFailed);
    if (flags == platform::kCdsUpdateRegistry)
      pc_->update([&](Json& next) { detach_vdd_output(next, output->device); });
    return answer(0);
  }
  // Without the orientation field the stored orientation is kept.
  const std::uint32_t orientation = (mode.dmFields & platform::kDmDisplayOrientation) != 0
                                        ? mode.dmDisplayOrientation
                                        : output->registry.value("orientation", 0u);
  // The request is in desktop terms, so odd orientations are swapped back to the catalogue's
  // unrotated terms: 1080x1920 at orientation 1 matches the 1920x1080 mode.
  const bool odd = orientation % 2 == 1;
  const Json wanted = {{"width", odd ? mode.dmPelsHeight : mode.dmPelsWidth},
                       {"height", odd ? mode.dmPelsWidth : mode.dmPelsHeight},
                       {"refresh_hz", mode.dmDisplayFrequency}};
  // Orientations above 3, and sizes or rates not in the catalogue exactly, answer a bad mode.
  bool offered = orientation <= 3;
  if (offered) {
    offered = false;
    for (const Json& m : output->modes) offered = offered || m == wanted;
  }
  if (!offered) return answer(kDispChangeBadMode);
  // Only kCdsUpdateRegistry applies the mode. The position is passed only when its field is set;
  // otherwise attach keeps the monitor's place or puts it right of the desktop.
  if (flags == platform::kCdsUpdateRegistry) {
    Json applied = wanted;
    applied["orientation"] = orientation;
    if ((mode.dmFields & platform::kDmPosition) != 0) {
      applied["x"] = mode.dmPositionX;
      applied["y"] = mode.dmPositionY;
    }
    // The attach and the faults run in one update, so the armed rate and the move take effect
    // together with the mode.
    pc_->update([&](Json& next) {
      attach_vdd_output(next, output->device, applied);
      apply_display_faults(next, output->device);
    });
  }
  return answer(0);
}

}  // namespace talvex::sim

namespace talvex::platform {

// Each call creates a new object over SimulatedPc::shared; the SetupDi lists belong to the object
// returned.
std::shared_ptr<DeviceSetup> open_device_setup() {
  return std::make_shared<sim::SimulatedDeviceSetup>(sim::SimulatedPc::shared());
}

std::shared_ptr<DisplaySettings> open_display_settings() {
  return std::make_shared<sim::SimulatedDisplaySettings>(sim::SimulatedPc::shared());
}

}  // namespace talvex::platform
