// Forwarding of the driver helper's named mutex to kernel32 and its device creation to
// setupapi.
#include <memory>

#include "platform/driver_setup.h"
#include "platform/windows/setupapi_types.h"

namespace talvex::platform {
namespace {

using setupapi::ours;
using setupapi::win;

const WCHAR* wide(const std::u16string& text) { return reinterpret_cast<const WCHAR*>(text.c_str()); }

class WindowsNamedMutex : public NamedMutexApi {
 public:
  // The error is read even on success because Windows reports an already existing name through
  // GetLastError. Callers use last_error to tell whether the mutex is new or an existing one was
  // opened.
  Handle CreateMutexW(bool initial_owner, const std::u16string& name) override {
    const HANDLE mutex = ::CreateMutexW(nullptr, initial_owner ? TRUE : FALSE, wide(name));
    error_ = ::GetLastError();
    return reinterpret_cast<Handle>(mutex);
  }
  // Fails when the calling thread does not own the mutex. The error then explains why.
  bool ReleaseMutex(Handle mutex) override {
    const BOOL ok = ::ReleaseMutex(reinterpret_cast<HANDLE>(mutex));
    error_ = ::GetLastError();
    return ok != FALSE;
  }
  bool CloseHandle(Handle handle) override {
    const BOOL ok = ::CloseHandle(reinterpret_cast<HANDLE>(handle));
    error_ = ::GetLastError();
    return ok != FALSE;
  }
  std::uint32_t last_error() override { return error_; }

 private:
  // The helper is single-threaded: the error belongs to its last call.
  DWORD error_ = 0;
};

class WindowsDeviceCreation : public DeviceCreationApi {
 public:
  Handle SetupDiCreateDeviceInfoList(const Guid& class_guid) override {
    const GUID guid = win(class_guid);
    // No machine name is given, so the list is local. The raw HDEVINFO, including any failure
    // value, is returned as an opaque Handle.
    const HDEVINFO set = ::SetupDiCreateDeviceInfoList(&guid, nullptr);
    error_ = ::GetLastError();
    return reinterpret_cast<Handle>(set);
  }
  bool SetupDiCreateDeviceInfoW(Handle set, const std::u16string& name, const Guid& class_guid,
                                const std::u16string& description, std::uint32_t flags, DevInfoData* data) override {
    const GUID guid = win(class_guid);
    // The caller's struct goes in so its size field reaches Windows. It is copied back whether or
    // not the call succeeds, so the caller checks the result before using it.
    SP_DEVINFO_DATA native = win(*data);
    const BOOL ok = ::SetupDiCreateDeviceInfoW(reinterpret_cast<HDEVINFO>(set), wide(name), &guid,
                                               wide(description), nullptr, flags, &native);
    error_ = ::GetLastError();
    ours(native, data);
    return ok != FALSE;
  }
  bool SetupDiSetDeviceRegistryPropertyW(Handle set, DevInfoData* data, std::uint32_t property,
                                         const std::uint8_t* buffer, std::uint32_t size) override {
    // The property bytes pass through unchanged, and size counts bytes, not characters.
    SP_DEVINFO_DATA native = win(*data);
    const BOOL ok =
        ::SetupDiSetDeviceRegistryPropertyW(reinterpret_cast<HDEVINFO>(set), &native, property, buffer, size);
    error_ = ::GetLastError();
    ours(native, data);
    return ok != FALSE;
  }
  bool SetupDiCallClassInstaller(std::uint32_t function, Handle set, DevInfoData* data) override {
    SP_DEVINFO_DATA native = win(*data);
    // function is passed as a class-installer code. The updated device data is copied back after
    // the call.
    const BOOL ok = ::SetupDiCallClassInstaller(function, reinterpret_cast<HDEVINFO>(set), &native);
    error_ = ::GetLastError();
    ours(native, data);
    return ok != FALSE;
  }
  bool SetupDiGetDeviceInstanceIdW(Handle set, const DevInfoData& data, char16_t* buffer, std::uint32_t size,
                                   std::uint32_t* required) override {
    return setupapi::instance_id(set, data, buffer, size, required, error_);
  }
  bool SetupDiDestroyDeviceInfoList(Handle set) override {
    const BOOL ok = ::SetupDiDestroyDeviceInfoList(reinterpret_cast<HDEVINFO>(set));
    error_ = ::GetLastError();
    return ok != FALSE;
  }
  std::uint32_t last_error() override { return error_; }

 private:
  // Kept per instance rather than per thread. Each call overwrites it, including successful ones.
  DWORD error_ = 0;
};

}  // namespace

DriverSetupServices open_driver_setup() {
  // Each service gets its own instance and error slot.
  return {std::make_shared<WindowsNamedMutex>(), std::make_shared<WindowsDeviceCreation>()};
}

}  // namespace talvex::platform
