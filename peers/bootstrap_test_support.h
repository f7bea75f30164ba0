// Test support for the bootstrap's tests and benchmark: a peer listener on 127.0.0.1 that
// serves a BootstrapServer's two routes, and the client factory that reaches it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/test_temp_folder.h"
#include "peers/peer_bootstrap.h"
#include "peers/peer_link.h"
#include "peers/peer_wire.h"

namespace talvex::peers {

// The inviting PC as the joining PC sees it: its private address and listener port.
inline constexpr const char* kInvitingHost = "10.99.0.1";
// What the listener passes on as the joining PC's address: on loopback every connection comes
// from 127.0.0.1, which the bootstrap rightly refuses, so the routes see a private one instead.
inline constexpr const char* kJoiningSource = "10.99.0.2";

// The request threads that reached the bootstrap routes and have not ended yet. A thread
// counts as ended only at its very end: its thread-local sentinel goes after the request
// function has returned and let go of the connection and its TLS state.
struct RequestThreadsAlive {
  std::mutex mutex;
  std::condition_variable ended;
  int count = 0;

  static void note_this_thread(const std::shared_ptr<RequestThreadsAlive>& alive) {
    struct Sentinel {
      std::shared_ptr<RequestThreadsAlive> owner;
      ~Sentinel() {
        if (!owner) return;
        std::lock_guard lock(owner->mutex);
        --owner->count;
        owner->ended.notify_all();
      }
    };
    thread_local Sentinel sentinel;
    if (sentinel.owner) return;
    std::lock_guard lock(alive->mutex);
    ++alive->count;
    sentinel.owner = alive;
  }
  bool wait_all_ended(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex);
    return ended.wait_until(lock, until, [this] { return count == 0; });
  }
};

struct BootstrapListener {
  TestTempFolder temp{"peer-bootstrap"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<PeerLink> link;
  std::shared_ptr<BootstrapServer> server;
  std::unique_ptr<ReadServer> listener;
  std::string key_password;
  std::string pin;
  std::atomic<int> connections{0};
  // Shared with the routes, so it outlives every request thread that noted itself in it.
  std::shared_ptr<RequestThreadsAlive> threads_alive = std::make_shared<RequestThreadsAlive>();

  // On 127.0.0.1 (any free port) the routes see kJoiningSource; on a real address they see
  // the socket's own peer address.
  explicit BootstrapListener(const std::string& bind_ip = "127.0.0.1", std::uint16_t port = 0) {
    PeerLinkOptions options;
    options.seal = [](std::string_view b) { return std::string(b); };
    options.unseal = [](std::string_view b) { return std::string(b); };
    options.clock = clock;
    link = std::make_shared<PeerLink>(temp.path() / "peer-link", ExportCallback{}, options);
    Json settings = link->settings_copy();
    settings["enabled"] = true;
    settings["bind_ip"] = kInvitingHost;
    key_password = link->prepare_identity(settings, kInvitingHost);
    pin = settings["certificate"]["sha256"].get<std::string>();
    link->save_settings(settings);
    link->listener_started();
    server = std::make_shared<BootstrapServer>(clock);
    const BootstrapService routes = bootstrap_service(server);
    const bool loopback = bind_ip == "127.0.0.1";
    BootstrapService service;
    service.preflight = [routes, loopback, alive = threads_alive](const std::string& source) {
      RequestThreadsAlive::note_this_thread(alive);
      routes.preflight(loopback ? kJoiningSource : source);
    };
    service.handle = [routes, loopback, alive = threads_alive](const std::string& path, const Json& body,
                                                               const std::string& source) {
      RequestThreadsAlive::note_this_thread(alive);
      return routes.handle(path, body, loopback ? kJoiningSource : source);
    };
    LibraryReadHandler::Services services;
    services.bootstrap = service;
    listener = std::make_unique<ReadServer>(bind_ip, port, std::make_shared<LibraryReadHandler>(link, services),
                                            certificate(), key(), key_password);
  }

  // The request threads run detached: one still ending as the test process exits would have its
  // OpenSSL thread state reported as a leak, so the listener waits for them. The server's own
  // count drops before a thread lets go of its connection; a thread that reached the routes
  // noted itself before that drop, and is waited for until its very end.
  ~BootstrapListener() {
    listener->close();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (listener->requests_in_flight() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    threads_alive->wait_all_ended(until);
  }
  BootstrapListener(const BootstrapListener&) = delete;
  BootstrapListener& operator=(const BootstrapListener&) = delete;

  std::filesystem::path certificate() const { return temp.path() / "peer-link" / "certificate.pem"; }
  std::filesystem::path key() const { return temp.path() / "peer-link" / "private-key.pem"; }

  // The connection number of a fresh invitation carrying `code`.
  std::string begin(const std::string& code = "TVX1-bootstrap-test_code") {
    return server->begin(code, kInvitingHost, pin)["connection_number"].get<std::string>();
  }

  // Every connection of the transport goes to `port` on loopback (the listener's by default).
  ClientFactory factory(std::uint16_t port = 0) {
    return [this, port](const std::string&, std::uint16_t) {
      ++connections;
      return make_tls_connection("127.0.0.1", port == 0 ? listener->port() : port, kBootstrapClientTimeout);
    };
  }
};

}  // namespace talvex::peers
