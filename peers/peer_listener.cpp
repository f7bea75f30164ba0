// The listener lifecycle of PeerLink: start attempts behind the network trust guard, the
// recovery record and its schedule, the periodic recheck, rebind, disable, close and shutdown.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <system_error>
#include <utility>

#include "peers/peer_link.h"

namespace talvex::peers {
namespace {

const char* const kShuttingDown = "The peer service is stopping; this instance cannot restart.";
const char* const kCancelled = "The saved configuration changed; no listener was started.";
const char* const kCancelledCheck = "The saved configuration changed during the check.";
const char* const kBlocked =
    "Listening is blocked: verify the selected local interface and a Private/Domain Windows profile, or "
    "explicitly select a local VPN overlay address.";
const char* const kAutomaticRefused = "Automatic recovery requires a fresh Private/Domain network confirmation.";
const char* const kBusy = "A fresh network query is already in progress.";
const char* const kStopping = "The previous listener is still closing. Retry after it has stopped.";
const char* const kAlreadyEnabled = "Disable the peer listener before changing its interface.";
const char* const kNoCertificate = "Saved recovery requires the existing certificate identity.";
const char* const kListenFailed =
    "The private TLS listener could not start. Check the configured interface and port.";
const char* const kThreadFailed = "The private TLS listener could not start.";
const char* const kArguments = "Specify bind_ip, optional port 8786 and an explicit overlay_network boolean.";
const char* const kUntrusted = "PEER_NETWORK_UNTRUSTED";

// Builds the 409 error that every path raises when its fence or generation moved. Recheck paths
// pass kCancelledCheck, and all others use the default message.
PeerLinkError cancelled(const char* message = kCancelled) {
  return PeerLinkError("PEER_STARTUP_CANCELLED", message, 409);
}

// Stands in for any guard result that cannot be used. It always reports a refusal for the given
// address, with monitoring and VPN identity both false.
Json fail_closed(const std::string& bind_ip, const char* reason) {
  return Json{{"allowed", false},
              {"bind_ip", bind_ip},
              {"reason", reason},
              {"continuous_monitoring", false},
              {"vpn_identity_verified", false}};
}

// The outcome of one guard run: the allowed observation, or a refusal with its record.
struct GuardOutcome {
  bool allowed = false;
  bool busy = false;
  Json observation;
};

// Turns one guard call into an outcome instead of an exception. Refusals and std::exception
// failures become a fail-closed or guard-supplied observation. Only a PeerNetworkError with reason
// QUERY_BUSY sets busy. Exceptions not derived from std::exception still propagate.
GuardOutcome run_guard(const LinkNetworkGuard& guard, const std::string& bind_ip, bool overlay,
                       NetworkQuerySource& worker, std::int64_t generation, bool listener_closed, bool automatic) {
  GuardOutcome outcome;
  try {
    Json observation = guard(bind_ip, overlay, worker, generation, listener_closed);
    // An observation that is not an object, or whose allowed is not true, counts as a failed
    // check.
    if (!observation.is_object() || observation.value("allowed", Json()) != true) {
      outcome.observation = fail_closed(bind_ip, "NETWORK_CHECK_FAILED");
      return outcome;
    }
    // Automatic attempts accept only a Windows Private/Domain confirmation for exactly this
    // address. Any other accepted mode, such as an overlay acceptance, is refused with
    // PRIVATE_DOMAIN_REQUIRED.
    if (automatic && (observation.value("mode", Json()) != "windows_private_or_domain" ||
                      observation.value("bind_ip", Json()) != bind_ip)) {
      outcome.observation = fail_closed(bind_ip, "PRIVATE_DOMAIN_REQUIRED");
      return outcome;
    }
    outcome.allowed = true;
    outcome.observation = std::move(observation);
  } catch (const PeerNetworkError& error) {
    outcome.busy = error.reason() == "QUERY_BUSY";
    // The guard's own observation is kept when it is an object, so its reason can drive the retry
    // schedule.
    outcome.observation = error.observation().is_object() ? error.observation()
                                                          : fail_closed(bind_ip, "NETWORK_CHECK_FAILED");
  } catch (const std::exception&) {
    outcome.observation = fail_closed(bind_ip, "NETWORK_CHECK_FAILED");
  }
  return outcome;
}

// Falls back to NETWORK_CHECK_FAILED when the observation has no string reason. That reason has no
// schedule kind, so the record stops.
std::string observation_reason(const Json& observation) {
  const Json reason = observation.is_object() ? observation.value("reason", Json()) : Json();
  return reason.is_string() ? reason.get<std::string>() : "NETWORK_CHECK_FAILED";
}

struct ScheduleKind {
  const char* name;
  std::vector<double> delays;
};

// Maps a refusal reason to a backoff family. Query failures back off 5, 15, 30, 60 seconds, and a
// busy query retries every 5 seconds. Local-address and profile reasons use 15, 30, 60, but only
// for non-overlay settings. Every other reason gets no automatic retry.
std::optional<ScheduleKind> schedule_kind(const std::string& reason, bool overlay) {
  if (reason == "QUERY_TIMEOUT" || reason == "QUERY_FAILED") return ScheduleKind{"query", {5, 15, 30, 60}};
  if (reason == "QUERY_BUSY") return ScheduleKind{"busy", {5}};
  if (!overlay && (reason == "ADDRESS_NOT_LOCAL" || reason == "LOCAL_ADAPTER_UNVERIFIED" ||
                   reason == "NETWORK_PROFILE_UNTRUSTED")) {
    return ScheduleKind{"network", {15, 30, 60}};
  }
  return std::nullopt;
}

// A record found stale (the saved settings, the generation or the listener moved on) stops
// for good; the operator retries explicitly.
template <typename Record>
void stop_stale(Record& record) {
  // The stale record keeps its schedule kind and step; only its state, reason and timing change.
  record.state = "stopped";
  record.reason = "CONFIGURATION_CHANGED";
  record.next_retry_at.reset();
  record.retry_delay_seconds.reset();
}

// An empty optional shows as JSON null in the recovery view.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }
Json optional_json(const std::optional<double>& value) { return value ? Json(*value) : Json(); }

}  // namespace

// Shared between the link and the serving thread. finished and finished_cv let close_listener wait
// for the thread to end. thread_id lets it skip that wait when it runs on the serving thread
// itself.
struct PeerLink::Listener {
  std::unique_ptr<PeerListener> server;
  std::string bind_ip;
  bool overlay_network = false;
  std::thread::id thread_id;
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
};

// Tracks one recovery attempt chain. serial is network_generation_ at creation and snapshot is the
// settings and epoch at that moment; both must still match for the record to act. source is
// startup, manual or runtime. state moves through checking, closing, waiting, stopped and
// complete. A schedule_step of -1 means no backoff has been applied.
struct PeerLink::Recovery {
  std::int64_t serial = 0;
  SettingsSnapshot snapshot;
  std::string source;
  std::string state;
  std::int64_t retries_started = 0;
  std::optional<std::string> schedule_kind;
  int schedule_step = -1;
  std::optional<double> next_retry_at;
  std::optional<std::string> reason;
  std::optional<double> retry_delay_seconds;
};

// take_down(false) leaves shutting_down_ unset, and any exception is swallowed because a
// destructor must not throw.
PeerLink::~PeerLink() {
  // Whatever still runs is stopped here; the listener thread only holds the link weakly.
  try {
    take_down(false);
  } catch (...) {
  }
}

SettingsSnapshot PeerLink::settings_snapshot() {
  std::lock_guard guard(lock_);
  return snapshot_locked();
}

// Pairs the epoch with the settings. Every listener start or detach bumps the epoch, so a snapshot
// taken earlier no longer compares equal even when the settings are the same.
SettingsSnapshot PeerLink::snapshot_locked() { return SettingsSnapshot{connection_epoch_, settings_}; }

// A record may act only while it is the live record of the current generation, its snapshot still
// matches, and nothing is listening or closing. A recovery attempt is therefore cancelled as soon
// as any listener exists.
bool PeerLink::is_current_locked(const std::shared_ptr<Recovery>& record) {
  return !shutting_down_ && record && recovery_ == record && record->serial == network_generation_ &&
         record->snapshot == snapshot_locked() && !listener_ && closing_.empty();
}

void PeerLink::check_not_shutting_down_locked() {
  if (shutting_down_) throw PeerLinkError("PEER_SHUTTING_DOWN", kShuttingDown, 503);
}

void PeerLink::_require_enabled() {
  std::lock_guard guard(lock_);
  if (!listener_running_) {
    throw PeerLinkError("PEER_NOT_CONNECTED", "The peer read channel is disabled or not configured.", 503);
  }
}

// The query worker is created lazily and shared by all attempts of the generation. configure,
// take_down and disable retire it.
std::shared_ptr<NetworkQuerySource> PeerLink::worker_locked(std::int64_t generation) {
  // No query starts once the generation moved: the attempt's fence refuses it anyway.
  if (shutting_down_ || generation != network_generation_) throw cancelled();
  if (!worker_) worker_ = std::shared_ptr<NetworkQuerySource>(options_.worker_factory());
  return worker_;
}

// Callers must pass the result to close_listener after releasing lock_. Putting the listener into
// closing_ makes concurrent starts fail with PEER_LISTENER_STOPPING. The epoch bump invalidates
// fences and records taken before.
std::shared_ptr<PeerLink::Listener> PeerLink::detach_locked() {
  std::shared_ptr<Listener> listener = std::move(listener_);
  listener_.reset();
  listener_running_ = false;
  last_check_ = nullptr;
  ++connection_epoch_;
  for (auto& [id, state] : connections_) state.connected = false;
  if (listener) closing_.insert(listener);
  return listener;
}

// Must be called without lock_ held, since it takes lock_ at the end. closing_ is cleared even if
// shutdown throws or the wait times out, so a stuck listener cannot block later starts forever.
void PeerLink::close_listener(const std::shared_ptr<Listener>& listener) {
  if (!listener) return;
  try {
    listener->server->shutdown();
    listener->server->server_close();
  } catch (...) {
    // A listener that fails to close is still forgotten: nothing else can be done with it.
  }
  // On the serving thread, finished is set only after serve_ended returns, so waiting here would
  // block the thread on itself until the timeout.
  if (std::this_thread::get_id() != listener->thread_id) {
    std::unique_lock wait(listener->mutex);
    listener->finished_cv.wait_for(wait, std::chrono::duration<double>(kListenerThreadWaitSeconds),
                                   [&] { return listener->finished; });
  }
  std::lock_guard guard(lock_);
  closing_.erase(listener);
}

// Runs on the serving thread once serve_forever returns.
void PeerLink::serve_ended(const std::shared_ptr<Listener>& listener) {
  std::shared_ptr<Listener> detached;
  {
    std::lock_guard guard(lock_);
    // Every deliberate stop detaches first; a listener still current ended by itself.
    if (listener_ != listener) return;
    detached = detach_locked();
    listener_error_ = "PEER_LISTENER_STOPPED";
  }
  close_listener(detached);
}

void PeerLink::record_check_locked(const std::string& bind_ip) {
  // sequence increases with every successful check; generation ties the check to the network
  // generation it ran in.
  last_check_ = Json{{"sequence", ++check_sequence_},
                     {"generation", network_generation_},
                     {"bind_ip", bind_ip},
                     {"checked_at", options_.clock->now()}};
}

// First resets the record to stopped. It becomes waiting only if it is still current, the saved
// settings are enabled and a certificate exists.
void PeerLink::schedule_locked(const std::shared_ptr<Recovery>& record, const std::string& reason) {
  record->reason = reason;
  record->state = "stopped";
  record->next_retry_at.reset();
  record->retry_delay_seconds.reset();
  // When the record is not current, its previous schedule kind and step are left as they were.
  if (!is_current_locked(record) || !settings_["enabled"].get<bool>() || settings_["certificate"].is_null()) return;
  const auto kind = schedule_kind(reason, settings_["overlay_network"].get<bool>());
  // A reason without a schedule kind clears the family, so a later retriable failure starts again
  // at step 0.
  if (!kind) {
    record->schedule_kind.reset();
    record->schedule_step = -1;
    return;
  }
  // Consecutive failures of the same kind advance one step, and a new kind restarts at 0. For
  // example, three query failures in a row give steps 0, 1, 2 and delays 5, 15, 30; from the
  // fourth on the delay stays at 60. A following network reason resets to a 15 second delay.
  record->schedule_step = record->schedule_kind == kind->name ? record->schedule_step + 1 : 0;
  record->schedule_kind = kind->name;
  // The step is clamped to the last delay, so long runs keep retrying at the largest interval
  // instead of indexing past the table.
  const auto step = std::min<std::size_t>(static_cast<std::size_t>(record->schedule_step), kind->delays.size() - 1);
  const double delay = kind->delays[step];
  record->state = "waiting";
  record->next_retry_at = options_.clock->now() + delay;
  record->retry_delay_seconds = delay;
}

// Replaces any previous record. Callers bump network_generation_ first, so serial names the new
// generation and older records become stale.
std::shared_ptr<PeerLink::Recovery> PeerLink::new_record_locked(const std::string& source, const std::string& state) {
  auto record = std::make_shared<Recovery>();
  record->serial = network_generation_;
  record->snapshot = snapshot_locked();
  record->source = source;
  record->state = state;
  recovery_ = record;
  return record;
}

Json PeerLink::start_attempt(const std::string& bind_ip, bool overlay, const std::shared_ptr<Recovery>& record,
                             bool automatic, const std::optional<Fence>& expected) {
  private_ipv4(Json(bind_ip), Json(overlay));
  // With a record, the fence is is_current_locked. Without one, the caller's Fence must match the
  // generation and snapshot. With neither, every check fails and the attempt is cancelled.
  const auto fence_holds = [&] {
    if (shutting_down_) return false;
    if (record) return is_current_locked(record);
    return expected && expected->generation == network_generation_ && expected->snapshot == snapshot_locked();
  };
  std::int64_t generation = 0;
  bool listener_closed = false;
  std::shared_ptr<NetworkQuerySource> worker;
  {
    std::lock_guard guard(lock_);
    check_not_shutting_down_locked();
    if (!fence_holds()) throw cancelled();
    generation = network_generation_;
    // Tells the guard whether nothing is listening or closing at the moment of the check.
    listener_closed = !listener_ && closing_.empty();
    worker = worker_locked(generation);
  }
  // The guard runs without lock_, so a slow network query does not block other calls. This is why
  // the fence is checked again afterwards.
  GuardOutcome outcome =
      run_guard(options_.network_guard, bind_ip, overlay, *worker, generation, listener_closed, automatic);
  if (!outcome.allowed) {
    std::shared_ptr<Listener> detached;
    {
      std::lock_guard guard(lock_);
      // Fence is tested before busy, so a stale attempt reports cancellation rather than a busy
      // query.
      if (!fence_holds()) throw cancelled();
      if (outcome.busy) throw PeerLinkError("PEER_NETWORK_QUERY_BUSY", kBusy, 409);
      // Only fenced attempts without a record detach a listener on refusal. It is closed outside
      // the lock before the 403 is thrown.
      if (!record && listener_) detached = detach_locked();
      network_observation_ = outcome.observation;
      listener_error_ = kUntrusted;
    }
    close_listener(detached);
    throw PeerLinkError(kUntrusted, kBlocked, 403);
  }
  std::lock_guard guard(lock_);
  if (!fence_holds()) throw cancelled();
  if (!closing_.empty()) throw PeerLinkError("PEER_LISTENER_STOPPING", kStopping, 409);
  network_observation_ = outcome.observation;
  // An identical listener is already up, so the successful check is only recorded and the status
  // returned.
  if (listener_) {
    if (listener_->bind_ip != bind_ip || listener_->overlay_network != overlay) {
      throw PeerLinkError("PEER_ALREADY_ENABLED", kAlreadyEnabled, 400);
    }
    record_check_locked(bind_ip);
    return list_peers();
  }
  // start_locked runs while this guard still holds lock_.
  return start_locked(bind_ip, overlay, record);
}

// Works on a copy of the settings and saves them only after the listener object exists. A failed
// save closes the new server and rethrows, so no listener_ is ever set for settings that were not
// stored.
Json PeerLink::start_locked(const std::string& bind_ip, bool overlay, const std::shared_ptr<Recovery>& record) {
  Json settings = settings_;
  if (record && settings["certificate"].is_null()) {
    throw PeerLinkError("PEER_CERTIFICATE_INVALID", kNoCertificate, 400);
  }
  const std::string password = prepare_identity(settings, bind_ip);
  std::unique_ptr<PeerListener> server;
  try {
    // A missing factory, a null server or any factory exception all surface as the same
    // PEER_LISTEN_FAILED error.
    if (!options_.listener_factory) throw std::runtime_error("no listener factory");
    server = options_.listener_factory(bind_ip, static_cast<std::uint16_t>(kPeerPort), folder_ / "certificate.pem",
                                       folder_ / "private-key.pem", password);
    if (!server) throw std::runtime_error("no listener");
  } catch (const std::exception&) {
    throw PeerLinkError("PEER_LISTEN_FAILED", kListenFailed, 400);
  }
  settings["enabled"] = true;
  settings["bind_ip"] = bind_ip;
  settings["port"] = kPeerPort;
  settings["overlay_network"] = overlay;
  try {
    save_settings(settings);
  } catch (...) {
    server->server_close();
    throw;
  }
  auto listener = std::make_shared<Listener>();
  listener->server = std::move(server);
  listener->bind_ip = bind_ip;
  listener->overlay_network = overlay;
  listener_ = listener;
  listener_running_ = true;
  listener_error_.reset();
  // Bumping the epoch makes snapshots taken before this start stale. For example, a recovery
  // record fenced on the old epoch stops being current.
  ++connection_epoch_;
  try {
    std::weak_ptr<PeerLink> link = weak_from_this();
    // The thread holds the listener strongly and the link only weakly, so a running listener does
    // not keep the link alive.
    std::thread thread([link, listener] {
      // Linux keeps 15 characters of a thread's name.
      const std::string name = std::string(kListenerThreadName).substr(0, 15);
      ::pthread_setname_np(::pthread_self(), name.c_str());
      try {
        listener->server->serve_forever();
      } catch (...) {
        // The loop failed: it ended by itself, like any other end that was not asked for.
      }
      // serve_ended is reached for every end of the loop, normal or failed. finished is set only
      // afterwards, so close_listener waiters see the detach already done.
      if (auto owner = link.lock()) owner->serve_ended(listener);
      std::lock_guard done(listener->mutex);
      listener->finished = true;
      listener->finished_cv.notify_all();
    });
    listener->thread_id = thread.get_id();
    thread.detach();
  } catch (const std::system_error&) {
    // Thread creation failed: listener_ and the running flag are reverted and the server closed
    // before the error is thrown.
    listener_.reset();
    listener_running_ = false;
    listener->server->server_close();
    throw PeerLinkError("PEER_LISTEN_FAILED", kThreadFailed, 400);
  }
  record_check_locked(bind_ip);
  // The record is completed only if it is still the live one.
  if (record && recovery_ == record) {
    record->state = "complete";
    record->reason.reset();
    record->next_retry_at.reset();
    record->retry_delay_seconds.reset();
  }
  return list_peers();
}

// Converts a failed attempt into the record's next schedule. A busy query maps to QUERY_BUSY (a 5
// second retry), and a guard refusal maps to the observation's reason. Any other code is kept as
// the reason, has no schedule kind, and so stops the record.
Json PeerLink::run_recovery(const std::shared_ptr<Recovery>& record, bool automatic, bool return_failure) {
  try {
    return start_attempt(record->snapshot.settings["bind_ip"].get<std::string>(),
                         record->snapshot.settings["overlay_network"].get<bool>(), record, automatic, std::nullopt);
  } catch (const PeerLinkError& error) {
    {
      std::lock_guard guard(lock_);
      if (recovery_ == record) {
        std::string reason = error.code();
        if (error.code() == "PEER_NETWORK_QUERY_BUSY") {
          reason = "QUERY_BUSY";
        } else if (error.code() == kUntrusted) {
          reason = observation_reason(network_observation_);
        } else if (is_current_locked(record)) {
          // listener_error_ is overwritten only while the record is still current, so a stale
          // attempt cannot replace a newer error.
          listener_error_ = error.code();
        }
        schedule_locked(record, reason);
      }
    }
    // Cancellation always propagates. Other failures propagate only when return_failure is set,
    // and otherwise come back as the current status.
    if (return_failure || error.code() == "PEER_STARTUP_CANCELLED") throw;
    return list_peers();
  }
}

// Validation is strict: an object with bind_ip, no keys besides bind_ip, port and overlay_network,
// a boolean overlay_network when present, and a port equal to kPeerPort when present. After that,
// one of three paths runs outside the lock.
Json PeerLink::configure(const Json& data) {
  std::optional<Fence> fence;
  std::string bind_ip;
  bool overlay = false;
  std::shared_ptr<NetworkQuerySource> retired;
  enum class Next { kRecheck, kRetry, kStart } next;
  std::int64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    check_not_shutting_down_locked();
    if (!data.is_object() || !data.contains("bind_ip") ||
        std::any_of(data.items().begin(), data.items().end(),
                    [](const auto& item) {
                      return item.key() != "bind_ip" && item.key() != "port" && item.key() != "overlay_network";
                    }) ||
        (data.contains("overlay_network") && !data["overlay_network"].is_boolean())) {
      throw PeerLinkError("PEER_INVALID_ARGUMENT", kArguments, 400);
    }
    // overlay_network defaults to false when absent.
    overlay = data.value("overlay_network", false);
    bind_ip = private_ipv4(data["bind_ip"], Json(overlay));
    if (data.contains("port")) {
      const Json& port = data["port"];
      if (!port.is_number_integer() || json_as_int64(port) != kPeerPort) {
        throw PeerLinkError("PEER_INVALID_PORT", "The separate peer read channel uses port 8786 only.", 400);
      }
    }
    // The same address is already listening, so configure becomes a recheck fenced on the current
    // generation.
    if (listener_) {
      if (listener_->bind_ip != bind_ip || listener_->overlay_network != overlay) {
        throw PeerLinkError("PEER_ALREADY_ENABLED", kAlreadyEnabled, 400);
      }
      next = Next::kRecheck;
      generation = network_generation_;
    } else if (settings_["enabled"].get<bool>() && settings_["bind_ip"] == bind_ip &&
               settings_["overlay_network"] == overlay) {
      next = Next::kRetry;
      fence = Fence{network_generation_, snapshot_locked()};
    } else {
      next = Next::kStart;
      // A new address starts a new generation, which drops the record and the last check and
      // retires the worker so the next query uses a new one.
      ++network_generation_;
      recovery_.reset();
      last_check_ = nullptr;
      retired = std::move(worker_);
      worker_.reset();
      fence = Fence{network_generation_, snapshot_locked()};
    }
  }
  if (next == Next::kRetry) return retry_saved(Json(bind_ip), fence, true);
  if (next == Next::kStart) {
    // The new configuration starts with a fresh child.
    if (retired) retired->close();
    return start_attempt(bind_ip, overlay, nullptr, false, fence);
  }
  // Passing the generation makes recheck throw if the generation moved.
  Json status = recheck_network(generation);
  std::lock_guard guard(lock_);
  // A recheck that refused the network detaches the listener and returns status, so configure
  // reports that refusal as a 403.
  if (!listener_ && listener_error_ == kUntrusted) throw PeerLinkError(kUntrusted, kBlocked, 403);
  return status;
}

