// The broker's second action surface: every collaboration action passes the caller check here,
// every action that is not a read is recorded in collaboration-requests.sqlite3 before it runs,
// and the hub routes it to the component that serves it. It also owns this device's origin id,
// the maintenance thread "tvx-library-maintenance" and the close order of its sub-services.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "collaboration/agent_runner.h"
#include "collaboration/library_store.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "peers/peer_connect.h"
#include "service/components/actor.h"
#include "service/components/components.h"

namespace talvex::peers {
class PeerLink;
class PeerConnection;
class PeerReconnect;
struct ReconnectOptions;
class LibraryReadHandler;
class PeerSync;
class PeerSyncLibrary;
struct PeerLinkOptions;
}
namespace talvex::collaboration {
class RemoteWakeReceiver;
class SummaryMail;
class SummaryAutomation;
class RemoteWake;
}

namespace talvex {

// Never recorded and reserving no request id.
extern const std::set<std::string_view> READ;
// Only the operator may run them.
extern const std::set<std::string_view> ADMIN;
// The 46 collaboration actions: READ, ADMIN and twelve open to any authenticated caller.
extern const std::set<std::string_view> ACTIONS;

// One capability record per name of ACTIONS, for the broker's capabilities document; needs no
// services.
Json collaboration_capabilities();

inline constexpr const char* kExecutionUncertain =
    "The controller cannot confirm this attempt; it will not repeat it automatically.";

// The device origin id in `file`: read whole and stripped when the file exists, else a new
// random UUID created exclusively with mode 0600 and no line end. Never regenerated; an id that
// is not a canonical UUID throws invalid_argument.
std::string device_origin_id(const std::filesystem::path& file);

// The action digest: HMAC-SHA256 under `key` of {action, args, task_id} with sorted keys,
// ", " ": " and non-ASCII kept; lower-case hex.
std::string action_digest(std::string_view key, const std::string& action, const Json& args,
                          const Json& task_id);

class CollaborationServices;

struct CollaborationOptions {
  // Given to the agent runner (defaults: its own).
  std::shared_ptr<platform::ProcessApi> processes;
  RunnerThreadFactory runner_threads;
  // Seconds the maintenance thread waits on its stop event before each pass.
  double maintenance_interval = 5.0;
  // How the peer link's client connects (default: TLS to the peer's address).
  std::function<std::unique_ptr<peers::PeerConnection>(const std::string& host, std::uint16_t port)>
      peer_client_factory;
  // Adjusts the peer link's options before it is built (defaults: the hub's clock and
  // listener factory, the link's own network guard and query worker).
  std::function<void(peers::PeerLinkOptions&)> peer_options;
  // Adjusts LAN reconnection's options before it is built (defaults: the hub's clock, an
  // interface observer on this system's process and network query calls).
  std::function<void(peers::ReconnectOptions&)> reconnect_options;
  // Builds the enrollment coordinator's pairing, bootstrap and library sync (default: the real
  // ones on the hub's peer link).
  std::function<peers::PeerConnectPorts(CollaborationServices& hub)> peer_connect_ports;
};

class CollaborationServices : public CollaborationComponent {
 public:
  // Creates or reads the device id, creates the runner on agent-jobs and opens the ledger with
  // its tables; starts no thread.
  CollaborationServices(CollaborationHost& broker, CollaborationOptions options = {});
  ~CollaborationServices() override;
  CollaborationServices(const CollaborationServices&) = delete;
  CollaborationServices& operator=(const CollaborationServices&) = delete;

  Json execute(const Actor& actor, const Json& action, const Json& args, const Json& request_id,
               const Json& task_id) override;
  std::optional<Json> lookup(const Actor& actor, const std::string& request_id) override;
  void start() override;
  // Closes LAN reconnection before the peer link it steps, then the link, the maintenance
  // thread, the coordinator, library sync and the rest; the room library and the ledger last.
  void close() override;
  Json runner_job(const std::string& identity, const std::string& job_id) override;

