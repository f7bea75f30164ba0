// Round trips over one keep-alive loopback connection to the local HTTP API: GET /api/health
// and POST /api/execute, next to a bare loopback echo of the same request bytes measured in
// the same run. Each benchmark reports p50 and p99 in microseconds; the run ends with the
// ratio of the health p50 to the echo p50.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/http_support.h"

namespace {

using namespace bench_http;

// Filled by Latencies::report under echo, health and execute; run_and_compare reads the health and
// echo entries.
std::map<std::string, double> g_p50;

// A single service for the whole process, created on first use. The echo benchmark starts it too,
// because its request's Host header needs the service port.
Service& service() {
  static Service instance;
  return instance;
}

std::string health_request() { return bench_http::health_request(service().host()); }

// Records each iteration's duration and reports the percentiles.
class Latencies {
 public:
  // Reserves 65536 samples so most runs do not reallocate while timing.
  explicit Latencies(benchmark::State& state) : state_(state) { samples_.reserve(1 << 16); }
  template <class F>
  void time(F&& round_trip) {
    const auto start = std::chrono::steady_clock::now();
    round_trip();
    // Only the round trip is timed, in microseconds, apart from the framework's own loop time.
    samples_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  void report(const std::string& name) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    // Takes index n/2 for p50 and n*99/100, clamped to the last sample, for p99; with 1000 samples
    // those are 500 and 990.
    const double p50 = samples_[samples_.size() / 2];
    const double p99 = samples_[std::min(samples_.size() - 1, samples_.size() * 99 / 100)];
    state_.counters["p50_us"] = p50;
    state_.counters["p99_us"] = p99;
    // The framework may call a benchmark function more than once while sizing its run, so the
    // counters and this entry hold the last call's figures.
    g_p50[name] = p50;
  }

 private:
  benchmark::State& state_;
  std::vector<double> samples_;
};

void BM_EchoBaseline(benchmark::State& state) {
  const std::string request = health_request();
  std::string reply;
  {
    // The echo's unit is the request's length, so each whole request comes back as one reply.
    Echo echo(request.size());
    const int fd = connect_loopback(echo.port());
    Latencies latencies(state);
    for (auto _ : state) {
      latencies.time([&] {
        send_all(fd, request);
        read_echo(fd, reply, request.size());
      });
    }
    ::close(fd);
    latencies.report("echo");
  }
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
  // Static, so request ids stay unique across repeated calls of this function.
  static long next_id = 0;
  for (auto _ : state) {
    // The body and request are built outside the timed lambda, so JSON encoding is not counted.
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

// Real time is used because the work is done on the server's threads, not on the benchmark thread.
BENCHMARK(BM_EchoBaseline)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_HealthKeepAlive)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ExecuteKeepAlive)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench_http::run_and_compare(argc, argv, g_p50, "p50"); }
