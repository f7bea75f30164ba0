/*
 * Keeps the peer link's saved settings and the in-memory state that listener, client and pairing
 * code share. The constructor fills any missing options with platform services that open lazily,
 * then read_settings loads settings.json and check_settings validates and upgrades every member,
 * turning any failure into PEER_STORAGE_INVALID. Later changes go through save_settings, which
 * writes the file atomically before replacing the live copy, while prepare_identity creates or
 * verifies the TLS certificate and key stored beside it. Incoming requests are matched by token
 * digest and counted in per-peer rate windows. Connection notes and epochs feed list_peers and
 * client_snapshot.
 */
#include "peers/peer_link.h"
#include "peers/peer_link_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/crypto.h"
#include "common/files.h"
#include "common/http_codec.h"
#include "common/text.h"
#include "platform/current_user_protection.h"
#include "platform/data_protection.h"

namespace talvex::peers {
namespace {

// Every failure inside read_settings ends with kStorageInvalid, whichever check failed, so the
// caller sees a single code and message for a damaged file.
const char* const kStorageInvalid = "Peer settings are invalid; remote access remains disabled.";
const char* const kStorageFailed = "Peer settings could not be stored safely.";
const char* const kProtectFailed = "Windows could not protect the peer credential for this user.";
const char* const kOpenFailed = "Windows could not open the peer credential for this user.";
using internal::kUnauthorized;
const char* const kCertificateFailed = "The TLS certificate could not be prepared.";
const char* const kCertificateUnverified = "The stored TLS certificate could not be verified.";
const char* const kSettingsFile = "settings.json";
const char* const kCertificateFile = "certificate.pem";
const char* const kKeyFile = "private-key.pem";

// Internal signal thrown by check and by read_settings' inner catches; read_settings converts it
// into the PeerLinkError the caller sees.
struct StorageInvalid {};

// lstat examines the path itself rather than what it points to, so a symbolic link is detected
// even when its target is missing.
bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// True for a dangling link too, because the link itself exists; used where any file at the path
// must count as present.
bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Length must match exactly; with lower_only false, upper-case digits pass as well, so callers
// that need one form lower-case the text afterwards.
bool is_hex(std::string_view text, std::size_t size, bool lower_only) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [lower_only](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                  (!lower_only && c >= 'A' && c <= 'F');
         });
}

// Accepts upper- or lower-case; callers pass the value through lower() before storing it.
bool is_hex64(const Json& value) {
  return value.is_string() && is_hex(value.get_ref<const std::string&>(), 64, false);
}

std::string lower(std::string_view text) { return http::ascii_lower(text); }

// Has exactly the eight members check_settings requires: disabled, no bind address and no
// certificate block until the operator configures one.
Json default_settings() {
  return Json{{"version", 1},          {"enabled", false},           {"bind_ip", ""},
              {"port", kPeerPort},     {"overlay_network", false},   {"certificate", nullptr},
              {"incoming", Json::object()}, {"outgoing", Json::object()}};
}

// Used by check_settings and read_settings so that any failed condition unwinds to read_settings'
// single conversion point.
void check(bool ok) {
  if (!ok) throw StorageInvalid{};
}

// An id is the prefix plus exactly 32 lower-case hex digits, e.g. "peer-" plus 32 digits gives 37
// characters; upper-case digits are refused here.
bool valid_id(const std::string& id, std::string_view prefix) {
  return id.size() == prefix.size() + 32 && id.compare(0, prefix.size(), prefix) == 0 &&
         is_hex(std::string_view(id).substr(prefix.size()), 32, true);
}

