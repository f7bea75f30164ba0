/*
 * Drives the local control server end to end over real loopback sockets, and its connection hub
 * directly over Unix socket pairs. Tests check exact statuses, error envelopes, header order,
 * static page serving, keep-alive and close rules, time-outs on a manual clock, and which
 * connection is shed when descriptors run out. ServerTest starts a ControlServer on an ephemeral
 * port with a recording broker, a temporary web folder and a manual clock, and runs serve_forever
 * on its own thread. Each test talks to it through Client, which frames replies by Content-Length.
 * HubTest builds a ConnectionHub with a small cap so shed_one and has_room can be called by hand,
 * while ConnectionHubProbe reads or alters its shed order under the hub's mutex.
 */
#include "service/http/server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/http_codec.h"
#include "common/test_temp_folder.h"
#include "service/http/connections.h"

namespace talvex {

// Reaches into a hub: to break the agreement between its shed order and its waiting
// connections, and to see what its reader has taken in.
struct ConnectionHubProbe {
  // Puts an entry into the shed order with no matching waiting connection. It takes the hub's own
  // mutex so the insert cannot interleave with the reader's updates to the order.
  static void add_to_order(ConnectionHub& hub, const ShedOrder::Entry& entry) {
    std::lock_guard<std::mutex> lock(hub.mutex_);
    hub.order_.add(entry);
  }
  // Counts every entry in the order, including any added through add_to_order that have no
  // connection behind them.
  static std::size_t order_size(ConnectionHub& hub) {
    std::lock_guard<std::mutex> lock(hub.mutex_);
    return hub.order_.size();
  }
  // The ids of the waiting connections in shed order.
  static std::vector<std::uint64_t> order_ids(ConnectionHub& hub) {
    std::lock_guard<std::mutex> lock(hub.mutex_);
    std::vector<std::uint64_t> ids;
    ShedOrder::Entry unused;
    // The predicate always returns false, so first never settles on an entry and visits all of
    // them in drop order; `ids` therefore ends up holding the whole order, first to be shed at the
    // front.
    hub.order_.first([&](const ShedOrder::Entry& entry) {
      ids.push_back(entry.id);
      return false;
    }, unused);
    return ids;
  }
};

namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One recorded broker call: operation name, the identifier from the path (if any), the body.
struct Call {
  std::string op;
  // The path identifier; for chat_send it is "task:" plus the task, for sign-in changes "apply" or
  // "restore", and empty for operations without one.
  std::string id;
  Json data;
  // Actor::id() of the caller: "admin" for the admin token, the 32-character hex id for the agent
  // token.
  std::string actor;
};

// Answers every broker operation by recording a Call and returning {"op","id"}, unless a one-shot
// result or failure was armed. It also counts scheduler starts and purges. All state sits behind
// `mutex` because request threads call in while the test thread reads.
class FakeBroker : public BrokerApi {
 public:
  // The empty token and an unknown token throw with different messages, both 401. "old" is what
  // the tables use for a revoked credential.
  Actor authenticate(std::string_view token) override {
    if (token == "admin-token") return Actor::admin();
    if (token == "agent-token") return Actor("0123456789abcdef0123456789abcdef", "agent");
    if (token.empty()) throw BrokerError("unauthorized", "Authentication required.", 401);
    throw BrokerError("unauthorized", "Invalid or revoked credentials.", 401);
  }
  void start_scheduler() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++scheduler_starts;
  }
  // The count is raised before the possible throw, so `purges` counts attempts, failed ones
  // included; the maintenance test relies on this.
  void purge_expired_frames() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++purges;
    if (purge_fails) throw std::runtime_error("maintenance failed");
  }

  Json state(const Actor& a) override { return record("state", a); }
  Json capabilities(const Actor& a) override { return record("capabilities", a); }
  Json diagnostics_state(const Actor& a) override { return record("diagnostics_state", a); }
  Json execute(const Actor& a, const Json& d) override { return record("execute", a, "", d); }
  Json collaborate(const Actor& a, const Json& d) override { return record("collaborate", a, "", d); }
  Json lookup_execution(const Actor& a, const std::string& id) override {
    return record("lookup_execution", a, id);
  }
  Json chat_status(const Actor& a) override { return record("chat_status", a); }
  Json chat_send(const Actor& a, const Json& d, const std::optional<std::string>& task) override {
    // The task is folded into the id with a "task:" prefix so a test can tell a send with a task
    // from one without.
    return record("chat_send", a, task ? "task:" + *task : "", d);
  }
  Json chat_edit(const Actor& a, const Json& d) override { return record("chat_edit", a, "", d); }
  Json chat_read(const Actor& a, const Json& d) override { return record("chat_read", a, "", d); }
  Json chat_operator_read(const Actor& a, const Json& d) override {
    return record("chat_operator_read", a, "", d);
  }
  Json chat_export(const Actor& a, const Json& d) override { return record("chat_export", a, "", d); }
  Json chat_wait(const Actor& a, const Json& d) override { return record("chat_wait", a, "", d); }
  Json mail_settings(const Actor& a, const Json& d) override {
    return record("mail_settings", a, "", d);
  }
  Json mail_preview(const Actor& a, const Json& d) override { return record("mail_preview", a, "", d); }
  Json update_device(const Actor& a, const Json& d) override {
    return record("update_device", a, "", d);
  }
  Json update_settings(const Actor& a, const Json& d) override {
    return record("update_settings", a, "", d);
  }
  Json open_windows_settings(const Actor& a, const Json& d) override {
    return record("open_windows_settings", a, "", d);
  }
  Json signin_settings_status(const Actor& a) override { return record("signin_settings_status", a); }
  Json change_signin_settings(const Actor& a, const Json& d, bool restore) override {
    // The restore flag becomes the recorded id, which lets one route table distinguish /apply from
    // /restore.
    return record("change_signin_settings", a, restore ? "restore" : "apply", d);
  }
  Json create_agent(const Actor& a, const Json& d) override { return record("create_agent", a, "", d); }
  Json rename_agent(const Actor& a, const std::string& id, const Json& d) override {
    return record("rename_agent", a, id, d);
  }
  Json revoke_agent(const Actor& a, const std::string& id) override {
    return record("revoke_agent", a, id);
  }
  Json create_grant(const Actor& a, const Json& d) override { return record("create_grant", a, "", d); }
  Json revoke_grant(const Actor& a, const std::string& id) override {
    return record("revoke_grant", a, id);
  }
  Json decide(const Actor& a, const std::string& id, const Json& d) override {
    return record("decide", a, id, d);
  }
  Json end_task(const Actor& a, const std::string& id) override { return record("end_task", a, id); }

  // Hands back and clears the log in one locked step, so each case in a table sees only the calls
  // its own request made.
  std::vector<Call> take_calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(calls, {});
  }
  // Arms a thrower for the next operation only; record clears it before running it.
  void fail_next(std::function<void()> thrower) {
    std::lock_guard<std::mutex> lock(mutex);
    next_failure = std::move(thrower);
  }

  // Shared with the test thread: reads of `purges` from the test also take this lock.
  std::mutex mutex;
  std::vector<Call> calls;
  std::function<void()> next_failure;
  // A null value means nothing is armed, so a JSON null can never be set as a result.
  Json next_result;
  int scheduler_starts = 0;
  int purges = 0;
  bool purge_fails = false;

 private:
  // The call is logged before the armed failure is thrown, so a failing operation still shows up
  // in take_calls. Both the failure and the result are taken with std::exchange, so each fires
  // once; the throw unwinds the lock_guard normally.
  Json record(const std::string& op, const Actor& actor, const std::string& id = "",
              const Json& data = nullptr) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(Call{op, id, data, actor.id()});
    if (next_failure) std::exchange(next_failure, nullptr)();
    if (!next_result.is_null()) return std::exchange(next_result, nullptr);
    return Json{{"op", op}, {"id", id}};
  }
};

// One reply as Client::read parsed it, with headers kept in arrival order so a test can compare
// the order.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Name match ignores case, the first match wins, and an absent header yields "", so a missing
  // header compares equal to an empty expected value.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (http::equals_ignore_case(n, name)) return v;
    }
    return "";
  }
  Json json() const { return parse_strict(body); }
};

