// The runner's process calls on Linux: the command lookup over PATH, posix_spawn with file
// actions (work folder, standard input from a pipe, output to /dev/null, no other inherited
// descriptor), a pidfd for waits and signals so a reaped process id is never signalled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/process.h"

extern char** environ;

namespace talvex::platform {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

class LinuxChildProcess : public ChildProcess {
 public:
  LinuxChildProcess(pid_t pid, int pidfd, int input, int output)
      : pid_(pid), pidfd_(pidfd), input_(input), output_(output) {}

  ~LinuxChildProcess() override {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  std::int64_t process_id() const override { return pid_; }

  std::optional<std::size_t> WriteFile(std::string_view bytes) override {
    if (input_ < 0) return fail(EBADF);
    // A tool that exits without reading makes the write fail with EPIPE; the SIGPIPE it raises
    // is blocked on this thread and taken back here, so it never reaches the process.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    std::size_t written = 0;
    int error = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(input_, bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    if (error == EPIPE) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (error != 0) return fail(error);
    return written;
  }

  bool CloseInput() override {
    if (input_ < 0) return failed(EBADF);
    const int rc = ::close(input_);
    input_ = -1;
    return rc == 0 || failed(errno);
  }

  std::optional<std::size_t> ReadFile(char* buffer, std::size_t size) override {
    if (output_ < 0) return fail(EBADF);
    ssize_t n;
    do {
      n = ::read(output_, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errno);
    return static_cast<std::size_t>(n);
  }

  bool CloseOutput() override {
    if (output_ < 0) return failed(EBADF);
    const int rc = ::close(output_);
    output_ = -1;
    return rc == 0 || failed(errno);
  }

  std::uint32_t WaitForSingleObject(std::uint32_t milliseconds) override {
    // The poll runs without the mutex so that a terminate from another thread is not held up.
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (exit_code_) return kWaitObject0;
    }
    pollfd item{pidfd_, POLLIN, 0};
    const int timeout = milliseconds > 0x7FFFFFFFu ? -1 : static_cast<int>(milliseconds);
    int rc;
    do {
      rc = ::poll(&item, 1, timeout);
    } while (rc < 0 && errno == EINTR);
    std::lock_guard<std::mutex> hold(mutex_);
    if (rc < 0) {
      failed(errno);
      return kWaitFailed;
    }
    if (rc == 0) return kWaitTimeout;
    return exit_code_ || reap() ? kWaitObject0 : kWaitFailed;
  }

  std::optional<std::int64_t> GetExitCodeProcess() override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (exit_code_ || reap(WNOHANG)) return exit_code_;
    if (last_error_ == 0) return kStillActive;
    return std::nullopt;
  }

  bool TerminateProcess(std::uint32_t) override {
    // Under the mutex, so the process cannot be reaped between the check and the signal; the
    // pidfd keeps naming this process even after its id is reaped and reused.
    std::lock_guard<std::mutex> hold(mutex_);
    if (exit_code_) return failed(ESRCH);
    return pidfd_send_signal(pidfd_, SIGKILL) == 0 || failed(errno);
  }

  std::uint32_t last_error() const override { return last_error_; }

 private:
  std::nullopt_t fail(int error) {
    last_error_ = static_cast<std::uint32_t>(error);
    return std::nullopt;
  }

  bool failed(int error) {
    last_error_ = static_cast<std::uint32_t>(error);
    return false;
  }

  // Collects the exit status once: the code, or minus the signal that ended the process.
  bool reap(int flags = 0) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | flags);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return failed(errno);
    last_error_ = 0;
    if (info.si_pid == 0) return false;  // WNOHANG and still running
    exit_code_ = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    return true;
  }

  pid_t pid_;
  int pidfd_;
  int input_;
  int output_;
  std::mutex mutex_;
  std::optional<std::int64_t> exit_code_;
  std::uint32_t last_error_ = 0;
};

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return ok_ ? &actions_ : nullptr; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class LinuxProcessApi : public ProcessApi {
 public:
  std::optional<std::string> SearchPath(const std::string& name) override {
    last_error_ = 0;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    while (true) {
      const std::size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      // An empty entry means the current folder, as the shell reads it.
      std::string candidate = dir.empty() ? name : dir + (dir.back() == '/' ? "" : "/") + name;
      if (dir.empty()) candidate = "./" + name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
      if (colon == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(colon + 1);
    }
  }

  std::unique_ptr<ChildProcess> CreateProcess(const ProcessStart& start) override {
    if (start.argv.empty()) return fail(EINVAL);
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    if (!start.null_input && ::pipe2(input, O_CLOEXEC) != 0) return fail(errno);
    if (start.capture_output && ::pipe2(output, O_CLOEXEC) != 0) {
      const int error = errno;
      if (input[0] >= 0) ::close(input[0]);
      if (input[1] >= 0) ::close(input[1]);
      return fail(error);
    }
    FileActions actions;
    posix_spawn_file_actions_t* fa = actions.get();
    int rc = fa == nullptr ? ENOMEM : 0;
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(fa, start.cwd.c_str());
    if (rc == 0) {
      rc = start.null_input ? posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0)
                            : posix_spawn_file_actions_adddup2(fa, input[0], STDIN_FILENO);
    }
    if (rc == 0) {
      rc = start.capture_output ? posix_spawn_file_actions_adddup2(fa, output[1], STDOUT_FILENO)
                                : posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else of this process (lock file, listening socket) reaches the tool, so a tool
    // that outlives the service holds none of them.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, 3);
    std::vector<char*> argv;
    for (const auto& arg : start.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The environment: this process's own, with the requested variables set over it.
    std::vector<std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      const bool replaced = std::any_of(start.environment.begin(), start.environment.end(), [&](const auto& v) {
        return text.size() > v.first.size() && text.substr(0, v.first.size()) == v.first && text[v.first.size()] == '=';
      });
      if (!replaced) variables.emplace_back(text);
    }
    for (const auto& [name, value] : start.environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (rc == 0) {
      rc = ::posix_spawn(&pid, argv[0], fa, nullptr, argv.data(), start.environment.empty() ? environ : envp.data());
    }
    if (input[0] >= 0) ::close(input[0]);
    if (output[1] >= 0) ::close(output[1]);
    if (rc != 0) {
      if (input[1] >= 0) ::close(input[1]);
      if (output[0] >= 0) ::close(output[0]);
      return fail(rc);
    }
    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
      // Without a pidfd the process cannot be waited for or signalled safely: end it now.
      const int error = errno;
      if (input[1] >= 0) ::close(input[1]);
      if (output[0] >= 0) ::close(output[0]);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return fail(error);
    }
    last_error_ = 0;
    return std::make_unique<LinuxChildProcess>(pid, pidfd, input[1], output[0]);
  }

  std::uint32_t last_error() const override { return last_error_; }
  bool native_needs_exe_suffix() const override { return false; }

 private:
  std::nullptr_t fail(int error) {
    last_error_ = static_cast<std::uint32_t>(error);
    return nullptr;
  }

  std::uint32_t last_error_ = 0;
};

}  // namespace

bool is_broken_pipe_error(std::uint32_t error) { return error == EPIPE; }

std::shared_ptr<ProcessApi> open_process_api() { return std::make_shared<LinuxProcessApi>(); }

}  // namespace talvex::platform
