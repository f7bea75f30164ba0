/*
 * Runs the elevated driver helper. It parses its command line, checks the result path, takes the
 * management mutex, performs install, uninstall, set-count or add-mode with the bundled driver
 * package, and writes a succeeded or failed record to the result file. perform checks platform
 * support, the arguments, the package contents and its signatures, and looks up the one present
 * device before dispatching to an action. Every change to the settings file is an atomic write
 * after a .bak copy, and failures after a change write the original bytes back. add-mode also
 * restarts the device and polls the displays until two agreeing good observations or a deadline.
 * HelperSystem carries the shell, tools, registry, mutexes, devices, clock and sleeper into every
 * step.
 */
#include "virtual_displays/driver_helper.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <iostream>
#include <algorithm>
#include <regex>
#include <set>
#include <tuple>
#include <system_error>

#include "common/files.h"
#include "common/text.h"
#include "virtual_displays/driver_job.h"
#include "virtual_displays/driver_modes.h"
#include "virtual_displays/native_backend.h"

namespace talvex::vdd {
namespace {

// fail in parse_helper_arguments prints this text ahead of its own error line.
constexpr const char* kUsage =
    "usage: talvex --driver-helper --action {install,uninstall,set-count,add-mode} --package PACKAGE "
    "--result RESULT [--count COUNT] [--width WIDTH] [--height HEIGHT] [--refresh-hz REFRESH_HZ]\n";
constexpr const char* kSettingsName = "vdd_settings.xml";
constexpr const char* kNotInstalled = "가상 디스플레이 드라이버가 설치되어 있지 않습니다.";
constexpr const char* kIdChanged = "작업 중 가상 장치 ID가 변경되었습니다.";
constexpr const char* kConfigInvalid = "현재 드라이버 설정을 확인하지 못했습니다. 원본 설정은 유지됩니다.";
constexpr const char* kSignatureUnreadable = "Windows 드라이버 서명을 확인하지 못했습니다.";
constexpr const char* kSignatureUntrusted = "Windows에서 신뢰하는 드라이버 서명이 아닙니다.";

// Accepts an optional leading +, then decimal digits through std::from_chars, and the whole text
// must be consumed. +12 gives 12 and -3 gives -3, while 12x, an empty text and a lone + give none.
std::optional<std::int64_t> integer_argument(const std::string& text) {
  std::int64_t value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return value;
}

// Windows compares paths without regard to letter case or trailing separators.
bool same_windows_path(const fs::path& a, const fs::path& b) {
  return upper_ascii(a.lexically_normal().string()) == upper_ascii(b.lexically_normal().string()) ||
         upper_ascii((a / "").lexically_normal().string()) == upper_ascii((b / "").lexically_normal().string());
}

// Windows PowerShell also ends a single-quoted string at U+2018..U+201B.
std::string powershell_quote(const std::string& text) {
  // Each quote is doubled, so it's becomes 'it''s'. A three-byte UTF-8 mark in the range the
  // comment above names is written twice for the same reason.
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\'') {
      out += "''";
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      const std::string mark = text.substr(i, 3);
      out += mark + mark;
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

// Whether pnputil answered 3010.
bool pnputil(HelperSystem& system, const std::vector<std::string>& args) {
  // pnputil is run from the Windows directory's System32 folder rather than looked up. Exit code 0
  // or 3010 succeeds; a failure to start, a timeout or any other exit code throws
  // DEVICE_COMMAND_FAILED.
  const fs::path program = windows_directory(*system.shell) / "System32" / "pnputil.exe";
  const ToolRun run = system.tools->run(program.string(), args, kPnputilLimit);
  if (!run.started || run.timed_out) {
    throw VirtualDisplayError("DEVICE_COMMAND_FAILED", "Windows 장치 관리 작업을 완료하지 못했습니다.");
  }
  if (run.exit_code != 0 && run.exit_code != 3010) {
    throw VirtualDisplayError("DEVICE_COMMAND_FAILED", "Windows가 드라이버 작업을 완료하지 못했습니다.");
  }
  return run.exit_code == 3010;
}

// Runs PowerShell with signature_command over the folder's catalog and DLL. A failed run, output
// that is not UTF-8 or output that is not strict JSON throws SIGNATURE_INVALID with the unreadable
// message. Output that parses but is not exactly ["Valid","Valid"], or a nonzero exit code, throws
// the same code with the untrusted message.
void verify_signatures(HelperSystem& system, const fs::path& folder) {
  const fs::path root = reject_reparse(folder);
  const fs::path shell =
      windows_directory(*system.shell) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  const ToolRun run = system.tools->run(
      shell.string(), {"-NoProfile", "-NonInteractive", "-Command", signature_command(root / "mttvdd.cat", root / "MttVDD.dll")},
      kSignatureLimit);
  if (!run.started || run.timed_out) throw VirtualDisplayError("SIGNATURE_INVALID", kSignatureUnreadable);
  std::string_view text = run.output;
  // A leading UTF-8 byte order mark is dropped before the JSON is parsed.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!is_valid_utf8(text)) throw VirtualDisplayError("SIGNATURE_INVALID", kSignatureUnreadable);
  const std::optional<Json> statuses = try_parse_strict(text);
  if (!statuses) throw VirtualDisplayError("SIGNATURE_INVALID", kSignatureUnreadable);
  if (run.exit_code != 0 || *statuses != Json::array({"Valid", "Valid"})) {
    throw VirtualDisplayError("SIGNATURE_INVALID", kSignatureUntrusted);
  }
}

// The present devices that pass the exact device test; AMBIGUOUS_DEVICE or
// DRIVER_VERSION_MISMATCH refuse what the helper must not change.
std::optional<Json> present_device(VirtualDisplayBackend& backend) {
  // Every device that exact_device accepts is collected, so a second match is refused instead of
  // one being picked silently.
  Json found = Json::array();
  for (const Json& device : backend.devices()) {
    if (exact_device(device)) found.push_back(device);
  }
  if (found.empty()) return std::nullopt;
  if (found.size() > 1) {
    throw VirtualDisplayError("AMBIGUOUS_DEVICE", "같은 가상 디스플레이 장치가 여러 개 있어 자동 변경하지 않습니다.");
  }
  // pinned_driver must be exactly true; a missing field counts as a mismatch.
  if (found[0].value("pinned_driver", false) != true) {
    throw VirtualDisplayError("DRIVER_VERSION_MISMATCH", "기존 드라이버가 동봉 버전과 달라 자동 변경하지 않습니다.");
  }
  return found[0];
}

Json one_device(VirtualDisplayBackend& backend) {
  // Like present_device, but an absent device becomes DRIVER_NOT_INSTALLED.
  std::optional<Json> device = present_device(backend);
  if (!device) throw VirtualDisplayError("DRIVER_NOT_INSTALLED", kNotInstalled);
  return *device;
}

std::string instance_id(const Json& device) { return device.at("instance_id").get<std::string>(); }

using RegistryKey = platform::OpenRegistryKey;

// Upper bound on the VDDPATH value's size in bytes; a larger value reads as none.
constexpr std::uint32_t kMaxVddPathBytes = 65'536;

// VDDPATH: none when the key or value cannot be read; `is_text` false for a value of another
// type than a text.
std::optional<std::string> read_vddpath(platform::Registry& registry, bool& is_text) {
  // is_text is reset first, so callers see false only for a value whose type is not text. The
  // value is queried twice: first for its type and size with no buffer, then for its data.
  is_text = true;
  platform::Handle opened = 0;
  if (registry.RegOpenKeyExW(platform::kHkeyLocalMachine, REGISTRY_KEY, 0,
                             platform::kKeyQueryValue | platform::kKeyWow6464Key, &opened) != platform::kErrorSuccess) {
    return std::nullopt;
  }
  const RegistryKey key(registry, opened);
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  if (registry.RegQueryValueExW(key.get(), kVddPathValue, &type, nullptr, &size) != platform::kErrorSuccess) {
    return std::nullopt;
  }
  if (type != platform::kRegSz && type != platform::kRegExpandSz) {
    is_text = false;
    return std::nullopt;
  }
  if (size > kMaxVddPathBytes) return std::nullopt;
  // Two zero bytes beyond the reported size stay zero, and the copy below uses only the bytes
  // actually read.
  std::vector<std::uint8_t> bytes(size + 2, 0);
  std::uint32_t read = size;
  // The second answer is checked again for its size and type, since it need not match what the
  // first query reported.
  if (registry.RegQueryValueExW(key.get(), kVddPathValue, &type, bytes.data(), &read) != platform::kErrorSuccess ||
      read > size || (type != platform::kRegSz && type != platform::kRegExpandSz)) {
    return std::nullopt;
  }
  // An odd trailing byte is dropped, and trailing NULs are removed. For example, a stored C:\x
  // with its terminator is 10 bytes, which gives 5 UTF-16 units and then 4 characters.
  std::u16string text(read / 2, u'\0');
  std::copy(bytes.begin(), bytes.begin() + (read / 2) * 2, reinterpret_cast<std::uint8_t*>(text.data()));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return platform::utf16_to_utf8(text);
}

void write_vddpath(platform::Registry& registry, const fs::path& folder) {
  platform::Handle created = 0;
  std::uint32_t disposition = 0;
  // Creates the key or opens it in the 64-bit view. A failure is thrown as std::system_error
  // carrying the Windows status.
  const std::int32_t status =
      registry.RegCreateKeyExW(platform::kHkeyLocalMachine, REGISTRY_KEY, platform::kRegOptionNonVolatile,
                               platform::kKeySetValue | platform::kKeyWow6464Key, &created, &disposition);
  if (status != platform::kErrorSuccess) {
    throw std::system_error(status, std::system_category(), "RegCreateKeyExW");
  }
  const RegistryKey key(registry, created);
  const std::u16string text = platform::utf8_to_utf16(folder.string());
  // The size includes the terminating NUL: a 4-character folder gives (4+1)*2 = 10 bytes.
  const auto size = static_cast<std::uint32_t>((text.size() + 1) * sizeof(char16_t));
  const std::int32_t set = registry.RegSetValueExW(key.get(), kVddPathValue, platform::kRegSz,
                                                   reinterpret_cast<const std::uint8_t*>(text.c_str()), size);
  if (set != platform::kErrorSuccess) throw std::system_error(set, std::system_category(), "RegSetValueExW");
}

// Requires VDDPATH to name this program's install folder before its settings are touched. An
// unreadable value throws FOREIGN_CONFIGURATION with the could-not-check message. A non-text
// value, or a path naming another folder, throws the same code with the foreign-program message.
void check_vddpath(HelperSystem& system, const fs::path& install) {
  bool is_text = true;
  std::optional<std::string> value;
  try {
    value = read_vddpath(*system.registry, is_text);
  } catch (const VirtualDisplayError&) {
    throw;
  } catch (const std::exception&) {
    value.reset();
    is_text = true;
  }
  if (!value && is_text) {
    throw VirtualDisplayError("FOREIGN_CONFIGURATION", "이 프로그램의 드라이버 설정 위치를 확인하지 못했습니다.");
  }
  if (!is_text || !value) {
    throw VirtualDisplayError("FOREIGN_CONFIGURATION", "다른 프로그램이 관리하는 드라이버 설정은 변경하지 않습니다.");
  }
  const fs::path named = reject_reparse(fs::path(*value));
  if (!same_windows_path(named, install)) {
    throw VirtualDisplayError("FOREIGN_CONFIGURATION", "다른 프로그램이 관리하는 드라이버 설정은 변경하지 않습니다.");
  }
}

// The raw bytes of the settings file together with the count that settings_count finds in them.
struct Settings {
  std::string bytes;
  std::int64_t count = 0;
};

// Reads at most kMaxSettingsBytes and requires an integer count. Running count_xml with its result
// discarded makes a file it cannot handle fail here, before anything is written. A missing file, a
// parse failure or a non-integer count all become CONFIG_INVALID.
Settings read_configuration(const fs::path& file) {
  const fs::path path = reject_reparse(file);
  try {
    std::optional<std::string> bytes = read_file_capped(path, kMaxSettingsBytes);
    if (bytes) {
      count_xml(*bytes, 1);
      const Json count = settings_count(*bytes);
      if (count.is_number_integer()) return {std::move(*bytes), count.get<std::int64_t>()};
    }
  } catch (const std::exception&) {
  }
  throw VirtualDisplayError("CONFIG_INVALID", kConfigInvalid);
}

// Also passes the fixed temporary name, the target plus .new, through reject_reparse before
// atomic_write uses it with mode 0644 and refuse_linked_target set.
void atomic_bytes(const fs::path& target, const std::string& bytes) {
  const fs::path path = reject_reparse(target);
  reject_reparse(fs::path(path.string() + ".new"));
  AtomicWriteOptions options;
  options.naming = TempNaming::kFixed;
  options.temp_suffix = ".new";
  options.mode = 0644;
  options.refuse_linked_target = true;
  atomic_write(path, bytes, options);
}

// If the exact device is already present, install reports no change and touches nothing. Otherwise
// it reuses an existing settings file only after check_vddpath confirms this folder is the
// configured one, or builds one from the package template. It then copies the package and checks
// the installed copies' signatures before writing settings, VDDPATH and the driver.
Json install(HelperSystem& system, VirtualDisplayBackend& backend, const fs::path& install_folder,
             const std::map<std::string, std::string>& package, const Json& count) {
  if (present_device(backend)) {
    return {{"installed", true}, {"changed", false}, {"requires_reboot", false},
            {"configured_count", backend.config_count()}};
  }
  const fs::path settings = reject_reparse(install_folder / kSettingsName);
  std::error_code ec;
  std::optional<Settings> original;
  std::string wanted;
  // symlink_status makes a link, even a dangling one, count as an existing settings file.
  if (fs::exists(fs::symlink_status(settings, ec))) {
    check_vddpath(system, install_folder);
    original = read_configuration(settings);
    // An equal count keeps the original bytes, so the settings write below is skipped.
    wanted = original->count == count.get<std::int64_t>() ? original->bytes : count_xml(original->bytes, count);
  } else {
    wanted = count_xml(package.at(std::string(kSettingsTemplate)), count);
  }
  fs::create_directories(install_folder);
  if (original) atomic_bytes(install_folder / (std::string(kSettingsName) + ".bak"), original->bytes);
  // The .bak copy is written before the package files and the settings, so the previous bytes
  // survive a later failure.
  for (const char* name : {"mttvdd.cat", "MttVDD.dll", "MttVDD.inf"}) atomic_bytes(install_folder / name, package.at(name));
  package_contents(install_folder, false);
  verify_signatures(system, install_folder);
  if (!original || original->bytes != wanted) atomic_bytes(settings, wanted);
  write_vddpath(*system.registry, install_folder);
  const std::string inf = (install_folder / "MttVDD.inf").string();
  // Each pnputil call is written on the left of ||, so it always runs and any 3010 answer is kept
  // in reboot.
  bool reboot = pnputil(system, {"/add-driver", inf});
  // The removal below covers only failures after this call returns.
  const std::string created = create_root_device(*system.devices);
  try {
    reboot = pnputil(system, {"/add-driver", inf, "/install"}) || reboot;
    std::optional<Json> device = present_device(backend);
    if (!device) throw VirtualDisplayError("DRIVER_NOT_INSTALLED", kNotInstalled);
    // Instance ids are compared without regard to letter case.
    if (upper_ascii(instance_id(*device)) != upper_ascii(created)) {
      throw VirtualDisplayError("DEVICE_ID_MISMATCH", "등록된 가상 장치를 다시 확인하지 못했습니다.");
    }
  } catch (const VirtualDisplayError&) {
    if (is_instance_id(created)) {
      try {
        pnputil(system, {"/remove-device", created});
      } catch (const std::exception&) {
        // The install's own failure is what the caller must see.
      }
    }
    throw;
  }
  // The output count is not observed here, hence output_count_verified false.
  return {{"installed", true}, {"changed", true}, {"requires_reboot", reboot}, {"configured_count", count},
          {"configuration_applied", true}, {"output_count_verified", false}};
}

// Requires the one device and a matching VDDPATH. An equal count returns unchanged without
// writing. Otherwise it writes the .bak copy, then the new count, and restarts the device. A
// failure during the recheck or the restart writes the original bytes back before rethrowing.
Json set_count(HelperSystem& system, VirtualDisplayBackend& backend, const fs::path& install_folder,
               const Json& count) {
  const Json device = one_device(backend);
  check_vddpath(system, install_folder);
  const fs::path settings = reject_reparse(install_folder / kSettingsName);
  const Settings original = read_configuration(settings);
  if (original.count == count.get<std::int64_t>()) {
    return {{"installed", true}, {"changed", false}, {"requires_reboot", false}, {"configured_count", count},
            {"configuration_applied", true}, {"output_count_verified", false}};
  }
  atomic_bytes(install_folder / (std::string(kSettingsName) + ".bak"), original.bytes);
  atomic_bytes(settings, count_xml(original.bytes, count));
  bool reboot = false;
  try {
    const Json again = one_device(backend);
    // The device is looked up again after the write, so the restart never goes to a different
    // instance than the one first seen.
    if (instance_id(again) != instance_id(device)) throw VirtualDisplayError("DEVICE_ID_MISMATCH", kIdChanged);
    reboot = pnputil(system, {"/restart-device", instance_id(device)});
  } catch (const VirtualDisplayError&) {
    atomic_bytes(settings, original.bytes);
    throw;
  }
  return {{"installed", true}, {"changed", true}, {"requires_reboot", reboot}, {"configured_count", count},
          {"configuration_applied", true}, {"output_count_verified", false}, {"topology_changed", true}};
}

// The device must still be the one perform found. It is removed first, and the driver package is
// deleted only when inf_name matches oemN.inf in any case: OEM7.INF matches, mttvdd.inf does not.
// DRIVER_PACKAGE_UNKNOWN is thrown after the device is already gone, and any device still present
// afterwards gives REMOVAL_UNCONFIRMED.
Json uninstall(HelperSystem& system, VirtualDisplayBackend& backend, const Json& found) {
  const Json device = one_device(backend);
  if (instance_id(device) != instance_id(found)) throw VirtualDisplayError("DEVICE_ID_MISMATCH", kIdChanged);
  bool reboot = pnputil(system, {"/remove-device", instance_id(device)});
  static const std::regex kOemName("oem[0-9]+\\.inf", std::regex::icase);
  const Json inf = device.value("inf_name", Json());
  if (!inf.is_string() || !std::regex_match(inf.get<std::string>(), kOemName)) {
    throw VirtualDisplayError("DRIVER_PACKAGE_UNKNOWN",
                              "장치는 제거했지만 패키지 ID를 확인하지 못해 패키지는 남겨 두었습니다.");
  }
  reboot = pnputil(system, {"/delete-driver", inf.get<std::string>()}) || reboot;
  if (present_device(backend)) {
    throw VirtualDisplayError("REMOVAL_UNCONFIRMED", "가상 장치 제거 후 상태를 확인하지 못했습니다.");
  }
  return {{"installed", false}, {"changed", true}, {"requires_reboot", reboot}, {"topology_changed", true}};
}

// ---- add-mode ----

constexpr const char* kIdChangedAfterRestart = "재시작 후 가상 장치 ID가 변경되었습니다.";
// Layout rows are cut to these keys, so other fields cannot make two readings differ.
constexpr const char* kLayoutKeys[] = {"id", "x", "y", "width", "height", "primary", "orientation", "refresh_hz"};

// Failures that mean the driver has not settled yet after a restart; any OS error as well.
bool transient(const std::exception& error) {
  // Decides which failures a restart wait retries. Any std::system_error retries; a CodedError
  // retries only with one of the listed codes. Everything else, such as DEVICE_ID_MISMATCH or
  // PHYSICAL_LAYOUT_CHANGED, ends the wait at once.
  if (dynamic_cast<const std::system_error*>(&error)) return true;
  const auto* coded = dynamic_cast<const CodedError*>(&error);
  if (!coded) return false;
  static const std::set<std::string> kTransientRestartErrors = {
      "MODE_UNAVAILABLE",     "TARGET_NOT_VIRTUAL",        "DEVICE_QUERY_FAILED",
      "DRIVER_NOT_INSTALLED", "DISPLAY_SNAPSHOT_UNSTABLE", "DISPLAY_BASELINE_UNAVAILABLE"};
  return kTransientRestartErrors.count(coded->code()) > 0;
}

// Rows are sorted by id, with a missing id sorting as an empty string, so the order of enumeration
// does not affect the comparison.
Json layout_rows(const Json& layout) {
  Json rows = Json::array();
  for (const Json& row : layout) {
    Json cut = Json::object();
    for (const char* key : kLayoutKeys) {
      if (row.contains(key)) cut[key] = row[key];
    }
    rows.push_back(std::move(cut));
  }
  std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a.value("id", std::string()) < b.value("id", std::string());
  });
  return rows;
}

// A set, so the order of outputs does not affect the comparison between readings.
std::set<std::tuple<std::string, bool, bool>> output_triples(const Json& outputs) {
  std::set<std::tuple<std::string, bool, bool>> triples;
  for (const Json& output : outputs) {
    triples.emplace(output.value("id", std::string()), output.value("enabled", false),
                    output.value("is_virtual", false));
  }
  return triples;
}

// outputs is the second reading of the outputs; physical holds the layout rows whose ids are not
// virtual.
struct Snapshot {
  Json outputs;
  Json physical;
};

// Two readings of the outputs and the layout that agree, with exactly `count` virtual ones, so a
// partly enumerated driver is never taken for physical displays.
Snapshot display_snapshot(VirtualDisplayBackend& backend, std::int64_t count) {
  // Example with count 2: both readings must have exactly two outputs with the same id, enabled
  // and virtual triples and identical layout rows. Both outputs must also be virtual with distinct
  // ids. Otherwise DISPLAY_SNAPSHOT_UNSTABLE, which transient() lets the restart waits retry.
  const Json first = backend.outputs(nullptr);
  const Json first_layout = layout_rows(backend.display_layout());
  const Json second = backend.outputs(nullptr);
  const Json second_layout = layout_rows(backend.display_layout());
  const auto expected = static_cast<std::size_t>(count);
  if (first.size() != expected || second.size() != expected || output_triples(first) != output_triples(second) ||
      first_layout != second_layout) {
    throw VirtualDisplayError("DISPLAY_SNAPSHOT_UNSTABLE", "화면이 다시 연결되는 중이라 배치를 아직 확인하지 못했습니다.");
  }
  std::set<std::string> virtual_ids;
  for (const Json& output : second) {
    if (output.value("is_virtual", false)) virtual_ids.insert(output.value("id", std::string()));
  }
  if (virtual_ids.size() != expected) {
    throw VirtualDisplayError("DISPLAY_SNAPSHOT_UNSTABLE", "가상 화면 목록을 아직 확인하지 못했습니다.");
  }
  Json physical = Json::array();
  for (const Json& row : second_layout) {
    if (!virtual_ids.count(row.value("id", std::string()))) physical.push_back(row);
  }
  return {second, physical};
}

// Fails with the wait's own code once the deadline has passed, else sleeps at most 0.5 s.
void pause(HelperSystem& system, double deadline, const char* code, const char* message) {
  // The sleep never runs past the deadline. If 0.2 s remain and kRestartPauseSeconds is longer, it
  // sleeps 0.2 s, and the next call finds no time left and throws.
  const double left = deadline - system.clock->monotonic();
  if (left <= 0) throw VirtualDisplayError(code, message);
  system.sleeper->sleep(std::min(kRestartPauseSeconds, left));
}

void same_device(VirtualDisplayBackend& backend, const std::string& id) {
  // one_device may throw DRIVER_NOT_INSTALLED, which the waits retry; a different instance id
  // throws DEVICE_ID_MISMATCH, which ends them.
  if (upper_ascii(instance_id(one_device(backend))) != upper_ascii(id)) {
    throw VirtualDisplayError("DEVICE_ID_MISMATCH", kIdChangedAfterRestart);
  }
}

void wait_owned_device(HelperSystem& system, VirtualDisplayBackend& backend, const std::string& id) {
  // Retries transient failures until kRestartWaitSeconds have passed and then throws
  // DRIVER_REAPPEARANCE_TIMEOUT; any other failure is rethrown at once.
  const double deadline = system.clock->monotonic() + kRestartWaitSeconds;
  for (;;) {
    try {
      same_device(backend, id);
      return;
    } catch (const std::exception& e) {
      if (!transient(e)) throw;
    }
    pause(system, deadline, "DRIVER_REAPPEARANCE_TIMEOUT", "가상 드라이버가 다시 연결되는지 확인하지 못했습니다.");
  }
}

bool offers(VirtualDisplayBackend& backend, const Json& outputs, const Json& mode) {
  // Only width, height and refresh_hz are compared, so orientation and other fields of the
  // requested mode play no part. Any one enabled virtual output offering the mode is enough.
  const Json wanted = {{"width", mode["width"]}, {"height", mode["height"]}, {"refresh_hz", mode["refresh_hz"]}};
  for (const Json& output : outputs) {
    if (!output.value("enabled", false) || !output.value("is_virtual", false)) continue;
    const Json listing = backend.modes(output.value("id", std::string()));
    for (const Json& offered : listing.value("modes", Json::array())) {
      if (offered == wanted) return true;
    }
  }
  return false;
}

// Two good observations in a row within one 25 s deadline; a missing device or an incomplete
// query restarts the streak, never the deadline.
void verify_mode_restart(HelperSystem& system, VirtualDisplayBackend& backend, const std::string& id,
                         std::int64_t count, const Json& physical, const std::optional<Json>& mode) {
  // A good observation is the same device, a stable snapshot with the physical layout unchanged
  // and, when a mode is given, that mode offered. Example: good, bad, good, good returns on the
  // fourth pass. Without a mode, as in rollback, only the device and the layout are checked.
  const double deadline = system.clock->monotonic() + kRestartWaitSeconds;
  int streak = 0;
  for (;;) {
    bool good = false;
    try {
      same_device(backend, id);
      const Snapshot snapshot = display_snapshot(backend, count);
      if (snapshot.physical != physical) {
        throw VirtualDisplayError("PHYSICAL_LAYOUT_CHANGED", "물리 화면 배치가 달라져 해상도 등록 확인을 중단했습니다.");
      }
      good = !mode || offers(backend, snapshot.outputs, *mode);
    } catch (const std::exception& e) {
      if (!transient(e)) throw;
    }
    streak = good ? streak + 1 : 0;
    if (streak >= 2) return;
    pause(system, deadline, "MODE_REGISTRATION_UNCONFIRMED",
          "드라이버 재시작 후 화면 개수와 해상도 목록을 확인하지 못했습니다.");
  }
}

// Puts the original catalogue back and, when the driver had been restarted, restarts it with
// that catalogue; what it achieved is data, never a new failure.
Json rollback_mode(HelperSystem& system, VirtualDisplayBackend& backend, const fs::path& settings,
                   const std::string& original, const std::string& id, std::int64_t count, const Json& physical,
                   bool started) {
  // Each field records how far the rollback got. If the file cannot be restored, it returns at
  // once with CONFIG_ROLLBACK_FAILED and no restart. A failure later in the restart leaves the
  // earlier fields set and its code in error_code.
  Json record = {{"xml_restored", false},    {"restart_attempted", false}, {"restart_completed", false},
                 {"verified", false},        {"requires_reboot", false},   {"error_code", nullptr}};
  try {
    atomic_bytes(settings, original);
  } catch (const std::exception&) {
    record["error_code"] = "CONFIG_ROLLBACK_FAILED";
    return record;
  }
  record["xml_restored"] = true;
  // Before the restart, the running driver never read the edited file, so restoring the bytes is
  // enough.
  if (!started) return record;
  try {
    // Waits for the same device first, since the failed restart may have left it briefly absent.
    wait_owned_device(system, backend, id);
    record["restart_attempted"] = true;
    const bool reboot = pnputil(system, {"/restart-device", id});
    record["requires_reboot"] = reboot;
    record["restart_completed"] = true;
    // When Windows asks for a reboot, the outputs are not expected to settle, so verified stays
    // false.
    if (!reboot) {
      verify_mode_restart(system, backend, id, count, physical, std::nullopt);
      record["verified"] = true;
    }
  } catch (const std::exception& e) {
    const auto* coded = dynamic_cast<const CodedError*>(&e);
    // A CodedError keeps its code; anything else records ROLLBACK_UNCONFIRMED.
    record["error_code"] = coded ? coded->code() : "ROLLBACK_UNCONFIRMED";
  }
  return record;
}

// The first call only checks that exactly one valid device exists. add_mode_xml builds the edited
// catalogue; identical bytes mean the mode is already listed, and the result reports no change
// without a restart. Later steps set started once the device restart begins, so rollback_mode
// knows whether to restart again.
Json add_mode(HelperSystem& system, VirtualDisplayBackend& backend, const fs::path& install_folder,
              const Json& found, const Json& mode) {
  one_device(backend);
  check_vddpath(system, install_folder);
  package_contents(install_folder, false);
  const fs::path settings = reject_reparse(install_folder / kSettingsName);
  const Settings original = read_configuration(settings);
  const std::string edited = add_mode_xml(original.bytes, mode);
  Json result = {{"installed", true},           {"changed", false}, {"configured_count", original.count},
                 {"requires_reboot", false},     {"configuration_applied", true}, {"mode", mode},
                 {"mode_catalog_verified", false}, {"requires_new_capture", false}};
  if (edited == original.bytes) return result;
  const Snapshot before = display_snapshot(backend, original.count);
  bool active = false;
  // At least one enabled virtual output is required, because offers() inspects only enabled
  // virtual outputs, and verification could never succeed without one.
  for (const Json& output : before.outputs) active = active || (output.value("is_virtual", false) && output.value("enabled", false));
  if (!active) {
    throw VirtualDisplayError("MODE_REGISTRATION_REQUIRES_ACTIVE_OUTPUT",
                              "해상도를 등록하려면 가상 모니터를 하나 이상 켜 주세요. 설정은 변경하지 않았습니다.");
  }
  const std::string id = instance_id(found);
  bool started = false;
  bool reboot = false;
  try {
    atomic_bytes(install_folder / (std::string(kSettingsName) + ".bak"), original.bytes);
    atomic_bytes(settings, edited);
    // The instance id is checked again after the write, just before the restart that uses it.
    if (instance_id(one_device(backend)) != id) throw VirtualDisplayError("DEVICE_ID_MISMATCH", kIdChanged);
    started = true;
    reboot = pnputil(system, {"/restart-device", id});
    if (!reboot) verify_mode_restart(system, backend, id, original.count, before.physical, mode);
  } catch (const std::exception& e) {
    // Every failure is rethrown as a VirtualDisplayError carrying the rollback record. A
    // VirtualDisplayError keeps its code and message, another CodedError keeps its code, and
    // anything else gets MODE_OBSERVATION_FAILED.
    const Json details = {
        {"rollback", rollback_mode(system, backend, settings, original.bytes, id, original.count, before.physical, started)},
        {"requires_new_capture", started}};
    if (const auto* failure = dynamic_cast<const VirtualDisplayError*>(&e)) {
      throw VirtualDisplayError(failure->code(), failure->message(), details);
    }
    const auto* coded = dynamic_cast<const CodedError*>(&e);
    throw VirtualDisplayError(coded ? coded->code() : "MODE_OBSERVATION_FAILED",
                              "해상도 등록 결과를 확인하지 못했습니다. 복구 상태를 확인하세요.", details);
  }
  // With a reboot pending, no verification ran, so the verified fields stay false.
  const bool verified = !reboot;
  result["changed"] = true;
  result["requires_reboot"] = reboot;
  result["mode_catalog_verified"] = verified;
  result["output_count_verified"] = verified;
  result["physical_layout_preserved"] = verified;
  result["topology_changed"] = true;
  result["requires_new_capture"] = true;
  return result;
}

// The record written as the result file.
Json failure_record(const std::string& code, const std::string& message, const Json& details) {
  Json error = {{"code", code}, {"message", message}};
  // details appears only when it is not null.
  if (!details.is_null()) error["details"] = details;
  return {{"status", "failed"}, {"error", error}};
}

// Creates <job id>.tmp beside the result exclusively through the job folder's handle
// (opened without following links), syncs it and renames it onto the result without
// replacing anything.
void write_result(const fs::path& result, const Json& record) {
  const std::string text = dump_json(record, JsonWriteOptions{});
  // Walks from / through each folder of the result's parent with O_NOFOLLOW, so no linked folder
  // along the path is followed. Each step closes the previous descriptor.
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw std::system_error(errno, std::generic_category(), "open");
  for (const fs::path& part : result.parent_path().relative_path()) {
    const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before close, which may change it.
    const int error = errno;
    ::close(dir);
    if (next < 0) throw std::system_error(error, std::generic_category(), "openat");
    dir = next;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } dir_closer{dir};
  // For <id>.json the temporary file is <id>.tmp. O_EXCL makes an existing one fail rather than be
  // reused.
  const std::string tmp = result.stem().string() + ".tmp";
  const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create");
  Closer file_closer{fd};
  std::size_t done = 0;
  // Loops over partial writes and retries after EINTR; a zero-byte write is treated as a failure.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "write");
    done += static_cast<std::size_t>(n);
  }
  // The data is synced before the rename, and the folder is synced after it, so the finished name
  // never points to unwritten data. RENAME_NOREPLACE keeps an existing result file intact.
  if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
  if (::renameat2(dir, tmp.c_str(), dir, result.filename().c_str(), RENAME_NOREPLACE) != 0) {
    throw std::system_error(errno, std::generic_category(), "rename");
  }
  if (::fsync(dir) != 0) throw std::system_error(errno, std::generic_category(), "fsync folder");
}

}  // namespace

