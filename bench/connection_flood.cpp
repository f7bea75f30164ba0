// A program that merely opens connections must not take the local API away: with the
// service's open-file limit fixed (soft = hard = L), every queued connection past the limit
// is accepted by dropping a waiting one. Each case starts the service in a child process
// with that limit and measures, from the first idle connect to the reply, GET /api/health
// behind a flood of idle connections, and the same request with no flood, in the same run;
// with the service's CPU time for each. The counters:
//   flood_ms / floor_ms: first idle connect (or the request's own connect) to the reply
//   added_ms: flood_ms - floor_ms (aim: at most 50 at L = 1,024 and 250 at L = 4,096)
//   connects_ms: the client's own time to open as many connections to a bare listener that
//     accepts and closes them, part of flood_ms that the service does not spend
//   beyond_connects_ms: flood_ms - connects_ms - floor_ms, what the flood costs beyond the
//     client's own connects and the request itself
//   service_cpu_ms, floor_cpu_ms: the service's CPU for each
//   drop_cpu_us: the flood's extra service CPU per connection it dropped (should not grow
//     with L)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_support.h"
#include "service/http/connections.h"

namespace {

using namespace bench_http;
using Clock = std::chrono::steady_clock;

// A listener that accepts and closes at once: what opening the connections costs the client.
class BareListener {
 public:
  BareListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, SOMAXCONN) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("bare listener failed");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    });
  }
  ~BareListener() {
    stop_ = true;
    ::close(connect_loopback(port_));
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void health(const std::string& host, std::uint16_t port) {
  const int fd = connect_loopback(port);
  std::string buffer;
  send_all(fd, health_request(host));
  const int status = read_reply(fd, buffer);
  ::close(fd);
  if (status != 200) throw std::runtime_error("health answered " + std::to_string(status));
}

std::vector<int> open_idle(std::uint16_t port, int count) {
  std::vector<int> held;
  held.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) held.push_back(connect_loopback(port));
  return held;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

void BM_HealthBehindIdleFlood(benchmark::State& state) {
  const auto limit = static_cast<rlim_t>(state.range(0));
  const int idle = static_cast<int>(state.range(1));
  ChildService service(limit);
  BareListener bare;
  health(service.host(), service.port());  // the broker's first request is not measured
  double flood_ms = 0, floor_ms = 0, connects_ms = 0, flood_cpu = 0, floor_cpu = 0;
  for (auto _ : state) {
    double cpu = service.cpu_ms();
    auto start = Clock::now();
    health(service.host(), service.port());
    const double floor = ms_since(start);
    floor_cpu += service.cpu_ms() - cpu;
    floor_ms += floor;

    start = Clock::now();
    std::vector<int> counted = open_idle(bare.port(), idle);
    connects_ms += ms_since(start);
    close_all(counted);

    cpu = service.cpu_ms();
    start = Clock::now();
    std::vector<int> held = open_idle(service.port(), idle);
    health(service.host(), service.port());
    const double flood = ms_since(start);
    flood_cpu += service.cpu_ms() - cpu;
    flood_ms += flood;
    state.SetIterationTime(flood / 1e3);
    close_all(held);
    // The service sees every close and is quiet again before the next round.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    health(service.host(), service.port());
  }
  const double n = static_cast<double>(state.iterations());
  const double dropped =
      std::max(1.0, static_cast<double>(idle + 1) -
                        static_cast<double>(talvex::connection_limit_for(static_cast<std::uint64_t>(limit))));
  state.counters["flood_ms"] = flood_ms / n;
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["added_ms"] = (flood_ms - floor_ms) / n;
  state.counters["connects_ms"] = connects_ms / n;
  state.counters["beyond_connects_ms"] = (flood_ms - connects_ms - floor_ms) / n;
  state.counters["service_cpu_ms"] = flood_cpu / n;
  state.counters["floor_cpu_ms"] = floor_cpu / n;
  state.counters["drop_cpu_us"] = (flood_cpu - floor_cpu) / n / dropped * 1e3;
}

BENCHMARK(BM_HealthBehindIdleFlood)
    ->Args({1024, 2000})
    ->Args({4096, 8000})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // The client holds every idle connection itself.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
