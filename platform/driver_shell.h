// The shell32 and kernel32 calls of the virtual display feature, one method per Windows call:
// the elevated start of the driver helper and the wait for it, the known folders, the
// Windows folder and the administrator test. Methods return what the call returns and decide
// nothing; the calling thread's last error is read with last_error() right after a call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/display.h"

#include "platform/guid.h"
#include "platform/process.h"  // the wait results (kWaitObject0, kWaitFailed)

namespace talvex::platform {

inline constexpr std::uint32_t kSeeMaskNoCloseProcess = 0x00000040;  // SEE_MASK_NOCLOSEPROCESS
inline constexpr std::uint32_t kSeeMaskNoAsyncFlag = 0x00000100;     // SEE_MASK_NOASYNC
inline constexpr int kSwHide = 0;                                    // SW_HIDE
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;               // INFINITE
inline constexpr std::uint32_t kErrorCancelled = 1223;               // ERROR_CANCELLED

// The members of SHELLEXECUTEINFOW the driver helper's start uses.
struct DriverShellExecuteInfo {
  std::uint32_t fMask = 0;
  std::u16string lpVerb;
  std::u16string lpFile;
  std::u16string lpParameters;
  std::u16string lpDirectory;
  int nShow = kSwHide;
  std::intptr_t hInstApp = 0;  // out
  Handle hProcess = 0;         // out, with SEE_MASK_NOCLOSEPROCESS
};

// A KNOWNFOLDERID is a GUID.
using KnownFolderId = Guid;

// FOLDERID_LocalAppData f1b32785-6fba-4fcf-9d55-7b8e7f157091.
inline constexpr KnownFolderId kFolderIdLocalAppData{
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
// FOLDERID_ProgramFiles 905e63b6-c1bf-494e-b29c-65b732d3d21a.
inline constexpr KnownFolderId kFolderIdProgramFiles{
    0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}};


class DriverShell {
 public:
  virtual ~DriverShell() = default;
  virtual bool ShellExecuteExW(DriverShellExecuteInfo* info) = 0;
  virtual std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds) = 0;
  virtual bool CloseHandle(Handle handle) = 0;
  // The HRESULT (0 is S_OK); *path receives a text the caller frees with CoTaskMemFree.
  virtual std::int32_t SHGetKnownFolderPath(const KnownFolderId& id, std::uint32_t flags,
                                            Handle token, char16_t** path) = 0;
  virtual void CoTaskMemFree(void* memory) = 0;
  // Characters copied without the terminator, the size needed when the buffer is too
  // small, or 0 on failure.
  virtual std::uint32_t GetWindowsDirectoryW(char16_t* buffer, std::uint32_t size) = 0;
  virtual bool IsUserAnAdmin() = 0;
  virtual std::uint32_t last_error() = 0;
};

// The machine's shell: shell32 and kernel32 on Windows, the simulated PC elsewhere.
std::shared_ptr<DriverShell> open_driver_shell();

}  // namespace talvex::platform