// Idempotent on service start: it returns the status unchanged when shutting down, after an
// earlier guard refusal, when disabled, when anything listens or closes, or when any recovery
// record exists.
Json PeerLink::start_configured() {
  std::shared_ptr<Recovery> record;
  {
    std::lock_guard guard(lock_);
    if (shutting_down_ || listener_error_ == kUntrusted || !settings_["enabled"].get<bool>() || listener_ ||
        recovery_ || !closing_.empty()) {
      return list_peers();
    }
    ++network_generation_;
    record = new_record_locked("startup", "checking");
  }
  // Start-up failures are thrown to the caller, and the record keeps its schedule.
  return run_recovery(record, false, true);
}

// Drives automatic retries of a waiting record. A stale record is stopped, and one not yet due
// leaves everything unchanged. Each started retry counts in retries_started and requires a
// Private/Domain confirmation.
Json PeerLink::retry_startup() {
  std::shared_ptr<Recovery> record;
  {
    std::lock_guard guard(lock_);
    if (shutting_down_ || !recovery_ || recovery_->state != "waiting") return list_peers();
    if (!is_current_locked(recovery_)) {
      stop_stale(*recovery_);
      return list_peers();
    }
    if (recovery_->next_retry_at && options_.clock->now() < *recovery_->next_retry_at) return list_peers();
    record = recovery_;
    record->state = "checking";
    ++record->retries_started;
    record->next_retry_at.reset();
  }
  return run_recovery(record, true, false);
}

