/*
 * Coordinates setting up a peer connection across the pairing, bootstrap, sync and host services.
 * begin creates a pairing invitation and then starts the bootstrap with its code. request
 * exchanges a connection number for a code and files a pairing request. approve and cancel act on
 * existing rows. poll runs tick, which configures sync for each completed row from the readers
 * saved with it. Reader plans, the active invitation id, the address cache and the closed flag are
 * guarded by lock_, while mutation_lock_ serialises the mutating calls. clear closes the service
 * for good.
 */
#include "peers/peer_connect.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "peers/peer_network.h"

namespace talvex::peers {

namespace {

// An invitation in any of these states no longer blocks begin from creating a new one.
const std::set<std::string> kFinished = {"expired", "complete", "declined", "cancelled", "incomplete"};

// Reported for rows that have no saved reader plan.
Json needs_readers() { return Json{{"state", "needs_readers"}, {"rooms", Json::array()}}; }

// Every row of the pairing status, invitations first.
std::vector<Json> rows_of(const Json& status) {
  std::vector<Json> rows;
  for (const char* side : {"invitations", "requests"}) {
    // A status that is not an object, or that has non-array lists or non-object rows, contributes
    // nothing rather than throwing.
    const Json list = status.is_object() ? status.value(side, Json::array()) : Json::array();
    if (!list.is_array()) continue;
    for (const Json& row : list) {
      if (row.is_object()) rows.push_back(row);
    }
  }
  return rows;
}

// request uses this snapshot to tell which requests appeared during a failed call.
std::set<std::string> request_ids(const Json& status) {
  std::set<std::string> ids;
  const Json list = status.is_object() ? status.value("requests", Json::array()) : Json::array();
  if (!list.is_array()) return ids;
  for (const Json& row : list) {
    if (row.is_object() && row.contains("request_id") && row["request_id"].is_string()) {
      ids.insert(row["request_id"].get<std::string>());
    }
  }
  return ids;
}

}  // namespace

// request_id wins when both are present. An empty key means no plan is ever saved for the row.
std::string plan_key(const Json& row) {
  if (row.contains("request_id") && row["request_id"].is_string()) return row["request_id"].get<std::string>();
  if (row.contains("invitation_id") && row["invitation_id"].is_string()) {
    return row["invitation_id"].get<std::string>();
  }
  return std::string();
}

PeerConnectService::PeerConnectService(std::shared_ptr<ConnectPairing> pairing,
                                       std::shared_ptr<ConnectBootstrap> bootstrap, std::shared_ptr<ConnectSync> sync,
                                       ConnectHost host)
    : pairing_(std::move(pairing)), bootstrap_(std::move(bootstrap)), sync_(std::move(sync)), host_(std::move(host)) {
  if (!host_.clock) host_.clock = SystemClock::instance();
}

void PeerConnectService::require_open() {
  std::lock_guard guard(lock_);
  // closed_ is set only by clear and never reset, so after clear every guarded call fails with
  // 503.
  if (closed_) throw PeerConnectError("PEER_CONNECT_CLOSED", "The connection setup is closed.", 503);
}

Json PeerConnectService::checked_publications(const Json& publications) {
  // Pairing normalises the offer first, then the host vets each room. at() throws when an entry
  // lacks room_id.
  Json checked = pairing_->publications(publications);
  for (const Json& entry : checked) host_.check_publishable(entry.at("room_id"));
  return checked;
}

std::vector<std::string> PeerConnectService::checked_readers(const Json& allowed_readers) {
  // The size cap counts raw entries, including duplicates and "user".
  bool shaped = allowed_readers.is_array() && allowed_readers.size() <= kMaxPlanAgents;
  if (shaped) {
    for (const Json& entry : allowed_readers) shaped = shaped && entry.is_string();
  }
  if (!shaped) {
    throw PeerConnectError("PEER_READERS_INVALID", "Choose the local AIs that may read the imported copy.", 400);
  }
  // "user" is always a reader and never an agent, and duplicates are dropped. For example,
  // ["b","a","b","user"] gives agents ["b","a"] and returns ["a","b","user"] in set order.
  std::set<std::string> readers{"user"};
  std::vector<std::string> agents;
  for (const Json& entry : allowed_readers) {
    const std::string& reader = entry.get_ref<const std::string&>();
    if (readers.insert(reader).second) agents.push_back(reader);
  }
  host_.check_agents(agents);
  return {readers.begin(), readers.end()};
}

void PeerConnectService::save_plan(const Json& row, std::vector<std::string> readers) {
  const std::string key = plan_key(row);
  if (key.empty()) return;
  std::lock_guard guard(lock_);
  // Overwrites any earlier plan for the same key, which also resets its sync state to waiting.
  plans_[key] = Plan{std::move(readers), Json{{"state", "waiting"}, {"rooms", Json::array()}}};
}

// Copies the row and attaches the saved readers and sync state, or an empty plan marked unsaved.
Json PeerConnectService::coordinator_row(const Json& row) {
  Json out = row;
  std::lock_guard guard(lock_);
  auto plan = plans_.find(plan_key(row));
  if (plan == plans_.end()) {
    out["allowed_readers"] = Json::array();
    out["reader_plan_saved"] = false;
    out["sync_setup"] = needs_readers();
  } else {
    out["allowed_readers"] = plan->second.readers;
    out["reader_plan_saved"] = true;
    out["sync_setup"] = plan->second.sync_setup;
  }
  return out;
}

Json PeerConnectService::begin(const Json& name, const Json& publications, const Json& allowed_readers) {
  std::lock_guard mutation(mutation_lock_);
  require_open();
  // Both inputs are checked before pairing is touched, so a refused call creates nothing.
  const Json offer = checked_publications(publications);
  std::vector<std::string> readers = checked_readers(allowed_readers);
  std::optional<std::string> active;
  {
    std::lock_guard guard(lock_);
    active = active_invitation_;
  }
  // Blocks only when the remembered invitation's row is still listed in a state outside kFinished.
  // A row missing from the status does not block.
  if (active) {
    const Json invitations = pairing_->status().value("invitations", Json::array());
    for (const Json& row : invitations.is_array() ? invitations : Json::array()) {
      if (!row.is_object() || row.value("invitation_id", Json()) != *active) continue;
      const Json state = row.value("state", Json());
      if (!state.is_string() || !kFinished.contains(state.get<std::string>())) {
        throw PeerConnectError("PEER_INVITATION_ACTIVE", "Finish or cancel the current invitation first.", 409);
      }
    }
  }
  Json row = pairing_->begin(name, offer);
  const Json code = row.value("invitation_code", Json());
  // The code goes only to the bootstrap and is never returned. The caller instead gets the
  // connection number.
  row.erase("invitation_code");
  row.erase("shown_once");
  const Json invitation_id = row.value("invitation_id", Json());
  Json started;
  try {
    const Json identity = host_.identity();
    started = bootstrap_->begin(code, identity.value("host", Json()), identity.value("cert_sha256", Json()));
  } catch (...) {
    // No open invitation may outlive a bootstrap that never started: nobody could reach it.
    try {
      pairing_->cancel(invitation_id);
    } catch (...) {
      // The bootstrap's failure is the one the operator needs to see.
    }
    throw;
  }
  {
    std::lock_guard guard(lock_);
    // Recorded only after the bootstrap has started, so a failed begin leaves the previous value
    // in place.
    if (invitation_id.is_string()) active_invitation_ = invitation_id.get<std::string>();
  }
  save_plan(row, std::move(readers));
  Json out = coordinator_row(row);
  out["connection_number"] = started.value("connection_number", Json());
  out["shown_once"] = true;
  return out;
}

Json PeerConnectService::request(const Json& connection_number, const Json& name, const Json& publications,
                                 const Json& allowed_readers) {
  std::lock_guard mutation(mutation_lock_);
  require_open();
  const Json offer = checked_publications(publications);
  std::vector<std::string> readers = checked_readers(allowed_readers);
  const Json identity = host_.identity();
  // The exchange comes before any pairing call; if it fails, no request is created.
  const Json received = bootstrap_->exchange(connection_number, identity.value("overlay_network", Json()));
  const std::set<std::string> before = request_ids(pairing_->status());
  Json row;
  try {
    row = pairing_->request(received.value("invitation_code", Json()), name, offer);
  } catch (...) {
    // A request stored before its first exchange failed is completed later by poll; its
    // subscriptions need the operator's readers then.
    try {
      // Readers are copied rather than moved here because several new rows may each need them.
      for (const Json& stored : rows_of(pairing_->status())) {
        if (!stored.contains("request_id") || !stored["request_id"].is_string()) continue;
        if (before.contains(stored["request_id"].get<std::string>())) continue;
        save_plan(stored, readers);
      }
    } catch (...) {
      // The request's own failure is passed on below.
    }
    throw;
  }
  save_plan(row, std::move(readers));
  return coordinator_row(row);
}

Json PeerConnectService::approve(const Json& invitation_id, const Json& publications, const Json& allowed_readers) {
  std::lock_guard mutation(mutation_lock_);
  require_open();
  const Json approved = checked_publications(publications);
  std::vector<std::string> readers = checked_readers(allowed_readers);
  // Pairing validates the invitation id. A successful approve replaces any plan under the row's
  // key.
  Json row = pairing_->approve(invitation_id, approved);
  save_plan(row, std::move(readers));
  return coordinator_row(row);
}

Json PeerConnectService::poll(const Json& request_id) {
  std::lock_guard mutation(mutation_lock_);
  require_open();
  Json row = pairing_->poll(request_id);
  // Each poll also drives tick, which configures sync for rows that have just completed.
  tick();
  return coordinator_row(row);
}

Json PeerConnectService::cancel(const Json& pairing_id) {
  std::lock_guard mutation(mutation_lock_);
  require_open();
  // Pairing cancels first, so if it throws, the bootstrap and active_invitation_ stay as they are.
  Json row = pairing_->cancel(pairing_id);
  bool active = false;
  {
    std::lock_guard guard(lock_);
    active = pairing_id.is_string() && active_invitation_ == pairing_id.get<std::string>();
  }
  // The bootstrap is shared by one invitation at a time, so it is cancelled only when this id is
  // the active one.
  if (active) {
    bootstrap_->cancel();
    std::lock_guard guard(lock_);
    active_invitation_.reset();
  }
  return coordinator_row(row);
}

Json PeerConnectService::status() {
  // Reads without mutation_lock_, so it can run while a mutating call is in progress.
  require_open();
  Json out = pairing_->status();
  for (const char* side : {"invitations", "requests"}) {
    Json rows = Json::array();
    for (const Json& row : out.value(side, Json::array())) rows.push_back(coordinator_row(row));
    out[side] = std::move(rows);
  }
  const Json peer = host_.peer_status();
  // setup_required is true unless "listening" is exactly true, and network_ready mirrors that same
  // field.
  const bool listening = peer.value("listening", Json()) == true;
  out["listening"] = peer.value("listening", Json());
  out["network_ready"] = peer.value("listening", Json());
  out["startup_retry"] = peer.value("startup_retry", Json());
  out["network_recovery"] = peer.value("network_recovery", Json());
  out["setup_required"] = !listening;
  out["bootstrap"] = bootstrap_->status();
  const Json cached = local_candidates(peer.value("overlay_network", Json()) == true, listening);
  out["local_private_addresses"] = cached["addresses"];
  out["network_candidates_error"] = cached["error"];
  return out;
}

Json PeerConnectService::local_candidates(bool overlay_network, bool listening) {
  {
    std::lock_guard guard(lock_);
    const double now = host_.clock->monotonic();
    // A refresh is due with no cache, after the overlay flag changes, or when not listening and
    // the cache is at least kCandidateRefreshSeconds old. While listening with an unchanged flag,
    // the cache is kept.
    const bool due = !candidates_ || candidates_->overlay_network != overlay_network ||
                     (!listening && now - candidates_->checked_at >= kCandidateRefreshSeconds);
    // Only one caller queries at a time; the others get the cached result, or an empty list with
    // no error.
    if (!due || query_running_) {
      if (!candidates_) return Json{{"addresses", Json::array()}, {"error", nullptr}};
      return Json{{"addresses", candidates_->addresses}, {"error", candidates_->error}};
    }
    query_running_ = true;
  }
  // The host query runs outside lock_, so status readers are not held up by it.
  Candidates fresh;
  fresh.overlay_network = overlay_network;
  try {
    fresh.addresses = host_.candidates(overlay_network);
  } catch (const PeerNetworkError& error) {
    fresh.addresses = Json::array();
    // A failure is cached like a result, so status keeps reporting it until the next refresh.
    fresh.error = error.reason().empty() ? std::string("QUERY_FAILED") : error.reason();
  } catch (...) {
    fresh.addresses = Json::array();
    fresh.error = "QUERY_FAILED";
  }
  std::lock_guard guard(lock_);
  // The age is measured from when the query finished, not from when it started.
  fresh.checked_at = host_.clock->monotonic();
  candidates_ = fresh;
  query_running_ = false;
  return Json{{"addresses", fresh.addresses}, {"error", fresh.error}};
}

void PeerConnectService::tick() {
  std::lock_guard mutation(mutation_lock_);
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
  }
  const std::vector<Json> rows = rows_of(pairing_->status());
  std::vector<std::pair<Json, std::vector<std::string>>> due;
  {
    std::lock_guard guard(lock_);
    std::set<std::string> present;
    for (const Json& row : rows) present.insert(plan_key(row));
    // Plans whose rows have left the status are dropped.
    std::erase_if(plans_, [&](const auto& entry) { return !present.contains(entry.first); });
    for (const Json& row : rows) {
      if (row.value("state", Json()) != "complete") continue;
      auto plan = plans_.find(plan_key(row));
      if (plan == plans_.end() || plan->second.sync_setup["state"] != "waiting") continue;
      // A plan leaves "waiting" before any sync call, so each completed row is configured at most
      // once.
      plan->second.sync_setup = Json{{"state", "configuring"}, {"rooms", Json::array()}};
      due.emplace_back(row, plan->second.readers);
    }
  }
  for (const auto& [row, readers] : due) {
    std::vector<std::string> agents;
    for (const std::string& reader : readers) {
      if (reader != "user") agents.push_back(reader);
    }
    Json rooms = Json::array();
    bool failed = false;
    const Json offered = row.value("remote_publications", Json::array());
    for (const Json& entry : offered.is_array() ? offered : Json::array()) {
      const Json room_id = entry.is_object() ? entry.value("room_id", Json()) : Json();
      try {
        // Agents are re-checked for each room, so an agent that has become invalid fails that room
        // alone.
        host_.check_agents(agents);
        sync_->configure(Json{{"peer_id", row.value("outgoing_peer_id", Json())},
                              {"room_id", room_id},
                              {"actor", "user"},
                              {"allowed_readers", readers},
                              {"enabled", true},
                              {"interval_seconds", kSyncIntervalSeconds}});
        rooms.push_back(Json{{"room_id", room_id}, {"state", "configured"}});
      } catch (const CodedError& error) {
        failed = true;
        rooms.push_back(Json{{"room_id", room_id}, {"state", "failed"},
                             {"error_code", error.code().empty() ? "PEER_SYNC_SETUP_FAILED" : error.code()}});
      } catch (...) {
        failed = true;
        rooms.push_back(Json{{"room_id", room_id}, {"state", "failed"}, {"error_code", "PEER_SYNC_SETUP_FAILED"}});
      }
    }
    // Any failed room makes the state partial, no offered rooms gives none, and otherwise the
    // state is ready.
    const char* state = failed ? "partial" : rooms.empty() ? "none" : "ready";
    std::lock_guard guard(lock_);
    auto plan = plans_.find(plan_key(row));
    // The plan may have been dropped while sync ran, in which case the result is discarded.
    if (plan != plans_.end()) plan->second.sync_setup = Json{{"state", state}, {"rooms", std::move(rooms)}};
  }
}

void PeerConnectService::clear() {
  std::lock_guard mutation(mutation_lock_);
  {
    std::lock_guard guard(lock_);
    // Closing comes first, so guarded calls are refused from here on even if the cleanup below
    // throws.
    closed_ = true;
    plans_.clear();
    active_invitation_.reset();
  }
  // Both cleanups run even if the first throws, and the first error seen is the one rethrown.
  std::exception_ptr first;
  try {
    bootstrap_->cancel();
  } catch (...) {
    first = std::current_exception();
  }
  try {
    pairing_->clear();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace talvex::peers
