/*
 * Tests the desktop launcher on Linux, with fakes standing in for the desktop. FakeShell records
 * message boxes, browser opens and DPI requests. FakeIcon scripts the notification icon's run.
 * ScriptedServer answers canned HTTP replies by path on loopback. The tests go from browser_url's
 * address rules through launcher_main's usage errors, help, driver-helper, probe and self-test
 * reports, to existing_service's decision on whether a listener is a running instance holding the
 * stored token. Then they cover LocalService's start, stop and directory locking, and
 * show_window's normal run, which builds a service and an icon only when no instance answers.
 */
#include "service/launcher/desktop_launcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/http_codec.h"
#include "platform/display.h"
#include "service/http/broker_api.h"
#include "service/broker/core.h"
#include "platform/listener_owner.h"
#include "service/http/server.h"

namespace talvex::launcher {
namespace {

namespace fs = std::filesystem;

// Forty-three characters from the token alphabet, inside the 32 to 128 length range that
// browser_url and the token-file check accept, so it serves as a valid stored token in every test.
const std::string kToken(43, 'A');

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, because the
// stream simply fails.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's contents byte for byte; the tests use it for token files and to plant old
// content that a report must overwrite.
void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class TempDir {
 public:
  // mkdtemp replaces the six X's with a unique suffix and creates the folder; a failure aborts,
  // since every test relies on its own fresh directory.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "talvex-launcher-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  // Removes the whole tree and ignores errors, so the destructor never throws.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Records what the launcher asks of the desktop.
class FakeShell : public platform::LauncherShell {
 public:
  // One recorded box: title and text converted to UTF-8, the type flags and the owner window
  // handle.
  struct Box {
    std::string title;
    std::string text;
    std::uint32_t type;
    platform::WindowHandle owner;
  };

  bool HasSetProcessDpiAwarenessContext() override { return has_dpi; }
  // Records each requested context; the refusal it returns checks that the launcher carries on
  // regardless.
  bool SetProcessDpiAwarenessContext(platform::DpiContext context) override {
    dpi_calls.push_back(context);
    return false;  // a refusal must be ignored
  }
  // Every window gets the same handle 7; only the count of live windows matters to the tests.
  platform::WindowHandle CreateWindowExW(const std::u16string&) override {
    ++live_windows;
    return 7;
  }
  bool DestroyWindow(platform::WindowHandle) override {
    --live_windows;
    return true;
  }
  // Records under the mutex that box_titles also takes. owner_alive_during_box is true only when
  // exactly one window, the owner, exists while the box shows; a missing or leftover window reads
  // false. The 1 returned stands for the OK button.
  int MessageBoxW(platform::WindowHandle owner, const std::u16string& text, const std::u16string& caption,
                  std::uint32_t type) override {
    std::lock_guard<std::mutex> lock(mutex);
    boxes.push_back({platform::utf16_to_utf8(caption), platform::utf16_to_utf8(text), type, owner});
    owner_alive_during_box = live_windows == 1;
    return 1;
  }
  // Follows the ShellExecute rule that an hInstApp above 32 means success: the default 42 opens,
  // while a value such as 2 sends the launcher down its failure path.
  bool ShellExecuteExW(platform::ShellExecuteInfo* info) override {
    std::lock_guard<std::mutex> lock(mutex);
    opened.push_back(platform::utf16_to_utf8(info->lpFile));
    verbs.push_back(platform::utf16_to_utf8(info->lpVerb));
    info->hInstApp = browser_result;
    return browser_result > 32;
  }
  std::uint32_t last_error() override { return 0; }
  bool HasMessageBoxW() override { return has_message_box; }

  // Copies the titles under the mutex so a test can compare them in one expectation.
  std::vector<std::string> box_titles() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> titles;
    for (const auto& box : boxes) titles.push_back(box.title);
    return titles;
  }

  std::mutex mutex;
  bool has_dpi = true;
  bool has_message_box = true;
  std::vector<platform::DpiContext> dpi_calls;
  // Windows created minus windows destroyed; zero after a run means every owner window was
  // destroyed.
  int live_windows = 0;
  bool owner_alive_during_box = false;
  std::vector<Box> boxes;
  std::vector<std::string> opened;
  std::vector<std::string> verbs;
  // Copied into hInstApp by ShellExecuteExW; change it before a run to make the browser open fail.
  std::intptr_t browser_result = 42;
};

// An icon whose run is scripted by the test.
class FakeIcon : public LauncherIcon {
 public:
  // body may be empty; it receives the callbacks so a test can act while the icon runs, or throw
  // to stand for an icon failure.
  FakeIcon(IconCallbacks callbacks, std::function<void(IconCallbacks&)> body)
      : callbacks_(std::move(callbacks)), body_(std::move(body)) {}
  // Keeps the LauncherIcon contract: on_ready first, then the scripted body, then on_exit once. A
  // throwing body skips on_exit, and the exception leaves run as a real icon failure would.
  void run(const std::function<void()>& on_ready) override {
    if (on_ready) on_ready();
    if (body_) body_(callbacks_);
    callbacks_.on_exit();
  }

 private:
  IconCallbacks callbacks_;
  std::function<void(IconCallbacks&)> body_;
};

// Answers scripted HTTP replies by path on 127.0.0.1 and records every request it reads.
class ScriptedServer {
 public:
  // Binding loopback port 0 lets the kernel pick a free port, which getsockname reads back; the
  // accept thread starts last, once fd_ and port_ are set.
  ScriptedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ ends serve's loop within its 20 ms poll and handle's wait within its 3 s poll, so join
  // returns; the socket is closed only after the thread stops using it.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Sets the raw bytes sent for one request target; later requests for that path get the new
  // bytes, so a test can change answers between checks.
  void reply(const std::string& path, std::string raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[path] = std::move(raw);
  }
  // Returns a copy, so the test reads a stable list while the thread may still append to it.
  std::vector<http::RequestHead> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

