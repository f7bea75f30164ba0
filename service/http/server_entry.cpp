#include "service/http/server_entry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "collaboration/archive_mail.h"
#include "collaboration/collaboration_service.h"
#include "common/errors.h"
#include "common/http_codec.h"
#include "common/json.h"
#include "common/text.h"
#include "desktop/platform_adapter.h"
#include "desktop/signin_settings.h"
#include "platform/display.h"
#include "service/launcher/command_line.h"
#include "service/broker/core.h"
#include "service/launcher/schedule_factory.h"
#include "service/launcher/desktop_launcher.h"
#include "platform/launcher_shell.h"
#include "platform/listener_owner.h"
#include "service/launcher/local_service.h"
#include "service/launcher/loopback_probe.h"
#include "service/http/server.h"
#include "service/broker/placeholders.h"

namespace talvex::server_entry {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgramName = "talvex-server";
constexpr const char* kPortRangeMessage = "--port must be from 1 to 65535";

// Appends the newline and flushes at once, so each announced line is visible before the run blocks
// in serve_forever.
void write_line(std::FILE* stream, const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

using command_line::looks_like_option;
using command_line::parse_integer;

// The token alphabet is ASCII letters, digits, '_' and '-'. Anything else, including any byte of a
// multi-byte character, disqualifies the whole token.
bool is_token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Reads a bounded prefix of admin-token.txt and strips it with strip_unicode. It accepts only 32
// to 128 characters, all from the token alphabet. For example, a 31-character or 129-character
// file, or 40 letters followed by '.', yields nullopt. A missing or unreadable file also yields
// nullopt.
std::optional<std::string> stored_token(const fs::path& data_dir) {
  const auto text = launcher::read_text_prefix(data_dir / "admin-token.txt", kTokenReadCharacters);
  if (!text) return std::nullopt;
  std::string token = strip_unicode(*text);
  if (token.size() < 32 || token.size() > 128) return std::nullopt;
  for (char c : token) {
    if (!is_token_character(c)) return std::nullopt;
  }
  return token;
}

// SIGINT and SIGTERM wake a watcher thread through a pipe (the only thing a handler may
// safely do); the watcher then stops the accept loop from outside it.
std::atomic<int> g_stop_pipe_write{-1};

// Only async-signal-safe steps run here: an atomic load and one write(). errno is saved and
// restored so the interrupted code does not see a changed value. When no watcher is armed (fd -1),
// the signal is ignored.
extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const int fd = g_stop_pipe_write.load();
  if (fd >= 0) {
    const char byte = 's';
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// Holds SIGINT and SIGTERM for its lifetime. The first signal calls `stop` once on the watcher
// thread, never inside the handler. Destruction restores the previous handlers and joins the
// thread.
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(std::function<void()> stop) {
    // O_NONBLOCK applies to both ends. The handler's write can then never block when the pipe is
    // full, and a read after EINTR returns at once instead of hanging.
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    // The write end is published before the handlers are installed, so a signal that arrives right
    // after sigaction already finds a pipe.
    g_stop_pipe_write.store(pipe_[1]);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by the signal in other threads resume instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previous_int_);
    ::sigaction(SIGTERM, &action, &previous_term_);
    // The loop ends in one of three ways: after `stop` has run once, on 'q' from the destructor,
    // or when poll fails with anything other than EINTR. In every case the thread ends, so later
    // signals only write into the pipe.
    thread_ = std::thread([this, stop = std::move(stop)] {
      for (;;) {
        pollfd entry{pipe_[0], POLLIN, 0};
        if (::poll(&entry, 1, -1) < 0 && errno != EINTR) return;
        char byte = 0;
        // After an EINTR wake the nonblocking read finds nothing and returns -1, and the loop
        // polls again.
        const ssize_t n = ::read(pipe_[0], &byte, 1);
        // 'q' is the destructor's private wake-up. It ends the thread without calling `stop`, so
        // tearing the watcher down is not taken as a stop request.
        if (n == 1 && byte == 'q') return;
        if (n == 1) {
          stop();
          return;
        }
      }
    });
  }

  // Order matters here. The previous handlers come back and the global fd is cleared first, so no
  // new signal writes to a pipe that is about to close. Only then is the thread woken, joined, and
  // both ends closed.
  ~StopSignalWatcher() {
    ::sigaction(SIGINT, &previous_int_, nullptr);
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    g_stop_pipe_write.store(-1);
    const char byte = 'q';
    (void)!::write(pipe_[1], &byte, 1);
    thread_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  int pipe_[2] = {-1, -1};
  // The handlers in place before construction, restored verbatim by the destructor.
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  std::thread thread_;
};

// Returns true only when the shell call reports success and hInstApp is above 32. Any exception
// from the shell counts as not opened.
bool open_with_shell(const std::string& url) {
  // The launcher's opener: xdg-open started without a shell, its output discarded.
  auto shell = platform::open_launcher_shell();
  platform::ShellExecuteInfo info;
  info.fMask = platform::kSeeMaskNoAsync | platform::kSeeMaskFlagNoUi;
  info.lpVerb = u"open";
  info.lpFile = platform::utf8_to_utf16(url);
  info.nShow = platform::kSwShowNormal;
  try {
    return shell->ShellExecuteExW(&info) && info.hInstApp > 32;
  } catch (const std::exception&) {
    return false;
  }
}

// Closes a partially started broker during a start-up failure and swallows its errors. The caller
// then prints only the start-up message. A null broker, meaning create itself threw, is skipped.
void close_quietly(const std::shared_ptr<Broker>& broker) noexcept {
  if (!broker) return;
  try {
    broker->close();
  } catch (...) {
    // The start-up failure is what the caller reports.
  }
}

}  // namespace

std::string usage_line() {
  return std::string("usage: ") + kProgramName +
         " [-h] [--port PORT] [--data-dir DATA_DIR] [--enable-system-actions] [--open-browser]";
}

std::string help_text() {
  return usage_line() +
         "\n\n"
         "Talvex — local permission broker\n"
         "\n"
         "options:\n"
         "  -h, --help            show this help message and exit\n"
         "  --port PORT\n"
         "  --data-dir DATA_DIR\n"
         "  --enable-system-actions\n"
         "  --open-browser";
}

// Arguments are read left to right. A later --port or --data-dir replaces an earlier one. Unknown
// arguments are gathered and refused together after the loop. The port range is checked only at
// the end, so for example {"--port","1","--port","2"} gives 2.
ServerOptions parse_server_options(const std::vector<std::string>& args) {
  ServerOptions options;
  std::vector<std::string> unknown;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help wins at once, without the range check or the later arguments. For example,
    // {"--port","0","-h"} returns help instead of the range error.
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      return options;
    }
    const command_line::Argument split = command_line::split_argument(arg);
    const std::string& name = split.name;
    const std::optional<std::string>& inline_value = split.inline_value;
    // Takes the value from "--name=value" if present, otherwise from the next argument. That next
    // argument must exist and must not look like an option: "--data-dir --open-browser" is refused
    // instead of taking the flag as a path.
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size() || looks_like_option(args[i + 1])) {
        throw UsageError("argument " + name + ": expected one argument");
      }
      return args[++i];
    };
    // Flags take no value, so "--open-browser=yes" is refused rather than silently treated as
    // true.
    auto flag = [&](bool& target) {
      if (inline_value) {
        throw UsageError("argument " + name + ": ignored explicit argument '" + *inline_value + "'");
      }
      target = true;
    };
    if (name == "--port") {
      const std::string text = value();
      const auto parsed = parse_integer(text);
      if (!parsed) throw UsageError("argument --port: invalid int value: '" + text + "'");
      options.port = *parsed;
    } else if (name == "--data-dir") {
      options.data_dir = fs::path(value());
    } else if (name == "--enable-system-actions") {
      flag(options.enable_system_actions);
    } else if (name == "--open-browser") {
      flag(options.open_browser);
    } else {
      // An unknown option consumes no value. For example, "--open x" reports both "--open" and
      // "x".
      unknown.push_back(arg);
    }
  }
  if (!unknown.empty()) {
    std::string message = "unrecognized arguments:";
    for (const auto& arg : unknown) message += " " + arg;
    throw UsageError(message);
  }
  // Bounds the int64 to 1..65535 so that the later cast to uint16_t in server_main is lossless.
  if (options.port < 1 || options.port > 65535) throw UsageError(kPortRangeMessage);
  return options;
}

