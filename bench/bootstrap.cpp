// One short-number exchange (start and confirm, each on its own TLS connection, SPAKE2 on
// both sides) on loopback, next to two raw TLS round trips of the same request and reply
// sizes in the same run. Compare the medians (aim: at most 1.5x).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "peers/bootstrap_test_support.h"
#include "peers/peer_bootstrap.h"
#include "peers/peer_test_support.h"

namespace {

using namespace talvex::peers;

// Counts what one connection writes and reads, to size the raw reference.
class CountingConnection : public PeerConnection {
 public:
  CountingConnection(std::unique_ptr<PeerConnection> inner, std::vector<std::pair<std::size_t, std::size_t>>& sizes)
      : inner_(std::move(inner)), sizes_(sizes) {
    sizes_.emplace_back(0, 0);
    at_ = sizes_.size() - 1;
  }
  void connect() override { inner_->connect(); }
  std::optional<std::string> peer_certificate_der() override { return inner_->peer_certificate_der(); }
  void write_all(std::string_view bytes) override {
    sizes_[at_].first += bytes.size();
    inner_->write_all(bytes);
  }
  std::size_t read_some(char* buffer, std::size_t size) override {
    const std::size_t n = inner_->read_some(buffer, size);
    sizes_[at_].second += n;
    return n;
  }

 private:
  std::unique_ptr<PeerConnection> inner_;
  std::vector<std::pair<std::size_t, std::size_t>>& sizes_;
  std::size_t at_ = 0;
};

// `head` (ending in "Content-Length: ") with the length and a body that make `total` bytes.
std::string padded(const std::string& head, std::size_t total) {
  for (std::size_t digits = 1; digits < 7; ++digits) {
    const std::size_t fixed = head.size() + digits + 4;
    if (total < fixed) break;
    const std::string length = std::to_string(total - fixed);
    if (length.size() == digits) return head + length + "\r\n\r\n" + std::string(total - fixed, 'p');
  }
  return std::string(total, 'p');
}

std::string padded_reply(std::size_t total) { return padded("HTTP/1.1 200 OK\r\nContent-Length: ", total); }
std::string padded_request(std::size_t total) {
  return padded("POST /pair/bootstrap/start HTTP/1.1\r\nHost: 10.99.0.1:8786\r\nContent-Length: ", total);
}

struct Fixture {
  BootstrapListener listener;
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  std::unique_ptr<ScriptedServer> echo;

  Fixture() {
    BootstrapClientOptions options;
    options.factory = [this](const std::string& host, std::uint16_t port) -> std::unique_ptr<PeerConnection> {
      return std::make_unique<CountingConnection>(listener.factory()(host, port), sizes);
    };
    bootstrap_exchange(listener.begin(), false, options);
    // Each raw round trip answers with the reply size of the request of the same size.
    const auto measured = sizes;
    echo = std::make_unique<ScriptedServer>(listener.certificate(), listener.key(), listener.key_password,
                                            [measured](const std::string& request) {
                                              for (const auto& [sent, received] : measured) {
                                                if (sent == request.size()) return padded_reply(received);
                                              }
                                              return padded_reply(measured.back().second);
                                            });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BootstrapExchange(benchmark::State& state) {
  Fixture& f = fixture();
  BootstrapClientOptions options;
  options.factory = f.listener.factory();
  for (auto _ : state) {
    // A new invitation for each exchange, made before the clock runs: the exchange is the
    // joining PC's start and confirm.
    state.PauseTiming();
    const std::string number = f.listener.begin();
    state.ResumeTiming();
    benchmark::DoNotOptimize(bootstrap_exchange(number, false, options));
  }
}

void BM_TwoRawTlsRoundTrips(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::pair<std::string, std::size_t>> trips;
  for (const auto& [sent, received] : f.sizes) trips.emplace_back(padded_request(sent), received);
  std::string reply(65'536, '\0');
  for (auto _ : state) {
    for (const auto& [request, expected] : trips) {
      auto connection = make_tls_connection("127.0.0.1", f.echo->port(), kBootstrapClientTimeout);
      connection->connect();
      benchmark::DoNotOptimize(connection->peer_certificate_der());
      connection->write_all(request);
      std::size_t got = 0;
      while (got < expected) {
        const std::size_t n = connection->read_some(reply.data(), reply.size());
        if (n == 0) break;
        got += n;
      }
      benchmark::DoNotOptimize(got);
    }
  }
}

// The key work alone, both sides: what the exchange adds to the two round trips.
void BM_Spake2BothSides(benchmark::State& state) {
  const BootstrapCrypto& crypto = load_bootstrap_crypto();
  for (auto _ : state) {
    const Spake2 a = crypto.side_a("12345678", "A", "B");
    const Spake2 b = crypto.side_b("12345678", "A", "B");
    benchmark::DoNotOptimize(a.finish(b.message()));
    benchmark::DoNotOptimize(b.finish(a.message()));
  }
}

BENCHMARK(BM_Spake2BothSides)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_BootstrapExchange)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_TwoRawTlsRoundTrips)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
