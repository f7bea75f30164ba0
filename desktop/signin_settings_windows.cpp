/*
 * Implements the sign-in settings layer for Windows on top of platform wrappers. Every public call
 * first runs load, which on its first successful pass obtains the identity and registry objects
 * unless they were injected, checks the OS version and product type, and creates the display-idle
 * helper. guard confirms that the process runs in the active console session as the console user,
 * refuses devices that are domain-joined, have join information, are registered for management or
 * have any listed policy value, and returns a user context built from the token SID and the
 * session. The delay is a DWORD under the current user's Desktop key, and the two resume values
 * are read and written through WindowsDisplayIdle for a given scheme.
 */
#include "desktop/signin_settings_windows.h"

#include <cstring>
#include <vector>

namespace talvex::desktop {
namespace {

using platform::Handle;

// After each size-probe call, the last error must equal this value. A probe that succeeds, or
// fails in any other way, fails the guard.
constexpr std::uint32_t kErrorInsufficientBuffer = 122;
// Builds below this number are refused as SIGNIN_UNSUPPORTED with status 501.
constexpr std::uint32_t kMinimumBuild = 22000;
const std::u16string kDesktopKey = u"Control Panel\\Desktop";
const std::u16string kDelayValue = u"DelayLockInterval";

// These helpers are [[noreturn]], so callers can use them in checks with no return path after
// them.
[[noreturn]] void guard_failed() { throw SigninSettingsError("SIGNIN_GUARD_FAILED"); }
[[noreturn]] void session_unavailable() { throw SigninSettingsError("SIGNIN_SESSION_UNAVAILABLE"); }
[[noreturn]] void managed() { throw SigninSettingsError("SIGNIN_MANAGED"); }

// An open registry key, closed on every path.
class Key {
 public:
  // Key owns one registry handle and closes it only when it is nonzero. Copying is deleted so that
  // the handle is closed exactly once.
  explicit Key(platform::Registry& registry) : registry_(registry) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (handle_ != 0) registry_.RegCloseKey(handle_);
  }
  // Passed as the output argument of RegOpenKeyExW.
  Handle* out() { return &handle_; }
  Handle get() const { return handle_; }

 private:
  platform::Registry& registry_;
  Handle handle_ = 0;
};

// The system's memory behind a pointer, released with the call that matches its source.
template <typename Free>
class SystemBuffer {
 public:
  // The buffer frees its memory with the given callable only when the pointer is non-null. Callers
  // store the pointer right after the allocating call, so a later throwing check still frees it.
  explicit SystemBuffer(Free free) : free_(std::move(free)) {}
  SystemBuffer(const SystemBuffer&) = delete;
  SystemBuffer& operator=(const SystemBuffer&) = delete;
  ~SystemBuffer() {
    if (memory_ != nullptr) free_(memory_);
  }
  void** out() { return &memory_; }
  void* get() const { return memory_; }

 private:
  Free free_;
  void* memory_ = nullptr;
};

// A WTS text: non-empty, 2 to 4,096 bytes with its terminator.
std::u16string session_text(platform::Identity& identity, std::uint32_t session, std::uint32_t info_class) {
  char16_t* text = nullptr;
  std::uint32_t bytes = 0;
  const bool ok = identity.WTSQuerySessionInformationW(session, info_class, &text, &bytes);
  // The buffer takes ownership before the checks, so the throw from session_unavailable does not
  // leak the text.
  SystemBuffer buffer([&identity](void* p) { identity.WTSFreeMemory(p); });
  *buffer.out() = text;
  if (!ok || text == nullptr || bytes < 2 || bytes > 4096) session_unavailable();
  // bytes/2 gives the number of UTF-16 units, so an odd trailing byte is dropped. For example, 10
  // bytes holding "user" and a null give 5 units, and stripping the trailing null leaves "user".
  std::u16string value(text, bytes / 2);
  while (!value.empty() && value.back() == u'\0') value.pop_back();
  if (value.empty()) session_unavailable();
  return value;
}

}  // namespace

// given_ marks the dependencies as injected, so load keeps them instead of opening platform
// objects.
WindowsSigninSettings::WindowsSigninSettings(std::shared_ptr<platform::Identity> identity,
                                             std::shared_ptr<platform::Registry> registry,
                                             std::shared_ptr<WindowsDisplayIdle> power)
    : given_(true), identity_(std::move(identity)), registry_(std::move(registry)), power_(std::move(power)) {}

