/*
 * Runs the desktop launcher: launcher_main either hands the arguments to a driver helper, runs a
 * network probe, runs a self-test, or starts the tray run in show_window. Arguments are parsed
 * argparse-style and range-checked first, and usage errors end with exit code 2. Probe and
 * self-test results become JSON reports, written atomically to a file or printed to standard
 * output. The tray run reuses a service already on the port, or starts a LocalService and drives
 * it through notification-icon callbacks until the icon returns. LauncherEnvironment supplies the
 * shell, icon factory, probes and service options, so every platform piece comes from there.
 */
#include "service/launcher/desktop_launcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "common/errors.h"
#include "common/files.h"
#include "desktop/platform_adapter.h"
#include "desktop/signin_settings.h"
#include "platform/display.h"
#include "platform/file_rules.h"
#include "service/launcher/command_line.h"
#include "service/launcher/self_test.h"
#include "service/launcher/tray_backend.h"
#include "service/broker/core.h"
#include "service/http/server.h"

namespace talvex::launcher {

namespace fs = std::filesystem;

namespace {

// Used both in the usage line and as the "talvex: error:" prefix of usage errors.
constexpr const char* kProgramName = "talvex";
// Inclusive upper bound for --network-idle-seconds; 600 passes and 601 is refused.
constexpr std::int64_t kMaxIdleSeconds = 600;
constexpr const char* kPortRangeMessage = "--port must be from 1 to 65535";
constexpr const char* kProbeOptionsMessage =
    "Network probe needs its own --test-report and an idle interval from 0 to 600";
constexpr const char* kIdleNeedsProbeMessage = "--network-idle-seconds requires --network-self-test-ip";

// Flushes after each write, so the text reaches the stream before launcher_main returns its exit
// code.
void write_stream(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

using command_line::looks_like_option;
using command_line::parse_integer;

// Joins with a single newline and adds none at the end, so lines "a" and "b" become "a\nb".
std::string joined_lines(const MessageBoxText& box) {
  std::string text;
  for (const char* line : box.lines) {
    if (!text.empty()) text += "\n";
    text += line;
  }
  return text;
}

// Rethrows to test the type, and the first matching catch wins, so a class listed earlier takes
// precedence over any base class listed after it; anything not derived from std::exception reports
// as "Exception".
std::string failure_type_name(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const MissingComponentError&) {
    return "MissingComponentError";
  } catch (const SelfTestCheckError&) {
    return "AssertionError";
  } catch (const BrokerError&) {
    return "BrokerError";
  } catch (const CodedError&) {
    return "CodedError";
  } catch (const std::system_error&) {
    return "OSError";
  } catch (const std::invalid_argument&) {
    return "ValueError";
  } catch (const std::out_of_range&) {
    return "ValueError";
  } catch (const std::exception&) {
    return "RuntimeError";
  } catch (...) {
    return "Exception";
  }
}

// F_GETFD fails with -1 when descriptor 1 is not open, as in a process started without a console;
// the self-test then prints nothing.
bool has_standard_output() { return ::fcntl(STDOUT_FILENO, F_GETFD) != -1; }

}  // namespace

// The last field is the error flag, which picks the error icon instead of the information icon in
// show_message.
const MessageBoxText kBrowserNotOpenedBox = {
    "화면을 열 수 없습니다",
    {"기본 브라우저를 열지 못했습니다.",
     "Windows의 기본 브라우저 설정을 확인한 뒤 트레이 아이콘에서 다시 열어 주세요."},
    true};
const MessageBoxText kOtherVersionBox = {
    "기존 프로그램이 실행 중입니다",
    {"다른 버전의 Talvex가 실행 중입니다.",
     "기존 프로그램의 트레이 메뉴나 실행 창에서 종료한 후 다시 실행해 주세요."},
    false};
const MessageBoxText kStartupFailureBox = {
    "실행하지 못했습니다",
    {"프로그램의 데이터 폴더를 사용할 수 없거나 실행 주소가 이미 사용 중입니다.",
     "기존 Talvex를 종료한 후 다시 실행해 주세요.", "쓰기 가능한 폴더에 프로그램을 보관해 주세요."},
    true};
const MessageBoxText kIconFailureBox = {
    "트레이를 시작하지 못했습니다",
    {"알림 영역의 프로그램 아이콘을 사용할 수 없어 프로그램을 종료합니다.",
     "Windows 탐색기 상태를 확인한 뒤 다시 실행해 주세요."},
    true};

// ---- command line ----

std::string usage_line() {
  return std::string("usage: ") + kProgramName +
         " [-h] [--port PORT] [--data-dir DATA_DIR] [--enable-system-actions] [--open | --no-open]";
}

std::string help_text() {
  return usage_line() +
         "\n\n"
         "Talvex desktop launcher\n"
         "\n"
         "options:\n"
         "  -h, --help            show this help message and exit\n"
         "  --port PORT\n"
         "  --data-dir DATA_DIR\n"
         "  --enable-system-actions\n"
         "  --open                Open the dashboard explicitly\n"
         "  --no-open             Run in the tray without opening a browser (default)\n";
}

// A help flag returns at once, even if later arguments are bad, and unknown arguments are gathered
// and reported only after the loop, so a bad value for a known option is reported first.
LauncherOptions parse_options(const std::vector<std::string>& args) {
  LauncherOptions options;
  std::vector<std::string> unknown;
  std::optional<std::string> open_choice;  // the first of --open / --no-open seen
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      return options;
    }
    const command_line::Argument split = command_line::split_argument(arg);
    const std::string& name = split.name;
    const std::optional<std::string>& inline_value = split.inline_value;
    // An inline value always wins; otherwise the next argument is taken unless it looks like an
    // option, so "--port -5" takes "-5" and then fails the range check in launcher_main. Taking it
    // advances i so it is not read again as an argument.
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size() || looks_like_option(args[i + 1])) {
        throw UsageError("argument " + name + ": expected one argument");
      }
      return args[++i];
    };
    // Leading zeros and blanks pass, so "--port 080" gives 80, while "8a" fails with an invalid
    // int value message.
    auto integer = [&]() -> std::int64_t {
      const std::string text = value();
      const auto parsed = parse_integer(text);
      if (!parsed) throw UsageError("argument " + name + ": invalid int value: '" + text + "'");
      return *parsed;
    };
    // Flags refuse an inline value, so "--self-test=1" is a usage error rather than a true flag.
    auto flag = [&](bool& target) {
      if (inline_value) throw UsageError("argument " + name + ": ignored explicit argument '" + *inline_value + "'");
      target = true;
    };

    if (name == "--port") {
      options.port = integer();
    } else if (name == "--data-dir") {
      options.data_dir = fs::path(value());
    } else if (name == "--enable-system-actions") {
      flag(options.enable_system_actions);
    } else if (name == "--open" || name == "--no-open") {
      // The flag result is discarded; flag() is called only for its inline-value check. Repeating
      // the same choice is accepted, but mixing --open and --no-open is refused.
      bool seen = false;
      flag(seen);
      if (open_choice && *open_choice != name) {
        throw UsageError("argument " + name + ": not allowed with argument " + *open_choice);
      }
      open_choice = name;
      options.open = name == "--open";
    } else if (name == "--self-test") {
      flag(options.self_test);
    } else if (name == "--test-report") {
      options.test_report = fs::path(value());
    } else if (name == "--network-self-test-ip") {
      options.network_self_test_ip = value();
    } else if (name == "--network-idle-seconds") {
      options.network_idle_seconds = integer();
    } else {
      // Positional arguments and single-dash options other than -h also land here.
      unknown.push_back(arg);
    }
  }
  if (!unknown.empty()) {
    std::string message = "unrecognized arguments:";
    for (const auto& arg : unknown) message += " " + arg;
    throw UsageError(message);
  }
  return options;
}

