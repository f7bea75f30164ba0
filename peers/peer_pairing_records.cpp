// The registry operations that pairing uses: the listener's public identity, the proofs of an
// earlier pairing with the same PC, and the commit and activation of a new one.
#include <algorithm>
#include <vector>

#include "common/crypto.h"
#include "common/http_codec.h"
#include "peers/peer_link.h"
#include "peers/peer_link_internal.h"

namespace talvex::peers {
namespace {

// Used by both existing-record lookups when _open throws a PeerLinkError on a stored ciphertext;
// that error is replaced by this code-400 message.
const char* const kOpenExisting = "The existing connection credential cannot be opened safely.";
const char* const kPriorInvalid = "The prior connection proof is missing, stale or ambiguous.";

// commit_pairing checks for this exact code to tell a stale or ambiguous proof apart from other
// failures of pairing_existing_incoming.
PeerLinkError prior_invalid(const char* message) {
  return PeerLinkError("PEER_PAIRING_PRIOR_INVALID", message, 409);
}

// Used when something the caller saw earlier no longer holds: the identity, a peer entry or the
// room permissions.
PeerLinkError changed(const char* message) { return PeerLinkError("PEER_PAIRING_CHANGED", message, 409); }

}  // namespace

// Builds the identity that pairing compares; the caller must already hold lock_. It combines the
// bind address, the fixed peer port, the certificate hash, the overlay flag and connection_epoch_.
// commit_pairing and activate_pairing compare it with same_json against the caller's snapshot, so
// a change in any field refuses the step. In the tests, detaching and restarting the listener is
// enough to make an earlier snapshot stale.
Json PeerLink::identity_locked() {
  _require_enabled();
  const Json& certificate = settings_["certificate"];
  Json identity = Json::object();
  identity["host"] = settings_["bind_ip"];
  identity["port"] = kPeerPort;
  // Before a certificate exists, the hash is null instead of an index into a null value.
  identity["cert_sha256"] = certificate.is_null() ? Json() : certificate["sha256"];
  identity["overlay_network"] = settings_["overlay_network"];
  identity["epoch"] = connection_epoch_;
  return identity;
}

// Takes lock_ and then builds the same identity. Callers keep the result and pass it back later as
// expected_identity.
Json PeerLink::pairing_identity() {
  std::lock_guard guard(lock_);
  return identity_locked();
}

// Finds the outgoing record for the endpoint's host. It returns nullopt when there is none and
// refuses when there are several. Otherwise the port, the overlay flag and the pin must all match
// before the stored token is opened. On success it returns the record id and the plaintext token,
// which commit_pairing compares with the token the remote offers.
std::optional<Json> PeerLink::pairing_existing_outgoing(const Json& endpoint) {
  std::lock_guard guard(lock_);
  _require_enabled();
  // A missing host becomes null and is compared as it is with each record's host.
  const Json host = endpoint.value("host", Json());
  std::vector<std::string> matches;
  for (const auto& [id, record] : settings_["outgoing"].items()) {
    if (record["host"] == host) matches.push_back(id);
  }
  if (matches.empty()) return std::nullopt;
  // With two or more records on one host, the code refuses instead of picking one.
  if (matches.size() > 1) {
    throw PeerLinkError("PEER_PAIRING_AMBIGUOUS",
                        "Several existing connections use this endpoint. Review them before pairing.", 409);
  }
  const Json& record = settings_["outgoing"][matches.front()];
  const Json pin = endpoint.value("cert_sha256", Json());
  // The pin must be a string. Only the presented pin is lowercased, so a pin given in upper-case
  // hex still matches a stored lowercase one.
  const bool same = endpoint.value("port", Json()) == record["port"] &&
                    endpoint.value("overlay_network", Json()) == record["overlay_network"] && pin.is_string() &&
                    constant_time_equal(http::ascii_lower(pin.get<std::string>()),
                                        record["cert_sha256"].get<std::string>());
  if (!same) {
    throw PeerLinkError("PEER_PAIRING_EXISTS",
                        "The existing endpoint identity differs from the invitation. Existing connections were "
                        "preserved.",
                        409);
  }
  std::string token;
  // The opened plaintext goes through _token again. A PeerLinkError from opening or from that
  // check is reported as PEER_CREDENTIAL_UNAVAILABLE.
  try {
    token = _open(record["token_ciphertext"].get<std::string>());
    _token(Json(token));
  } catch (const PeerLinkError&) {
    throw PeerLinkError("PEER_CREDENTIAL_UNAVAILABLE", kOpenExisting, 400);
  }
  return Json{{"peer_id", matches.front()}, {"token", token}};
}

// Checks a proof of an earlier incoming pairing. The record is found by the SHA-256 of the
// presented token, then its sealed copy is opened and must equal the token too. A record whose
// hash matches but whose ciphertext holds another token is therefore refused. It returns the id,
// the token and the publications in the list shape that publications_map accepts.
Json PeerLink::pairing_existing_incoming(const Json& proof) {
  // A malformed proof fails here with _token's own error, before the lock is taken.
  const std::string presented = _token(proof);
  const std::string digest = sha256_hex(presented);
  std::lock_guard guard(lock_);
  _require_enabled();
  std::vector<std::string> matches;
  for (const auto& [id, record] : settings_["incoming"].items()) {
    if (constant_time_equal(digest, record["token_hash"].get<std::string>())) matches.push_back(id);
  }
  // No match and several matches give the same refusal.
  if (matches.size() != 1) throw prior_invalid(kPriorInvalid);
  const Json& record = settings_["incoming"][matches.front()];
  // A record kept only as a hash can be found by digest but cannot be reused as a proof.
  if (!record.contains("token_ciphertext")) {
    throw prior_invalid("The prior connection credential cannot be recovered safely.");
  }
  std::string token;
  try {
    token = _open(record["token_ciphertext"].get<std::string>());
  } catch (const PeerLinkError&) {
    throw PeerLinkError("PEER_CREDENTIAL_UNAVAILABLE", kOpenExisting, 400);
  }
  if (!constant_time_equal(token, presented)) {
    throw prior_invalid("The prior connection credential does not match.");
  }
  Json publications = Json::array();
  for (const auto& [room, publication] : record["published"].items()) {
    publications.push_back(Json{{"room_id", room}, {"allow_messages", publication["allow_messages"]}});
  }
  return Json{{"peer_id", matches.front()}, {"token", token}, {"publications", std::move(publications)}};
}

// Turns a list of publications into an object keyed by room. Each entry must have exactly room_id
// and a boolean allow_messages. Room names must not repeat and the count must stay within
// kMaxPublishedRooms. For example, [{"room_id":"r"}] fails the shape check, and
// [{"room_id":"r","allow_messages":true}] fails on a link with no receive_message callback.
Json PeerLink::publications_map(const Json& publications, const char* limit_message) {
  if (!publications.is_array() || publications.size() > kMaxPublishedRooms) {
    throw PeerLinkError("PEER_INVALID_ARGUMENT", limit_message, 400);
  }
  Json published = Json::object();
  for (const Json& entry : publications) {
    const bool shaped = entry.is_object() && entry.size() == 2 && entry.contains("room_id") &&
                        entry.contains("allow_messages") && entry["allow_messages"].is_boolean();
    if (!shaped) {
      throw PeerLinkError("PEER_INVALID_ARGUMENT",
                          "Select public room IDs and an explicit message permission.", 400);
    }
    // Duplicates are detected on the value that _name returns.
    const std::string room = _name(entry["room_id"], "room_id");
    if (published.contains(room)) {
      throw PeerLinkError("PEER_INVALID_ARGUMENT", "A selected room appears more than once.", 400);
    }
    published[room] = internal::publication(entry["allow_messages"].get<bool>());
  }
  // Runs only after every entry has passed the shape checks, so a malformed list reports the shape
  // error first.
  for (const auto& [room, publication] : published.items()) {
    if (publication["allow_messages"].get<bool>() && !options_.receive_message) {
      throw PeerLinkError("PEER_NOT_SUPPORTED", "Peer message storage is not configured.", 400);
    }
  }
  return published;
}

// Records both directions of a pairing. All arguments are validated before any lock is taken.
// Under both locks it checks, in order, the identity snapshot, the overlay setting and
// self-pairing. It then decides whether each direction reuses a proven record or adds a new one,
// checks the peer limit, and writes at most once. Any refusal leaves settings_ unchanged.
Json PeerLink::commit_pairing(const Json& remote, const Json& incoming_token, const Json& publications,
                              const Json& expected_identity, const Json& reuse_incoming_id,
                              const Json& reuse_outgoing_id) {
  // The remote identity must have six members and include every name in kRemoteIdentityMembers, so
  // an extra member is refused.
  const bool shaped = remote.is_object() && remote.size() == 6 &&
                      std::all_of(std::begin(internal::kRemoteIdentityMembers),
                                  std::end(internal::kRemoteIdentityMembers),
                                  [&](const char* member) { return remote.contains(member); });
  if (!shaped) throw PeerLinkError("PEER_INVALID_ARGUMENT", "Invalid pairing identity.", 400);
  const std::string name = _name(remote["name"], "name", 80);
  const std::string host = private_ipv4(remote["host"], remote["overlay_network"]);
  const std::string pin = certificate_pin(remote["cert_sha256"]);
  const std::string remote_token = _token(remote["token"]);
  const std::string local_token = _token(incoming_token);
  if (!internal::is_peer_port(remote["port"])) {
    throw PeerLinkError("PEER_INVALID_PORT", "The peer channel uses port 8786 only.", 400);
  }
  // Publications are validated before locking, so a malformed list fails without touching the
  // registry.
  const Json published = publications_map(publications, "Select at most 100 public rooms.");
  const bool overlay = remote["overlay_network"].get<bool>();

  // post_lock_ is taken before lock_, the same order activate_pairing uses.
  std::lock_guard post(post_lock_);
  std::lock_guard guard(lock_);
  // The snapshot comes from when the invitation was made; a listener restart since then forces a
  // new invitation.
  if (!internal::same_json(identity_locked(), expected_identity)) {
    throw changed("The local network identity changed. Create a new invitation.");
  }
  if (overlay && !settings_["overlay_network"].get<bool>()) {
    throw PeerLinkError("PEER_INVALID_ADDRESS", "VPN pairing requires an explicit local VPN configuration.", 400);
  }
  // Compares the checked host string with the local bind address.
  if (host == settings_["bind_ip"].get<std::string>()) {
    throw PeerLinkError("PEER_PAIRING_SELF", "Choose another PC for pairing.", 400);
  }
  // Built from the checked host and pin, so the lookup compares the values that would be stored.
  const Json endpoint{{"host", host}, {"port", kPeerPort}, {"cert_sha256", pin}, {"overlay_network", overlay}};
  const std::optional<Json> existing_outgoing = pairing_existing_outgoing(endpoint);
  // Reuse needs both the matching record id and the same remote token as the stored one. An
  // existing record without that proof is refused even when the caller named no id.
  if (existing_outgoing) {
    const bool proven = reuse_outgoing_id == (*existing_outgoing)["peer_id"] &&
                        constant_time_equal(remote_token, (*existing_outgoing)["token"].get<std::string>());
    if (!proven) {
      throw PeerLinkError("PEER_PAIRING_EXISTS",
                          "This endpoint already has a connection without a matching prior proof. Existing "
                          "connections were preserved.",
                          409);
    }
  } else if (!reuse_outgoing_id.is_null()) {
    throw prior_invalid("The previously selected connection no longer exists.");
  }
  const std::string digest = sha256_hex(local_token);
  // When the caller names an incoming record, the proof must resolve to exactly that record.
  // Stale-proof errors become "changed"; other errors, such as an unopenable credential, pass
  // through unchanged.
  if (!reuse_incoming_id.is_null()) {
    Json prior;
    try {
      prior = pairing_existing_incoming(Json(local_token));
    } catch (const PeerLinkError& error) {
      if (error.code() != "PEER_PAIRING_PRIOR_INVALID") throw;
      throw prior_invalid("The prior incoming connection changed.");
    }
    if (prior["peer_id"] != reuse_incoming_id) throw prior_invalid("The prior incoming connection changed.");
  } else if (incoming_by_digest(digest)) {
    throw prior_invalid("An existing credential requires an explicit prior connection proof.");
  }
  // The limit counts only the directions that would add a record, so a pairing that reuses records
  // on a full registry still passes.
  const bool new_incoming = reuse_incoming_id.is_null();
  const bool new_outgoing = !existing_outgoing;
  if ((new_incoming && settings_["incoming"].size() >= kMaxPeers) ||
      (new_outgoing && settings_["outgoing"].size() >= kMaxPeers)) {
    throw PeerLinkError("PEER_LIMIT", "The peer connection limit was reached.", 400);
  }

  // Changes go into a copy that is saved once, and only when a record is added. When both
  // directions are reused nothing is written.
  Json settings = settings_;
  const std::string incoming_id = new_incoming ? new_incoming_peer_id() : reuse_incoming_id.get<std::string>();
  const std::string outgoing_id =
      new_outgoing ? new_outgoing_peer_id() : (*existing_outgoing)["peer_id"].get<std::string>();
  if (new_incoming) {
    // Only the hash, for lookup, and the sealed token, for later proofs, are stored.
    settings["incoming"][incoming_id] = Json{{"name", name},
                                             {"token_hash", digest},
                                             {"token_ciphertext", _seal(local_token)},
                                             {"published", published}};
  }
  if (new_outgoing) {
    settings["outgoing"][outgoing_id] = internal::outgoing_record(name, host, pin, _seal(remote_token), overlay);
  }
  if (new_incoming || new_outgoing) save_settings(std::move(settings));

  // The room list is read from settings_ after the save. On reuse it therefore shows the record's
  // existing publications; the validated publications argument is not stored for a reused record.
  Json rooms = Json::array();
  const Json& committed = settings_["incoming"][incoming_id]["published"];
  for (const auto& [room, publication] : committed.items()) rooms.push_back(room);
  std::sort(rooms.begin(), rooms.end());
  Json result = Json::object();
  result["incoming_peer_id"] = incoming_id;
  result["outgoing_peer_id"] = outgoing_id;
  result["local_committed"] = true;
  result["reused_incoming"] = !new_incoming;
  result["reused_outgoing"] = !new_outgoing;
  // Callers pass this back to activate_pairing as expected_publications.
  result["activation_publications"] = committed;
  result["published_rooms"] = std::move(rooms);
  result["remote_messages_are_data_only"] = true;
  return result;
}

// Applies publications to the incoming record after approval. With preserve_existing, the
// requested rooms are merged into expected_publications, and a room allows messages if either side
// allows them. For example, 60 existing rooms plus room-59 and room-60 requested with messages
// give 61 rooms, with room-59 now allowing messages. A second identical call returns early without
// writing.
Json PeerLink::activate_pairing(const Json& incoming_id, const Json& outgoing_id, const Json& publications,
                                const Json& expected_identity, const Json& expected_publications,
                                bool preserve_existing) {
  Json published = publications_map(publications, "Select at most 100 public rooms.");
  std::lock_guard post(post_lock_);
  std::lock_guard guard(lock_);
  if (!internal::same_json(identity_locked(), expected_identity)) {
    throw changed("The local network identity changed.");
  }
  // Both ids must still name present records; a removed entry means the pairing has to be
  // reviewed.
  const bool both = incoming_id.is_string() && outgoing_id.is_string() &&
                    settings_["incoming"].contains(incoming_id.get<std::string>()) &&
                    settings_["outgoing"].contains(outgoing_id.get<std::string>());
  if (!both) throw changed("A local peer entry was removed. Review the connection.");
  const std::string id = incoming_id.get<std::string>();
  const Json& existing = settings_["incoming"][id]["published"];
  if (preserve_existing) {
    // A non-object expected map is treated as empty.
    Json merged = expected_publications.is_object() ? expected_publications : Json::object();
    for (const auto& [room, publication] : published.items()) {
      const bool allow = publication["allow_messages"].get<bool>() ||
                         (merged.contains(room) && merged[room].value("allow_messages", false) == true);
      merged[room] = internal::publication(allow);
    }
    published = std::move(merged);
  }
  // Checked first, so that the second activation of the same pairing (whose expected map is
  // the one from before the first) answers as the first did instead of being refused.
  if (internal::same_json(existing, published)) return Json{{"activated", true}};
  // The stored permissions must still equal what the caller saw when the pairing was committed.
  if (!internal::same_json(existing, expected_publications)) {
    throw changed("The local room permissions changed after approval. Newer permissions were preserved.");
  }
  // The limit applies to the merged size; for example, 60 existing rooms plus 50 new ones exceed
  // it.
  if (published.size() > kMaxPublishedRooms) {
    throw PeerLinkError("PEER_LIMIT", "The published-room limit was reached; existing permissions were preserved.",
                        400);
  }
  // Without merging, only a record with no publications may be overwritten.
  if (!preserve_existing && !existing.empty()) {
    throw changed("The local room permissions changed. Review the connection.");
  }
  Json settings = settings_;
  settings["incoming"][id]["published"] = std::move(published);
  save_settings(std::move(settings));
  return Json{{"activated", true}};
}

}  // namespace talvex::peers