void WindowsSigninSettings::load() {
  std::lock_guard guard(load_lock_);
  // loaded_ is set only at the end, so a load that throws is retried on the next call. The lock
  // keeps concurrent callers from running the checks twice.
  if (loaded_) return;
  if (!given_) {
    identity_ = platform::open_identity();
    // The registry is opened only when an identity was obtained. Either one missing means the
    // layer is unsupported.
    if (identity_) registry_ = platform::open_system_services().registry;
  }
  if (!identity_ || !registry_) throw SigninSettingsError("SIGNIN_UNSUPPORTED", 501);
  platform::OsVersionInfoEx version;
  if (identity_->RtlGetVersion(&version) != 0) guard_failed();
  // The OS must have a major version of at least 10, a build of at least kMinimumBuild, and the
  // workstation product type.
  if (version.dwMajorVersion < 10 || version.dwBuildNumber < kMinimumBuild ||
      version.wProductType != platform::kVerNtWorkstation) {
    throw SigninSettingsError("SIGNIN_UNSUPPORTED", 501);
  }
  if (!power_) power_ = std::make_shared<WindowsDisplayIdle>();
  loaded_ = true;
}

std::string WindowsSigninSettings::guard() {
  load();
  // A SigninSettingsError passes through unchanged, and any other std::exception becomes
  // SIGNIN_GUARD_FAILED.
  try {
    return run_guard();
  } catch (const SigninSettingsError&) {
    throw;
  } catch (const std::exception&) {
    guard_failed();
  }
}

