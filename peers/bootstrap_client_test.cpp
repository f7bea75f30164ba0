/*
 * Tests bootstrap_exchange and BootstrapTransport against a BootstrapListener over loopback TLS.
 * ScriptedServer instances answer every request with one fixed reply. Each test checks the error
 * code or result, and where it matters also the listener's connection count and the server's
 * invitation status. The cases cover success, wrong passwords, attempt limits, a swapped
 * certificate, refused input, an unreachable port and malformed replies.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.h"
#include "peers/bootstrap_test_support.h"
#include "peers/peer_bootstrap.h"
#include "peers/peer_test_support.h"

namespace talvex::peers {
namespace {

namespace fs = std::filesystem;

// Changes only the last character, so the number still parses: "…5678" becomes "…5670" and "…5670"
// becomes "…5671".
std::string wrong_password(const std::string& number) {
  std::string changed = number;
  changed.back() = changed.back() == '0' ? '1' : '0';
  return changed;
}

// A second identity for the same address: what a relaying PC would present.
struct OtherCertificate {
  // A fresh certificate for the same host gives a fingerprint that differs from the listener's.
  TestTempFolder temp{"peer-bootstrap-other"};
  CertificateMaterial material = create_certificate(kInvitingHost);
  fs::path certificate = temp.path() / "certificate.pem";
  fs::path key = temp.path() / "key.pem";
  OtherCertificate() {
    std::ofstream(certificate) << material.certificate_pem;
    std::ofstream(key) << material.key_pem;
  }
};

TEST(BootstrapExchange, CarriesTheCodeOverLoopbackTls) {
  BootstrapListener l;
  const std::string number = l.begin("TVX1-carried_Code-42");
  BootstrapClientOptions options;
  options.factory = l.factory();
  const Json result = bootstrap_exchange(number, false, options);
  EXPECT_EQ(result, (Json{{"invitation_code", "TVX1-carried_Code-42"},
                          {"server_host", kInvitingHost},
                          {"server_tls_sha256", l.pin}}));
  // One connection per request, the first also the one that learnt the certificate.
  EXPECT_EQ(l.connections, 2);
  // A successful exchange consumes the invitation.
  EXPECT_EQ(l.server->status()["state"], "consumed");
  // Typing the number again finds nothing to carry.
  expect_code([&] { bootstrap_exchange(number, true, options); }, "PEER_BOOTSTRAP_FAILED");
}

TEST(BootstrapExchange, WrongPasswordFailsOnBothSidesAndLeavesTheInvitationUsable) {
  BootstrapListener l;
  const std::string number = l.begin();
  BootstrapClientOptions options;
  options.factory = l.factory();
  expect_code([&] { bootstrap_exchange(wrong_password(number), false, options); }, "PEER_BOOTSTRAP_FAILED", 400,
              "The pairing exchange could not be verified.");
  EXPECT_EQ(l.connections, 2);  // the confirm was sent and refused
  // One failed confirmation costs one attempt, and the invitation keeps waiting, as the next line
  // shows.
  EXPECT_EQ(l.server->status(),
            (Json{{"active", true}, {"state", "waiting"}, {"expires_in_seconds", 600}, {"attempts_remaining", 4}}));
  EXPECT_EQ(bootstrap_exchange(number, false, options)["invitation_code"], "TVX1-bootstrap-test_code");
}

TEST(BootstrapExchange, NeverPassesOnTheInvitingPcsRefusal) {
  BootstrapListener l;
  const std::string number = l.begin();
  BootstrapClientOptions options;
  options.factory = l.factory();
  // Five wrong tries exhaust the attempts.
  for (int i = 0; i < 5; ++i) {
    expect_code([&] { bootstrap_exchange(wrong_password(number), false, options); }, "PEER_BOOTSTRAP_FAILED");
  }
  // The listener now answers 429 PEER_BOOTSTRAP_LIMIT; the joining PC only learns it failed.
  expect_code([&] { bootstrap_exchange(number, false, options); }, "PEER_BOOTSTRAP_FAILED", 400);
  // A cancelled invitation yields the same generic failure on the joining side.
  l.server->cancel();
  expect_code([&] { bootstrap_exchange(number, false, options); }, "PEER_BOOTSTRAP_FAILED", 400);
}

TEST(BootstrapExchange, CertificateSwappedBeforeTheConfirmSendsNothing) {
  BootstrapListener l;
  OtherCertificate other;
  ScriptedServer relay(other.certificate, other.key, other.material.password,
                       [](const std::string&) { return std::string("HTTP/1.1 500 X\r\nContent-Length: 0\r\n\r\n"); });
  const std::string number = l.begin();
  int calls = 0;
  BootstrapClientOptions options;
  // The first connection reaches the real listener and learns its certificate; the second, made
  // for the confirm, reaches the relay.
  options.factory = [&](const std::string&, std::uint16_t) {
    return make_tls_connection("127.0.0.1", ++calls == 1 ? l.listener->port() : relay.port(), kBootstrapClientTimeout);
  };
  expect_code([&] { bootstrap_exchange(number, false, options); }, "PEER_BOOTSTRAP_CERTIFICATE_CHANGED", 409,
              "The pairing certificate changed; no pairing data was sent.");
  EXPECT_EQ(calls, 2);
  // The mismatch is caught at connect, before the confirm is written.
  EXPECT_EQ(relay.requests(), 0);
  // The start went through; its session waits for a confirm that never came.
  EXPECT_EQ(l.server->status()["attempts_remaining"], 4);
}

TEST(BootstrapExchange, RefusesBadInputBeforeConnecting) {
  BootstrapListener l;
  l.begin();
  BootstrapClientOptions options;
  options.factory = l.factory();
  // A string instead of a boolean, a null overlay flag, two hosts the bootstrap refuses, and a
  // number missing its second dash.
  const std::vector<std::pair<Json, Json>> refused{
      {"0A000001-1234-5678", "false"},
      {"0A000001-1234-5678", nullptr},
      {"64400001-1234-5678", false},  // 100.64.0.1
      {"08080808-1234-5678", true},
      {"0A000001-12345678", false},
  };
  for (const auto& [number, overlay] : refused) {
    expect_code([&, &number = number, &overlay = overlay] { bootstrap_exchange(number, overlay, options); }, "PEER_BOOTSTRAP_INVALID");
  }
  // All of these fail before the factory is called.
  EXPECT_EQ(l.connections, 0);
  // A failing crypto loader surfaces its own code and still opens no connection.
  options.load = []() -> const BootstrapCrypto& { throw bootstrap_error("PEER_BOOTSTRAP_DEPENDENCY_UNAVAILABLE"); };
  expect_code([&] { bootstrap_exchange("0A000001-1234-5678", false, options); },
              "PEER_BOOTSTRAP_DEPENDENCY_UNAVAILABLE", 503);
  EXPECT_EQ(l.connections, 0);
}

TEST(BootstrapExchange, UnreachableHostFails) {
  BootstrapListener l;
  const std::string number = l.begin();
  // The port is kept after closing, so connections to it are refused.
  std::uint16_t closed = l.listener->port();
  l.listener->close();
  BootstrapClientOptions options;
  options.factory = l.factory(closed);
  expect_code([&] { bootstrap_exchange(number, false, options); }, "PEER_BOOTSTRAP_FAILED");
}

TEST(BootstrapTransport, RefusesWhatItMustNotSend) {
  BootstrapListener l;
  l.begin();
  expect_code([&] { BootstrapTransport("100.64.0.1", l.factory()); }, "PEER_BOOTSTRAP_INVALID");
  expect_code([&] { BootstrapTransport("10.99.0.01", l.factory()); }, "PEER_BOOTSTRAP_INVALID");
  EXPECT_EQ(l.connections, 0);
  BootstrapTransport transport(kInvitingHost, l.factory());
  EXPECT_EQ(transport.fingerprint(), l.pin);
  // Only the two bootstrap paths may be posted to.
  expect_code([&] { transport.post("/pair/request", Json::object()); }, "PEER_BOOTSTRAP_INVALID");
  // The serialised body exceeds the request limit.
  expect_code([&] { transport.post(kBootstrapStartPath, Json{{"x", std::string(4090, 'a')}}); },
              "PEER_BOOTSTRAP_INVALID");
  // Only the constructor connected; neither refused post opened a connection.
  EXPECT_EQ(l.connections, 1);
}

TEST(BootstrapTransport, RepliesMustBeBoundedJsonBootstrapEnvelopes) {
  BootstrapListener l;
  auto reply = [](int status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string json = "application/json; charset=utf-8";
  struct Case {
    std::string name;
    std::string reply;
    std::string code;
  };
  // Status and media-type problems map to kFailed, while body and shape problems map to kInvalid.
  const std::vector<Case> cases{
      {"error status", reply(409, json, R"({"error":{"code":"PEER_BOOTSTRAP_UNAVAILABLE","message":"m"}})"),
       "PEER_BOOTSTRAP_FAILED"},
      {"other media type", reply(200, "text/plain", R"({"bootstrap":{}})"), "PEER_BOOTSTRAP_FAILED"},
      {"not JSON", reply(200, json, "{"), "PEER_BOOTSTRAP_INVALID"},
      {"empty", reply(200, json, ""), "PEER_BOOTSTRAP_INVALID"},
      {"duplicate key", reply(200, json, R"({"bootstrap":{},"bootstrap":{}})"), "PEER_BOOTSTRAP_INVALID"},
      {"not an object", reply(200, json, R"({"bootstrap":[]})"), "PEER_BOOTSTRAP_INVALID"},
      {"extra member", reply(200, json, R"({"bootstrap":{},"more":1})"), "PEER_BOOTSTRAP_INVALID"},
      {"too large", reply(200, json, R"({"bootstrap":{"a":")" + std::string(65'536, 'a') + "\"}}"),
       "PEER_BOOTSTRAP_INVALID"},
      {"start reply with a short message",
       reply(200, json,
             Json{{"bootstrap", {{"version", 1}, {"session_id", std::string(32, 'a')},
                                 {"server_nonce", std::string(64, 'b')},
                                 {"pake_message", base64_encode(std::string(32, 'B'))}}}}
                 .dump()),
       "PEER_BOOTSTRAP_INVALID"},
      {"start reply without its nonce",
       reply(200, json,
             Json{{"bootstrap", {{"version", 1}, {"session_id", std::string(32, 'a')},
                                 {"pake_message", base64_encode(std::string(33, 'B'))}}}}
                 .dump()),
       "PEER_BOOTSTRAP_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted server presents the listener's own certificate, so the pin check passes and
    // only the reply is at fault.
    ScriptedServer scripted(l.certificate(), l.key(), l.key_password, [&](const std::string&) { return c.reply; });
    BootstrapClientOptions options;
    options.factory = l.factory(scripted.port());
    expect_code([&] { bootstrap_exchange("0A630001-1234-5678", false, options); }, c.code);
    // Every case fails at the start post, so exactly one request arrives.
    EXPECT_EQ(scripted.requests(), 1);
  }
}

}  // namespace
}  // namespace talvex::peers
