// The user32 and kernel32 calls of mouse and keyboard injection and of the input context,
// one method per Windows call.
//
// As in display.h: methods return what the Windows call returns and make no decisions; the
// calling thread's Windows last error is captured right after each call and read with
// last_error().
#pragma once

#include <cstdint>
#include <memory>

#include "platform/display.h"

namespace talvex::platform {

inline constexpr std::uint32_t kInputMouse = 0;     // INPUT_MOUSE
inline constexpr std::uint32_t kInputKeyboard = 1;  // INPUT_KEYBOARD

inline constexpr std::uint32_t kMouseEventMove = 0x0001;        // MOUSEEVENTF_MOVE
inline constexpr std::uint32_t kMouseEventLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseEventLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseEventRightDown = 0x0008;
inline constexpr std::uint32_t kMouseEventRightUp = 0x0010;
inline constexpr std::uint32_t kMouseEventMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseEventMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseEventWheel = 0x0800;       // MOUSEEVENTF_WHEEL
inline constexpr std::uint32_t kMouseEventHWheel = 0x1000;      // MOUSEEVENTF_HWHEEL
inline constexpr std::uint32_t kMouseEventVirtualDesk = 0x4000;  // MOUSEEVENTF_VIRTUALDESK
inline constexpr std::uint32_t kMouseEventAbsolute = 0x8000;    // MOUSEEVENTF_ABSOLUTE

inline constexpr std::uint32_t kKeyEventExtendedKey = 0x0001;  // KEYEVENTF_EXTENDEDKEY
inline constexpr std::uint32_t kKeyEventKeyUp = 0x0002;        // KEYEVENTF_KEYUP
inline constexpr std::uint32_t kKeyEventUnicode = 0x0004;      // KEYEVENTF_UNICODE

inline constexpr int kSmXVirtualScreen = 76;   // SM_XVIRTUALSCREEN
inline constexpr int kSmYVirtualScreen = 77;   // SM_YVIRTUALSCREEN
inline constexpr int kSmCxVirtualScreen = 78;  // SM_CXVIRTUALSCREEN
inline constexpr int kSmCyVirtualScreen = 79;  // SM_CYVIRTUALSCREEN

inline constexpr std::uint32_t kGaRoot = 2;  // GA_ROOT

struct MouseInput {  // MOUSEINPUT
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouseData = 0;
  std::uint32_t dwFlags = 0;
  std::uint32_t time = 0;
  std::uintptr_t dwExtraInfo = 0;
};

struct KeybdInput {  // KEYBDINPUT
  std::uint16_t wVk = 0;
  std::uint16_t wScan = 0;
  std::uint32_t dwFlags = 0;
  std::uint32_t time = 0;
  std::uintptr_t dwExtraInfo = 0;
};

// INPUT: `mi` is read when type is kInputMouse, `ki` when kInputKeyboard (a union on Windows).
struct InputRecord {
  std::uint32_t type = 0;
  MouseInput mi;
  KeybdInput ki;
};
// sizeof(INPUT), the cbSize SendInput expects.
inline constexpr int kInputSize = sizeof(void*) == 8 ? 40 : 28;

struct LastInputInfo {  // LASTINPUTINFO
  std::uint32_t cbSize = 0;
  std::uint32_t dwTime = 0;
};
inline constexpr std::uint32_t kLastInputInfoSize = 8;

struct Point {  // POINT
  std::int32_t x = 0;
  std::int32_t y = 0;
};

class InputApi {
 public:
  virtual ~InputApi() = default;
  // The number of events inserted into the input stream.
  virtual std::uint32_t SendInput(std::uint32_t count, const InputRecord* inputs, int size) = 0;
  // In the calling thread's DPI awareness, as Windows answers it.
  virtual int GetSystemMetrics(int index) = 0;
  // Whether user32 exports SetThreadDpiAwarenessContext.
  virtual bool HasSetThreadDpiAwarenessContext() = 0;
  // The previous context, or 0 when the call failed.
  virtual DpiAwarenessContext SetThreadDpiAwarenessContext(DpiAwarenessContext context) = 0;
  // info->cbSize must be set by the caller.
  virtual bool GetLastInputInfo(LastInputInfo* info) = 0;
  virtual std::uint32_t GetTickCount() = 0;
  virtual std::uint32_t GetCurrentProcessId() = 0;
  virtual bool ProcessIdToSessionId(std::uint32_t process_id, std::uint32_t* session_id) = 0;
  virtual Handle WindowFromPoint(Point point) = 0;
  virtual Handle GetAncestor(Handle window, std::uint32_t flags) = 0;
  virtual std::uint32_t last_error() = 0;
};

// The machine's input calls: user32 and kernel32 on Windows, the simulated PC elsewhere.
// Null when user32 cannot be loaded; the simulated PC throws when its folder is unusable.
std::shared_ptr<InputApi> open_input_api();

}  // namespace talvex::platform
