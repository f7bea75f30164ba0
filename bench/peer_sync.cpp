// One full library sync cycle of a 10,000-message room through `tick`: 100 pages pulled over
// loopback TLS from a second library and imported into a fresh local library, in the same run
// as these references:
// - "file": the same page bytes written to a file with one fsync per page ("ratio" is sync / file);
// - "commit floor": what the stores must commit for the cycle, on the same file system: per page
//   the sync row marked fetching (one commit of peer-sync.sqlite3), the page's messages inserted
//   into an imported_messages table of the library's shape with their canonical bodies and
//   digests (one commit of a library database), and the sync row's cursors and receipt (one more
//   commit), under the stores' own journal and synchronous settings ("commit_floor_ratio" is
//   sync / commit floor);
// - "transport": what the peer channel must do per page. The channel answers one POST per
//   connection and never reuses one, so every page costs a fresh TCP connection and TLS
//   handshake with the listener's own certificate and key, the pin check of the certificate,
//   and the page's exact request and reply bytes (the reply's head and {"bundle": page}). That
//   is measured against a bare TLS server that answers with those bytes, without HTTP checks,
//   JSON or a library behind it.
// The floor is the commit floor plus the transport ("floor_ratio" is sync / floor; aim: at
// most 2): neither can be removed without weakening a commit or the one-request connection.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "collaboration/library_store.h"
#include "collaboration/library_sync_adapter.h"
#include "common/crypto.h"
#include "common/http_codec.h"
#include "common/sqlite.h"
#include "peers/peer_sync.h"
#include "peers/peer_test_support.h"
#include "peers/peer_wire.h"
#include "service/chat/chat_store.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using talvex::Json;
using namespace talvex::peers;

constexpr int kMessages = 10000;
const std::string kAgent = "agent-a";
const std::string kToken(64, 'A');
const char* const kOutgoing = "peer-0123456789abcdef0123456789abcdef";

talvex::LibraryCallbacks chat_view(talvex::ChatStore& chat) {
  talvex::LibraryCallbacks callbacks;
  callbacks.visible = [&chat](const std::string& actor, const Json& options) {
    talvex::ChatExportOptions export_options;
    export_options.since_id = options["since_id"];
    export_options.limit = options["limit"];
    export_options.before_id = options.value("before_id", Json(nullptr));
    export_options.compact = options["compact"];
    return chat.export_messages(actor, export_options);
  };
  callbacks.chat_text = [](const std::string& text) { talvex::validate_text(Json(text)); };
  return callbacks;
}

struct Fixture {
  fs::path dir;
  std::shared_ptr<talvex::ManualClock> clock = std::make_shared<talvex::ManualClock>();
  std::unique_ptr<talvex::ChatStore> remote_chat;
  std::unique_ptr<talvex::LibraryStore> remote;
  std::shared_ptr<PeerLink> link;
  std::unique_ptr<ReadServer> server;
  std::vector<std::string> pages;  // the cycle's pages as canonical JSON
  // Per page, the bytes the channel carries: the read request and the listener's reply.
  std::vector<std::string> requests;
  std::vector<std::string> replies;
  std::atomic<std::size_t> reply_index{0};
  std::unique_ptr<ScriptedServer> bare_tls;  // answers the next reply's bytes, nothing else
  // Per page, each message's stored body (canonical JSON) and its digest, for the floor.
  std::vector<std::vector<std::pair<std::string, std::string>>> bodies;

