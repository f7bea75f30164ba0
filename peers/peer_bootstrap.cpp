/*
 * Implements the inviting side of a short-number pairing bootstrap, plus the shared validators,
 * encodings and key derivations that both sides use. `begin` stores one in-memory invitation under
 * a random eight-digit password and returns a connection number that encodes the host address and
 * that password. A joining peer first calls the start route, which runs SPAKE2 side B, derives the
 * keys from a transcript and records a session. It then calls the confirm route, which checks the
 * client's proof, seals the invitation to the joining peer and consumes the invitation. All
 * invitation state sits behind one recursive mutex, and the clock decides whether the invitation
 * is still live.
 */
#include "peers/peer_bootstrap.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "common/crypto.h"
#include "common/text.h"
#include "peers/bootstrap_derivation.h"

namespace talvex::peers {

namespace {

// One row of the refusal table: a stable error code, the HTTP status it is sent with, and the
// fixed text shown to the user.
struct Refusal {
  std::string_view code;
  int status;
  std::string_view message;
};
// The last entry must stay PEER_BOOTSTRAP_FAILED, because `bootstrap_error` borrows the message of
// `back()` when it meets an unknown code.
constexpr std::array<Refusal, 6> kRefusals{{
    {"PEER_BOOTSTRAP_DEPENDENCY_UNAVAILABLE", 503, "The required pairing cryptography is unavailable."},
    {"PEER_BOOTSTRAP_INVALID", 400, "The pairing data is invalid."},
    {"PEER_BOOTSTRAP_UNAVAILABLE", 409, "The pairing invitation is unavailable or expired."},
    {"PEER_BOOTSTRAP_LIMIT", 429, "Pairing attempts are exhausted; create a new invitation locally."},
    {"PEER_BOOTSTRAP_CERTIFICATE_CHANGED", 409, "The pairing certificate changed; no pairing data was sent."},
    {"PEER_BOOTSTRAP_FAILED", 400, "The pairing exchange could not be verified."},
}};

// Hex gives two characters per byte, so 16 bytes become the 32-digit session id and 32 bytes
// become the 64-digit server nonce that `accept_confirm` and the client check for.
std::string random_hex(std::size_t bytes) { return hex_lower(random_bytes(bytes)); }

}  // namespace

// Linear lookup over the six refusals; an unlisted code falls back to the FAILED code, its message
// and status 400, so a caller never receives an unmapped error.
BootstrapError bootstrap_error(std::string_view code) {
  for (const auto& refusal : kRefusals) {
    if (refusal.code == code) return BootstrapError(std::string(code), std::string(refusal.message), refusal.status);
  }
  return BootstrapError(std::string(kFailed), std::string(kRefusals.back().message), 400);
}

// Only lowercase `a`–`f` counts as a hex letter, so an uppercase fingerprint or nonce of the right
// length is still rejected.
bool is_lower_hex(const Json& value, std::size_t digits) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The exact members, within the request limit as bootstrap JSON, `version` the integer 1.
void check_message(const Json& body, std::initializer_list<std::string_view> members, std::size_t limit) {
  // The member count must match exactly, and the loop below checks that each named member is
  // present; together they refuse both extra members and missing ones.
  if (!body.is_object() || body.size() != members.size()) throw bootstrap_error(kInvalid);
  for (const auto member : members) {
    if (!body.contains(std::string(member))) throw bootstrap_error(kInvalid);
  }
  // The size limit is measured on the canonical re-encoding rather than on the raw request bytes,
  // so whitespace in the client's text does not count against it.
  std::string text;
  try {
    text = bootstrap_json(body);
  } catch (const JsonWriteError&) {
    throw bootstrap_error(kInvalid);
  }
  const Json& version = body["version"];
  if (text.size() > limit || !version.is_number_integer() || version.get<std::int64_t>() != 1) {
    throw bootstrap_error(kInvalid);
  }
}

// --- dependencies --------------------------------------------------------------------------

Spake2 BootstrapCrypto::side_a(std::string_view password, std::string_view id_a, std::string_view id_b,
                               const ScalarSource& scalar) const {
  return Spake2(Spake2Side::kA, password, id_a, id_b, scalar);
}
Spake2 BootstrapCrypto::side_b(std::string_view password, std::string_view id_a, std::string_view id_b,
                               const ScalarSource& scalar) const {
  return Spake2(Spake2Side::kB, password, id_a, id_b, scalar);
}
Spake2 BootstrapCrypto::side_b(const Spake2Password& password, std::string_view id_a, std::string_view id_b,
                               const ScalarSource& scalar) const {
  return Spake2(Spake2Side::kB, password, id_a, id_b, scalar);
}
std::string BootstrapCrypto::hkdf(std::string_view key, std::string_view salt, std::string_view info) const {
  return hkdf_sha256(key, salt, info, 32);
}
std::string BootstrapCrypto::seal(std::string_view key, std::string_view nonce, std::string_view plain,
                                  std::string_view associated) const {
  return aes256gcm_seal(key, nonce, plain, associated);
}
std::optional<std::string> BootstrapCrypto::open(std::string_view key, std::string_view nonce,
                                                 std::string_view sealed, std::string_view associated) const {
  return aes256gcm_open(key, nonce, sealed, associated);
}

// The dependency check runs under the mutex until it first succeeds. A failure leaves `loaded`
// false, so every later call checks again and throws the 503 refusal again. The returned object
// holds no state and is shared by all callers.
const BootstrapCrypto& load_bootstrap_crypto() {
  static std::mutex mutex;
  static bool loaded = false;
  static const BootstrapCrypto crypto;
  std::lock_guard guard(mutex);
  if (!loaded) {
    if (!spake2_available() || !symmetric_primitives_available()) throw bootstrap_error(kDependencyUnavailable);
    loaded = true;
  }
  return crypto;
}

// Both sides use the default random scalar, so each run exercises a fresh exchange. The associated
// data "package" must match on seal and open, otherwise `open` returns nothing.
void check_key_exchange_round_trip(const CryptoLoader& load) {
  // Constants of the check, not secrets of any installation.
  static constexpr std::string_view kPassword = "synthetic-package-check";
  static constexpr std::string_view kNonce = "package-test";
  const BootstrapCrypto& crypto = load();
  const Spake2 a = crypto.side_a(kPassword, "first", "second");
  const Spake2 b = crypto.side_b(kPassword, "first", "second");
  const std::string key_a = a.finish(b.message());
  const std::string key_b = b.finish(a.message());
  if (key_a != key_b) throw std::runtime_error("the key exchange gave different keys");
  const std::string sealed = crypto.seal(key_a, kNonce, "synthetic", "package");
  if (crypto.open(key_b, kNonce, sealed, "package") != std::optional<std::string>("synthetic")) {
    throw std::runtime_error("the sealed text did not open under the other key");
  }
}

// --- formats -------------------------------------------------------------------------------

std::string bootstrap_json(const Json& value) { return canonical_json_ascii(value); }

std::string bootstrap_base64(const Json& value, std::optional<std::size_t> exact, std::size_t limit) {
  if (!value.is_string()) throw bootstrap_error(kInvalid);
  const auto& text = value.get_ref<const std::string&>();
  // This bound is a cheap refusal before decoding: Base64 needs about 4/3 characters per byte, so
  // valid text for `limit` bytes never reaches `2 * limit` characters. For example, 32 bytes
  // encode to 44 characters, well under 64.
  if (text.size() > 2 * limit) throw bootstrap_error(kInvalid);
  const auto decoded = base64_decode(text);
  // Only the one canonical text of the bytes: no missing padding, line breaks, URL-safe
  // letters or stray bits in the last character.
  if (!decoded || base64_encode(*decoded) != text || decoded->size() > limit ||
      (exact && decoded->size() != *exact)) {
    throw bootstrap_error(kInvalid);
  }
  return *decoded;
}

bool is_bootstrap_host(std::string_view text) {
  const auto address = parse_ipv4(text);
  return address && (in_ipv4_network(*address, 0x0A000000, 8) || in_ipv4_network(*address, 0xAC100000, 12) ||
                     in_ipv4_network(*address, 0xC0A80000, 16));
}

ConnectionNumber parse_connection_number(const Json& value) {
  if (!value.is_string()) throw bootstrap_error(kInvalid);
  const auto& text = value.get_ref<const std::string&>();
  auto hex_digit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  auto decimal = [](char c) { return c >= '0' && c <= '9'; };
  // The expected shape is eight hex digits, a dash, four decimal digits, a dash and four decimal
  // digits, 18 characters in all. `isxdigit` accepts either case, unlike `is_lower_hex`.
  if (text.size() != 18 || text[8] != '-' || text[13] != '-' ||
      !std::all_of(text.begin(), text.begin() + 8, hex_digit) ||
      !std::all_of(text.begin() + 9, text.begin() + 13, decimal) ||
      !std::all_of(text.begin() + 14, text.end(), decimal)) {
    throw bootstrap_error(kInvalid);
  }
  const auto address = static_cast<std::uint32_t>(std::stoul(text.substr(0, 8), nullptr, 16));
  const std::string host = std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
                           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
  if (!is_bootstrap_host(host)) throw bootstrap_error(kInvalid);
  return {host, text.substr(9, 4) + text.substr(14, 4)};
}

std::string format_connection_number(std::string_view host, std::string_view password) {
  const auto address = parse_ipv4(host);
  if (!address || password.size() != 8) throw bootstrap_error(kInvalid);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (int shift = 28; shift >= 0; shift -= 4) out += kDigits[(*address >> shift) & 0xF];
  out.append("-").append(password.substr(0, 4)).append("-").append(password.substr(4));
  return out;
}

bool is_invitation_code(const Json& value) {
  if (!value.is_string()) return false;
  const auto& code = value.get_ref<const std::string&>();
  // The code must be at least six characters, so at least one character follows the "TVX1-"
  // prefix; its total length is capped at `kBootstrapMaxInnerCode`.
  if (code.size() < 6 || code.size() > kBootstrapMaxInnerCode || code.rfind("TVX1-", 0) != 0) return false;
  return std::all_of(code.begin() + 5, code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// --- derivations ---------------------------------------------------------------------------

Json bootstrap_context(const std::string& host, const std::string& pin, const std::string& client_nonce) {
  // Both peers must build this object identically: it feeds the SPAKE2 identities and the
  // transcript hash, so any difference in host, pin or nonce makes the derived keys disagree.
  return Json{{"protocol", std::string(kBootstrapDomain)},
              {"host", host},
              {"port", kPeerPort},
              {"tls_leaf_sha256", pin},
              {"client_nonce", client_nonce},
              {"role_a", "joining-client"},
              {"role_b", "inviting-server"}};
}

// The side letter separates the A and B identities while keeping the same canonical context in
// each.
std::string bootstrap_identity(const Json& context, char side) {
  return std::string(kBootstrapDomain) + "/" + side + "/" + bootstrap_json(context);
}

// The transcript hash covers the context, both PAKE messages as transmitted in Base64, the session
// id and the server nonce. It becomes the HKDF salt, and the three 32-byte keys differ only by
// their info label.
BootstrapKeys bootstrap_keys(const BootstrapCrypto& crypto, const std::string& shared, const Json& context,
                             const std::string& client_pake, const std::string& server_pake,
                             const std::string& session_id, const std::string& server_nonce) {
  BootstrapKeys keys;
  keys.transcript = sha256_raw(bootstrap_json(Json{{"context", context},
                                                   {"client_pake", client_pake},
                                                   {"server_pake", server_pake},
                                                   {"session_id", session_id},
                                                   {"server_nonce", server_nonce}}));
  const std::string label(kBootstrapDomain);
  keys.client_key = crypto.hkdf(shared, keys.transcript, label + "/client-confirm");
  keys.server_key = crypto.hkdf(shared, keys.transcript, label + "/server-confirm");
  keys.encryption_key = crypto.hkdf(shared, keys.transcript, label + "/invitation-encryption");
  return keys;
}

// The role string goes into the MAC message, so a client proof can never be accepted as a server
// proof even if the keys matched.
std::string bootstrap_proof(const std::string& key, std::string_view role, const std::string& transcript) {
  return hmac_sha256_raw(key, std::string(kBootstrapDomain) + "/" + std::string(role) + "/" + transcript);
}

// --- inviting PC ---------------------------------------------------------------------------

BootstrapServer::BootstrapServer(std::shared_ptr<Clock> clock, BootstrapServerOptions options)
    : clock_(std::move(clock)), options_(std::move(options)) {}

Json BootstrapServer::begin(const Json& code, const Json& host, const Json& pin) {
  // Called for its check only: it throws the 503 refusal before any invitation state changes when
  // the cryptography is missing.
  options_.load();
  if (!is_invitation_code(code) || !host.is_string() || !is_bootstrap_host(host.get_ref<const std::string&>()) ||
      !is_lower_hex(pin, 64)) {
    throw bootstrap_error(kInvalid);
  }
  char digits[9];
  // `randombytes_uniform` returns a value below 100,000,000, and `%08u` zero-pads it to exactly
  // eight digits; for example, 42 becomes "00000042". The ninth byte holds the terminator.
  std::snprintf(digits, sizeof digits, "%08u", static_cast<unsigned>(randombytes_uniform(100'000'000)));
  Invitation invitation;
  invitation.inner = code.get<std::string>();
  invitation.host = host.get<std::string>();
  invitation.pin = pin.get<std::string>();
  invitation.password = digits;
  sodium_memzero(digits, sizeof digits);
  try {
    // The password's share of the SPAKE2 work is computed once per invitation, before the lock is
    // taken, and is reused by every start attempt.
    invitation.derived = std::make_shared<const Spake2Password>(invitation.password);
  } catch (const std::runtime_error&) {
    throw bootstrap_error(kFailed);
  }
  std::lock_guard guard(mutex_);
  invitation.created = clock_->monotonic();
  invitation.deadline = invitation.created + kBootstrapTtlSeconds;
  // Replaces any earlier invitation, so its sessions, counters and used nonces are discarded with
  // it.
  invitation_ = std::move(invitation);
  state_ = "waiting";
  return Json{{"connection_number", format_connection_number(invitation_->host, invitation_->password)},
              {"expires_in_seconds", static_cast<std::int64_t>(kBootstrapTtlSeconds)},
              {"local_approval_still_required", true}};
}

// Must be called with `mutex_` held. The live window is [created, deadline), so a clock reading
// earlier than `created` also drops the invitation.
BootstrapServer::Invitation* BootstrapServer::current() {
  if (!invitation_) return nullptr;
  const double now = clock_->monotonic();
  if (now >= invitation_->created && now < invitation_->deadline) return &*invitation_;
  invitation_.reset();
  state_ = "expired";
  return nullptr;
}

Json BootstrapServer::status() {
  std::lock_guard guard(mutex_);
  const Invitation* invitation = current();
  if (invitation == nullptr) {
    return Json{{"active", false}, {"state", state_}, {"expires_in_seconds", 0}, {"attempts_remaining", 0}};
  }
  // Remaining seconds are rounded down and never negative, and attempts_remaining is clamped at
  // zero once the budget is spent.
  const double left = std::max(0.0, std::floor(invitation->deadline - clock_->monotonic()));
  return Json{{"active", true},
              {"state", "waiting"},
              {"expires_in_seconds", static_cast<std::int64_t>(left)},
              {"attempts_remaining", std::max(0, kBootstrapMaxAttempts - invitation->attempts)}};
}

Json BootstrapServer::cancel() {
  std::lock_guard guard(mutex_);
  invitation_.reset();
  state_ = "cancelled";
  // `status` locks the mutex again, which works only because `mutex_` is recursive; it reports
  // inactive with state "cancelled".
  return status();
}

BootstrapServer::Invitation& BootstrapServer::require_current(const std::string& source) {
  // Any request whose source is not a private address is refused before the invitation is
  // consulted.
  if (!is_bootstrap_host(source)) throw bootstrap_error(kInvalid);
  Invitation* invitation = current();
  if (invitation == nullptr) throw bootstrap_error(kUnavailable);
  return *invitation;
}

void BootstrapServer::preflight(const std::string& source) {
  std::lock_guard guard(mutex_);
  Invitation& invitation = require_current(source);
  // Counted before the body is read, so at most 20 requests per invitation reach the handlers,
  // whether or not they are valid.
  if (invitation.wire_requests >= kBootstrapMaxWireRequests) throw bootstrap_error(kLimit);
  ++invitation.wire_requests;
}

Json BootstrapServer::accept_start(const Json& body, const std::string& source) {
  std::lock_guard guard(mutex_);
  const BootstrapCrypto& crypto = options_.load();
  Invitation& invitation = require_current(source);
  // Counted before the body is looked at, so malformed starts use up the budget too.
  if (invitation.attempts >= kBootstrapMaxAttempts) throw bootstrap_error(kLimit);
  ++invitation.attempts;

  check_message(body, {"version", "client_nonce", "server_host", "server_tls_sha256", "pake_message"},
                kBootstrapRequestBytes);
  const Json& host = body["server_host"];
  if (!host.is_string() || !is_bootstrap_host(host.get_ref<const std::string&>()) ||
      !is_lower_hex(body["server_tls_sha256"], 64) || !is_lower_hex(body["client_nonce"], 64)) {
    throw bootstrap_error(kInvalid);
  }
  const std::string client_nonce = body["client_nonce"].get<std::string>();
  const Json context = bootstrap_context(host.get<std::string>(), body["server_tls_sha256"].get<std::string>(),
                                         client_nonce);
  const bool host_ok = host.get_ref<const std::string&>() == invitation.host;
  const bool pin_ok = constant_time_equal(body["server_tls_sha256"].get_ref<const std::string&>(), invitation.pin);
  // A host or pin mismatch is reported as FAILED rather than INVALID. The pin is compared in
  // constant time, and a client nonce is accepted at most once per invitation.
  if (!host_ok || !pin_ok || invitation.client_nonces.count(client_nonce) > 0) throw bootstrap_error(kFailed);
  // The nonce is recorded before the PAKE runs, so even an exchange that fails later uses it up.
  invitation.client_nonces.insert(client_nonce);

  const std::string client_pake = bootstrap_base64(body["pake_message"], kSpake2MessageBytes);
  std::string shared;
  std::string server_message;
  try {
    const Spake2 side = crypto.side_b(*invitation.derived, bootstrap_identity(context, 'A'),
                                      bootstrap_identity(context, 'B'), options_.scalar);
    server_message = side.message();
    // `finish` takes the client's PAKE message; any exception from the key work becomes a FAILED
    // refusal, so no detail leaks to the peer.
    shared = side.finish(client_pake);
  } catch (const std::exception&) {
    throw bootstrap_error(kFailed);
  }

  const std::string session_id = random_hex(16);
  const std::string server_nonce = random_hex(32);
  Json reply{{"version", 1},
             {"session_id", session_id},
             {"server_nonce", server_nonce},
             {"pake_message", base64_encode(server_message)}};
  BootstrapKeys keys;
  try {
    // The Base64 texts exactly as sent are hashed, matching what the joining side can reproduce
    // from the wire.
    keys = bootstrap_keys(crypto, shared, context, body["pake_message"].get<std::string>(),
                          reply["pake_message"].get<std::string>(), session_id, server_nonce);
  } catch (const std::runtime_error&) {
    sodium_memzero(shared.data(), shared.size());
    throw bootstrap_error(kFailed);
  }
  // The shared secret is wiped on both the error path and the success path once the three keys
  // exist.
  sodium_memzero(shared.data(), shared.size());
  // Checks the deadline again after the key work; if the invitation expired meanwhile, this throws
  // UNAVAILABLE and no session is stored.
  Invitation& still = require_current(source);
  still.sessions[session_id] = Session{keys.client_key, keys.server_key, keys.encryption_key,
                                       keys.transcript, source,         client_nonce};
  return reply;
}

Json BootstrapServer::accept_confirm(const Json& body, const std::string& source) {
  std::lock_guard guard(mutex_);
  const BootstrapCrypto& crypto = options_.load();
  Invitation& invitation = require_current(source);
  check_message(body, {"version", "session_id", "client_nonce", "confirmation"}, kBootstrapRequestBytes);
  if (!is_lower_hex(body["session_id"], 32) || !is_lower_hex(body["client_nonce"], 64)) {
    throw bootstrap_error(kInvalid);
  }
  // One confirm attempt per session, right or wrong.
  const auto found = invitation.sessions.find(body["session_id"].get<std::string>());
  if (found == invitation.sessions.end()) throw bootstrap_error(kFailed);
  // The session is moved out and erased before any check, so a wrong source, nonce or proof still
  // spends it.
  const Session session = std::move(found->second);
  invitation.sessions.erase(found);
  // Source and client nonce must match those recorded by the start that created this session.
  if (session.source != source || session.client_nonce != body["client_nonce"].get_ref<const std::string&>()) {
    throw bootstrap_error(kFailed);
  }
  const std::string confirmation = bootstrap_base64(body["confirmation"], 32);
  if (!constant_time_equal(confirmation, bootstrap_proof(session.client_key, "client", session.transcript))) {
    throw bootstrap_error(kFailed);
  }
  const std::string nonce = random_bytes(kGcmNonceBytes);
  std::string sealed;
  try {
    // The transcript is the associated data, so the ciphertext opens only for the peer that holds
    // this exchange's encryption key and transcript.
    sealed = crypto.seal(session.encryption_key, nonce,
                         bootstrap_json(Json{{"invitation_code", invitation.inner},
                                             {"server_host", invitation.host},
                                             {"server_tls_sha256", invitation.pin}}),
                         session.transcript);
  } catch (const std::runtime_error&) {
    throw bootstrap_error(kFailed);
  }
  Json reply{{"version", 1},
             {"session_id", body["session_id"]},
             {"nonce", base64_encode(nonce)},
             {"ciphertext", base64_encode(sealed)},
             {"server_confirmation", base64_encode(bootstrap_proof(session.server_key, "server", session.transcript))}};
  // Throws if the invitation expired during the sealing; otherwise the reply is returned and the
  // invitation is consumed.
  require_current(source);
  // Delivered at most once per invitation.
  invitation_.reset();
  state_ = "consumed";
  return reply;
}

BootstrapService bootstrap_service(std::shared_ptr<BootstrapServer> server) {
  BootstrapService service;
  service.preflight = [server](const std::string& source) { server->preflight(source); };
  // Any path other than the start path goes to the confirm handler. The lambdas share ownership of
  // the server, keeping it alive while the listener holds the service.
  service.handle = [server](const std::string& path, const Json& body, const std::string& source) {
    return path == kBootstrapStartPath ? server->accept_start(body, source) : server->accept_confirm(body, source);
  };
  return service;
}

}  // namespace talvex::peers
