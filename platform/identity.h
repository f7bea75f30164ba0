// The identity, join and management calls of the sign-in preferences guard, one method per
// Windows call: the console and process sessions and the session's account names
// (wtsapi32, kernel32), the process token's user and account SIDs (advapi32), the domain
// and cloud-directory joins (netapi32), device-management enrolment (mdmregistration) and the
// product type (ntdll's RtlGetVersion with the extended structure).
//
// As in display.h: methods return what the Windows call returns and make no decisions; the
// calling thread's last error is captured right after each call and read with last_error().
// Buffers the system allocates are released with the matching free call by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/display.h"
#include "platform/windows_api.h"

namespace talvex::platform {

inline constexpr std::uint32_t kWtsUserName = 5;      // WTSUserName
inline constexpr std::uint32_t kWtsDomainName = 7;    // WTSDomainName
inline constexpr std::uint32_t kTokenQuery = 0x0008;  // TOKEN_QUERY
inline constexpr int kTokenUser = 1;                  // TokenUser
inline constexpr std::uint32_t kNetSetupUnknownStatus = 0;
inline constexpr std::uint32_t kNetSetupUnjoined = 1;
inline constexpr std::uint32_t kNetSetupWorkgroupName = 2;
inline constexpr std::uint32_t kNetSetupDomainName = 3;
inline constexpr std::uint8_t kVerNtWorkstation = 1;  // VER_NT_WORKSTATION
inline constexpr std::uint8_t kVerNtServer = 3;       // VER_NT_SERVER

// The members of RTL_OSVERSIONINFOEXW the guard reads.
struct OsVersionInfoEx : OsVersionInfo {
  std::uint8_t wProductType = 0;
};

class Identity {
 public:
  virtual ~Identity() = default;
  // NTSTATUS, 0 on success.
  virtual std::int32_t RtlGetVersion(OsVersionInfoEx* info) = 0;
  // 0xFFFFFFFF when there is no console session.
  virtual std::uint32_t WTSGetActiveConsoleSessionId() = 0;
  virtual std::uint32_t GetCurrentProcessId() = 0;
  virtual bool ProcessIdToSessionId(std::uint32_t process_id, std::uint32_t* session_id) = 0;
  // WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, class, buffer, bytes):
  // *buffer is a UTF-16 text of the system, released with WTSFreeMemory.
  virtual bool WTSQuerySessionInformationW(std::uint32_t session_id, std::uint32_t info_class,
                                           char16_t** buffer, std::uint32_t* bytes_returned) = 0;
  virtual void WTSFreeMemory(void* memory) = 0;
  // OpenProcessToken(GetCurrentProcess(), desired, token).
  virtual bool OpenProcessToken(std::uint32_t desired_access, Handle* token) = 0;
  virtual bool GetTokenInformation(Handle token, int info_class, void* buffer, std::uint32_t length,
                                   std::uint32_t* return_length) = 0;
  virtual bool CloseHandle(Handle handle) = 0;
  // The SID inside a TOKEN_USER buffer (its User.Sid member).
  virtual const void* TokenUserSid(const void* token_user) = 0;
  virtual std::uint32_t GetLengthSid(const void* sid) = 0;
  // *sid_size and *domain_size: capacities on entry (bytes, characters); on
  // ERROR_INSUFFICIENT_BUFFER the sizes needed.
  virtual bool LookupAccountNameW(const std::u16string& account_name, void* sid, std::uint32_t* sid_size,
                                  char16_t* domain, std::uint32_t* domain_size, std::uint32_t* use) = 0;
  virtual bool EqualSid(const void* a, const void* b) = 0;
  // NET_API_STATUS; *name_buffer released with NetApiBufferFree.
  virtual std::uint32_t NetGetJoinInformation(char16_t** name_buffer, std::uint32_t* status) = 0;
  virtual std::uint32_t NetApiBufferFree(void* buffer) = 0;
  // HRESULT (S_OK or S_FALSE on success); *info null when the device is not cloud-joined,
  // else released with NetFreeAadJoinInformation.
  virtual std::int32_t NetGetAadJoinInformation(void** info) = 0;
  virtual void NetFreeAadJoinInformation(void* info) = 0;
  // HRESULT.
  virtual std::int32_t IsDeviceRegisteredWithManagement(bool* registered) = 0;
  virtual std::uint32_t last_error() = 0;
};

// The machine's identity calls (the simulated PC off Windows); null when one of the
// libraries or functions cannot be loaded.
std::shared_ptr<Identity> open_identity();

}  // namespace talvex::platform
