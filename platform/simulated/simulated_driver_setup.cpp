/*
 * Provides simulated named mutexes and simulated device creation for driver setup. A mutex name
 * becomes a lock file under the machine's kernel folder, and `flock` on that file decides
 * ownership. A device-info list lives only in this object's memory until registration. The
 * expected order is SetupDiCreateDeviceInfoList, SetupDiCreateDeviceInfoW (which assigns a
 * ROOT\NAME\nnnn id), SetupDiSetDeviceRegistryPropertyW (which sets hardware ids), then
 * SetupDiCallClassInstaller, which appends the device to the state's "devices" section with a null
 * driver key. Each entry point checks `fault_for` before doing any work.
 */
#include "platform/simulated/simulated_driver_setup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/simulated/simulated_driver.h"
#include "platform/simulated/simulated_windows.h"

namespace talvex::sim {
namespace {

constexpr std::uint32_t kErrorInvalidName = 123;             // ERROR_INVALID_NAME
constexpr std::uint32_t kErrorNotOwner = 288;                // ERROR_NOT_OWNER
constexpr std::uint32_t kErrorInvalidUserBuffer = 0x6F8;     // ERROR_INVALID_USER_BUFFER
constexpr std::uint32_t kErrorDevinstAlreadyExists = 0xE0000207;  // ERROR_DEVINST_ALREADY_EXISTS
constexpr std::uint32_t kErrorInvalidDeviceName = 0xE0000205;     // ERROR_INVALID_DEVINST_NAME

fs::path machine_folder(SimulatedPc& pc) { return pc.files_folder(); }

}  // namespace

// Each backslash-separated part of the name becomes one folder level; for example "Global\Talvex"
// maps to kernel/Global/Talvex.lock.
fs::path simulated_mutex_file(const fs::path& machine, const std::string& name) {
  fs::path file = machine / "kernel";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find('\\', start);
    const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty, "." or ".." part, or a '/' inside a part, makes the name invalid, so a file can
    // only be made below "kernel". A doubled or trailing backslash yields an empty part and is
    // rejected.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) return {};
    file /= part;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // ".lock" is appended to the whole text rather than replacing an extension, so a name like "a.b"
  // keeps its dot.
  return file.string() + ".lock";
}

// Closing a descriptor drops any `flock` it holds, so every handle still open here releases its
// lock.
SimulatedNamedMutex::~SimulatedNamedMutex() {
  for (auto& [handle, entry] : handles_) ::close(entry.fd);
}

platform::Handle SimulatedNamedMutex::CreateMutexW(bool initial_owner, const std::u16string& wide_name) {
  const std::string name = platform::utf16_to_utf8(wide_name);
  if (auto error = pc_->fault_for("CreateMutexW")) {
    last_error_.set(*error);
    pc_->journal(Json{{"call", "CreateMutexW"}, {"name", name}, {"error", *error}});
    return 0;
  }
  // An empty path marks an invalid name and is reported as error 123.
  const fs::path file = simulated_mutex_file(machine_folder(*pc_), name);
  std::uint32_t error = 0;
  int fd = -1;
  if (file.empty()) {
    error = kErrorInvalidName;
  } else {
    std::error_code ec;
    // A failed folder creation is not reported here; the `open` below then fails and gives access
    // denied.
    fs::create_directories(file.parent_path(), ec);
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) error = kErrorAccessDenied;
  }
  bool owned = false;
  if (fd >= 0) {
    // The non-blocking exclusive lock both probes and takes ownership. A caller that did not ask
    // for ownership releases it at once but still keeps the handle.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      owned = initial_owner;
      if (!initial_owner) ::flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
      // When another descriptor holds the lock, the handle is still returned, unowned, with
      // "already exists" as its last error. If the file exists but nobody holds the lock, the
      // first branch runs instead and the error stays 0.
      error = platform::kErrorAlreadyExists;
    } else {
      ::close(fd);
      fd = -1;
      error = kErrorAccessDenied;
    }
  }
  pc_->journal(Json{{"call", "CreateMutexW"}, {"name", name}, {"error", error}});
  // The last error is set even on success (to 0 or "already exists"), because callers read it to
  // tell a new mutex from an existing one.
  last_error_.set(error);
  if (fd < 0) return 0;
  std::lock_guard guard(mutex_);
  // Handles advance in steps of 4 from `counter_`.
  const platform::Handle handle = counter_ += 4;
  handles_[handle] = Entry{fd, owned};
  return handle;
}

