/*
 * Pairs two PCs through a one-time invitation code. On the inviting PC, begin() stores a record
 * holding only a hash of the secret, and handle_wire() answers the joining PC's /pair/request,
 * /pair/poll and /pair/ack calls after authenticated_locked() matches that secret. On the joining
 * PC, request() decodes the code and keeps a request record, and requester_step() advances it over
 * a certificate-pinned exchange() on each request() or poll(). approve() saves the inviting side's
 * peer entries, the joining side saves its own on seeing the approval, and each side activates
 * them when the ack completes. Both record lists are guarded by lock_, and every public entry
 * point calls expire_locked() before touching them.
 */
#include "peers/peer_pairing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/http_codec.h"
#include "peers/peer_link_internal.h"

namespace talvex::peers {

// One pairing attempt on either PC: records in invitations_ belong to the inviting side and have
// no request_id, records in requests_ belong to the joining side and always have one.
struct PeerPairing::Record {
  std::string invitation_id;
  std::optional<std::string> request_id;  // only on the joining PC
  std::string name;
  // Inviting side moves waiting, pending, approved, complete; joining side moves requesting,
  // pending, awaiting_ack, complete; terminal() lists the states nothing advances from.
  std::string state;
  // Monotonic-clock seconds; it only ever shrinks after creation, never grows.
  double deadline = 0;
  // Snapshot of pairing_identity() at creation; any later difference voids the record in
  // expire_locked() and exchange().
  Json identity;
  Json publications = Json::array();
  std::optional<Json> remote_publications;
  std::optional<Json> remote;  // the other PC's endpoint
  std::optional<std::string> remote_name, remote_host;
  // secret is the invitation secret the joining PC sends as its bearer credential, while the
  // inviting PC keeps only secret_hash; token is the token this PC gives the other, remote_token
  // the one it received, request_hash the digest used to recognise a resent request.
  std::optional<std::string> secret, secret_hash, nonce, token, remote_token, prior_token, request_hash, wire_request;
  std::optional<std::string> reuse_incoming_id, reuse_outgoing_id;
  bool will_reuse_incoming = false;
  bool will_reuse_outgoing = false;
  // On the joining side, the approved poll reply cached until commit_pairing() succeeds, so a
  // failed commit is retried from it without polling again.
  std::optional<Json> response;
  std::optional<Json> approved_publications;
  // Once true, this PC has saved peer entries, so expiry marks the record incomplete instead of
  // expired and cancel() refuses it.
  bool committed = false;
  Json commit;  // the registry's commit result
};

namespace {

// What an expired, declined, cancelled or incomplete record, or a completed request, forgets.
void erase_secrets(PeerPairing::Record& record) {
  // Only credentials and wire bodies are dropped; names, publications, state and the commit stay
  // so row() can still describe the record.
  record.secret.reset();
  record.secret_hash.reset();
  record.token.reset();
  record.remote_token.reset();
  record.prior_token.reset();
  record.response.reset();
  record.wire_request.reset();
}

}  // namespace

namespace {

// Shared user-facing messages; kUnavailable is the one answer for every secret, deadline or state
// refusal in authenticated_locked().
const char* const kCodeInvalid = "The invitation code is invalid or unavailable for this network.";
const char* const kInvalidRequest = "Invalid connection request.";
const char* const kInvalidFields = "Invalid connection request fields.";
const char* const kInvalidId = "Invalid connection request identifier.";
const char* const kUnavailable = "The invitation is invalid, expired or unavailable.";
const char* const kResponseInvalid = "The remote connection response was invalid.";
const char* const kScopeChanged =
    "Approval may only narrow the invitation room permissions. Create a new invitation to expand them.";

// HTTP statuses: 400 for bad local or wire input, 401 for a failed invitation credential, 502 for
// a malformed answer from the other PC.
PeerLinkError invalid(const char* message) { return PeerLinkError("PEER_PAIRING_INVALID", message, 400); }
PeerLinkError unauthorized(const char* message) { return PeerLinkError("PEER_PAIRING_UNAUTHORIZED", message, 401); }
PeerLinkError bad_response(const char* message) { return PeerLinkError("PEER_PAIRING_RESPONSE", message, 502); }
PeerLinkError limit_reached() {
  return PeerLinkError("PEER_PAIRING_LIMIT", "Too many recent connection requests. Wait for them to expire.", 429);
}

bool url_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Accepts only strings of 24 to 64 URL-safe characters; used for invitation IDs, request IDs and
// nonces.
bool is_identifier(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() >= 24 && text.size() <= 64 && std::all_of(text.begin(), text.end(), url_safe);
}

bool terminal(const std::string& state) {
  return state == "expired" || state == "complete" || state == "declined" || state == "cancelled" ||
         state == "incomplete";
}

// True only for an object whose member count equals the list and which contains each listed name,
// so both extra and missing members fail.
bool has_exactly(const Json& object, std::initializer_list<const char*> members) {
  if (!object.is_object() || object.size() != members.size()) return false;
  return std::all_of(members.begin(), members.end(), [&](const char* name) { return object.contains(name); });
}

// 32 random bytes as unpadded URL-safe Base64: 43 characters.
std::string new_secret() { return base64url_encode_unpadded(random_bytes(32)); }

Json endpoint_of(const Json& identity) {
  return Json{{"host", identity["host"]},
              {"port", identity["port"]},
              {"cert_sha256", identity["cert_sha256"]},
              {"overlay_network", identity["overlay_network"]}};
}

// Whole seconds until `deadline`, rounded up, never below zero.
std::int64_t seconds_left(double deadline, double now) {
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(deadline - now)));
}