// ---- folders ----

fs::path application_directory() { return fs::canonical("/proc/self/exe").parent_path(); }

// The data folder sits beside the executable, whose path is resolved through /proc/self/exe with
// symlinks followed.
fs::path default_data_directory() { return application_directory() / "data"; }

// ---- message boxes, browser, DPI ----

void show_message(platform::LauncherShell& shell, const std::string& title, const std::string& text, bool error) {
  // If the owner window cannot be made (handle 0) the box is shown without an owner and nothing is
  // destroyed afterwards.
  const platform::WindowHandle owner = shell.CreateWindowExW(u"Talvex");
  const std::uint32_t type =
      platform::kMbOk | (error ? platform::kMbIconError : platform::kMbIconInformation);
  shell.MessageBoxW(owner, platform::utf8_to_utf16(text), platform::utf8_to_utf16(title), type);
  if (owner != 0) shell.DestroyWindow(owner);
}

void show_box(platform::LauncherShell& shell, const MessageBoxText& box) {
  show_message(shell, box.title, joined_lines(box), box.error);
}

// Success needs both a true return and hInstApp above 32, since ShellExecute reports errors as
// values of 32 or less. A throwing shell counts as failure too, and every failure shows a box
// before false is returned.
bool open_program_browser(platform::LauncherShell& shell, const std::string& url) {
  platform::ShellExecuteInfo info;
  info.fMask = platform::kSeeMaskNoAsync | platform::kSeeMaskFlagNoUi;
  info.lpVerb = u"open";
  info.lpFile = platform::utf8_to_utf16(url);
  info.nShow = platform::kSwShowNormal;
  bool opened = false;
  try {
    opened = shell.ShellExecuteExW(&info) && info.hInstApp > 32;
  } catch (const std::exception&) {
    opened = false;
  }
  if (!opened) show_box(shell, kBrowserNotOpenedBox);
  return opened;
}