// Checks `settings` in place, filling the members that older files may lack.
void check_settings(Json& settings) {
  check(settings.is_object());
  // Must come before the member count check: a file without overlay_network has seven members and
  // would otherwise fail the size test.
  if (!settings.contains("overlay_network")) settings["overlay_network"] = false;
  // Exactly eight members, so an unknown extra key makes the file invalid rather than being
  // ignored.
  check(settings.size() == 8);
  for (const char* member : {"version", "enabled", "bind_ip", "port", "overlay_network", "certificate",
                             "incoming", "outgoing"}) {
    check(settings.contains(member));
  }
  // The boolean test is needed because json_as_int64 could otherwise accept true as 1.
  check(json_as_int64(settings["version"]) == 1 && !settings["version"].is_boolean());
  check(settings["enabled"].is_boolean() && settings["overlay_network"].is_boolean());
  check(json_as_int64(settings["port"]) == kPeerPort && !settings["port"].is_boolean());
  check(settings["incoming"].is_object() && settings["incoming"].size() <= kMaxPeers);
  check(settings["outgoing"].is_object() && settings["outgoing"].size() <= kMaxPeers);
  check(settings["bind_ip"].is_string());
  if (!settings["bind_ip"].get_ref<const std::string&>().empty()) {
    // The return value is discarded; the call validates, throwing PeerLinkError, which
    // read_settings also maps to PEER_STORAGE_INVALID.
    PeerLink::private_ipv4(settings["bind_ip"], settings["overlay_network"]);
  }
  const Json& certificate = settings["certificate"];
  if (!certificate.is_null()) {
    check(certificate.is_object() && certificate.contains("sha256") &&
          certificate.contains("password_ciphertext"));
    // Stores the normalised lower-case fingerprint back in place of the saved one, so later
    // constant-time comparisons see one form.
    settings["certificate"]["sha256"] = PeerLink::certificate_pin(certificate["sha256"]);
    check(certificate["password_ciphertext"].is_string());
  }
  for (auto& [id, record] : settings["outgoing"].items()) {
    check(valid_id(id, "peer-") && record.is_object());
    // Older outgoing records lack these two members; they get the defaults before the type checks
    // below.
    if (!record.contains("overlay_network")) record["overlay_network"] = false;
    if (!record.contains("address_revision")) record["address_revision"] = 1;
    check(record["overlay_network"].is_boolean());
    // Revisions start at 1; the upper bound is kMaxAddressRevision.
    PeerLink::_integer(record["address_revision"], "address_revision", 1, kMaxAddressRevision);
    check(record.contains("name") && record.contains("host") && record.contains("cert_sha256") &&
          record.contains("port") && record.contains("token_ciphertext"));
    PeerLink::_name(record["name"], "name", 80);
    PeerLink::private_ipv4(record["host"], record["overlay_network"]);
    record["cert_sha256"] = PeerLink::certificate_pin(record["cert_sha256"]);
    check(json_as_int64(record["port"]) == kPeerPort && !record["port"].is_boolean());
    check(record["token_ciphertext"].is_string());
  }
  for (auto& [id, record] : settings["incoming"].items()) {
    check(valid_id(id, "incoming-") && record.is_object());
    check(record.contains("name") && record.contains("token_hash") && record.contains("published"));
    PeerLink::_name(record["name"], "name", 80);
    const Json& hash = record["token_hash"];
    check(is_hex64(hash));
    // Normalised to lower case so the digest comparison in authenticate_request, which uses
    // lower-case sha256_hex output, can match.
    record["token_hash"] = lower(hash.get<std::string>());
    if (record.contains("token_ciphertext")) check(record["token_ciphertext"].is_string());
    Json& published = record["published"];
    check(published.is_object() && published.size() <= kMaxPublishedRooms);
    for (auto& [room, publication] : published.items()) {
      // The older form stored just the string "peer_public"; it is upgraded to the object form
      // with messages disallowed.
      if (publication == "peer_public") {
        publication = Json{{"export_actor", "peer_public"}, {"allow_messages", false}};
      }
      // value() gives null when export_actor is missing, which then fails the comparison instead
      // of throwing.
      check(publication.is_object() && publication.value("export_actor", Json()) == "peer_public" &&
            publication.contains("allow_messages") && publication["allow_messages"].is_boolean());
    }
  }
}

}  // namespace

namespace internal {
// Checks shape only: 32 to 128 characters drawn from letters, digits, underscore and hyphen. Any
// token outside this range is refused before hashing or lookup.
bool token_shape(std::string_view token) {
  if (token.size() < 32 || token.size() > 128) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}
}  // namespace internal

