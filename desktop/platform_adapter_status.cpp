// The device status record, the uptime and the boot time.
#include <pwd.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/text.h"
#include "desktop/platform_adapter.h"

namespace talvex::desktop {
namespace {

constexpr const char* kBiosKey = "HARDWARE\\DESCRIPTION\\System\\BIOS";

std::string posix_hostname() {
  std::vector<char> name(256, '\0');
  if (::gethostname(name.data(), name.size() - 1) != 0) return "";
  return name.data();
}

std::string posix_platform() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  return std::string(u.sysname) + "-" + u.release + "-" + u.machine + " " + u.version;
}

Json posix_account() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !entry.pw_name || !*entry.pw_name) {
    return nullptr;
  }
  return std::string(entry.pw_name);
}

// A UTF-16 text out of a buffer Windows filled, without its terminator.
std::string from_wide(const std::u16string& buffer, std::size_t length) {
  std::u16string text = buffer.substr(0, std::min(length, buffer.size()));
  if (auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  return platform::utf16_to_utf8(text);
}

std::optional<std::string> computer_name(platform::SystemInfo& info) {
  std::uint32_t size = 256;
  std::u16string buffer(size, u'\0');
  if (!info.GetComputerNameExW(platform::kComputerNameDnsHostname, buffer.data(), &size)) {
    if (size <= 256 || size > 65536) return std::nullopt;
    buffer.assign(size, u'\0');
    if (!info.GetComputerNameExW(platform::kComputerNameDnsHostname, buffer.data(), &size)) {
      return std::nullopt;
    }
  }
  return from_wide(buffer, size);
}

Json user_name(platform::SystemInfo& info) {
  std::uint32_t size = 257;  // UNLEN + 1
  std::u16string buffer(size, u'\0');
  if (!info.GetUserNameW(buffer.data(), &size)) {
    if (size <= 257 || size > 65536) return nullptr;
    buffer.assign(size, u'\0');
    if (!info.GetUserNameW(buffer.data(), &size)) return nullptr;
  }
  const std::string name = from_wide(buffer, size);
  return name.empty() ? Json(nullptr) : Json(name);
}

using RegistryKey = platform::OpenRegistryKey;

// A REG_SZ or REG_EXPAND_SZ value trimmed, or null when missing, not text or empty.
Json registry_text(platform::Registry& registry, platform::Handle key, const std::u16string& name) {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  if (registry.RegQueryValueExW(key, name, &type, nullptr, &size) != platform::kErrorSuccess) {
    return nullptr;
  }
  if ((type != platform::kRegSz && type != platform::kRegExpandSz) || size > 65536) return nullptr;
  std::vector<std::uint8_t> data(size + 2, 0);
  std::uint32_t read = size;
  if (registry.RegQueryValueExW(key, name, &type, data.data(), &read) != platform::kErrorSuccess ||
      read > size) {
    return nullptr;
  }
  std::u16string wide(read / 2, u'\0');
  std::memcpy(wide.data(), data.data(), wide.size() * 2);
  const std::string text = strip_unicode(from_wide(wide, wide.size()));
  return text.empty() ? Json(nullptr) : Json(text);
}

std::string windows_platform(platform::DesktopSession& session) {
  platform::OsVersionInfo version;
  if (session.RtlGetVersion(&version) != 0) return "Windows";
  const std::string release = version.dwMajorVersion == 10 && version.dwBuildNumber >= 22000
                                  ? "11"
                                  : std::to_string(version.dwMajorVersion);
  return "Windows-" + release + "-" + std::to_string(version.dwMajorVersion) + "." +
         std::to_string(version.dwMinorVersion) + "." + std::to_string(version.dwBuildNumber);
}

// At most the first `limit` bytes of a file, or nullopt when it cannot be read.
std::optional<std::string> read_head(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

Json posix_uptime(const std::filesystem::path& uptime_file, bool boot_clock_available) {
  Json uptime = Json::object();
  uptime["uptime_seconds"] = nullptr;
  uptime["uptime_source"] = nullptr;
  std::error_code ignored;
  if (std::filesystem::exists(uptime_file, ignored)) {
    const std::optional<std::string> text = read_head(uptime_file, 128);
    if (!text) return uptime;
    const std::size_t end = text->find_first_of(" \t\r\n");
    const std::string first = text->substr(0, end);
    // Digits with at most one decimal point: nothing else counts as the number.
    bool ok = !first.empty() && first.find_first_not_of("0123456789.") == std::string::npos &&
              first.find('.') == first.rfind('.') && first != ".";
    if (!ok) return uptime;
    const double seconds = std::strtod(first.c_str(), nullptr);
    if (!std::isfinite(seconds) || seconds >= 9.2e18) return uptime;
    uptime["uptime_seconds"] = static_cast<std::int64_t>(seconds);
    uptime["uptime_source"] = "/proc/uptime";
    return uptime;
  }
  if (!boot_clock_available) return uptime;
  timespec boot{};
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return uptime;
  uptime["uptime_seconds"] = static_cast<std::int64_t>(boot.tv_sec);
  uptime["uptime_source"] = "CLOCK_BOOTTIME";
  return uptime;
}

Json PlatformAdapter::status() {
  Json status = unknown_device_status();
  if (!on_windows_) {
    status["hostname"] = posix_hostname();
    status["platform"] = posix_platform();
    status["account"] = posix_account();
    Json uptime = posix_uptime(options_.uptime_file, options_.boot_clock_available);
    status["uptime_seconds"] = uptime["uptime_seconds"];
    status["uptime_source"] = uptime["uptime_source"];
    return status;
  }
  std::shared_ptr<WindowsLayer> windows;
  try {
    windows = layer();
  } catch (const std::exception&) {
    return status;  // every native field stays empty
  }
  platform::SystemServices& system = windows->system();
  try {
    status["hostname"] = computer_name(*system.info).value_or("");
  } catch (const std::exception&) {
  }
  try {
    status["platform"] = windows_platform(windows->desktop_session());
  } catch (const std::exception&) {
    status["platform"] = "Windows";
  }
  try {
    status["account"] = user_name(*system.info);
  } catch (const std::exception&) {
  }
  try {
    platform::Handle key = 0;
    if (system.registry->RegOpenKeyExW(platform::kHkeyLocalMachine, platform::utf8_to_utf16(kBiosKey),
                                       0, platform::kKeyRead, &key) == platform::kErrorSuccess) {
      RegistryKey closer(*system.registry, key);
      status["model"] = registry_text(*system.registry, key, u"SystemProductName");
      status["manufacturer"] = registry_text(*system.registry, key, u"SystemManufacturer");
    }
  } catch (const std::exception&) {
    status["model"] = nullptr;
    status["manufacturer"] = nullptr;
  }
  try {
    const std::uint64_t ticks = system.info->GetTickCount64();
    status["uptime_seconds"] = static_cast<std::int64_t>(ticks / 1000);
    status["uptime_source"] = "GetTickCount64";
  } catch (const std::exception&) {
  }
  return status;
}

Json PlatformAdapter::boot_time() {
  if (!on_windows_) return nullptr;
  const std::uint64_t ticks = layer()->system().info->GetTickCount64();
  return clock_->now() - static_cast<double>(ticks) / 1000.0;
}

}  // namespace talvex::desktop