  Fixture() {
    // The remote side is set up in memory where it can be; the measured side is on disk.
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "peer-sync-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    remote_chat = std::make_unique<talvex::ChatStore>(dir / "chat.sqlite3");
    remote = std::make_unique<talvex::LibraryStore>(dir / "library.sqlite3", talvex::new_uuid_hyphenated(),
                                                    chat_view(*remote_chat), nullptr);
    const std::vector<std::string> agents = {kAgent};
    for (int i = 0; i < kMessages; ++i) {
      remote_chat->send(kAgent, "all", "public note number " + std::to_string(i), Json::array(), agents);
      if (i % 400 == 399) remote_chat->prune();
    }

    PeerLinkOptions options;
    options.seal = [](std::string_view b) { return std::string(b); };
    options.unseal = [](std::string_view b) { return std::string(b); };
    options.clock = clock;
    link = std::make_shared<PeerLink>(dir / "peer-link", ExportCallback{}, options);
    const std::string password = pair_with_self(*link, kToken, kOutgoing);
    LibraryReadHandler::Services services;
    services.read_published = [this](const std::string&, const Json& body) {
      return remote->export_room(kAgent, body["room_id"], body["since_id"], body["limit"], body["imported_after"],
                                 body["summary_after"]);
    };
    services.post_published = services.read_published;
    server = std::make_unique<ReadServer>("127.0.0.1", 0, std::make_shared<LibraryReadHandler>(link, services),
                                          dir / "peer-link" / "certificate.pem", dir / "peer-link" / "private-key.pem",
                                          password);
    Json cursors{{"since_id", 0}, {"imported_after", 0}, {"summary_after", 0}};
    while (true) {
      const Json page = remote->export_room(kAgent, Json("common"), cursors["since_id"], Json(PAGE_LIMIT),
                                            cursors["imported_after"], cursors["summary_after"]);
      pages.push_back(talvex::canonical_json(page));
      requests.push_back(request_bytes(cursors));
      replies.push_back(reply_bytes(pages.back()));
      auto& stored = bodies.emplace_back();
      for (const Json& message : page["messages"]) {
        const std::string body = talvex::canonical_json(message);
        stored.emplace_back(body, talvex::sha256_hex(body));
      }
      if (page["page"]["has_more"] != true) break;
      cursors["since_id"] = page["page"]["next_since_id"];
    }
    bare_tls = std::make_unique<ScriptedServer>(dir / "peer-link" / "certificate.pem",
                                                dir / "peer-link" / "private-key.pem", password,
                                                [this](const std::string&) { return replies[reply_index.load()]; });
  }

