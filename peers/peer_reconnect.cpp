/*
 * Runs LAN reconnection for already paired peers: it keeps a strictly checked reconnect.json
 * holding the on/off switch, the pinned network and one sealed discovery key per paired peer.
 * configure pins the network, serve_info hands keys to calling peers, and tick drives step, which
 * observes the interfaces, rebinds the listener, answers and broadcasts discovery datagrams and
 * then, outside the reconnect lock, commits a found address and learns at most one missing key.
 * Every piece of work done without the reconnect lock captures generation_ first and is dropped if
 * configure or close has bumped it since. All writes go through save_locked, which updates file_
 * only after the link's write returns.
 */
#include "peers/peer_reconnect.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "common/crypto.h"
#include "common/files.h"
#include "peers/interface_observer.h"

namespace talvex::peers {

namespace {

namespace wire = reconnect_wire;

// Shared by both busy paths of configure: its own step lock try and an observation that reports
// QUERY_BUSY.
constexpr const char* kQueryBusyMessage = "A connection check is in progress. Retry shortly.";
constexpr const char* kNetworkCheckMessage = "The network check could not finish. Retry after the current check.";

// The file used when none exists or the saved one fails valid_file: switched off, no pin and no
// keys on either side.
Json default_file() {
  return Json{{"version", 1}, {"enabled", false}, {"pin", nullptr}, {"incoming", Json::object()},
              {"outgoing", Json::object()}};
}

bool non_empty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// Accepts exactly five members, version 1, a boolean enabled and two side objects of at most
// kMaxReconnectEntries entries each. A null pin is allowed only while switched off; otherwise the
// pin needs exactly three non-empty strings. Entries inside the sides are not checked here; later
// readers go through text_member and open_key, which turn a malformed entry into an empty or
// missing key.
bool valid_file(const Json& file) {
  if (!file.is_object() || file.size() != 5) return false;
  for (const char* member : {"version", "enabled", "pin", "incoming", "outgoing"}) {
    if (!file.contains(member)) return false;
  }
  if (!json_is_integer(file["version"]) || json_as_int64(file["version"]) != 1) return false;
  if (!file["enabled"].is_boolean()) return false;
  for (const char* side : {"incoming", "outgoing"}) {
    if (!file[side].is_object() || file[side].size() > kMaxReconnectEntries) return false;
  }
  const Json& pin = file["pin"];
  if (pin.is_null()) return !file["enabled"].get<bool>();
  if (!pin.is_object() || pin.size() != 3) return false;
  for (const char* member : {"adapter_id", "network_id", "subnet"}) {
    if (!pin.contains(member) || !non_empty_text(pin[member])) return false;
  }
  return true;
}

// Expects a pin that valid_file or configure already shaped; get<std::string> throws on any other
// shape.
wire::NetworkPin pin_of(const Json& pin) {
  return wire::NetworkPin{pin["adapter_id"].get<std::string>(), pin["network_id"].get<std::string>(),
                          pin["subnet"].get<std::string>()};
}

// Compares against the JSON value true, so a string "true" or the number 1 does not count.
bool is_true(const Json& object, const char* member) {
  return object.is_object() && object.contains(member) && object[member] == true;
}

bool version_one(const Json& reply) {
  return reply.contains("version") && json_is_integer(reply["version"]) && json_as_int64(reply["version"]) == 1;
}

// Datagrams holding any byte of 0x80 or above are dropped before parsing.
bool ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Returns an empty string for a missing member, a non-string member or a non-object, so callers
// treat empty as absent.
std::string text_member(const Json& object, const char* member) {
  if (!object.is_object() || !object.contains(member) || !object[member].is_string()) return {};
  return object[member].get<std::string>();
}

// Adapts the real DiscoverySocket to the ReconnectSocket interface that step and the query pass
// use, forwarding each call unchanged.
class DiscoveryEndpoint : public ReconnectSocket {
 public:
  DiscoveryEndpoint(const std::string& own_ip, const wire::Subnet& subnet) : socket_(own_ip, subnet) {}
  std::vector<Datagram> receive(std::size_t budget) override { return socket_.receive(budget); }
  void send_to(std::string_view bytes, const std::string& ip, std::uint16_t port) override {
    socket_.send_to(bytes, ip, port);
  }
  void broadcast(std::string_view bytes) override { socket_.broadcast(bytes); }

