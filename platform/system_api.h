// The kernel32, advapi32 and user32 calls of the platform adapter's device status and cursor
// samples, one method per Windows call: host name, account, ticks, the registry and the
// cursor.
//
// As in display.h: methods return what the Windows call returns and make no decisions; the
// calling thread's Windows last error is captured right after each call and read with
// last_error(). Buffers are the caller's, sized by the caller, exactly as Windows takes them.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/display.h"
#include "platform/input_api.h"

namespace talvex::platform {

inline constexpr int kComputerNameDnsHostname = 1;  // ComputerNameDnsHostname

// kernel32 and advapi32: the machine's name, the process's account and the tick count.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // *size: the buffer's capacity in UTF-16 code units on entry; on success the code units
  // written without the terminator, on ERROR_MORE_DATA the size needed with it.
  virtual bool GetComputerNameExW(int name_type, char16_t* buffer, std::uint32_t* size) = 0;
  // *size: the capacity on entry; on success the code units written with the terminator, on
  // ERROR_INSUFFICIENT_BUFFER the size needed.
  virtual bool GetUserNameW(char16_t* buffer, std::uint32_t* size) = 0;
  virtual std::uint64_t GetTickCount64() = 0;
  virtual std::uint32_t last_error() = 0;
};

// HKEY: a pointer-sized value; the predefined roots are these pseudo-handles.
inline constexpr Handle kHkeyCurrentUser = 0x80000001;   // HKEY_CURRENT_USER
inline constexpr Handle kHkeyLocalMachine = 0x80000002;  // HKEY_LOCAL_MACHINE
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;  // KEY_QUERY_VALUE
inline constexpr std::uint32_t kKeySetValue = 0x0002;    // KEY_SET_VALUE
inline constexpr std::uint32_t kKeyWow6464Key = 0x0100;  // KEY_WOW64_64KEY
inline constexpr std::uint32_t kRegDword = 4;            // REG_DWORD
inline constexpr std::uint32_t kKeyRead = 0x20019;       // KEY_READ
inline constexpr std::uint32_t kRegSz = 1;               // REG_SZ
inline constexpr std::uint32_t kRegExpandSz = 2;         // REG_EXPAND_SZ
inline constexpr std::int32_t kErrorSuccess = 0;
inline constexpr std::int32_t kErrorFileNotFound = 2;
inline constexpr std::int32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kRegOptionNonVolatile = 0;      // REG_OPTION_NON_VOLATILE
inline constexpr std::uint32_t kRegCreatedNewKey = 1;          // REG_CREATED_NEW_KEY
inline constexpr std::uint32_t kRegOpenedExistingKey = 2;      // REG_OPENED_EXISTING_KEY

// advapi32 registry reads. Each call answers its Windows error number (0 is ERROR_SUCCESS),
// as the registry functions do instead of setting the last error.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual std::int32_t RegOpenKeyExW(Handle key, const std::u16string& sub_key,
                                     std::uint32_t options, std::uint32_t sam_desired,
                                     Handle* result) = 0;
  // `data` may be null to ask for the type and size only; *data_size is the buffer's size in
  // bytes on entry and the value's size on return.
  virtual std::int32_t RegQueryValueExW(Handle key, const std::u16string& value_name,
                                        std::uint32_t* type, std::uint8_t* data,
                                        std::uint32_t* data_size) = 0;
  virtual std::int32_t RegCloseKey(Handle key) = 0;
  // RegSetValueExW(key, name, 0, type, data, size).
  virtual std::int32_t RegSetValueExW(Handle key, const std::u16string& value_name, std::uint32_t type,
                                      const std::uint8_t* data, std::uint32_t data_size) = 0;
  // RegCreateKeyExW(key, sub_key, 0, NULL, options, sam_desired, NULL, result, disposition).
  virtual std::int32_t RegCreateKeyExW(Handle key, const std::u16string& sub_key, std::uint32_t options,
                                       std::uint32_t sam_desired, Handle* result, std::uint32_t* disposition) = 0;
};

// An open key, closed with RegCloseKey when it goes.
class OpenRegistryKey {
 public:
  OpenRegistryKey(Registry& registry, Handle key) : registry_(registry), key_(key) {}
  OpenRegistryKey(const OpenRegistryKey&) = delete;
  OpenRegistryKey& operator=(const OpenRegistryKey&) = delete;
  ~OpenRegistryKey() { registry_.RegCloseKey(key_); }
  Handle get() const { return key_; }

 private:
  Registry& registry_;
  Handle key_;
};

inline constexpr std::uint32_t kCursorShowing = 0x1;     // CURSOR_SHOWING
inline constexpr std::uint32_t kCursorSuppressed = 0x2;  // CURSOR_SUPPRESSED

struct CursorInfo {  // CURSORINFO
  std::uint32_t cbSize = 0;
  std::uint32_t flags = 0;
  Handle hCursor = 0;
  Point ptScreenPos;
};
// sizeof(CURSORINFO).
inline constexpr std::uint32_t kCursorInfoSize = sizeof(void*) == 8 ? 24 : 20;

// user32 as the cursor reader loads it.
class CursorApi {
 public:
  virtual ~CursorApi() = default;
  // info->cbSize must be set by the caller. The position is in the calling thread's DPI
  // awareness.
  virtual bool GetCursorInfo(CursorInfo* info) = 0;
  // Whether user32 exports SetThreadDpiAwarenessContext.
  virtual bool HasSetThreadDpiAwarenessContext() = 0;
  // The previous context, or 0 when the call failed.
  virtual DpiAwarenessContext SetThreadDpiAwarenessContext(DpiAwarenessContext context) = 0;
  virtual std::uint32_t last_error() = 0;
};

struct SystemServices {
  std::shared_ptr<SystemInfo> info;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<CursorApi> cursor;
};

// The machine's system services: kernel32, advapi32 and user32 on Windows, the simulated PC
// elsewhere (which throws when its folder is unusable).
SystemServices open_system_services();

}  // namespace talvex::platform
