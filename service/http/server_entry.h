// The direct server entry `talvex-server`: the HTTP API without the notification icon. Its
// command line, the reopening of a running instance, and the run that owns one broker and
// one ControlServer until SIGINT or SIGTERM.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.h"
#include "service/components/components.h"

namespace talvex::server_entry {

inline constexpr std::int64_t kDefaultPort = 8765;
inline constexpr double kAcceptPollSeconds = 0.25;
inline constexpr std::size_t kTokenReadCharacters = 513;
inline constexpr std::size_t kStateReplyLimit = 2097152;
inline constexpr double kReopenTimeoutSeconds = 2.0;

inline constexpr const char* kDataFolderInUse =
    "Cannot start Talvex: the data folder may already be in use. Reopen with the same port and data "
    "folder, or close the existing service first.";
inline constexpr const char* kCannotStart =
    "Cannot start Talvex. Check whether the local port is in use and the data folder is accessible.";
inline constexpr const char* kAlreadyRunning = "Talvex is already running: ";
inline constexpr const char* kKeepsSettings = "The existing service keeps its current startup settings.";
inline constexpr const char* kBrowserNotOpened =
    "The service is running, but the browser could not be opened automatically.";

// A command line the entry refuses: usage line and message on standard error, exit 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServerOptions {
  bool help = false;
  std::int64_t port = kDefaultPort;
  std::optional<std::filesystem::path> data_dir;
  bool enable_system_actions = false;
  bool open_browser = false;
};

// Parses the arguments after the program name, the port range included; throws UsageError.
ServerOptions parse_server_options(const std::vector<std::string>& args);
std::string usage_line();
std::string help_text();

// `data` in the folder of the running executable, the same default as the launcher's, so that
// both entries find one instance by default.
std::filesystem::path default_data_directory();

// What a run touches outside itself; every member has a default (default_environment()).
struct EntryEnvironment {
  std::function<void(const std::string& line)> out;
  std::function<void(const std::string& line)> err;
  // Asks the default browser to open the address (it holds the token: never print it).
  std::function<bool(const std::string& url)> open_browser;
  // Whether the listener on 127.0.0.1:port belongs to the current user.
  std::function<bool(std::uint16_t port)> listener_is_ours;
  // Arranges for `stop` to be called when the process is asked to end; the run keeps the
  // returned guard while it serves and drops it before it closes the server.
  std::function<std::shared_ptr<void>(std::function<void()> stop)> watch_stop;
  // The platform adapter for the system-actions switch (default: the placeholder adapter)
  // and the virtual display controller for the data directory (default: none).
  std::function<std::shared_ptr<AdapterComponent>(bool enable_system_actions)> make_adapter;
  std::function<std::shared_ptr<VirtualDisplayComponent>(const std::filesystem::path&)> make_virtual_display;
  std::optional<std::filesystem::path> web_folder;  // default: the installed page folder
  std::shared_ptr<Clock> clock;
  BrokerComponentFactories components;
};

// Standard output and error, xdg-open, the machine's listener table, SIGINT and SIGTERM.
EntryEnvironment default_environment();

// Opens the dashboard of the instance that already serves 127.0.0.1:port with the operator
// token of `data_dir`. The token is sent only to a listener confirmed to be the current
// user's; anything unconfirmed or unexpected answers false with nothing printed.
bool reopen_existing_browser(std::uint16_t port, const std::filesystem::path& data_dir,
                             const EntryEnvironment& environment);

// The whole run; returns the exit code (0 normal end or instance reopened, 1 start-up
// failure, 2 usage error).
int server_main(const std::vector<std::string>& args, EntryEnvironment environment);

}  // namespace talvex::server_entry