// The public form has no fence and reports failures through the returned status.
Json PeerLink::retry_saved(const Json& expected_bind_ip) { return retry_saved(expected_bind_ip, std::nullopt, false); }

Json PeerLink::retry_saved(const Json& expected_bind_ip, const std::optional<Fence>& expected, bool return_failure) {
  std::shared_ptr<Recovery> record;
  std::int64_t generation = 0;
  bool recheck = false;
  {
    std::lock_guard guard(lock_);
    check_not_shutting_down_locked();
    // The fence from configure catches any settings or generation change made between its lock and
    // this one.
    if (expected && (expected->generation != network_generation_ || !(expected->snapshot == snapshot_locked()))) {
      throw cancelled();
    }
    if (!settings_["enabled"].get<bool>()) {
      throw PeerLinkError("PEER_DISABLED", "Enable the saved PC connection explicitly before retrying.", 409);
    }
    if (!expected_bind_ip.is_string() || expected_bind_ip != settings_["bind_ip"]) {
      throw PeerLinkError("PEER_STALE_ADDRESS", "The saved listener address changed. Refresh before retrying.", 409);
    }
    if (!closing_.empty()) throw PeerLinkError("PEER_LISTENER_STOPPING", kStopping, 409);
    if (listener_) {
      recheck = true;
      generation = network_generation_;
    } else if (recovery_ && recovery_->state == "checking" && is_current_locked(recovery_)) {
      Json status = list_peers();
      status["network_query_pending"] = true;
      return status;
    } else {
      ++network_generation_;
      record = new_record_locked("manual", "checking");
    }
  }
  if (recheck) return recheck_network(generation);
  return run_recovery(record, false, return_failure);
}