fs::path default_data_directory() { return launcher::default_data_directory(); }

EntryEnvironment default_environment() {
  EntryEnvironment environment;
  environment.out = [](const std::string& line) { write_line(stdout, line); };
  environment.err = [](const std::string& line) { write_line(stderr, line); };
  environment.open_browser = open_with_shell;
  environment.listener_is_ours = listener_belongs_to_current_user;
  // The watcher lives as long as the returned guard. The run drops that guard to restore signal
  // handling before closing the server.
  environment.watch_stop = [](std::function<void()> stop) -> std::shared_ptr<void> {
    return std::make_shared<StopSignalWatcher>(std::move(stop));
  };
  environment.make_adapter = [](bool enable_system_actions) -> std::shared_ptr<AdapterComponent> {
    return desktop::make_platform_adapter(enable_system_actions);
  };
  // Fills the sign-in component factories. server_main later supplies defaults only for the
  // factories still left empty.
  desktop::use_signin_components(environment.components);
  return environment;
}

// Checks run in an order that keeps the token back until the listener is confirmed. First a valid
// stored token, then ownership of the port's listener, then a connection, and finally a 200 JSON
// reply shaped like the service's state. Any failure returns false before anything is printed.
bool reopen_existing_browser(std::uint16_t port, const fs::path& data_dir, const EntryEnvironment& environment) {
  std::string token;
  try {
    const auto stored = stored_token(data_dir);
    if (!stored) return false;
    token = *stored;
  } catch (const std::exception&) {
    return false;
  }
  // The token goes only to a listener of our own account; unconfirmed counts as none.
  if (!environment.listener_is_ours || !environment.listener_is_ours(port)) return false;

  // One request on its own connection, identity-framed only: the service never answers in chunks.
  launcher::ProbeConnection connection(kReopenTimeoutSeconds);
  if (!connection.open(port)) return false;
  const auto reply = connection.get(port, {"/api/state", "Authorization: Bearer " + token + "\r\n",
                                           kStateReplyLimit, true, true});
  // Refuses a refused token (non-200), a truncated or missing reply, and a body past
  // kStateReplyLimit.
  if (!reply || reply->over_limit || reply->status != 200) return false;
  const std::string content_type = reply->header("Content-Type").value_or("");
  // The comparison covers only the media type, lowercased. For example, "Application/JSON;
  // charset=utf-8" passes, while "text/html" or a missing header ("") fails.
  if (http::ascii_lower(launcher::media_type(content_type)) != "application/json") return false;
  const auto document = try_parse_strict(reply->body);
  if (!document || !looks_like_state(*document)) return false;

  // Only the plain dashboard address is printed. The token-bearing address goes solely to
  // open_browser.
  environment.out(std::string(kAlreadyRunning) + dashboard_address(port));
  environment.out(kKeepsSettings);
  bool opened = false;
  try {
    opened = environment.open_browser && environment.open_browser(dashboard_address_with_token(port, token));
  } catch (const std::exception&) {
    opened = false;
  }
  if (!opened) environment.out(kBrowserNotOpened);
  // True once the instance is confirmed, even if the browser failed. The caller then exits 0
  // instead of starting a second instance.
  return true;
}