 private:
  DiscoverySocket socket_;
};

// Forwards ReconnectLink calls to a PeerLink, and sends the pinned info requests through the given
// client factory.
class LinkPort : public ReconnectLink {
 public:
  LinkPort(std::shared_ptr<PeerLink> link, ClientFactory client) : link_(std::move(link)), client_(std::move(client)) {}

  std::recursive_mutex& lock() override { return link_->link_lock(); }
  std::filesystem::path folder() override { return link_->folder(); }
  SettingsSnapshot settings_snapshot() override { return link_->settings_snapshot(); }
  Json settings_copy() override { return link_->settings_copy(); }
  bool listener_running() override { return link_->listener_running(); }
  void require_enabled() override { link_->_require_enabled(); }
  // Hashes the token once, then compares that digest with the token_hash of every incoming record
  // under the link lock, keeping the first matching peer id; a record without a string token_hash
  // compares against an empty string.
  std::optional<std::string> incoming_peer(const std::string& token) override {
    const std::string digest = sha256_hex(token);
    std::lock_guard guard(link_->link_lock());
    const Json settings = link_->settings_copy();
    std::optional<std::string> peer_id;
    for (const auto& [id, record] : settings["incoming"].items()) {
      // Every record is compared, so the time does not tell which one matched.
      if (constant_time_equal(digest, text_member(record, "token_hash")) && !peer_id) peer_id = id;
    }
    return peer_id;
  }
  std::string seal(std::string_view bytes) override { return link_->_seal(bytes); }
  std::string open(std::string_view text) override { return link_->_open(text); }
  void write(const std::filesystem::path& target, std::string_view bytes) override { link_->_write(target, bytes); }
  void close() override { link_->close(); }
  Json rebind_saved(const Json& new_bind_ip, const Json& expected_bind_ip) override {
    return link_->rebind_saved(new_bind_ip, expected_bind_ip);
  }
  // Builds a POST to /reconnect/info with an empty object body, reads the "reconnect" envelope and
  // caps the reply at kMaxInfoReplyBytes; the candidate host, when given, replaces the saved one,
  // and the expected record lets the link refuse a changed peer.
  Json request_info(const std::string& peer_id, const std::optional<std::string>& candidate,
                    const Json& expected_record) override {
    RequestOptions request{"/reconnect/info", Json::object(), "reconnect", kMaxInfoReplyBytes, candidate,
                           expected_record};
    return peer_request(*link_, client_, peer_id, request);
  }
  Json update_address(const Json& data, const Json& expected_record) override {
    return link_->update_address(data, expected_record);
  }

 private:
  std::shared_ptr<PeerLink> link_;
  ClientFactory client_;
};

}  // namespace

ReconnectSocketFactory discovery_socket_factory() {
  return [](const std::string& own_ip, const wire::Subnet& subnet) -> std::unique_ptr<ReconnectSocket> {
    return std::make_unique<DiscoveryEndpoint>(own_ip, subnet);
  };
}

std::shared_ptr<ReconnectLink> reconnect_link_for(std::shared_ptr<PeerLink> link, ClientFactory client) {
  return std::make_shared<LinkPort>(std::move(link), std::move(client));
}

// challenges_ is built from options_.clock, so options_ must be initialized before it, as the
// member order in the class gives.
PeerReconnect::PeerReconnect(std::shared_ptr<ReconnectLink> link, ReconnectOptions options)
    : link_(std::move(link)), options_(std::move(options)), challenges_(options_.clock) {
  // Fills in the real discovery socket when no factory is given, so socket_factory is never empty
  // when step calls it.
  if (!options_.socket_factory) options_.socket_factory = discovery_socket_factory();
  read_file();
}

PeerReconnect::~PeerReconnect() = default;

// Starts from the default file so that any failure below leaves a valid, switched-off state.
void PeerReconnect::read_file() {
  file_ = default_file();
  const std::filesystem::path path = link_->folder() / kReconnectFile;
  std::error_code error;
  // symlink_status does not follow a link, so a symlink, directory or other non-regular entry is
  // left unparsed and reported as invalid; an error while checking the path keeps the default
  // without reporting anything.
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || status.type() == std::filesystem::file_type::not_found) return;
  std::optional<Json> parsed;
  if (status.type() == std::filesystem::file_type::regular) {
    try {
      const auto bytes = read_file_capped(path, kMaxReconnectFileBytes);
      // read_file_capped yields nothing for a file over kMaxReconnectFileBytes, which then counts
      // as invalid like a parse failure.
      if (bytes) parsed = try_parse_strict(*bytes);
    } catch (const std::exception&) {
      parsed.reset();
    }
  }
  if (parsed && valid_file(*parsed)) {
    file_ = std::move(*parsed);
  } else {
    last_error_ = "RECONNECT_SETTINGS_INVALID";
  }
}

