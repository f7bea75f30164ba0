// Forwarding of the sign-in guard's identity calls to ntdll, kernel32, advapi32, wtsapi32,
// netapi32 and mdmregistration. The libraries are loaded when the calls are opened; the
// cloud-join and management functions are looked up by name, as older headers lack them.
#include <windows.h>
#include <lm.h>
#include <wtsapi32.h>

#include "platform/windows/library.h"
#include "platform/identity.h"

namespace talvex::platform {
namespace {

// Every reinterpret_cast between char16_t and wchar_t strings below relies on this size equality.
static_assert(sizeof(char16_t) == sizeof(wchar_t));

thread_local std::uint32_t t_last_error = 0;

void capture_error() { t_last_error = ::GetLastError(); }

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
using WtsQueryFn = BOOL(WINAPI*)(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*);
using WtsFreeFn = void(WINAPI*)(PVOID);
using NetJoinFn = NET_API_STATUS(WINAPI*)(LPCWSTR, LPWSTR*, PNETSETUP_JOIN_STATUS);
using NetFreeFn = NET_API_STATUS(WINAPI*)(LPVOID);
using AadJoinFn = HRESULT(WINAPI*)(LPCWSTR, void**);
using AadFreeFn = void(WINAPI*)(void*);
using MdmRegisteredFn = HRESULT(WINAPI*)(BOOL*, DWORD, LPWSTR);

class WindowsIdentity : public Identity {
 public:
  // The three Library members are declared before the function pointers, so each library is loaded
  // before its functions are looked up in this initializer list.
  WindowsIdentity()
      : wtsapi32_(L"wtsapi32.dll"), netapi32_(L"netapi32.dll"), mdm_(L"mdmregistration.dll"),
        query_(wtsapi32_.function<WtsQueryFn>("WTSQuerySessionInformationW")),
        free_(wtsapi32_.function<WtsFreeFn>("WTSFreeMemory")),
        join_(netapi32_.function<NetJoinFn>("NetGetJoinInformation")),
        net_free_(netapi32_.function<NetFreeFn>("NetApiBufferFree")),
        aad_(netapi32_.function<AadJoinFn>("NetGetAadJoinInformation")),
        aad_free_(netapi32_.function<AadFreeFn>("NetFreeAadJoinInformation")),
        registered_(mdm_.function<MdmRegisteredFn>("IsDeviceRegisteredWithManagement")) {
    // ntdll is present in every Windows process, so GetModuleHandleW finds it without loading it.
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll"); ntdll != nullptr) {
      version_ = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    }
  }
  // The methods below call the pointers without checking them. open_identity therefore hands out
  // only instances for which this check passed.
  bool complete() const {
    return version_ && query_ && free_ && join_ && net_free_ && aad_ && aad_free_ && registered_;
  }

