/*
 * Exercises the entry's parsing, reopening and full runs against real loopback sockets and a
 * temporary data folder. CannedServer plays an instance that answers one connection with fixed
 * bytes and keeps what it received. This lets tests check both the request sent and how each reply
 * is judged. ServerEntryTest replaces the output, browser and ownership hooks with recorders and
 * switches, and checks that the token reaches only the browser hook and never the printed lines.
 * The run tests confirm teardown by connecting to the port and creating a broker on the same
 * folder afterwards.
 */
#include "service/http/server_entry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "service/broker/core.h"
#include "service/http/server.h"
#include "service/broker/placeholders.h"

namespace talvex::server_entry {
namespace {

namespace fs = std::filesystem;

// 44 characters from the token alphabet, inside the accepted 32 to 128 range.
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEF0123456789_-";

// A minimal body carrying the top-level members of the state reply, including "viewer", which one
// refusal case removes to break the shape.
const std::string kStateBody =
    R"({"agents":[],"grants":[],"requests":[],"events":[],"device":{"hostname":"pc","platform":"Linux",)"
    R"("uptime_seconds":5},"capabilities":{},"viewer":{"count":1,"demo":false,)"
    R"("enabled":[true,false,false,false],"focused":null}})";

// Binding port 0 lets the kernel choose a port, and getsockname reads back the chosen one. The
// socket is returned still listening, so connections queue without ever being accepted.
int listen_loopback(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// Returns a port the kernel just handed out, with nothing listening on it any more. The run tests
// bind it themselves.
std::uint16_t free_port() {
  std::uint16_t port = 0;
  ::close(listen_loopback(&port));
  return port;
}

// A loopback listener that answers one connection with fixed bytes and keeps the request.
class CannedServer {
 public:
  // The thread waits up to 5 s for one client and reads until the blank line ending the headers.
  // It then sends the reply, half-closes the write side so the client sees end of stream, and
  // drains until the client closes.
  explicit CannedServer(std::string reply) : fd_(listen_loopback(&port_)) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 5000) <= 0) return;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char chunk[4096];
      // Only the request head is kept. The entry sends a GET without a body, so the blank line
      // ends it.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request_.append(chunk, static_cast<std::size_t>(n));
      }
      std::size_t sent = 0;
      while (sent < reply.size()) {
        const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(client, SHUT_WR);
      while (::recv(client, chunk, sizeof chunk, 0) > 0) {
      }
      ::close(client);
    });
  }
  // Joining here ensures the thread finishes before the listening socket it polls is closed.
  ~CannedServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Valid once the reply has been sent (call after the code under test returned).
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  std::uint16_t port_ = 0;
  int fd_;
  std::string request_;
  std::thread thread_;
};