// Writes the file as JSON with non-ASCII escaped; file_ changes only after write returns, so a
// throwing write leaves the in-memory state as it was.
void PeerReconnect::save_locked(const Json& file) {
  JsonWriteOptions compact_ascii;
  compact_ascii.ensure_ascii = true;
  link_->write(link_->folder() / kReconnectFile, dump_json(file, compact_ascii));
  file_ = file;
}

// Challenges, reply throttles and remembered queries belong to one socket session, so they are all
// dropped together with the socket.
void PeerReconnect::close_socket_locked() {
  socket_.reset();
  socket_ip_.clear();
  challenges_.clear();
  reply_next_.clear();
  queries_.clear();
}

void PeerReconnect::forget_row_locked() { row_.reset(); }

// ready_peer_count counts the outgoing peers that have a saved key, not the peers in the link
// settings.
Json PeerReconnect::status_locked() {
  return Json{{"enabled", file_["enabled"]},
              {"network_pinned", !file_["pin"].is_null()},
              {"discovery_listening", socket_ != nullptr},
              {"discovery_port", wire::PORT},
              {"ready_peer_count", file_["outgoing"].size()},
              {"last_error", last_error_ ? Json(*last_error_) : Json(nullptr)},
              {"repaired_addresses", repaired_},
              {"requires_windows_login", true}};
}

Json PeerReconnect::status() {
  std::lock_guard guard(lock_);
  return status_locked();
}

