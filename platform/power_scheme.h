// The power-scheme calls of the display idle policy, one method per Windows call: powrprof's
// active scheme and AC/DC value indexes (always with a null root key), kernel32's LocalFree
// and SetThreadExecutionState.
//
// As in display.h: methods return what the Windows call returns (the power functions a
// Windows error code, 0 for success) and make no decisions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/guid.h"

namespace talvex::platform {


inline constexpr std::uint32_t kEsDisplayRequired = 0x00000002;  // ES_DISPLAY_REQUIRED

class PowerScheme {
 public:
  virtual ~PowerScheme() = default;
  // PowerGetActiveScheme(NULL, active): *active is memory of the system, released with
  // LocalFree.
  virtual std::uint32_t PowerGetActiveScheme(Guid** active) = 0;
  virtual std::uint32_t PowerReadACValueIndex(const Guid* scheme, const Guid* subgroup,
                                              const Guid* setting, std::uint32_t* value) = 0;
  virtual std::uint32_t PowerReadDCValueIndex(const Guid* scheme, const Guid* subgroup,
                                              const Guid* setting, std::uint32_t* value) = 0;
  virtual std::uint32_t PowerWriteACValueIndex(const Guid* scheme, const Guid* subgroup,
                                               const Guid* setting, std::uint32_t value) = 0;
  virtual std::uint32_t PowerWriteDCValueIndex(const Guid* scheme, const Guid* subgroup,
                                               const Guid* setting, std::uint32_t value) = 0;
  virtual std::uint32_t PowerSetActiveScheme(const Guid* scheme) = 0;
  // Null on success, the memory itself on failure.
  virtual void* LocalFree(void* memory) = 0;
  // The previous state, 0 on failure.
  virtual std::uint32_t SetThreadExecutionState(std::uint32_t flags) = 0;
};

// powrprof and kernel32 of this machine (the simulated PC off Windows); null when either
// library cannot be loaded.
std::shared_ptr<PowerScheme> open_power_scheme();

}  // namespace talvex::platform