std::string new_peer_token() { return new_token(); }
std::string new_incoming_peer_id() { return "incoming-" + new_uuid_hex(); }
std::string new_outgoing_peer_id() { return "peer-" + new_uuid_hex(); }

PeerLink::PeerLink(std::filesystem::path folder, ExportCallback export_room, PeerLinkOptions options)
    : folder_(std::move(folder)), export_room_(std::move(export_room)), options_(std::move(options)) {
  // Each missing option gets a default, so later code calls options_ members without null checks.
  if (!options_.clock) options_.clock = SystemClock::instance();
  if (!options_.certificate_factory) options_.certificate_factory = create_certificate;
  if (!options_.seal || !options_.unseal) {
    // Opened on first use: construction must not create the simulated PC's folder.
    auto protection = std::make_shared<std::shared_ptr<platform::DataProtection>>();
    auto mutex = std::make_shared<std::mutex>();
    auto get = [protection, mutex]() {
      std::lock_guard guard(*mutex);
      // The mutex keeps two first calls on different threads from both opening the protection.
      if (!*protection) *protection = platform::open_data_protection();
      return protection->get();
    };
    if (!options_.seal) {
      options_.seal = [get](std::string_view bytes) { return platform::current_user_seal(get(), bytes); };
    }
    if (!options_.unseal) {
      options_.unseal = [get](std::string_view blob) { return platform::current_user_open(get(), blob); };
    }
  }
  if (!options_.network_guard || !options_.worker_factory) {
    // Opened at the first query: nothing runs before the operator saves a configuration.
    auto services = std::make_shared<std::optional<NetworkServices>>();
    auto mutex = std::make_shared<std::mutex>();
    auto get = [services, mutex]() {
      std::lock_guard guard(*mutex);
      // The process and network query APIs are opened together once and copied out to each caller
      // under the mutex.
      if (!*services) *services = NetworkServices{platform::open_process_api(), platform::open_network_query_api()};
      return **services;
    };
    if (!options_.network_guard) {
      // Captures the clock already chosen above, which is why the clock default must be set before
      // this block.
      options_.network_guard = [get, clock = options_.clock](const std::string& bind_ip, bool overlay,
                                                             NetworkQuerySource& worker, std::int64_t generation,
                                                             bool listener_closed) {
        return guard_bind_network(get(), bind_ip, overlay, *clock, &worker, generation, listener_closed);
      };
    }
    if (!options_.worker_factory) {
      options_.worker_factory = [get]() -> std::unique_ptr<NetworkQuerySource> {
        const NetworkServices services = get();
        // This factory always uses the system clock, not options_.clock.
        return std::make_unique<NetworkQueryWorker>(services.processes, SystemClock::instance(), services.platform);
      };
    }
  }
  // Last, because the defaults above must be in place; a damaged file makes the constructor throw,
  // and the file is left unchanged.
  read_settings();
}

void PeerLink::read_settings() {
  const auto path = folder_ / kSettingsFile;
  // An absent file is not an error: the link starts from the defaults and writes nothing.
  if (!exists_no_follow(path)) {
    settings_ = default_settings();
    return;
  }
  try {
    // A link is refused before anything is read through it.
    check(!is_link(path));
    std::optional<std::string> bytes;
    try {
      // Reads at most kMaxSettingsBytes; the nullopt this returns is refused by the check just
      // below, and read exceptions become StorageInvalid.
      bytes = read_file_capped(path, kMaxSettingsBytes);
    } catch (const std::exception&) {
      throw StorageInvalid{};
    }
    check(bytes.has_value());
    Json settings;
    try {
      // parse_strict's error is turned into StorageInvalid so the outer handler treats it like any
      // other validation failure.
      settings = parse_strict(*bytes);
    } catch (const JsonParseError&) {
      throw StorageInvalid{};
    }
    check_settings(settings);
    settings_ = std::move(settings);
  } catch (const StorageInvalid&) {
    throw PeerLinkError("PEER_STORAGE_INVALID", kStorageInvalid, 400);
  } catch (const PeerLinkError&) {
    throw PeerLinkError("PEER_STORAGE_INVALID", kStorageInvalid, 400);
  } catch (const nlohmann::json::exception&) {
    throw PeerLinkError("PEER_STORAGE_INVALID", kStorageInvalid, 400);
  }
}

