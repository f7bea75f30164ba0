// Round trips over one keep-alive loopback connection to the local HTTP API: GET /api/health
// and POST /api/execute, next to a bare loopback echo of the same request bytes measured in
// the same run. Each benchmark reports p50 and p99 in microseconds; the run ends with the
// ratio of the health p50 to the echo p50.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "service/broker/core.h"
#include "service/http/server.h"
#include "service/broker/placeholders.h"

namespace {

namespace fs = std::filesystem;
using talvex::Json;

std::map<std::string, double> g_p50;

int connect_loopback(std::uint16_t port) {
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

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Reads one reply framed by Content-Length; returns its status.
int read_reply(int fd, std::string& buffer) {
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

Service& service() {
  static Service instance;
  return instance;
}

std::string health_request() {
  return "GET /api/health HTTP/1.1\r\nHost: " + service().host() + "\r\n\r\n";
}

// Records each iteration's duration and reports the percentiles.
class Latencies {
 public:
  explicit Latencies(benchmark::State& state) : state_(state) { samples_.reserve(1 << 16); }
  template <class F>
  void time(F&& round_trip) {
    const auto start = std::chrono::steady_clock::now();
    round_trip();
    samples_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  void report(const std::string& name) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    const double p50 = samples_[samples_.size() / 2];
    const double p99 = samples_[std::min(samples_.size() - 1, samples_.size() * 99 / 100)];
    state_.counters["p50_us"] = p50;
    state_.counters["p99_us"] = p99;
    g_p50[name] = p50;
  }

 private:
  benchmark::State& state_;
  std::vector<double> samples_;
};

void BM_EchoBaseline(benchmark::State& state) {
  const std::string request = health_request();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread echo([listener, size = request.size()] {
    const int fd = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      while (buffer.size() >= size) {
        if (::send(fd, buffer.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return;
        buffer.erase(0, size);
      }
    }
    ::close(fd);
  });
  const int fd = connect_loopback(ntohs(address.sin_port));
  Latencies latencies(state);
  std::string reply(request.size(), '\0');
  for (auto _ : state) {
    latencies.time([&] {
      send_all(fd, request);
      std::size_t got = 0;
      while (got < reply.size()) {
        const ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
        if (n <= 0) throw std::runtime_error("echo closed");
        got += static_cast<std::size_t>(n);
      }
    });
  }
  ::close(fd);
  echo.join();
  ::close(listener);
  latencies.report("echo");
}

void BM_HealthKeepAlive(benchmark::State& state) {
  const std::string request = health_request();
  const int fd = connect_loopback(service().server->port());
  std::string buffer;
  Latencies latencies(state);
  for (auto _ : state) {
    latencies.time([&] {
      send_all(fd, request);
      if (read_reply(fd, buffer) != 200) throw std::runtime_error("health failed");
    });
  }
  ::close(fd);
  latencies.report("health");
}

void BM_ExecuteKeepAlive(benchmark::State& state) {
  const int fd = connect_loopback(service().server->port());
  std::string buffer;
  Latencies latencies(state);
  static long next_id = 0;
  for (auto _ : state) {
    const std::string body = talvex::compact_json(
        Json{{"action", "system.status"}, {"args", Json::object()}, {"request_id", "bench-" + std::to_string(++next_id)}});
    const std::string request = "POST /api/execute HTTP/1.1\r\nHost: " + service().host() +
                                "\r\nAuthorization: Bearer " + service().agent_token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    latencies.time([&] {
      send_all(fd, request);
      if (read_reply(fd, buffer) != 200) throw std::runtime_error("execute failed");
    });
  }
  ::close(fd);
  latencies.report("execute");
}

BENCHMARK(BM_EchoBaseline)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_HealthKeepAlive)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ExecuteKeepAlive)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_p50.count("health") && g_p50.count("echo") && g_p50["echo"] > 0) {
    std::printf("health p50 / echo p50 = %.2f (aim: at most 3)\n", g_p50["health"] / g_p50["echo"]);
  }
  return 0;
}