// A plain blocking client socket to the server under test.
class Client {
 public:
  // `connect_now` false only makes the socket; connect() connects it later.
  explicit Client(std::uint16_t port, bool connect_now = true) : port_(port) {
    // Each Client holds one descriptor from construction; with connect_now false the socket exists
    // before connect, which the descriptor test needs.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    // A guard against a hanging test, not a measured time.
    timeval guard{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    if (connect_now) connect();
  }
  void connect() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect");
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into an error return
  // instead of SIGPIPE ending the test process; 0 or a negative count throws.
  void send(const std::string& bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Half-closes the sending side: the server sees end of input while the client can still read the
  // reply.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }
  // SO_LINGER on with a zero time makes close abort the connection with a reset and discard unsent
  // data. fd_ is set to -1 so the destructor does not close it again.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

  // Reads one response; `head_only` for replies to HEAD.
  Response read(bool head_only = false) {
    // Bytes past one reply stay in buffer_ for the next call, which is what lets pipelined replies
    // on one connection be read in turn.
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) throw std::runtime_error("connection closed before a reply");
    }
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    Response response;
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // The status code sits at offset 9 because "HTTP/1.1 " is nine characters: "HTTP/1.1 404 Not
    // Found" gives "404".
    response.status = std::stoi(status_line.substr(9, 3));
    // The head was cut before the blank line, so its last header has no trailing CRLF; find
    // returns npos and the substring runs to the end of the head.
    while (line_end != std::string::npos) {
      std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                           : line_end - start);
      std::size_t colon = line.find(": ");
      response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    if (!head_only) {
      // Every reply other than a HEAD reply must carry Content-Length; if it is absent, header
      // returns "" and stoul throws. HEAD replies announce a length without a body, hence
      // head_only.
      std::size_t length = std::stoul(response.header("Content-Length"));
      while (buffer_.size() < length) {
        if (!fill()) throw std::runtime_error("connection closed inside a body");
      }
      response.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    }
    return response;
  }

  // True when the server has closed the connection within `ms` milliseconds.
  bool closed_within(int ms) {
    // With ms 0 this checks the present state without waiting. A readable socket that still
    // carries data is reported as open by closed_by_server.
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, ms) <= 0) return false;
    return closed_by_server();
  }

  // True when the server closed the connection with nothing more to read.
  bool closed_by_server() {
    // Unread reply bytes mean the server has not finished with the connection from this side's
    // view, so it is not counted as closed.
    if (!buffer_.empty()) return false;
    char c;
    // This blocks up to the 10-second receive guard if nothing arrives, and then reports open. A
    // byte that does arrive is kept in buffer_ so a later read loses nothing; an orderly end (0)
    // and a reset both count as closed.
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 1) buffer_.push_back(c);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  // Returns false on end of input and on any error, including the receive time-out, so read
  // reports a stalled server as a closed connection.
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::string buffer_;
};

// Waits up to `seconds` for `condition`; a guard against a hanging test, not a measurement.
template <class F>
bool eventually(F&& condition, double seconds = 5.0) {
  // One more check after the deadline lets a condition met during the final sleep still count.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Lets the server's reader take in what was just sent.
void let_the_reader_run() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

std::string build_request(const std::string& method, const std::string& target,
                          const Headers& headers, const std::string& body = "") {
  // No framing header is added; callers set Content-Length or Transfer-Encoding themselves, so a
  // length that disagrees with the body can be sent on purpose.
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out + "\r\n" + body;
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builds the page folder the static-file tests read from. Both html files hold the version
    // placeholder, but the tests expect it replaced only in index.html. app.JS has an upper-case
    // suffix, and notes.txt has a suffix that is not served.
    fs::create_directories(base_ / "web" / "sub");
    write_file(base_ / "web" / "index.html", "<p>v={{TVX_VERSION}} {{TVX_VERSION}}</p>");
    write_file(base_ / "web" / "other.html", "<p>{{TVX_VERSION}}</p>");
    write_file(base_ / "web" / "app.JS", "console.log(1);");
    write_file(base_ / "web" / "notes.txt", "plain");
    write_file(base_ / "web" / "sub" / "style.css", "p{}");
    // 4 << 20 is 4,194,304 bytes, far more than one socket write, so a client can reset the
    // connection while the reply is still being sent.
    write_file(base_ / "web" / "big.png", std::string(4 << 20, 'x'));
    write_file(base_ / "secret.html", "outside");
    // leak.html points outside the web folder and must be refused; alias.css points inside it and
    // must be served.
    fs::create_symlink(base_ / "secret.html", base_ / "web" / "leak.html");
    fs::create_symlink(base_ / "web" / "sub" / "style.css", base_ / "web" / "alias.css");

    // The clock moves only through advance, so time-outs and the expected Date header do not
    // depend on real time.
    clock_ = std::make_shared<ManualClock>(1'700'000'000.0, 500.0);
    broker_ = std::make_shared<FakeBroker>();
    // Port 0 lets the system pick a free port; port() is read afterwards and used for Host values
    // and allowed origins.
    server_ = std::make_unique<ControlServer>("127.0.0.1", 0, broker_, base_ / "web", clock_);
    port_ = server_->port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    loop_ = std::thread([this] { server_->serve_forever(0.05); });
  }

  void TearDown() override {
    // Shutdown and join come before reset, so the loop thread never runs against a destroyed
    // server.
    server_->shutdown();
    loop_.join();
    server_.reset();
  }

  Headers auth_headers(const std::string& token = "admin-token") const {
    // Host carries the numeric address with the real port, which is one of the allowed host
    // values.
    return {{"Host", host_}, {"Authorization", "Bearer " + token}};
  }
  Headers post_headers(const std::string& body) const {
    Headers h = auth_headers();
    h.emplace_back("Content-Type", "application/json");
    // Content-Length counts bytes, so a body holding Korean text announces its UTF-8 length, not
    // its character count.
    h.emplace_back("Content-Length", std::to_string(body.size()));
    return h;
  }

  // Sends one request and reads its reply. `closed` tells whether the connection ended after
  // it: an error reply must be followed by the server's close; after a success, a second
  // request on the same connection must be served.
  Response exchange(const std::string& request, bool* closed = nullptr) {
    // A fresh connection per call keeps one case's close from affecting the next case.
    Client client(port_);
    client.send(request);
    Response response = client.read();
    if (closed) {
      // After an error the test expects the server to close, checked with closed_by_server, which
      // may wait up to the receive guard if it does not. After a success a health request is sent
      // on the same connection; any send or read failure counts as closed.
      if (response.status >= 400) {
        *closed = client.closed_by_server();
      } else {
        try {
          client.send(build_request("GET", "/api/health", {{"Host", host_}}));
          *closed = client.read().status != 200;
        } catch (const std::runtime_error&) {
          *closed = true;
        }
      }
    }
    return response;
  }

  TestTempFolder temp_{"talvex-server-test"};
  // temp_ is declared first, and members are initialised in declaration order, so the folder
  // exists before base_ reads its path.
  const fs::path base_ = temp_.path();
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<FakeBroker> broker_;
  std::unique_ptr<ControlServer> server_;
  std::uint16_t port_ = 0;
  std::string host_;
  std::thread loop_;
};

std::string envelope(const std::string& code, const std::string& message) {
  // Replies are compared byte for byte, so the server's envelope must match this compact form
  // exactly, key order and spacing included.
  return compact_json(Json{{"error", Json{{"code", code}, {"message", message}}}});
}

TEST_F(ServerTest, RequestChecksRunInOrderWithTheirExactReplies) {
  const std::string H = host_;
  const std::string port = std::to_string(port_);
  const std::string ok_origin = "http://localhost:" + port;
  const std::string bad_url = "Use a local path without URL credentials or query parameters.";
  const std::string no_bearer = "Bearer authentication is required.";
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    Headers headers;
    int status;
    std::string code;  // empty: a 200 reply
    std::string message;
  };
  // "empty query" shows a bare "?" is accepted while any query text is refused. "escaped path"
  // shows the path is percent-decoded before routing (%68 is 'h'). The unknown API paths show the
  // token is checked before the 404.
  const std::vector<Case> cases = {
      {"health without token", "GET", "/api/health", {{"Host", H}}, 200, "", ""},
      {"host in capitals", "GET", "/api/health", {{"Host", "LOCALHOST:" + port}}, 200, "", ""},
      {"no host", "GET", "/api/health", {}, 403, "invalid_host", "Only the local server host is allowed."},
      {"two hosts", "GET", "/api/health", {{"Host", H}, {"Host", H}}, 403, "invalid_host",
       "Only the local server host is allowed."},
      {"other port", "GET", "/api/health", {{"Host", "127.0.0.1:1"}}, 403, "invalid_host",
       "Only the local server host is allowed."},
      {"other name", "GET", "/api/health", {{"Host", "evil.example:" + port}}, 403, "invalid_host",
       "Only the local server host is allowed."},
      {"host before origin", "GET", "/api/health", {{"Host", "evil"}, {"Origin", "http://evil"}}, 403,
       "invalid_host", "Only the local server host is allowed."},
      {"local origin", "GET", "/api/health", {{"Host", H}, {"Origin", ok_origin}}, 200, "", ""},
      {"origin in capitals", "GET", "/api/health", {{"Host", H}, {"Origin", "http://LOCALHOST:" + port}},
       403, "invalid_origin", "Cross-origin requests are not allowed."},
      {"https origin", "GET", "/api/health", {{"Host", H}, {"Origin", "https://" + H}}, 403,
       "invalid_origin", "Cross-origin requests are not allowed."},
      {"two origins", "GET", "/api/health", {{"Host", H}, {"Origin", ok_origin}, {"Origin", ok_origin}},
       403, "invalid_origin", "Cross-origin requests are not allowed."},
      {"origin before target", "GET", "/api/health?x=1", {{"Host", H}, {"Origin", "http://evil"}}, 403,
       "invalid_origin", "Cross-origin requests are not allowed."},
      {"query", "GET", "/api/health?x=1", {{"Host", H}}, 400, "invalid_url", bad_url},
      {"empty query", "GET", "/api/health?", {{"Host", H}}, 200, "", ""},
      {"fragment", "GET", "/api/health#top", {{"Host", H}}, 400, "invalid_url", bad_url},
      {"network location", "GET", "//evil/api/health", {{"Host", H}}, 400, "invalid_url", bad_url},
      {"absolute form", "GET", "http://" + H + "/api/health", {{"Host", H}}, 400, "invalid_url", bad_url},
      {"target before fetch site", "GET", "/api/health?x", {{"Host", H}, {"Sec-Fetch-Site", "cross-site"}},
       400, "invalid_url", bad_url},
      {"cross-site", "GET", "/api/health", {{"Host", H}, {"Sec-Fetch-Site", "cross-site"}}, 403,
       "invalid_origin", "Cross-site requests are not allowed."},
      {"same-site", "GET", "/api/health", {{"Host", H}, {"Sec-Fetch-Site", "same-site"}}, 200, "", ""},
      {"fetch site none", "GET", "/api/health", {{"Host", H}, {"Sec-Fetch-Site", "none"}}, 200, "", ""},
      {"fetch site before decoding", "GET", "/api/%ff", {{"Host", H}, {"Sec-Fetch-Site", "cross-site"}},
       403, "invalid_origin", "Cross-site requests are not allowed."},
      {"escape not UTF-8", "GET", "/api/%ff", {{"Host", H}}, 400, "invalid_url", bad_url},
      {"escaped path", "GET", "/api/%68ealth", {{"Host", H}}, 200, "", ""},
      {"put", "PUT", "/api/health", {{"Host", H}}, 405, "method_not_allowed",
       "This HTTP method is not supported."},
      {"delete", "DELETE", "/anything", {{"Host", H}}, 405, "method_not_allowed",
       "This HTTP method is not supported."},
      {"options", "OPTIONS", "/api/execute", {{"Host", H}}, 405, "method_not_allowed",
       "This HTTP method is not supported."},
      {"patch with foreign host", "PATCH", "/api/state", {{"Host", "evil"}}, 403, "invalid_host",
       "Only the local server host is allowed."},
      {"state without token", "GET", "/api/state", {{"Host", H}}, 401, "unauthorized", no_bearer},
      {"lower-case bearer", "GET", "/api/state", {{"Host", H}, {"Authorization", "bearer admin-token"}},
       401, "unauthorized", no_bearer},
      {"bearer without blank", "GET", "/api/state", {{"Host", H}, {"Authorization", "Bearer"}}, 401,
       "unauthorized", no_bearer},
      {"two authorizations", "GET", "/api/state",
       {{"Host", H}, {"Authorization", "Bearer admin-token"}, {"Authorization", "Bearer admin-token"}},
       401, "unauthorized", no_bearer},
      {"revoked token", "GET", "/api/state", {{"Host", H}, {"Authorization", "Bearer old"}}, 401,
       "unauthorized", "Invalid or revoked credentials."},
      {"unknown api path needs token", "GET", "/api/nothing", {{"Host", H}}, 401, "unauthorized", no_bearer},
      {"unknown api path", "GET", "/api/nothing", auth_headers(), 404, "not_found", "API endpoint not found."},
      {"unknown post needs token", "POST", "/api/nothing", {{"Host", H}}, 401, "unauthorized", no_bearer},
  };
  // Every 200 case here is the health endpoint, so its body is fixed; every error reply must be
  // followed by the server closing the connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    Response r = exchange(build_request(c.method, c.target, c.headers), &closed);
    EXPECT_EQ(r.status, c.status);
    if (c.code.empty()) {
      EXPECT_EQ(r.body, R"({"status":"ok","version":"0.4.21-preview.2"})");
      EXPECT_FALSE(closed);
    } else {
      EXPECT_EQ(r.body, envelope(c.code, c.message));
      EXPECT_TRUE(closed);
    }
  }
}