// Takes the step lock with a try only, so configure never waits for a running tick and answers 409
// instead.
Json PeerReconnect::configure(const Json& data) {
  std::unique_lock step(step_lock_, std::try_to_lock);
  if (!step.owns_lock()) throw PeerLinkError("RECONNECT_QUERY_BUSY", kQueryBusyMessage, 409);
  // The body must hold exactly enabled and expected_bind_ip; expected_bind_ip is compared as any
  // JSON value against the saved bind_ip.
  if (!data.is_object() || data.size() != 2 || !data.contains("enabled") || !data["enabled"].is_boolean() ||
      !data.contains("expected_bind_ip")) {
    throw PeerLinkError("PEER_INVALID_ARGUMENT", "Use enabled and expected_bind_ip.", 400);
  }
  const bool enabled = data["enabled"].get<bool>();
  const Json& expected_bind_ip = data["expected_bind_ip"];
  // The generation and settings snapshot taken here are checked again before saving, because the
  // observation below runs without either lock.
  std::int64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    if (closed_) throw PeerLinkError("PEER_SHUTTING_DOWN", "Recovery is stopping.", 503);
    generation = generation_;
  }
  SettingsSnapshot snapshot;
  {
    std::lock_guard link_guard(link_->lock());
    snapshot = link_->settings_snapshot();
    if (snapshot.settings["bind_ip"] != expected_bind_ip) {
      throw PeerLinkError("PEER_STALE_ADDRESS", "Refresh the saved address.", 409);
    }
    if (enabled) {
      link_->require_enabled();
      if (snapshot.settings["overlay_network"] == true) {
        throw PeerLinkError("RECONNECT_NETWORK_REQUIRED", "Automatic recovery requires a physical LAN.", 409);
      }
    }
  }
  std::optional<Json> pin;
  if (enabled) {
    Json rows;
    try {
      rows = options_.observe();
    } catch (const ReconnectNetworkError& error) {
      if (error.reason() == "QUERY_BUSY") throw PeerLinkError("RECONNECT_QUERY_BUSY", kNetworkCheckMessage, 409);
      throw PeerLinkError("RECONNECT_NETWORK_UNVERIFIED", kNetworkCheckMessage, 409);
    } catch (const std::exception&) {
      throw PeerLinkError("RECONNECT_NETWORK_UNVERIFIED", kNetworkCheckMessage, 409);
    }
    // Collects every interface row carrying the expected address; zero or several such rows, or
    // one that wire::eligible rejects, fail the configure.
    std::vector<Json> carrying;
    if (rows.is_array()) {
      for (const Json& row : rows) {
        if (row.is_object() && row.contains("ip") && row["ip"] == expected_bind_ip) carrying.push_back(row);
      }
    }
    if (carrying.size() != 1 || !wire::eligible(carrying[0])) {
      throw PeerLinkError("RECONNECT_NETWORK_REQUIRED", "One trusted physical network is required.", 409);
    }
    const Json& row = carrying[0];
    pin = Json{{"adapter_id", row["adapter_id"]},
               {"network_id", row["network_id"]},
               {"subnet", wire::network(row)->text()}};
    // Selecting by the new pin must find the same row again, so the pin alone identifies this
    // address in later steps.
    const auto selected = wire::select(rows, pin_of(*pin));
    if (!selected || (*selected)["ip"] != expected_bind_ip) {
      throw PeerLinkError("RECONNECT_NETWORK_REQUIRED", "Network identity is ambiguous.", 409);
    }
  }
  // Locks are taken in the documented order, reconnect lock first and then the link lock.
  std::lock_guard guard(lock_);
  std::lock_guard link_guard(link_->lock());
  if (closed_ || generation_ != generation || !(link_->settings_snapshot() == snapshot)) {
    throw PeerLinkError("PEER_STARTUP_CANCELLED", "Connection settings changed.", 409);
  }
  // When switching off, pin is empty and the saved pin stays as it was.
  Json file = file_;
  file["enabled"] = enabled;
  if (pin) {
    // A different pin clears both key sides, since keys learned on another network are not reused.
    if (file["pin"] != *pin) {
      file["incoming"] = Json::object();
      file["outgoing"] = Json::object();
      // Due times of keys that no longer exist would only delay learning the new ones.
      key_due_.clear();
    }
    file["pin"] = *pin;
  }
  save_locked(file);
  // Bumping the generation makes any step, candidate commit or key learn still in flight discard
  // its result; the cleared timers and closed socket make the next step observe again and reopen.
  ++generation_;
  last_error_.reset();
  forget_row_locked();
  last_step_.reset();
  last_pass_.reset();
  pass_resume_.reset();
  close_socket_locked();
  return status_locked();
}

// Gives nothing for an entry without a sealed key or whose opened key is not exactly
// wire::kKeyBytes long.
std::optional<std::string> PeerReconnect::open_key(const Json& entry) {
  const std::string sealed = text_member(entry, "key");
  if (sealed.empty()) return std::nullopt;
  std::string key = link_->open(sealed);
  if (key.size() != wire::kKeyBytes) return std::nullopt;
  return key;
}

Json PeerReconnect::serve_info(const std::string& token, const Json& body) {
  // The body must be an empty object.
  if (!body.is_object() || !body.empty()) throw PeerLinkError("PEER_INVALID_ARGUMENT", "No arguments expected.", 400);
  // The token is checked once before any lock is taken, so a failing token is refused without
  // waiting; it is checked again under both locks because the settings may change in between.
  if (!link_->incoming_peer(token)) throw PeerLinkError("PEER_UNAUTHORIZED", "Peer authentication failed.", 401);
  std::lock_guard guard(lock_);
  std::lock_guard link_guard(link_->lock());
  const auto peer_id = link_->incoming_peer(token);
  const Json settings = link_->settings_copy();
  // Keys are handed out only while the listener runs, recovery is on, a pinned row has been seen
  // and the peer still has an incoming record.
  if (!link_->listener_running() || closed_ || file_["enabled"] != true || !row_ || !peer_id ||
      !settings["incoming"].contains(*peer_id)) {
    throw PeerLinkError("RECONNECT_UNAVAILABLE", "Recovery is not ready.", 409);
  }
  const Json& token_hash = settings["incoming"][*peer_id]["token_hash"];
  std::optional<std::string> key;
  // A stored key is reused only while its token_hash equals the peer's current one; a changed
  // token gets a new random key.
  if (file_["incoming"].contains(*peer_id)) {
    const Json& entry = file_["incoming"][*peer_id];
    if (entry.is_object() && entry.contains("token_hash") && entry["token_hash"] == token_hash) key = open_key(entry);
  }
  if (!key) {
    // The new key is sealed by the link before being saved, and the caller gets it base64 encoded.
    key = random_bytes(wire::kKeyBytes);
    Json file = file_;
    file["incoming"][*peer_id] = Json{{"token_hash", token_hash}, {"key", link_->seal(*key)}};
    save_locked(file);
  }
  return Json{{"version", 1}, {"ready", true}, {"key", base64_encode(*key)}};
}