std::string PeerLink::private_ipv4(const Json& value, const Json& overlay_network) {
  // A missing member arrives as null here and is refused; callers must send true or false.
  if (!overlay_network.is_boolean()) {
    throw PeerLinkError("PEER_INVALID_ARGUMENT", "overlay_network must be an explicit boolean.", 400);
  }
  std::optional<std::uint32_t> address;
  if (value.is_string()) address = parse_ipv4(value.get_ref<const std::string&>());
  const bool allowed =
      address && (in_ipv4_network(*address, 0x0A000000, 8) || in_ipv4_network(*address, 0xAC100000, 12) ||
                  in_ipv4_network(*address, 0xC0A80000, 16) ||
                  (overlay_network.get<bool>() && in_ipv4_network(*address, 0x64400000, 10)));
  if (!allowed) {
    throw PeerLinkError("PEER_INVALID_ADDRESS",
                        "Use an RFC1918 IPv4 literal, or explicitly allow the 100.64.0.0/10 VPN range. "
                        "Public addresses, hostnames and wildcards are unavailable.",
                        400);
  }
  return value.get<std::string>();
}

// Returns the fingerprint in lower case, so "AB…" and "ab…" pin the same certificate.
std::string PeerLink::certificate_pin(const Json& value) {
  if (!is_hex64(value)) {
    throw PeerLinkError("PEER_INVALID_PIN", "A 64-digit SHA-256 certificate fingerprint is required.", 400);
  }
  return lower(value.get<std::string>());
}

// A text_rule failure and a DEL character both produce the same PEER_INVALID_ARGUMENT message.
std::string PeerLink::_name(const Json& value, std::string_view label, std::size_t maximum) {
  try {
    std::string text = text_rule(value, label, maximum);
    if (text.find('\x7f') == std::string::npos) return text;
  } catch (const BrokerError&) {
  }
  throw PeerLinkError("PEER_INVALID_ARGUMENT",
                      std::string(label) + " must be a nonempty string without control characters.", 400);
}

std::int64_t PeerLink::_integer(const Json& value, std::string_view label, std::int64_t low,
                                std::int64_t high) {
  try {
    // integer_rule's BrokerError is translated into the peer link's own error type and code.
    return integer_rule(value, label, low, high);
  } catch (const BrokerError&) {
    throw PeerLinkError("PEER_INVALID_ARGUMENT",
                        std::string(label) + " is outside the supported integer range.", 400);
  }
}

std::string PeerLink::_token(const Json& value) {
  // Requires a string of the shape token_shape accepts; otherwise PEER_INVALID_TOKEN.
  if (!value.is_string() || !internal::token_shape(value.get_ref<const std::string&>())) {
    throw PeerLinkError("PEER_INVALID_TOKEN", "A separate peer pairing token is required.", 400);
  }
  return value.get<std::string>();
}

void PeerLink::attach_pairing(const std::shared_ptr<PairingHandler>& handler) {
  std::lock_guard guard(lock_);
  // An expired weak pointer means the previous owner is gone, so a new handler may attach without
  // an explicit detach.
  if (!pairing_.expired()) {
    throw PeerLinkError("PEER_PAIRING_ACTIVE", "A connection coordinator is already attached.", 400);
  }
  pairing_ = handler;
}

void PeerLink::detach_pairing(const PairingHandler* handler) {
  std::lock_guard guard(lock_);
  // Only the currently attached handler clears the slot; a stale or foreign pointer leaves it
  // untouched.
  if (pairing_.lock().get() == handler) pairing_.reset();
}

std::shared_ptr<PairingHandler> PeerLink::pairing() {
  std::lock_guard guard(lock_);
  // Null once the owner has released the handler.
  return pairing_.lock();
}

