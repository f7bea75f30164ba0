// The data-directory lock on Windows: a byte-range lock on byte 0 of the lock file, held
// through one open handle. It is the Windows form of DirectoryLock (common/files.h).
#pragma once

#include <filesystem>
#include <optional>

namespace talvex::windows {

struct InstanceLockResult;

class InstanceLock {
 public:
  // Opens the file (sharing read and write, creating it when missing, never truncating),
  // locks byte 0 exclusively without waiting and writes the one byte "0" into a file that
  // is still empty.
  static InstanceLockResult acquire(const std::filesystem::path& lock_file);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Unlocks and closes the handle; harmless when already released.
  void release() noexcept;
  bool held() const noexcept { return handle_ != nullptr; }

 private:
  explicit InstanceLock(void* handle) noexcept : handle_(handle) {}
  void* handle_ = nullptr;  // HANDLE; null when released
};

// Outcome of one acquire: the lock when taken, else the Windows error of the step that
// failed (ERROR_LOCK_VIOLATION when another holder has it).
struct InstanceLockResult {
  std::optional<InstanceLock> lock;
  unsigned long last_error = 0;
};

}  // namespace talvex::windows