 private:
  // Serves one connection at a time on its one thread. It polls with a 20 ms timeout instead of
  // blocking in accept, so stop_ is seen. Each accepted connection is counted before it is
  // handled.
  void serve() {
    while (!stop_) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      ++connections_;
      handle(client);
      ::close(client);
    }
  }
  // Stays on the connection for as many requests as the client sends, so two requests on one
  // kept-alive connection count as a single connection. Bytes past one request head stay in buffer
  // for the next round.
  void handle(int client) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      auto parsed = http::parse_request_head(buffer);
      // Reads until a full head parses. It gives up on stop, on three seconds of silence, on the
      // peer closing or on a head the parser rejects, and the caller then closes the socket.
      while (parsed.state != http::RequestHeadReader::State::kComplete) {
        pollfd entry{client, POLLIN, 0};
        if (stop_ || ::poll(&entry, 1, 3000) <= 0) return;
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        parsed = http::parse_request_head(buffer);
        if (parsed.state == http::RequestHeadReader::State::kFailed) return;
      }
      buffer.erase(0, parsed.consumed);
      std::string raw;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(parsed.head);
        // A path with no scripted reply gets an empty 404, so every request read receives some
        // answer.
        auto it = replies_.find(parsed.head.target);
        raw = it == replies_.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n" : it->second;
      }
      std::size_t done = 0;
      while (done < raw.size()) {
        // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE in the test process;
        // a failed send drops the connection.
        const ssize_t n = ::send(client, raw.data() + done, raw.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  std::vector<http::RequestHead> requests_;
};

// A minimal state of the shape the instance check accepts: empty lists, a device block, and one
// viewer with four enabled flags and a null focused viewer. The tests derive wrong shapes from it.
Json valid_state() {
  return {{"agents", Json::array()},
          {"grants", Json::array()},
          {"requests", Json::array()},
          {"events", Json::array()},
          {"device", {{"hostname", "pc"}, {"platform", "linux"}, {"uptime_seconds", 5}}},
          {"capabilities", Json::object()},
          {"viewer", {{"count", 1}, {"demo", false}, {"enabled", {true, false, false, false}}, {"focused", nullptr}}}};
}

// Builds a raw HTTP/1.1 response whose body is framed by Content-Length. Its reason phrase is a
// placeholder that the passing cases show is accepted; status and content type vary to build
// refused answers.
std::string json_reply(const std::string& body, const std::string& content_type = "application/json; charset=utf-8",
                       int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A health answer that carries this build's own version by default, so the duplicate check sees
// the same version unless a test passes another.
std::string health_reply(const Json& version = actions::VERSION) {
  return json_reply(compact_json(Json{{"status", "ok"}, {"version", version}}));
}

// ---------------------------------------------------------------------------------------

TEST(BrowserUrl, BuildsTheFragmentAddressAndRefusesBadInput) {
  // Port and token are put in as given, with the token in the fragment after "#token=".
  EXPECT_EQ(browser_url(8765, kToken), "http://127.0.0.1:8765/#token=" + kToken);
  // Letters, digits, underscore and hyphen; a token made only of these passes.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789_-";
  EXPECT_EQ(browser_url(1, alphabet), "http://127.0.0.1:1/#token=" + alphabet);

  struct Case {
    std::int64_t port;
    std::string token;
    const char* message;
  };
  // Refused inputs, each with its exact message: ports 0 and 65536 lie outside 1 to 65535, lengths
  // 31 and 129 lie outside the length range, and '%', '#' and a two-byte UTF-8 letter lie outside
  // the alphabet.
  const std::vector<Case> refused = {
      {0, kToken, "Invalid local service port"},
      {65536, kToken, "Invalid local service port"},
      {8765, std::string(31, 'a'), "Invalid local service credential"},
      {8765, std::string(129, 'a'), "Invalid local service credential"},
      {8765, std::string(40, 'a') + "%", "Invalid local service credential"},
      {8765, std::string(40, 'a') + "#x", "Invalid local service credential"},
      {8765, std::string(40, 'a') + "\xC3\xA9", "Invalid local service credential"},
  };
  // browser_url must throw std::invalid_argument; if the call returns at all, that case fails.
  for (const auto& c : refused) {
    try {
      browser_url(c.port, c.token);
      ADD_FAILURE() << c.token;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message) << c.token;
    }
  }
  // The accepted edges: the highest port with the longest token, then the shortest token.
  EXPECT_NO_THROW(browser_url(65535, std::string(128, 'z')));
  EXPECT_NO_THROW(browser_url(8765, std::string(32, 'z')));
}

// An environment whose icon returns at once, so any normal run would end immediately; used where
// the run should finish before reaching an icon.
LauncherEnvironment quiet_environment(std::shared_ptr<FakeShell> shell) {
  LauncherEnvironment environment;
  environment.shell = shell;
  environment.make_icon = [](std::uint16_t, IconCallbacks callbacks) -> std::unique_ptr<LauncherIcon> {
    return std::make_unique<FakeIcon>(std::move(callbacks), nullptr);
  };
  return environment;
}

TEST(LauncherMain, UsageErrorsExitTwoWithTheUsageLineAndMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case fails either parsing or main's cross-checks. "99999999999999999999999" overflows a
  // 64-bit integer yet still gets the range message. "--open" after --data-dir counts as a missing
  // value. --driver-helper is honoured only as the first argument. The network probe needs its own
  // report, not shared with --self-test, and an idle interval from 0 to 600.
  const std::vector<Case> cases = {
      {{"--port", "0"}, "--port must be from 1 to 65535"},
      {{"--port", "65536"}, "--port must be from 1 to 65535"},
      {{"--port", "-3"}, "--port must be from 1 to 65535"},
      {{"--port", "99999999999999999999999"}, "--port must be from 1 to 65535"},
      {{"--port", "eighty"}, "argument --port: invalid int value: 'eighty'"},
      {{"--port"}, "argument --port: expected one argument"},
      {{"--data-dir", "--open"}, "argument --data-dir: expected one argument"},
      {{"--open", "--no-open"}, "argument --no-open: not allowed with argument --open"},
      {{"--no-open", "--open"}, "argument --open: not allowed with argument --no-open"},
      {{"--open=yes"}, "argument --open: ignored explicit argument 'yes'"},
      {{"--bogus", "x"}, "unrecognized arguments: --bogus x"},
      {{"--port", "8765", "--driver-helper"}, "unrecognized arguments: --driver-helper"},
      {{"--network-idle-seconds", "5"}, "--network-idle-seconds requires --network-self-test-ip"},
      {{"--network-self-test-ip", "192.168.0.2", "--self-test", "--test-report", "r.json"},
       "Network probe needs its own --test-report and an idle interval from 0 to 600"},
      {{"--network-self-test-ip", "192.168.0.2"},
       "Network probe needs its own --test-report and an idle interval from 0 to 600"},
      {{"--network-self-test-ip", "192.168.0.2", "--test-report", "r.json", "--network-idle-seconds", "601"},
       "Network probe needs its own --test-report and an idle interval from 0 to 600"},
      {{"--network-self-test-ip", "192.168.0.2", "--test-report", "r.json", "--network-idle-seconds", "-1"},
       "Network probe needs its own --test-report and an idle interval from 0 to 600"},
  };
  // A fresh shell per case shows that a usage error opens no box: the exit code is 2, and standard
  // error holds exactly the usage line and one error line.
  for (const auto& c : cases) {
    auto shell = std::make_shared<FakeShell>();
    testing::internal::CaptureStderr();
    const int code = launcher_main(c.args, quiet_environment(shell));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 2) << c.message;
    EXPECT_EQ(err, usage_line() + "\ntalvex: error: " + c.message + "\n");
    EXPECT_TRUE(shell->boxes.empty());
  }
}

TEST(ParseOptions, ReadsEveryOptionAndItsDefaults) {
  // With no arguments the port is 8765 and every switch is off.
  const LauncherOptions defaults = parse_options({});
  EXPECT_EQ(defaults.port, 8765);
  EXPECT_FALSE(defaults.data_dir);
  EXPECT_FALSE(defaults.open);
  EXPECT_FALSE(defaults.enable_system_actions);
  EXPECT_EQ(defaults.network_idle_seconds, 0);

  // Reads both "--port=9000" and the two-token form, accepts a repeated --open, and parses " 30 "
  // with spaces as 30. parse_options does not demand --network-self-test-ip here; launcher_main
  // makes that cross-check.
  const LauncherOptions all =
      parse_options({"--port=9000", "--data-dir", "d", "--enable-system-actions", "--open", "--open",
                     "--self-test", "--test-report", "r.json", "--network-idle-seconds", " 30 "});
  EXPECT_EQ(all.port, 9000);
  EXPECT_EQ(all.data_dir, fs::path("d"));
  EXPECT_TRUE(all.enable_system_actions);
  EXPECT_TRUE(all.open);
  EXPECT_TRUE(all.self_test);
  EXPECT_EQ(all.test_report, fs::path("r.json"));
  EXPECT_EQ(all.network_idle_seconds, 30);

  // --help wins even next to an unknown option: parse_options returns with help set instead of
  // throwing.
  EXPECT_TRUE(parse_options({"--bogus", "--help"}).help);
}

// The help goes to standard output with exit 0 and leaves out the self-test and network probe
// options.
TEST(LauncherMain, HelpListsOnlyTheVisibleOptions) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(launcher_main({"-h"}, quiet_environment(std::make_shared<FakeShell>())), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Talvex desktop launcher"), std::string::npos);
  EXPECT_NE(out.find("Open the dashboard explicitly"), std::string::npos);
  EXPECT_NE(out.find("Run in the tray without opening a browser (default)"), std::string::npos);
  EXPECT_EQ(out.find("--self-test"), std::string::npos);
  EXPECT_EQ(out.find("--network"), std::string::npos);
}

TEST(LauncherMain, DriverHelperTakesEverythingAfterItsFlag) {
  auto environment = quiet_environment(std::make_shared<FakeShell>());
  std::vector<std::string> seen;
  environment.driver_helper = [&](const std::vector<std::string>& args) {
    seen = args;
    return 1;
  };
  // The helper receives every argument after its flag verbatim, even "--port 0" that the normal
  // parser would refuse, and its return value becomes the exit code.
  EXPECT_EQ(launcher_main({"--driver-helper", "--port", "0", "--action", "install"}, environment), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"--port", "0", "--action", "install"}));
}