// The cases fix this order: token, then chunked framing, then exactly one Content-Length, then its
// value, then the endpoint's size limit, then Content-Type, then strict JSON parsing, then the
// top-level object check. The size limit depends on the route: 65537 is over the settings limit,
// 524289 over the chat-send one, and a length too big for 64 bits is still a 413, not a parse
// error.
TEST_F(ServerTest, PostBodyChecksRunInOrderWithTheirExactReplies) {
  const std::string H = host_;
  const std::string one_length = "One Content-Length header is required.";
  const std::string bad_length = "Invalid Content-Length.";
  const std::string bad_json = "Body must contain valid JSON with unique keys.";
  // The top-level value is level 0: 65 lists put the innermost one at level 64 (allowed); an
  // object holding 65 lists puts it at level 65.
  const std::string deep_list = std::string(65, '[') + std::string(65, ']');
  const std::string too_deep = "{\"a\":" + deep_list + "}";
  struct Case {
    const char* name;
    std::string path;
    Headers headers;  // besides Host and Authorization
    std::string body;
    int status;
    std::string code;
    std::string message;
    std::string token = "admin-token";
  };
  auto json_headers = [](const std::string& body) {
    return Headers{{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}};
  };
  // "zero length", "000", "+2" and "0x2" show the length must be a positive plain decimal without
  // sign or leading zeros. "mixed-case type with charset" shows the media type is matched without
  // case, with spaces before ';' and parameters allowed, while "text/json" and a "+json" suffix
  // are refused.
  const std::vector<Case> cases = {
      {"token before framing", "/api/settings", {{"Transfer-Encoding", "chunked"}}, "", 401,
       "unauthorized", "Invalid or revoked credentials.", "old"},
      {"chunked", "/api/settings", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "2"}}, "{}", 400,
       "invalid_request", "Chunked request bodies are not accepted."},
      {"no length", "/api/settings", {{"Content-Type", "application/json"}}, "", 400, "invalid_request",
       one_length},
      {"two lengths", "/api/settings",
       {{"Content-Length", "2"}, {"Content-Length", "2"}, {"Content-Type", "application/json"}}, "{}",
       400, "invalid_request", one_length},
      {"zero length", "/api/settings", {{"Content-Length", "0"}}, "", 400, "invalid_request", bad_length},
      {"zeros length", "/api/settings", {{"Content-Length", "000"}}, "", 400, "invalid_request", bad_length},
      {"negative length", "/api/settings", {{"Content-Length", "-1"}}, "", 400, "invalid_request", bad_length},
      {"signed length", "/api/settings", {{"Content-Length", "+2"}}, "{}", 400, "invalid_request", bad_length},
      {"length not decimal", "/api/settings", {{"Content-Length", "0x2"}}, "{}", 400, "invalid_request",
       bad_length},
      {"length over the limit", "/api/settings", {{"Content-Length", "65537"}}, "", 413, "body_too_large",
       "JSON body exceeds the endpoint size limit."},
      {"length beyond 64 bits", "/api/collaboration", {{"Content-Length", "99999999999999999999999"}}, "",
       413, "body_too_large", "JSON body exceeds the endpoint size limit."},
      {"length over message limit", "/api/chat/send", {{"Content-Length", "524289"}}, "", 413,
       "body_too_large", "JSON body exceeds the endpoint size limit."},
      {"size before type", "/api/settings", {{"Content-Length", "65537"}, {"Content-Type", "text/plain"}},
       "", 413, "body_too_large", "JSON body exceeds the endpoint size limit."},
      {"no content type", "/api/settings", {{"Content-Length", "2"}}, "{}", 415, "unsupported_media_type",
       "Content-Type must be application/json."},
      {"text/json", "/api/settings", {{"Content-Length", "2"}, {"Content-Type", "text/json"}}, "{}", 415,
       "unsupported_media_type", "Content-Type must be application/json."},
      {"json suffix type", "/api/settings",
       {{"Content-Length", "2"}, {"Content-Type", "application/json-patch+json"}}, "{}", 415,
       "unsupported_media_type", "Content-Type must be application/json."},
      {"mixed-case type with charset", "/api/settings",
       {{"Content-Length", "2"}, {"Content-Type", "Application/JSON ; charset=UTF-8"}}, "{}", 200, "", ""},
      {"duplicate key", "/api/settings", json_headers(R"({"a":1,"a":2})"), R"({"a":1,"a":2})", 400,
       "invalid_json", bad_json},
      {"NaN", "/api/settings", json_headers(R"({"a":NaN})"), R"({"a":NaN})", 400, "invalid_json", bad_json},
      {"overflow", "/api/settings", json_headers(R"({"a":1e400})"), R"({"a":1e400})", 400, "invalid_json",
       bad_json},
      {"not UTF-8", "/api/settings", json_headers("{\"a\":\"\xff\"}"), "{\"a\":\"\xff\"}", 400,
       "invalid_json", bad_json},
      {"lone surrogate", "/api/settings", json_headers(R"({"a":"\ud800"})"), R"({"a":"\ud800"})", 400,
       "invalid_json", bad_json},
      {"65 levels", "/api/settings", json_headers(too_deep), too_deep, 400, "invalid_json", bad_json},
      {"64 levels is a list", "/api/settings", json_headers(deep_list), deep_list, 400, "invalid_json",
       "JSON body must be an object."},
      {"top-level list", "/api/settings", json_headers("[]"), "[]", 400, "invalid_json",
       "JSON body must be an object."},
      {"unknown post path", "/api/nothing", json_headers("{}"), "{}", 404, "not_found",
       "API endpoint not found."},
      {"health is no post route", "/api/health", json_headers("{}"), "{}", 404, "not_found",
       "API endpoint not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Host and Authorization come first, then the case's own headers, so duplicates in a case are
    // really duplicates on the wire.
    Headers headers = auth_headers(c.token);
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    bool closed = false;
    Response r = exchange(build_request("POST", c.path, headers, c.body), &closed);
    EXPECT_EQ(r.status, c.status);
    if (c.code.empty()) {
      EXPECT_FALSE(closed);
    } else {
      EXPECT_EQ(r.body, envelope(c.code, c.message));
      EXPECT_TRUE(closed);
    }
  }
}