// Re-runs the guard against the running listener. With a generation (manual callers) any change
// throws; without one (runtime) it returns status quietly. A refusal closes the listener and opens
// a closing record.
Json PeerLink::recheck_network(std::optional<std::int64_t> expected_generation) {
  std::shared_ptr<Listener> listener;
  SettingsSnapshot snapshot;
  std::int64_t generation = 0;
  std::string bind_ip;
  bool overlay = false;
  std::shared_ptr<NetworkQuerySource> worker;
  {
    std::lock_guard guard(lock_);
    if (shutting_down_) return list_peers();
    if (expected_generation && *expected_generation != network_generation_) throw cancelled(kCancelledCheck);
    if (!listener_) return list_peers();
    listener = listener_;
    snapshot = snapshot_locked();
    generation = network_generation_;
    bind_ip = settings_["bind_ip"].get<std::string>();
    overlay = settings_["overlay_network"].get<bool>();
    worker = worker_locked(generation);
  }
  // listener_closed is always false here, and the check is never automatic.
  const GuardOutcome outcome =
      run_guard(options_.network_guard, bind_ip, overlay, *worker, generation, false, false);
  std::shared_ptr<Listener> detached;
  std::shared_ptr<Recovery> record;
  {
    std::lock_guard guard(lock_);
    const bool unchanged =
        listener_ == listener && generation == network_generation_ && snapshot == snapshot_locked();
    if (!unchanged) {
      if (expected_generation) throw cancelled(kCancelledCheck);
      return list_peers();
    }
    // A busy query leaves the listener running and the last observation unchanged.
    if (outcome.busy) {
      Json status = list_peers();
      status["network_query_pending"] = true;
      return status;
    }
    network_observation_ = outcome.observation;
    if (outcome.allowed) {
      record_check_locked(bind_ip);
      return list_peers();
    }
    detached = detach_locked();
    listener_error_ = kUntrusted;
    // The new generation makes in-flight attempts from before the refusal stale.
    ++network_generation_;
    // manual when called with a generation (configure or retry_saved), runtime for the periodic
    // check.
    record = new_record_locked(expected_generation ? "manual" : "runtime", "closing");
    record->reason = observation_reason(outcome.observation);
  }
  close_listener(detached);
  std::lock_guard guard(lock_);
  // The record can become current only now, after close_listener removed the listener from
  // closing_.
  if (is_current_locked(record)) {
    schedule_locked(record, *record->reason);
  } else if (recovery_ == record) {
    // Something changed while the old listener closed: the record settles instead of staying
    // "closing" for good, and the operator retries explicitly.
    stop_stale(*record);
  }
  return list_peers();
}