// Every approved room was offered, and messages only where the offer allowed them.
bool narrower(const Json& approved, const Json& offer) {
  for (const Json& entry : approved) {
    const auto offered = std::find_if(offer.begin(), offer.end(),
                                      [&](const Json& o) { return o["room_id"] == entry["room_id"]; });
    if (offered == offer.end()) return false;
    if (entry["allow_messages"].get<bool>() && !(*offered)["allow_messages"].get<bool>()) return false;
  }
  return true;
}

// Drops parameters after the first ';', trims spaces and tabs and lowercases, so
// "Application/JSON; charset=utf-8" becomes "application/json"; a blank value gives an empty
// string.
std::string media_type(std::string_view value) {
  std::string type(value.substr(0, value.find(';')));
  const auto first = type.find_first_not_of(" \t");
  const auto last = type.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : http::ascii_lower(type.substr(first, last - first + 1));
}

// The reply of one pinned exchange: status, content type and at most `cap` body bytes. Any
// malformed framing is a transport failure.
struct RawReply {
  int status = 0;
  std::optional<std::string> content_type;
  std::string body;
};

// Reads until the response head parses, keeps any body bytes that arrived with it, then reads the
// body up to the smaller of Content-Length and cap. Without Content-Length it reads until close or
// cap; with one, an early close is an error. Bytes beyond that size are dropped, so callers pass a
// cap one above their limit to detect an oversized body.
RawReply read_reply(PeerConnection& connection, std::size_t cap) {
  std::string data;
  std::array<char, 4096> buffer{};
  http::ParsedResponseHead parsed;
  for (;;) {
    parsed = http::parse_response_head(data);
    if (parsed.state == http::ParsedResponseHead::State::kFailed) throw std::runtime_error("invalid reply head");
    if (parsed.state == http::ParsedResponseHead::State::kComplete) break;
    const std::size_t n = connection.read_some(buffer.data(), buffer.size());
    if (n == 0) throw std::runtime_error("closed before the reply");
    data.append(buffer.data(), n);
  }
  RawReply reply{parsed.head.status, parsed.head.first("Content-Type"), data.substr(parsed.consumed)};
  if (parsed.head.count("Transfer-Encoding") > 0) throw std::runtime_error("chunked reply");
  std::optional<std::size_t> announced;
  if (auto length = parsed.head.first("Content-Length")) {
    // At most 18 decimal digits keeps the value below the unsigned long long range, so stoull
    // cannot overflow here.
    if (length->empty() || length->size() > 18 ||
        !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw std::runtime_error("invalid length");
    }
    announced = std::stoull(*length);
  }
  const std::size_t want = announced ? std::min(*announced, cap) : cap;
  if (reply.body.size() > want) reply.body.resize(want);
  while (reply.body.size() < want) {
    const std::size_t n = connection.read_some(buffer.data(), std::min(buffer.size(), want - reply.body.size()));
    if (n == 0) {
      if (announced) throw std::runtime_error("short body");
      break;
    }
    reply.body.append(buffer.data(), n);
  }
  return reply;
}

}  // namespace

// --- shared records ------------------------------------------------------------------------

Json pairing_publications(const Json& publications) {
  // Validates and normalises a room selection: at most kMaxPublishedRooms entries, each with
  // exactly room_id and a boolean allow_messages, room IDs checked by _name and unique. An empty
  // array gives an empty list.
  if (!publications.is_array()) throw invalid("Select public room IDs and explicit message permissions.");
  if (publications.size() > kMaxPublishedRooms) throw invalid("Select at most 100 public rooms.");
  Json list = Json::array();
  std::set<std::string> seen;
  for (const Json& entry : publications) {
    if (!has_exactly(entry, {"room_id", "allow_messages"}) || !entry["allow_messages"].is_boolean()) {
      throw invalid("Select public room IDs and explicit message permissions.");
    }
    std::string room = PeerLink::_name(entry["room_id"], "room_id");
    if (!seen.insert(room).second) throw invalid("A selected room appears more than once.");
    list.push_back(Json{{"room_id", std::move(room)}, {"allow_messages", entry["allow_messages"]}});
  }
  return list;
}

// Raw SHA-256 of the canonical JSON text of a request body; handle_wire() compares it to tell an
// identical resend from a different request for the same invitation.
std::string pairing_request_hash(const Json& body) { return sha256_raw(canonical_json(body)); }

// Builds kInvitationPrefix followed by unpadded Base64url of compact version-1 JSON;
// read_invitation_code() checks exactly this shape.
std::string write_invitation_code(const std::string& invitation_id, const std::string& secret,
                                  const std::string& name, const Json& endpoint, const Json& publications) {
  const Json code{{"version", 1},
                  {"invitation_id", invitation_id},
                  {"secret", secret},
                  {"name", name},
                  {"endpoint", endpoint_of(endpoint)},
                  {"publications", publications}};
  return std::string(kInvitationPrefix) + base64url_encode_unpadded(compact_json(code));
}