void dpi_awareness(platform::LauncherShell& shell) {
  // Shells without this call are left as they are.
  if (!shell.HasSetProcessDpiAwarenessContext()) return;
  // A refusal (awareness already set by a manifest, for one) changes nothing we rely on.
  shell.SetProcessDpiAwarenessContext(platform::kDpiPerMonitorAwareV2);
}

// ---- reports ----

void write_test_report(const fs::path& path, const Json& report) {
  // Indented by 2 with one trailing newline; when the platform line end is "\r\n", every "\n" in
  // the text is replaced by it.
  std::string text = indented_json(report, 2, false) + "\n";
  const std::string line_end = platform::text_line_end();
  if (line_end != "\n") {
    std::string converted;
    for (char c : text) {
      if (c == '\n') {
        converted += line_end;
      } else {
        converted.push_back(c);
      }
    }
    text = std::move(converted);
  }
  // Made absolute so a bare name like "r.json" still has a parent folder to create; errors from
  // either step propagate to the caller, which exits with 1.
  const fs::path target = fs::absolute(path);
  fs::create_directories(target.parent_path());
  AtomicWriteOptions options;
  options.mode = 0644;  // a report holds nothing secret
  atomic_write(target, text, options);
}

// The missing_module key is added only when asked for and only when the failure is a
// MissingComponentError; any other failure leaves it out.
Json failure_report(std::exception_ptr failure, bool with_missing_module, bool packaged_build) {
  Json report = {{"status", "failed"},
                 {"failure_type", failure_type_name(failure)},
                 {kPackagedBuildKey, packaged_build}};
  if (with_missing_module) {
    try {
      std::rethrow_exception(failure);
    } catch (const MissingComponentError& missing) {
      report["missing_module"] = missing.component();
    } catch (...) {
    }
  }
  return report;
}

// ---- the notification icon ----