// Moves a saved, enabled, non-overlay connection with a certificate to a new address. The old
// listener is fully closed first. The start is automatic, so the new address needs a fresh
// Private/Domain confirmation.
Json PeerLink::rebind_saved(const Json& new_bind_ip, const Json& expected_bind_ip) {
  const std::string bind_ip = private_ipv4(new_bind_ip, Json(false));
  std::shared_ptr<Listener> detached;
  Fence fence;
  {
    std::lock_guard guard(lock_);
    check_not_shutting_down_locked();
    if (!settings_["enabled"].get<bool>() || settings_["overlay_network"].get<bool>() ||
        settings_["certificate"].is_null() || !expected_bind_ip.is_string() ||
        settings_["bind_ip"] != expected_bind_ip) {
      throw PeerLinkError("PEER_STARTUP_CANCELLED", "Saved connection intent changed.", 409);
    }
    ++network_generation_;
    recovery_.reset();
    if (listener_) detached = detach_locked();
    // The fence is taken after the detach, so it already includes the epoch bump that the detach
    // made.
    fence = Fence{network_generation_, snapshot_locked()};
  }
  close_listener(detached);
  return start_attempt(bind_ip, false, nullptr, true, fence);
}

// Only the shutting-down form sets shutting_down_, and only once; a second shutdown returns at
// once. close and the destructor leave the link able to start again.
void PeerLink::take_down(bool shutting_down) {
  std::shared_ptr<Listener> detached;
  std::shared_ptr<NetworkQuerySource> worker;
  {
    std::lock_guard guard(lock_);
    if (shutting_down) {
      if (shutting_down_) return;
      shutting_down_ = true;
    }
    // Bumping the generation cancels any attempt whose guard call is still running.
    ++network_generation_;
    recovery_.reset();
    if (listener_) detached = detach_locked();
    worker = std::move(worker_);
    worker_.reset();
  }
  if (worker) worker->close();
  close_listener(detached);
}