bool SimulatedNamedMutex::ReleaseMutex(platform::Handle handle) {
  std::lock_guard guard(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    last_error_.set(kErrorInvalidHandle);
    return false;
  }
  // Only a handle that took the lock, through `initial_owner`, can release it.
  if (!it->second.owned) {
    last_error_.set(kErrorNotOwner);
    return false;
  }
  ::flock(it->second.fd, LOCK_UN);
  it->second.owned = false;
  return true;
}

bool SimulatedNamedMutex::CloseHandle(platform::Handle handle) {
  std::lock_guard guard(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    last_error_.set(kErrorInvalidHandle);
    return false;
  }
  // A mutex closed while owned is abandoned: the lock goes with the descriptor.
  ::close(it->second.fd);
  handles_.erase(it);
  return true;
}

platform::Handle SimulatedDeviceCreation::SetupDiCreateDeviceInfoList(const platform::Guid& class_guid) {
  if (auto error = pc_->fault_for("SetupDiCreateDeviceInfoList")) {
    last_error_.set(*error);
    return platform::kInvalidHandleValue;
  }
  // Only the display device class is accepted.
  if (!(class_guid == platform::kGuidDevClassDisplay)) {
    last_error_.set(kErrorInvalidParameter);
    return platform::kInvalidHandleValue;
  }
  std::lock_guard guard(mutex_);
  const platform::Handle handle = counter_ += 4;
  lists_[handle] = List{};
  return handle;
}

// `DevInst` is a 1-based index into the list's devices; 0 and values past the end are rejected.
// Callers hold `mutex_` while they use the returned pointer.
SimulatedDeviceCreation::Created* SimulatedDeviceCreation::created(platform::Handle set,
                                                                   const platform::DevInfoData* data) {
  auto list = lists_.find(set);
  if (list == lists_.end()) {
    last_error_.set(kErrorInvalidHandle);
    return nullptr;
  }
  if (data == nullptr || data->cbSize != platform::kDevInfoDataSize || data->DevInst == 0 ||
      data->DevInst > list->second.devices.size()) {
    last_error_.set(kErrorInvalidUserBuffer);
    return nullptr;
  }
  return &list->second.devices[data->DevInst - 1];
}

bool SimulatedDeviceCreation::SetupDiCreateDeviceInfoW(platform::Handle set, const std::u16string& wide_name,
                                                       const platform::Guid& class_guid, const std::u16string&,
                                                       std::uint32_t flags, platform::DevInfoData* data) {
  if (auto error = pc_->fault_for("SetupDiCreateDeviceInfoW")) {
    last_error_.set(*error);
    return false;
  }
  // The name is upper-cased, and the state's ids are upper-cased when compared, so id clashes
  // ignore case.
  const std::string name = ascii_upper(platform::utf16_to_utf8(wide_name));
  if (name.empty() || name.find('\\') != std::string::npos || (flags & platform::kDicdGenerateId) == 0) {
    // Only a generated root-enumerated id is modelled.
    last_error_.set(kErrorInvalidDeviceName);
    return false;
  }
  const Json devices = pc_->state().value("devices", Json::array());
  std::lock_guard guard(mutex_);
  auto list = lists_.find(set);
  if (list == lists_.end()) {
    last_error_.set(kErrorInvalidHandle);
    return false;
  }
  if (data == nullptr || data->cbSize != platform::kDevInfoDataSize) {
    last_error_.set(kErrorInvalidUserBuffer);
    return false;
  }
  std::string id;
  // This takes the first free four-digit suffix across both the present devices and this list's
  // unregistered ones. For example, with ROOT\MTTVDD\0000 present, "mttvdd" gets ROOT\MTTVDD\0001.
  for (int n = 0;; ++n) {
    char number[16];
    std::snprintf(number, sizeof number, "%04d", n);
    id = "ROOT\\" + name + "\\" + number;
    bool taken = false;
    for (const Json& device : devices) taken = taken || ascii_upper(device.value("instance_id", "")) == id;
    for (const Created& c : list->second.devices) taken = taken || c.instance_id == id;
    if (!taken) break;
  }
  // A new entry starts with no hardware ids and unregistered.
  list->second.devices.push_back(Created{name, id, {}, false});
  data->ClassGuid = class_guid;
  // The returned `DevInst` is the new entry's 1-based position.
  data->DevInst = static_cast<std::uint32_t>(list->second.devices.size());
  return true;
}