TEST_F(ServerTest, ExecuteLargerBudgetIsOnlyForMessageActions) {
  // 70000 bytes of text push the body past the ordinary limit (settings refuses 65537 further
  // down). chat.send and chat.edit are still served, but screen.capture is refused with its own
  // message, so the larger budget is chosen from the action inside the body.
  const std::string padding(70000, 'x');
  for (const auto& [action, status] : std::vector<std::pair<std::string, int>>{
           {"chat.send", 200}, {"chat.edit", 200}, {"screen.capture", 413}}) {
    SCOPED_TRACE(action);
    const std::string body =
        compact_json(Json{{"action", action}, {"request_id", "r1"}, {"args", {{"text", padding}}}});
    Response r = exchange(build_request("POST", "/api/execute", post_headers(body), body));
    EXPECT_EQ(r.status, status);
    if (status == 413) {
      EXPECT_EQ(r.body, envelope("body_too_large", "Only message operations use the larger body budget."));
    }
  }
  const std::string large = compact_json(Json{{"pad", std::string(65537, 'y')}});
  Response r = exchange(build_request("POST", "/api/settings", post_headers(large), large));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, envelope("body_too_large", "JSON body exceeds the endpoint size limit."));
}

// The head announces 10 bytes but only the 4 bytes of {"a" follow before the half-close, so the
// body ends early: the reply names incomplete JSON, and the broker is never called.
TEST_F(ServerTest, BodyEndingEarlyIsIncompleteJson) {
  Client client(port_);
  Headers headers = auth_headers();
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Content-Length", "10");
  client.send(build_request("POST", "/api/settings", headers, "{\"a\""));
  client.finish_sending();
  Response r = client.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, envelope("invalid_json", "Incomplete JSON body."));
  EXPECT_TRUE(broker_->take_calls().empty());
}

TEST_F(ServerTest, EveryRouteCallsItsBrokerOperation) {
  struct Case {
    std::string method;
    std::string path;
    std::string op;
    std::string id;
  };
  // Identifiers are percent-decoded once after the path is split: a%2Fb%20c arrives as "a/b c"
  // without the encoded slash splitting the path, and ag%31 becomes "ag1". An empty segment
  // ("//revoke") is passed on as an empty id, and HEAD calls the same operation as GET.
  const std::vector<Case> cases = {
      {"GET", "/api/state", "state", ""},
      {"GET", "/api/capabilities", "capabilities", ""},
      {"GET", "/api/diagnostics", "diagnostics_state", ""},
      {"GET", "/api/chat/status", "chat_status", ""},
      {"GET", "/api/mail/settings", "mail_settings", ""},
      {"GET", "/api/signin-settings", "signin_settings_status", ""},
      {"GET", "/api/executions/req-1", "lookup_execution", "req-1"},
      {"GET", "/api/executions/a%2Fb%20c", "lookup_execution", "a/b c"},
      {"HEAD", "/api/state", "state", ""},
      {"POST", "/api/execute", "execute", ""},
      {"POST", "/api/collaboration", "collaborate", ""},
      {"POST", "/api/chat/send", "chat_send", ""},
      {"POST", "/api/chat/edit", "chat_edit", ""},
      {"POST", "/api/chat/read", "chat_read", ""},
      {"POST", "/api/chat/operator-read", "chat_operator_read", ""},
      {"POST", "/api/chat/export", "chat_export", ""},
      {"POST", "/api/chat/wait", "chat_wait", ""},
      {"POST", "/api/mail/settings", "mail_settings", ""},
      {"POST", "/api/mail/preview", "mail_preview", ""},
      {"POST", "/api/device", "update_device", ""},
      {"POST", "/api/settings", "update_settings", ""},
      {"POST", "/api/windows-settings/open", "open_windows_settings", ""},
      {"POST", "/api/signin-settings/apply", "change_signin_settings", "apply"},
      {"POST", "/api/signin-settings/restore", "change_signin_settings", "restore"},
      {"POST", "/api/agents", "create_agent", ""},
      {"POST", "/api/grants", "create_grant", ""},
      {"POST", "/api/agents/ag1/revoke", "revoke_agent", "ag1"},
      {"POST", "/api/agents/ag%31/rename", "rename_agent", "ag1"},
      {"POST", "/api/agents//revoke", "revoke_agent", ""},
      {"POST", "/api/grants/g7/revoke", "revoke_grant", "g7"},
      {"POST", "/api/requests/row9/decision", "decide", "row9"},
      {"POST", "/api/tasks/t3/end", "end_task", "t3"},
  };
  // The non-ASCII name checks that the body reaches the broker unchanged through strict parsing.
  const std::string body = R"({"name":"개발자","n":1})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Headers headers = c.method == "POST" ? post_headers(body) : auth_headers();
    Client client(port_);
    client.send(build_request(c.method, c.path, headers, c.method == "POST" ? body : ""));
    Response r = client.read(c.method == "HEAD");
    EXPECT_EQ(r.status, 200);
    const std::vector<Call> calls = broker_->take_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, c.op);
    EXPECT_EQ(calls[0].id, c.id);
    EXPECT_EQ(calls[0].actor, "admin");
    // Revoke and end operations take only the path id, so the broker gets no data even though a
    // body was posted.
    const bool ignores_body = c.op == "revoke_agent" || c.op == "revoke_grant" || c.op == "end_task";
    if (c.method == "POST" && !ignores_body) {
      EXPECT_EQ(calls[0].data, parse_strict(body));
    } else {
      EXPECT_TRUE(calls[0].data.is_null());  // GET of mail settings reads without data
    }
    if (c.method == "GET") {
      // A GET reply is the broker's result written out as is.
      EXPECT_EQ(r.json(), (Json{{"op", c.op}, {"id", c.id}}));
    }
  }
}

TEST_F(ServerTest, ResultsKeepBuildOrderAndNonAsciiText) {
  // Key order z, a, m is kept in the reply rather than sorted, and the Korean text is written as
  // raw UTF-8, not escaped. The agent token shows the actor passed on is the authenticated one.
  broker_->next_result = Json{{"z", 1}, {"a", "한글"}, {"m", 0.5}};
  Response r = exchange(build_request("GET", "/api/state", auth_headers("agent-token")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"z\":1,\"a\":\"한글\",\"m\":0.5}");
  EXPECT_EQ(broker_->take_calls().at(0).actor, "0123456789abcdef0123456789abcdef");
}

TEST_F(ServerTest, BrokerErrorsAndOtherFailuresBecomeEnvelopes) {
  // A BrokerError carries its own status, code and message straight into the envelope.
  broker_->fail_next([] { throw BrokerError("AGENT_NAME_CHANGED", "The name changed.", 409); });
  bool closed = false;
  Response r = exchange(build_request("GET", "/api/state", auth_headers()), &closed);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, envelope("AGENT_NAME_CHANGED", "The name changed."));
  EXPECT_TRUE(closed);

  // Any other exception becomes a fixed 500 message, so text from the exception, such as a file
  // path, never reaches the client.
  broker_->fail_next([] { throw std::runtime_error("disk path /secret/x failed"); });
  r = exchange(build_request("GET", "/api/state", auth_headers()), &closed);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, envelope("internal_error", "The local service could not complete the request."));
  EXPECT_TRUE(closed);

  // A result that cannot be written as JSON is a failure, never a partial reply.
  broker_->next_result = Json{{"x", std::numeric_limits<double>::infinity()}};
  r = exchange(build_request("GET", "/api/state", auth_headers()));
  EXPECT_EQ(r.status, 500);
}