  std::int32_t RtlGetVersion(OsVersionInfoEx* info) override {
    OSVERSIONINFOEXW native{};
    // Windows reads the size field to know which struct version to fill. Only four fields are
    // copied back, and the result is an NTSTATUS code where 0 means success.
    native.dwOSVersionInfoSize = sizeof native;
    const LONG status = version_(&native);
    info->dwMajorVersion = native.dwMajorVersion;
    info->dwMinorVersion = native.dwMinorVersion;
    info->dwBuildNumber = native.dwBuildNumber;
    info->wProductType = native.wProductType;
    return status;
  }
  std::uint32_t WTSGetActiveConsoleSessionId() override { return ::WTSGetActiveConsoleSessionId(); }
  std::uint32_t GetCurrentProcessId() override { return ::GetCurrentProcessId(); }
  bool ProcessIdToSessionId(std::uint32_t process_id, std::uint32_t* session_id) override {
    DWORD session = 0;
    const BOOL ok = ::ProcessIdToSessionId(process_id, &session);
    capture_error();
    *session_id = session;
    return ok != FALSE;
  }
  bool WTSQuerySessionInformationW(std::uint32_t session_id, std::uint32_t info_class, char16_t** buffer,
                                   std::uint32_t* bytes_returned) override {
    LPWSTR text = nullptr;
    DWORD bytes = 0;
    // Queries the local server. The text Windows allocates must be released with WTSFreeMemory,
    // and bytes counts the whole buffer.
    const BOOL ok = query_(WTS_CURRENT_SERVER_HANDLE, session_id, static_cast<WTS_INFO_CLASS>(info_class), &text,
                           &bytes);
    capture_error();
    *buffer = reinterpret_cast<char16_t*>(text);
    *bytes_returned = bytes;
    return ok != FALSE;
  }
  void WTSFreeMemory(void* memory) override { free_(memory); }
  bool OpenProcessToken(std::uint32_t desired_access, Handle* token) override {
    HANDLE opened = nullptr;
    // Opens a token of the current process. The caller owns the handle and closes it with
    // CloseHandle.
    const BOOL ok = ::OpenProcessToken(::GetCurrentProcess(), desired_access, &opened);
    capture_error();
    *token = reinterpret_cast<Handle>(opened);
    return ok != FALSE;
  }
  bool GetTokenInformation(Handle token, int info_class, void* buffer, std::uint32_t length,
                           std::uint32_t* return_length) override {
    DWORD returned = 0;
    // When length is too small the call fails but still reports the required length, so callers
    // can ask once for the size and then again with a buffer of that size.
    const BOOL ok = ::GetTokenInformation(reinterpret_cast<HANDLE>(token), static_cast<TOKEN_INFORMATION_CLASS>(info_class),
                                          buffer, length, &returned);
    capture_error();
    *return_length = returned;
    return ok != FALSE;
  }
  bool CloseHandle(Handle handle) override {
    const BOOL ok = ::CloseHandle(reinterpret_cast<HANDLE>(handle));
    capture_error();
    return ok != FALSE;
  }
  // Expects the buffer that GetTokenInformation filled for the token-user class. The SID pointer
  // returned points into that buffer and is valid only while the buffer lives.
  const void* TokenUserSid(const void* token_user) override {
    return static_cast<const TOKEN_USER*>(token_user)->User.Sid;
  }
  std::uint32_t GetLengthSid(const void* sid) override { return ::GetLengthSid(const_cast<PSID>(sid)); }
  bool LookupAccountNameW(const std::u16string& account_name, void* sid, std::uint32_t* sid_size, char16_t* domain,
                          std::uint32_t* domain_size, std::uint32_t* use) override {
    // Both sizes are in-out values. If either buffer is too small the call fails and they are
    // updated to the sizes needed. The lookup runs on the local machine.
    DWORD sid_bytes = *sid_size;
    DWORD domain_chars = *domain_size;
    SID_NAME_USE name_use{};
    const BOOL ok = ::LookupAccountNameW(nullptr, reinterpret_cast<LPCWSTR>(account_name.c_str()), sid, &sid_bytes,
                                         reinterpret_cast<LPWSTR>(domain), &domain_chars, &name_use);
    capture_error();
    *sid_size = sid_bytes;
    *domain_size = domain_chars;
    *use = static_cast<std::uint32_t>(name_use);
    return ok != FALSE;
  }
  bool EqualSid(const void* a, const void* b) override {
    return ::EqualSid(const_cast<PSID>(a), const_cast<PSID>(b)) != FALSE;
  }
  std::uint32_t NetGetJoinInformation(char16_t** name_buffer, std::uint32_t* status) override {
    LPWSTR name = nullptr;
    NETSETUP_JOIN_STATUS join = NetSetupUnknownStatus;
    // The name is allocated by netapi32 and released with NetApiBufferFree. The result is a
    // NET_API_STATUS where 0 means success, and last_error is not updated.
    const NET_API_STATUS rc = join_(nullptr, &name, &join);
    *name_buffer = reinterpret_cast<char16_t*>(name);
    *status = static_cast<std::uint32_t>(join);
    return rc;
  }
  std::uint32_t NetApiBufferFree(void* buffer) override { return net_free_(buffer); }
  // Whatever is returned in info is released with NetFreeAadJoinInformation.
  std::int32_t NetGetAadJoinInformation(void** info) override { return aad_(nullptr, info); }
  void NetFreeAadJoinInformation(void* info) override { aad_free_(info); }
  std::int32_t IsDeviceRegisteredWithManagement(bool* registered) override {
    BOOL is_registered = FALSE;
    // Only the registration flag is requested; no buffer for the management URL is passed.
    const HRESULT hr = registered_(&is_registered, 0, nullptr);
    *registered = is_registered != FALSE;
    return hr;
  }
  std::uint32_t last_error() override { return t_last_error; }

 private:
  Library wtsapi32_;
  Library netapi32_;
  Library mdm_;
  // This is the only pointer set in the constructor body, so it needs a null default for complete
  // to test when ntdll lacks the function.
  RtlGetVersionFn version_ = nullptr;
  WtsQueryFn query_;
  WtsFreeFn free_;
  NetJoinFn join_;
  NetFreeFn net_free_;
  AadJoinFn aad_;
  AadFreeFn aad_free_;
  MdmRegisteredFn registered_;
};

}  // namespace

std::shared_ptr<Identity> open_identity() {
  auto identity = std::make_shared<WindowsIdentity>();
  // Returns null when any function is missing, so callers must handle a missing identity service.
  if (!identity->complete()) return nullptr;
  return identity;
}

}  // namespace talvex::platform