std::string PeerLink::authenticate_request(std::string_view token) {
  // Refused before any record is looked at.
  if (!internal::token_shape(token)) throw PeerLinkError("PEER_UNAUTHORIZED", kUnauthorized, 401);
  // Hashed before the lock is taken, so the lock is not held during hashing; records store only
  // this digest.
  const std::string digest = sha256_hex(token);
  std::lock_guard guard(lock_);
  // Checked after the shape test, so a malformed token gets 401 even while the listener is
  // stopped.
  if (!listener_running_) {
    throw PeerLinkError("PEER_NOT_CONNECTED", "The peer read channel is disabled or not configured.", 503);
  }
  std::optional<std::string> peer_id;
  for (const auto& [id, record] : settings_["incoming"].items()) {
    // Every record is compared, so the time does not tell which one matched.
    if (constant_time_equal(digest, record["token_hash"].get_ref<const std::string&>()) && !peer_id) {
      peer_id = id;
    }
  }
  if (!peer_id) throw PeerLinkError("PEER_UNAUTHORIZED", kUnauthorized, 401);
  const double now = options_.clock->now();
  // A new peer gets a window opened now with a zero count.
  auto [it, fresh] = windows_.try_emplace(*peer_id, Window{now, 0});
  Window& window = it->second;
  // The window resets after kRateWindowSeconds or when the clock moved backwards. With a limit of
  // 120 in 60 s, a window opened at t=100 allows 120 requests until t=160, refuses the 121st, and
  // reopens at t=160.
  if (!fresh && (now - window.start >= kRateWindowSeconds || now < window.start)) window = Window{now, 0};
  // The count rises only after this test, so refused requests do not extend the limit.
  if (window.count >= kRateLimit) {
    throw PeerLinkError("PEER_RATE_LIMIT", "Peer request limit reached; wait before querying again.", 429);
  }
  ++window.count;
  return *peer_id;
}

Json PeerLink::list_peers() {
  std::lock_guard guard(lock_);
  const Json& saved = settings_;
  Json incoming = Json::array();
  for (const auto& [id, record] : saved["incoming"].items()) {
    std::vector<std::string> published;
    std::vector<std::string> messages;
    for (const auto& [room, publication] : record["published"].items()) {
      published.push_back(room);
      if (publication["allow_messages"].get<bool>()) messages.push_back(room);
    }
    // Room order in the map is not relied on; the lists are sorted for a stable status record.
    std::sort(published.begin(), published.end());
    std::sort(messages.begin(), messages.end());
    incoming.push_back(Json{{"peer_id", id}, {"name", record["name"]}, {"published_rooms", published},
                            {"message_rooms", messages}});
  }
  Json outgoing = Json::array();
  for (const auto& [id, record] : saved["outgoing"].items()) {
    Json entry{{"peer_id", id},
               {"name", record["name"]},
               {"host", record["host"]},
               {"port", kPeerPort},
               {"overlay_network", record["overlay_network"]},
               {"address_revision", record["address_revision"]},
               {"cert_sha256", record["cert_sha256"]},
               {"connected", false}};
    // Peers never contacted have no connection entry and report connected false with no
    // timestamps.
    if (auto c = connections_.find(id); c != connections_.end()) {
      entry["connected"] = c->second.connected;
      if (c->second.last_success_at) entry["last_success_at"] = *c->second.last_success_at;
      if (c->second.last_error) entry["last_error"] = *c->second.last_error;
    }
    outgoing.push_back(std::move(entry));
  }
  const Json& certificate = saved["certificate"];
  return Json{{"configured", saved["enabled"]},
              {"enabled", listener_running_},
              {"listening", listener_running_ && saved["enabled"].get<bool>()},
              {"connection_epoch", connection_epoch_},
              {"network_generation", network_generation_},
              {"listener_error", listener_error_ ? Json(*listener_error_) : Json()},
              {"startup_retry", recovery_view_locked(false)},
              {"network_recovery", recovery_view_locked(true)},
              {"network_observation", network_observation_},
              {"last_network_check", last_check_},
              {"network_guard_scope", "listener_start_and_explicit_or_periodic_recheck"},
              {"export_scope", "recipient_all_only"},
              {"direct_messages_shared", false},
              {"remote_messages_are_data_only", true},
              {"bind_ip", saved["bind_ip"]},
              {"overlay_network", saved["overlay_network"]},
              {"port", kPeerPort},
              {"cert_sha256", certificate.is_null() ? Json() : certificate["sha256"]},
              {"incoming", std::move(incoming)},
              {"outgoing", std::move(outgoing)}};
}

