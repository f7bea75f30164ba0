// What the hub gives the enrollment coordinator: its host (the peer link, the broker's agent
// check, the library's publish check, the network guard's candidate query) and the adapters
// from the real pairing, bootstrap and library sync to the coordinator's interfaces.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collaboration/collaboration_service.h"
#include "common/errors.h"
#include "peers/peer_bootstrap.h"
#include "peers/peer_link.h"
#include "peers/peer_network.h"
#include "peers/peer_pairing.h"
#include "peers/peer_sync.h"
#include "peers/peer_wire.h"
#include "platform/network_query.h"
#include "platform/process.h"

namespace talvex {

namespace {

// The inviting PC's bootstrap server and the joining PC's client exchange.
class BootstrapAdapter : public peers::ConnectBootstrap {
 public:
  // Forwards begin, status and cancel to the inviting side's server. The adapter shares ownership
  // of that server, so the server stays alive while the coordinator holds this port.
  explicit BootstrapAdapter(std::shared_ptr<peers::BootstrapServer> server) : server_(std::move(server)) {}
  Json begin(const Json& code, const Json& host, const Json& pin) override { return server_->begin(code, host, pin); }
  Json status() override { return server_->status(); }
  Json cancel() override { return server_->cancel(); }
  // Does not use server_. The joining side instead runs the free client call bootstrap_exchange
  // with the other PC's connection number.
  Json exchange(const Json& connection_number, const Json& overlay_network) override {
    return peers::bootstrap_exchange(connection_number, overlay_network);
  }

 private:
  std::shared_ptr<peers::BootstrapServer> server_;
};

// Pairing by invitation, attached to the link (which holds it weakly) while its coordinator lives.
class PairingAdapter : public peers::ConnectPairing {
 public:
  // Each member forwards to the pairing that connect_ports created with PeerPairing::attach on the
  // link.
  explicit PairingAdapter(std::shared_ptr<peers::PeerPairing> pairing) : pairing_(std::move(pairing)) {}
  // Goes to the free function peers::pairing_publications, not to the held pairing.
  Json publications(const Json& publications) override { return peers::pairing_publications(publications); }
  Json begin(const Json& name, const Json& publications) override { return pairing_->begin(name, publications); }
  Json request(const Json& code, const Json& name, const Json& publications) override {
    return pairing_->request(code, name, publications);
  }
  Json poll(const Json& request_id) override { return pairing_->poll(request_id); }
  Json approve(const Json& invitation_id, const Json& publications) override {
    return pairing_->approve(invitation_id, publications);
  }
  Json cancel(const Json& id) override { return pairing_->cancel(id); }
  Json status() override { return pairing_->status(); }
  // Reached through the coordinator's clear(), which both peer_disable and close() call.
  void clear() override { pairing_->clear(); }

 private:
  std::shared_ptr<peers::PeerPairing> pairing_;
};

// Holds only a callback, so the sync service behind it is built at the first configure call and
// not when the coordinator is created.
class SyncAdapter : public peers::ConnectSync {
 public:
  explicit SyncAdapter(std::function<Json(const Json&)> configure) : configure_(std::move(configure)) {}
  Json configure(const Json& args) override { return configure_(args); }

 private:
  std::function<Json(const Json&)> configure_;
};

}  // namespace

// Every callback captures this, so the host must not outlive these services. check_agents takes
// the broker lock and requires each listed agent to be active. check_publishable applies the same
// "peer_public" room check that peer.publish uses.
peers::ConnectHost CollaborationServices::connect_host() {
  peers::ConnectHost host;
  host.identity = [this] { return peer().pairing_identity(); };
  host.peer_status = [this] { return peer().list_peers(); };
  host.check_agents = [this](const std::vector<std::string>& agents) {
    std::lock_guard guard(broker_.lock());
    for (const std::string& agent : agents) broker_.require_active_agent(agent);
  };
  host.check_publishable = [this](const Json& room_id) { library_->validate_room_for_send("peer_public", room_id); };
  // Captures nothing. On each call it opens fresh process and network query interfaces and passes
  // the overlay_network flag through unchanged.
  host.candidates = [](bool overlay_network) {
    return peers::local_private_addresses(
        peers::NetworkServices{platform::open_process_api(), platform::open_network_query_api()}, overlay_network);
  };
  host.clock = broker_.clock();
  return host;
}

peers::PeerConnectPorts CollaborationServices::connect_ports() {
  // Called only so that peer_ and peer_handler_ exist. Without this call, both could still be
  // empty when they are copied below.
  peer();
  std::shared_ptr<peers::PeerLink> link = peer_;
  std::shared_ptr<peers::LibraryReadHandler> handler = peer_handler_;
  peers::PeerPairingOptions pairing_options;
  pairing_options.clock = broker_.clock();
  pairing_options.client_factory = peer_client_factory();
  // The pairing is attached to the link here and is detached only through ports.detach.
  auto pairing = peers::PeerPairing::attach(link, std::move(pairing_options));
  auto server = std::make_shared<peers::BootstrapServer>(broker_.clock());
  // Routes bootstrap requests through the read handler to this server until detach clears the
  // route with nullopt.
  handler->attach_bootstrap(peers::bootstrap_service(server));
  peers::PeerConnectPorts ports;
  ports.pairing = std::make_shared<PairingAdapter>(pairing);
  ports.bootstrap = std::make_shared<BootstrapAdapter>(server);
  // Built at the first subscription, so that enrolling alone writes no sync database.
  ports.sync = std::make_shared<SyncAdapter>([this](const Json& args) { return peer_sync().configure(args); });
  // Holds its own shared pointers, so the pairing and the handler stay alive until this function
  // is dropped. peer_disable runs it after dropping the coordinator.
  ports.detach = [pairing, handler] {
    pairing->detach();
    handler->attach_bootstrap(std::nullopt);
  };
  return ports;
}

}  // namespace talvex