// Builds a reply with Content-Length matching the body. The reason phrase "X" shows that only the
// status code is judged.
std::string reply(int status, const std::string& content_type, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ServerEntryTest : public ::testing::Test {
 protected:
  // Each test gets a fresh mkdtemp folder. Every hook records what it receives. browser_works_ and
  // listener_is_ours_ let a test switch the browser result and the ownership check per case.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvex-entry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = root_ / "data";
    fs::create_directories(data_);
    environment_.out = [this](const std::string& line) { out_.push_back(line); };
    environment_.err = [this](const std::string& line) { err_.push_back(line); };
    environment_.open_browser = [this](const std::string& url) {
      opened_.push_back(url);
      return browser_works_;
    };
    environment_.listener_is_ours = [this](std::uint16_t) { return listener_is_ours_; };
    environment_.web_folder = root_ / "web";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void write_token(const std::string& text) {
    std::ofstream(data_ / "admin-token.txt", std::ios::binary) << text;
  }

  // Joins standard output and error so one search can show the token was never printed anywhere.
  std::string all_output() const {
    std::string text;
    for (const auto& line : out_) text += line + "\n";
    for (const auto& line : err_) text += line + "\n";
    return text;
  }

  fs::path root_;
  fs::path data_;
  EntryEnvironment environment_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
  std::vector<std::string> opened_;
  bool browser_works_ = true;
  bool listener_is_ours_ = true;
};

TEST(ParseServerOptions, AcceptsTheDocumentedForms) {
  const ServerOptions defaults = parse_server_options({});
  EXPECT_EQ(defaults.port, 8765);
  EXPECT_FALSE(defaults.data_dir);
  EXPECT_FALSE(defaults.enable_system_actions);
  EXPECT_FALSE(defaults.open_browser);

  // The port value " 9000 " is expected to be accepted with its surrounding spaces.
  const ServerOptions all = parse_server_options(
      {"--port", " 9000 ", "--data-dir", "/x/y", "--enable-system-actions", "--open-browser"});
  EXPECT_EQ(all.port, 9000);
  EXPECT_EQ(all.data_dir, fs::path("/x/y"));
  EXPECT_TRUE(all.enable_system_actions);
  EXPECT_TRUE(all.open_browser);

  EXPECT_EQ(parse_server_options({"--port=1"}).port, 1);
  EXPECT_EQ(parse_server_options({"--port", "65535"}).port, 65535);
  EXPECT_EQ(parse_server_options({"--port", "1", "--port", "2"}).port, 2);
  // Help short-circuits before the range check would refuse port 0.
  EXPECT_TRUE(parse_server_options({"--port", "0", "-h"}).help);
}

TEST(ParseServerOptions, RefusalsCarryTheirMessages) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--port", "0"}, "--port must be from 1 to 65535"},
      {{"--port", "65536"}, "--port must be from 1 to 65535"},
      {{"--port", "-5"}, "--port must be from 1 to 65535"},
      {{"--port", "99999999999999999999"}, "--port must be from 1 to 65535"},
      {{"--port", "80x"}, "argument --port: invalid int value: '80x'"},
      {{"--port"}, "argument --port: expected one argument"},
      {{"--data-dir", "--open-browser"}, "argument --data-dir: expected one argument"},
      {{"--open-browser=yes"}, "argument --open-browser: ignored explicit argument 'yes'"},
      {{"--open", "x"}, "unrecognized arguments: --open x"},
  };
  for (const auto& c : cases) {
    try {
      parse_server_options(c.args);
      ADD_FAILURE() << "accepted " << c.args.front();
    } catch (const UsageError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST_F(ServerEntryTest, ReopenOpensTheDashboardOfARunningInstance) {
  // Whitespace and line breaks around the token are expected to be stripped before the length and
  // alphabet checks.
  write_token("\n  " + kToken + " \r\n");
  // A mixed-case media type with a charset parameter is expected to be accepted as JSON.
  CannedServer server(reply(200, "Application/JSON; charset=utf-8", kStateBody));
  ASSERT_TRUE(reopen_existing_browser(server.port(), data_, environment_));

  const std::string request = server.request();
  EXPECT_EQ(request.rfind("GET /api/state HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(request.find("\r\nAuthorization: Bearer " + kToken + "\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nAccept: application/json\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);

  const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  EXPECT_EQ(out_, (std::vector<std::string>{"Talvex is already running: " + address,
                                            "The existing service keeps its current startup settings."}));
  EXPECT_EQ(opened_, std::vector<std::string>{address + "#token=" + kToken});
  // The token appears only in the URL handed to the browser hook.
  EXPECT_EQ(all_output().find(kToken), std::string::npos);
}

TEST_F(ServerEntryTest, ReopenReportsABrowserThatCannotBeOpened) {
  write_token(kToken);
  browser_works_ = false;
  CannedServer server(reply(200, "application/json", kStateBody));
  ASSERT_TRUE(reopen_existing_browser(server.port(), data_, environment_));
  // The two notice lines come first, and the third reports that the browser failed. Even so, the
  // reopen still returns true.
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(out_[2], "The service is running, but the browser could not be opened automatically.");
}

TEST_F(ServerEntryTest, ReopenRefusesRepliesUnlikeTheService) {
  std::string state_without_viewer = kStateBody;
  state_without_viewer.replace(state_without_viewer.find(",\"viewer\""), std::string::npos, "}");
  // The body is at least kStateReplyLimit plus its wrapper in length, so it always exceeds the
  // cap.
  const std::string big = std::string(R"({"agents":[],"pad":")") + std::string(kStateReplyLimit, 'x') + "\"}";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"refused token", reply(401, "application/json", R"({"error":{}})")},
      {"not JSON by type", reply(200, "text/html", kStateBody)},
      {"no content type", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
      {"not the state shape", reply(200, "application/json", state_without_viewer)},
      {"duplicate key", reply(200, "application/json", R"({"agents":[],"agents":[]})")},
      {"over the reply cap", reply(200, "application/json", big)},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 900\r\n\r\n{"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n"},
  };
  write_token(kToken);
  for (const auto& c : cases) {
    // Each case gets its own server, and its destructor joins before the next case starts.
    CannedServer server(c.bytes);
    EXPECT_FALSE(reopen_existing_browser(server.port(), data_, environment_)) << c.name;
  }
  // Every refusal stays silent and opens nothing.
  EXPECT_TRUE(out_.empty());
  EXPECT_TRUE(opened_.empty());
}

TEST_F(ServerEntryTest, ReopenSendsNothingWithoutAUsableTokenOrAConfirmedOwner) {
  const struct {
    const char* name;
    std::optional<std::string> token_file;
    bool ours;
  } cases[] = {
      {"no token file", std::nullopt, true},
      {"short token", std::string(31, 'a'), true},
      {"long token", std::string(129, 'a'), true},
      {"foreign character", std::string(40, 'a') + ".", true},
      {"invalid UTF-8", std::string(40, 'a') + "\xff", true},
      {"listener of another user", kToken, false},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove(data_ / "admin-token.txt", ignored);
    if (c.token_file) write_token(*c.token_file);
    listener_is_ours_ = c.ours;
    std::uint16_t port = 0;
    const int fd = listen_loopback(&port);
    EXPECT_FALSE(reopen_existing_browser(port, data_, environment_)) << c.name;
    pollfd entry{fd, POLLIN, 0};
    // The listener is never accepted. A zero from poll means nothing is queued, so the entry did
    // not connect before refusing.
    EXPECT_EQ(::poll(&entry, 1, 0), 0) << c.name << ": a connection was made";
    ::close(fd);
  }
  EXPECT_TRUE(out_.empty());
}

TEST_F(ServerEntryTest, StartupFailuresCloseTheBrokerAndExitOne) {
  {
    BrokerOptions options;
    options.data_dir = data_;
    options.adapter = std::make_shared<PlaceholderAdapter>();
    // The holder broker keeps the data folder, so the run's broker creation fails with
    // BrokerStartupError and the data-folder message.
    auto holder = Broker::create(options);
    EXPECT_EQ(server_main({"--port", std::to_string(free_port()), "--data-dir", data_.string()}, environment_), 1);
    EXPECT_EQ(err_, std::vector<std::string>{kDataFolderInUse});
    holder->close();
  }
  err_.clear();
  std::uint16_t port = 0;
  // With the folder free but the port held, the failure is expected to print the generic start-up
  // message instead.
  const int held = listen_loopback(&port);
  EXPECT_EQ(server_main({"--port", std::to_string(port), "--data-dir", data_.string()}, environment_), 1);
  ::close(held);
  EXPECT_EQ(err_, std::vector<std::string>{kCannotStart});
  EXPECT_TRUE(out_.empty());

  // The failed run let go of the data directory.
  BrokerOptions options;
  options.data_dir = data_;
  options.adapter = std::make_shared<PlaceholderAdapter>();
  auto again = Broker::create(options);
  again->close();
}

TEST_F(ServerEntryTest, ServesUntilStoppedThenReleasesEverything) {
  std::promise<std::function<void()>> armed;
  // The hook captures the stop callback instead of signals and returns an empty guard, so the test
  // decides when the run stops.
  environment_.watch_stop = [&armed](std::function<void()> stop) -> std::shared_ptr<void> {
    armed.set_value(std::move(stop));
    return nullptr;
  };
  const std::uint16_t port = free_port();
  // The second start-up line comes once the port is bound.
  std::promise<void> announced;
  environment_.out = [this, &announced](const std::string& line) {
    out_.push_back(line);
    // The "System actions" line is printed only after the ControlServer has been constructed, so
    // the port is bound when this fires.
    if (line.rfind("System actions: ", 0) == 0) announced.set_value();
  };
  auto stop_future = armed.get_future();
  auto announced_future = announced.get_future();
  std::future<int> code = std::async(std::launch::async, [&] {
    return server_main({"--port", std::to_string(port), "--data-dir", data_.string(), "--enable-system-actions",
                        "--open-browser"},
                       environment_);
  });

  ASSERT_EQ(announced_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Stop watching is armed before anything is built, so the callback is already available here.
  ASSERT_EQ(stop_future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto stop = stop_future.get();

  // Served while armed: a health request answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Connection: close makes the server end the stream, which ends the read loop below.
  const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char chunk[4096];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;

  // Calling stop from the test thread shuts the running server down, and server_main should return
  // 0.
  stop();
  ASSERT_EQ(code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);

  const std::string dashboard = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Exactly two lines appear, with no browser notice, because the browser hook reported success.
  EXPECT_EQ(out_, (std::vector<std::string>{"Talvex: " + dashboard, "System actions: enabled"}));
  EXPECT_TRUE(err_.empty());
  std::ifstream token_file(data_ / "admin-token.txt");
  std::string token;
  token_file >> token;
  EXPECT_EQ(opened_, std::vector<std::string>{dashboard + "#token=" + token});
  EXPECT_EQ(all_output().find(token), std::string::npos);

  // Closed in order: nothing listens on the port and the data directory is free again.
  const int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The refused connection shows the server's socket is closed. Creating a broker next shows the
  // data folder was released.
  EXPECT_NE(::connect(late, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(late);
  BrokerOptions options;
  options.data_dir = data_;
  options.adapter = std::make_shared<PlaceholderAdapter>();
  Broker::create(options)->close();
}

TEST_F(ServerEntryTest, AStopDuringStartUpEndsTheRunInOrder) {
  // Calling stop inside the hook sets the request before any server exists.
  environment_.watch_stop = [](std::function<void()> stop) -> std::shared_ptr<void> {
    stop();  // the signal arrives before the server exists
    return nullptr;
  };
  // The run builds everything, skips serving, tears down in order and exits 0. The two start-up
  // lines are still printed.
  EXPECT_EQ(server_main({"--port", std::to_string(free_port()), "--data-dir", data_.string()}, environment_), 0);
  EXPECT_EQ(out_.size(), 2u);
  EXPECT_TRUE(err_.empty());
  BrokerOptions options;
  options.data_dir = data_;
  options.adapter = std::make_shared<PlaceholderAdapter>();
  Broker::create(options)->close();
}

}  // namespace
}  // namespace talvex::server_entry