TEST_F(ServerTest, SuccessKeepsTheConnectionAndPipelinedRequestsAreServedInTurn) {
  // The POST succeeds and the connection is kept, the pipelined health request is answered from
  // the same read, and a later 404 ends the connection.
  Client client(port_);
  const std::string body = R"({"k":"v"})";
  // Both requests in one write: the second must start exactly where the first body ends.
  client.send(build_request("POST", "/api/settings", post_headers(body), body) +
              build_request("GET", "/api/health", {{"Host", host_}}));
  EXPECT_EQ(client.read().status, 200);
  EXPECT_EQ(client.read().status, 200);
  client.send(build_request("GET", "/api/state", auth_headers()));
  EXPECT_EQ(client.read().status, 200);
  client.send(build_request("GET", "/api/nothing", auth_headers()));
  EXPECT_EQ(client.read().status, 404);
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(ServerTest, ConnectionCloseAndHttp10AreHonoured) {
  // An explicit Connection: close ends the connection after a success; so does an HTTP/1.0 request
  // that does not ask to be kept alive.
  Client client(port_);
  client.send(build_request("GET", "/api/health", {{"Host", host_}, {"Connection", "close"}}));
  EXPECT_EQ(client.read().status, 200);
  EXPECT_TRUE(client.closed_by_server());

  Client old(port_);
  old.send("GET /api/health HTTP/1.0\r\nHost: " + host_ + "\r\n\r\n");
  EXPECT_EQ(old.read().status, 200);
  EXPECT_TRUE(old.closed_by_server());
}

TEST_F(ServerTest, GetAnnouncingABodyIsAnsweredThenClosed) {
  // The announced bytes look like a second request; it must never be served.
  const std::string smuggled = build_request("GET", "/api/state", auth_headers());
  // Both ways of announcing a body on a GET are tried. The health reply is sent, then the
  // connection closes, and the empty call log shows the bytes that followed were never run as a
  // state request.
  for (const Headers& extra : {Headers{{"Content-Length", std::to_string(smuggled.size())}},
                               Headers{{"Transfer-Encoding", "chunked"}}}) {
    Headers headers{{"Host", host_}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    Client client(port_);
    client.send(build_request("GET", "/api/health", headers, smuggled));
    EXPECT_EQ(client.read().status, 200);
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_TRUE(broker_->take_calls().empty());
}

TEST_F(ServerTest, ReplyHeadersComeInTheirOrder) {
  // The same names in the same order for a success and for an error reply.
  const std::vector<std::string> expected_names = {
      "Server", "Date", "Content-Type", "Content-Length", "Cache-Control", "X-Content-Type-Options",
      "X-Frame-Options", "Referrer-Policy", "Content-Security-Policy", "Permissions-Policy"};
  for (const std::string& target : {std::string("/api/health"), std::string("/api/nothing")}) {
    SCOPED_TRACE(target);
    Response r = exchange(build_request("GET", target, auth_headers()));
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    EXPECT_EQ(names, expected_names);
    EXPECT_EQ(r.header("Server"), "Talvex/0.4.21-preview.2");
    // This fixed value holds because the manual clock never moves during the test.
    EXPECT_EQ(r.header("Date"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // Content-Length must equal the body actually sent, for errors as much as for successes.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self'; "
              "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    EXPECT_EQ(r.header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
  }
}

TEST_F(ServerTest, HeadCarriesTheGetHeadersWithoutBody) {
  // GET then HEAD on one connection: the HEAD reply must copy every header, Content-Length
  // included, while sending no body. Had any body bytes followed, they would sit at the front of
  // the next reply and its status line would fail to parse.
  Client client(port_);
  client.send(build_request("GET", "/", {{"Host", host_}}));
  Response get = client.read();
  client.send(build_request("HEAD", "/", {{"Host", host_}}));
  Response head = client.read(/*head_only=*/true);
  // No stray body bytes: the next reply on the connection parses cleanly.
  client.send(build_request("HEAD", "/api/health", {{"Host", host_}}));
  Response health = client.read(true);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_EQ(health.header("Content-Length"),
            std::to_string(std::string(R"({"status":"ok","version":"0.4.21-preview.2"})").size()));
}

TEST_F(ServerTest, PageFilesAreServedOnlyFromInsideTheFolder) {
  struct Case {
    std::string target;
    int status;
    std::string content_type;
    std::string body;
  };
  const std::string v = "0.4.21-preview.2";
  // "/" serves index.html, whose placeholders are all replaced, while other.html keeps its
  // placeholder. Suffixes match without case, links resolving outside the folder and encoded dot
  // segments give 404, as do directories, unknown suffixes, NUL bytes and "/api" itself, which is
  // looked up as a file and needs no token.
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8", "<p>v=" + v + " " + v + "</p>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<p>v=" + v + " " + v + "</p>"},
      {"//index.html", 400, "", ""},  // read as a network location
      {"/other.html", 200, "text/html; charset=utf-8", "<p>{{TVX_VERSION}}</p>"},
      {"/app.JS", 200, "text/javascript; charset=utf-8", "console.log(1);"},
      {"/sub/style.css", 200, "text/css; charset=utf-8", "p{}"},
      {"/alias.css", 200, "text/css; charset=utf-8", "p{}"},  // a link that stays inside
      {"/sub/../index.html", 200, "text/html; charset=utf-8", "<p>v=" + v + " " + v + "</p>"},
      {"/../secret.html", 404, "", ""},
      {"/%2e%2e/secret.html", 404, "", ""},
      {"/sub/../../secret.html", 404, "", ""},
      {"/leak.html", 404, "", ""},
      {"/notes.txt", 404, "", ""},
      {"/sub", 404, "", ""},
      {"/sub/", 404, "", ""},
      {"/missing.html", 404, "", ""},
      {"/index.html%00.png", 404, "", ""},
      {"/%00", 404, "", ""},
      {"/api", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    bool closed = false;
    Response r = exchange(build_request("GET", c.target, {{"Host", host_}}), &closed);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type"), c.content_type);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
    } else if (c.status == 404) {
      EXPECT_EQ(r.body, envelope("not_found", "File not found."));
      EXPECT_TRUE(closed);
    }
  }
}

TEST_F(ServerTest, ContentTypesOfServedSuffixes) {
  // Each file is written after the server has started, so the server reads from the folder at
  // request time; the upper-case ".PNG" shows suffix matching ignores case here too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.mjs", "text/javascript; charset=utf-8"}, {"a.svg", "image/svg+xml; charset=utf-8"},
      {"a.PNG", "image/png"}, {"a.jpg", "image/jpeg"}, {"a.jpeg", "image/jpeg"},
      {"a.ico", "image/vnd.microsoft.icon"}, {"a.woff2", "font/woff2"}};
  for (const auto& [name, type] : cases) {
    write_file(base_ / "web" / name, "x");
    Response r = exchange(build_request("GET", "/" + name, {{"Host", host_}}));
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.header("Content-Type"), type) << name;
  }
}

TEST_F(ServerTest, AClientThatVanishesMidReplyDoesNotStopTheServer) {
  // Three times: each client asks for the 4 MiB file and resets at once, so the server's write
  // meets a reset; a health request afterwards must still be answered.
  for (int i = 0; i < 3; ++i) {
    Client client(port_);
    client.send(build_request("GET", "/big.png", {{"Host", host_}}));
    client.reset();
  }
  Response r = exchange(build_request("GET", "/api/health", {{"Host", host_}}));
  EXPECT_EQ(r.status, 200);
}

TEST_F(ServerTest, MalformedHeadsAndUnknownMethodsGetTheHttpLayerReply) {
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"BREW /api/health HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", 501},
      {"GET /api/health\r\n\r\n", 400},
      {"GET /api/health HTTP/2.0\r\nHost: " + host_ + "\r\n\r\n", 505},
      {"GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    bool closed = false;
    Response r = exchange(c.request, &closed);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(closed);
  }
  std::string many = "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n";
  // A hundred short extra headers also give 431, so the number of header lines is limited, not
  // only their length.
  for (int i = 0; i < 100; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(exchange(many + "\r\n").status, 431);
}

TEST_F(ServerTest, WaitingConnectionsEndAtTheirTimeOutAndAnArrivedHeadIsAnswered) {
  // Four connections in different states: idle with nothing sent, a partial head, a finished
  // keep-alive exchange, and a full POST head still waiting for its body.
  Client idle(port_);
  Client partial(port_);
  partial.send("GET /api/health HTTP/1.1\r\nHo");
  Client kept(port_);
  kept.send(build_request("GET", "/api/health", {{"Host", host_}}));
  ASSERT_EQ(kept.read().status, 200);
  Client awaiting_body(port_);
  const std::string body = R"({"k":"v"})";
  const std::string request = build_request("POST", "/api/settings", post_headers(body), body);
  awaiting_body.send(request.substr(0, request.size() - body.size()));
  let_the_reader_run();

  // Just short of the time-out, none may close; closed_within(0) looks at the present state
  // without waiting.
  clock_->advance(kConnectionTimeoutSeconds - 0.5);
  let_the_reader_run();
  for (Client* client : {&idle, &partial, &kept, &awaiting_body}) EXPECT_FALSE(client->closed_within(0));

  // Now half a second past the time-out: the three without a complete head close. The one whose
  // head arrived has been handed to its handler and is not closed by the waiting time-out.
  clock_->advance(1.0);
  for (Client* client : {&idle, &partial, &kept}) EXPECT_TRUE(client->closed_within(2000));
  // Its head had arrived: the request is the handler's now and is answered.
  EXPECT_FALSE(awaiting_body.closed_within(300));
  awaiting_body.send(body);
  EXPECT_EQ(awaiting_body.read().status, 200);
}

TEST_F(ServerTest, IdleConnectionsHoldNoThreadAndServerCloseEndsThem) {
  constexpr std::size_t kIdle = 300;
  std::vector<std::unique_ptr<Client>> idle;
  // 300 connections that send nothing; accepts happen on the server's thread, hence eventually
  // rather than a direct check.
  for (std::size_t i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<Client>(port_));
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == kIdle; }));
  // No request thread is held by a connection that has sent nothing.
  EXPECT_EQ(server_->request_threads(), 0u);

  Client fresh(port_);
  fresh.send(build_request("GET", "/api/health", {{"Host", host_}}));
  EXPECT_EQ(fresh.read().status, 200);
  // At most one thread, for the fresh request, which may already have ended by the time of the
  // check.
  EXPECT_LE(server_->request_threads(), 1u);

  // Closing the server must end the 300 idle connections and the kept-alive one.
  server_->server_close();
  for (auto& client : idle) EXPECT_TRUE(client->closed_within(2000));
  EXPECT_TRUE(fresh.closed_within(2000));
}