TEST(LauncherMain, ProbeWritesItsReportAndExitsByItsStatus) {
  TempDir temp;
  // The nested folders do not exist yet; write_test_report must create them, and every case
  // rewrites the same file.
  const fs::path report = temp.path() / "new" / "folder" / "probe.json";
  struct Case {
    std::function<Json(const std::string&, std::int64_t)> probe;
    int code;
    Json expected;
  };
  // With no probe in the build, the report is a MissingComponentError without missing_module. A
  // probe's own report passes through unchanged and exits 0 only for "passed". An
  // std::invalid_argument thrown by the probe is reported as ValueError. The Korean note checks
  // that non-ASCII text stays unescaped.
  const std::vector<Case> cases = {
      {nullptr, 1, {{"status", "failed"}, {"failure_type", "MissingComponentError"}, {"packaged_build", false}}},
      {[](const std::string& ip, std::int64_t idle) {
         return Json{{"status", "passed"}, {"bind_ip", ip}, {"idle_seconds", idle}, {"note", "한글"}};
       },
       0, {{"status", "passed"}, {"bind_ip", "192.168.0.2"}, {"idle_seconds", 600}, {"note", "한글"}}},
      {[](const std::string&, std::int64_t) { return Json{{"status", "failed"}}; }, 1, {{"status", "failed"}}},
      {[](const std::string&, std::int64_t) -> Json { throw std::invalid_argument("not an IPv4 literal"); }, 1,
       {{"status", "failed"}, {"failure_type", "ValueError"}, {"packaged_build", false}}},
  };
  for (const auto& c : cases) {
    auto environment = quiet_environment(std::make_shared<FakeShell>());
    environment.network_probe = c.probe;
    const int code = launcher_main({"--network-self-test-ip", "192.168.0.2", "--network-idle-seconds", "600",
                                    "--test-report", report.string()},
                                   environment);
    EXPECT_EQ(code, c.code);
    // Two-space indentation, no ASCII escaping and exactly one trailing line end.
    EXPECT_EQ(read_all(report), indented_json(c.expected, 2, false) + "\n");
  }
}

