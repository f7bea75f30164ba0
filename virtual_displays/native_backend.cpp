/*
 * Finds present display-class devices, keeps those whose bound driver INF hashes to a pinned
 * package value, and reports and toggles the monitors those devices drive. A NativeLayer of
 * platform services is opened on first use and shared by every backend method. devices() builds
 * the device list, kept_instance_ids() narrows it to pinned instance IDs, and outputs() matches
 * GDI sources against those IDs either directly or through display-config paths whose adapter
 * resolves to a kept ID. set_output() tries a mode change first and, when an enable is rejected,
 * falls back to enable_display_path(), which adds one inactive path to the active set. Each change
 * is validated before it is applied and then re-read to confirm.
 */
#include "virtual_displays/native_backend.h"

#include <algorithm>
#include <regex>

#include "common/crypto.h"
#include "common/files.h"
#include "desktop/display_names.h"
#include "desktop/window_inventory.h"
#include "virtual_displays/display_modes.h"
#include "virtual_displays/driver_modes.h"
#include "virtual_displays/driver_package.h"

namespace talvex::vdd {
namespace {

using platform::utf16_to_utf8;
using platform::utf8_to_utf16;

constexpr const char* kDeviceQueryFailed = "DEVICE_QUERY_FAILED";
constexpr const char* kPathUnavailable = "DISPLAY_PATH_UNAVAILABLE";
// Flag sets for the two SetDisplayConfig calls: the first checks the supplied paths without
// applying them, the second applies them and also saves the result to the display database.
constexpr std::uint32_t kValidateSupplied = platform::kSdcValidate | platform::kSdcUseSuppliedDisplayConfig;
constexpr std::uint32_t kApplySupplied =
    platform::kSdcApply | platform::kSdcUseSuppliedDisplayConfig | platform::kSdcSaveToDatabase;
// SetDisplayConfig result that enable_display_path reports under its own DISPLAY_ACCESS_DENIED
// code.
constexpr std::int32_t kErrorAccessDenied = 5;

// A text up to its first terminator.
std::u16string terminated(const char16_t* chars, std::size_t capacity) {
  // Scanning stops at capacity, so a buffer with no terminator yields all capacity characters
  // instead of reading past it.
  std::size_t n = 0;
  while (n < capacity && chars[n] != 0) ++n;
  return std::u16string(chars, n);
}

// Decodes raw property bytes as little-endian UTF-16, low byte first. Only min(length, buffer
// size) bytes are used and an odd trailing byte is dropped; e.g. length 7 gives three units from
// bytes 0 to 5. Embedded and trailing NULs are kept for callers to split or trim.
std::u16string property_text(const std::vector<std::uint8_t>& bytes, std::uint32_t length) {
  std::u16string text;
  for (std::uint32_t i = 0; i + 1 < std::min<std::uint32_t>(length, bytes.size()); i += 2) {
    text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return text;
}

// Two LUIDs are equal only when both halves match; used to tell adapters apart in display-config
// paths.
bool same_luid(const platform::Luid& a, const platform::Luid& b) {
  return a.LowPart == b.LowPart && a.HighPart == b.HighPart;
}

// Destroys the device list on every path.
class DeviceList {
 public:
  DeviceList(platform::DeviceSetup& setup, platform::Handle set) : setup_(setup), set_(set) {}
  // The handle must be valid; devices() checks for kInvalidHandleValue before constructing.
  ~DeviceList() { setup_.SetupDiDestroyDeviceInfoList(set_); }
  // Copies are deleted so each list is destroyed once.
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  platform::Handle get() const { return set_; }

 private:
  platform::DeviceSetup& setup_;
  platform::Handle set_;
};

// Reads the top-level display source at index (empty device name). A failed call gives none, which
// every caller treats as the end of the enumeration. cb must be set first so the API knows the
// structure size.
std::optional<platform::DisplayDevice> display_source(platform::Display& display, std::uint32_t index) {
  platform::DisplayDevice device;
  device.cb = platform::kDisplayDeviceSize;
  if (!display.EnumDisplayDevicesW(u"", index, &device, 0)) return std::nullopt;
  return device;
}

// Asks for the device path of the path's source adapter and converts it with adapter_instance_id;
// none if either step fails.
std::optional<std::string> adapter_path_of(platform::DisplayConfig& config,
                                           const platform::DisplayConfigPathInfo& path) {
  platform::DisplayConfigAdapterName adapter;
  adapter.header = {platform::kDeviceInfoGetAdapterName, platform::kAdapterNameSize, path.sourceInfo.adapterId, 0};
  if (config.DisplayConfigGetDeviceInfo(&adapter) != 0) return std::nullopt;
  return adapter_instance_id(utf16_to_utf8(adapter.adapterDevicePath));
}

// Gives the GDI device name of the path's source, the name outputs() and enable_display_path()
// compare with GDI source names and monitor ids.
std::optional<std::string> source_name_of(platform::DisplayConfig& config,
                                          const platform::DisplayConfigPathInfo& path) {
  platform::DisplayConfigSourceDeviceName source;
  source.header = {platform::kDeviceInfoGetSourceName, platform::kSourceDeviceNameSize, path.sourceInfo.adapterId,
                   path.sourceInfo.id};
  if (config.DisplayConfigGetDeviceInfo(&source) != 0) return std::nullopt;
  return utf16_to_utf8(source.viewGdiDeviceName);
}

// A text value under HKEY_LOCAL_MACHINE, or none; the key is closed on every path.
std::optional<std::u16string> registry_text(platform::Registry& registry, const std::u16string& sub_key,
                                            const std::u16string& value) {
  platform::Handle key = 0;
  if (registry.RegOpenKeyExW(platform::kHkeyLocalMachine, sub_key, 0, platform::kKeyRead, &key) != 0) {
    return std::nullopt;
  }
  // The closer is created only after a successful open, so a failed open never closes a handle it
  // did not get.
  struct Closer {
    platform::Registry& registry;
    platform::Handle key;
    ~Closer() { registry.RegCloseKey(key); }
  } closer{registry, key};
  std::uint32_t type = 0;
  // The buffer holds kDevicePropertyBytes; a larger value makes the query fail and the function
  // return none.
  std::vector<std::uint8_t> bytes(kDevicePropertyBytes);
  auto size = static_cast<std::uint32_t>(bytes.size());
  // Only REG_SZ values are accepted; any other type gives none.
  if (registry.RegQueryValueExW(key, value, &type, bytes.data(), &size) != 0 || type != platform::kRegSz) {
    return std::nullopt;
  }
  std::u16string text = property_text(bytes, size);
  // Cutting at the first NUL drops the stored terminator and anything after it; when there is
  // none, find gives npos and the whole text is kept.
  return text.substr(0, text.find(u'\0'));
}

}  // namespace

// Opens each platform service into one NativeLayer. The desktop_unlocked check captures the window
// inventory by shared pointer, so the inventory lives as long as the lambda; it reports unlocked
// only when desktop_state() has desktop_state equal to "available", and a missing key counts as
// locked.
NativeLayer open_native_layer() {
  NativeLayer layer;
  layer.setup = platform::open_device_setup();
  layer.registry = platform::open_system_services().registry;
  layer.settings = platform::open_display_settings();
  layer.display = platform::open_display_services().display;
  layer.config = platform::open_display_config();
  layer.shell = platform::open_driver_shell();
  auto inventory = std::make_shared<desktop::WindowInventory>(platform::open_window_services());
  layer.desktop_unlocked = [inventory] { return inventory->desktop_state().value("desktop_state", "") == "available"; };
  return layer;
}

std::optional<std::string> adapter_instance_id(const std::string& device_path) {
  static const std::regex guid(R"(\{[0-9A-Fa-f-]{36}\})");
  if (device_path.rfind("\\\\?\\", 0) != 0) return std::nullopt;
  std::vector<std::string> pieces;
  // substr(4) drops the four-character prefix checked above.
  std::string rest = device_path.substr(4);
  std::size_t start = 0;
  for (std::size_t hash; (hash = rest.find('#', start)) != std::string::npos; start = hash + 1) {
    pieces.push_back(rest.substr(start, hash - start));
  }
  pieces.push_back(rest.substr(start));
  if (pieces.size() != 4 || !std::regex_match(pieces[3], guid)) return std::nullopt;
  const std::string id = upper_ascii(pieces[0] + "\\" + pieces[1] + "\\" + pieces[2]);
  if (!is_instance_id(id)) return std::nullopt;
  return id;
}

// Reads all display-config paths and modes, retrying up to kDisplayConfigAttempts times because
// the counts from GetDisplayConfigBufferSizes can go stale before QueryDisplayConfig runs. A null
// config returns the default DisplayPaths. Size failures and counts above the desktop limits give
// kSizeFailed; other query errors, or counts above the buffer sizes, give kQueryFailed.
DisplayPaths read_display_paths(platform::DisplayConfig* config) {
  DisplayPaths read;
  if (!config) return read;
  for (int attempt = 0; attempt < kDisplayConfigAttempts; ++attempt) {
    std::uint32_t num_paths = 0, num_modes = 0;
    if (config->GetDisplayConfigBufferSizes(platform::kQdcAllPaths, &num_paths, &num_modes) != 0 ||
        num_paths > desktop::kMaxDisplayPaths || num_modes > desktop::kMaxDisplayModes) {
      read.outcome = DisplayPaths::kSizeFailed;
      return read;
    }
    read.paths.assign(num_paths, {});
    read.modes.assign(num_modes, {});
    const std::int32_t status = config->QueryDisplayConfig(platform::kQdcAllPaths, &num_paths, read.paths.data(),
                                                           &num_modes, read.modes.data());
    // A too-small buffer means the configuration changed between the two calls; the next attempt
    // reads the sizes again.
    if (status == platform::kErrorInsufficientBuffer) {
      read.outcome = DisplayPaths::kChanging;
      continue;
    }
    if (status != 0 || num_paths > read.paths.size() || num_modes > read.modes.size()) {
      read.outcome = DisplayPaths::kQueryFailed;
      return read;
    }
    // The query lowers the counts to the entries it filled, so the vectors are trimmed to match.
    read.paths.resize(num_paths);
    read.modes.resize(num_modes);
    read.outcome = DisplayPaths::kRead;
    return read;
  }
  // Every attempt hit a too-small buffer: outcome stays kChanging and both lists are emptied so no
  // partial data is returned.
  read.paths.clear();
  read.modes.clear();
  return read;
}

// Builds the path set to apply: every active path unchanged plus the candidate marked active. The
// candidate must be inactive with an available target. Its source and target mode indices become
// kModeIdxInvalid, so it references no entry in the mode array while existing paths keep their
// indices.
std::optional<std::vector<platform::DisplayConfigPathInfo>> enable_path_plan(
    const std::vector<platform::DisplayConfigPathInfo>& paths, const platform::DisplayConfigPathInfo& candidate) {
  if ((candidate.flags & platform::kDisplayConfigPathActive) != 0 || !candidate.targetInfo.targetAvailable) {
    return std::nullopt;
  }
  std::vector<platform::DisplayConfigPathInfo> plan;
  for (const auto& path : paths) {
    // Inactive paths are left out of the plan.
    if ((path.flags & platform::kDisplayConfigPathActive) == 0) continue;
    // Existing paths are never reassigned, so a shared source or target rules the candidate out.
    if ((same_luid(path.sourceInfo.adapterId, candidate.sourceInfo.adapterId) &&
         path.sourceInfo.id == candidate.sourceInfo.id) ||
        (same_luid(path.targetInfo.adapterId, candidate.targetInfo.adapterId) &&
         path.targetInfo.id == candidate.targetInfo.id)) {
      return std::nullopt;
    }
    plan.push_back(path);
  }
  platform::DisplayConfigPathInfo added = candidate;
  added.flags |= platform::kDisplayConfigPathActive;
  added.sourceInfo.modeInfoIdx = platform::kModeIdxInvalid;
  added.targetInfo.modeInfoIdx = platform::kModeIdxInvalid;
  plan.push_back(added);
  return plan;
}

// The factory is stored, not called; nothing opens until the first layer() call.
NativeWindowsBackend::NativeWindowsBackend(std::function<NativeLayer()> open) : open_(std::move(open)) {}

// Opens the layer on the first call under open_lock_, so concurrent first callers open it once and
// later calls get the same layer. If open_ throws, layer_ stays empty and the next call tries
// again.
NativeLayer& NativeWindowsBackend::layer() {
  std::lock_guard guard(open_lock_);
  if (!layer_) layer_ = open_();
  return *layer_;
}

// True only in 64-bit x86 builds; every other target is unsupported at compile time.
bool NativeWindowsBackend::supported() {
#if defined(__x86_64__) || defined(_M_X64)
  return sizeof(void*) == 8;
#else
  return false;
#endif
}

// Lists present display-class devices with each one's instance ID and hardware IDs, keeping only
// those exact_device accepts, then adds the bound driver's INF name and pinned state. Enumeration
// ends only on the no-more-items error; any other failure throws DEVICE_QUERY_FAILED instead of
// returning a partial list.
Json NativeWindowsBackend::devices() {
  if (!supported()) throw VirtualDisplayError("NOT_SUPPORTED", "현재 동봉 드라이버는 Windows x64용입니다.");
  platform::DeviceSetup& setup = *layer().setup;
  const platform::Handle set = setup.SetupDiGetClassDevsW(platform::kGuidDevClassDisplay, platform::kDigcfPresent);
  if (set == platform::kInvalidHandleValue) {
    throw VirtualDisplayError(kDeviceQueryFailed, "디스플레이 장치를 조회하지 못했습니다.");
  }
  DeviceList list(setup, set);
  Json found = Json::array();
  for (std::uint32_t index = 0;; ++index) {
    platform::DevInfoData data;
    data.cbSize = platform::kDevInfoDataSize;
    if (!setup.SetupDiEnumDeviceInfo(list.get(), index, &data)) {
      if (setup.last_error() == platform::kErrorNoMoreItems) break;
      throw VirtualDisplayError(kDeviceQueryFailed, "디스플레이 목록을 끝까지 읽지 못했습니다.");
    }
    // A fixed kInstanceIdChars buffer; an ID that needs more makes the call fail and the whole
    // listing throw.
    std::vector<char16_t> id(kInstanceIdChars);
    std::uint32_t required = 0;
    if (!setup.SetupDiGetDeviceInstanceIdW(list.get(), data, id.data(), kInstanceIdChars, &required)) {
      throw VirtualDisplayError(kDeviceQueryFailed, "디스플레이 장치 ID를 확인하지 못했습니다.");
    }
    Json device = Json::object();
    device["instance_id"] = utf16_to_utf8(terminated(id.data(), id.size()));
    device["hardware_ids"] = Json::array();
    std::vector<std::uint8_t> bytes(kDevicePropertyBytes);
    std::uint32_t type = 0, length = 0;
    if (setup.SetupDiGetDeviceRegistryPropertyW(list.get(), data, platform::kSpdrpHardwareId, &type, bytes.data(),
                                                kDevicePropertyBytes, &length)) {
      // Hardware IDs form a NUL-separated list with extra trailing NULs: those are trimmed, each
      // remaining NUL ends one ID, and the text after the last NUL is the final ID; e.g. A\0B\0\0
      // gives A and B. If the property read fails the list stays empty.
      std::u16string text = property_text(bytes, length);
      while (!text.empty() && text.back() == 0) text.pop_back();
      std::size_t start = 0;
      for (std::size_t nul; (nul = text.find(u'\0', start)) != std::u16string::npos; start = nul + 1) {
        device["hardware_ids"].push_back(utf16_to_utf8(text.substr(start, nul - start)));
      }
      if (!text.empty()) device["hardware_ids"].push_back(utf16_to_utf8(text.substr(start)));
    }
    // exact_device sees only instance_id and hardware_ids at this point.
    if (!exact_device(device)) continue;
    // Unpinned defaults; bound_driver overwrites them only after it has read the INF file.
    device["pinned_driver"] = false;
    device["inf_name"] = nullptr;
    length = 0;
    if (setup.SetupDiGetDeviceRegistryPropertyW(list.get(), data, platform::kSpdrpDriver, &type, bytes.data(),
                                                kDevicePropertyBytes, &length)) {
      const std::u16string key = property_text(bytes, length);
      // The driver key is cut at its first NUL before use.
      bound_driver(key.substr(0, key.find(u'\0')), device);
    }
    found.push_back(std::move(device));
  }
  return found;
}

// Follows a driver key to its class registry entry, reads InfPath, and hashes that file under the
// Windows INF directory, recording the INF name and whether its SHA-256 equals PACKAGE_HASHES[2].
// The key must be the braced class GUID plus four digits and the name must have the oemN.inf form;
// any failed check returns early with the defaults, and any exception restores them.
void NativeWindowsBackend::bound_driver(const std::u16string& driver_key, Json& device) {
  // Both patterns must match the whole string and ignore case.
  static const std::regex key_form(R"(\{4d36e968-e325-11ce-bfc1-08002be10318\}\\[0-9]{4})", std::regex::icase);
  static const std::regex inf_form(R"(oem[0-9]+\.inf)", std::regex::icase);
  try {
    const std::string key = utf16_to_utf8(driver_key);
    if (!std::regex_match(key, key_form)) return;
    const auto inf =
        registry_text(*layer().registry, u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver_key, u"InfPath");
    if (!inf) return;
    const std::string name = utf16_to_utf8(*inf);
    if (!std::regex_match(name, inf_form)) return;
    const auto bytes = read_file_capped(windows_directory(*layer().shell) / "INF" / name, kMaxPackageFileBytes);
    // When read_file_capped gives none, inf_name and pinned_driver keep their defaults.
    if (!bytes) return;
    device["inf_name"] = name;
    device["pinned_driver"] = sha256_hex(*bytes) == PACKAGE_HASHES[2].sha256;
  } catch (const std::exception&) {
    device["pinned_driver"] = false;
    device["inf_name"] = nullptr;
  }
}

// Uppercases instance IDs so they compare with the uppercased IDs from adapter_instance_id and
// DeviceID. A device counts only if exact_device accepts it and pinned_driver is exactly true; a
// missing field counts as false.
std::set<std::string> NativeWindowsBackend::kept_instance_ids(const Json& devices) {
  std::set<std::string> kept;
  for (const Json& device : devices) {
    if (exact_device(device) && device.value("pinned_driver", false) == true) {
      kept.insert(upper_ascii(device["instance_id"].get<std::string>()));
    }
  }
  return kept;
}

// Collects GDI names of paths whose target is available and whose source adapter resolves to a
// kept instance ID. Any outcome other than kRead gives an empty set rather than throwing, so
// outputs() then relies on DeviceID matches alone.
std::set<std::string> NativeWindowsBackend::verified_gdi_names(const std::set<std::string>& kept) {
  std::set<std::string> names;
  platform::DisplayConfig* config = layer().config.get();
  const DisplayPaths read = read_display_paths(config);
  if (read.outcome != DisplayPaths::kRead) return names;
  for (const auto& path : read.paths) {
    if (!path.targetInfo.targetAvailable) continue;
    const auto instance = adapter_path_of(*config, path);
    if (!instance || !kept.count(*instance)) continue;
    const auto gdi = source_name_of(*config, path);
    // Names not of GDI source form are dropped.
    if (gdi && is_gdi_source_name(*gdi)) names.insert(*gdi);
  }
  return names;
}

// Lists the verified virtual monitors. given may be a devices() result; null queries devices
// afresh. A source is listed when its DeviceID is a kept ID or its name came from
// verified_gdi_names, and its name must be a GDI source name. Labels are numbered from 1 in list
// order, and query_monitor_names is told whether any listed output is off.
Json NativeWindowsBackend::outputs(const Json& given) {
  const std::set<std::string> kept = kept_instance_ids(given.is_null() ? devices() : given);
  Json list = Json::array();
  // With no kept devices, no display enumeration happens.
  if (kept.empty()) return list;
  const std::set<std::string> gdi_names = verified_gdi_names(kept);
  platform::Display& display = *layer().display;
  bool any_off = false;
  for (std::uint32_t index = 0;; ++index) {
    const auto source = display_source(display, index);
    if (!source) break;
    const std::string name = utf16_to_utf8(source->DeviceName);
    if (!(kept.count(upper_ascii(utf16_to_utf8(source->DeviceID))) || gdi_names.count(name)) ||
        !is_gdi_source_name(name)) {
      continue;
    }
    std::optional<platform::DevMode> current = mode(name, platform::kEnumCurrentSettings);
    // A disabled source may have no current settings; registry settings then supply size and
    // position, and if both fail those fields are 0 and current_mode is omitted.
    if (!current) current = mode(name, platform::kEnumRegistrySettings);
    Json output = Json::object();
    output["id"] = name;
    output["name"] = "가상 모니터 " + std::to_string(list.size() + 1);
    output["enabled"] = (source->StateFlags & platform::kDisplayDeviceAttachedToDesktop) != 0;
    output["primary"] = (source->StateFlags & platform::kDisplayDevicePrimaryDevice) != 0;
    output["is_virtual"] = true;
    output["width"] = current ? current->dmPelsWidth : 0;
    output["height"] = current ? current->dmPelsHeight : 0;
    output["x"] = current ? current->dmPositionX : 0;
    output["y"] = current ? current->dmPositionY : 0;
    if (current) output["current_mode"] = mode_summary(*current);
    output["friendly_name_source"] = "controller_label";
    any_off = any_off || !output["enabled"].get<bool>();
    list.push_back(std::move(output));
  }
  return desktop::apply_monitor_names(list, desktop::query_monitor_names(layer().config.get(), display, any_off));
}

// Passes the installed settings template to settings_count; a missing file or any exception gives
// null instead of an error.
Json NativeWindowsBackend::config_count() {
  try {
    const auto bytes = read_file_capped(install_directory(*layer().shell) / kSettingsTemplate, kMaxSettingsBytes);
    return bytes ? settings_count(*bytes) : Json(nullptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Snapshots every source attached to the desktop with its current mode, sorted by id. An attached
// source with no readable current mode throws, and so does enumerating kMaxLayoutSources sources
// without reaching the end, so a partial layout is never returned.
Json NativeWindowsBackend::display_layout() {
  platform::Display& display = *layer().display;
  Json rows = Json::array();
  for (std::uint32_t index = 0; index < kMaxLayoutSources; ++index) {
    const auto source = display_source(display, index);
    if (!source) {
      std::sort(rows.begin(), rows.end(),
                [](const Json& a, const Json& b) { return a["id"].get<std::string>() < b["id"].get<std::string>(); });
      return rows;
    }
    if ((source->StateFlags & platform::kDisplayDeviceAttachedToDesktop) == 0) continue;
    const std::string name = utf16_to_utf8(source->DeviceName);
    const auto current = mode(name, platform::kEnumCurrentSettings);
    if (!current) throw VirtualDisplayError("DISPLAY_BASELINE_UNAVAILABLE", "활성 화면 배치를 읽지 못했습니다.");
    rows.push_back(Json{{"id", name},
                        {"x", current->dmPositionX},
                        {"y", current->dmPositionY},
                        {"width", current->dmPelsWidth},
                        {"height", current->dmPelsHeight},
                        {"orientation", current->dmDisplayOrientation},
                        {"refresh_hz", current->dmDisplayFrequency},
                        {"primary", (source->StateFlags & platform::kDisplayDevicePrimaryDevice) != 0}});
  }
  throw VirtualDisplayError("DISPLAY_BASELINE_UNAVAILABLE", "화면 목록이 허용 개수를 초과했습니다.");
}

// With no check in the layer, the desktop counts as locked.
bool NativeWindowsBackend::desktop_unlocked() { return layer().desktop_unlocked && layer().desktop_unlocked(); }

// index is a mode number or a special value such as kEnumCurrentSettings; dmSize must be set
// before the call.
std::optional<platform::DevMode> NativeWindowsBackend::mode(const std::string& monitor_id, std::uint32_t index) {
  platform::DevMode found;
  found.dmSize = platform::kDevModeSize;
  if (!layer().settings->EnumDisplaySettingsW(utf8_to_utf16(monitor_id), index, &found)) return std::nullopt;
  return found;
}

std::optional<platform::DevMode> NativeWindowsBackend::rotated_mode(const std::string& monitor_id,
                                                                    std::uint32_t index) {
  platform::DevMode found;
  found.dmSize = platform::kDevModeSize;
  // kEdsRotatedMode makes the enumeration include modes for orientations other than the current
  // one.
  if (!layer().settings->EnumDisplaySettingsExW(utf8_to_utf16(monitor_id), index, &found, platform::kEdsRotatedMode)) {
    return std::nullopt;
  }
  return found;
}

std::int32_t NativeWindowsBackend::change_mode(const std::string& monitor_id, const platform::DevMode& mode,
                                               std::uint32_t flags) {
  // Only a GDI source name and exactly kCdsUpdateRegistry or kCdsTest are allowed; anything else
  // throws before the settings call. The raw result is returned, 0 meaning success.
  if (!is_gdi_source_name(monitor_id) || (flags != platform::kCdsUpdateRegistry && flags != platform::kCdsTest)) {
    throw VirtualDisplayError("INVALID_ARGUMENT", "화면 변경 대상 또는 플래그가 올바르지 않습니다.");
  }
  return layer().settings->ChangeDisplaySettingsExW(utf8_to_utf16(monitor_id), mode, flags);
}

// Returns the farthest right edge among attached sources with that source's top y, where
// set_output places a newly enabled monitor. The sum uses 64 bits; e.g. x 1920 plus width 2560
// gives 4480. Ties keep the first source. Throws when no attached source has readable settings.
std::pair<std::int32_t, std::int32_t> NativeWindowsBackend::right_edge() {
  std::optional<std::pair<std::int64_t, std::int32_t>> best;
  platform::Display& display = *layer().display;
  for (std::uint32_t index = 0; index < kMaxLayoutSources; ++index) {
    const auto source = display_source(display, index);
    if (!source) break;
    if ((source->StateFlags & platform::kDisplayDeviceAttachedToDesktop) == 0) continue;
    const auto current = mode(utf16_to_utf8(source->DeviceName), platform::kEnumCurrentSettings);
    if (!current) continue;
    const std::int64_t edge = std::int64_t{current->dmPositionX} + current->dmPelsWidth;
    if (!best || edge > best->first) best = std::pair{edge, current->dmPositionY};
  }
  if (!best) throw VirtualDisplayError("NOT_SUPPORTED", "기준이 되는 활성 화면을 확인할 수 없습니다.");
  return {static_cast<std::int32_t>(best->first), best->second};
}

// Turns one verified virtual monitor on or off. Unknown ids and switching off a primary monitor
// throw; an unchanged state returns changed false. The chosen mode is tested with kCdsTest and
// applied with kCdsUpdateRegistry, and a rejected enable falls back to enable_display_path().
// Outputs are listed again afterwards, and anything other than the wanted state throws
// DISPLAY_STATE_UNCONFIRMED.
Json NativeWindowsBackend::set_output(const std::string& monitor_id, bool enabled) {
  auto find = [&](const Json& list) -> std::optional<Json> {
    for (const Json& output : list) {
      if (output.value("id", "") == monitor_id) return output;
    }
    return std::nullopt;
  };
  const auto output = find(outputs(nullptr));
  if (!output) throw VirtualDisplayError("NOT_SUPPORTED", "검증된 가상 모니터만 켜거나 끌 수 있습니다.");
  if (output->value("enabled", false) == enabled) {
    return Json{{"monitor_id", monitor_id}, {"enabled", enabled}, {"changed", false}};
  }
  if (!enabled && output->value("primary", false)) {
    throw VirtualDisplayError("PRIMARY_DISPLAY",
                              "주 화면으로 설정된 가상 모니터는 먼저 주 화면 설정을 변경해야 합니다.");
  }
  // Enabling starts from the registry mode, disabling from the current one; when that is missing,
  // or an enabling mode has zero size, mode 0 is used.
  std::optional<platform::DevMode> wanted =
      mode(monitor_id, enabled ? platform::kEnumRegistrySettings : platform::kEnumCurrentSettings);
  if (!wanted || (enabled && (wanted->dmPelsWidth == 0 || wanted->dmPelsHeight == 0))) wanted = mode(monitor_id, 0);
  if (!wanted) throw VirtualDisplayError("MODE_UNAVAILABLE", "지원하는 가상 화면 모드를 확인하지 못했습니다.");
  // dmFields is replaced, not merged, with kOutputModeFields.
  wanted->dmFields = kOutputModeFields;
  // Enabling places the monitor at the desktop's right edge; disabling sets width and height to 0,
  // which detaches the source.
  if (enabled) {
    const auto [x, y] = right_edge();
    wanted->dmPositionX = x;
    wanted->dmPositionY = y;
  } else {
    wanted->dmPelsWidth = 0;
    wanted->dmPelsHeight = 0;
  }
  const std::int32_t validate = change_mode(monitor_id, *wanted, platform::kCdsTest);
  Json native = {
      {"api", "ChangeDisplaySettingsExW"}, {"validate_flags", platform::kCdsTest}, {"validate_return", validate}};
  if (validate != 0) {
    // A rejected disable has no fallback; a rejected enable replaces native with the path record
    // and keeps the test result under legacy_test_return.
    if (!enabled) {
      throw VirtualDisplayError("DISPLAY_CHANGE_REJECTED", "Windows가 이 화면 변경을 지원하지 않습니다.",
                                Json{{"native_result", native}});
    }
    native = enable_display_path(monitor_id);
    native["legacy_test_return"] = validate;
  } else {
    const std::int32_t apply = change_mode(monitor_id, *wanted, platform::kCdsUpdateRegistry);
    native["apply_flags"] = platform::kCdsUpdateRegistry;
    native["apply_return"] = apply;
    if (apply != 0) {
      throw VirtualDisplayError("DISPLAY_CHANGE_FAILED", "Windows가 가상 화면 변경을 완료하지 못했습니다.",
                                Json{{"native_result", native}});
    }
  }
  const auto after = find(outputs(nullptr));
  // A missing enabled field defaults to the opposite of the wanted state, so it counts as
  // unconfirmed.
  if (!after || after->value("enabled", !enabled) != enabled) {
    throw VirtualDisplayError("DISPLAY_STATE_UNCONFIRMED",
                              "화면 변경 요청 후 상태를 확인하지 못했습니다. 새로고침하세요.",
                              Json{{"native_result", native}});
  }
  return Json{{"monitor_id", monitor_id},
              {"enabled", enabled},
              {"changed", true},
              {"topology_changed", true},
              {"native_result", native}};
}

// Activates an inactive path for monitor_id: it needs an available target, the same adapter for
// source and target, an adapter resolving to a kept ID, and monitor_id as its source name. The
// first such path enable_path_plan accepts is used; the plan is validated, then applied with the
// full mode array read earlier.
Json NativeWindowsBackend::enable_display_path(const std::string& monitor_id) {
  const std::set<std::string> kept = kept_instance_ids(devices());
  if (kept.empty()) throw VirtualDisplayError("NOT_SUPPORTED", "검증된 가상 디스플레이 장치를 확인하지 못했습니다.");
  platform::DisplayConfig* config = layer().config.get();
  const DisplayPaths read = read_display_paths(config);
  // Each outcome other than kRead throws its own message under DISPLAY_PATH_UNAVAILABLE.
  switch (read.outcome) {
    case DisplayPaths::kRead:
      break;
    case DisplayPaths::kSizeFailed:
      throw VirtualDisplayError(kPathUnavailable, "Windows 화면 경로를 조회하지 못했습니다.");
    case DisplayPaths::kQueryFailed:
      throw VirtualDisplayError(kPathUnavailable, "Windows 화면 경로를 읽지 못했습니다.");
    case DisplayPaths::kChanging:
      throw VirtualDisplayError(kPathUnavailable, "화면 구성이 변경 중입니다. 다시 확인하세요.");
  }
  std::optional<std::vector<platform::DisplayConfigPathInfo>> plan;
  for (const auto& path : read.paths) {
    if ((path.flags & platform::kDisplayConfigPathActive) != 0 || !path.targetInfo.targetAvailable ||
        !same_luid(path.sourceInfo.adapterId, path.targetInfo.adapterId)) {
      continue;
    }
    const auto instance = adapter_path_of(*config, path);
    // A source name of none compares unequal to monitor_id, so such paths are skipped.
    if (!instance || !kept.count(*instance) || source_name_of(*config, path) != monitor_id) continue;
    plan = enable_path_plan(read.paths, path);
    if (plan) break;
  }
  if (!plan) throw VirtualDisplayError(kPathUnavailable, "해당 가상 모니터에 사용할 빈 화면 경로가 없습니다.");
  const auto count = static_cast<std::uint32_t>(plan->size());
  // The mode array is passed unchanged; active paths keep indices into it and the added path
  // references none.
  const auto modes = static_cast<std::uint32_t>(read.modes.size());
  Json record = {{"api", "SetDisplayConfig"}, {"validate_flags", kValidateSupplied}};
  const std::int32_t validate =
      config->SetDisplayConfig(count, plan->data(), modes, read.modes.data(), kValidateSupplied);
  record["validate_return"] = validate;
  if (validate == kErrorAccessDenied) {
    throw VirtualDisplayError("DISPLAY_ACCESS_DENIED",
                              "현재 실행 환경에서 화면 구성을 변경할 수 없습니다. 일반 Windows 사용자 세션에서 "
                              "프로그램을 실행하세요.",
                              Json{{"native_result", record}});
  }
  if (validate != 0) {
    throw VirtualDisplayError("DISPLAY_CHANGE_REJECTED", "Windows가 가상 화면 경로 활성화를 지원하지 않습니다.",
                              Json{{"native_result", record}});
  }
  // Counts are recorded only after validation passes.
  record["path_count"] = count;
  record["mode_count"] = modes;
  record["apply_flags"] = kApplySupplied;
  const std::int32_t apply = config->SetDisplayConfig(count, plan->data(), modes, read.modes.data(), kApplySupplied);
  record["apply_return"] = apply;
  if (apply != 0) {
    throw VirtualDisplayError("DISPLAY_CHANGE_FAILED", "Windows가 가상 화면 경로 활성화를 완료하지 못했습니다.",
                              Json{{"native_result", record}});
  }
  return record;
}

}  // namespace talvex::vdd
