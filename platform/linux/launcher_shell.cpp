#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/launcher_shell.h"

namespace talvex::platform {

namespace {

constexpr std::intptr_t kSeErrFileNotFound = 2;  // ShellExecute's "nothing was opened"
constexpr std::intptr_t kShellSucceeded = 42;    // any value above 32

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

WindowHandle LinuxLauncherShell::CreateWindowExW(const std::u16string&) { return next_window_++; }

bool LinuxLauncherShell::DestroyWindow(WindowHandle window) { return window != 0; }

int LinuxLauncherShell::MessageBoxW(WindowHandle, const std::u16string& text, const std::u16string& caption,
                                    std::uint32_t) {
  write_all(STDERR_FILENO, utf16_to_utf8(caption) + "\n" + utf16_to_utf8(text) + "\n");
  return 1;  // IDOK
}

bool LinuxLauncherShell::ShellExecuteExW(ShellExecuteInfo* info) {
  info->hInstApp = kSeErrFileNotFound;
  const std::string file = utf16_to_utf8(info->lpFile);
  // A pipe that closes on exec tells a failed exec (its errno) from a started opener.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    last_error_ = static_cast<std::uint32_t>(errno);
    return false;
  }
  std::vector<char> program(std::begin("xdg-open"), std::end("xdg-open"));
  std::vector<char> argument(file.begin(), file.end());
  argument.push_back('\0');
  char* argv[] = {program.data(), argument.data(), nullptr};

  const pid_t child = ::fork();
  if (child < 0) {
    last_error_ = static_cast<std::uint32_t>(errno);
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    ::close(report[0]);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
    }
    ::execvp(argv[0], argv);
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    _exit(127);
  }
  ::close(report[1]);
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    last_error_ = static_cast<std::uint32_t>(exec_error);
    return false;
  }
  if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    last_error_ = 2;  // ERROR_FILE_NOT_FOUND: the opener found nothing to open it with
    return false;
  }
  info->hInstApp = kShellSucceeded;
  last_error_ = 0;
  return true;
}

#ifndef _WIN32
std::shared_ptr<LauncherShell> open_launcher_shell() { return std::make_shared<LinuxLauncherShell>(); }
#endif

}  // namespace talvex::platform
