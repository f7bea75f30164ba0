// Conversions between the seams' setupapi types and the Windows ones, shared by the
// forwarding forms that call setupapi.
#pragma once

#include <windows.h>
// setupapi.h needs the types of windows.h first.
#include <setupapi.h>

#include <cstring>

#include "platform/display_devices.h"

namespace talvex::platform::setupapi {

static_assert(sizeof(SP_DEVINFO_DATA) == kDevInfoDataSize);

inline GUID win(const Guid& g) {
  GUID out{};
  out.Data1 = g.Data1;
  out.Data2 = g.Data2;
  out.Data3 = g.Data3;
  std::memcpy(out.Data4, g.Data4, 8);
  return out;
}

inline SP_DEVINFO_DATA win(const DevInfoData& d) {
  SP_DEVINFO_DATA out{};
  out.cbSize = d.cbSize;
  out.ClassGuid = win(d.ClassGuid);
  out.DevInst = d.DevInst;
  out.Reserved = d.Reserved;
  return out;
}

// What setupapi wrote back into an SP_DEVINFO_DATA (cbSize stays the caller's).
inline void ours(const SP_DEVINFO_DATA& native, DevInfoData* data) {
  data->ClassGuid = {native.ClassGuid.Data1, native.ClassGuid.Data2, native.ClassGuid.Data3, {}};
  std::memcpy(data->ClassGuid.Data4, native.ClassGuid.Data4, 8);
  data->DevInst = native.DevInst;
  data->Reserved = native.Reserved;
}

// SetupDiGetDeviceInstanceIdW, its last error kept in `error`.
inline bool instance_id(Handle set, const DevInfoData& data, char16_t* buffer, std::uint32_t size,
                        std::uint32_t* required, DWORD& error) {
  SP_DEVINFO_DATA native = win(data);
  DWORD needed = 0;
  const BOOL ok = ::SetupDiGetDeviceInstanceIdW(reinterpret_cast<HDEVINFO>(set), &native,
                                                reinterpret_cast<PWSTR>(buffer), size, &needed);
  error = ::GetLastError();
  *required = needed;
  return ok != FALSE;
}

}  // namespace talvex::platform::setupapi
