// Forwarding of the input interface to user32 and kernel32.
#include <windows.h>

#include <vector>

#include "platform/input_api.h"

namespace talvex::platform {
namespace {

// These checks stop the build if the interface's size constants differ from the native INPUT and
// LASTINPUTINFO records, because callers' size and cbSize values reach Windows unchanged.
static_assert(sizeof(INPUT) == kInputSize);
static_assert(sizeof(LASTINPUTINFO) == kLastInputInfoSize);

// Holds the Windows error of the most recent forwarded call made on this thread. last_error()
// reads it, so calls on other threads cannot replace it.
thread_local std::uint32_t t_last_error = 0;

// Must run right after the native call, before any other Windows call can change the thread's
// error value.
void capture_error() { t_last_error = ::GetLastError(); }

using SetThreadDpiAwarenessContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);

// Copies only the union member that matches the type. Any other type yields a record that is zero
// apart from its type field.
INPUT to_native(const InputRecord& record) {
  INPUT native{};
  native.type = record.type;
  if (record.type == kInputMouse) {
    native.mi.dx = record.mi.dx;
    native.mi.dy = record.mi.dy;
    native.mi.mouseData = record.mi.mouseData;
    native.mi.dwFlags = record.mi.dwFlags;
    native.mi.time = record.mi.time;
    native.mi.dwExtraInfo = static_cast<ULONG_PTR>(record.mi.dwExtraInfo);
  } else if (record.type == kInputKeyboard) {
    native.ki.wVk = record.ki.wVk;
    native.ki.wScan = record.ki.wScan;
    native.ki.dwFlags = record.ki.dwFlags;
    native.ki.time = record.ki.time;
    native.ki.dwExtraInfo = static_cast<ULONG_PTR>(record.ki.dwExtraInfo);
  }
  return native;
}

class WindowsInput : public InputApi {
 public:
  // Looks the function up at run time. When user32 lacks it, the pointer stays null,
  // HasSetThreadDpiAwarenessContext reports false and the setter returns 0.
  explicit WindowsInput(HMODULE user32) {
    set_dpi_ = reinterpret_cast<SetThreadDpiAwarenessContextFn>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "SetThreadDpiAwarenessContext")));
  }

  // Converts every record into one contiguous native array and sends it in a single call. The
  // result is the count of events Windows inserted, and inputs must hold count records.
  std::uint32_t SendInput(std::uint32_t count, const InputRecord* inputs, int size) override {
    std::vector<INPUT> natives;
    natives.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) natives.push_back(to_native(inputs[i]));
    const UINT sent = ::SendInput(count, natives.data(), size);
    capture_error();
    return sent;
  }

  int GetSystemMetrics(int index) override {
    const int value = ::GetSystemMetrics(index);
    capture_error();
    return value;
  }

  bool HasSetThreadDpiAwarenessContext() override { return set_dpi_ != nullptr; }

  DpiAwarenessContext SetThreadDpiAwarenessContext(DpiAwarenessContext context) override {
    // Returns 0 without updating the saved error when the function is absent.
    if (set_dpi_ == nullptr) return 0;
    const DPI_AWARENESS_CONTEXT previous =
        set_dpi_(reinterpret_cast<DPI_AWARENESS_CONTEXT>(context));
    capture_error();
    return reinterpret_cast<DpiAwarenessContext>(previous);
  }

  // Only cbSize is read from the caller. dwTime is written back only on success, so after a
  // failure it keeps its old value.
  bool GetLastInputInfo(LastInputInfo* info) override {
    LASTINPUTINFO native{};
    native.cbSize = info->cbSize;
    const BOOL ok = ::GetLastInputInfo(&native);
    capture_error();
    if (ok) info->dwTime = native.dwTime;
    return ok != FALSE;
  }

  // This call and GetCurrentProcessId do not capture an error, so last_error() still reports the
  // previous forwarded call.
  std::uint32_t GetTickCount() override { return ::GetTickCount(); }

  std::uint32_t GetCurrentProcessId() override { return ::GetCurrentProcessId(); }

  bool ProcessIdToSessionId(std::uint32_t process_id, std::uint32_t* session_id) override {
    DWORD session = 0;
    const BOOL ok = ::ProcessIdToSessionId(process_id, &session);
    capture_error();
    // On failure, session_id is left unchanged.
    if (ok) *session_id = session;
    return ok != FALSE;
  }

  Handle WindowFromPoint(Point point) override {
    const HWND window = ::WindowFromPoint(POINT{point.x, point.y});
    capture_error();
    return reinterpret_cast<Handle>(window);
  }

  Handle GetAncestor(Handle window, std::uint32_t flags) override {
    const HWND ancestor = ::GetAncestor(reinterpret_cast<HWND>(window), flags);
    capture_error();
    return reinterpret_cast<Handle>(ancestor);
  }

  std::uint32_t last_error() override { return t_last_error; }

 private:
  SetThreadDpiAwarenessContextFn set_dpi_ = nullptr;
};

}  // namespace

// Returns null when user32 cannot be loaded. Otherwise the module is used only to resolve one
// function and is not freed here.
std::shared_ptr<InputApi> open_input_api() {
  HMODULE user32 = ::LoadLibraryW(L"user32.dll");
  if (user32 == nullptr) return nullptr;
  return std::make_shared<WindowsInput>(user32);
}

}  // namespace talvex::platform