bool SimulatedDeviceCreation::SetupDiSetDeviceRegistryPropertyW(platform::Handle set, platform::DevInfoData* data,
                                                                std::uint32_t property, const std::uint8_t* buffer,
                                                                std::uint32_t size) {
  if (auto error = pc_->fault_for("SetupDiSetDeviceRegistryPropertyW")) {
    last_error_.set(*error);
    return false;
  }
  std::lock_guard guard(mutex_);
  Created* device = created(set, data);
  if (device == nullptr) return false;
  // Only the hardware-id property is supported, and the byte count must be even because the text
  // is UTF-16.
  if (property != platform::kSpdrpHardwareId || buffer == nullptr || size % 2 != 0) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  // A multi-string: texts each ended by a NUL, the whole ended by one more.
  std::u16string text(size / 2, u'\0');
  std::copy(buffer, buffer + size, reinterpret_cast<std::uint8_t*>(text.data()));
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(u'\0', start);
    // Parsing stops at the first empty text (the closing NUL) or at an unterminated tail. For
    // example, "A\0B\0\0" gives ["A", "B"].
    if (end == std::u16string::npos || end == start) break;
    ids.push_back(platform::utf16_to_utf8(text.substr(start, end - start)));
    start = end + 1;
  }
  // Each call replaces the ids set by any earlier call.
  device->hardware_ids = std::move(ids);
  return true;
}

bool SimulatedDeviceCreation::SetupDiCallClassInstaller(std::uint32_t function, platform::Handle set,
                                                        platform::DevInfoData* data) {
  if (auto error = pc_->fault_for("SetupDiCallClassInstaller")) {
    last_error_.set(*error);
    return false;
  }
  std::lock_guard guard(mutex_);
  Created* device = created(set, data);
  if (device == nullptr) return false;
  // Registration happens once per entry; a second call, or any other installer function, fails.
  if (function != platform::kDifRegisterDevice || device->registered) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  bool exists = false;
  // The presence check and the append run inside the same `update` callback, so the device is
  // added only when no present device already has its id.
  pc_->update([&](Json& state) {
    if (!state.contains("devices")) state["devices"] = Json::array();
    for (const Json& present : state["devices"]) {
      exists = exists || ascii_upper(present.value("instance_id", "")) == device->instance_id;
    }
    if (exists) return;
    // A null driver key leaves the device with no class key, and therefore with no INF bound to
    // it.
    state["devices"].push_back(
        Json{{"instance_id", device->instance_id}, {"hardware_ids", device->hardware_ids}, {"driver_key", nullptr}});
  });
  // On a clash the entry stays unregistered, so a retry with the same id fails the same way.
  if (exists) {
    last_error_.set(kErrorDevinstAlreadyExists);
    return false;
  }
  device->registered = true;
  pc_->journal(Json{{"call", "SetupDiCallClassInstaller"}, {"function", function},
                    {"instance_id", device->instance_id}});
  return true;
}

bool SimulatedDeviceCreation::SetupDiGetDeviceInstanceIdW(platform::Handle set, const platform::DevInfoData& data,
                                                          char16_t* buffer, std::uint32_t size,
                                                          std::uint32_t* required) {
  std::lock_guard guard(mutex_);
  Created* device = created(set, &data);
  if (device == nullptr) return false;
  return copy_instance_id(device->instance_id, buffer, size, required, last_error_);
}

bool SimulatedDeviceCreation::SetupDiDestroyDeviceInfoList(platform::Handle set) {
  std::lock_guard guard(mutex_);
  // Destroying a list discards its unregistered entries; devices already registered stay in the
  // state.
  if (lists_.erase(set) == 0) {
    last_error_.set(kErrorInvalidHandle);
    return false;
  }
  return true;
}

std::size_t SimulatedDeviceCreation::live_lists() {
  std::lock_guard guard(mutex_);
  return lists_.size();
}

}  // namespace talvex::sim

namespace talvex::platform {

// Both services share the one `SimulatedPc` from `SimulatedPc::shared()`.
DriverSetupServices open_driver_setup() {
  const auto pc = sim::SimulatedPc::shared();
  return {std::make_shared<sim::SimulatedNamedMutex>(pc), std::make_shared<sim::SimulatedDeviceCreation>(pc)};
}

}  // namespace talvex::platform