// Lowers the process's soft open-file limit and fills every descriptor below it, so the
// server's next accept fails for want of descriptors; restores both when it ends.
class DescriptorsExhausted {
 public:
  // Finds the highest open descriptor under /proc/self/fd, lowers the soft limit to one past it
  // and leaves the hard limit as saved. Then it dups until dup fails, filling every free slot,
  // including the one the directory listing itself used while it ran.
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit");
    // dup(0) takes the lowest free descriptor, so the loop fills from the bottom until the lowered
    // limit makes it fail.
    for (int fd; (fd = ::dup(0)) >= 0;) filler_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    // Fillers are closed before the limit is restored, so the restored limit never finds more
    // descriptors open than it allows.
    for (int fd : filler_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> filler_;
};

TEST_F(ServerTest, OutOfDescriptorsShedsAnIdleConnectionElsePausesWithoutSpinning) {
  Client idle(port_);
  // awaiting_body sends its full head without the body, so it becomes a connection that must not
  // be dropped; idle has sent nothing and may be shed.
  Client awaiting_body(port_);
  const std::string body = R"({"k":"v"})";
  const std::string request = build_request("POST", "/api/settings", post_headers(body), body);
  awaiting_body.send(request.substr(0, request.size() - body.size()));
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 2; }));
  let_the_reader_run();
  // The client sockets are made here, before the descriptors run out, so the later connect calls
  // need no new descriptor on the client side; only the server's accept goes short.
  Client first(port_, false);
  Client second(port_, false);
  {
    DescriptorsExhausted exhausted;
    // The idle connection makes room; the one whose head arrived is kept.
    first.connect();
    first.send(build_request("GET", "/api/health", {{"Host", host_}}));
    EXPECT_EQ(first.read().status, 200);
    EXPECT_TRUE(idle.closed_within(2000));

    // Every connection left has its request head in: nothing may be dropped, so the loop
    // pauses between attempts while maintenance goes on.
    first.send(request.substr(0, request.size() - body.size()));
    let_the_reader_run();
    second.connect();
    const auto purges = [&] {
      std::lock_guard<std::mutex> lock(broker_->mutex);
      return broker_->purges;
    };
    // Over 500 ms, maintenance must keep running (at least 2 purges) while accept is retried with
    // pauses; more than 20 would mean the loop retries without waiting.
    const int before = purges();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int during = purges() - before;
    EXPECT_GE(during, 2);
    EXPECT_LE(during, 20) << "the accept loop spins";
  }
  // Once the limit is restored, the pending connection is accepted and served, and both held
  // requests complete when their bodies arrive.
  second.send(build_request("GET", "/api/health", {{"Host", host_}}));
  EXPECT_EQ(second.read().status, 200);
  for (Client* client : {&first, &awaiting_body}) {
    client->send(body);
    EXPECT_EQ(client->read().status, 200);
  }
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = std::make_shared<ServerContext>();
    context->broker = broker_;
    context->clock = clock_;
    context->web_root = temp_.path() / "no-pages";
    context->allowed_hosts = {"127.0.0.1:1"};
    context->allowed_origins = {"http://127.0.0.1:1"};
    context_ = context;
    hub_ = std::make_shared<ConnectionHub>(context, 4);
  }
  void TearDown() override { hub_->stop(); }

  // A connected pair: the hub gets one end, the test keeps the other.
  int connect() {
    // ends[1] goes to the hub, which owns it from here; the test keeps ends[0], with the same
    // 10-second receive guard as Client.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    hub_->add(ends[1]);
    timeval guard{10, 0};
    ::setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    return ends[0];
  }

  static void send(int fd, const std::string& bytes) {
    // The whole message must go out in one call. An ASSERT in a void helper returns only from the
    // helper, not from the test.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Whether the peer has closed: reads (and drops) whatever reply came first.
  static bool closed_within(int fd, int ms) {
    // Replies are read and dropped until end of input, so a reply that came before the close does
    // not make the connection look open. Each pass waits up to `ms` again.
    for (;;) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, ms) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }

  TestTempFolder temp_{"talvex-hub-test"};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeBroker> broker_ = std::make_shared<FakeBroker>();
  std::shared_ptr<const ServerContext> context_;
  std::shared_ptr<ConnectionHub> hub_;
};