// Skips the whole tick when configure or another tick holds the step lock.
void PeerReconnect::tick() {
  std::unique_lock step_guard(step_lock_, std::try_to_lock);
  if (!step_guard.owns_lock()) return;
  std::string code;
  try {
    step();
    return;
  } catch (const CodedError& error) {
    code = error.code();
  } catch (const ReconnectNetworkError& error) {
    code = error.code();
  } catch (...) {
    code = "RECONNECT_CHECK_FAILED";
  }
  std::lock_guard guard(lock_);
  last_error_ = code;
  forget_row_locked();
  close_socket_locked();
}

void PeerReconnect::step() {
  const double now = options_.clock->monotonic();
  std::int64_t generation = 0;
  wire::NetworkPin pin;
  {
    std::lock_guard guard(lock_);
    if (closed_ || file_["enabled"] != true) return;
    // Runs at most once per kStepSeconds, unless the clock went backwards: with last_step_ at 100,
    // a tick at 103 is skipped, at 105 it runs, and at 90 it runs too.
    if (last_step_ && now - *last_step_ < kStepSeconds && now >= *last_step_) return;
    last_step_ = now;
    generation = generation_;
    pin = pin_of(file_["pin"]);
  }
  // The peer settings are read without the reconnect lock; a link that is off or on an overlay
  // network stops recovery work but keeps the file.
  Json peer = link_->settings_copy();
  if (peer["enabled"] != true || peer["overlay_network"] == true) {
    std::lock_guard guard(lock_);
    forget_row_locked();
    close_socket_locked();
    return;
  }

  std::optional<Json> row;
  {
    std::lock_guard guard(lock_);
    // Reuses the last pinned row only while it is younger than kStepSeconds and the clock has not
    // gone backwards.
    if (row_ && now - row_at_ < kStepSeconds && now >= row_at_) row = row_;
  }
  const bool fresh = !row;
  if (fresh) {
    Json rows;
    try {
      rows = options_.observe();
    } catch (const ReconnectNetworkError& error) {
      // A busy observation only records the error; every other failure stops the link listener
      // before reporting.
      if (error.reason() == "QUERY_BUSY") {
        std::lock_guard guard(lock_);
        last_error_ = "RECONNECT_QUERY_BUSY";
        return;
      }
      link_->close();
      throw PeerLinkError("RECONNECT_NETWORK_UNVERIFIED", "Network observation is temporarily unavailable.", 503);
    } catch (const std::exception&) {
      link_->close();
      throw PeerLinkError("RECONNECT_NETWORK_UNVERIFIED", "Network observation is temporarily unavailable.", 503);
    }
    row = wire::select(rows, pin);
    // When the pinned network is absent, the listener is stopped rather than left on another
    // network.
    if (!row) {
      link_->close();
      throw PeerLinkError("RECONNECT_NETWORK_CHANGED", "Pinned physical network unavailable.", 409);
    }
  }
  {
    std::lock_guard guard(lock_);
    // The observation ran unlocked, so its row is kept only if configure and close have not bumped
    // the generation meanwhile.
    if (closed_ || generation_ != generation) return;
    row_ = row;
    if (fresh) row_at_ = now;
  }
  const std::string ip = (*row)["ip"].get<std::string>();
  // Moves the listener when its address differs from the pinned row or it has stopped, passing the
  // old bind_ip so the link can refuse a concurrent change; the settings are then read again.
  if (peer["bind_ip"] != ip || !link_->listener_running()) link_->rebind_saved(ip, peer["bind_ip"]);

  peer = link_->settings_copy();
  std::optional<Candidate> candidate;
  {
    std::lock_guard guard(lock_);
    if (closed_ || generation_ != generation) return;
    if (peer["enabled"] != true || !link_->listener_running()) {
      forget_row_locked();
      close_socket_locked();
      return;
    }
    const wire::Subnet subnet = *wire::network(*row);
    // A changed own address reopens the socket, which also drops every challenge and throttle of
    // the old one.
    if (!socket_ || socket_ip_ != ip) {
      close_socket_locked();
      socket_ = options_.socket_factory(ip, subnet);
      socket_ip_ = ip;
    }

    // Entries and timers of peers that were removed from the link settings are dropped and the
    // file saved once.
    Json file = file_;
    bool dropped = false;
    for (const char* side : {"incoming", "outgoing"}) {
      std::vector<std::string> gone;
      for (const auto& [id, entry] : file[side].items()) {
        if (!peer[side].contains(id)) gone.push_back(id);
      }
      for (const std::string& id : gone) {
        file[side].erase(id);
        key_due_.erase(id);
        reply_next_.erase(id);
        dropped = true;
      }
    }
    if (dropped) save_locked(file);

    std::map<std::string, KeyEntry> incoming;
    // Incoming keys count only while their token_hash still matches, outgoing keys only while the
    // stored identity equals the current outgoing record; both maps are keyed by wire::key_id so a
    // datagram can name its key.
    for (const auto& [id, entry] : file_["incoming"].items()) {
      if (!entry.is_object() || !entry.contains("token_hash") || entry["token_hash"] != peer["incoming"][id]["token_hash"]) {
        continue;
      }
      if (auto key = open_key(entry)) incoming[*wire::key_id(*key)] = KeyEntry{id, *key};
    }
    std::map<std::string, KeyEntry> outgoing;
    for (const auto& [id, entry] : file_["outgoing"].items()) {
      if (!entry.is_object() || !entry.contains("identity") || entry["identity"] != peer["outgoing"][id]) continue;
      if (auto key = open_key(entry)) outgoing[*wire::key_id(*key)] = KeyEntry{id, *key};
    }

    read_datagrams_locked(peer, *row, incoming, outgoing, candidate);
    const double pass_now = options_.clock->monotonic();
    // A query pass runs every kQueryPassSeconds, or at once if the clock went backwards.
    if (!last_pass_ || pass_now - *last_pass_ >= kQueryPassSeconds || pass_now < *last_pass_) {
      last_pass_ = pass_now;
      query_pass_locked(peer, *row, outgoing);
    }
    last_error_.reset();
  }
  // The candidate commit and key learning make pinned requests, so they run after the reconnect
  // lock is released.
  if (candidate) commit_candidate(*candidate, generation, pin);
  learn_key(generation);
}

