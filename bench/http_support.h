// What the HTTP benchmarks share: loopback clients that frame replies by Content-Length, a
// broker and server on a temporary data directory, and a bare loopback echo to compare with.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "service/broker/core.h"
#include "service/broker/placeholders.h"
#include "service/http/server.h"

namespace bench_http {

namespace fs = std::filesystem;
using talvex::Json;

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Reads one reply framed by Content-Length; returns its status.
inline int read_reply(int fd, std::string& buffer) {
  char chunk[65536];
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  const int status = std::stoi(buffer.substr(9, 3));
  const std::size_t at = buffer.find("Content-Length: ");
  const std::size_t length = at < head_end ? std::stoul(buffer.substr(at + 16)) : 0;
  while (buffer.size() < head_end + 4 + length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  buffer.erase(0, head_end + 4 + length);
  return status;
}

// One broker and server on a temporary data directory and a free port, serving for the run.
struct Service {
  Service() {
    std::string pattern = (fs::temp_directory_path() / "talvex-bench-http-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    talvex::BrokerOptions options;
    options.data_dir = root / "data";
    options.adapter = std::make_shared<talvex::PlaceholderAdapter>();
    broker = talvex::Broker::create(options);
    server = std::make_shared<talvex::ControlServer>("127.0.0.1", 0, broker, root / "web");
    thread = std::thread([this] { server->serve_forever(0.25); });
    Json agent = broker->create_agent(broker->authenticate(broker->admin_token()),
                                      Json{{"name", "bench"}, {"provider", "bench"}});
    agent_token = agent["token"].get<std::string>();
  }
  ~Service() {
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
};

// A bare loopback echo: one thread per connection sends back every `size` bytes it receives.
class Echo {
 public:
  explicit Echo(std::size_t size) : size_(size) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
        if (stopping_) {
          ::close(fd);
          return;
        }
        connections_.emplace_back([fd, size = size_] { serve(fd, size); });
      }
    });
  }
  ~Echo() {
    stopping_ = true;
    ::close(connect_loopback(port_));  // wakes the acceptor
    acceptor_.join();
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
  const auto at = static_cast<std::size_t>(static_cast<double>(samples.size()) * fraction);
  return samples[std::min(samples.size() - 1, at)];
}

inline std::string health_request(const std::string& host) {
  return "GET /api/health HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// Runs the registered benchmarks, then prints the ratio of the health figure to the echo
// figure that they left in `figures` under those names.
inline int run_and_compare(int argc, char** argv, std::map<std::string, double>& figures,
                           const char* figure) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (figures.count("health") && figures.count("echo") && figures["echo"] > 0) {
    std::printf("health %s / echo %s = %.2f (aim: at most 3)\n", figure, figure,
                figures["health"] / figures["echo"]);
  }
  return 0;
}

}  // namespace bench_http