void block_close_signals() {
  // Blocks SIGINT and SIGTERM on the calling thread; threads created afterwards inherit this mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The backend factory reads talvex.ico from the default web folder; the third icon argument is
// left null.
TrayLauncherIcon::TrayLauncherIcon(std::uint16_t port, IconCallbacks callbacks)
    : icon_(port, std::move(callbacks), nullptr, [] {
        return std::make_shared<WindowsTrayBackend>(default_web_folder() / "talvex.ico");
      }) {}

LauncherEnvironment default_environment() {
  LauncherEnvironment environment;
  environment.shell = platform::open_launcher_shell();
  environment.make_icon = [](std::uint16_t port, IconCallbacks callbacks) -> std::unique_ptr<LauncherIcon> {
    return std::make_unique<TrayLauncherIcon>(port, std::move(callbacks));
  };
  environment.prepare_main_thread = [] { block_close_signals(); };
  environment.service.make_adapter = [](bool enable_system_actions) -> std::shared_ptr<AdapterComponent> {
    return desktop::make_platform_adapter(enable_system_actions);
  };
  desktop::use_signin_components(environment.service.components);
  return environment;
}

// The options are built now and moved into the closure, so later changes to the environment do not
// reach the self-test; the driver helper is recorded only as present or absent.
std::function<Json()> packaged_self_test(const LauncherEnvironment& environment) {
  SelfTestOptions options;
  options.packaged_build = environment.packaged_build;
  options.shell = environment.shell;
  options.driver_helper = static_cast<bool>(environment.driver_helper);
  options.components = environment.service.components;
  return [options = std::move(options)] { return self_test(options); };
}

// ---- runs ----

int show_window(const LauncherOptions& options, LauncherEnvironment& environment) {
  // Runs before the service starts, so the signal mask applies to any threads the service creates.
  if (environment.prepare_main_thread) environment.prepare_main_thread();
  platform::LauncherShell& shell = *environment.shell;
  dpi_awareness(shell);

  // launcher_main has already checked the port is 1 to 65535 before calling here, so the cast
  // keeps its value.
  const auto port = static_cast<std::uint16_t>(options.port);
  const fs::path data_dir = options.data_dir ? fs::absolute(*options.data_dir) : default_data_directory();

  // With a service already present nothing new starts and the result is 0: a different version
  // shows a box, the same version opens its URL only with --open.
  if (const auto found = existing_service(port, data_dir)) {
    if (found->version != kProgramVersion) {
      show_box(shell, kOtherVersionBox);
    } else if (options.open) {
      open_program_browser(shell, found->url);
    }
    return 0;
  }

  // Declared outside the try so a service that was built but failed to start can still be stopped.
  std::unique_ptr<LocalService> service;
  try {
    LocalServiceOptions service_options = environment.service;
    service_options.data_dir = data_dir;
    service_options.port = port;
    service_options.enable_system_actions = options.enable_system_actions;
    service = std::make_unique<LocalService>(std::move(service_options));
    service->start();
  } catch (...) {
    if (service) {
      try {
        service->stop();
      } catch (...) {
        // The start-up failure is what the box reports.
      }
    }
    show_box(shell, kStartupFailureBox);
    return 1;
  }

  int code = 0;
  try {
    LocalService& running = *service;
    // These callbacks hold shell and the service by reference; the icon that receives them is
    // destroyed at the end of this try block, before either goes away.
    auto open_browser = [&shell, &running] { open_program_browser(shell, running.url()); };
    IconCallbacks callbacks;
    callbacks.on_open = open_browser;
    callbacks.on_exit = [&running] { running.stop(); };
    callbacks.on_status = [&running](const Json& record) { running.set_launcher_status(record); };
    callbacks.on_stop_input = [&running] { running.stop_input(); };
    callbacks.chat_status = [&running] { return running.chat_notification_snapshot(); };
    auto icon = environment.make_icon(running.port(), std::move(callbacks));
    if (!icon) throw std::runtime_error("no notification icon");
    // An empty function when --open was not given, so the browser opens at start only on request.
    icon->run(options.open ? std::function<void()>(open_browser) : std::function<void()>());
  } catch (...) {
    try {
      service->stop();
    } catch (...) {
    }
    show_box(shell, kIconFailureBox);
    code = 1;
  }
  // Runs on both paths; a failed stop turns even a normal run into exit code 1.
  try {
    service->stop();
  } catch (...) {
    // The broker did not close cleanly: not an orderly end.
    code = 1;
  }
  return code;
}

// --driver-helper counts only as the first argument, and the rest go to the helper unparsed.
int launcher_main(const std::vector<std::string>& args, LauncherEnvironment environment) {
  if (!args.empty() && args.front() == "--driver-helper") {
    if (!environment.driver_helper) {
      write_stream(stderr, "The driver helper is not part of this build.\n");
      return 2;  // no result file written
    }
    return environment.driver_helper(std::vector<std::string>(args.begin() + 1, args.end()));
  }

  LauncherOptions options;
  try {
    options = parse_options(args);
    if (options.help) {
      write_stream(stdout, help_text());
      return 0;
    }
    if (options.port < 1 || options.port > 65535) throw UsageError(kPortRangeMessage);
    // An empty probe address, as in "--network-self-test-ip=", counts as no probe, so a nonzero
    // idle interval with it is refused.
    const bool probe = options.network_self_test_ip && !options.network_self_test_ip->empty();
    if (probe) {
      // A probe refuses --self-test, needs its own report path, and accepts idle seconds 0 to 600.
      if (options.self_test || !options.test_report || options.network_idle_seconds < 0 ||
          options.network_idle_seconds > kMaxIdleSeconds) {
        throw UsageError(kProbeOptionsMessage);
      }
    } else if (options.network_idle_seconds != 0) {
      throw UsageError(kIdleNeedsProbeMessage);
    }
  } catch (const UsageError& error) {
    // Mirrors argparse output: the usage line, then "talvex: error: <message>", with exit code 2.
    write_stream(stderr, usage_line() + "\n" + kProgramName + ": error: " + error.what() + "\n");
    return 2;
  }

  // A probe failure becomes a failed report instead of an exception; the exit code is 0 only when
  // the report is an object whose status is "passed", and 1 if the report cannot be written.
  if (options.network_self_test_ip && !options.network_self_test_ip->empty()) {
    Json report;
    try {
      if (!environment.network_probe) throw MissingComponentError("network_self_test");
      report = environment.network_probe(*options.network_self_test_ip, options.network_idle_seconds);
    } catch (...) {
      report = failure_report(std::current_exception(), false, environment.packaged_build);
    }
    try {
      write_test_report(*options.test_report, report);
    } catch (const std::exception&) {
      return 1;
    }
    return report.is_object() && report.value("status", Json()) == "passed" ? 0 : 1;
  }

  // The exit code reflects only whether the self-test threw, not the report contents; the report
  // goes to the file when one is given, otherwise to standard output when it is open.
  if (options.self_test) {
    Json report;
    int code = 0;
    try {
      if (!environment.self_test) throw MissingComponentError("self_test");
      report = environment.self_test();
    } catch (...) {
      report = failure_report(std::current_exception(), true, environment.packaged_build);
      code = 1;
    }
    if (options.test_report) {
      try {
        write_test_report(*options.test_report, report);
      } catch (const std::exception&) {
        return 1;
      }
    } else if (has_standard_output()) {
      // Printed as one line of spaced JSON, ended with the platform line end.
      write_stream(stdout, spaced_json(report, false) + platform::text_line_end());
    }
    return code;
  }

  return show_window(options, environment);
}

}  // namespace talvex::launcher