void PeerReconnect::read_datagrams_locked(const Json& peer, const Json& row,
                                          const std::map<std::string, KeyEntry>& incoming,
                                          const std::map<std::string, KeyEntry>& outgoing,
                                          std::optional<Candidate>& candidate) {
  const wire::Subnet subnet = *wire::network(row);
  const std::string own_ip = row["ip"].get<std::string>();
  const std::string own_pin = text_member(peer["certificate"], "sha256");
  // At most kDatagramsPerStep datagrams are read per step; only ones from the discovery port
  // within wire::MAX_PACKET bytes are looked at.
  for (const Datagram& datagram : socket_->receive(kDatagramsPerStep)) {
    if (datagram.source_port != wire::PORT || datagram.bytes.size() > wire::MAX_PACKET || !ascii(datagram.bytes)) {
      continue;
    }
    // Only `kind` and `key_id` of an unauthenticated packet are looked at, to pick the key.
    const auto parsed = try_parse_strict(datagram.bytes);
    if (!parsed || !parsed->is_object()) continue;
    const bool query = text_member(*parsed, "kind") == "query";
    const auto& keys = query ? incoming : outgoing;
    // A query is matched against incoming keys and anything else against outgoing keys; an unknown
    // key id drops the datagram before it is decoded.
    const auto found = keys.find(text_member(*parsed, "key_id"));
    if (found == keys.end()) continue;
    const KeyEntry& entry = found->second;
    const auto packet = wire::decode(datagram.bytes, entry.key, datagram.source_ip, subnet);
    if (!packet) continue;
    const double now = options_.clock->monotonic();
    if (query) {
      for (auto it = queries_.begin(); it != queries_.end();) {
        // Expired remembered queries are pruned first, so the table limit counts only live ones.
        it = it->second <= now ? queries_.erase(it) : std::next(it);
      }
      const std::pair<std::string, std::string> remembered{found->first, text_member(*packet, "nonce")};
      // A repeated (key id, nonce) pair is answered once per kQuerySeconds, and nothing new is
      // answered while kMaxRememberedQueries are remembered.
      if (queries_.count(remembered) || queries_.size() >= kMaxRememberedQueries) continue;
      const auto next = reply_next_.find(entry.peer_id);
      // Each peer gets at most one reply per kReplySeconds, whatever nonce it sends.
      if (next != reply_next_.end() && now < next->second) continue;
      queries_[remembered] = now + kQuerySeconds;
      reply_next_[entry.peer_id] = now + kReplySeconds;
      const auto reply = wire::encode(entry.key, "reply", remembered.second, own_pin, own_ip);
      if (!reply) throw PeerLinkError("RECONNECT_CHECK_FAILED", "The discovery reply could not be built.", 500);
      socket_->send_to(*reply, datagram.source_ip, wire::PORT);
    } else {
      // A reply counts only when it answers a pending challenge issued to the same peer.
      const auto answered = challenges_.consume(*packet, entry.peer_id);
      if (!answered || *answered != entry.peer_id) continue;
      candidate = Candidate{entry.peer_id, text_member(*packet, "ip")};
      // The first valid reply ends the read; datagrams left in this batch are not processed.
      return;
    }
  }
}