TEST_F(HubTest, ShedsDrainingThenTheQuietestWithoutAHeadAndNeverAnArrivedHead) {
  // quiet connects at the clock's start and sends nothing; partial connects one second later with
  // only a request line.
  const int quiet = connect();
  clock_->advance(1.0);
  const int partial = connect();
  send(partial, "GET /api/health HTTP/1.1\r\n");
  let_the_reader_run();
  clock_->advance(1.0);
  // refused connects last, but is draining after its 405, so it is shed first regardless of age.
  const int refused = connect();  // answered 405 and draining after its final reply
  send(refused, "PUT / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  const int arrived = connect();
  const std::string body = R"({"k":"v"})";
  // arrived has a complete head and waits for its body; it is never a shed candidate.
  send(arrived, "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:1\r\nAuthorization: Bearer admin-token\r\n"
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  let_the_reader_run();
  EXPECT_EQ(hub_->open_connections(), 4u);
  EXPECT_FALSE(hub_->has_room());

  // Sheds run in order: refused (draining), then quiet (older activity than partial), then
  // partial. The fourth call finds only arrived and returns false, yet room has been made.
  ASSERT_TRUE(hub_->shed_one());
  EXPECT_TRUE(closed_within(refused, 2000));
  ASSERT_TRUE(hub_->shed_one());
  EXPECT_TRUE(closed_within(quiet, 2000));
  EXPECT_FALSE(closed_within(partial, 0));
  ASSERT_TRUE(hub_->shed_one());
  EXPECT_TRUE(closed_within(partial, 2000));
  EXPECT_FALSE(hub_->shed_one());
  EXPECT_TRUE(hub_->has_room());

  send(arrived, body);
  // "HTTP/1.1 200" is 12 bytes; the 13th byte stays zero so EXPECT_STREQ sees a terminated string.
  char reply[13] = {};
  ASSERT_EQ(::recv(arrived, reply, 12, MSG_WAITALL), 12);
  EXPECT_STREQ(reply, "HTTP/1.1 200");
  for (int fd : {quiet, partial, refused, arrived}) ::close(fd);
}

// A few hundred connections in every phase: each shed closes exactly the next one in drop
// order (draining before waiting for a head, each quietest first), whatever order they
// were made or last heard from in.
TEST_F(HubTest, ShedsHundredsInDropOrder) {
  hub_->stop();
  // A larger hub replaces the 4-slot one, so 300 connections fit.
  hub_ = std::make_shared<ConnectionHub>(context_, 1000);
  constexpr int kDraining = 100;
  constexpr int kWaiting = 200;
  // A fresh hub numbers its connections 1, 2, ... in the order they are added.
  std::map<int, std::uint64_t> id_of;
  std::vector<int> draining;
  for (int i = 0; i < kDraining; ++i) {
    draining.push_back(connect());
    // id_of maps the test's descriptor to the hub's id, following the numbering described above:
    // the n-th connection added gets id n.
    id_of[draining.back()] = draining.size();
    send(draining.back(), "PUT / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  }
  // All refused at the same time on the manual clock: their replies and FINs have come.
  for (int fd : draining) ASSERT_TRUE(closed_within(fd, 5000));
  // The request threads have handed every one back to the reader.
  ASSERT_TRUE(eventually([&] { return ConnectionHubProbe::order_size(*hub_) == static_cast<std::size_t>(kDraining); }));
  std::vector<int> waiting;
  // The clock stays well inside the draining connections' linger time throughout.
  for (int i = 0; i < kWaiting; ++i) {
    // Each waiting connection is added 1 ms after the one before, so their activity times rise in
    // creation order.
    clock_->advance(0.001);
    waiting.push_back(connect());
    id_of[waiting.back()] = kDraining + waiting.size();
  }
  // Every third connection of each kind is heard from later, so it moves behind the rest.
  clock_->advance(0.5);
  std::vector<int> expected;
  std::vector<int> heard_from;
  // Expected order: the draining group comes first, and within each group those not heard from
  // again keep creation order; the ones sent to later follow in creation order. Those share one
  // activity time, so the id decides, and so does it for all draining ones refused at the same
  // instant.
  for (const std::vector<int>* group : {&draining, &waiting}) {
    std::vector<int> later;
    for (std::size_t i = 0; i < group->size(); ++i) {
      const int fd = (*group)[i];
      if (i % 3 == 0) {
        // A draining connection still counts bytes sent to it as activity; a waiting one gets "G",
        // a partial head.
        send(fd, group == &draining ? "ignored" : "G");
        later.push_back(fd);
      } else {
        expected.push_back(fd);
      }
    }
    expected.insert(expected.end(), later.begin(), later.end());
  }
  // The reader has taken in what was sent: every connection stands where its last activity puts it.
  std::vector<std::uint64_t> expected_ids;
  for (int fd : expected) expected_ids.push_back(id_of.at(fd));
  ASSERT_TRUE(eventually([&] { return ConnectionHubProbe::order_ids(*hub_) == expected_ids; }));
  ASSERT_EQ(hub_->open_connections(), static_cast<std::size_t>(kDraining + kWaiting));

  // With MSG_NOSIGNAL, a send fails with EPIPE once the hub has fully closed its end, which tells
  // a shed connection from one still open.
  const auto gone = [](int fd) {
    return ::send(fd, "x", 1, MSG_NOSIGNAL) < 0 && errno == EPIPE;
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Each shed must close exactly the next expected connection and lower the open count by one.
    ASSERT_TRUE(hub_->shed_one()) << "shed " << i;
    ASSERT_TRUE(gone(expected[i])) << "shed " << i << " closed another connection";
    ASSERT_EQ(hub_->open_connections(), expected.size() - i - 1);
  }
  EXPECT_FALSE(hub_->shed_one());
  for (int fd : expected) ::close(fd);
}

// The shed order and the waiting connections must agree; where they do not, the candidate
// without a connection is passed over and dropped, and the accept loop asking for room still
// gets it. A debug build stops at the disagreement instead.
TEST_F(HubTest, AShedCandidateWithoutAConnectionCostsOnlyThatCandidate) {
  // Fields are draining, last activity and id: draining with a time before any real one puts it
  // first in drop order, and its id belongs to no connection.
  const ShedOrder::Entry stray{true, -1.0, 1'000'000};  // first in drop order
  // A hub without connections has no threads, so its death is cheap to watch.
  auto lone = std::make_shared<ConnectionHub>(context_, 4);
  ConnectionHubProbe::add_to_order(*lone, stray);
  // In a debug build the call aborts with that message; without one it runs, and shed_one finds no
  // connection behind the stray and returns false.
  EXPECT_DEBUG_DEATH(EXPECT_FALSE(lone->shed_one()), "shed candidate without a waiting connection");
#ifdef NDEBUG
  // The stray is removed from the order even though nothing was shed.
  EXPECT_EQ(ConnectionHubProbe::order_size(*lone), 0u);
  const int quiet = connect();
  ConnectionHubProbe::add_to_order(*hub_, stray);
  // One real connection plus the stray; a single shed_one passes over the stray, closes quiet and
  // leaves the order empty.
  ASSERT_EQ(ConnectionHubProbe::order_size(*hub_), 2u);
  EXPECT_TRUE(hub_->shed_one());
  EXPECT_TRUE(closed_within(quiet, 2000));
  EXPECT_EQ(ConnectionHubProbe::order_size(*hub_), 0u);
  EXPECT_FALSE(hub_->shed_one());
  ::close(quiet);
#endif
}

TEST(ShedOrder, ChoosesInDropOrderAndAsksOnlyUpToTheChoice) {
  // A fixed seed keeps the 400 entries the same on every run. Activity times from 0 to 49 make
  // many ties, so the id tiebreak is exercised.
  std::mt19937 random(7);
  ShedOrder order;
  std::vector<ShedOrder::Entry> entries;
  std::set<std::uint64_t> unread;
  for (std::uint64_t id = 1; id <= 400; ++id) {
    const ShedOrder::Entry entry{random() % 4 == 0, static_cast<double>(random() % 50), id};
    entries.push_back(entry);
    order.add(entry);
    if (random() % 5 == 0) unread.insert(id);
  }
  // The sort is the drop order: draining first, then earlier activity, then lower id.
  std::vector<ShedOrder::Entry> expected = entries;
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    if (a.draining != b.draining) return a.draining;
    if (a.last_activity != b.last_activity) return a.last_activity < b.last_activity;
    return a.id < b.id;
  });
  std::vector<ShedOrder::Entry> in_order;
  for (const auto& entry : expected) {
    if (!unread.count(entry.id)) in_order.push_back(entry);
  }
  // Unread entries are refused by the predicate and never removed, so they stay ahead of later
  // choices; skipped_before counts every one of them that precedes `want` in the full order.
  for (const auto& want : in_order) {
    std::size_t asked = 0;
    std::size_t skipped_before = 0;
    for (const auto& entry : expected) {
      if (entry.id == want.id) break;
      if (unread.count(entry.id)) ++skipped_before;
    }
    ShedOrder::Entry chosen;
    ASSERT_TRUE(order.first([&](const ShedOrder::Entry& entry) {
      ++asked;
      return unread.count(entry.id) == 0;
    }, chosen));
    ASSERT_EQ(chosen.id, want.id);
    EXPECT_EQ(chosen.draining, want.draining);
    // Only the connections with unread bytes ahead of it were looked at.
    ASSERT_EQ(asked, skipped_before + 1);
    // Only the chosen entry is removed, so the next pass starts from the remaining order.
    order.remove(chosen);
  }
  ShedOrder::Entry none;
  EXPECT_FALSE(order.first([&](const ShedOrder::Entry& entry) { return unread.count(entry.id) == 0; }, none));
  // At the end only the unread entries are left, and first reports no choice.
  EXPECT_EQ(order.size(), unread.size());
}

TEST(ShedOrder, ExpiresEachPhaseAtItsOwnAllowance) {
  ShedOrder order;
  // draining allowance 2 s, waiting allowance 15 s, now = 20.
  const std::vector<std::pair<ShedOrder::Entry, bool>> table = {
      {{true, 17.0, 1}, true},   {{true, 18.0, 2}, true},   {{true, 18.5, 3}, false},
      {{false, 4.0, 4}, true},   {{false, 5.0, 5}, true},   {{false, 5.5, 6}, false},
      {{false, 19.0, 7}, false}, {{true, 1.0, 8}, true},
  };
  std::vector<std::uint64_t> want;
  for (const auto& [entry, expires] : table) {
    order.add(entry);
    if (expires) want.push_back(entry.id);
  }
  std::vector<std::uint64_t> got = order.expired(20.0, 2.0, 15.0);
  // Both lists are sorted, so the return order of expired does not matter.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(HubTest, RequestsHeldByTheirClientsDoNotHoldBackAFreshRequest) {
  // A 1000-slot hub so that 160 connections plus a fresh one fit.
  hub_->stop();
  hub_ = std::make_shared<ConnectionHub>(context_, 1000);
  const std::string body = R"({"k":"v"})";
  const std::string head = "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:1\r\nAuthorization: Bearer admin-token\r\n"
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Each request holds its thread while it waits for its body, as a long-poll or a slow
  // client would; more of them than any fixed pool would hold.
  constexpr std::size_t kHeld = 160;
  std::vector<int> clients;
  for (std::size_t i = 0; i < kHeld; ++i) {
    clients.push_back(connect());
    send(clients.back(), head);
  }
  // Each held POST occupies one request thread until its body arrives; the count must reach 160.
  ASSERT_TRUE(eventually([&] { return hub_->request_threads() == kHeld; }));
  // A fresh request is answered while all of them wait.
  const int fresh = connect();
  send(fresh, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  char health[13] = {};
  ASSERT_EQ(::recv(fresh, health, 12, MSG_WAITALL), 12);
  EXPECT_STREQ(health, "HTTP/1.1 200");
  ::close(fresh);
  // Every held request completes once its body is sent.
  for (int fd : clients) send(fd, body);
  for (int fd : clients) {
    char reply[13] = {};
    ASSERT_EQ(::recv(fd, reply, 12, MSG_WAITALL), 12);
    EXPECT_STREQ(reply, "HTTP/1.1 200");
    ::close(fd);
  }
}

TEST(ConnectionLimit, KeepsDescriptorsBackForTheBroker) {
  // In this table 256 descriptors are held back from 1024 and from 20000, a quarter (64) from 256,
  // the result never falls below 1, and the largest limit gives (1 << 20) - 256, which is
  // 1,048,320.
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {
      {1024, 768}, {256, 192}, {20000, 19744}, {8, 1}, {0, 1},
      {std::numeric_limits<std::uint64_t>::max(), (1u << 20) - 256}};
  for (const auto& [limit, connections] : cases) {
    EXPECT_EQ(connection_limit_for(limit), connections) << limit;
  }
}

TEST(ControlServerSetup, RefusesEveryAddressButLoopback) {
  auto broker = std::make_shared<FakeBroker>();
  // Neither the name localhost, any other loopback address, nor IPv6 loopback is accepted; only
  // the numeric 127.0.0.1.
  for (const char* host : {"0.0.0.0", "localhost", "127.0.0.2", "::1"}) {
    try {
      ControlServer server(host, 0, broker, std::nullopt);
      ADD_FAILURE() << host;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Only the loopback address 127.0.0.1 is allowed.");
    }
  }
  // The refusal comes before the scheduler is started.
  EXPECT_EQ(broker->scheduler_starts, 0);
}

TEST(ControlServerSetup, StartsTheSchedulerOnceThePortIsHeldAndRefusesAHeldPort) {
  auto broker = std::make_shared<FakeBroker>();
  ControlServer first("127.0.0.1", 0, broker, std::nullopt);
  // The constructor starts the scheduler once, after binding, and the bound port is non-zero.
  EXPECT_EQ(broker->scheduler_starts, 1);
  EXPECT_NE(first.port(), 0);
  const std::string port = std::to_string(first.port());
  // Both allowed lists name the numeric address and localhost with the actual port; Origins carry
  // the http scheme.
  EXPECT_EQ(first.allowed_hosts(), (std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port}));
  EXPECT_EQ(first.allowed_origins(),
            (std::vector<std::string>{"http://127.0.0.1:" + port, "http://localhost:" + port}));
  auto second_broker = std::make_shared<FakeBroker>();
  // Binding a port already held throws std::system_error before the scheduler starts.
  EXPECT_THROW(ControlServer("127.0.0.1", first.port(), second_broker, std::nullopt), std::system_error);
  EXPECT_EQ(second_broker->scheduler_starts, 0);
}

TEST(ControlServerSetup, ShutdownBeforeTheLoopMakesItReturnAtOnce) {
  auto broker = std::make_shared<FakeBroker>();
  ControlServer server("127.0.0.1", 0, broker, std::nullopt);
  // A shutdown that comes before serve_forever makes the loop return at once. server_close may be
  // called twice, but serving after close throws std::logic_error.
  server.shutdown();
  server.serve_forever(0.05);  // returns without serving
  server.server_close();
  server.server_close();
  EXPECT_THROW(server.serve_forever(0.05), std::logic_error);
}

TEST(ControlServerMaintenance, FailureSkipsMaintenanceForThirtySeconds) {
  auto broker = std::make_shared<FakeBroker>();
  auto clock = std::make_shared<ManualClock>(1'700'000'000.0, 100.0);
  ControlServer server("127.0.0.1", 0, broker, std::nullopt, clock);
  // Trace: the first call purges (1), the second fails (2), and the third and the one 29.9 s later
  // are skipped. At exactly 30 s it runs again (3), and the next call runs too (4), so consecutive
  // successful calls are not skipped.
  server.service_actions();
  EXPECT_EQ(broker->purges, 1);
  broker->purge_fails = true;
  server.service_actions();
  EXPECT_EQ(broker->purges, 2);
  broker->purge_fails = false;
  server.service_actions();
  clock->advance(29.9);
  server.service_actions();
  EXPECT_EQ(broker->purges, 2);
  clock->advance(0.1);
  server.service_actions();
  server.service_actions();
  EXPECT_EQ(broker->purges, 4);
}

TEST(LooksLikeState, AcceptsOnlyTheStateShape) {
  // A minimal accepted state; each case changes one field through a JSON pointer.
  const Json good = parse_strict(R"({
    "agents": [], "grants": [], "requests": [], "events": [],
    "device": {"hostname": "pc", "platform": "Windows", "uptime_seconds": null},
    "capabilities": {},
    "viewer": {"count": 2, "demo": false, "enabled": [true, false, true, true], "focused": 2}})");
  EXPECT_TRUE(looks_like_state(good));
  struct Case {
    const char* name;
    Json::json_pointer pointer;
    Json value;
    bool expected;
  };
  // The cases show viewer.count must be an integer, with 2 and 4 accepted and 0, 5, true and 2.0
  // refused. enabled must hold four booleans whatever the count. focused may be null, must be an
  // integer, and may not be 0 or above count. A list where an object belongs, or the reverse, is
  // refused.
  const std::vector<Case> cases = {
      {"focused null", Json::json_pointer("/viewer/focused"), nullptr, true},
      {"count four", Json::json_pointer("/viewer/count"), 4, true},
      {"agents not a list", Json::json_pointer("/agents"), Json::object(), false},
      {"capabilities a list", Json::json_pointer("/capabilities"), Json::array(), false},
      {"hostname not text", Json::json_pointer("/device/hostname"), 1, false},
      {"count zero", Json::json_pointer("/viewer/count"), 0, false},
      {"count five", Json::json_pointer("/viewer/count"), 5, false},
      {"count boolean", Json::json_pointer("/viewer/count"), true, false},
      {"count float", Json::json_pointer("/viewer/count"), 2.0, false},
      {"demo not boolean", Json::json_pointer("/viewer/demo"), 0, false},
      {"three enabled flags", Json::json_pointer("/viewer/enabled"), Json::array({true, true, true}), false},
      {"enabled holds a number", Json::json_pointer("/viewer/enabled/1"), 1, false},
      {"focused above count", Json::json_pointer("/viewer/focused"), 3, false},
      {"focused zero", Json::json_pointer("/viewer/focused"), 0, false},
      {"focused boolean", Json::json_pointer("/viewer/focused"), true, false},
  };
  for (const auto& c : cases) {
    Json value = good;
    value[c.pointer] = c.value;
    EXPECT_EQ(looks_like_state(value), c.expected) << c.name;
  }
  Json no_uptime = good;
  // uptime_seconds may be null but must be present.
  no_uptime["device"].erase("uptime_seconds");
  EXPECT_FALSE(looks_like_state(no_uptime));
  EXPECT_FALSE(looks_like_state(Json::array()));
}

TEST(DashboardAddress, TokenTravelsPercentEncodedInTheFragment) {
  EXPECT_EQ(dashboard_address(8765), "http://127.0.0.1:8765/");
  // Unreserved characters (- _ . ~ and alphanumerics) stay as they are, and / + = & # % are
  // percent-encoded. Placed after '#', the token is a fragment, which browsers do not send in HTTP
  // requests.
  EXPECT_EQ(dashboard_address_with_token(8765, "aZ9-_.~/+=&#%"),
            "http://127.0.0.1:8765/#token=aZ9-_.~%2F%2B%3D%26%23%25");
}

}  // namespace
}  // namespace talvex
