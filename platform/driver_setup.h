// The elevated driver helper's kernel32 named mutex and its setupapi creation of a root
// device, one method per Windows call. Methods return what the call returns and decide
// nothing; the calling thread's last error is read with last_error() right after a call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/display_devices.h"

namespace talvex::platform {

inline constexpr std::uint32_t kErrorAlreadyExists = 183;  // ERROR_ALREADY_EXISTS
inline constexpr std::uint32_t kDicdGenerateId = 1;        // DICD_GENERATE_ID
inline constexpr std::uint32_t kDifRegisterDevice = 25;    // DIF_REGISTERDEVICE

// kernel32's named mutexes.
class NamedMutexApi {
 public:
  virtual ~NamedMutexApi() = default;
  // CreateMutexW(NULL, initial_owner, name): the handle, or 0 on failure. A handle with the
  // last error 183 opened an existing mutex without owning it.
  virtual Handle CreateMutexW(bool initial_owner, const std::u16string& name) = 0;
  virtual bool ReleaseMutex(Handle mutex) = 0;
  virtual bool CloseHandle(Handle handle) = 0;
  virtual std::uint32_t last_error() = 0;
};

// setupapi's creation and registration of a device.
class DeviceCreationApi {
 public:
  virtual ~DeviceCreationApi() = default;
  // SetupDiCreateDeviceInfoList(class, NULL); kInvalidHandleValue on failure.
  virtual Handle SetupDiCreateDeviceInfoList(const Guid& class_guid) = 0;
  // SetupDiCreateDeviceInfoW(set, name, class, description, NULL, flags, data); data->cbSize
  // must be set by the caller.
  virtual bool SetupDiCreateDeviceInfoW(Handle set, const std::u16string& name, const Guid& class_guid,
                                        const std::u16string& description, std::uint32_t flags,
                                        DevInfoData* data) = 0;
  virtual bool SetupDiSetDeviceRegistryPropertyW(Handle set, DevInfoData* data, std::uint32_t property,
                                                 const std::uint8_t* buffer, std::uint32_t size) = 0;
  virtual bool SetupDiCallClassInstaller(std::uint32_t function, Handle set, DevInfoData* data) = 0;
  virtual bool SetupDiGetDeviceInstanceIdW(Handle set, const DevInfoData& data, char16_t* buffer,
                                           std::uint32_t size, std::uint32_t* required) = 0;
  virtual bool SetupDiDestroyDeviceInfoList(Handle set) = 0;
  virtual std::uint32_t last_error() = 0;
};

struct DriverSetupServices {
  std::shared_ptr<NamedMutexApi> mutexes;
  std::shared_ptr<DeviceCreationApi> devices;
};

// The machine's kernel32 and setupapi (the simulated PC off Windows).
DriverSetupServices open_driver_setup();

}  // namespace talvex::platform