void PeerReconnect::query_pass_locked(const Json& peer, const Json& row,
                                      const std::map<std::string, KeyEntry>& outgoing) {
  // Peers are asked in peer id order, so the resume point below has a fixed meaning between
  // passes.
  std::vector<const KeyEntry*> order;
  for (const auto& [id, entry] : outgoing) order.push_back(&entry);
  std::sort(order.begin(), order.end(), [](const KeyEntry* a, const KeyEntry* b) { return a->peer_id < b->peer_id; });
  // A pass that found the challenge table full resumes at the first peer it skipped, so every
  // peer is still asked in turn however many are keyed.
  if (pass_resume_) {
    const auto start = std::find_if(order.begin(), order.end(),
                                    [&](const KeyEntry* entry) { return entry->peer_id >= *pass_resume_; });
    std::rotate(order.begin(), start, order.end());
    pass_resume_.reset();
  }
  const std::string own_ip = row["ip"].get<std::string>();
  const std::string own_pin = text_member(peer["certificate"], "sha256");
  for (const KeyEntry* entry : order) {
    // Each challenge is tied to the peer and the certificate fingerprint saved for it; a full
    // table yields no nonce.
    const auto nonce = challenges_.issue(entry->peer_id, text_member(peer["outgoing"][entry->peer_id], "cert_sha256"));
    if (!nonce) {
      // Stops the pass at the first peer whose challenge could not be issued, and resumes there
      // next time.
      pass_resume_ = entry->peer_id;
      return;
    }
    const auto query = wire::encode(entry->key, "query", *nonce, own_pin, own_ip);
    if (!query) throw PeerLinkError("RECONNECT_CHECK_FAILED", "The discovery query could not be built.", 500);
    socket_->broadcast(*query);
  }
}

