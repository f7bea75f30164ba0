// Forwarding of the power-scheme interface to powrprof and kernel32.
#include <windows.h>
#include <powrprof.h>

#include "platform/power_scheme.h"

namespace talvex::platform {
namespace {

// Guid pointers are reinterpreted as GUID in place, which needs identical layouts. This check
// guards only the size.
static_assert(sizeof(GUID) == sizeof(Guid));

const GUID* win(const Guid* guid) { return reinterpret_cast<const GUID*>(guid); }

class WindowsPowerScheme : public PowerScheme {
 public:
  // Windows allocates the returned GUID and the pointer is passed back as is, for the caller to
  // free through LocalFree. *active is written whatever the status, and it stays null if Windows
  // wrote nothing.
  std::uint32_t PowerGetActiveScheme(Guid** active) override {
    GUID* scheme = nullptr;
    // Each powrprof call gets null as its first argument, the reserved root power key.
    const DWORD status = ::PowerGetActiveScheme(nullptr, &scheme);
    *active = reinterpret_cast<Guid*>(scheme);
    return status;
  }
  // The status is the Windows error code unchanged, with 0 for success. *value is copied back on
  // every path, so it is 0 unless Windows stored a value.
  std::uint32_t PowerReadACValueIndex(const Guid* scheme, const Guid* subgroup, const Guid* setting,
                                      std::uint32_t* value) override {
    DWORD v = 0;
    const DWORD status = ::PowerReadACValueIndex(nullptr, win(scheme), win(subgroup), win(setting), &v);
    *value = v;
    return status;
  }
  std::uint32_t PowerReadDCValueIndex(const Guid* scheme, const Guid* subgroup, const Guid* setting,
                                      std::uint32_t* value) override {
    DWORD v = 0;
    const DWORD status = ::PowerReadDCValueIndex(nullptr, win(scheme), win(subgroup), win(setting), &v);
    *value = v;
    return status;
  }
  // This writes the value into the stored scheme. The running system applies it only after the
  // scheme is made active again through PowerSetActiveScheme.
  std::uint32_t PowerWriteACValueIndex(const Guid* scheme, const Guid* subgroup, const Guid* setting,
                                       std::uint32_t value) override {
    return ::PowerWriteACValueIndex(nullptr, win(scheme), win(subgroup), win(setting), value);
  }
  std::uint32_t PowerWriteDCValueIndex(const Guid* scheme, const Guid* subgroup, const Guid* setting,
                                       std::uint32_t value) override {
    return ::PowerWriteDCValueIndex(nullptr, win(scheme), win(subgroup), win(setting), value);
  }
  std::uint32_t PowerSetActiveScheme(const Guid* scheme) override {
    return ::PowerSetActiveScheme(nullptr, win(scheme));
  }
  // Frees memory returned by PowerGetActiveScheme, such as the active scheme GUID.
  void* LocalFree(void* memory) override { return ::LocalFree(memory); }
  // Flags pass straight through. The result is the previous execution state, or 0 on failure.
  std::uint32_t SetThreadExecutionState(std::uint32_t flags) override {
    return ::SetThreadExecutionState(static_cast<EXECUTION_STATE>(flags));
  }
};

}  // namespace

std::shared_ptr<PowerScheme> open_power_scheme() { return std::make_shared<WindowsPowerScheme>(); }

}  // namespace talvex::platform