std::string PeerLink::_seal(std::string_view bytes) {
  try {
    // The sealed blob is stored as base64 text; any failure of the seal function becomes
    // PEER_CREDENTIAL_UNAVAILABLE.
    return base64_encode(options_.seal(bytes));
  } catch (const std::exception&) {
    throw PeerLinkError("PEER_CREDENTIAL_UNAVAILABLE", kProtectFailed, 400);
  }
}

std::string PeerLink::_open(std::string_view text) {
  // Invalid base64 and an unseal failure give the same error.
  const auto blob = base64_decode(text);
  if (!blob) throw PeerLinkError("PEER_CREDENTIAL_UNAVAILABLE", kOpenFailed, 400);
  try {
    return options_.unseal(*blob);
  } catch (const std::exception&) {
    throw PeerLinkError("PEER_CREDENTIAL_UNAVAILABLE", kOpenFailed, 400);
  }
}

void PeerLink::_write(const std::filesystem::path& target, std::string_view bytes) {
  try {
    // The folder is created here, on the first write, which is why construction creates nothing.
    std::filesystem::create_directories(folder_);
    // Refuses writing through a symbolic link at the target; all failures become
    // PEER_STORAGE_FAILED.
    if (is_link(target)) throw std::runtime_error("linked target");
    AtomicWriteOptions write;
    write.temp_prefix = ".pending-";
    write.temp_suffix = "";
    write.mode = 0600;
    write.sync = true;  // the folder is synced too: a rename is durable only then
    atomic_write(target, bytes, write);
  } catch (const std::exception&) {
    throw PeerLinkError("PEER_STORAGE_FAILED", kStorageFailed, 400);
  }
}

Json PeerLink::settings_copy() {
  std::lock_guard guard(lock_);
  return settings_;
}

void PeerLink::save_settings(Json settings) {
  std::lock_guard guard(lock_);
  std::string bytes;
  try {
    // Serialised before anything changes, so invalid JSON leaves both the file and the live
    // settings untouched.
    bytes = compact_json(settings);
  } catch (const JsonWriteError&) {
    throw PeerLinkError("PEER_INVALID_DATA", "The library data is not valid bounded JSON.", 400);
  }
  if (bytes.size() > kMaxSettingsBytes) {
    throw PeerLinkError("PEER_STORAGE_LIMIT", "The peer configuration limit was reached.", 400);
  }
  // Written first and adopted only after a successful write, so a failed write keeps the previous
  // live settings.
  _write(folder_ / kSettingsFile, bytes);
  settings_ = std::move(settings);
}