Json read_invitation_code(const Json& code, const Json& own_identity) {
  // One answer for every fault, so the reader tells nothing about which check failed.
  struct Refused {};
  try {
    const std::string prefix = kInvitationPrefix;
    if (!code.is_string()) throw Refused{};
    const auto& text = code.get_ref<const std::string&>();
    // The size cap is checked before decoding, and a code that is only the prefix is refused.
    if (text.size() > kMaxInvitationCode || text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) {
      throw Refused{};
    }
    const std::string_view rest = std::string_view(text).substr(prefix.size());
    if (!std::all_of(rest.begin(), rest.end(), url_safe)) throw Refused{};
    const auto bytes = base64url_decode_unpadded(rest);
    if (!bytes) throw Refused{};
    const Json object = parse_strict(*bytes);
    if (!has_exactly(object, {"version", "invitation_id", "secret", "name", "endpoint", "publications"})) {
      throw Refused{};
    }
    const Json& version = object["version"];
    if (!version.is_number_integer() || version.get<std::int64_t>() != 1) throw Refused{};
    if (!is_identifier(object["invitation_id"])) throw Refused{};
    const Json& secret = object["secret"];
    // At least 43 characters, the length new_secret() produces.
    if (!secret.is_string() || secret.get_ref<const std::string&>().size() < 43 ||
        !internal::token_shape(secret.get_ref<const std::string&>())) {
      throw Refused{};
    }
    const std::string name = PeerLink::_name(object["name"], "name", 80);
    const Json& endpoint = object["endpoint"];
    if (!has_exactly(endpoint, {"host", "port", "cert_sha256", "overlay_network"})) throw Refused{};
    const Json& overlay = endpoint["overlay_network"];
    if (!overlay.is_boolean()) throw Refused{};
    // An overlay-network invitation is accepted only when this PC's own identity is marked as
    // overlay.
    if (overlay.get<bool>() && own_identity.value("overlay_network", Json()) != true) throw Refused{};
    if (!internal::is_peer_port(endpoint["port"])) throw Refused{};
    const std::string host = PeerLink::private_ipv4(endpoint["host"], overlay);
    const std::string pin = PeerLink::certificate_pin(endpoint["cert_sha256"]);
    Json publications = pairing_publications(object["publications"]);
    // An invitation that points at this PC's own host is refused.
    if (own_identity.value("host", Json()) == host) throw Refused{};
    return Json{{"invitation_id", object["invitation_id"]},
                {"secret", secret},
                {"name", name},
                {"endpoint", Json{{"host", host}, {"port", kPeerPort}, {"cert_sha256", pin}, {"overlay_network", overlay}}},
                {"publications", std::move(publications)}};
  } catch (...) {
    throw invalid(kCodeInvalid);
  }
}

// Fixed windows of kPairingRateWindow seconds: expired per-source windows are dropped first, and
// the overall window restarts once its start is that old. The overall count is taken before the
// per-source checks, so a call refused for its source still uses overall quota. A new source is
// refused while kPairingRateSources sources are tracked.
void PairingRateLimiter::admit(const std::string& source, double now) {
  const PeerLinkError refused("PEER_PAIRING_RATE_LIMIT", "Connection request limit reached. Wait before retrying.",
                              429);
  std::erase_if(sources_, [&](const auto& entry) { return now - entry.second.start >= kPairingRateWindow; });
  if (!overall_started_ || now - overall_.start >= kPairingRateWindow) {
    overall_ = Window{now, 0};
    overall_started_ = true;
  }
  if (overall_.count >= kPairingRateOverall) throw refused;
  ++overall_.count;
  auto source_window = sources_.find(source);
  if (source_window == sources_.end()) {
    if (sources_.size() >= kPairingRateSources) throw refused;
    source_window = sources_.emplace(source, Window{now, 0}).first;
  }
  if (source_window->second.count >= kPairingRatePerSource) throw refused;
  ++source_window->second.count;
}

// Only per-source windows are cleared; the overall window and its count stay.
void PairingRateLimiter::clear_sources() { sources_.clear(); }

// --- the service ---------------------------------------------------------------------------

std::shared_ptr<PeerPairing> PeerPairing::attach(std::shared_ptr<PeerLink> link, PeerPairingOptions options) {
  // Registers the new service with the link; the destructor and detach() unregister it.
  std::shared_ptr<PeerPairing> pairing(new PeerPairing(link, std::move(options)));
  link->attach_pairing(pairing);
  return pairing;
}

PeerPairing::PeerPairing(std::shared_ptr<PeerLink> link, PeerPairingOptions options)
    : link_(std::move(link)),
      clock_(options.clock ? std::move(options.clock) : SystemClock::instance()),
      client_factory_(options.client_factory ? std::move(options.client_factory) : default_client_factory()) {}

PeerPairing::~PeerPairing() { link_->detach_pairing(this); }

void PeerPairing::detach() { link_->detach_pairing(this); }

// A stopped listener gives nullopt, which callers treat as a changed identity; other errors
// propagate.
std::optional<Json> PeerPairing::current_identity() {
  try {
    return link_->pairing_identity();
  } catch (const PeerLinkError& error) {
    if (error.code() == "PEER_NOT_CONNECTED") return std::nullopt;
    throw;
  }
}

