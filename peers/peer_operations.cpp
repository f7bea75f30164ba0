// The registry's operations on one peer or one room, and the two library services that the
// listener runs for an authenticated paired PC.
#include <algorithm>
#include <utility>

#include "common/crypto.h"
#include "common/http_codec.h"
#include "common/text.h"
#include "peers/peer_link.h"
#include "peers/peer_link_internal.h"

namespace talvex::peers {
namespace internal {

// True only for an integer JSON number equal to kPeerPort; a float or a string holding the same
// digits is refused.
bool is_peer_port(const Json& value) {
  return value.is_number_integer() && json_as_int64(value) == kPeerPort;
}

// Deep comparison used to tell whether a saved record changed while the lock was released. Objects
// match when they have the same key count and each key's value matches recursively, whatever the
// member order. Arrays match element by element in order. Anything else falls back to the JSON
// library's equality.
bool same_json(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    // Equal sizes plus every key of a being found in b means the key sets are identical, so no
    // reverse pass over b is needed.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !same_json(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Value stored under a room ID in an incoming peer's published map. export_actor is fixed to
// peer_public, which read_published later passes to the exporter.
Json publication(bool allow_messages) {
  return Json{{"export_actor", "peer_public"}, {"allow_messages", allow_messages}};
}

// First record for a remote peer. The port is always kPeerPort, the token is kept only in sealed
// form, and address_revision starts at 1, the lowest expected revision update_address accepts.
Json outgoing_record(const std::string& name, const std::string& host, const std::string& pin,
                     const std::string& sealed_token, bool overlay_network) {
  return Json{{"name", name},
              {"host", host},
              {"port", kPeerPort},
              {"cert_sha256", pin},
              {"token_ciphertext", sealed_token},
              {"overlay_network", overlay_network},
              {"address_revision", 1}};
}

}  // namespace internal

namespace {

using internal::kUnauthorized;
const char* const kLimit = "The peer connection limit was reached.";
const char* const kNoStorage = "Peer message storage is not configured.";
const char* const kNoLongerPublished = "This room is no longer published to this peer.";
// Once receive_message has been called, a failure cannot show whether the message was stored, so
// the client is told to reuse its request ID rather than resend.
const char* const kUncertain =
    "The message result is uncertain. Keep the same remote request ID; do not automatically send it again.";
const char* const kRepairChanged =
    "The peer configuration changed during verification. Refresh before repairing it.";

PeerLinkError conflict() {
  return PeerLinkError("PEER_ADDRESS_CONFLICT", "This address is already used by this PC or another saved peer.",
                       409);
}

// A host is taken when it equals this PC's bind_ip or any other outgoing peer's host. The peer
// being updated is skipped, so keeping its own host is not a conflict.
bool address_taken(const Json& settings, const std::string& peer_id, const std::string& host) {
  if (host == settings["bind_ip"].get<std::string>()) return true;
  for (const auto& [id, record] : settings["outgoing"].items()) {
    if (id != peer_id && record["host"] == host) return true;
  }
  return false;
}

}  // namespace

// Each cursor must be an integer in 0..kMaxAddressRevision and limit must be in 1..100; the
// helpers throw on any bad value before anything is read. When a field is absent, read_published
// passes 0 for each cursor and 100 for limit.
Json read_options(const Json& room_id, const Json& since_id, const Json& limit, const Json& imported_after,
                  const Json& summary_after) {
  Json options{{"room_id", PeerLink::_name(room_id, "room_id")}};
  options["since_id"] = PeerLink::_integer(since_id, "since_id", 0, kMaxAddressRevision);
  options["imported_after"] = PeerLink::_integer(imported_after, "imported_after", 0, kMaxAddressRevision);
  options["summary_after"] = PeerLink::_integer(summary_after, "summary_after", 0, kMaxAddressRevision);
  options["limit"] = PeerLink::_integer(limit, "limit", 1, 100);
  return options;
}

Json post_options(const Json& room_id, const Json& text, const Json& request_id) {
  // Length is counted in Unicode code points, not bytes, so a multi-byte character counts once.
  // Text made only of blank characters is refused even when its length is in range.
  const bool text_ok = text.is_string() && [&] {
    const auto& value = text.get_ref<const std::string&>();
    const std::size_t length = code_point_length(value);
    return length >= 1 && length <= kMaxPostText && !is_blank(value);
  }();
  if (!text_ok) {
    throw PeerLinkError("PEER_INVALID_ARGUMENT", "Peer messages must contain 1..32000 Unicode characters.", 400);
  }
  // The text is passed through unchanged, while _name limits the request ID to 200.
  return Json{{"room_id", PeerLink::_name(room_id, "room_id")},
              {"text", text},
              {"remote_request_id", PeerLink::_name(request_id, "remote_request_id", 200)}};
}

// Compares the digest with every incoming peer's token_hash in constant time and keeps scanning
// after a match, so the loop does the same work whichever peer matches. The first matching ID is
// kept.
std::optional<std::string> PeerLink::incoming_by_digest(const std::string& digest) {
  std::lock_guard guard(lock_);
  std::optional<std::string> found;
  for (const auto& [id, record] : settings_["incoming"].items()) {
    if (constant_time_equal(digest, record["token_hash"].get<std::string>()) && !found) found = id;
  }
  return found;
}

// A badly shaped token is refused before hashing, and only its SHA-256 hex digest is compared with
// saved hashes. A bad shape and an unknown token give the same 401, so the caller cannot tell them
// apart.
std::string PeerLink::matched_peer(const std::string& token) {
  if (!internal::token_shape(token)) throw PeerLinkError("PEER_UNAUTHORIZED", kUnauthorized, 401);
  const std::string digest = sha256_hex(token);
  std::lock_guard guard(lock_);
  _require_enabled();
  auto id = incoming_by_digest(digest);
  if (!id) throw PeerLinkError("PEER_UNAUTHORIZED", kUnauthorized, 401);
  return *id;
}

// Creates an incoming pairing. The token's hash authenticates later requests, a sealed copy is
// kept, and the plain token appears only in this result, flagged token_shown_once.
Json PeerLink::pair_info(const Json& peer_label) {
  const std::string name = _name(peer_label, "peer_label", 80);
  std::lock_guard guard(lock_);
  _require_enabled();
  // Counts incoming pairings only; add_peer checks outgoing peers separately.
  if (settings_["incoming"].size() >= kMaxPeers) throw PeerLinkError("PEER_LIMIT", kLimit, 400);
  const std::string token = new_peer_token();
  const std::string id = new_incoming_peer_id();
  // Changes are made on a copy and passed to save_settings. The result then reads bind_ip,
  // overlay_network and the certificate from settings_ after the save.
  Json settings = settings_;
  settings["incoming"][id] = Json{{"name", name},
                                  {"token_hash", sha256_hex(token)},
                                  {"token_ciphertext", _seal(token)},
                                  {"published", Json::object()}};
  save_settings(std::move(settings));
  const Json& certificate = settings_["certificate"];
  Json result = Json::object();
  result["peer_id"] = id;
  result["name"] = name;
  result["host"] = settings_["bind_ip"];
  result["port"] = kPeerPort;
  result["overlay_network"] = settings_["overlay_network"];
  // Before a certificate exists, cert_sha256 is present but null.
  result["cert_sha256"] = certificate.is_null() ? Json() : certificate["sha256"];
  result["token"] = token;
  result["token_shown_once"] = true;
  result["connected"] = false;
  result["published_rooms"] = Json::array();
  return result;
}

// Members must all be listed in kRemoteIdentityMembers, and host, name, port, token and
// cert_sha256 are required; overlay_network defaults to false. Every value is validated before the
// lock is taken, so bad input throws without touching settings.
Json PeerLink::add_peer(const Json& data) {
  bool shaped = data.is_object();
  if (shaped) {
    for (const auto& [key, value] : data.items()) {
      const bool known = std::any_of(std::begin(internal::kRemoteIdentityMembers),
                                     std::end(internal::kRemoteIdentityMembers),
                                     [&key = key](const char* member) { return key == member; });
      shaped = shaped && known;
    }
    for (const char* member : {"host", "name", "port", "token", "cert_sha256"}) {
      shaped = shaped && data.contains(member);
    }
  }
  if (!shaped) {
    throw PeerLinkError("PEER_INVALID_ARGUMENT",
                        "Provide the peer name, private host, port, certificate fingerprint and pairing token.", 400);
  }
  const Json overlay = data.value("overlay_network", Json(false));
  const std::string name = _name(data["name"], "name", 80);
  // The overlay flag is passed to the address check, so it decides which private ranges the host
  // may use.
  const std::string host = private_ipv4(data["host"], overlay);
  const std::string pin = certificate_pin(data["cert_sha256"]);
  const std::string token = _token(data["token"]);
  // The port is only checked for equality here; the saved record takes kPeerPort from
  // outgoing_record.
  if (!internal::is_peer_port(data["port"])) {
    throw PeerLinkError("PEER_INVALID_PORT", "The separate peer read channel uses port 8786 only.", 400);
  }
  std::lock_guard guard(lock_);
  if (settings_["outgoing"].size() >= kMaxPeers) throw PeerLinkError("PEER_LIMIT", kLimit, 400);
  const std::string id = new_outgoing_peer_id();
  Json settings = settings_;
  settings["outgoing"][id] = internal::outgoing_record(name, host, pin, _seal(token), overlay.get<bool>());
  save_settings(std::move(settings));
  return Json{{"peer_id", id}, {"name", name}, {"configured", true}, {"connected", false}, {"overlay_network", overlay}};
}

// Adds or removes one room in an incoming peer's published map. Messages can be allowed only while
// publishing, so disabling always reports allow_messages false. A request for messages without a
// receive_message handler fails before any lock is taken.
Json PeerLink::publish(const Json& peer_id, const Json& room_id, const Json& enabled, const Json& export_actor,
                       const Json& allow_messages) {
  const std::string room = _name(room_id, "room_id");
  if (!enabled.is_boolean() || !allow_messages.is_boolean() || export_actor != "peer_public") {
    throw PeerLinkError("PEER_INVALID_ARGUMENT",
                        "Only explicitly published public-room messages may be shared with peers.", 400);
  }
  const bool enable = enabled.get<bool>();
  const bool messages = enable && allow_messages.get<bool>();
  if (messages && !options_.receive_message) throw PeerLinkError("PEER_NOT_SUPPORTED", kNoStorage, 400);
  // post_lock_ is taken before lock_, the order every method here uses when it holds both, so a
  // publication change waits for any post still being stored.
  std::lock_guard post(post_lock_);
  std::lock_guard guard(lock_);
  const Json& incoming = settings_["incoming"];
  auto record = peer_id.is_string() ? incoming.find(peer_id.get<std::string>()) : incoming.end();
  if (record == incoming.end()) {
    throw PeerLinkError("PEER_UNKNOWN", "The receiving peer pairing does not exist.", 404);
  }
  const std::string id = peer_id.get<std::string>();
  const Json& published = (*record)["published"];
  // Updating a room that is already published only changes its message flag, so it does not count
  // against kMaxPublishedRooms.
  if (enable && !published.contains(room) && published.size() >= kMaxPublishedRooms) {
    throw PeerLinkError("PEER_LIMIT", "The published-room limit was reached.", 400);
  }
  Json settings = settings_;
  Json& target = settings["incoming"][id]["published"];
  if (enable) {
    target[room] = internal::publication(messages);
  } else {
    // Disabling a room that was never published erases nothing but still saves and reports
    // success.
    target.erase(room);
  }
  save_settings(std::move(settings));
  return Json{{"peer_id", id}, {"room_id", room}, {"published", enable}, {"allow_messages", messages}};
}

// Moves an outgoing peer to a new host in three phases. First it validates and notes the record
// and connection epoch under the lock. Then it probes the new host's certificate without the lock.
// Finally it re-locks and commits only if neither the record nor the epoch moved. A given
// expected_record must also match the saved record first.
Json PeerLink::update_address(const Json& data, const std::optional<Json>& expected_record) {
  const bool shaped = data.is_object() && data.size() == 4 && data.contains("host") && data.contains("peer_id") &&
                      data.contains("expected_host") && data.contains("expected_address_revision");
  if (!shaped) {
    throw PeerLinkError("PEER_INVALID_ARGUMENT",
                        "Use the saved peer ID, new host, expected host and current address revision.", 400);
  }
  const std::string peer_id = _name(data["peer_id"], "peer_id");
  const std::int64_t expected_revision =
      _integer(data["expected_address_revision"], "expected_address_revision", 1, kMaxAddressRevision);
  // A fresh check of the listener's network first; a refusal closes it, and the repair with it.
  recheck_network();

  Json noted;
  std::int64_t epoch = 0;
  std::string host;
  std::string expected_host;
  {
    std::lock_guard guard(lock_);
    _require_enabled();
    const Json& outgoing = settings_["outgoing"];
    auto record = outgoing.find(peer_id);
    if (record == outgoing.end()) throw PeerLinkError("PEER_UNKNOWN", "The remote peer is not configured.", 404);
    if (expected_record && !internal::same_json(*expected_record, *record)) {
      throw PeerLinkError("PEER_STALE_ADDRESS", "Saved peer identity changed before repair.", 409);
    }
    host = private_ipv4(data["host"], (*record)["overlay_network"]);
    expected_host = private_ipv4(data["expected_host"], (*record)["overlay_network"]);
    // The caller must name the host and revision it last saw. For example, a record at host A with
    // revision 3 accepts only expected_host A with expected revision 3.
    if ((*record)["host"] != expected_host || json_as_int64((*record)["address_revision"]) != expected_revision) {
      throw PeerLinkError("PEER_STALE_ADDRESS", "The saved peer address changed. Refresh before repairing it.", 409);
    }
    if (address_taken(settings_, peer_id, host)) throw conflict();
    // Keeping the same host at the maximum revision is allowed because nothing advances. A new
    // host would need one past the maximum.
    if (host != expected_host && expected_revision == kMaxAddressRevision) {
      throw PeerLinkError("PEER_STALE_ADDRESS", "The saved address revision cannot be advanced safely.", 409);
    }
    noted = *record;
    epoch = connection_epoch_;
  }

  // No lock across the probe: what it proves is committed only if nothing moved meanwhile.
  std::optional<std::string> presented;
  try {
    // A missing probe gives the same connection-failed error as an unreachable host.
    if (!options_.certificate_probe) throw std::runtime_error("no certificate probe");
    presented = options_.certificate_probe(host);
  } catch (const std::exception&) {
    throw PeerLinkError("PEER_CONNECTION_FAILED",
                        "The proposed TLS peer address could not be reached or verified. No settings changed.", 502);
  }
  // The pin comes from the noted copy. The later check that the record is unchanged therefore also
  // proves this pin is still the saved one.
  if (!presented || !constant_time_equal(*presented, noted["cert_sha256"].get<std::string>())) {
    throw PeerLinkError("PEER_CERTIFICATE_MISMATCH",
                        "The new address does not match this peer's saved certificate. No settings changed.", 403);
  }

  std::lock_guard post(post_lock_);
  std::lock_guard guard(lock_);
  _require_enabled();
  const Json& outgoing = settings_["outgoing"];
  auto record = outgoing.find(peer_id);
  // Any removal, epoch bump or edit of the record while the probe ran makes the repair stale, and
  // the caller must refresh.
  if (connection_epoch_ != epoch || record == outgoing.end() || !internal::same_json(*record, noted)) {
    throw PeerLinkError("PEER_STALE_ADDRESS", kRepairChanged, 409);
  }
  // Checked again because another peer may have taken the host while the lock was released.
  if (address_taken(settings_, peer_id, host)) throw conflict();
  std::int64_t revision = expected_revision;
  const bool moved = host != expected_host;
  // With an unchanged host nothing is saved and the call only verifies the certificate. For
  // example, expected revision 3 with a new host commits revision 4, while the same host keeps 3.
  if (moved) {
    revision = expected_revision + 1;
    Json settings = settings_;
    settings["outgoing"][peer_id]["host"] = host;
    settings["outgoing"][peer_id]["address_revision"] = revision;
    save_settings(std::move(settings));
    // The epoch bump makes any read or repair that noted the old epoch fail its recheck. Dropping
    // the cached connection forces the next one to use the new host.
    ++connection_epoch_;
    ++address_epoch_;
    connections_.erase(peer_id);
  }
  Json result = Json::object();
  result["peer_id"] = peer_id;
  result["host"] = host;
  result["previous_host"] = expected_host;
  result["address_revision"] = revision;
  result["address_updated"] = moved;
  result["certificate_verified"] = true;
  result["connected"] = false;
  result["credentials_preserved"] = true;
  result["subscriptions_preserved"] = true;
  result["sync_recovery_may_be_required"] = true;
  return result;
}

// Removes one pairing in either direction. Messages already received are kept, as the result
// reports.
Json PeerLink::remove_peer(const Json& peer_id, const Json& direction) {
  if (!peer_id.is_string() || (direction != "incoming" && direction != "outgoing")) {
    throw PeerLinkError("PEER_INVALID_ARGUMENT", "Choose an incoming or outgoing peer ID.", 400);
  }
  const std::string id = peer_id.get<std::string>();
  const std::string side = direction.get<std::string>();
  // The post lock waits for a post of this peer that is being stored.
  std::lock_guard post(post_lock_);
  std::lock_guard guard(lock_);
  if (!settings_[side].contains(id)) throw PeerLinkError("PEER_UNKNOWN", "The peer is not configured.", 404);
  Json settings = settings_;
  settings[side].erase(id);
  save_settings(std::move(settings));
  // The epoch bump discards any export still running for a read, and the peer's windows_ and
  // connections_ entries go with it.
  ++connection_epoch_;
  windows_.erase(id);
  connections_.erase(id);
  return Json{{"peer_id", id}, {"direction", side}, {"removed", true}, {"previous_messages_preserved", true}};
}

// Serves a library read. It checks the fields, authenticates the token, and notes the publication
// under the lock. It then exports without the lock and re-locks, returning the bundle only if the
// token hash, publication and connection epoch are as noted.
Json PeerLink::read_published(const std::string& token, const Json& request) {
  bool shaped = request.is_object() && request.contains("room_id");
  if (shaped) {
    for (const auto& [key, value] : request.items()) {
      shaped = shaped && (key == "room_id" || key == "since_id" || key == "limit" || key == "imported_after" ||
                          key == "summary_after");
    }
  }
  if (!shaped) {
    throw PeerLinkError("PEER_INVALID_ARGUMENT", "The library read request has unknown or missing fields.", 400);
  }
  Json options = read_options(request["room_id"], request.value("since_id", Json(0)), request.value("limit", Json(100)),
                              request.value("imported_after", Json(0)), request.value("summary_after", Json(0)));
  const std::string room = options["room_id"].get<std::string>();
  // Authentication comes after argument checks, so a malformed request gets 400 before its token
  // is looked at.
  const std::string peer_id = matched_peer(token);
  Json noted_publication;
  std::string noted_digest;
  std::int64_t epoch = 0;
  {
    std::lock_guard guard(lock_);
    const Json& incoming = settings_["incoming"];
    auto record = incoming.find(peer_id);
    if (record == incoming.end() || !(*record)["published"].contains(room)) {
      throw PeerLinkError("PEER_ROOM_NOT_PUBLISHED", "This room is not published to this peer.", 403);
    }
    noted_publication = (*record)["published"][room];
    noted_digest = (*record)["token_hash"].get<std::string>();
    epoch = connection_epoch_;
  }

  Json cursor = options;
  // The room is passed separately. The exporter receives only the cursor fields plus the
  // publication's export_actor.
  cursor.erase("room_id");
  cursor["export_actor"] = noted_publication["export_actor"];
  Json bundle;
  try {
    if (!export_room_) throw std::runtime_error("no export");
    bundle = export_room_(room, cursor);
    // The reply's envelope is {"bundle":...}: 11 bytes around the bundle.
    if (!bundle.is_object() || compact_json_size(bundle) + 11 > kMaxBundleBytes) {
      throw std::runtime_error("unusable export");
    }
  } catch (const std::exception&) {
    throw PeerLinkError("PEER_EXPORT_FAILED", "The published library could not be exported.", 503);
  }

  std::lock_guard guard(lock_);
  _require_enabled();
  const Json& incoming = settings_["incoming"];
  auto record = incoming.find(peer_id);
  // A changed token hash, a changed or removed publication, or any epoch bump during the export
  // discards the bundle.
  const bool unchanged = record != incoming.end() && connection_epoch_ == epoch &&
                         (*record)["token_hash"] == noted_digest && (*record)["published"].contains(room) &&
                         (*record)["published"][room] == noted_publication;
  if (!unchanged) throw PeerLinkError("PEER_ROOM_NOT_PUBLISHED", kNoLongerPublished, 403);
  return bundle;
}

// Stores a message that a peer posts into a published room. The body may hold exactly room_id,
// text and remote_request_id, and the sender name comes from the saved pairing, so a peer cannot
// claim a sender.
Json PeerLink::post_published(const std::string& token, const Json& request) {
  const bool shaped = request.is_object() && request.size() == 3 && request.contains("text") &&
                      request.contains("room_id") && request.contains("remote_request_id");
  if (!shaped) {
    throw PeerLinkError("PEER_INVALID_ARGUMENT",
                        "Use only room_id, text and remote_request_id; sender claims are not accepted.", 400);
  }
  const Json body = post_options(request["room_id"], request["text"], request["remote_request_id"]);
  const std::string peer_id = matched_peer(token);
  // Held across the receipt, so the peer and its publication outlive the post being stored.
  std::lock_guard post(post_lock_);
  std::string name;
  const std::string room = body["room_id"].get<std::string>();
  {
    std::lock_guard guard(lock_);
    const Json& incoming = settings_["incoming"];
    auto record = incoming.find(peer_id);
    // Removed between the token check and the post lock.
    if (record == incoming.end()) throw PeerLinkError("PEER_UNAUTHORIZED", kUnauthorized, 401);
    const Json& published = (*record)["published"];
    // A room published without messages, or not published at all, gives the same 403.
    if (!published.contains(room) || !published[room]["allow_messages"].get<bool>()) {
      throw PeerLinkError("PEER_MESSAGES_NOT_ALLOWED", "Messages are not enabled for this room and peer.", 403);
    }
    // Reported here as 503, while publish reports the same missing handler as 400.
    if (!options_.receive_message) throw PeerLinkError("PEER_NOT_SUPPORTED", kNoStorage, 503);
    name = (*record)["name"].get<std::string>();
  }
  Json receipt;
  try {
    // receive_message runs with post_lock_ held but lock_ released. Token checks and reads
    // continue meanwhile, while publish, remove_peer and the commit of update_address wait.
    receipt = options_.receive_message(peer_id, name, room, body["text"].get<std::string>(),
                                       body["remote_request_id"].get<std::string>());
    // The reply's envelope is {"receipt":...}: 12 bytes around the receipt.
    if (!receipt.is_object() || compact_json_size(receipt) + 12 > kMaxRequestBytes) {
      throw std::runtime_error("unusable receipt");
    }
  } catch (const std::exception&) {
    // Both a handler exception and an unusable receipt become the uncertain error, since the
    // message may already have been stored.
    throw PeerLinkError("PEER_MESSAGE_UNCERTAIN", kUncertain, 503);
  }
  return receipt;
}

}  // namespace talvex::peers