std::string WindowsSigninSettings::run_guard() {
  platform::Identity& id = *identity_;
  const std::uint32_t console = id.WTSGetActiveConsoleSessionId();
  // Both listed session ids are treated as meaning no usable console session.
  if (console == 0 || console == 0xFFFFFFFFu) session_unavailable();
  std::uint32_t own = 0;
  // The process's own session must be the console session.
  if (!id.ProcessIdToSessionId(id.GetCurrentProcessId(), &own) || own != console) session_unavailable();
  const std::u16string domain = session_text(id, console, platform::kWtsDomainName);
  const std::u16string user = session_text(id, console, platform::kWtsUserName);

  std::string token_sid;
  {
    Handle token = 0;
    if (!id.OpenProcessToken(platform::kTokenQuery, &token)) guard_failed();
    struct Closer {
      platform::Identity& id;
      Handle token;
      ~Closer() { id.CloseHandle(token); }
    } closer{id, token};
    std::uint32_t size = 0;
    if (id.GetTokenInformation(token, platform::kTokenUser, nullptr, 0, &size) ||
        id.last_error() != kErrorInsufficientBuffer || size < 1 || size > 65536) {
      guard_failed();
    }
    // The std::uint64_t elements round the size up to whole 8-byte words. For example, 44 bytes
    // become 6 words, or 48 bytes.
    std::vector<std::uint64_t> buffer((size + 7) / 8);  // aligned for the TOKEN_USER pointer
    std::uint32_t returned = 0;
    if (!id.GetTokenInformation(token, platform::kTokenUser, buffer.data(), size, &returned)) guard_failed();
    const void* sid = id.TokenUserSid(buffer.data());
    if (sid == nullptr) guard_failed();
    const std::uint32_t length = id.GetLengthSid(sid);
    const auto* base = reinterpret_cast<const std::uint8_t*>(buffer.data());
    const auto* at = static_cast<const std::uint8_t*>(sid);
    // The SID must lie entirely inside the returned buffer, with a length from 8 to 256, before it
    // is copied out.
    if (length < 8 || length > 256 || at < base || at + length > base + size) guard_failed();
    token_sid.assign(reinterpret_cast<const char*>(at), length);
  }

  const std::u16string account = domain + u"\\" + user;
  std::uint32_t sid_size = 0, domain_size = 0, use = 0;
  if (id.LookupAccountNameW(account, nullptr, &sid_size, nullptr, &domain_size, &use) ||
      id.last_error() != kErrorInsufficientBuffer || sid_size < 8 || sid_size > 256 || domain_size < 1 ||
      domain_size > 1024) {
    guard_failed();
  }
  std::vector<std::uint8_t> console_sid(sid_size);
  std::vector<char16_t> referenced(domain_size);
  // The SID returned by the second lookup must fit in the buffer sized by the probe.
  if (!id.LookupAccountNameW(account, console_sid.data(), &sid_size, referenced.data(), &domain_size, &use) ||
      id.GetLengthSid(console_sid.data()) > console_sid.size()) {
    guard_failed();
  }
  // If the process token's user is not the console user, the session is treated as unavailable.
  if (!id.EqualSid(token_sid.data(), console_sid.data())) session_unavailable();

  {
    char16_t* name = nullptr;
    std::uint32_t status = 0;
    const std::uint32_t rc = id.NetGetJoinInformation(&name, &status);
    SystemBuffer buffer([&id](void* p) { id.NetApiBufferFree(p); });
    *buffer.out() = name;
    // A join status outside the known range fails the guard, and domain membership counts as
    // managed.
    if (rc != 0 || status < platform::kNetSetupUnjoined || status > platform::kNetSetupDomainName) guard_failed();
    if (status == platform::kNetSetupDomainName) managed();
  }
  {
    SystemBuffer info([&id](void* p) { id.NetFreeAadJoinInformation(p); });
    const std::int32_t rc = id.NetGetAadJoinInformation(info.out());
    // Only return codes 0 and 1 are accepted. Any non-null join information means the device is
    // managed.
    if (rc != 0 && rc != 1) guard_failed();
    if (info.get() != nullptr) managed();
  }
  bool registered = false;
  if (id.IsDeviceRegisteredWithManagement(&registered) != 0) guard_failed();
  if (registered) managed();

  const Handle lm = platform::kHkeyLocalMachine, cu = platform::kHkeyCurrentUser;
  const std::u16string consolelock = u"SOFTWARE\\Policies\\Microsoft\\Power\\PowerSettings\\0e796bdb-100d-47d6-a2d5-f7d2daa51f51";
  const std::u16string desktop_policy = u"SOFTWARE\\Policies\\Microsoft\\Windows\\Control Panel\\Desktop";
  const std::u16string device_power = u"SOFTWARE\\Microsoft\\PolicyManager\\current\\device\\Power";
  const struct {
    Handle root;
    const std::u16string& key;
    const char16_t* name;
  } presence[] = {
      {lm, consolelock, u"ACSettingIndex"},
      {lm, consolelock, u"DCSettingIndex"},
      {cu, consolelock, u"ACSettingIndex"},
      {cu, consolelock, u"DCSettingIndex"},
      {cu, desktop_policy, u"ScreenSaveActive"},
      {cu, desktop_policy, u"ScreenSaverIsSecure"},
      {cu, desktop_policy, u"ScreenSaveTimeOut"},
      {lm, device_power, u"RequirePasswordWhenComputerWakesOnBattery"},
      {lm, device_power, u"RequirePasswordWhenComputerWakesPluggedIn"},
  };
  // For these entries, the mere presence of the value marks the device as managed, whatever its
  // content.
  for (const auto& p : presence) {
    if (read_policy(p.root, p.key, p.name)) managed();
  }
  // The value must be a REG_DWORD of exactly 4 bytes, otherwise the guard fails.
  auto dword = [](const RegValue& v) {
    if (v.type != platform::kRegDword || v.data.size() != 4) guard_failed();
    std::uint32_t n = 0;
    std::memcpy(&n, v.data.data(), 4);
    return n;
  };
  const struct {
    const char16_t* key;
    const char16_t* name;
  } timeouts[] = {
      {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", u"InactivityTimeoutSecs"},
      {u"SOFTWARE\\Microsoft\\PolicyManager\\current\\device\\DeviceLock", u"MaxInactivityTimeDeviceLock"},
  };
  for (const auto& t : timeouts) {
    // A nonzero inactivity timeout from either policy counts as managed, while zero is allowed.
    if (auto v = read_policy(lm, t.key, t.name); v && dword(*v) != 0) managed();
  }
  // AllowDomainDelayLock set to 0 means managed and 1 is allowed. Any other value fails the guard.
  if (auto v = read_policy(lm, u"SOFTWARE\\Policies\\Microsoft\\Windows\\System", u"AllowDomainDelayLock")) {
    const std::uint32_t allow = dword(*v);
    if (allow > 1) guard_failed();
    if (allow == 0) managed();
  }
  return signin_user_context(token_sid, console);
}

std::optional<WindowsSigninSettings::RegValue> WindowsSigninSettings::read_policy(Handle root,
                                                                                 const std::u16string& key,
                                                                                 const std::u16string& name) {
  // Returns nullopt when the key or value is missing, including when it disappears between the
  // size probe and the read. Any other error, a size over 65,536 bytes, or a second read larger
  // than the buffer fails the guard.
  Key opened(*registry_);
  const std::int32_t rc = registry_->RegOpenKeyExW(root, key, 0, platform::kKeyQueryValue | platform::kKeyWow6464Key,
                                                   opened.out());
  if (rc == platform::kErrorFileNotFound) return std::nullopt;
  if (rc != platform::kErrorSuccess) guard_failed();
  RegValue value;
  std::uint32_t size = 0;
  std::int32_t q = registry_->RegQueryValueExW(opened.get(), name, &value.type, nullptr, &size);
  if (q == platform::kErrorFileNotFound) return std::nullopt;
  if (q != platform::kErrorSuccess || size > 65536) guard_failed();
  std::string data(size, '\0');
  q = registry_->RegQueryValueExW(opened.get(), name, &value.type, reinterpret_cast<std::uint8_t*>(data.data()),
                                  &size);
  if (q == platform::kErrorFileNotFound) return std::nullopt;
  if (q != platform::kErrorSuccess || size > data.size()) guard_failed();
  data.resize(size);
  value.data = std::move(data);
  return value;
}

std::string WindowsSigninSettings::active_scheme() {
  load();
  return power_->active_scheme();
}

Json WindowsSigninSettings::read_delay() {
  load();
  // A missing key or value, data longer than 4 bytes (more data) or a non-DWORD type gives
  // SIGNIN_UNSUPPORTED with status 409. Other registry errors become SigninNativeError carrying
  // the call name and code.
  Key key(*registry_);
  const std::int32_t rc = registry_->RegOpenKeyExW(platform::kHkeyCurrentUser, kDesktopKey, 0,
                                                   platform::kKeyQueryValue | platform::kKeyWow6464Key, key.out());
  if (rc == platform::kErrorFileNotFound) throw SigninSettingsError("SIGNIN_UNSUPPORTED", 409);
  if (rc != platform::kErrorSuccess) throw SigninNativeError("RegOpenKeyExW", static_cast<std::uint32_t>(rc));
  std::uint32_t type = 0;
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  const std::int32_t q =
      registry_->RegQueryValueExW(key.get(), kDelayValue, &type, reinterpret_cast<std::uint8_t*>(&value), &size);
  if (q == platform::kErrorFileNotFound || q == platform::kErrorMoreData) {
    throw SigninSettingsError("SIGNIN_UNSUPPORTED", 409);
  }
  if (q != platform::kErrorSuccess) throw SigninNativeError("RegQueryValueExW", static_cast<std::uint32_t>(q));
  if (type != platform::kRegDword || size != sizeof value) throw SigninSettingsError("SIGNIN_UNSUPPORTED", 409);
  return value;
}

void WindowsSigninSettings::write_delay(std::uint32_t value) {
  load();
  Key key(*registry_);
  const std::int32_t rc = registry_->RegOpenKeyExW(
      platform::kHkeyCurrentUser, kDesktopKey, 0,
      platform::kKeyQueryValue | platform::kKeySetValue | platform::kKeyWow6464Key, key.out());
  if (rc == platform::kErrorFileNotFound) throw SigninSettingsError("SIGNIN_UNSUPPORTED", 409);
  if (rc != platform::kErrorSuccess) throw SigninNativeError("RegOpenKeyExW", static_cast<std::uint32_t>(rc));
  // The value is never created: it must still exist as a number.
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // The size-only query makes sure the value exists as a 4-byte DWORD before it is overwritten.
  const std::int32_t q = registry_->RegQueryValueExW(key.get(), kDelayValue, &type, nullptr, &size);
  if (q == platform::kErrorFileNotFound) throw SigninSettingsError("SIGNIN_UNSUPPORTED", 409);
  if (q != platform::kErrorSuccess) throw SigninNativeError("RegQueryValueExW", static_cast<std::uint32_t>(q));
  if (type != platform::kRegDword || size != sizeof value) throw SigninSettingsError("SIGNIN_UNSUPPORTED", 409);
  const std::int32_t s = registry_->RegSetValueExW(key.get(), kDelayValue, platform::kRegDword,
                                                   reinterpret_cast<const std::uint8_t*>(&value), sizeof value);
  if (s != platform::kErrorSuccess) throw SigninNativeError("RegSetValueExW", static_cast<std::uint32_t>(s));
}

Json WindowsSigninSettings::read_resume(const std::string& scheme, const std::string& source) {
  load();
  // Both resume reads and writes go through the display-idle helper, using the scheme's
  // CONSOLELOCK setting with no subgroup.
  return power_->read_value(scheme, source, SUB_NONE, CONSOLELOCK);
}

void WindowsSigninSettings::write_resume(const std::string& scheme, const std::string& source, std::uint32_t value) {
  load();
  power_->write_value(scheme, source, value, SUB_NONE, CONSOLELOCK);
}

void WindowsSigninSettings::apply_scheme(const std::string& scheme) {
  // Only confirms that the scheme is still active. Nothing is written here.
  if (active_scheme() != scheme) throw SigninSettingsError("SIGNIN_STALE");
}

std::shared_ptr<SigninSettingsLayer> make_windows_signin_settings() {
  return std::make_shared<WindowsSigninSettings>();
}

}  // namespace talvex::desktop

#include "desktop/windows_settings.h"

namespace talvex::desktop {

void use_signin_components(BrokerComponentFactories& factories) {
  // Each backup folder gets its own controller, which is built from the folder alone.
  factories.signin_settings = [](const std::filesystem::path& folder) {
    return std::make_shared<SigninSettingsController>(folder);
  };
  factories.windows_settings = [] { return std::make_shared<WindowsSettings>(); };
}

}  // namespace talvex::desktop
