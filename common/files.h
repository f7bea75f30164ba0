// Files: exclusive create, atomic replace, capped reads, the data-directory lock.
// Failures throw std::system_error carrying the errno.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

// Raised by the reads below for a path that names something other than a regular file (a
// FIFO, a device, a socket, a folder), before anything is read from it.
class NotRegularFileError : public std::system_error {
 public:
  explicit NotRegularFileError(const std::string& what)
      : std::system_error(std::make_error_code(std::errc::invalid_argument), what) {}
};

// Reads a whole file refusing more than `max_bytes` (reads at most max_bytes + 1).
// The file is opened without blocking (a FIFO with no writer cannot hold the caller) and
// must be a regular file: anything else throws NotRegularFileError. nullopt when the file is
// missing; throws std::system_error on other failures and std::length_error when the file is
// larger than max_bytes.
std::optional<std::string> read_file_capped(const fs::path& path, std::size_t max_bytes);

// At most the first `max_bytes` of a regular file, opened as read_file_capped does; a longer
// file is not an error. nullopt when missing; throws as read_file_capped does otherwise.
std::optional<std::string> read_file_head(const fs::path& path, std::size_t max_bytes);

struct CappedFile {
  std::string bytes;
  double modified_at = 0;  // modification time of what was read, seconds since the epoch
};

// Like read_file_capped, but no link anywhere on `path` is followed: each folder from the
// root down is opened relative to the one above it with O_NOFOLLOW, and the file relative to
// its folder, so a folder replaced by a link after some earlier check is not followed
// either. A link on the path throws std::system_error (ELOOP or ENOTDIR); nullopt when the
// file or a folder on the way is missing.
std::optional<CappedFile> read_file_capped_nofollow(const fs::path& path, std::size_t max_bytes);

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
