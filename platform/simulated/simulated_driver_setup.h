// The simulated PC's named mutexes and device creation behind platform::NamedMutexApi and
// platform::DeviceCreationApi.
//
// A named mutex is a file kernel/<name with \ as folder separators>.lock in the machine's
// folder, held with a non-waiting flock: CreateMutexW with initial ownership takes the lock,
// or answers a handle with error 183 when another handle holds it (without owning it, as
// Windows does); ReleaseMutex unlocks; CloseHandle closes. Journal: {"call": "CreateMutexW",
// "name", "error"}. Fault: "CreateMutexW".
//
// Device creation keeps the new device in its list until DIF_REGISTERDEVICE adds it to the
// document's "devices" section, {"instance_id": "ROOT\<NAME>\NNNN" (the first free number),
// "hardware_ids", "driver_key": null}; destroying the list drops an unregistered one. Journal:
// {"call": "SetupDiCallClassInstaller", "function", "instance_id"}. Faults:
// "SetupDiCreateDeviceInfoList", "SetupDiCreateDeviceInfoW",
// "SetupDiSetDeviceRegistryPropertyW", "SetupDiCallClassInstaller".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/driver_setup.h"
#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_pc.h"

namespace talvex::sim {

// The lock file of a named mutex in the machine's folder.
fs::path simulated_mutex_file(const fs::path& machine_folder, const std::string& name);

class SimulatedNamedMutex : public platform::NamedMutexApi {
 public:
  explicit SimulatedNamedMutex(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  ~SimulatedNamedMutex() override;
  platform::Handle CreateMutexW(bool initial_owner, const std::u16string& name) override;
  bool ReleaseMutex(platform::Handle mutex) override;
  bool CloseHandle(platform::Handle handle) override;
  std::uint32_t last_error() override { return last_error_.get(); }

 private:
  struct Entry {
    int fd = -1;
    bool owned = false;
  };
  std::shared_ptr<SimulatedPc> pc_;
  ThreadLastError last_error_;
  std::mutex mutex_;
  platform::Handle counter_ = 0x9000;
  std::map<platform::Handle, Entry> handles_;
};

class SimulatedDeviceCreation : public platform::DeviceCreationApi {
 public:
  explicit SimulatedDeviceCreation(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  platform::Handle SetupDiCreateDeviceInfoList(const platform::Guid& class_guid) override;
  bool SetupDiCreateDeviceInfoW(platform::Handle set, const std::u16string& name, const platform::Guid& class_guid,
                                const std::u16string& description, std::uint32_t flags,
                                platform::DevInfoData* data) override;
  bool SetupDiSetDeviceRegistryPropertyW(platform::Handle set, platform::DevInfoData* data, std::uint32_t property,
                                         const std::uint8_t* buffer, std::uint32_t size) override;
  bool SetupDiCallClassInstaller(std::uint32_t function, platform::Handle set, platform::DevInfoData* data) override;
  bool SetupDiGetDeviceInstanceIdW(platform::Handle set, const platform::DevInfoData& data, char16_t* buffer,
                                   std::uint32_t size, std::uint32_t* required) override;
  bool SetupDiDestroyDeviceInfoList(platform::Handle set) override;
  std::uint32_t last_error() override { return last_error_.get(); }

  std::size_t live_lists();

 private:
  struct Created {
    std::string name;  // the root-enumerated device name
    std::string instance_id;
    std::vector<std::string> hardware_ids;
    bool registered = false;
  };
  struct List {
    std::vector<Created> devices;
  };
  // The list's device of `data`, or null with the last error set.
  Created* created(platform::Handle set, const platform::DevInfoData* data);

  std::shared_ptr<SimulatedPc> pc_;
  ThreadLastError last_error_;
  std::mutex mutex_;
  platform::Handle counter_ = 0xA000;
  std::map<platform::Handle, List> lists_;
};

}  // namespace talvex::sim