  // The bytes the client sends for a read with these cursors, as the client builds them.
  static std::string request_bytes(const Json& cursors) {
    const std::string body = peer_json_write(read_options(Json("common"), cursors["since_id"], Json(PAGE_LIMIT),
                                                          cursors["imported_after"], cursors["summary_after"]));
    return "POST /library/read HTTP/1.1\r\nHost: 10.99.0.1:8786\r\nAuthorization: Bearer " + kToken +
           "\r\nContent-Type: application/json\r\nAccept: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The listener's reply carrying a page, with the handler's headers.
  static std::string reply_bytes(const std::string& page) {
    const std::string body = "{\"bundle\":" + page + "}";
    return talvex::http::write_response_head(
               200, {{"Server", "TVXPeerLibrary"},
                     {"Date", talvex::http::http_date(0)},
                     {"Content-Type", "application/json; charset=utf-8"},
                     {"Content-Length", std::to_string(body.size())},
                     {"Cache-Control", "no-store"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Connection", "close"}}) +
           body;
  }
  ~Fixture() {
    bare_tls.reset();
    server.reset();
    remote.reset();
    remote_chat.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  ClientFactory factory() const {
    const std::uint16_t port = server->port();
    return [port](const std::string&, std::uint16_t) { return make_tls_connection("127.0.0.1", port); };
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// A fresh local PC on disk: its chat, library and library sync with one subscription.
struct LocalPc {
  fs::path dir;
  std::unique_ptr<talvex::ChatStore> chat;
  std::unique_ptr<talvex::LibraryStore> library;
  std::unique_ptr<talvex::collaboration::LibrarySyncAdapter> library_port;
  std::unique_ptr<PeerSync> sync;

  explicit LocalPc(Fixture& f) {
    std::string pattern = (fs::temp_directory_path() / "peer-sync-local-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    chat = std::make_unique<talvex::ChatStore>(dir / "chat.sqlite3");
    library = std::make_unique<talvex::LibraryStore>(dir / "library.sqlite3", talvex::new_uuid_hyphenated(),
                                                     chat_view(*chat), f.clock);
    PeerSyncLink link;
    link.status = [&f] { return f.link->list_peers(); };
    link.pull = [&f, factory = f.factory()](const std::string& peer_id, const std::string& room_id,
                                           std::int64_t limit, const Json& cursors) {
      return pull(*f.link, factory, peer_id, Json(room_id), cursors["since_id"], Json(limit),
                  cursors["imported_after"], cursors["summary_after"]);
    };
    link.lock = &f.link->link_lock();
    library_port = std::make_unique<talvex::collaboration::LibrarySyncAdapter>(*library);
    sync = std::make_unique<PeerSync>(dir / kPeerSyncFolder, std::move(link), *library_port, f.clock);
    sync->configure({{"peer_id", kOutgoing}, {"room_id", "common"}, {"enabled", true}});
  }
  ~LocalPc() {
    sync.reset();
    library.reset();
    chat.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// The reference: the same page bytes appended to a file, one fsync per page.
double write_pages(const std::vector<std::string>& pages, const fs::path& file) {
  const auto started = Steady::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open the reference file");
  for (const std::string& page : pages) {
    std::size_t done = 0;
    while (done < page.size()) {
      const ssize_t n = ::write(fd, page.data() + done, page.size() - done);
      if (n <= 0) {
        ::close(fd);
        throw std::runtime_error("cannot write the reference file");
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot sync the reference file");
    }
  }
  ::close(fd);
  return std::chrono::duration<double>(Steady::now() - started).count();
}

// The floor: the commits the cycle cannot do without, with rows of the same sizes.
double commit_pages(const Fixture& f, const fs::path& folder) {
  fs::create_directories(folder);
  auto sync = talvex::SqliteDatabase::open(folder / "peer-sync.sqlite3", {.journal_mode = "DELETE", .synchronous = "FULL"});
  auto library = talvex::SqliteDatabase::open(
      folder / "library.sqlite3",
      {.journal_mode = "DELETE", .synchronous = "FULL", .secure_delete = true, .foreign_keys = true});
  sync->exec("CREATE TABLE subscriptions (id TEXT PRIMARY KEY, state TEXT NOT NULL, row TEXT NOT NULL)");
  library->exec(
      "CREATE TABLE imported_messages (seq INTEGER PRIMARY KEY AUTOINCREMENT, room_id TEXT NOT NULL,"
      " origin_device_id TEXT NOT NULL, source_message_id INTEGER NOT NULL, revision INTEGER NOT NULL,"
      " body TEXT NOT NULL, digest TEXT NOT NULL, UNIQUE (origin_device_id, source_message_id, revision));"
      "CREATE INDEX imported_room ON imported_messages(room_id, seq);");
  // A subscription row's columns and a receipt come to about this many bytes.
  const std::string row(640, 'r');
  const std::string id = subscription_id(kOutgoing, "common");
  sync->run("INSERT INTO subscriptions (id, state, row) VALUES (?, 'waiting', ?)", {id, row});
  const std::string room = talvex::new_uuid_hyphenated();
  const std::string origin = talvex::new_uuid_hyphenated();
  const auto started = Steady::now();
  std::int64_t message_id = 0;
  for (const auto& page : f.bodies) {
    sync->run("UPDATE subscriptions SET state = 'fetching' WHERE id = ?", {id});
    {
      talvex::SqliteTransaction tx(*library);
      for (const auto& [body, digest] : page) {
        library->run(
            "INSERT INTO imported_messages (room_id, origin_device_id, source_message_id, revision, body, digest)"
            " VALUES (?, ?, ?, 0, ?, ?)",
            {room, origin, ++message_id, body, digest});
      }
      tx.commit();
    }
    talvex::SqliteTransaction tx(*sync);
    sync->run("UPDATE subscriptions SET state = 'waiting', row = ? WHERE id = ?", {row, id});
    tx.commit();
  }
  return std::chrono::duration<double>(Steady::now() - started).count();
}

// The transport the channel cannot do without: per page a new pinned TLS connection carrying
// the page's request and reply bytes.
double transport_pages(Fixture& f) {
  const std::uint16_t port = f.bare_tls->port();
  std::string reply;
  const auto started = Steady::now();
  for (std::size_t i = 0; i < f.requests.size(); ++i) {
    f.reply_index = i;
    auto connection = make_tls_connection("127.0.0.1", port);
    connection->connect();
    const auto der = connection->peer_certificate_der();
    if (!der || talvex::sha256_hex(*der).empty()) throw std::runtime_error("no peer certificate");
    connection->write_all(f.requests[i]);
    reply.assign(f.replies[i].size(), '\0');
    std::size_t got = 0;
    while (got < reply.size()) {
      const std::size_t n = connection->read_some(reply.data() + got, reply.size() - got);
      if (n == 0) throw std::runtime_error("the bare TLS reply was short");
      got += n;
    }
  }
  return std::chrono::duration<double>(Steady::now() - started).count();
}

// CPU time of the whole process (both sides of the channel run in it), in seconds.
double process_cpu() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_SyncCycle(benchmark::State& state) {
  Fixture& f = fixture();
  double sync_seconds = 0;
  double file_seconds = 0;
  double floor_seconds = 0;
  double transport_seconds = 0;
  double sync_cpu = 0;
  double floor_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto local = std::make_unique<LocalPc>(f);
    const fs::path reference = local->dir / "pages.json";
    state.ResumeTiming();
    const auto started = Steady::now();
    const double cpu_started = process_cpu();
    Json row;
    while (true) {
      // Each page becomes due after the catch-up delay; the minute also clears the peer's
      // rate window, which the benchmark's clock would otherwise fill.
      f.clock->advance(61);
      row = local->sync->tick()["subscriptions"][0];
      if (row["state"] != "waiting") throw std::runtime_error("the cycle stopped: " + row.dump());
      if (row["completed_cycles"] == 1) break;
    }
    const double cycle = std::chrono::duration<double>(Steady::now() - started).count();
    sync_seconds += cycle;
    sync_cpu += process_cpu() - cpu_started;
    file_seconds += write_pages(f.pages, reference);
    const double floor_cpu_started = process_cpu();
    floor_seconds += commit_pages(f, local->dir / "floor");
    transport_seconds += transport_pages(f);
    floor_cpu += process_cpu() - floor_cpu_started;
    state.SetIterationTime(cycle);
    state.PauseTiming();
    local.reset();
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["sync_ms"] = sync_seconds / runs * 1000.0;
  state.counters["file_ms"] = file_seconds / runs * 1000.0;
  state.counters["commit_floor_ms"] = floor_seconds / runs * 1000.0;
  state.counters["transport_ms"] = transport_seconds / runs * 1000.0;
  state.counters["floor_ms"] = (floor_seconds + transport_seconds) / runs * 1000.0;
  state.counters["ratio"] = file_seconds > 0 ? sync_seconds / file_seconds : 0;
  state.counters["commit_floor_ratio"] = floor_seconds > 0 ? sync_seconds / floor_seconds : 0;
  state.counters["floor_ratio"] =
      floor_seconds + transport_seconds > 0 ? sync_seconds / (floor_seconds + transport_seconds) : 0;
  state.counters["pages"] = static_cast<double>(f.pages.size());
  // Where the time goes: CPU of both sides, the rest is waiting for the disk and the peer.
  state.counters["sync_cpu_ms"] = sync_cpu / runs * 1000.0;
  state.counters["floor_cpu_ms"] = floor_cpu / runs * 1000.0;
}
BENCHMARK(BM_SyncCycle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