TEST(LauncherMain, SelfTestReportsToFileOrStandardOutput) {
  TempDir temp;
  const fs::path report = temp.path() / "self-test.json";
  // This old content must be replaced by the report, not appended to.
  write_all(report, "old content that must go");

  auto missing = quiet_environment(std::make_shared<FakeShell>());
  // With no self-test function, the report names the missing piece in missing_module, unlike the
  // probe's report.
  EXPECT_EQ(launcher_main({"--self-test", "--test-report", report.string()}, missing), 1);
  const Json failed = parse_strict(read_all(report));
  EXPECT_EQ(failed, (Json{{"status", "failed"},
                          {"failure_type", "MissingComponentError"},
                          {"packaged_build", false},
                          {"missing_module", "self_test"}}));

  auto passing = quiet_environment(std::make_shared<FakeShell>());
  passing.self_test = [] { return Json{{"status", "passed"}, {"checks", {"a", "b"}}}; };
  testing::internal::CaptureStdout();
  // Without --test-report the report goes to standard output on one line, using ", " and ": "
  // separators.
  EXPECT_EQ(launcher_main({"--self-test"}, passing), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"status\": \"passed\", \"checks\": [\"a\", \"b\"]}\n");

  // A report path that cannot be written ends the run with 1 even for a passed test.
  write_all(temp.path() / "file", "x");
  // The report's parent path is a regular file, so the folder cannot be created.
  EXPECT_EQ(launcher_main({"--self-test", "--test-report", (temp.path() / "file" / "r.json").string()}, passing), 1);
}

// ---------------------------------------------------------------------------------------

class ExistingServiceTest : public ::testing::Test {
 protected:
  // The data folder holds the token followed by a newline; each test then scripts the listener's
  // replies.
  void SetUp() override {
    fs::create_directories(data_);
    write_all(data_ / "admin-token.txt", kToken + "\n");
  }
  std::optional<ExistingService> check() { return existing_service(server_.port(), data_); }

  TempDir temp_;
  fs::path data_ = temp_.path() / "data";
  ScriptedServer server_;
};