void PeerReconnect::commit_candidate(const Candidate& candidate, std::int64_t generation,
                                     const wire::NetworkPin& pin) {
  const Json peer = link_->settings_copy();
  // Nothing is done when the peer was removed or already has this host.
  if (!peer["outgoing"].contains(candidate.peer_id)) return;
  const Json record = peer["outgoing"][candidate.peer_id];
  if (record["host"] == candidate.host) return;
  Json rows;
  try {
    rows = options_.observe();
  } catch (const ReconnectNetworkError&) {
    throw;
  }
  // Observes again so the address is repaired only while this PC still holds the saved bind_ip
  // inside the pinned network.
  const auto row = wire::select(rows, pin);
  if (!row || (*row)["ip"] != peer["bind_ip"]) {
    throw PeerLinkError("RECONNECT_NETWORK_CHANGED", "Local address changed during recovery.", 409);
  }
  // The discovered host must be a private address inside the pinned subnet before any request goes
  // to it.
  const auto address = wire::private_ip(Json(candidate.host));
  const auto subnet = wire::network(*row);
  if (!address || !subnet || !subnet->contains(*address)) {
    throw std::runtime_error("discovered address outside the pinned network");
  }
  // The pinned request to the candidate host must answer ready with version 1, which proves the
  // peer's certificate at the new address.
  const Json reply = link_->request_info(candidate.peer_id, candidate.host, record);
  if (!is_true(reply, "ready") || !version_one(reply)) throw std::runtime_error("the candidate is not ready");

  std::lock_guard guard(lock_);
  if (closed_ || file_["enabled"] != true || generation_ != generation) return;
  // A record without address_revision is treated as revision 1; the update names the old host and
  // revision so the link can refuse a concurrent change.
  const Json revision = record.contains("address_revision") ? record["address_revision"] : Json(1);
  link_->update_address(Json{{"peer_id", candidate.peer_id},
                             {"host", candidate.host},
                             {"expected_host", record["host"]},
                             {"expected_address_revision", revision}},
                        record);
  const Json updated = link_->settings_copy()["outgoing"].value(candidate.peer_id, Json());
  if (file_["outgoing"].contains(candidate.peer_id) && updated.is_object()) {
    // The repair is this component's own change, so the learned key stays valid.
    Json file = file_;
    file["outgoing"][candidate.peer_id]["identity"] = updated;
    save_locked(file);
  }
  // repaired_ is reported by status as repaired_addresses and counts every committed repair since
  // construction.
  ++repaired_;
}

// Requests at most one key per call: the loop moves on only past peers that are skipped, and
// returns after the first request whether or not it succeeds.
void PeerReconnect::learn_key(std::int64_t generation) {
  const Json peer = link_->settings_copy();
  const double now = options_.clock->monotonic();
  for (const auto& [id, record] : peer["outgoing"].items()) {
    {
      std::lock_guard guard(lock_);
      if (closed_ || generation_ != generation) return;
      const bool keyed = file_["outgoing"].contains(id) && file_["outgoing"][id].is_object() &&
                         file_["outgoing"][id].value("identity", Json()) == record;
      // A keyed peer without a due time gets a refresh time, so after a restart its key is asked
      // for again only after kKeyRefreshSeconds.
      if (keyed && !key_due_.count(id)) key_due_[id] = now + kKeyRefreshSeconds;
      if (record["overlay_network"] == true) continue;
      const auto due = key_due_.find(id);
      if (due != key_due_.end() && now < due->second) continue;
      // The retry time is set before the request, so a failing peer waits kKeyRetrySeconds, 60
      // seconds, before being asked again.
      key_due_[id] = now + kKeyRetrySeconds;
    }
    std::string key;
    try {
      const Json reply = link_->request_info(id, std::nullopt, record);
      // The reply must be exactly version, ready and a base64 key that decodes to wire::kKeyBytes
      // bytes.
      if (!reply.is_object() || reply.size() != 3 || !reply.contains("key") || !is_true(reply, "ready") ||
          !version_one(reply) || !reply["key"].is_string()) {
        return;
      }
      const auto bytes = base64_decode(reply["key"].get<std::string>());
      if (!bytes || bytes->size() != wire::kKeyBytes) return;
      key = *bytes;
    } catch (const std::exception&) {
      // A failed request is asked again after the retry delay.
      return;
    }
    std::lock_guard guard(lock_);
    std::lock_guard link_guard(link_->lock());
    if (closed_ || file_["enabled"] != true || generation_ != generation) return;
    const Json current = link_->settings_copy()["outgoing"].value(id, Json());
    // The key is saved only if the peer record still equals the one the request was made for.
    if (current != record) return;
    Json file = file_;
    file["outgoing"][id] = Json{{"identity", record}, {"key", link_->seal(key)}};
    save_locked(file);
    // A learned key at now = 10 is next asked for at 3610.
    key_due_[id] = now + kKeyRefreshSeconds;
    return;
  }
}

// Marks the component closed and bumps the generation so unlocked work in flight is discarded; the
// observer is closed after the reconnect lock is released.
void PeerReconnect::close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    ++generation_;
    close_socket_locked();
  }
  if (options_.close_observer) options_.close_observer();
}

}  // namespace talvex::peers
