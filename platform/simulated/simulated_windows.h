// The simulated PC's top-level windows, session and input desktop.
//
// The document's "desktop" section (every member optional):
//   windows         top-level windows, top of the z-order first: {hwnd (integer above 0),
//                   title, pid, image (the process's image path, or null when the process
//                   cannot be opened), visible, minimized, cloaked (null: the attribute
//                   cannot be read), rect {x, y, width, height} in physical pixels (null:
//                   GetWindowRect fails), frame (the DWM extended frame bounds; absent: the
//                   rect, null: unavailable)}
//   foreground      hwnd of the foreground window, 0 for none
//   session         "unlocked", "locked" or "unreadable" (the session flags say unknown)
//   wtsapi32        false: the library is missing
//   input_desktop   name of the input desktop, or null when it cannot be opened
//   input_desktop_error  the error OpenInputDesktop then gives (default 5)
//   thread_desktop  name of every thread's desktop (default "Default")
// and the top-level "os_version" {major, minor, build} (default 10.0.19045).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_pc.h"
#include "platform/windows_api.h"

namespace talvex::sim {

inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr std::int32_t kEInvalidArg = static_cast<std::int32_t>(0x80070057);

// Checks the "desktop" section and "os_version"; throws SimulatedStateError.
void validate_desktop_section(const Json& state);

// A window of the document, with the defaults of absent members filled in.
Json normalized_window(const Json& window);

// Looks windows up by handle in the document they came from.
class WindowTable {
 public:
  explicit WindowTable(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  // The window's entry in the freshest document, with the document that holds it.
  std::pair<std::shared_ptr<const Json>, const Json*> find(platform::Handle window);
  std::shared_ptr<const Json> document() { return pc_->shared_state(); }

 private:
  std::shared_ptr<SimulatedPc> pc_;
  std::mutex mutex_;
  std::shared_ptr<const Json> indexed_;
  std::unordered_map<platform::Handle, const Json*> index_;
};

class SimulatedWindowManager : public platform::WindowManager {
 public:
  explicit SimulatedWindowManager(std::shared_ptr<SimulatedPc> pc) : pc_(pc), table_(pc) {}
  bool EnumWindows(const platform::WindowEnumProc& proc) override;
  bool IsWindowVisible(platform::Handle window) override;
  bool IsIconic(platform::Handle window) override;
  platform::Handle GetForegroundWindow() override;
  bool GetWindowRect(platform::Handle window, platform::Rect* rect) override;
  int GetWindowTextW(platform::Handle window, char16_t* buffer, int max_count) override;
  std::uint32_t GetWindowThreadProcessId(platform::Handle window,
                                         std::uint32_t* process_id) override;
  void SetLastError(std::uint32_t error) override { last_error_.set(error); }
  std::uint32_t last_error() override { return last_error_.get(); }

 private:
  bool fail(std::string_view call);
  const Json* window_or_error(platform::Handle window, std::shared_ptr<const Json>& holder);

  std::shared_ptr<SimulatedPc> pc_;
  WindowTable table_;
  ThreadLastError last_error_;
};

class SimulatedDwm : public platform::Dwm {
 public:
  explicit SimulatedDwm(std::shared_ptr<SimulatedPc> pc) : pc_(pc), table_(pc) {}
  std::int32_t DwmGetWindowAttribute(platform::Handle window, std::uint32_t attribute, void* value,
                                     std::uint32_t size) override;

 private:
  std::shared_ptr<SimulatedPc> pc_;
  WindowTable table_;
};

// Input desktop handles and session buffers of this process, counted while they live.
class SimulatedDesktopSession : public platform::DesktopSession {
 public:
  explicit SimulatedDesktopSession(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  platform::Handle OpenInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) override;
  bool CloseDesktop(platform::Handle desktop) override;
  platform::Handle GetThreadDesktop(std::uint32_t thread_id) override;
  bool GetUserObjectInformationW(platform::Handle object, int index, void* info,
                                 std::uint32_t length, std::uint32_t* length_needed) override;
  std::uint32_t GetCurrentThreadId() override;
  bool HasWtsApi() override;
  bool WTSQuerySessionInformationW(platform::Handle server, std::uint32_t session_id,
                                   std::uint32_t info_class, void** buffer,
                                   std::uint32_t* bytes_returned) override;
  void WTSFreeMemory(void* memory) override;
  std::int32_t RtlGetVersion(platform::OsVersionInfo* info) override;
  std::uint32_t last_error() override { return last_error_.get(); }

  std::size_t live_desktops();
  std::size_t live_session_buffers();

  // The handle GetThreadDesktop answers for every thread.
  static constexpr platform::Handle kThreadDesktop = 0x2A0;
  // Size of the session information the simulated wtsapi32 returns (WTSINFOEXW).
  static constexpr std::uint32_t kSessionInfoExSize = 232;

 protected:
  bool fail(std::string_view call);
  // Hands out a session buffer as wtsapi32 would; WTSFreeMemory releases it.
  void* allocate_session_buffer(std::size_t bytes);

  std::shared_ptr<SimulatedPc> pc_;
  ThreadLastError last_error_;

 private:
  std::mutex mutex_;
  platform::Handle counter_ = 0x2000;
  std::unordered_map<platform::Handle, std::u16string> desktops_;  // open input desktops
  std::unordered_map<void*, std::unique_ptr<std::uint8_t[]>> buffers_;
};

// Process handles of this process, counted while they live.
class SimulatedProcesses : public platform::Processes {
 public:
  explicit SimulatedProcesses(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  platform::Handle OpenProcess(std::uint32_t access, bool inherit, std::uint32_t process_id) override;
  bool QueryFullProcessImageNameW(platform::Handle process, std::uint32_t flags, char16_t* exe_name,
                                  std::uint32_t* size) override;
  bool CloseHandle(platform::Handle object) override;
  std::uint32_t last_error() override { return last_error_.get(); }

  std::size_t live_processes();

 private:
  bool fail(std::string_view call);

  std::shared_ptr<SimulatedPc> pc_;
  ThreadLastError last_error_;
  std::mutex mutex_;
  platform::Handle counter_ = 0x3000;
  std::unordered_map<platform::Handle, std::u16string> processes_;  // handle: image path
};

platform::WindowServices simulated_window_services(std::shared_ptr<SimulatedPc> pc);

}  // namespace talvex::sim
