// GET /api/health from 32 clients at once, each on its own keep-alive loopback connection,
// next to the same 32 clients against a bare loopback echo of the same request bytes in the
// same run. Each reports requests per second and p50/p99 in microseconds; the run ends with
// the ratio of the health p99 to the echo p99.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_support.h"

namespace {

using namespace bench_http;

constexpr int kClients = 32;
constexpr double kSeconds = 3.0;

std::map<std::string, double> g_p99;

struct Figures {
  double requests_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Runs `kClients` clients for `kSeconds`, each sending `request` on its own connection and
// waiting for the reply through `read` before the next.
Figures run_clients(std::uint16_t port, const std::string& request,
                    const std::function<void(int, std::string&)>& read) {
  std::mutex mutex;
  std::vector<double> samples;
  std::exception_ptr failure;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(kSeconds);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      std::vector<double> mine;
      mine.reserve(1 << 16);
      try {
        const int fd = connect_loopback(port);
        std::string buffer;
        while (std::chrono::steady_clock::now() < until) {
          const auto sent = std::chrono::steady_clock::now();
          send_all(fd, request);
          read(fd, buffer);
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
        }
        ::close(fd);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      samples.insert(samples.end(), mine.begin(), mine.end());
    });
  }
  for (auto& client : clients) client.join();
  if (failure) std::rethrow_exception(failure);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Figures figures;
  figures.requests_per_second = static_cast<double>(samples.size()) / elapsed;
  figures.p50_us = percentile(samples, 0.50);
  figures.p99_us = percentile(samples, 0.99);
  return figures;
}

void report(benchmark::State& state, const std::string& name, const Figures& figures) {
  state.counters["requests_per_s"] = figures.requests_per_second;
  state.counters["p50_us"] = figures.p50_us;
  state.counters["p99_us"] = figures.p99_us;
  g_p99[name] = figures.p99_us;
}

void BM_EchoLoad(benchmark::State& state) {
  const std::string request = health_request("127.0.0.1:1");
  Echo echo(request.size());
  Figures figures;
  for (auto _ : state) {
    figures = run_clients(echo.port(), request,
                          [&](int fd, std::string& buffer) { read_echo(fd, buffer, request.size()); });
  }
  report(state, "echo", figures);
}

void BM_HealthLoad(benchmark::State& state) {
  Service service;
  const std::string request = health_request(service.host());
  Figures figures;
  for (auto _ : state) {
    figures = run_clients(service.server->port(), request, [](int fd, std::string& buffer) {
      if (read_reply(fd, buffer) != 200) throw std::runtime_error("health failed");
    });
  }
  report(state, "health", figures);
}

BENCHMARK(BM_EchoLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_HealthLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return bench_http::run_and_compare(argc, argv, g_p99, "p99"); }
