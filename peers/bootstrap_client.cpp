// The joining PC's side of the bootstrap: the direct TLS transport and the exchange.
#include <algorithm>
#include <array>
#include <tuple>

#include "common/crypto.h"
#include "common/http_codec.h"
#include "peers/bootstrap_derivation.h"
#include "peers/peer_bootstrap.h"

namespace talvex::peers {

namespace {

// Keeps the part before any ';' parameter, trims spaces and tabs, and compares case-insensitively,
// so "application/json; charset=utf-8" passes and a missing header fails.
bool json_media_type(const http::ResponseHead& head) {
  const auto type = head.first("Content-Type");
  if (!type) return false;
  std::string media = type->substr(0, type->find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.erase(0, 1);
  return http::ascii_lower(media) == "application/json";
}

// Reads one reply: its head, then at most `cap` bytes of body (the announced length, or up to
// the close). Transport failures propagate to the caller's mapping.
std::pair<http::ResponseHead, std::string> read_reply(PeerConnection& connection, std::size_t cap) {
  std::string data;
  std::array<char, 16384> buffer{};
  for (;;) {
    // The whole buffer is reparsed after each read until the head is complete; a malformed head
    // ends the read with kFailed.
    auto parsed = http::parse_response_head(data);
    if (parsed.state == http::ParsedResponseHead::State::kFailed) throw bootstrap_error(kFailed);
    if (parsed.state == http::ParsedResponseHead::State::kComplete) {
      // Bytes read past the head already belong to the body.
      std::string body = data.substr(parsed.consumed);
      std::optional<std::size_t> announced;
      if (const auto length = parsed.head.first("Content-Length")) {
        // Digits only and at most 18 of them, so std::stoull cannot overflow; "", "+5" and "-1"
        // are refused.
        if (length->empty() || length->size() > 18 ||
            !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) {
          throw bootstrap_error(kFailed);
        }
        announced = std::stoull(*length);
      }
      // With Content-Length 100 and a cap of 65,537 the reader wants 100 bytes; without the header
      // it reads up to the cap or until the peer closes.
      const std::size_t want = announced ? std::min(*announced, cap) : cap;
      while (body.size() < want) {
        const std::size_t n = connection.read_some(buffer.data(), std::min(buffer.size(), want - body.size()));
        if (n == 0) {
          // A close before the announced length arrives is a failure; without an announced length,
          // the close simply ends the body.
          if (announced) throw bootstrap_error(kFailed);
          break;
        }
        body.append(buffer.data(), n);
      }
      // The head read may have pulled in more bytes than wanted, so the excess is cut off.
      if (body.size() > want) body.resize(want);
      return {std::move(parsed.head), std::move(body)};
    }
    const std::size_t n = connection.read_some(buffer.data(), buffer.size());
    // A close before the head is complete is always a failure.
    if (n == 0) throw bootstrap_error(kFailed);
    data.append(buffer.data(), n);
  }
}

}  // namespace

ClientFactory bootstrap_client_factory() {
  return [](const std::string& host, std::uint16_t port) {
    // Host and port pass straight through; every connection gets the bootstrap client time-out.
    return make_tls_connection(host, port, kBootstrapClientTimeout);
  };
}

BootstrapTransport::BootstrapTransport(const std::string& host, ClientFactory factory)
    : host_(host), factory_(std::move(factory)) {
  if (!is_bootstrap_host(host_)) throw bootstrap_error(kInvalid);
  connect();
}

void BootstrapTransport::connect() {
  std::unique_ptr<PeerConnection> connection;
  std::optional<std::string> der;
  try {
    // Errors other than BootstrapError from the factory, connect or certificate read all become
    // kFailed.
    connection = factory_(host_, static_cast<std::uint16_t>(kPeerPort));
    connection->connect();
    der = connection->peer_certificate_der();
  } catch (const BootstrapError&) {
    throw;
  } catch (const std::exception&) {
    throw bootstrap_error(kFailed);
  }
  // Without a certificate there is no fingerprint to pin, so the connection is dropped.
  if (!der || der->empty()) throw bootstrap_error(kFailed);
  const std::string fingerprint = sha256_hex(*der);
  // Compared on every connection, before a byte of the request is written.
  if (!fingerprint_.empty() && !constant_time_equal(fingerprint, fingerprint_)) {
    throw bootstrap_error(kCertificateChanged);
  }
  // Stored only after the comparison, so a changed certificate never replaces the pin.
  fingerprint_ = fingerprint;
  connection_ = std::move(connection);
}

Json BootstrapTransport::post(std::string_view path, const Json& body) {
  if (path != kBootstrapStartPath && path != kBootstrapConfirmPath) throw bootstrap_error(kInvalid);
  std::string text;
  try {
    text = bootstrap_json(body);
  } catch (const JsonWriteError&) {
    throw bootstrap_error(kInvalid);
  }
  // The limit is checked on the serialised text, after JSON writing errors have already become
  // kInvalid.
  if (text.size() > kBootstrapRequestBytes) throw bootstrap_error(kInvalid);
  // The first post reuses the constructor's connection; every later post reconnects and repeats
  // the certificate check.
  if (!connection_) connect();
  // One request per connection, so the next one shows its certificate again.
  const std::unique_ptr<PeerConnection> connection = std::move(connection_);
  http::ResponseHead head;
  std::string reply;
  try {
    connection->write_all("POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host_ + ":" +
                          std::to_string(kPeerPort) +
                          "\r\nContent-Type: application/json\r\nAccept: application/json\r\nContent-Length: " +
                          std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
    // Reading one byte past the limit lets an oversized body be refused below instead of being cut
    // to an acceptable size.
    std::tie(head, reply) = read_reply(*connection, kBootstrapMaxResponseBytes + 1);
  } catch (const BootstrapError&) {
    throw;
  } catch (const std::exception&) {
    throw bootstrap_error(kFailed);
  }
  // The inviting PC's own refusal is not passed on: the joining PC only learns it failed.
  if (head.status != 200 || !json_media_type(head)) throw bootstrap_error(kFailed);
  // A 200 with an empty or oversized body is kInvalid, unlike the status and media-type failures
  // above.
  if (reply.empty() || reply.size() > kBootstrapMaxResponseBytes) throw bootstrap_error(kInvalid);
  const auto parsed = try_parse_strict(reply);
  // The envelope must be exactly {"bootstrap": {...}}; the tests show duplicate keys and extra
  // members refused.
  if (!parsed || !parsed->is_object() || parsed->size() != 1 || !parsed->contains("bootstrap") ||
      !(*parsed)["bootstrap"].is_object()) {
    throw bootstrap_error(kInvalid);
  }
  return (*parsed)["bootstrap"];
}

Json bootstrap_exchange(const Json& connection_number, const Json& overlay_network,
                        const BootstrapClientOptions& options) {
  // Checked before the crypto is loaded or the number is parsed, so bad input never opens a
  // connection.
  if (!overlay_network.is_boolean()) throw bootstrap_error(kInvalid);
  // options.load may throw its own error, such as dependency unavailable, which passes through
  // unchanged.
  const BootstrapCrypto& crypto = options.load();
  const ConnectionNumber number = parse_connection_number(connection_number);
  try {
    BootstrapTransport transport(number.host, options.factory);
    const std::string pin = transport.fingerprint();
    const std::string client_nonce = hex_lower(random_bytes(32));
    // The context binds the host, the pinned fingerprint and the client nonce, so both sides
    // derive the same SPAKE2 identities only if they saw the same certificate.
    const Json context = bootstrap_context(number.host, pin, client_nonce);
    const Spake2 side = crypto.side_a(number.password, bootstrap_identity(context, 'A'),
                                      bootstrap_identity(context, 'B'), options.scalar);
    const Json start{{"version", 1},
                     {"client_nonce", client_nonce},
                     {"server_host", number.host},
                     {"server_tls_sha256", pin},
                     {"pake_message", base64_encode(side.message())}};
    const Json started = transport.post(kBootstrapStartPath, start);
    check_message(started, {"version", "session_id", "server_nonce", "pake_message"}, kBootstrapRequestBytes);
    // The session id must be 32 lowercase hex digits and the server nonce 64.
    if (!is_lower_hex(started["session_id"], 32) || !is_lower_hex(started["server_nonce"], 64)) {
      throw bootstrap_error(kInvalid);
    }
    const std::string server_pake = bootstrap_base64(started["pake_message"], kSpake2MessageBytes);
    std::string shared = side.finish(server_pake);
    // The keys bind the base64 text of both PAKE messages, the session id and the server nonce.
    const BootstrapKeys keys = bootstrap_keys(crypto, shared, context, start["pake_message"].get<std::string>(),
                                              started["pake_message"].get<std::string>(),
                                              started["session_id"].get<std::string>(),
                                              started["server_nonce"].get<std::string>());
    // The shared secret is zeroed once the keys exist.
    std::fill(shared.begin(), shared.end(), '\0');
    const Json confirm{{"version", 1},
                       {"session_id", started["session_id"]},
                       {"client_nonce", client_nonce},
                       {"confirmation", base64_encode(bootstrap_proof(keys.client_key, "client", keys.transcript))}};
    // This post reconnects, so the certificate is compared again before the confirmation is
    // written.
    const Json confirmed = transport.post(kBootstrapConfirmPath, confirm);
    transport.close();

    check_message(confirmed, {"version", "session_id", "nonce", "ciphertext", "server_confirmation"},
                  kBootstrapMaxResponseBytes);
    // The confirm reply must echo the session this exchange started.
    if (confirmed["session_id"] != started["session_id"]) throw bootstrap_error(kFailed);
    const std::string server_proof = bootstrap_base64(confirmed["server_confirmation"], 32);
    // The server's proof is checked in constant time before anything is decrypted.
    if (!constant_time_equal(server_proof, bootstrap_proof(keys.server_key, "server", keys.transcript))) {
      throw bootstrap_error(kFailed);
    }
    const std::string nonce = bootstrap_base64(confirmed["nonce"], kGcmNonceBytes);
    const std::string sealed = bootstrap_base64(confirmed["ciphertext"], std::nullopt);
    const auto plain = crypto.open(keys.encryption_key, nonce, sealed, keys.transcript);
    if (!plain || plain->empty() || plain->size() > kBootstrapMaxInnerCode + 512) throw bootstrap_error(kFailed);
    const auto payload = try_parse_strict(*plain);
    // The payload must restate the host and fingerprint this side pinned, and its code must have
    // the invitation shape.
    if (!payload || !payload->is_object() || payload->size() != 3 || !payload->contains("invitation_code") ||
        !payload->contains("server_host") || !payload->contains("server_tls_sha256") ||
        (*payload)["server_host"] != number.host || (*payload)["server_tls_sha256"] != pin ||
        !is_invitation_code((*payload)["invitation_code"])) {
      throw bootstrap_error(kFailed);
    }
    return Json{{"invitation_code", (*payload)["invitation_code"]},
                {"server_host", number.host},
                {"server_tls_sha256", pin}};
  } catch (const BootstrapError&) {
    throw;
  } catch (const std::exception&) {
    // A wrong password surfaces here as a failed SPAKE2 finish, proof or decryption.
    throw bootstrap_error(kFailed);
  }
}

}  // namespace talvex::peers
