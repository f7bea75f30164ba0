// A /library/read round trip on a new pinned connection, next to a bare TLS connect that
// echoes the same request bytes, in the same run. Compare the medians (aim: at most 1.5x).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "peers/peer_test_support.h"
#include "peers/peer_wire.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using talvex::Json;
using namespace talvex::peers;

// One token serves both for pairing and for the hand-built echo request, so both benchmarks send
// an Authorization header of the same length.
const std::string kToken(64, 'A');
const char* const kOutgoing = "peer-0123456789abcdef0123456789abcdef";

// The link is paired with itself, so its own pull can reach the local ReadServer. Both servers
// reuse the certificate, key and password that pairing left in the link folder, so pairing must
// come before either server starts.
struct Fixture {
  fs::path dir;
  std::shared_ptr<talvex::ManualClock> clock = std::make_shared<talvex::ManualClock>();
  std::shared_ptr<PeerLink> link;
  std::string password;
  std::unique_ptr<ReadServer> server;
  std::unique_ptr<ScriptedServer> echo;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "peer-channel-bench-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place inside pattern's buffer, which is why the
    // pattern is a mutable string.
    dir = ::mkdtemp(pattern.data());
    PeerLinkOptions options;
    // The identity seal and unseal pass bytes through unchanged, so no sealing work adds to the
    // measured time.
    options.seal = [](std::string_view b) { return std::string(b); };
    options.unseal = [](std::string_view b) { return std::string(b); };
    // The rate window allows 120 reads a minute; the benchmark's minute passes at once.
    options.clock = clock;
    link = std::make_shared<PeerLink>(dir / "peer-link", talvex::peers::ExportCallback{}, options);
    password = pair_with_self(*link, kToken, kOutgoing);
    LibraryReadHandler::Services services;
    // The stub returns the requested room_id with no messages, so the round trip measures the
    // channel and the handler rather than a library export.
    services.read_published = [](const std::string&, const Json& body) {
      return Json{{"room_id", body["room_id"]}, {"messages", Json::array()}};
    };
    services.post_published = services.read_published;
    // Port 0 lets the system pick a free port, and the benchmark reads it back later through
    // port().
    server = std::make_unique<ReadServer>("127.0.0.1", 0, std::make_shared<LibraryReadHandler>(link, services),
                                          dir / "peer-link" / "certificate.pem", dir / "peer-link" / "private-key.pem",
                                          password);
    // The transport cost without HTTP checks or JSON: the request comes back as it is.
    echo = std::make_unique<ScriptedServer>(dir / "peer-link" / "certificate.pem", dir / "peer-link" / "private-key.pem",
                                            password, [](const std::string& request) { return request; });
  }
  // Both servers are stopped before their certificate and key folder is removed.
  ~Fixture() {
    server.reset();
    echo.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// The function-local static is built on first use and shared by both benchmarks, so the pairing
// and server setup stay outside every timed loop.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LibraryReadRoundTrip(benchmark::State& state) {
  Fixture& f = fixture();
  const std::uint16_t port = f.server->port();
  // The factory ignores the host and port it is given and always dials the local ReadServer.
  const ClientFactory factory = [port](const std::string&, std::uint16_t) {
    return make_tls_connection("127.0.0.1", port);
  };
  for (auto _ : state) {
    // Advancing 61 seconds before every read puts each read in a fresh minute, so thousands of
    // iterations never reach the 120-read limit.
    f.clock->advance(61);
    benchmark::DoNotOptimize(pull(*f.link, factory, kOutgoing, "room-1"));
  }
}

void BM_RawTlsEcho(benchmark::State& state) {
  Fixture& f = fixture();
  // The bytes a read sends: its head and body.
  const std::string body = R"({"room_id":"room-1","since_id":0,"imported_after":0,"summary_after":0,"limit":100})";
  const std::string request = "POST /library/read HTTP/1.1\r\nHost: 10.99.0.1:8786\r\nAuthorization: Bearer " +
                              kToken + "\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // The buffer is sized to the request because the echo server returns exactly those bytes, and it
  // is reused across iterations.
  std::string reply(request.size(), '\0');
  for (auto _ : state) {
    // A new connection and TLS handshake on every iteration match the per-read connect cost of
    // pull.
    auto connection = make_tls_connection("127.0.0.1", f.echo->port());
    connection->connect();
    connection->write_all(request);
    std::size_t got = 0;
    while (got < reply.size()) {
      const std::size_t n = connection->read_some(reply.data() + got, reply.size() - got);
      // A read of zero means the server closed the connection, and got then records how many bytes
      // actually arrived.
      if (n == 0) break;
      got += n;
    }
    benchmark::DoNotOptimize(got);
  }
}

// There are five repetitions with only aggregates reported, and real time is used so that time
// spent waiting on the server also counts.
BENCHMARK(BM_LibraryReadRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_RawTlsEcho)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