// Caller holds lock_. A non-terminal record ends when its deadline passes or the identity is gone
// or differs, becoming incomplete if committed and expired otherwise, and losing its secrets. Any
// record is erased kPairingTtl after its deadline, so for a deadline of 100 it stays visible until
// 100 + kPairingTtl.
void PeerPairing::expire_locked() {
  const double now = clock_->monotonic();
  const auto identity = current_identity();
  for (auto* records : {&invitations_, &requests_}) {
    for (auto it = records->begin(); it != records->end();) {
      Record& record = **it;
      if (!terminal(record.state) && (now >= record.deadline || !identity || *identity != record.identity)) {
        record.state = record.committed ? "incomplete" : "expired";
        erase_secrets(record);
      }
      if (now >= record.deadline + kPairingTtl) {
        it = records->erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Linear search; the lists are bounded by kPairingMaxPending.
PeerPairing::Record* PeerPairing::find_invitation(const std::string& invitation_id) {
  for (auto& record : invitations_) {
    if (record->invitation_id == invitation_id) return record.get();
  }
  return nullptr;
}

// Invitation records have no request_id, so only joining-side records can match.
PeerPairing::Record* PeerPairing::find_request(const std::string& request_id) {
  for (auto& record : requests_) {
    if (record->request_id == request_id) return record.get();
  }
  return nullptr;
}

// The public view of a record: it never includes a secret, token or nonce, shows peer IDs and
// reuse flags from the commit only once committed, and reports connected only in the complete
// state.
Json PeerPairing::row(const Record& record) const {
  Json out = Json::object();
  out["invitation_id"] = record.invitation_id;
  if (record.request_id) out["request_id"] = *record.request_id;
  out["name"] = record.name;
  if (record.remote_name) out["remote_name"] = *record.remote_name;
  out["state"] = record.state;
  out["publications"] = record.publications;
  if (record.remote_publications) out["remote_publications"] = *record.remote_publications;
  if (record.committed) {
    out["incoming_peer_id"] = record.commit["incoming_peer_id"];
    out["outgoing_peer_id"] = record.commit["outgoing_peer_id"];
  }
  if (record.remote_host) out["remote_host"] = *record.remote_host;
  if (record.committed) {
    out["reused_incoming"] = record.commit["reused_incoming"];
    out["reused_outgoing"] = record.commit["reused_outgoing"];
  }
  if (record.will_reuse_incoming) out["will_reuse_incoming"] = true;
  if (record.will_reuse_outgoing) out["will_reuse_outgoing"] = true;
  if (record.remote) out["remote_cert_sha256"] = (*record.remote)["cert_sha256"];
  out["expires_in"] = seconds_left(record.deadline, clock_->monotonic());
  out["local_committed"] = record.committed;
  out["connected"] = record.state == "complete";
  out["remote_messages_are_data_only"] = true;
  return out;
}

// Input is validated before taking lock_. The pending limit counts every stored invitation,
// terminal ones too, until expire_locked() erases them. The plaintext secret exists only inside
// the returned code; the record keeps its hash.
Json PeerPairing::begin(const Json& name, const Json& publications) {
  const std::string checked_name = PeerLink::_name(name, "name", 80);
  const Json offer = pairing_publications(publications);
  std::lock_guard guard(lock_);
  expire_locked();
  if (invitations_.size() >= kPairingMaxPending) throw limit_reached();
  const Json identity = link_->pairing_identity();
  if (!identity["cert_sha256"].is_string()) throw invalid("Invalid peer network identity.");

  auto record = std::make_unique<Record>();
  record->invitation_id = new_url_safe_id32();
  const std::string secret = new_secret();
  const std::string code = write_invitation_code(record->invitation_id, secret, checked_name, identity, offer);
  // The size is checked after encoding because room IDs make up most of the code's length.
  if (code.size() > kMaxInvitationCode) throw invalid("The selected room identifiers exceed the invitation size limit.");
  record->name = checked_name;
  record->state = "waiting";
  record->deadline = clock_->monotonic() + kPairingTtl;
  record->identity = identity;
  record->publications = offer;
  record->secret_hash = sha256_raw(secret);

  Json out = row(*record);
  out["invitation_code"] = code;
  out["shown_once"] = true;
  invitations_.push_back(std::move(record));
  return out;
}

// A second call for an invitation already requested resumes that record if name, rooms and
// endpoint are identical and is refused otherwise. When an outgoing peer for the endpoint already
// exists, its token is sent as prior_token so the inviting PC can reuse the matching incoming
// entry.
Json PeerPairing::request(const Json& invitation_code, const Json& name, const Json& publications) {
  const std::string checked_name = PeerLink::_name(name, "name", 80);
  const Json offer = pairing_publications(publications);
  std::lock_guard guard(lock_);
  expire_locked();
  const Json identity = link_->pairing_identity();
  const Json invitation = read_invitation_code(invitation_code, identity);
  const Json& endpoint = invitation["endpoint"];

  for (auto& existing : requests_) {
    if (existing->invitation_id != invitation["invitation_id"]) continue;
    if (existing->name != checked_name || existing->publications != offer || existing->remote != endpoint) {
      throw PeerLinkError("PEER_PAIRING_CONFLICT", "This invitation already has a different local request.", 409);
    }
    requester_step(*existing);
    return row(*existing);
  }
  // Only new requests count against the limit; resuming one above does not.
  if (requests_.size() >= kPairingMaxPending) throw limit_reached();
  const auto reuse = link_->pairing_existing_outgoing(endpoint);

  auto record = std::make_unique<Record>();
  record->invitation_id = invitation["invitation_id"].get<std::string>();
  record->request_id = new_url_safe_id32();
  record->nonce = new_secret();
  record->token = new_peer_token();
  Json body{{"invitation_id", record->invitation_id},
            {"nonce", *record->nonce},
            {"name", checked_name},
            {"endpoint", endpoint_of(identity)},
            {"token", *record->token},
            {"publications", offer}};
  if (reuse) body["prior_token"] = (*reuse)["token"];
  std::string wire = compact_json(body);
  // The request body is sized here once and kept as wire_request, so retries resend the same
  // bytes.
  if (wire.size() > kMaxRequestBytes) {
    throw invalid("The selected room identifiers exceed the connection request size limit.");
  }
  record->name = checked_name;
  record->state = "requesting";
  record->deadline = clock_->monotonic() + kPairingApprovalTtl;
  record->identity = identity;
  record->publications = offer;
  record->remote_publications = invitation["publications"];
  record->remote = endpoint;
  record->remote_name = invitation["name"].get<std::string>();
  record->remote_host = endpoint["host"].get<std::string>();
  record->secret = invitation["secret"].get<std::string>();
  record->wire_request = std::move(wire);
  if (reuse) {
    record->reuse_outgoing_id = (*reuse)["peer_id"].get<std::string>();
    record->will_reuse_outgoing = true;
  }
  // The record is stored before the first step, so if the network step throws the request survives
  // and poll() can retry it.
  Record& stored = *record;
  requests_.push_back(std::move(record));
  requester_step(stored);
  return row(stored);
}

Json PeerPairing::poll(const Json& request_id) {
  std::lock_guard guard(lock_);
  expire_locked();
  if (!is_identifier(request_id)) throw invalid(kInvalidId);
  Record* record = find_request(request_id.get<std::string>());
  if (record == nullptr) {
    throw PeerLinkError("PEER_PAIRING_UNKNOWN", "The local connection request no longer exists.", 404);
  }
  requester_step(*record);
  return row(*record);
}

// Advances a joining-side record one stage per call while lock_ is held, so the network exchange
// blocks other pairing calls. A failed step leaves the state unchanged and the same stage runs on
// the next poll.
void PeerPairing::requester_step(Record& record) {
  if (terminal(record.state)) return;
  const auto identity = current_identity();
  if (!identity || *identity != record.identity) {
    throw PeerLinkError("PEER_PAIRING_CHANGED", "The local network identity changed.", 409);
  }
  if (record.state == "requesting") {
    const Json reply = exchange(record, "/pair/request", *record.wire_request);
    if (reply.value("state", Json()) != "pending") throw bad_response(kResponseInvalid);
    const Json expires = reply.value("expires_in", Json());
    // The other PC reports between 1 and 600 seconds; example: 120 seconds left shrinks the
    // deadline to now + 120 if that is earlier.
    if (!expires.is_number_integer() || expires.get<std::int64_t>() < 1 || expires.get<std::int64_t>() > 600) {
      throw bad_response("The invitation expiry response was invalid.");
    }
    record.deadline = std::min(record.deadline, clock_->monotonic() + static_cast<double>(expires.get<std::int64_t>()));
    record.state = "pending";
    return;
  }
  const Json poll_body{{"invitation_id", record.invitation_id}, {"nonce", *record.nonce}};
  if (!record.committed) {
    const Json reply = record.response ? *record.response : exchange(record, "/pair/poll", compact_json(poll_body));
    // A pending answer leaves the record waiting for the inviting PC's approval.
    if (reply.is_object() && reply.value("state", Json()) == "pending") return;
    if (!has_exactly(reply, {"name", "state", "token", "publications"}) || reply["state"] != "approved") {
      throw bad_response(kResponseInvalid);
    }
    // The approving PC must report the name it put in the invitation.
    if (reply["name"] != *record.remote_name) throw bad_response("The invitation identity changed.");
    const std::string token = PeerLink::_token(reply["token"]);
    const Json approved = pairing_publications(reply["publications"]);
    // The approved rooms must narrow what the invitation offered.
    if (!narrower(approved, *record.remote_publications)) {
      throw PeerLinkError("PEER_PAIRING_SCOPE_CHANGED", kScopeChanged, 409);
    }
    record.response = reply;
    const Json& remote = *record.remote;
    const Json remote_identity{{"host", remote["host"]},
                               {"name", *record.remote_name},
                               {"port", kPeerPort},
                               {"token", token},
                               {"cert_sha256", remote["cert_sha256"]},
                               {"overlay_network", remote["overlay_network"]}};
    // Saves the outgoing entry with the token the inviting PC returned and the incoming entry with
    // this PC's own token, reusing the existing outgoing peer when one was proven.
    record.commit = link_->commit_pairing(remote_identity, *record.token, Json::array(), record.identity, nullptr,
                                          record.reuse_outgoing_id ? Json(*record.reuse_outgoing_id) : Json());
    record.committed = true;
    record.state = "awaiting_ack";
    record.remote_publications = approved;
    // Tokens and cached bodies go once saved; from here a retry goes straight to the ack below.
    record.token.reset();
    record.response.reset();
    record.wire_request.reset();
  }
  const Json reply = exchange(record, "/pair/ack", compact_json(poll_body));
  // Only the exact object with state complete counts; anything else leaves the record in
  // awaiting_ack for another try.
  if (reply != Json{{"state", "complete"}}) throw bad_response("The remote acknowledgement was invalid.");
  link_->activate_pairing(record.commit["incoming_peer_id"], record.commit["outgoing_peer_id"], record.publications,
                          record.identity, record.commit["activation_publications"],
                          record.commit["reused_incoming"].get<bool>());
  record.state = "complete";
  erase_secrets(record);
}

Json PeerPairing::exchange(Record& record, const std::string& path, const std::string& text) {
  // Refused before connecting so an oversized body never reaches the network.
  if (text.size() > kMaxRequestBytes) throw invalid("The connection request exceeds the size limit.");
  const Json& remote = *record.remote;
  const std::string host = remote["host"].get<std::string>();
  try {
    auto connection = client_factory_(host, static_cast<std::uint16_t>(kPeerPort));
    connection->connect();
    const auto der = connection->peer_certificate_der();
    // Compares the SHA-256 hex of the server certificate with the pinned value in constant time
    // before any credential is written.
    if (!der || !constant_time_equal(sha256_hex(*der), remote["cert_sha256"].get<std::string>())) {
      throw PeerLinkError("PEER_CERTIFICATE_MISMATCH", "The peer certificate does not match the invitation.", 403);
    }
    // Rechecked after connecting because the identity or deadline may have changed while the
    // connection was made.
    const auto identity = current_identity();
    if (!identity || *identity != record.identity || clock_->monotonic() >= record.deadline) {
      throw PeerLinkError("PEER_PAIRING_EXPIRED", "The local invitation request has expired or changed.", 409);
    }
    std::string request = "POST " + path + " HTTP/1.1\r\n";
    request += "Host: " + host + ":" + std::to_string(kPeerPort) + "\r\n";
    request += "Authorization: Bearer " + *record.secret + "\r\n";
    request += "Content-Type: application/json\r\nAccept: application/json\r\n";
    request += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n";
    connection->write_all(request + text);

    // Reading one byte beyond the limit lets the size check below tell an oversized reply from one
    // that fits.
    const RawReply reply = read_reply(*connection, kMaxRequestBytes + 1);
    if (reply.status != 200) {
      throw PeerLinkError("PEER_PAIRING_REJECTED", "The remote invitation is expired, declined, busy or unavailable.",
                          502);
    }
    if (!reply.content_type || media_type(*reply.content_type) != "application/json") {
      throw bad_response(kResponseInvalid);
    }
    if (reply.body.size() > kMaxRequestBytes) throw bad_response("The remote connection response exceeded the size limit.");
    const auto parsed = try_parse_strict(reply.body);
    // The reply must be exactly an object with one pairing object member; that inner object is
    // returned.
    if (!parsed || !parsed->is_object() || parsed->size() != 1 || !parsed->contains("pairing") ||
        !(*parsed)["pairing"].is_object()) {
      throw bad_response(kResponseInvalid);
    }
    return (*parsed)["pairing"];
  } catch (const PeerLinkError&) {
    throw;
  } catch (const std::exception&) {
    throw PeerLinkError("PEER_PAIRING_CONNECTION_FAILED",
                        "The remote invitation endpoint could not be reached or verified.", 502);
  }
}

// Inviting-side approval. A null selection reuses an earlier approval or else the full offer, and
// any selection must narrow the offer. A repeat after saving must name the same rooms and only
// returns the row, so approval is idempotent.
Json PeerPairing::approve(const Json& invitation_id, const Json& publications) {
  std::lock_guard guard(lock_);
  expire_locked();
  if (!is_identifier(invitation_id)) throw invalid(kInvalidId);
  Record* found = find_invitation(invitation_id.get<std::string>());
  if (found == nullptr || (found->state != "pending" && found->state != "approved" && found->state != "complete")) {
    throw PeerLinkError("PEER_PAIRING_NOT_PENDING", "No active request is waiting for approval.", 409);
  }
  Record& record = *found;
  const Json list = !publications.is_null()        ? pairing_publications(publications)
                    : record.approved_publications ? *record.approved_publications
                                                   : record.publications;
  if (!narrower(list, record.publications)) throw PeerLinkError("PEER_PAIRING_SCOPE_CHANGED", kScopeChanged, 409);
  if (record.committed) {
    if (list != *record.approved_publications) {
      throw PeerLinkError("PEER_PAIRING_CONFLICT", "This request was already approved with another scope.", 409);
    }
    return row(record);
  }
  std::string token = new_peer_token();
  // Reuse re-proves the prior token now rather than trusting the proof from request time; the
  // proven peer must still be the same one and the union of its rooms and the approved rooms must
  // fit kMaxPublishedRooms.
  if (record.reuse_incoming_id) {
    const char* const kPriorChanged = "The previously proven incoming connection changed.";
    Json proof;
    try {
      proof = link_->pairing_existing_incoming(*record.prior_token);
    } catch (const PeerLinkError& error) {
      if (error.code() != "PEER_PAIRING_PRIOR_INVALID") throw;
      throw PeerLinkError("PEER_PAIRING_PRIOR_INVALID", kPriorChanged, 409);
    }
    if (proof["peer_id"] != *record.reuse_incoming_id) throw PeerLinkError("PEER_PAIRING_PRIOR_INVALID", kPriorChanged, 409);
    std::set<std::string> rooms;
    for (const Json& entry : proof["publications"]) rooms.insert(entry["room_id"].get<std::string>());
    for (const Json& entry : list) rooms.insert(entry["room_id"].get<std::string>());
    if (rooms.size() > kMaxPublishedRooms) {
      throw PeerLinkError("PEER_LIMIT", "The published-room limit was reached; existing permissions were preserved.",
                          400);
    }
    // On reuse the existing incoming token is handed back instead of the new one.
    token = proof["token"].get<std::string>();
  }
  const Json& remote = *record.remote;
  const Json remote_identity{{"host", remote["host"]},
                             {"name", *record.remote_name},
                             {"port", kPeerPort},
                             {"token", *record.remote_token},
                             {"cert_sha256", remote["cert_sha256"]},
                             {"overlay_network", remote["overlay_network"]}};
  // Saves this PC's entries before the joining PC learns of the approval; its poll then receives
  // token and rooms.
  record.commit = link_->commit_pairing(remote_identity, token, Json::array(), record.identity,
                                        record.reuse_incoming_id ? Json(*record.reuse_incoming_id) : Json(), nullptr);
  record.committed = true;
  record.state = "approved";
  record.token = std::move(token);
  record.approved_publications = list;
  record.remote_token.reset();
  record.prior_token.reset();
  record.wire_request.reset();
  return row(record);
}

// Invitation records become declined and request records cancelled; a terminal record is returned
// unchanged, and a saved one is refused so its peer entries are reviewed by hand.
Json PeerPairing::cancel(const Json& id) {
  std::lock_guard guard(lock_);
  expire_locked();
  if (!is_identifier(id)) throw invalid(kInvalidId);
  const std::string key = id.get<std::string>();
  Record* record = find_invitation(key);
  if (record == nullptr) record = find_request(key);
  if (record == nullptr) throw PeerLinkError("PEER_PAIRING_UNKNOWN", "The connection request no longer exists.", 404);
  if (record->committed) {
    throw PeerLinkError("PEER_PAIRING_COMMITTED",
                        "This PC already saved the connection. Review its peer entries before removing it.", 409);
  }
  if (!terminal(record->state)) {
    record->state = record->request_id ? "cancelled" : "declined";
    erase_secrets(*record);
  }
  return row(*record);
}

// Every stored record is listed, terminal ones included, until expire_locked() drops them.
Json PeerPairing::status() {
  std::lock_guard guard(lock_);
  expire_locked();
  Json invitations = Json::array();
  Json requests = Json::array();
  for (const auto& record : invitations_) invitations.push_back(row(*record));
  for (const auto& record : requests_) requests.push_back(row(*record));
  return Json{{"invitations", std::move(invitations)},
              {"requests", std::move(requests)},
              {"cross_pc_atomic", false},
              {"remote_messages_are_data_only", true}};
}

// Drops all records without further steps, and the per-source rate windows with them.
void PeerPairing::clear() {
  std::lock_guard guard(lock_);
  invitations_.clear();
  requests_.clear();
  rate_.clear_sources();
}

// --- the inviting PC's routes --------------------------------------------------------------

PeerPairing::Record& PeerPairing::authenticated_locked(const std::string& secret, const std::string& client_address) {
  expire_locked();
  if (!internal::token_shape(secret)) throw unauthorized(kUnavailable);
  const std::string digest = sha256_raw(secret);
  Record* match = nullptr;
  for (auto& record : invitations_) {
    // Every invitation is compared, so the time does not tell which one matched.
    if (record->secret_hash && constant_time_equal(digest, *record->secret_hash) && match == nullptr) {
      match = record.get();
    }
  }
  if (match == nullptr || clock_->monotonic() >= match->deadline ||
      !(match->state == "waiting" || match->state == "pending" || match->state == "approved" ||
        match->state == "complete")) {
    throw unauthorized(kUnavailable);
  }
  PeerLink::private_ipv4(Json(client_address), match->identity["overlay_network"]);
  if (match->remote_host && *match->remote_host != client_address) {
    throw unauthorized("The invitation belongs to another connection request.");
  }
  return *match;
}

void PeerPairing::authenticate_wire(const std::string&, const std::string& secret, const std::string& client_address) {
  std::lock_guard guard(lock_);
  // Rate limiting runs before the secret check, so failing guesses use quota too.
  rate_.admit(client_address, clock_->monotonic());
  authenticated_locked(secret, client_address);
}

// Serves the three inviting-side routes under lock_. Every body must carry this invitation's ID
// and a well-formed nonce.
Json PeerPairing::handle_wire(const std::string& path, const std::string& secret, const Json& body,
                              const std::string& client_address) {
  std::lock_guard guard(lock_);
  Record& record = authenticated_locked(secret, client_address);
  if (!body.is_object()) throw invalid(kInvalidRequest);
  if (!body.contains("invitation_id") || body["invitation_id"] != record.invitation_id) {
    throw unauthorized(kInvalidRequest);
  }
  if (!is_identifier(body.value("nonce", Json()))) throw invalid(kInvalidRequest);
  const double now = clock_->monotonic();

  if (path == "/pair/request") {
    const bool prior = body.contains("prior_token");
    // prior_token is the only optional member; otherwise the body must match the request shape
    // exactly.
    const bool shaped = prior ? has_exactly(body, {"invitation_id", "nonce", "name", "endpoint", "token", "publications",
                                                   "prior_token"})
                              : has_exactly(body, {"invitation_id", "nonce", "name", "endpoint", "token", "publications"});
    if (!shaped) throw invalid(kInvalidFields);
    const Json& endpoint = body["endpoint"];
    if (!has_exactly(endpoint, {"host", "port", "cert_sha256", "overlay_network"}) ||
        !endpoint["overlay_network"].is_boolean()) {
      throw invalid("Invalid peer network identity.");
    }
    if (endpoint["overlay_network"].get<bool>() && record.identity["overlay_network"] != true) {
      throw PeerLinkError("PEER_INVALID_ADDRESS", "VPN pairing requires an explicit local VPN configuration.", 400);
    }
    if (!internal::is_peer_port(endpoint["port"])) {
      throw PeerLinkError("PEER_INVALID_PORT", "The peer channel uses port 8786 only.", 400);
    }
    const std::string host = PeerLink::private_ipv4(endpoint["host"], endpoint["overlay_network"]);
    const std::string pin = PeerLink::certificate_pin(endpoint["cert_sha256"]);
    // The return address must be the connecting address and must not be this PC's own host.
    if (host != client_address || record.identity["host"] == host) {
      throw PeerLinkError("PEER_PAIRING_SOURCE_MISMATCH", "The proposed return address must match the requesting PC.",
                          403);
    }
    const std::string name = PeerLink::_name(body["name"], "name", 80);
    const std::string token = PeerLink::_token(body["token"]);
    Json offered = pairing_publications(body["publications"]);
    const std::string hash = pairing_request_hash(body);

    // Once reserved, only a resend whose hash matches the stored one is answered, and it changes
    // nothing.
    if (record.state != "waiting") {
      if (!record.request_hash || !constant_time_equal(hash, *record.request_hash)) {
        throw PeerLinkError("PEER_PAIRING_RESERVED", "This invitation is already reserved by another request.", 409);
      }
    } else {
      std::optional<Json> proof;
      if (prior) proof = link_->pairing_existing_incoming(body["prior_token"]);
      // Reserving shortens the deadline to the approval window from now, never extending it.
      record.deadline = std::min(record.deadline, now + kPairingApprovalTtl);
      record.nonce = body["nonce"].get<std::string>();
      record.remote = Json{{"host", host}, {"port", kPeerPort}, {"cert_sha256", pin}, {"overlay_network", endpoint["overlay_network"]}};
      record.remote_host = client_address;
      record.remote_name = name;
      record.remote_token = token;
      record.remote_publications = std::move(offered);
      record.request_hash = hash;
      record.state = "pending";
      if (proof) {
        record.prior_token = body["prior_token"].get<std::string>();
        record.reuse_incoming_id = (*proof)["peer_id"].get<std::string>();
        record.will_reuse_incoming = true;
      }
    }
    // At most 300 and at least 1 second; example: 0.2 seconds left rounds up to 1, inside the
    // 1..600 range requester_step() accepts.
    const std::int64_t left = std::min<std::int64_t>(300, seconds_left(record.deadline, now));
    return Json{{"state", "pending"}, {"expires_in", std::max<std::int64_t>(1, left)}};
  }

  if ((path != "/pair/poll" && path != "/pair/ack") || !has_exactly(body, {"invitation_id", "nonce"})) {
    throw invalid(kInvalidFields);
  }
  // The nonce from the reserving request binds poll and ack to that one requester.
  if (!record.nonce || !constant_time_equal(body["nonce"].get<std::string>(), *record.nonce)) {
    throw unauthorized("This invitation belongs to another request.");
  }
  if (path == "/pair/poll") {
    // In complete, declined or any other state the poll reports the invitation as consumed.
    if (record.state == "pending") return Json{{"state", "pending"}};
    if (record.state == "approved") {
      return Json{{"state", "approved"},
                  {"name", record.name},
                  {"token", *record.token},
                  {"publications", *record.approved_publications}};
    }
    throw PeerLinkError("PEER_PAIRING_CONSUMED", "This invitation has already been consumed.", 409);
  }
  if (record.state != "approved" && record.state != "complete") {
    throw PeerLinkError("PEER_PAIRING_NOT_APPROVED", "Local approval is still required.", 409);
  }
  // Only the first ack activates and drops the token; a repeated ack in complete just answers
  // complete again.
  if (record.state == "approved") {
    link_->activate_pairing(record.commit["incoming_peer_id"], record.commit["outgoing_peer_id"],
                            *record.approved_publications, record.identity, record.commit["activation_publications"],
                            record.commit["reused_incoming"].get<bool>());
    record.state = "complete";
    record.token.reset();
  }
  return Json{{"state", "complete"}};
}

}  // namespace talvex::peers