TEST_F(ExistingServiceTest, FindsAnInstanceThatAcceptsTheStoredToken) {
  server_.reply("/api/state", json_reply(compact_json(valid_state())));
  server_.reply("/api/health", health_reply("9.9.9"));
  const auto found = check();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, "http://127.0.0.1:" + std::to_string(server_.port()) + "/#token=" + kToken);
  EXPECT_EQ(found->version, "9.9.9");

  // Two requests, state first and health second.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(server_.connections(), 1);  // both on one connection
  EXPECT_EQ(requests[0].target, "/api/state");
  // The state request carries the stored token as a bearer credential, with a Host of the numeric
  // loopback address and port.
  EXPECT_EQ(requests[0].first("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(requests[0].first("Accept"), "application/json");
  EXPECT_EQ(requests[0].first("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(requests[1].target, "/api/health");
  EXPECT_EQ(requests[1].count("Authorization"), 0u);  // the public route never gets the token
}

TEST_F(ExistingServiceTest, RefusesAnswersThatAreNotTheService) {
  Json viewer_bad = valid_state();
  viewer_bad["viewer"]["enabled"] = {true, false, false};
  Json focused_out = valid_state();
  focused_out["viewer"]["focused"] = 2;
  const std::string big_state = compact_json(valid_state());
  std::string oversize = big_state;
  // Worked sizes: the text put in front of the final '}' is `,"pad":"` (8 bytes), N x's and a
  // closing quote (1 byte). With N = limit − S − 8 the body grows from S to S + 9 + N = limit + 1
  // = 2097153 bytes.
  oversize.insert(oversize.size() - 1, ",\"pad\":\"" + std::string(kStateReplyLimit - big_state.size() - 8, 'x') + "\"");
  ASSERT_EQ(oversize.size(), kStateReplyLimit + 1);

  struct Case {
    const char* name;
    std::string state;
    std::string health;
  };
  const std::string good_state = json_reply(compact_json(valid_state()));
  // Each case spoils one of the two answers. The state type must be application/json in lower
  // case, with or without a charset. A duplicate key fails the strict parse. Health must be a 200
  // object whose status is "ok" and whose version is a string.
  const std::vector<Case> cases = {
      {"state 401", json_reply("{\"error\":{}}", "application/json", 401), health_reply()},
      {"state as text/json", json_reply(compact_json(valid_state()), "text/json"), health_reply()},
      {"state without content type",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", health_reply()},
      {"state media type in capitals", json_reply(compact_json(valid_state()), "Application/JSON"), health_reply()},
      {"state of the wrong shape", json_reply(compact_json(viewer_bad)), health_reply()},
      {"focused beyond the count", json_reply(compact_json(focused_out)), health_reply()},
      {"state not JSON", json_reply("{\"agents\": [}"), health_reply()},
      {"state with a duplicate key", json_reply("{\"a\":1,\"a\":2}"), health_reply()},
      {"state one byte over the limit", json_reply(oversize), health_reply()},
      {"health version not a text", good_state, json_reply("{\"status\":\"ok\",\"version\":1}")},
      {"health not ok", good_state, json_reply("{\"status\":\"degraded\",\"version\":\"1\"}")},
      {"health 503", good_state, json_reply("{\"status\":\"ok\",\"version\":\"1\"}", "application/json", 503)},
      {"health a list", good_state, json_reply("[]")},
      {"health not HTTP", good_state, "SSH-2.0-OpenSSH\r\n\r\n"},
  };
  // The same listener serves every case; only its scripted answers change between checks.
  for (const auto& c : cases) {
    server_.reply("/api/state", c.state);
    server_.reply("/api/health", c.health);
    EXPECT_FALSE(check()) << c.name;
  }
}

TEST_F(ExistingServiceTest, AcceptsTheStateShapeOfTheDefaultLayoutAndExactLimits) {
  // The default layout has no focused viewer: null, as the running service reports it.
  const std::string state = compact_json(valid_state());
  std::string at_limit = state;
  // With N = limit − S − 9 the body is exactly 2097152 bytes, the largest size that is still
  // accepted.
  at_limit.insert(at_limit.size() - 1, ",\"pad\":\"" + std::string(kStateReplyLimit - state.size() - 9, 'x') + "\"");
  ASSERT_EQ(at_limit.size(), kStateReplyLimit);
  std::string chunked_body = compact_json(valid_state());
  // Chunked framing: the size line is the body length in hex, so a 300-byte body gives "12c",
  // followed by the data and the closing zero-size chunk; the check must decode it without a
  // Content-Length.
  const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              ([&] {
                                char size[16];
                                std::snprintf(size, sizeof size, "%zx", chunked_body.size());
                                return std::string(size);
                              })() +
                              "\r\n" + chunked_body + "\r\n0\r\n\r\n";
  // A server that ends the connection after the state answer gets the health request on a new one.
  const std::string body = compact_json(valid_state());
  const std::string closing = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // A plain answer, one at the exact limit, a chunked one and one that closes the connection must
  // all pass.
  for (const std::string& reply : {json_reply(state), json_reply(at_limit), chunked, closing}) {
    server_.reply("/api/state", reply);
    server_.reply("/api/health", health_reply());
    EXPECT_TRUE(check());
  }
}

TEST_F(ExistingServiceTest, TokenFileDecidesWhetherAnythingIsSent) {
  server_.reply("/api/state", json_reply(compact_json(valid_state())));
  server_.reply("/api/health", health_reply());
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
  };
  // Each of these must be refused before any connection is made: no file, a token too long for the
  // read limit and length range, too short, invalid UTF-8, or a character outside the alphabet.
  const std::vector<Case> refused = {
      {"no token file", std::nullopt},
      {"600 characters of token alphabet", std::string(600, 'a')},
      {"too short", std::string(31, 'a')},
      {"not UTF-8", std::string(40, 'a') + "\xFF"},
      {"a character outside the alphabet", std::string(40, 'a') + "!"},
  };
  for (const auto& c : refused) {
    fs::remove(data_ / "admin-token.txt");
    if (c.content) write_all(data_ / "admin-token.txt", *c.content);
    EXPECT_FALSE(check()) << c.name;
  }
  // No connection over all five cases: a bad token file ends the check before the network is
  // touched.
  EXPECT_EQ(server_.connections(), 0);

  // Tabs, spaces, CR and LF around the token are trimmed before the checks.
  write_all(data_ / "admin-token.txt", "\t  " + kToken + "\r\n\n");
  EXPECT_TRUE(check());
}

TEST(ExistingService, NothingWhenNoOneListens) {
  TempDir temp;
  write_all(temp.path() / "admin-token.txt", kToken);
  std::uint16_t port;
  {
    // The listener closes when this scope ends, so nothing is expected to be listening on the port
    // during the check.
    ScriptedServer closed;
    port = closed.port();
  }
  EXPECT_FALSE(existing_service(port, temp.path()));
}

// A listener of another account on the port never gets the token, nor any request.
TEST(ExistingService, SendsNothingToAListenerOfAnotherUser) {
  // Only root can switch the child to another account, so otherwise the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to listen as another user";
  TempDir temp;
  write_all(temp.path() / "admin-token.txt", kToken);
  // to_parent carries the child's port and later its byte count; to_child tells the child, by
  // being closed, that the check is over.
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child drops to another account's group and user ids, group first, because after setuid
    // it could no longer change its group. Exit codes 3, 4 and 5 tell which setup step failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      _exit(4);
    }
    const std::uint16_t port = ntohs(address.sin_port);
    if (::write(to_parent[1], &port, sizeof port) != sizeof port) _exit(5);
    long received = 0;
    // Accepts any connection and counts each byte received on it during up to 200 ms of reading.
    // It stops once the parent closes its end (POLLIN or POLLHUP on to_child) or after ten seconds
    // without activity.
    for (;;) {
      pollfd entries[2] = {{fd, POLLIN, 0}, {to_child[0], POLLIN, 0}};
      if (::poll(entries, 2, 10000) <= 0 || (entries[1].revents & (POLLIN | POLLHUP))) break;
      const int client = ::accept(fd, nullptr, nullptr);
      char chunk[256];
      pollfd data{client, POLLIN, 0};
      while (::poll(&data, 1, 200) > 0) {
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received += n;
      }
      ::close(client);
    }
    (void)!::write(to_parent[1], &received, sizeof received);
    // _exit leaves the forked child without running the parent's atexit handlers or the test
    // framework's teardown.
    _exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  // The parent closes the ends it does not use, so its later close of to_child[1] removes the last
  // writer and the child sees the hang-up.
  std::uint16_t port = 0;
  ASSERT_EQ(::read(to_parent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  // The check must refuse the foreign listener.
  EXPECT_FALSE(existing_service(port, temp.path()));
  ::close(to_child[1]);
  long received = -1;
  EXPECT_EQ(::read(to_parent[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  ::close(to_parent[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Zero bytes means neither the token nor any request reached the other user's socket, and the
  // child must have ended normally.
  EXPECT_EQ(received, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A running service of another data directory answers the state request with 401.
class TokenBroker : public BrokerApi {
 public:
  // Only kToken maps to an admin actor; any other token gets a 401 BrokerError, like a service
  // with a different data directory, whose token differs.
  Actor authenticate(std::string_view token) override {
    if (token == kToken) return Actor::admin();
    throw BrokerError("unauthorized", "Invalid or revoked credentials.", 401);
  }
  void start_scheduler() override {}
  void purge_expired_frames() override {}
  Json state(const Actor&) override { return valid_state(); }
// The macros stamp out null-returning overrides for the broker methods these tests never call.
#define TALVEX_UNUSED1(name) \
  Json name(const Actor&) override { return nullptr; }
#define TALVEX_UNUSED2(name, T) \
  Json name(const Actor&, T) override { return nullptr; }
  TALVEX_UNUSED1(capabilities)
  TALVEX_UNUSED1(diagnostics_state)
  TALVEX_UNUSED1(chat_status)
  TALVEX_UNUSED1(signin_settings_status)
  TALVEX_UNUSED2(execute, const Json&)
  TALVEX_UNUSED2(collaborate, const Json&)
  TALVEX_UNUSED2(lookup_execution, const std::string&)
  TALVEX_UNUSED2(chat_edit, const Json&)
  TALVEX_UNUSED2(chat_read, const Json&)
  TALVEX_UNUSED2(chat_operator_read, const Json&)
  TALVEX_UNUSED2(chat_export, const Json&)
  TALVEX_UNUSED2(chat_wait, const Json&)
  TALVEX_UNUSED2(mail_settings, const Json&)
  TALVEX_UNUSED2(mail_preview, const Json&)
  TALVEX_UNUSED2(update_device, const Json&)
  TALVEX_UNUSED2(update_settings, const Json&)
  TALVEX_UNUSED2(open_windows_settings, const Json&)
  TALVEX_UNUSED2(create_agent, const Json&)
  TALVEX_UNUSED2(create_grant, const Json&)
  TALVEX_UNUSED2(revoke_agent, const std::string&)
  TALVEX_UNUSED2(revoke_grant, const std::string&)
  TALVEX_UNUSED2(end_task, const std::string&)
#undef TALVEX_UNUSED1
#undef TALVEX_UNUSED2
  Json chat_send(const Actor&, const Json&, const std::optional<std::string>&) override { return nullptr; }
  Json change_signin_settings(const Actor&, const Json&, bool) override { return nullptr; }
  Json rename_agent(const Actor&, const std::string&, const Json&) override { return nullptr; }
  Json decide(const Actor&, const std::string&, const Json&) override { return nullptr; }
};

class RunningServer {
 public:
  explicit RunningServer(const fs::path& web)
      : server_("127.0.0.1", 0, std::make_shared<TokenBroker>(), web), thread_([this] { server_.serve_forever(0.05); }) {}
  // shutdown is requested first, so the serving thread can leave serve_forever before it is
  // joined.
  ~RunningServer() {
    server_.shutdown();
    thread_.join();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  ControlServer server_;
  std::thread thread_;
};

TEST(ExistingService, WorksAgainstTheHttpServerAndOnlyWithItsToken) {
  TempDir temp;
  RunningServer running(temp.path() / "web");
  write_all(temp.path() / "admin-token.txt", kToken);
  // The real HTTP server and broker answer both requests when given the stored token.
  const auto found = existing_service(running.port(), temp.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, actions::VERSION);

  // Another token of the same length and alphabet makes the state request fail with 401, so
  // nothing is found.
  write_all(temp.path() / "admin-token.txt", std::string(43, 'B'));
  EXPECT_FALSE(existing_service(running.port(), temp.path()));
}

// ---------------------------------------------------------------------------------------

class LocalServiceTest : public ::testing::Test {
 protected:
  // Port 0 lets the service pick a free port; the data and web folders sit in the test's temporary
  // directory.
  LocalServiceOptions options(std::uint16_t port = 0) {
    LocalServiceOptions o;
    o.data_dir = temp_.path() / "data";
    o.port = port;
    o.web_folder = temp_.path() / "web";
    return o;
  }
  TempDir temp_;
};

// Lists the names of this process's threads from /proc/self/task; each comm file ends in a
// newline, which is dropped.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::string name = read_all(entry.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

TEST_F(LocalServiceTest, RunsOnTheBoundPortAndStopsOnce) {
  LocalService service(options());
  // The port is bound in the constructor, before start, so port() and url() already hold real
  // values.
  ASSERT_NE(service.port(), 0);
  EXPECT_EQ(service.url(), "http://127.0.0.1:" + std::to_string(service.port()) + "/#token=" +
                               service.broker()->admin_token());
  service.start();
  service.start();  // a second start does nothing

  // The accept loop answers on its own thread.
  std::vector<std::string> names;
  // Waits up to 200 × 5 ms = 1 s for the serving thread to appear; Linux thread names hold at most
  // 15 characters, and the expected name fills all of them.
  for (int i = 0; i < 200; ++i) {
    names = thread_names();
    if (std::find(names.begin(), names.end(), "Talvex-local-se") != names.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "Talvex-local-se"), names.end());
  // The listener on the bound port belongs to this process's user.
  EXPECT_TRUE(listener_belongs_to_current_user(service.port()));

  // stop closes both the service and its broker; a second stop does nothing, and start after stop
  // throws.
  service.stop();
  EXPECT_TRUE(service.closed());
  EXPECT_TRUE(service.broker()->closed());
  service.stop();  // harmless
  try {
    service.start();
    ADD_FAILURE() << "start after stop";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "The local service has stopped.");
  }
  // Lock and port are free again.
  LocalService again(options(service.port()));
  again.stop();
}

TEST_F(LocalServiceTest, StopWithoutStartReturnsAndReleasesTheDirectory) {
  // stop on a service that never started still closes its broker and releases the data directory,
  // which the next service on the same folder proves.
  LocalService never_started(options());
  never_started.stop();
  EXPECT_TRUE(never_started.broker()->closed());
  LocalService next(options());
  next.stop();
}

TEST_F(LocalServiceTest, ASecondServiceOnTheSameDirectoryIsRefused) {
  // The first service holds the data directory, so a second one on the same folder fails in its
  // constructor with BrokerStartupError carrying kDataDirectoryInUse.
  LocalService first(options());
  try {
    LocalService second(options());
    ADD_FAILURE() << "second service on one data directory";
  } catch (const BrokerStartupError& error) {
    EXPECT_STREQ(error.what(), kDataDirectoryInUse);
  }
  first.stop();
}

TEST_F(LocalServiceTest, APortInUseClosesTheBrokerItBuilt) {
  // holder keeps the port bound, so the constructor fails with std::system_error after it has
  // already built its broker.
  ScriptedServer holder;
  EXPECT_THROW(LocalService(options(holder.port())), std::system_error);
  // The failed attempt left neither the lock nor an open broker behind.
  LocalService next(options());
  next.stop();
}

// ---------------------------------------------------------------------------------------

class ShowWindowTest : public ::testing::Test {
 protected:
  // body scripts the icon's run; the factory records the port it receives and counts icons, so a
  // test can tell whether the run got as far as the icon.
  LauncherEnvironment environment(std::function<void(IconCallbacks&)> body = nullptr) {
    LauncherEnvironment e;
    e.shell = shell_;
    e.make_icon = [this, body](std::uint16_t port, IconCallbacks callbacks) -> std::unique_ptr<LauncherIcon> {
      icon_port_ = port;
      ++icons_;
      return std::make_unique<FakeIcon>(std::move(callbacks), body);
    };
    e.service.web_folder = temp_.path() / "web";
    return e;
  }
  LauncherOptions options(std::uint16_t port) {
    LauncherOptions o;
    o.port = port;
    o.data_dir = data_;
    return o;
  }
  // Returns a port the kernel just handed out, whose listener is closed again before the test uses
  // it.
  static std::uint16_t free_port() {
    ScriptedServer probe;
    return probe.port();
  }

  TempDir temp_;
  fs::path data_ = temp_.path() / "data";
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::uint16_t icon_port_ = 0;
  int icons_ = 0;
};

TEST_F(ShowWindowTest, NormalRunServesUntilTheIconClosesAndOpensOnlyWhenAsked) {
  const std::uint16_t port = free_port();
  bool answered = false;
  auto env = environment([&](IconCallbacks&) {
    // Runs while the icon runs, so the service must already be accepting on the requested port by
    // then.
    answered = listener_belongs_to_current_user(port);
  });
  EXPECT_EQ(show_window(options(port), env), 0);
  EXPECT_TRUE(answered);
  EXPECT_EQ(icon_port_, port);
  // A single DPI request with context −4, the per-monitor version 2 context of the Windows API.
  EXPECT_EQ(shell_->dpi_calls, std::vector<platform::DpiContext>{-4});
  EXPECT_TRUE(shell_->opened.empty());
  EXPECT_TRUE(shell_->boxes.empty());

  // With --open the dashboard opens once, with the stored token in the fragment.
  LauncherOptions open = options(port);
  open.open = true;
  // Same port and data directory as the first run, which works only because the first run released
  // both.
  auto env2 = environment();
  EXPECT_EQ(show_window(open, env2), 0);
  const std::string token = read_all(data_ / "admin-token.txt");
  ASSERT_EQ(shell_->opened.size(), 1u);
  // The token file may end in CR or LF, which are cut before comparing: for "abc\n",
  // find_last_not_of gives 2 and substr(0, 3) keeps "abc".
  EXPECT_EQ(shell_->opened[0], browser_url(port, token.substr(0, token.find_last_not_of("\r\n") + 1)));
  EXPECT_EQ(shell_->verbs[0], "open");
}

TEST_F(ShowWindowTest, ABrowserThatCannotOpenShowsItsBoxAndTheRunGoesOn) {
  // 2 is not above 32, so the open counts as failed.
  shell_->browser_result = 2;
  LauncherOptions open = options(free_port());
  open.open = true;
  bool ran = false;
  auto env = environment([&](IconCallbacks&) { ran = true; });
  EXPECT_EQ(show_window(open, env), 0);
  EXPECT_TRUE(ran);
  // One box with OK and the error icon, shown while its hidden owner window exists; the run then
  // still reaches the icon and exits 0.
  ASSERT_EQ(shell_->boxes.size(), 1u);
  EXPECT_EQ(shell_->boxes[0].title, "화면을 열 수 없습니다");
  EXPECT_EQ(shell_->boxes[0].text,
            "기본 브라우저를 열지 못했습니다.\nWindows의 기본 브라우저 설정을 확인한 뒤 트레이 아이콘에서 다시 열어 주세요.");
  EXPECT_EQ(shell_->boxes[0].type, platform::kMbOk | platform::kMbIconError);
  EXPECT_TRUE(shell_->owner_alive_during_box);
  EXPECT_EQ(shell_->live_windows, 0);  // the owner window went with the box
}

TEST_F(ShowWindowTest, IconFailureStopsTheServiceAndExitsOne) {
  const std::uint16_t port = free_port();
  // The throw stands for a failure of the real icon.
  auto env = environment([](IconCallbacks&) { throw std::runtime_error("Shell_NotifyIconW failed"); });
  // Exit 1 after a single icon failure box.
  EXPECT_EQ(show_window(options(port), env), 1);
  EXPECT_EQ(shell_->box_titles(), std::vector<std::string>{"트레이를 시작하지 못했습니다"});
  // Port and directory are free again.
  LocalServiceOptions o;
  o.data_dir = data_;
  o.port = port;
  o.web_folder = temp_.path() / "web";
  // This service can start on the same port and directory only if the failed run stopped its own.
  LocalService after(o);
  after.stop();
}

TEST_F(ShowWindowTest, ADirectoryInUseEndsWithTheStartupFailureBox) {
  LocalServiceOptions o;
  o.data_dir = data_;
  o.port = 0;
  o.web_folder = temp_.path() / "web";
  // holder keeps the data directory locked while listening on another port.
  LocalService holder(o);
  // Another port: the duplicate check finds nothing there and the broker refuses the directory.
  auto env = environment();
  EXPECT_EQ(show_window(options(free_port()), env), 1);
  ASSERT_EQ(shell_->boxes.size(), 1u);
  EXPECT_EQ(shell_->boxes[0].title, "실행하지 못했습니다");
  EXPECT_EQ(shell_->boxes[0].text,
            "프로그램의 데이터 폴더를 사용할 수 없거나 실행 주소가 이미 사용 중입니다.\n"
            "기존 Talvex를 종료한 후 다시 실행해 주세요.\n쓰기 가능한 폴더에 프로그램을 보관해 주세요.");
  // No icon is made when the service cannot start.
  EXPECT_EQ(icons_, 0);
  holder.stop();
}

TEST_F(ShowWindowTest, ARunningInstanceEndsTheRunWithoutBuildingAnything) {
  // The instance check reads this token, and the scripted listener accepts it because every state
  // request gets the valid state.
  fs::create_directories(data_);
  write_all(data_ / "admin-token.txt", kToken);
  ScriptedServer instance;
  instance.reply("/api/state", json_reply(compact_json(valid_state())));

  struct Case {
    const char* name;
    std::string version;
    bool open;
    std::vector<std::string> boxes;
    std::vector<std::string> opened;
  };
  const std::string url = browser_url(instance.port(), kToken);
  // With the same version the run ends quietly and opens the dashboard only with --open. With
  // another version an information box appears and nothing opens, even with --open. Every case
  // exits 0.
  const std::vector<Case> cases = {
      {"same version", std::string(actions::VERSION), false, {}, {}},
      {"same version with --open", std::string(actions::VERSION), true, {}, {url}},
      {"other version", "0.0.1", false, {"기존 프로그램이 실행 중입니다"}, {}},
      {"other version with --open", "0.0.1", true, {"기존 프로그램이 실행 중입니다"}, {}},
  };
  for (const auto& c : cases) {
    // A new shell per case keeps boxes and opens separate; environment() reads shell_ when it is
    // called, after this replacement.
    shell_ = std::make_shared<FakeShell>();
    instance.reply("/api/health", health_reply(c.version));
    LauncherOptions o = options(instance.port());
    o.open = c.open;
    auto env = environment();
    EXPECT_EQ(show_window(o, env), 0) << c.name;
    EXPECT_EQ(shell_->box_titles(), c.boxes) << c.name;
    EXPECT_EQ(shell_->opened, c.opened) << c.name;
    EXPECT_EQ(icons_, 0) << c.name;
    // No icon and no state.sqlite3 file: the run ended before building a service.
    EXPECT_FALSE(fs::exists(data_ / "state.sqlite3")) << c.name;
  }
  // shell_ now belongs to the last case, another version with --open, whose box is informational
  // rather than an error.
  ASSERT_FALSE(shell_->boxes.empty());
  EXPECT_EQ(shell_->boxes[0].type, platform::kMbOk | platform::kMbIconInformation);
}

}  // namespace
}  // namespace talvex::launcher