void PeerLink::close() { take_down(false); }

void PeerLink::shutdown() { take_down(true); }

// If save_settings throws, nothing else changes. post_lock_ is held through the close wait as
// well.
Json PeerLink::disable() {
  // No post is being stored while the listener goes away.
  std::lock_guard posts(post_lock_);
  std::shared_ptr<Listener> detached;
  std::shared_ptr<NetworkQuerySource> worker;
  {
    std::lock_guard guard(lock_);
    Json settings = settings_;
    settings["enabled"] = false;
    save_settings(std::move(settings));
    ++network_generation_;
    recovery_.reset();
    if (listener_) detached = detach_locked();
    worker = std::move(worker_);
    worker_.reset();
  }
  close_listener(detached);
  if (worker) worker->close();
  return list_peers();
}

// network selects which record shows: start-up records only in the start-up view, manual and
// runtime records only in the network view. Otherwise the view is null.
Json PeerLink::recovery_view_locked(bool network) const {
  // A record made at service start shows as the start-up retry, every other one as the
  // network recovery.
  if (!recovery_ || (recovery_->source != "startup") != network) return nullptr;
  const Recovery& record = *recovery_;
  const bool pending = record.state == "closing" || record.state == "waiting" || record.state == "checking";
  // fast_retries_remaining is 2 minus retries_started with a floor of 0 while pending, and 0
  // otherwise. For example, one started retry leaves 1, and three leave 0.
  Json view{{"state", record.state},
            {"retries_started", record.retries_started},
            {"next_retry_at", optional_json(record.next_retry_at)},
            {"reason", optional_json(record.reason)},
            {"pending", pending},
            {"retries_remaining", nullptr},
            {"continuous_retry", true},
            {"retry_delay_seconds", optional_json(record.retry_delay_seconds)},
            {"fast_retries_remaining", pending ? std::max<std::int64_t>(0, 2 - record.retries_started) : 0}};
  if (network) {
    view["source"] = record.source;
    // 60 is the largest delay in any schedule family.
    view["max_retry_delay_seconds"] = 60;
  }
  return view;
}

}  // namespace talvex::peers
