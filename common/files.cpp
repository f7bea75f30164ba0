#include "common/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/crypto.h"

namespace talvex {

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes and reports the close failure (a deferred write error can surface here).
  void close_checked(const std::string& what) {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw_errno(errno, what);
  }

 private:
  int fd_;
};

void write_all(int fd, std::string_view content, const std::string& what) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, what);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void fsync_checked(int fd, const std::string& what) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw_errno(errno, what);
  }
}

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

bool is_symlink_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw_errno(errno, "cannot inspect " + path.string());
  }
  return S_ISLNK(st.st_mode);
}

// Removes a temporary we created, unless it was already renamed away.
class TempGuard {
 public:
  explicit TempGuard(fs::path path) : path_(std::move(path)) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    if (armed_) ::unlink(path_.c_str());
  }
  void disarm() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

}  // namespace

void create_exclusive(const fs::path& path, std::string_view content, int mode) {
  const std::string what = "cannot create " + path.string();
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               static_cast<mode_t>(mode)));
  if (fd.get() < 0) throw_errno(errno, what);
  // The file is ours from here on: a half-written one must not be left behind for the next
  // reader to take as complete.
  TempGuard guard(path);
  write_all(fd.get(), content, what);
  fsync_checked(fd.get(), what);
  fd.close_checked(what);
  guard.disarm();
}

void atomic_write(const fs::path& path, std::string_view content, const AtomicWriteOptions& options) {
  const fs::path folder = folder_of(path);
  const std::string name = path.filename().string();
  if (name.empty()) throw std::invalid_argument("atomic_write needs a file name");
  const std::string what = "cannot write " + path.string();

  auto linked = [&] {
    return options.refuse_linked_target &&
           (is_symlink_path(path) || (path.has_parent_path() && is_symlink_path(folder)));
  };
  if (linked()) throw_errno(ELOOP, what);

  fs::path temp;
  if (options.naming == TempNaming::kFixed) {
    temp = folder / (name + options.temp_suffix);
    // A stale temporary from an interrupted write is replaced, never reused: its mode and
    // owner are not ours to trust, and it may be a link.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) throw_errno(errno, what);
  } else {
    const std::string prefix = options.temp_prefix.empty() ? "." + name + "." : options.temp_prefix;
    temp = folder / (prefix + hex_lower(random_bytes(16)) + options.temp_suffix);
  }

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               static_cast<mode_t>(options.mode)));
  if (fd.get() < 0) throw_errno(errno, what);
  TempGuard guard(temp);
  write_all(fd.get(), content, what);
  if (options.sync) fsync_checked(fd.get(), what);
  fd.close_checked(what);
  // Checked again: the target may have become a link while the temporary was written.
  if (linked()) throw_errno(ELOOP, what);
  if (::rename(temp.c_str(), path.c_str()) != 0) throw_errno(errno, what);
  guard.disarm();
  if (options.sync) sync_directory(folder);
}

namespace {

// Non-blocking, so a FIFO with no writer answers at once instead of holding the open; no
// controlling terminal is taken from a tty planted under a file's name.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Only a regular file is read: a FIFO, a device or a socket under a file's name is refused
// before any read could wait on it or run on without end.
struct stat require_regular(int fd, const std::string& what) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw_errno(errno, what);
  if (!S_ISREG(info.st_mode)) throw NotRegularFileError(what + ": not a regular file");
  return info;
}

std::string read_up_to(int fd, std::size_t limit, const std::string& what) {
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, what);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// One byte more than allowed is read, which tells "too large" from "exactly max".
std::string read_whole(int fd, const fs::path& path, std::size_t max_bytes, const std::string& what) {
  std::string out = read_up_to(fd, max_bytes + 1, what);
  if (out.size() > max_bytes) throw std::length_error(path.string() + " is larger than allowed");
  return out;
}

// The regular file at `path` opened for reading, or -1 when it is missing.
int open_regular(const fs::path& path, const std::string& what) {
  Fd fd(::open(path.c_str(), kReadFlags));
  if (fd.get() < 0) {
    if (errno == ENOENT) return -1;
    throw_errno(errno, what);
  }
  require_regular(fd.get(), what);
  return fd.release();
}

}  // namespace

std::optional<std::string> read_file_capped(const fs::path& path, std::size_t max_bytes) {
  const std::string what = "cannot read " + path.string();
  Fd fd(open_regular(path, what));
  if (fd.get() < 0) return std::nullopt;
  return read_whole(fd.get(), path, max_bytes, what);
}

std::optional<std::string> read_file_head(const fs::path& path, std::size_t max_bytes) {
  const std::string what = "cannot read " + path.string();
  Fd fd(open_regular(path, what));
  if (fd.get() < 0) return std::nullopt;
  return read_up_to(fd.get(), max_bytes, what);
}

std::optional<CappedFile> read_file_capped_nofollow(const fs::path& path, std::size_t max_bytes) {
  const std::string what = "cannot read " + path.string();
  const fs::path absolute = fs::absolute(path);
  const fs::path name = absolute.filename();
  if (name.empty()) throw std::invalid_argument("read_file_capped_nofollow needs a file name");
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw_errno(errno, what);
  for (const fs::path& part : absolute.parent_path().relative_path()) {
    const int next = ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOENT) return std::nullopt;
      throw_errno(errno, what);
    }
    dir.reset(next);
  }
  Fd fd(::openat(dir.get(), name.c_str(), kReadFlags | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno(errno, what);
  }
  const struct stat info = require_regular(fd.get(), what);
  CappedFile file;
  file.bytes = read_whole(fd.get(), path, max_bytes, what);
  file.modified_at = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  return file;
}

void sync_directory(const fs::path& dir) {
  const std::string what = "cannot sync " + dir.string();
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno, what);
  fsync_checked(fd.get(), what);
  fd.close_checked(what);
}

std::optional<DirectoryLock> DirectoryLock::acquire(const fs::path& lock_file) {
  const std::string what = "cannot lock " + lock_file.string();
  Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw_errno(errno, what);
  // Every open makes its own open file description, so a second acquire conflicts even
  // inside this process.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw_errno(errno, what);
  }
  // Filled only while held, so two starters never both write; an existing byte is kept.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno(errno, what);
  if (st.st_size == 0) {
    write_all(fd.get(), "0", what);
    fsync_checked(fd.get(), what);
  }
  return std::optional<DirectoryLock>(DirectoryLock(fd.release()));
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() { release(); }

void DirectoryLock::release() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
}

}  // namespace talvex
