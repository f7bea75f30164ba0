// Folder service/launcher/: the desktop launcher, the running-instance check, the local
// service and the command-line helpers shared with the direct entry. It may call every other
// service folder, desktop/ and platform/.
//
// The program's entry point: the command line of the normal, probe and self-test runs, the
// duplicate-instance check, the message boxes, the browser opener, the test reports and the
// normal run (`show_window`) that owns one LocalService until the notification icon closes.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/launcher_shell.h"
#include "service/launcher/local_service.h"
#include "service/launcher/tray_icon.h"

namespace talvex::launcher {

inline constexpr std::int64_t kDefaultPort = 8765;
inline constexpr std::size_t kTokenReadCharacters = 513;
inline constexpr std::size_t kStateReplyLimit = 2097152;
inline constexpr std::size_t kHealthReadBytes = 4097;
inline constexpr double kProbeTimeoutSeconds = 2.0;
inline constexpr const char* kPackagedBuildKey = "packaged_build";

// A command line the launcher refuses: usage line and message on standard error, exit 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A component this build does not carry (the failure reports name it in `missing_module`).
class MissingComponentError : public std::runtime_error {
 public:
  explicit MissingComponentError(std::string component)
      : std::runtime_error("Missing component: " + component), component_(std::move(component)) {}
  const std::string& component() const noexcept { return component_; }

 private:
  std::string component_;
};

struct LauncherOptions {
  bool help = false;
  std::int64_t port = kDefaultPort;
  std::optional<std::filesystem::path> data_dir;
  bool enable_system_actions = false;
  bool open = false;
  bool self_test = false;
  std::optional<std::filesystem::path> test_report;
  std::optional<std::string> network_self_test_ip;
  std::int64_t network_idle_seconds = 0;
};

// Parses the options (not their cross-checks, which main makes); throws UsageError.
LauncherOptions parse_options(const std::vector<std::string>& args);
std::string usage_line();
std::string help_text();

// The folder of the running executable (absolute, links resolved) and `data` inside it.
std::filesystem::path application_directory();
std::filesystem::path default_data_directory();

struct ExistingService {
  std::string url;  // holds the operator token
  std::string version;
};

// The instance of this program that serves 127.0.0.1:port with the operator token of
// `data_dir`, or nothing. The token is sent only to a listener confirmed to belong to the
// current user. Prints nothing, opens nothing.
std::optional<ExistingService> existing_service(std::uint16_t port, const std::filesystem::path& data_dir);

struct MessageBoxText {
  const char* title;
  std::vector<const char*> lines;
  bool error;
};
extern const MessageBoxText kBrowserNotOpenedBox;
extern const MessageBoxText kOtherVersionBox;
extern const MessageBoxText kStartupFailureBox;
extern const MessageBoxText kIconFailureBox;

// One modal box with an OK button, owned by a hidden window that lives only while it shows.
void show_message(platform::LauncherShell& shell, const std::string& title, const std::string& text,
                  bool error = true);
void show_box(platform::LauncherShell& shell, const MessageBoxText& box);

// Asks the system to open `url` in the default browser; on failure shows the browser box and
// answers false. The address is never printed or logged.
bool open_program_browser(platform::LauncherShell& shell, const std::string& url);

// Per-monitor DPI awareness (version 2); a missing function or failed call is ignored.
void dpi_awareness(platform::LauncherShell& shell);

// Writes a test report: two-space indented JSON, non-ASCII kept, one final line end, in the
// platform's text line endings; missing folders are created, an existing file is replaced.
void write_test_report(const std::filesystem::path& path, const Json& report);

// The failure report of a probe or self-test that failed with `failure`.
Json failure_report(std::exception_ptr failure, bool with_missing_module, bool packaged_build = false);

// What the icon is given by the normal run.
using IconCallbacks = TrayCallbacks;

// The notification icon as the normal run drives it: `run` returns once the icon has been
// closed, after calling on_exit exactly once; a failure of the icon or a callback throws.
class LauncherIcon {
 public:
  virtual ~LauncherIcon() = default;
  // `on_ready` (may be empty) is called once before the message loop starts.
  virtual void run(const std::function<void()>& on_ready) = 0;
};
using IconFactory = std::function<std::unique_ptr<LauncherIcon>(std::uint16_t port, IconCallbacks callbacks)>;

// The notification icon of the normal run.
class TrayLauncherIcon : public LauncherIcon {
 public:
  TrayLauncherIcon(std::uint16_t port, IconCallbacks callbacks);
  void run(const std::function<void()>& on_ready) override { icon_.run(on_ready); }

 private:
  TrayIcon icon_;
};

// Off Windows the simulated tray window takes SIGINT and SIGTERM as its close; they must be
// blocked in every thread first (before any thread starts) so that only it receives them.
void block_close_signals();

struct LauncherEnvironment {
  // Whether this executable is the packaged build (the reports' packaged_build).
  bool packaged_build = false;
  std::shared_ptr<platform::LauncherShell> shell;
  IconFactory make_icon;
  // Runs first in the normal run, before any thread is started.
  std::function<void()> prepare_main_thread;
  // The elevated driver helper's entry: the arguments after "--driver-helper"; empty when
  // this build lacks it.
  std::function<int(const std::vector<std::string>&)> driver_helper;
  // The packaged self-test and the network probe; empty when this build lacks them.
  std::function<Json()> self_test;
  std::function<Json(const std::string& address, std::int64_t idle_seconds)> network_probe;
  // The service's pieces (adapter, controller, component factories); data directory, port
  // and switch are set by the run.
  LocalServiceOptions service;
};

// The machine's shell and the notification icon.
LauncherEnvironment default_environment();

// The packaged self-test over the environment's shell, packaged flag, driver helper and
// component factories (copied: the environment may move on).
std::function<Json()> packaged_self_test(const LauncherEnvironment& environment);

// The normal run; returns the exit code.
int show_window(const LauncherOptions& options, LauncherEnvironment& environment);

// Takes the arguments after the program name; returns the exit code.
int launcher_main(const std::vector<std::string>& args, LauncherEnvironment environment);

}  // namespace talvex::launcher
