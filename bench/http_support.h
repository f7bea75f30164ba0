// What the HTTP benchmarks share: loopback clients that frame replies by Content-Length, a
// broker and server on a temporary data directory (in this process or in a child process
// whose CPU time the parent can ask for), and a bare loopback echo to compare with.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "service/broker/core.h"
#include "service/broker/placeholders.h"
#include "service/chat/chat_store.h"
#include "service/http/server.h"

namespace bench_http {

namespace fs = std::filesystem;
using talvex::Json;

// Milliseconds of the steady clock since `start`.
inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket call leaves fd at -1, so that case also ends here as a connect failure.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; partial sends loop, and a
    // zero return counts as failure.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Reads one reply framed by Content-Length; returns its status.
inline int read_reply(int fd, std::string& buffer) {
  char chunk[65536];
  std::size_t head_end;
  // The buffer may already hold bytes of this reply left from the previous call, so it is searched
  // before any recv.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // Reads the status code from offset 9 of a status line such as "HTTP/1.1 200 OK": "HTTP/1.1 " is
  // 9 characters, so the substring is "200".
  const int status = std::stoi(buffer.substr(9, 3));
  const std::size_t at = buffer.find("Content-Length: ");
  // The header counts only if it appears before the blank line and is spelled exactly as shown;
  // otherwise the body is taken as empty.
  const std::size_t length = at < head_end ? std::stoul(buffer.substr(at + 16)) : 0;
  while (buffer.size() < head_end + 4 + length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // Removes only this reply; any bytes of a following reply stay in the buffer for the next call.
  buffer.erase(0, head_end + 4 + length);
  return status;
}

// One broker and server on a temporary data directory and a free port, serving for the run,
// with `agents` enrolled agents.
struct Service {
  explicit Service(int agents = 1) {
    std::string pattern = (fs::temp_directory_path() / "talvex-bench-http-XXXXXX").string();
    // mkdtemp rewrites the pattern in place, so root takes the real directory name.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    talvex::BrokerOptions options;
    options.data_dir = root / "data";
    options.adapter = std::make_shared<talvex::PlaceholderAdapter>();
    broker = talvex::Broker::create(options);
    // Port 0 lets the system choose a free port, which server->port() then reports.
    server = std::make_shared<talvex::ControlServer>("127.0.0.1", 0, broker, root / "web");
    thread = std::thread([this] { server->serve_forever(0.25); });
    // Agents are created as the admin actor authenticated from the broker's admin token.
    const talvex::Actor admin = broker->authenticate(broker->admin_token());
    for (int i = 0; i < agents; ++i) {
      Json agent = broker->create_agent(admin, Json{{"name", "bench-" + std::to_string(i)}, {"provider", "bench"}});
      agent_tokens.push_back(agent["token"].get<std::string>());
    }
    // agent_token is the first agent's token and stays empty when agents is 0.
    if (!agent_tokens.empty()) agent_token = agent_tokens.front();
  }
  ~Service() {
    // Stops the serve loop and joins its thread before closing the server socket and the broker,
    // and only then deletes the directory.
    server->shutdown();
    thread.join();
    server->server_close();
    broker->close();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

  fs::path root;
  std::shared_ptr<talvex::Broker> broker;
  std::shared_ptr<talvex::ControlServer> server;
  std::thread thread;
  std::string agent_token;
  std::vector<std::string> agent_tokens;
};

inline void write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Loops over partial writes; a zero or negative return throws.
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) throw std::runtime_error("pipe write failed");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

inline void read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    // A zero return is end of pipe, which means the other side is gone, so it throws like an
    // error.
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) throw std::runtime_error("pipe read failed");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The service (`Service`) in a child process, optionally with its open-file limit fixed at
// soft = hard = `file_limit`, so that its CPU time is its own. The parent asks it over a pipe
// for that time (all its threads, ended ones included) or for the number of chat long-poll
// waiters; the child sends its port, the operator token and the agents' tokens when it is
// ready.
class ChildService {
 public:
  explicit ChildService(std::optional<rlim_t> file_limit = std::nullopt, int agents = 1) {
    int ask[2], answer[2];
    if (::pipe(ask) != 0 || ::pipe(answer) != 0) throw std::runtime_error("pipe failed");
    // The ask pipe carries questions from parent to child and the answer pipe carries replies
    // back; each side closes the ends it does not use.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(ask[1]);
      ::close(answer[0]);
      // Never returns, so the child does not run the parent's code below.
      child(file_limit, agents, ask[0], answer[1]);
    }
    ::close(ask[0]);
    ::close(answer[1]);
    ask_ = ask[1];
    answer_ = answer[0];
    std::uint16_t port = 0;
    // The reads follow the child's write order exactly: a 16-bit port, the length-prefixed admin
    // token, a 32-bit count, then that many tokens. The constructor blocks until the child's
    // service is listening.
    read_all(answer_, &port, sizeof port);
    port_ = port;
    admin_token_ = read_text();
    std::uint32_t count = 0;
    read_all(answer_, &count, sizeof count);
    for (std::uint32_t i = 0; i < count; ++i) agent_tokens_.push_back(read_text());
  }
  ~ChildService() {
    ::close(ask_);  // the child ends when its question pipe closes
    ::close(answer_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Copying is deleted because the destructor closes the pipes and reaps the child, which a copy
  // would do a second time.
  ChildService(const ChildService&) = delete;
  ChildService& operator=(const ChildService&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& admin_token() const { return admin_token_; }
  const std::vector<std::string>& agent_tokens() const { return agent_tokens_; }

  double cpu_ms() {
    const char question = 'c';
    // Questions and answers pair up only by order on the pipes, so calls must not overlap across
    // threads.
    write_all(ask_, &question, 1);
    double ms = 0;
    read_all(answer_, &ms, sizeof ms);
    return ms;
  }
  // Long-poll waiters now waiting on the chat store's change signal.
  std::uint64_t chat_waiters() {
    const char question = 'w';
    write_all(ask_, &question, 1);
    std::uint64_t count = 0;
    read_all(answer_, &count, sizeof count);
    return count;
  }

 private:
  [[noreturn]] static void child(std::optional<rlim_t> file_limit, int agents, int ask, int answer) {
    int code = 0;
    try {
      if (file_limit) {
        // The limit is set before the service is built, so the broker and server start under it.
        const rlimit fixed{*file_limit, *file_limit};
        if (::setrlimit(RLIMIT_NOFILE, &fixed) != 0) throw std::runtime_error("setrlimit failed");
      }
      Service service(agents);
      const std::uint16_t port = service.server->port();
      write_all(answer, &port, sizeof port);
      write_text(answer, service.broker->admin_token());
      const auto count = static_cast<std::uint32_t>(service.agent_tokens.size());
      write_all(answer, &count, sizeof count);
      for (const std::string& token : service.agent_tokens) write_text(answer, token);
      char question = 0;
      while (::read(ask, &question, 1) == 1) {
        // A w question answers the chat store's waiter count; any other byte answers CPU time.
        if (question == 'w') {
          const std::uint64_t count = service.broker->chat()->store()->waiter_count();
          write_all(answer, &count, sizeof count);
          continue;
        }
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        // Adds user and system time. For example, 1 s plus 500000 us of user time and 250000 us of
        // system time give 1000 + 750 = 1750 ms.
        const double ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
        write_all(answer, &ms, sizeof ms);
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child service: %s\n", error.what());
      code = 1;
    }
    // _Exit skips destructors and atexit handlers, so Service's teardown never runs in the child.
    std::_Exit(code);  // the service's own teardown is not what is measured
  }
  static void write_text(int fd, const std::string& text) {
    // Each text is a 32-bit length in host byte order followed by the bytes, read back by
    // read_text on the same machine.
    const auto size = static_cast<std::uint32_t>(text.size());
    write_all(fd, &size, sizeof size);
    write_all(fd, text.data(), text.size());
  }
  std::string read_text() {
    std::uint32_t size = 0;
    read_all(answer_, &size, sizeof size);
    std::string text(size, '\0');
    read_all(answer_, text.data(), size);
    return text;
  }

  pid_t pid_ = -1;
  int ask_ = -1;
  int answer_ = -1;
  std::uint16_t port_ = 0;
  std::string admin_token_;
  std::vector<std::string> agent_tokens_;
};

// A bare loopback echo: one thread per connection sends back every `size` bytes it receives.
class Echo {
 public:
  explicit Echo(std::size_t size) : size_(size) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves port 0, so the system picks the port, which getsockname then
    // reports.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0) {
      throw std::runtime_error("echo listener failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        // The destructor sets stopping_ and then makes one connection to unblock accept; that
        // connection is closed and the acceptor ends.
        if (stopping_) {
          ::close(fd);
          return;
        }
        // Only the acceptor thread touches connections_ until the destructor has joined it.
        connections_.emplace_back([fd, size = size_] { serve(fd, size); });
      }
    });
  }
  ~Echo() {
    stopping_ = true;
    ::close(connect_loopback(port_));  // wakes the acceptor
    acceptor_.join();
    // Each connection thread runs until its client closes, so every client must close before the
    // echo is destroyed or this join blocks.
    for (auto& thread : connections_) thread.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  static void serve(int fd, std::size_t size) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // Echoes in whole units of size bytes and keeps the remainder. For example, with a size of
      // 40, 100 bytes received give two echoes and 20 bytes kept.
      while (buffer.size() >= size) {
        if (::send(fd, buffer.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
          ::close(fd);
          return;
        }
        buffer.erase(0, size);
      }
    }
    ::close(fd);
  }

  std::size_t size_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// Reads back exactly `size` echoed bytes.
inline void read_echo(int fd, std::string& reply, std::size_t size) {
  // Reads exactly size bytes, so nothing of the next echo is consumed.
  reply.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, reply.data() + got, size - got, 0);
    if (n <= 0) throw std::runtime_error("echo closed");
    got += static_cast<std::size_t>(n);
  }
}

inline double percentile(std::vector<double>& samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Takes index floor(n * fraction) after sorting the caller's vector in place. For example, 2000
  // samples at 0.99 give index 1980.
  const auto at = static_cast<std::size_t>(static_cast<double>(samples.size()) * fraction);
  return samples[std::min(samples.size() - 1, at)];
}

inline std::string health_request(const std::string& host) {
  // Has no body and no Connection header, so under HTTP/1.1 the connection stays open for the next
  // request.
  return "GET /api/health HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// Runs the registered benchmarks, then prints the ratio of the health figure to the echo
// figure that they left in `figures` under those names.
inline int run_and_compare(int argc, char** argv, std::map<std::string, double>& figures,
                           const char* figure) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  // Unrecognized arguments end the run with status 1 before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The ratio is printed only when both figures exist and the echo figure is positive, which
  // avoids dividing by zero.
  if (figures.count("health") && figures.count("echo") && figures["echo"] > 0) {
    std::printf("health %s / echo %s = %.2f (aim: at most 3)\n", figure, figure,
                figures["health"] / figures["echo"]);
  }
  return 0;
}

}  // namespace bench_http