std::string PeerLink::prepare_identity(Json& settings, const std::string& bind_ip) {
  std::lock_guard guard(lock_);
  const auto certificate_path = folder_ / kCertificateFile;
  const auto key_path = folder_ / kKeyFile;
  if (settings["certificate"].is_null()) {
    // With no certificate block saved, any leftover certificate or key file, even a dangling link,
    // is refused rather than overwritten.
    if (exists_no_follow(certificate_path) || exists_no_follow(key_path)) {
      throw PeerLinkError("PEER_CERTIFICATE_INVALID",
                          "Existing certificate files require explicit repair before remote access.", 400);
    }
    CertificateMaterial material;
    try {
      material = options_.certificate_factory(bind_ip);
    } catch (const PeerLinkError&) {
      // The factory's own PeerLinkError, such as PEER_NOT_SUPPORTED, passes through with its code.
      throw;
    } catch (const std::exception&) {
      throw PeerLinkError("PEER_CERTIFICATE_INVALID", kCertificateFailed, 400);
    }
    const auto fingerprint = certificate_fingerprint(material.certificate_pem);
    if (!fingerprint) throw PeerLinkError("PEER_CERTIFICATE_INVALID", kCertificateFailed, 400);
    // Sealed before any file is written, so a sealing failure leaves no key or certificate on
    // disk.
    const std::string sealed = _seal(material.password);
    _write(key_path, material.key_pem);
    _write(certificate_path, material.certificate_pem);
    Json updated = settings;
    updated["certificate"] = Json{{"sha256", *fingerprint}, {"password_ciphertext", sealed}};
    // save_settings takes the same recursive lock again; the caller's `settings` is replaced only
    // after the save succeeds.
    save_settings(updated);
    settings = std::move(updated);
    return material.password;
  }
  const Json& saved = settings["certificate"];
  struct stat key_stat {};
  // The key must be a regular file; a link or any other type fails verification.
  const bool key_regular = ::lstat(key_path.c_str(), &key_stat) == 0 && S_ISREG(key_stat.st_mode);
  std::optional<std::string> pem;
  if (!is_link(certificate_path) && key_regular) {
    try {
      // Read errors leave pem empty, which then fails verification below.
      pem = read_file_capped(certificate_path, kMaxSettingsBytes);
    } catch (const std::exception&) {
      pem.reset();
    }
  }
  // A certificate with any byte of 128 or above is treated as unreadable and never fingerprinted.
  const bool ascii = pem && std::all_of(pem->begin(), pem->end(),
                                        [](char c) { return static_cast<unsigned char>(c) < 128; });
  const auto fingerprint = ascii ? certificate_fingerprint(*pem) : std::nullopt;
  // The certificate on disk must match the saved pin; only then is the key password unsealed and
  // returned.
  if (!fingerprint || !constant_time_equal(*fingerprint, saved["sha256"].get_ref<const std::string&>())) {
    throw PeerLinkError("PEER_CERTIFICATE_INVALID", kCertificateUnverified, 400);
  }
  return _open(saved["password_ciphertext"].get_ref<const std::string&>());
}

void PeerLink::listener_started() {
  std::lock_guard guard(lock_);
  listener_running_ = true;
  // Bumping the epoch on each start and detach makes earlier SettingsSnapshot and client fence
  // values differ from later ones.
  ++connection_epoch_;
}

void PeerLink::listener_detached() {
  std::lock_guard guard(lock_);
  listener_running_ = false;
  ++connection_epoch_;
}

void PeerLink::note_connection_success(const std::string& peer_id) {
  std::lock_guard guard(lock_);
  // operator[] creates the entry on first note, so any peer id, even an unsaved one, gets a
  // record.
  auto& state = connections_[peer_id];
  state.connected = true;
  state.last_success_at = options_.clock->now();
  // A success clears the previous error; a failure below keeps last_success_at.
  state.last_error.reset();
}

void PeerLink::note_connection_failure(const std::string& peer_id, const std::string& code) {
  std::lock_guard guard(lock_);
  auto& state = connections_[peer_id];
  state.connected = false;
  state.last_error = code;
}

PeerLink::ClientSnapshot PeerLink::client_snapshot(const std::string& peer_id) {
  std::lock_guard guard(lock_);
  ClientSnapshot snapshot;
  snapshot.listening = listener_running_;
  // The client compares this value before and after its traffic; a listener start or detach, or an
  // address change that moves address_epoch_, changes it.
  snapshot.fence = connection_epoch_ - address_epoch_;
  const Json& outgoing = settings_["outgoing"];
  // record stays empty when no outgoing peer has this id.
  if (auto it = outgoing.find(peer_id); it != outgoing.end()) snapshot.record = *it;
  return snapshot;
}

bool PeerLink::listener_running() {
  std::lock_guard guard(lock_);
  return listener_running_;
}

std::string PeerLink::saved_bind_ip() {
  std::lock_guard guard(lock_);
  // Throws if bind_ip is not a string; check_settings guarantees one for loaded settings.
  return settings_["bind_ip"].get<std::string>();
}

}  // namespace talvex::peers