  AgentRunner& runners() { return *runners_; }
  LibraryStore& library() { return *library_; }
  // The peer link on the data directory's peer-link folder, built on first use; its listeners
  // answer through peer_handler().
  peers::PeerLink& peer();
  peers::LibraryReadHandler& peer_handler();
  // Library sync on the data directory's peer-sync folder over the peer link, built on first use.
  peers::PeerSync& peer_sync();
  // LAN reconnection, built with the peer link and attached to its listeners.
  peers::PeerReconnect& reconnect();
  // Summary mail on the data directory's library-mail folder, built on first use.
  collaboration::SummaryMail& summary_mail();
  // Automatic summaries on the data directory's summary-automation folder, built on first use.
  collaboration::SummaryAutomation& automation();
  // The enrollment coordinator, built on first use; refused with PEER_CONNECT_STOPPING while
  // the PC connection is being disabled.
  std::shared_ptr<peers::PeerConnectService> peer_connect();
  // Remote wake on the data directory's remote-wake folder, built on first use.
  collaboration::RemoteWake& remote_wake();
  const std::string& device_id() const { return device_id_; }
  bool maintenance_running() const;

  // The peer post receipt: stores a paired PC's post to a published room as a chat message,
  // assigns it to the room, consults remote wake and keeps the receipt for replays. Called by
  // the peer link with that PC's post lock held; the text is checked here again.
  Json receive_message(const std::string& peer_id, const std::string& name, const std::string& room_id,
                       const std::string& text, const std::string& remote_request_id);

 private:
  struct Call;
  // The caller check; returns the caller's identity ("user" or the agent id).
  std::string check_caller(const Actor& actor, const std::string& action, const Json& args,
                           const Json& request_id, const Json& task_id);
  Json perform(const Call& call);
  Json perform_recorded(const Call& call);
  // The library actions; nullopt when `call` is not one of them.
  std::optional<Json> perform_library(const Call& call);
  Json room_send(const Call& call);
  // The peer actions that reach the link and the wire; nullopt when `call` is not one of them.
  std::optional<Json> perform_peer(const Call& call);
  Json peer_recover(const Call& call);
  Json peer_disable();
  // The library sync actions; nullopt when `call` is not one of them.
  std::optional<Json> perform_sync(const Call& call);
  // Every reader other than "user" must be an active agent (under the broker lock).
  void require_active_readers(const Json& readers);
  // The six peer.connect.* actions; nullopt when `call` is not one of them.
  std::optional<Json> perform_connect(const Call& call);
  peers::PeerConnectPorts connect_ports();
  peers::ConnectHost connect_host();
  // The caller check again, without a second reservation (operator, task not ended).
  void recheck_caller(const Call& call);
  void peer_step();
  // The getters of the sub-services that are not part of this build: they refuse after close
  // and otherwise answer that the service is unavailable.
  [[noreturn]] void unavailable_service();
  void ensure_open_locked() const;
  std::function<std::unique_ptr<peers::PeerConnection>(const std::string&, std::uint16_t)> peer_client_factory() const;
  // Whether remote wake is built or its database exists, so a post should consult it.
  bool remote_wake_present();
  void maintenance_loop();

  CollaborationHost& broker_;
  CollaborationOptions options_;
  std::recursive_mutex lock_;       // the collaboration lock
  mutable std::recursive_mutex init_lock_;  // the construction lock; may be taken under lock_
  std::string device_id_;
  std::unique_ptr<LibraryStore> library_;
  std::unique_ptr<peers::PeerSyncLibrary> sync_library_;  // library_ as library sync sees it
  std::unique_ptr<AgentRunner> runners_;
  std::unique_ptr<SqliteDatabase> ledger_;
  std::shared_ptr<peers::PeerLink> peer_;
  std::shared_ptr<peers::LibraryReadHandler> peer_handler_;
  std::shared_ptr<peers::PeerReconnect> reconnect_;
  bool peer_disabling_ = false;  // under the construction lock
  double last_network_check_ = 0;  // broker clock seconds; written only by the maintenance thread
  std::shared_ptr<collaboration::SummaryMail> summary_mail_;
  std::shared_ptr<collaboration::SummaryAutomation> automation_;
  std::shared_ptr<peers::PeerSync> peer_sync_;
  std::shared_ptr<collaboration::RemoteWake> remote_wake_;
  std::shared_ptr<peers::PeerConnectService> peer_connect_;
  std::function<void()> peer_connect_detach_;  // removes its pairing and bootstrap from the link
  std::atomic<bool> closed_{false};

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
  std::thread maintenance_;
};

// The factory the broker's creators install.
std::shared_ptr<CollaborationComponent> make_collaboration_services(CollaborationHost& broker,
                                                                    CollaborationOptions options = {});

}  // namespace talvex
