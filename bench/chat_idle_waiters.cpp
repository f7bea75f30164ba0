// What idle long-poll waiters cost everyone else. The service runs in a child process with
// N agents enrolled; it idles first with no waiter, then with each of the N agents in
// POST /api/chat/wait on an empty mailbox. For both, in the same run: the service's CPU time
// per second over an idle window, and the latency of a recorded `system.status` through
// /api/execute beside them. Last, the operator sends one message to "all" and the time until
// the last waiter has answered is taken. The counters:
//   cpu_per_s_idle / cpu_per_s_waiting: the service's CPU seconds per second (aim: under 0.1
//     with 200 waiters)
//   action_ms_idle / action_ms_waiting: median latency of the action; *_max_ms the slowest
//   action_ratio: action_ms_waiting / action_ms_idle (aim: at most 2)
//   last_wake_ms: from the send to the last waiter's answer
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_support.h"

namespace {

using namespace bench_http;
using Steady = std::chrono::steady_clock;

constexpr double kWindowSeconds = 3.0;
constexpr int kActions = 15;
// Longer than the whole waiting phase, so that no wait ends on its own while it is measured.
constexpr int kWaitSeconds = 50;

std::string post(const std::string& host, const std::string& token, const std::string& path, const Json& body) {
  const std::string text = talvex::compact_json(body);
  return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

// The service's CPU seconds per second while nothing is asked of it.
double idle_cpu_per_second(ChildService& service) {
  const double before = service.cpu_ms();
  const auto start = Steady::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
  return (service.cpu_ms() - before) / ms_since(start);
}

struct ActionFigures {
  double median_ms = 0;
  double max_ms = 0;
};

// Recorded `system.status` actions, one after another on one keep-alive connection.
ActionFigures action_latency(ChildService& service, const std::string& token, long& next_id) {
  const int fd = connect_loopback(service.port());
  std::string buffer;
  std::vector<double> samples;
  for (int i = 0; i < kActions; ++i) {
    const std::string request =
        post(service.host(), token, "/api/execute",
             Json{{"action", "system.status"}, {"args", Json::object()},
                  {"request_id", "idle-waiters-" + std::to_string(++next_id)}});
    const auto start = Steady::now();
    send_all(fd, request);
    if (read_reply(fd, buffer) != 200) throw std::runtime_error("system.status failed");
    samples.push_back(ms_since(start));
  }
  ::close(fd);
  ActionFigures figures;
  figures.max_ms = *std::max_element(samples.begin(), samples.end());
  figures.median_ms = percentile(samples, 0.5);
  return figures;
}

void BM_IdleChatWaiters(benchmark::State& state) {
  const int waiters = static_cast<int>(state.range(0));
  ChildService service(std::nullopt, waiters);
  long next_id = 0;
  action_latency(service, service.admin_token(), next_id);  // the first requests are not measured
  for (auto _ : state) {
    const double cpu_idle = idle_cpu_per_second(service);
    const ActionFigures idle = action_latency(service, service.admin_token(), next_id);

    std::vector<int> fds;
    for (const std::string& token : service.agent_tokens()) {
      const int fd = connect_loopback(service.port());
      send_all(fd, post(service.host(), token, "/api/chat/wait", Json{{"timeout_seconds", kWaitSeconds}}));
      fds.push_back(fd);
    }
    // Every wait has made its first read (one after another under the broker lock). Waiters
    // that keep reading are seldom all waiting at once, so after a while that is enough too.
    const auto settle = Steady::now();
    while (service.chat_waiters() < fds.size() && ms_since(settle) < 10'000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), 0) != 0) throw std::runtime_error("a wait answered early");

    const double cpu_waiting = idle_cpu_per_second(service);
    const ActionFigures waiting = action_latency(service, service.admin_token(), next_id);

    const auto sent = Steady::now();
    const int fd = connect_loopback(service.port());
    std::string buffer;
    send_all(fd, post(service.host(), service.admin_token(), "/api/chat/send",
                      Json{{"to", "all"}, {"text", "wake up"}, {"request_id", "idle-waiters-send"}}));
    if (read_reply(fd, buffer) != 200) throw std::runtime_error("chat send failed");
    ::close(fd);
    for (int waiter : fds) {
      std::string reply;
      if (read_reply(waiter, reply) != 200) throw std::runtime_error("a wait failed");
      ::close(waiter);
    }
    const double last_wake_ms = ms_since(sent);

    state.SetIterationTime(waiting.median_ms / 1e3);
    state.counters["cpu_per_s_idle"] = cpu_idle;
    state.counters["cpu_per_s_waiting"] = cpu_waiting;
    state.counters["action_ms_idle"] = idle.median_ms;
    state.counters["action_ms_waiting"] = waiting.median_ms;
    state.counters["action_max_ms_idle"] = idle.max_ms;
    state.counters["action_max_ms_waiting"] = waiting.max_ms;
    state.counters["action_ratio"] = waiting.median_ms / idle.median_ms;
    state.counters["last_wake_ms"] = last_wake_ms;
    std::printf(
        "idle chat waiters: %d; service CPU %.3f core with none, %.3f with them; system.status p50 %.2f ms "
        "(max %.2f) with none, %.2f ms (max %.2f) with them, ratio %.2f (aim: CPU under 0.1, ratio at most 2); "
        "last waiter answered %.0f ms after the send\n",
        waiters, cpu_idle, cpu_waiting, idle.median_ms, idle.max_ms, waiting.median_ms, waiting.max_ms,
        waiting.median_ms / idle.median_ms, last_wake_ms);
  }
}

BENCHMARK(BM_IdleChatWaiters)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
