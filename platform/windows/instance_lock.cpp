/*
 * Takes a single-instance lock on a file. acquire opens or creates the file, locks byte 0
 * exclusively without waiting, and writes a marker byte into a still-empty file before handing the
 * lock back. From the moment the file opens, the lock object owns the handle. release, the
 * destructor and move assignment each unlock byte 0 and close the handle once, and a moved-from
 * lock holds null and releases nothing.
 */
#include "platform/windows/instance_lock.h"

#include <windows.h>

#include <utility>

namespace talvex::windows {

namespace {

// Lock and unlock must name the same range, offset 0 and length 1, so both build it here.
OVERLAPPED first_byte() {
  OVERLAPPED at{};
  at.Offset = 0;
  at.OffsetHigh = 0;
  return at;
}

}  // namespace

InstanceLockResult InstanceLock::acquire(const std::filesystem::path& lock_file) {
  InstanceLockResult result;
  HANDLE handle = CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    result.last_error = GetLastError();
    return result;
  }
  // From here the handle belongs to the lock object, which closes it on every path.
  InstanceLock lock(handle);

  OVERLAPPED at = first_byte();
  // Locks one byte at offset 0. With FAIL_IMMEDIATELY, a lock held through another handle fails at
  // once instead of blocking.
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    result.last_error = GetLastError();
    // The handle is closed here and lock.handle_ is cleared, so the destructor then finds null and
    // does nothing.
    CloseHandle(std::exchange(lock.handle_, nullptr));
    return result;
  }

  // Written only while held, so two starters never both write; an existing byte is kept.
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle, &size)) {
    result.last_error = GetLastError();
    // Returning here destroys lock, which unlocks byte 0 and closes the handle, so this error path
    // does not leave the file locked.
    return result;
  }
  if (size.QuadPart == 0) {
    DWORD written = 0;
    if (!WriteFile(handle, "0", 1, &written, nullptr) || written != 1 || !FlushFileBuffers(handle)) {
      result.last_error = GetLastError();
      return result;
    }
  }
  result.lock.emplace(std::move(lock));
  return result;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  // Self-assignment is skipped. Otherwise this object's own lock is released before it takes over
  // the other handle.
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

// handle_ is cleared before anything else, so a second call, or the destructor after an explicit
// release, is a no-op.
void InstanceLock::release() noexcept {
  HANDLE handle = std::exchange(handle_, nullptr);
  if (handle == nullptr) return;
  OVERLAPPED at = first_byte();
  UnlockFileEx(handle, 0, 1, 0, &at);
  CloseHandle(handle);
}

}  // namespace talvex::windows