// Exit codes: 2 for a usage error, 0 for help, a reopened instance or a normal stop, and 1 for any
// start-up or run failure. Every failure path prints one line on err.
int server_main(const std::vector<std::string>& args, EntryEnvironment environment) {
  ServerOptions options;
  try {
    options = parse_server_options(args);
  } catch (const UsageError& error) {
    // The shape is the usage line, then "talvex-server: error: <message>".
    environment.err(usage_line() + "\n" + kProgramName + ": error: " + error.what());
    return 2;
  }
  if (options.help) {
    environment.out(help_text());
    return 0;
  }
  // The cast cannot truncate because parse_server_options already bounded the port to 1..65535.
  const auto port = static_cast<std::uint16_t>(options.port);
  fs::path data_dir;
  try {
    // A given folder is made absolute against the current directory. fs::absolute may throw, which
    // ends the run with exit 1.
    data_dir = options.data_dir ? fs::absolute(*options.data_dir) : default_data_directory();
  } catch (const std::exception&) {
    environment.err(kCannotStart);
    return 1;
  }

  // The reopen attempt is made only with --open-browser. If it fails, the run goes on to start its
  // own instance, which then reports a data folder in use if another instance holds it.
  if (options.open_browser && reopen_existing_browser(port, data_dir, environment)) return 0;

  // Armed before anything is built, so that a stop request during start-up is not lost: the
  // run then closes everything in order instead of serving.
  struct StopState {
    std::mutex mutex;
    bool requested = false;
    std::shared_ptr<ControlServer> server;
  };
  // Shared with the stop callback, which may run on another thread and may outlive this frame
  // through the watcher.
  auto stop_state = std::make_shared<StopState>();
  std::shared_ptr<void> watch;
  if (environment.watch_stop) {
    try {
      // Under the mutex the callback marks the request and takes whatever server is published.
      // shutdown runs outside the lock, so it never waits while holding the mutex the run also
      // takes.
      watch = environment.watch_stop([stop_state] {
        std::shared_ptr<ControlServer> running;
        {
          std::lock_guard guard(stop_state->mutex);
          stop_state->requested = true;
          running = stop_state->server;
        }
        if (running) running->shutdown();
      });
    } catch (const std::exception&) {
      environment.err(kCannotStart);
      return 1;
    }
  }

  std::shared_ptr<Broker> broker;
  std::shared_ptr<ControlServer> server;
  bool system_actions = false;
  try {
    std::shared_ptr<AdapterComponent> adapter;
    if (environment.make_adapter) {
      // The environment's adapter factory is used when present. Otherwise the placeholder adapter
      // gets the switch directly.
      adapter = environment.make_adapter(options.enable_system_actions);
    } else {
      adapter = std::make_shared<PlaceholderAdapter>();
      adapter->set_enable_system_actions(options.enable_system_actions);
    }
    std::shared_ptr<VirtualDisplayComponent> virtual_display;
    if (environment.make_virtual_display) virtual_display = environment.make_virtual_display(data_dir);

    BrokerOptions broker_options;
    broker_options.data_dir = data_dir;
    broker_options.adapter = std::move(adapter);
    broker_options.clock = environment.clock;
    broker_options.enable_system_actions = options.enable_system_actions;
    broker_options.virtual_display = std::move(virtual_display);
    // The components are moved out of the environment. Only the factories still empty get the
    // collaboration and schedule defaults below.
    broker_options.components = std::move(environment.components);
    if (!broker_options.components.archive_mail) {
      broker_options.components.archive_mail = collaboration::open_archive_mail;
    }
    if (!broker_options.components.collaboration) {
      broker_options.components.collaboration = [](Broker& broker, const std::filesystem::path&) {
        return make_collaboration_services(broker);
      };
    }
    if (!broker_options.components.collaboration_capabilities) {
      broker_options.components.collaboration_capabilities = collaboration_capabilities;
    }
    if (!broker_options.components.schedule_manager) {
      broker_options.components.schedule_manager = make_broker_schedule_manager;
    }
    broker = Broker::create(std::move(broker_options));
    // The server is bound to loopback only. Its constructor can throw (for example, when the port
    // is taken), which lands in the generic failure branch.
    server = std::make_shared<ControlServer>("127.0.0.1", port, broker, environment.web_folder,
                                             environment.clock);
    // The broker's lock is held while reading the effective system-actions setting, so the
    // announced value is read under the same lock as the broker's own changes.
    std::lock_guard guard(broker->lock());
    system_actions = broker->enable_system_actions();
  } catch (const BrokerStartupError&) {
    // The server is released before the broker closes, the same order as the normal teardown.
    server.reset();
    close_quietly(broker);
    environment.err(kDataFolderInUse);
    return 1;
  } catch (const std::exception&) {
    server.reset();
    close_quietly(broker);
    environment.err(kCannotStart);
    return 1;
  }

  // The port printed comes from the server, not from the options.
  environment.out("Talvex: " + dashboard_address(server->port()));
  environment.out(std::string("System actions: ") + (system_actions ? "enabled" : "disabled"));
  if (options.open_browser) {
    bool opened = false;
    try {
      opened = environment.open_browser &&
               environment.open_browser(dashboard_address_with_token(server->port(), broker->admin_token()));
    } catch (const std::exception&) {
      opened = false;
    }
    if (!opened) environment.out(kBrowserNotOpened);
  }

  int code = 0;
  bool stop_requested = false;
  {
    // Publishing the server and reading the request flag under one lock closes the race. Either
    // the callback saw the server and shut it down, or the run sees the request here and never
    // starts serving.
    std::lock_guard guard(stop_state->mutex);
    stop_state->server = server;
    stop_requested = stop_state->requested;
  }
  try {
    // serve_forever is given kAcceptPollSeconds (0.25 s). It returns after shutdown from the stop
    // callback.
    if (!stop_requested) server->serve_forever(kAcceptPollSeconds);
  } catch (const std::exception&) {
    code = 1;
  }
  // The watch ends first, so no further stop callback can start. Unpublishing the server next
  // means a callback kept elsewhere finds nothing to shut down.
  watch.reset();
  {
    std::lock_guard guard(stop_state->mutex);
    stop_state->server.reset();
  }
  // The server first, then the broker, each even when the other fails.
  try {
    // Each close is tried even if the previous one failed. Any failure turns the exit code to 1
    // and prints the internal-error line.
    server->server_close();
  } catch (const std::exception&) {
    code = 1;
  }
  try {
    broker->close();
  } catch (const std::exception&) {
    code = 1;
  }
  if (code != 0) environment.err("Talvex stopped after an internal error.");
  return code;
}

}  // namespace talvex::server_entry