// Fills HelperArguments from --name value or --name=value tokens, and on failure puts the usage
// plus an error line in `error`. A repeated option keeps its last value. --action, --package and
// --result are required; the numeric options must be integers.
std::optional<HelperArguments> parse_helper_arguments(const std::vector<std::string>& args, std::string& error) {
  HelperArguments parsed;
  bool action = false, package = false, result = false;
  auto fail = [&](const std::string& why) {
    error = std::string(kUsage) + "talvex: error: " + why + "\n";
    return std::nullopt;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Only tokens starting with -- are split at =, so --count=5 gives the name --count and the
    // value 5.
    if (const std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    static const std::vector<std::string> kNames = {"--action", "--package", "--result", "--count",
                                                    "--width",  "--height",  "--refresh-hz"};
    if (std::find(kNames.begin(), kNames.end(), name) == kNames.end()) {
      return fail("unrecognized arguments: " + args[i]);
    }
    if (!value) {
      // The next token is taken as the value unless it starts with - and is not an integer, so
      // --count -1 is accepted while --count --width is refused.
      if (i + 1 >= args.size() || (args[i + 1].rfind("-", 0) == 0 && !integer_argument(args[i + 1]))) {
        return fail("argument " + name + ": expected one argument");
      }
      value = args[++i];
    }
    if (name == "--action") {
      if (*value != "install" && *value != "uninstall" && *value != "set-count" && *value != "add-mode") {
        return fail("argument --action: invalid choice: '" + *value + "'");
      }
      parsed.action = *value;
      action = true;
    } else if (name == "--package") {
      parsed.package = *value;
      package = true;
    } else if (name == "--result") {
      parsed.result = *value;
      result = true;
    } else {
      const std::optional<std::int64_t> number = integer_argument(*value);
      if (!number) return fail("argument " + name + ": invalid int value: '" + *value + "'");
      if (name == "--count") parsed.count = *number;
      if (name == "--width") parsed.width = number;
      if (name == "--height") parsed.height = number;
      if (name == "--refresh-hz") parsed.refresh_hz = number;
    }
  }
  if (!action || !package || !result) {
    std::string missing;
    // Missing options are listed in a fixed order: with only --action given, the message names
    // --package, --result.
    for (auto [seen, label] : {std::pair{action, "--action"}, {package, "--package"}, {result, "--result"}}) {
      if (!seen) missing += std::string(missing.empty() ? "" : ", ") + label;
    }
    return fail("the following arguments are required: " + missing);
  }
  return parsed;
}

ManagementLock::~ManagementLock() {
  // Releases ownership of the mutex before closing its handle.
  api_.ReleaseMutex(handle_);
  api_.CloseHandle(handle_);
}

std::unique_ptr<ManagementLock> management_lock(platform::NamedMutexApi& api) {
  const std::u16string name = platform::utf8_to_utf16(kManagementMutexName);
  // Asks for ownership at creation, so the creator holds the mutex without waiting.
  const platform::Handle handle = api.CreateMutexW(true, name);
  // The error is read right after CreateMutexW, before any other call can change it.
  const std::uint32_t error = api.last_error();
  if (handle == 0) throw VirtualDisplayError("DRIVER_BUSY", "드라이버 작업 잠금을 얻지 못했습니다.");
  if (error == platform::kErrorAlreadyExists) {
    // Another helper owns it; never wait for it.
    api.CloseHandle(handle);
    throw VirtualDisplayError("DRIVER_BUSY", "다른 드라이버 작업이 진행 중입니다.");
  }
  return std::make_unique<ManagementLock>(api, handle);
}

// Creates a device information list for the display class, which the closer destroys on every
// exit. It then creates one device with a generated id, sets its hardware id and registers it
// through the class installer. Each failing step throws DEVICE_CREATE_FAILED, and an instance id
// that is_instance_id rejects, including the empty one left by a failed query, throws
// DEVICE_ID_MISMATCH.
std::string create_root_device(platform::DeviceCreationApi& api) {
  const platform::Handle set = api.SetupDiCreateDeviceInfoList(platform::kGuidDevClassDisplay);
  if (set == platform::kInvalidHandleValue) {
    throw VirtualDisplayError("DEVICE_CREATE_FAILED", "가상 장치 목록을 만들지 못했습니다.");
  }
  struct ListCloser {
    platform::DeviceCreationApi& api;
    platform::Handle set;
    ~ListCloser() { api.SetupDiDestroyDeviceInfoList(set); }
  } closer{api, set};
  platform::DevInfoData data;
  data.cbSize = platform::kDevInfoDataSize;
  if (!api.SetupDiCreateDeviceInfoW(set, u"MttVDD", platform::kGuidDevClassDisplay, u"Virtual Display Driver",
                                    platform::kDicdGenerateId, &data)) {
    throw VirtualDisplayError("DEVICE_CREATE_FAILED", "가상 디스플레이 장치를 만들지 못했습니다.");
  }
  // "Root\MttVDD" and two NULs: a multi-string of one text.
  std::u16string hardware = platform::utf8_to_utf16(HARDWARE_ID);
  // The hardware id property is a multi-string, so n characters are sent as (n+2)*2 bytes.
  hardware.push_back(u'\0');
  hardware.push_back(u'\0');
  if (!api.SetupDiSetDeviceRegistryPropertyW(set, &data, platform::kSpdrpHardwareId,
                                             reinterpret_cast<const std::uint8_t*>(hardware.data()),
                                             static_cast<std::uint32_t>(hardware.size() * sizeof(char16_t)))) {
    throw VirtualDisplayError("DEVICE_CREATE_FAILED", "가상 장치 식별자를 설정하지 못했습니다.");
  }
  if (!api.SetupDiCallClassInstaller(platform::kDifRegisterDevice, set, &data)) {
    throw VirtualDisplayError("DEVICE_CREATE_FAILED", "가상 장치를 등록하지 못했습니다.");
  }
  std::vector<char16_t> buffer(kInstanceIdChars, u'\0');
  std::uint32_t required = 0;
  std::string id;
  if (api.SetupDiGetDeviceInstanceIdW(set, data, buffer.data(), kInstanceIdChars, &required)) {
    id = platform::utf16_to_utf8(std::u16string(buffer.data()));
  }
  if (!is_instance_id(id)) throw VirtualDisplayError("DEVICE_ID_MISMATCH", "생성된 장치 ID가 예상과 다릅니다.");
  return id;
}

// The result must sit directly in the job folder, compared without regard to case or a trailing
// separator, and be named as 32 lowercase hex digits plus .json. Neither it nor the .tmp that
// write_result creates may exist, links included, so each job name can be used only once.
fs::path result_path(HelperSystem& system, const fs::path& given) {
  const fs::path path = reject_reparse(given);
  const fs::path jobs = reject_reparse(job_directory(*system.shell));
  static const std::regex kName("[0-9a-f]{32}\\.json");
  if (!same_windows_path(path.parent_path(), jobs) || !std::regex_match(path.filename().string(), kName)) {
    throw VirtualDisplayError("UNSAFE_RESULT_PATH",
                              "결과 파일 위치가 올바르지 않습니다. 같은 Windows 계정에서 실행해야 합니다.");
  }
  std::error_code ec;
  const fs::path tmp = path.parent_path() / (path.stem().string() + ".tmp");
  if (fs::exists(fs::symlink_status(path, ec)) || fs::exists(fs::symlink_status(tmp, ec))) {
    throw VirtualDisplayError("RESULT_ALREADY_EXISTS", "이미 사용한 드라이버 작업입니다.");
  }
  return path;
}

// Builds one PowerShell command that prints the status strings for the catalog and the library, in
// that order, as compact JSON. $ErrorActionPreference='Stop' makes a failing cmdlet end the script
// instead of continuing.
std::string signature_command(const fs::path& catalog, const fs::path& library) {
  return "$ErrorActionPreference='Stop'; @(" + powershell_quote(catalog.string()) + "," +
         powershell_quote(library.string()) +
         ") | ForEach-Object { (Get-AuthenticodeSignature -LiteralPath $_).Status.ToString() } | "
         "ConvertTo-Json -Compress";
}

// All checks run before any change: support, the action, the mode (add-mode only), count_rule for
// every action, then the bundled package's contents and signatures. present_device runs for every
// action, so an ambiguous or mismatched device refuses even install.
Json perform(HelperSystem& system, VirtualDisplayBackend& backend, const std::string& action,
             const fs::path& package_folder, const Json& count, const std::optional<Json>& mode) {
  if (!backend.supported()) {
    throw VirtualDisplayError("NOT_SUPPORTED", "동봉 드라이버는 Windows x64에서만 설치할 수 있습니다.");
  }
  if (action != "install" && action != "uninstall" && action != "set-count" && action != "add-mode") {
    throw VirtualDisplayError("INVALID_ARGUMENT", "지원하지 않는 드라이버 작업입니다.");
  }
  Json custom_mode;
  if (action == "add-mode") {
    custom_mode = validate_custom_mode(mode ? *mode : Json());
  } else if (mode) {
    throw VirtualDisplayError("INVALID_ARGUMENT", "해상도 인자는 해상도 등록에만 사용할 수 있습니다.");
  }
  count_rule(count);
  const std::map<std::string, std::string> package = package_contents(package_folder);
  verify_signatures(system, package_folder);
  const fs::path install_folder = reject_reparse(install_directory(*system.shell));
  const std::optional<Json> found = present_device(backend);
  // install and set-count look the device up again themselves, so `found` is unused for them.
  if (action == "install") return install(system, backend, install_folder, package, count);
  if (action == "set-count") return set_count(system, backend, install_folder, count);
  if (action == "uninstall") {
    // Uninstalling with no device present succeeds and reports nothing changed.
    if (!found) return {{"installed", false}, {"changed", false}, {"requires_reboot", false}};
    return uninstall(system, backend, *found);
  }
  if (!found) throw VirtualDisplayError("DRIVER_NOT_INSTALLED", kNotInstalled);
  return add_mode(system, backend, install_folder, *found, custom_mode);
}

// Exit status 2 means the arguments could not be parsed or the result file could not be written.
// Status 1 means the result path was refused, with no file written, or a failed record was
// written. Status 0 means a succeeded record.
int helper_main(const std::vector<std::string>& args, HelperSystem& system, VirtualDisplayBackend& backend,
                const fs::path& resource_folder, std::ostream& errors) {
  std::string usage;
  const std::optional<HelperArguments> parsed = parse_helper_arguments(args, usage);
  if (!parsed) {
    errors << usage;
    return 2;
  }
  fs::path result;
  try {
    result = result_path(system, parsed->result);
  } catch (const std::exception&) {
    return 1;
  }
  Json record;
  try {
    // The admin check and the lock sit inside the try, so their failures still reach the result
    // file.
    if (!system.shell->IsUserAnAdmin()) throw VirtualDisplayError("ADMIN_REQUIRED", "Windows 관리자 확인이 필요합니다.");
    // The lock lives until the end of this try block and is released before the result is written.
    const std::unique_ptr<ManagementLock> lock = management_lock(*system.mutexes);
    std::optional<Json> mode;
    // The mode object holds only the options that were given; validate_custom_mode decides what a
    // missing one means.
    if (parsed->width || parsed->height || parsed->refresh_hz) {
      mode = Json::object();
      if (parsed->width) (*mode)["width"] = *parsed->width;
      if (parsed->height) (*mode)["height"] = *parsed->height;
      if (parsed->refresh_hz) (*mode)["refresh_hz"] = *parsed->refresh_hz;
    }
    record = {{"status", "succeeded"},
              {"result", perform(system, backend, parsed->action, resource_folder / "drivers" / "mttvdd",
                                 parsed->count, mode)}};
  } catch (const VirtualDisplayError& e) {
    record = failure_record(e.code(), e.message(), e.details());
  } catch (const std::exception&) {
    record = failure_record("HELPER_FAILED", "드라이버 작업을 완료하지 못했습니다.", nullptr);
  }
  try {
    write_result(result, record);
  } catch (const std::exception&) {
    return 2;
  }
  return record["status"] == "succeeded" ? 0 : 1;
}

HelperSystem open_helper_system() {
  // The clock and the sleeper are function statics, so the pointers stored in the returned system
  // stay valid.
  static SystemClock clock;
  static SystemSleeper sleeper;
  const platform::DriverSetupServices setup = platform::open_driver_setup();
  HelperSystem system;
  system.shell = platform::open_driver_shell();
  system.tools = platform::open_driver_tools();
  system.mutexes = setup.mutexes;
  system.devices = setup.devices;
  system.registry = platform::open_system_services().registry;
  system.clock = &clock;
  system.sleeper = &sleeper;
  return system;
}

int run_driver_helper(const std::vector<std::string>& args) {
  std::string usage;
  // Parsing happens here and again in helper_main; this first pass lets a bad command line exit
  // before any system services are opened.
  if (!parse_helper_arguments(args, usage)) {
    // Nothing of the machine is opened for a command line that cannot be parsed.
    std::cerr << usage;
    return 2;
  }
  HelperSystem system;
  try {
    system = open_helper_system();
  } catch (const std::exception&) {
    // Without its services the helper cannot check the result path: no file.
    return 1;
  }
  NativeWindowsBackend backend;
  return helper_main(args, system, backend, default_helper_program().resource_folder, std::cerr);
}

}  // namespace talvex::vdd
