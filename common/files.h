// Files: exclusive create, atomic replace, capped reads, the data-directory lock.
// Failures throw std::system_error carrying the errno.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvex {

namespace fs = std::filesystem;

// Creates `path` exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode), writes `content`, flushes and
// fsyncs. Throws std::system_error (errc::file_exists when it exists); a file this call
// created but could not finish is removed again.
void create_exclusive(const fs::path& path, std::string_view content, int mode = 0600);

enum class TempNaming {
  kFixed,   // "<name>" + temp_suffix beside the target
  kUnique,  // "<prefix><32 hex><suffix>" beside the target, created exclusively
};

struct AtomicWriteOptions {
  TempNaming naming = TempNaming::kUnique;
  std::string temp_prefix;   // kUnique: default "." + target name + "."
  std::string temp_suffix = ".tmp";
  int mode = 0600;
  bool sync = true;          // fsync the temporary and the folder
  bool refuse_linked_target = false;  // target (or folder) that is a symlink is refused
};

// Writes `content` to a temporary sibling, flushes and syncs it, renames it over `path` and
// syncs the folder. The temporary is removed on every failure path.
void atomic_write(const fs::path& path, std::string_view content, const AtomicWriteOptions& options = {});

// Reads a whole file refusing more than `max_bytes` (reads at most max_bytes + 1).
// nullopt when the file is missing; throws std::system_error on other failures and
// std::length_error when the file is larger than max_bytes.
std::optional<std::string> read_file_capped(const fs::path& path, std::size_t max_bytes);

// Folder sync (fsync of the directory).
void sync_directory(const fs::path& dir);

// The data-directory lock: an exclusive, non-waiting lock on a lock file (flock on POSIX).
// A second lock of the same file is refused, also inside one process.
class DirectoryLock {
 public:
  // Opens (creating when missing, never truncating) and locks; a file that is still empty
  // once locked gets the one byte "0".
  // Returns nullopt when another holder has it; throws std::system_error on other failures.
  static std::optional<DirectoryLock> acquire(const fs::path& lock_file);
  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace talvex
