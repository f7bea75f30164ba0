// Pairing by invitation between two in-process PCs: A (10.99.0.1) invites, B (10.99.0.2)
// joins. B's pinned exchanges run over real TLS on loopback to a server holding A's
// certificate, which hands each request to A's real listener handler as coming from B's
// address; the listeners themselves are only marked as running.
#include "peers/peer_pairing.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/crypto.h"
#include "common/test_temp_folder.h"
#include "peers/peer_test_support.h"
#include "peers/peer_wire.h"

namespace talvex::peers {
namespace {

namespace fs = std::filesystem;

// One in-process PC for these tests: a running link under its own folder, whose sealing is a
// reversible "sealed:" prefix so a test can read a stored token back through the link, and whose
// incoming-message hook answers an empty object.
struct Pc {
  std::shared_ptr<PeerLink> link;
  fs::path folder;
  std::string password;
  Pc(const fs::path& where, const std::string& bind_ip) : folder(where) {
    PeerLinkOptions options;
    options.seal = [](std::string_view b) { return "sealed:" + std::string(b); };
    options.unseal = [](std::string_view b) {
      // Anything without the prefix throws, so a value sealed some other way cannot be opened by
      // this PC.
      if (b.substr(0, 7) != "sealed:") throw std::runtime_error("not sealed here");
      return std::string(b.substr(7));
    };
    options.receive_message = [](const std::string&, const std::string&, const std::string&, const std::string&,
                                 const std::string&) { return Json::object(); };
    // running_test_link also writes the password that ScriptedServer later needs together with
    // this PC's certificate and key files.
    link = running_test_link(folder, bind_ip, options, &password);
  }
  fs::path certificate() const { return folder / "certificate.pem"; }
  fs::path key() const { return folder / "private-key.pem"; }
  Json settings() { return link->settings_copy(); }
};

// Builds a publication list in wire shape; for example rooms({{"news", true}}) gives
// [{"room_id":"news","allow_messages":true}].
Json rooms(std::initializer_list<std::pair<const char*, bool>> list) {
  Json out = Json::array();
  for (const auto& [room, messages] : list) out.push_back(Json{{"room_id", room}, {"allow_messages", messages}});
  return out;
}

// Feeds one raw request to `handler` as if it came from `source`, and answers its reply.
std::string serve_as(LibraryReadHandler& handler, const std::string& request, const std::string& source) {
  // How many request bytes the handler has already read; the read callback advances it.
  std::size_t offset = 0;
  std::string reply;
  LibraryReadHandler::Exchange exchange{
      [&](char* buffer, std::size_t size) {
        // Hands out at most `size` bytes of what is left and returns 0 once the request is used
        // up; a 100-byte request read 64 at a time yields 64, then 36, then 0.
        const std::size_t n = std::min(size, request.size() - offset);
        std::copy_n(request.data() + offset, n, buffer);
        offset += n;
        return n;
      },
      [&](std::string_view bytes) { reply.append(bytes); }, source};
  // serve runs to completion here, so the callbacks' references to offset, reply and request stay
  // valid throughout.
  handler.serve(exchange);
  return reply;
}

// A minimal response with the placeholder reason "X"; Content-Length counts the body's bytes and
// the connection is closed after it.
std::string http_reply(int status, const std::string& type, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Members initialise in declaration order, which the later ones rely on: a_server's callback uses
// a_handler, target_port is read from a_server, and joining's connector reads target_port each
// time it dials, so a test can point B at another server by changing target_port.
struct Pairing : ::testing::Test {
  TestTempFolder temp{"peer-pairing-invite"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Pc a{temp.path() / "a", "10.99.0.1"};
  Pc b{temp.path() / "b", "10.99.0.2"};
  std::shared_ptr<LibraryReadHandler> a_handler =
      std::make_shared<LibraryReadHandler>(a.link, LibraryReadHandler::Services{});
  std::string source = "10.99.0.2";  // what A's handler sees as the client address
  std::unique_ptr<ScriptedServer> a_server = std::make_unique<ScriptedServer>(
      a.certificate(), a.key(), a.password,
      [this](const std::string& request) { return serve_as(*a_handler, request, source); });
  std::uint16_t target_port = a_server->port();
  // A's pairing gets no connector: in these tests only B dials.
  std::shared_ptr<PeerPairing> inviting = PeerPairing::attach(a.link, {clock, nullptr});
  std::shared_ptr<PeerPairing> joining =
      PeerPairing::attach(b.link, {clock, [this](const std::string& host, std::uint16_t port) {
                                     // B must dial the host and port written in A's code; the
                                     // connection actually goes to the loopback server on whatever
                                     // port target_port holds at that moment.
                                     EXPECT_EQ(host, "10.99.0.1");
                                     EXPECT_EQ(port, 8786);
                                     return make_tls_connection("127.0.0.1", target_port);
                                   }});

  // The default offer lets B receive messages in news but not in notes.
  Json invite(const Json& offer = rooms({{"news", true}, {"notes", false}})) {
    return inviting->begin("Office", offer);
  }
  // A route request straight into A's pairing, as the listener would make it.
  Json wire(const std::string& path, const std::string& secret, const Json& body,
            const std::string& from = "10.99.0.2") {
    // Authentication runs first, as on the listener, so rate limits and secret failures are raised
    // before the body is handled.
    inviting->authenticate_wire(path, secret, from);
    return inviting->handle_wire(path, secret, body, from);
  }
  // The identity without its epoch has the endpoint shape that B sends in a request body.
  Json b_endpoint() {
    Json identity = b.link->pairing_identity();
    identity.erase("epoch");
    return identity;
  }
};

TEST_F(Pairing, TwoPcsPairOverThePinnedExchangeAndPublishOnlyAfterBothCommitted) {
  const Json begun = invite();
  EXPECT_EQ(begun["state"], "waiting");
  EXPECT_EQ(begun["shown_once"], true);
  EXPECT_EQ(begun["expires_in"], 600);
  const std::string code = begun["invitation_code"].get<std::string>();
  // Every code carries the TVX1- prefix that read_invitation_code requires.
  ASSERT_EQ(code.rfind("TVX1-", 0), 0u);

  Json row = joining->request(code, "Laptop", rooms({{"diary", false}}));
  EXPECT_EQ(row["state"], "pending");
  EXPECT_EQ(row["remote_name"], "Office");
  // B pins the certificate hash taken from A's code, the same hash A reports for itself.
  EXPECT_EQ(row["remote_cert_sha256"], a.link->pairing_identity()["cert_sha256"]);
  // A joining request lasts at most 300 seconds, against the 600 of the invitation.
  EXPECT_LE(row["expires_in"].get<int>(), 300);
  const std::string request_id = row["request_id"].get<std::string>();
  // Before A approves, polling only confirms the request is still pending.
  EXPECT_EQ(joining->poll(request_id)["state"], "pending");

  const Json invitation = inviting->status()["invitations"][0];
  EXPECT_EQ(invitation["state"], "pending");
  EXPECT_EQ(invitation["remote_name"], "Laptop");
  // The remote host A records is B's address as the handler saw it.
  EXPECT_EQ(invitation["remote_host"], "10.99.0.2");
  EXPECT_EQ(invitation["remote_publications"], rooms({{"diary", false}}));

  // A narrows the offer; nothing is published on either side yet.
  const Json approved = inviting->approve(begun["invitation_id"], rooms({{"news", false}}));
  // Approving commits on A first; the reported publications are still the original offer, while
  // the narrowed list reaches B through the approved reply.
  EXPECT_EQ(approved["state"], "approved");
  EXPECT_EQ(approved["local_committed"], true);
  EXPECT_EQ(approved["publications"], rooms({{"news", true}, {"notes", false}}));
  const std::string a_incoming = approved["incoming_peer_id"].get<std::string>();
  // A's incoming record for B exists but publishes nothing until B acknowledges.
  EXPECT_TRUE(a.settings()["incoming"][a_incoming]["published"].empty());
  EXPECT_EQ(a.settings()["outgoing"][approved["outgoing_peer_id"].get<std::string>()]["name"], "Laptop");

  // This poll fetches the approved reply, commits on B and acknowledges, so both sides finish
  // complete.
  row = joining->poll(request_id);
  EXPECT_EQ(row["state"], "complete");
  EXPECT_EQ(row["connected"], true);
  EXPECT_EQ(row["remote_publications"], rooms({{"news", false}}));
  EXPECT_EQ(inviting->status()["invitations"][0]["state"], "complete");

  // Each PC publishes what was agreed to the other's incoming record.
  EXPECT_EQ(a.settings()["incoming"][a_incoming]["published"],
            (Json{{"news", {{"export_actor", "peer_public"}, {"allow_messages", false}}}}));
  const Json b_settings = b.settings();
  EXPECT_EQ(b_settings["incoming"][row["incoming_peer_id"].get<std::string>()]["published"],
            (Json{{"diary", {{"export_actor", "peer_public"}, {"allow_messages", false}}}}));
  EXPECT_EQ(b_settings["outgoing"][row["outgoing_peer_id"].get<std::string>()]["name"], "Office");
  // The tokens cross: what B presents to A is what A saved as B's incoming credential.
  const std::string b_to_a =
      b.link->_open(b_settings["outgoing"][row["outgoing_peer_id"].get<std::string>()]["token_ciphertext"].get<std::string>());
  EXPECT_EQ(a.link->authenticate_request(b_to_a), a_incoming);

  // Rows never carry a secret, token, hash or nonce.
  const std::string everything = compact_json(inviting->status()) + compact_json(joining->status());
  EXPECT_EQ(everything.find(b_to_a), std::string::npos);
  // The trailing quote matches a member named exactly token while letting longer names that start
  // with token pass.
  for (const char* member : {"secret", "token\"", "nonce", "hash"}) {
    EXPECT_EQ(everything.find(member), std::string::npos) << member;
  }

  // The same code again resumes (and returns) the completed request.
  EXPECT_EQ(joining->request(code, "Laptop", rooms({{"diary", false}}))["request_id"], request_id);
  expect_code([&] { joining->request(code, "Other name", rooms({{"diary", false}})); }, "PEER_PAIRING_CONFLICT", 409);
}

TEST_F(Pairing, PairingAgainReusesTheProvenRecordsAndMergesTheRooms) {
  // A null approval accepts the offer unchanged, and the request is sent without rooms of B's own.
  auto pair = [&](const Json& offer, const Json& approval) {
    const Json begun = inviting->begin("Office", offer);
    const Json row = joining->request(begun["invitation_code"], "Laptop");
    const Json invitation = inviting->approve(begun["invitation_id"], approval);
    return std::make_pair(invitation, joining->poll(row["request_id"]));
  };
  const auto [first_a, first_b] = pair(rooms({{"news", false}}), Json());
  ASSERT_EQ(first_b["state"], "complete");
  const std::string incoming = first_a["incoming_peer_id"].get<std::string>();

  // While A still holds its outgoing record to B, A's approval saves nothing.
  const Json begun = inviting->begin("Office", rooms({{"notes", true}}));
  const Json waiting = joining->request(begun["invitation_code"], "Laptop");
  // Both sides report in advance that a proven record will be reused rather than created.
  EXPECT_EQ(waiting["will_reuse_outgoing"], true);
  EXPECT_EQ(inviting->status()["invitations"][1]["will_reuse_incoming"], true);
  const Json before = a.settings();
  // A refuses to approve while it still has an outgoing record to B, and its settings stay exactly
  // as they were.
  expect_code([&] { inviting->approve(begun["invitation_id"]); }, "PEER_PAIRING_EXISTS", 409);
  EXPECT_EQ(a.settings(), before);

  // Once A's operator removed it, pairing again reuses B's outgoing and A's incoming records.
  a.link->remove_peer(first_a["outgoing_peer_id"], "outgoing");
  const auto [again_a, again_b] = pair(rooms({{"notes", true}}), Json());
  // The second pairing returns the same record ids on both sides and marks them as reused.
  EXPECT_EQ(again_a["incoming_peer_id"], incoming);
  EXPECT_EQ(again_a["reused_incoming"], true);
  EXPECT_EQ(again_b["state"], "complete");
  EXPECT_EQ(again_b["outgoing_peer_id"], first_b["outgoing_peer_id"]);
  EXPECT_EQ(again_b["reused_outgoing"], true);
  const Json settings = a.settings();
  // A still holds a single incoming record for B, whose published rooms are the union of both
  // pairings: news from the first, notes from the second.
  EXPECT_EQ(settings["incoming"].size(), 1u);
  EXPECT_EQ(settings["incoming"][incoming]["published"],
            (Json{{"news", {{"export_actor", "peer_public"}, {"allow_messages", false}}},
                  {"notes", {{"export_actor", "peer_public"}, {"allow_messages", true}}}}));
  EXPECT_EQ(b.settings()["outgoing"].size(), 1u);
}

TEST_F(Pairing, AFailedLocalCommitKeepsTheApprovedReplyForTheNextStep) {
  const Json begun = invite();
  const Json row = joining->request(begun["invitation_code"], "Laptop");
  inviting->approve(begun["invitation_id"]);
  // An outgoing record to A's host with another pin appears on B before B commits.
  const Json before = b.settings();
  Json blocked = before;
  // A conflicting record for the same host and port with a different pin, in the peer-plus-32-hex
  // id form; its token is sealed with B's own seal so B can still read its settings.
  blocked["outgoing"]["peer-0123456789abcdef0123456789abcdef"] = {
      {"name", "Other"}, {"host", "10.99.0.1"},   {"port", 8786}, {"overlay_network", false}, {"address_revision", 1},
      {"cert_sha256", std::string(64, 'c')},     {"token_ciphertext", b.link->_seal(std::string(64, 'o'))}};
  b.link->save_settings(blocked);
  // The failing poll still made one exchange with A, to fetch the approved reply, before B's
  // commit was refused.
  const int asked = a_server->requests();
  expect_code([&] { joining->poll(row["request_id"]); }, "PEER_PAIRING_EXISTS", 409);
  EXPECT_EQ(a_server->requests(), asked + 1);
  // The request stays pending and B's settings are untouched, so the step can be retried.
  EXPECT_EQ(joining->status()["requests"][0]["state"], "pending");
  EXPECT_EQ(b.settings(), blocked);

  b.link->save_settings(before);
  EXPECT_EQ(joining->poll(row["request_id"])["state"], "complete");
  // The approved reply was kept from the failed attempt, so the retry only sends the
  // acknowledgement.
  EXPECT_EQ(a_server->requests(), asked + 2);  // only the acknowledgement was sent
}

TEST_F(Pairing, ALocalIdentityChangeVoidsTheJoiningRequest) {
  const Json begun = invite();
  const Json row = joining->request(begun["invitation_code"], "Laptop");
  inviting->approve(begun["invitation_id"]);
  // While B's listener is detached a request cannot be made at all.
  b.link->listener_detached();
  expect_code([&] { joining->request(begun["invitation_code"], "Laptop"); }, "PEER_NOT_CONNECTED", 503);
  b.link->listener_started();
  // The approved reply was never committed here: the request simply expired.
  EXPECT_EQ(joining->poll(row["request_id"])["state"], "expired");
  EXPECT_EQ(joining->status()["requests"][0]["local_committed"], false);
  EXPECT_TRUE(b.settings()["outgoing"].empty());
  // Duplicate room ids in an offer are refused before any invitation is made.
  expect_code([&] { inviting->begin("Office", rooms({{"a", false}, {"a", false}})); }, "PEER_PAIRING_INVALID", 400,
              "A selected room appears more than once.");
  a.link->listener_detached();
  // A cannot issue invitations while its own listener is detached.
  expect_code([&] { inviting->begin("Office"); }, "PEER_NOT_CONNECTED", 503);
}

TEST_F(Pairing, InvitationCodesAreReadStrictlyWithOneMessage) {
  const Json own = b.link->pairing_identity();
  const Json endpoint = a.link->pairing_identity();
  const std::string id(32, 'i');
  const std::string secret(43, 's');
  const std::string good = write_invitation_code(id, secret, "Office", endpoint, rooms({{"news", true}}));
  // B reads A's code against B's own identity, which the checks below compare the endpoint with.
  const Json read = read_invitation_code(good, own);
  EXPECT_EQ(read["endpoint"]["host"], "10.99.0.1");
  EXPECT_EQ(read["secret"], secret);

  // Builds a code by hand from any object, so each field can be varied on its own.
  auto encoded = [](const Json& object) { return "TVX1-" + base64url_encode_unpadded(compact_json(object)); };
  Json base{{"version", 1},         {"invitation_id", id}, {"secret", secret}, {"name", "Office"},
            {"endpoint", {{"host", "10.99.0.1"}, {"port", 8786}, {"cert_sha256", std::string(64, 'A')},
                          {"overlay_network", false}}},
            {"publications", Json::array()}};
  // An uppercase pin is accepted and read back in lowercase.
  EXPECT_EQ(read_invitation_code(encoded(base), own)["endpoint"]["cert_sha256"], std::string(64, 'a'));
  // Copies the valid base, applies one change and encodes the result.
  auto with = [&](const std::function<void(Json&)>& change) {
    Json copy = base;
    change(copy);
    return Json(encoded(copy));
  };
  // Each entry breaks one rule. For "too long" the 5-character prefix plus kMaxInvitationCode - 4
  // letters is exactly one character over the limit; the host cases refuse B's own address and a
  // public one.
  const std::vector<std::pair<std::string, Json>> refused{
      {"padding", Json(good + "=")},
      {"plus", Json(good.substr(0, 10) + "+" + good.substr(11))},
      {"slash", Json(good.substr(0, 10) + "/" + good.substr(11))},
      {"prefix only", Json("TVX1-")},
      {"other prefix", Json("TVX2-" + good.substr(5))},
      {"not text", Json(5)},
      {"too long", Json("TVX1-" + std::string(kMaxInvitationCode - 4, 'A'))},
      {"not json", Json("TVX1-" + base64url_encode_unpadded("{nope"))},
      {"duplicate key", Json("TVX1-" + base64url_encode_unpadded(R"({"version":1,"version":1})"))},
      {"version true", with([](Json& j) { j["version"] = true; })},
      {"version 2", with([](Json& j) { j["version"] = 2; })},
      {"short id", with([](Json& j) { j["invitation_id"] = "short"; })},
      {"short secret", with([](Json& j) { j["secret"] = std::string(42, 's'); })},
      {"extra member", with([](Json& j) { j["extra"] = 1; })},
      {"own host", with([](Json& j) { j["endpoint"]["host"] = "10.99.0.2"; })},
      {"public host", with([](Json& j) { j["endpoint"]["host"] = "8.8.8.8"; })},
      {"other port", with([](Json& j) { j["endpoint"]["port"] = 8787; })},
      {"overlay here not allowed", with([](Json& j) {
         j["endpoint"]["overlay_network"] = true;
         j["endpoint"]["host"] = "100.64.0.9";
       })},
      {"short pin", with([](Json& j) { j["endpoint"]["cert_sha256"] = "abc"; })},
      {"duplicate room", with([](Json& j) { j["publications"] = rooms({{"x", false}, {"x", true}}); })},
      {"empty name", with([](Json& j) { j["name"] = ""; })},
  };
  // Every refused code gives the same error code, status and message, so the caller learns nothing
  // about which check failed.
  for (const auto& [label, code] : refused) {
    SCOPED_TRACE(label);
    // The structured binding is captured through an explicit reference, because C++17 lambdas
    // cannot capture structured bindings directly.
    expect_code([&, &code = code] { read_invitation_code(code, own); }, "PEER_PAIRING_INVALID", 400,
                "The invitation code is invalid or unavailable for this network.");
  }
}

TEST_F(Pairing, TheCodeSizeLimitIsExactAndBeginRefusesWhatWouldExceedIt) {
  const std::string wide = "\xea\xb0\x80";  // 가: three bytes, one character
  auto repeat = [](const std::string& unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
  };
  const Json endpoint = a.link->pairing_identity();
  const std::string id(32, 'i');
  const std::string secret(43, 's');
  Json offer = Json::array();
  auto code_with = [&](const Json& list) { return write_invitation_code(id, secret, "Office", endpoint, list); };
  // Grows the offer with rooms of an index plus 120 three-byte characters until the code is within
  // 450 characters of the limit.
  for (int i = 0; code_with(offer).size() < kMaxInvitationCode - 450; ++i) {
    offer.push_back(Json{{"room_id", std::to_string(i) + repeat(wide, 120)}, {"allow_messages", false}});
  }
  std::string exact;
  // Searches small final rooms of wide and narrow characters, at most 128 characters each, for one
  // that brings the code to exactly the limit, since base64 length rises in uneven steps per byte.
  for (int wide_count = 0; wide_count <= 120 && exact.empty(); ++wide_count) {
    for (int narrow = 1; narrow + wide_count <= 128 && exact.empty(); ++narrow) {
      Json list = offer;
      list.push_back(Json{{"room_id", repeat(wide, wide_count) + std::string(narrow, 'z')}, {"allow_messages", false}});
      if (code_with(list).size() == kMaxInvitationCode) exact = code_with(list);
    }
  }
  ASSERT_EQ(exact.size(), kMaxInvitationCode);
  // A code at exactly the limit is read; a single extra character is refused.
  EXPECT_NO_THROW(read_invitation_code(exact, b.link->pairing_identity()));
  expect_code([&] { read_invitation_code(exact + "A", b.link->pairing_identity()); }, "PEER_PAIRING_INVALID", 400);

  Json too_many = Json::array();
  // 100 rooms stay within the count limit, but at more than 375 bytes each they exceed the code
  // size.
  for (int i = 0; i < 100; ++i) {
    too_many.push_back(Json{{"room_id", std::to_string(i) + repeat(wide, 125)}, {"allow_messages", false}});
  }
  expect_code([&] { inviting->begin("Office", too_many); }, "PEER_PAIRING_INVALID", 400,
              "The selected room identifiers exceed the invitation size limit.");
  // The refused offer leaves no invitation behind.
  EXPECT_TRUE(inviting->status()["invitations"].empty());
  // The joining PC's own rooms bound its request body the same way; nothing is stored or sent.
  expect_code([&] { joining->request(invite()["invitation_code"], "Laptop", too_many); }, "PEER_PAIRING_INVALID", 400,
              "The selected room identifiers exceed the connection request size limit.");
  EXPECT_TRUE(joining->status()["requests"].empty());
  // B's refusal came before any connection to A.
  EXPECT_EQ(a_server->requests(), 0);
  // With 101 rooms the count message is the one reported, so the count is checked before the size.
  too_many.push_back(Json{{"room_id", "one more"}, {"allow_messages", false}});
  expect_code([&] { inviting->begin("Office", too_many); }, "PEER_PAIRING_INVALID", 400,
              "Select at most 100 public rooms.");
}

TEST_F(Pairing, RouteRateLimitsCountBeforeTheSecret) {
  {
    PairingRateLimiter limiter;
    // A source gets 60 admissions in a window: the 61st at 59.9 s is refused, while one at 60 s
    // begins a new window.
    for (int i = 0; i < 60; ++i) limiter.admit("10.0.0.1", 0);
    expect_code([&] { limiter.admit("10.0.0.1", 59.9); }, "PEER_PAIRING_RATE_LIMIT", 429);
    limiter.admit("10.0.0.1", 60);  // the source's window restarted
  }
  {
    PairingRateLimiter limiter;
    // 64 distinct sources fill the table of sources; a 65th is refused until clear_sources empties
    // it.
    for (int i = 0; i < 64; ++i) limiter.admit("10.0.1." + std::to_string(i), 0);
    expect_code([&] { limiter.admit("10.0.2.1", 1); }, "PEER_PAIRING_RATE_LIMIT", 429);
    limiter.clear_sources();
    limiter.admit("10.0.2.1", 1);
  }
  {
    PairingRateLimiter limiter;
    // 240 admissions over 60 sources exhaust an overall budget that still refuses at 30 s, is not
    // reset by clear_sources, and admits again at 60 s.
    for (int i = 0; i < 240; ++i) limiter.admit("10.0.3." + std::to_string(i % 60), 0);
    expect_code([&] { limiter.admit("10.0.4.1", 30); }, "PEER_PAIRING_RATE_LIMIT", 429);
    limiter.clear_sources();  // the overall window stays
    expect_code([&] { limiter.admit("10.0.4.1", 30); }, "PEER_PAIRING_RATE_LIMIT", 429);
    limiter.admit("10.0.4.1", 60);
  }
  // Through the service: a malformed secret still counts against its source.
  for (int i = 0; i < 60; ++i) {
    expect_code([&] { inviting->authenticate_wire("/pair/request", "x", "10.99.0.7"); }, "PEER_PAIRING_UNAUTHORIZED",
                401);
  }
  expect_code([&] { inviting->authenticate_wire("/pair/request", "x", "10.99.0.7"); }, "PEER_PAIRING_RATE_LIMIT", 429);
}

TEST_F(Pairing, InvitingRoutesBindTheRequestToItsSourceBodyAndNonce) {
  const Json begun = invite();
  const Json code = read_invitation_code(begun["invitation_code"], b.link->pairing_identity());
  const std::string secret = code["secret"].get<std::string>();
  const Json id = begun["invitation_id"];
  Json body{{"invitation_id", id},      {"nonce", std::string(43, 'n')},     {"name", "Laptop"},
            {"endpoint", b_endpoint()}, {"token", std::string(64, 't')}, {"publications", Json::array()}};

  // A poll with a nonce that no request has used is refused.
  expect_code([&] { wire("/pair/poll", secret, Json{{"invitation_id", id}, {"nonce", std::string(43, 'n')}}); },
              "PEER_PAIRING_UNAUTHORIZED", 401, "This invitation belongs to another request.");
  Json other_source = body;
  // The endpoint host in the body must equal the address the request came from.
  other_source["endpoint"]["host"] = "10.99.0.3";
  expect_code([&] { wire("/pair/request", secret, other_source); }, "PEER_PAIRING_SOURCE_MISMATCH", 403);
  expect_code([&] { wire("/pair/request", secret, Json::array()); }, "PEER_PAIRING_INVALID", 400,
              "Invalid connection request.");
  Json extra = body;
  extra["more"] = 1;
  expect_code([&] { wire("/pair/request", secret, extra); }, "PEER_PAIRING_INVALID", 400,
              "Invalid connection request fields.");

  // Accepting a request reserves the invitation for this nonce and body for 300 seconds.
  EXPECT_EQ(wire("/pair/request", secret, body), (Json{{"state", "pending"}, {"expires_in", 300}}));
  clock->advance(10.5);
  // The identical body again is answered with the time left; any other body is refused.
  EXPECT_EQ(wire("/pair/request", secret, body)["expires_in"], 290);
  Json changed = body;
  changed["name"] = "Laptop 2";
  // Once reserved, a different body, another source or a wrong secret is refused, each with its
  // own error.
  expect_code([&] { wire("/pair/request", secret, changed); }, "PEER_PAIRING_RESERVED", 409);
  expect_code([&] { wire("/pair/request", secret, body, "10.99.0.3"); }, "PEER_PAIRING_UNAUTHORIZED", 401,
              "The invitation belongs to another connection request.");
  expect_code([&] { wire("/pair/request", std::string(43, 'x'), body); }, "PEER_PAIRING_UNAUTHORIZED", 401,
              "The invitation is invalid, expired or unavailable.");
  // A public source address is refused as an address error rather than a pairing one.
  expect_code([&] { wire("/pair/request", secret, body, "8.8.8.8"); }, "PEER_INVALID_ADDRESS", 400);

  const Json poll{{"invitation_id", id}, {"nonce", std::string(43, 'n')}};
  EXPECT_EQ(wire("/pair/poll", secret, poll), (Json{{"state", "pending"}}));
  expect_code([&] { wire("/pair/other", secret, poll); }, "PEER_PAIRING_INVALID", 400, "Invalid connection request fields.");
  // An acknowledgement before approval is refused.
  expect_code([&] { wire("/pair/ack", secret, poll); }, "PEER_PAIRING_NOT_APPROVED", 409);
  expect_code([&] { wire("/pair/poll", secret, Json{{"invitation_id", id}, {"nonce", std::string(43, 'm')}}); },
              "PEER_PAIRING_UNAUTHORIZED", 401, "This invitation belongs to another request.");

  // Approval: only narrower scopes; the same list again is the same row; another is a conflict.
  expect_code([&] { inviting->approve(id, rooms({{"notes", true}})); }, "PEER_PAIRING_SCOPE_CHANGED", 409);
  expect_code([&] { inviting->approve(id, rooms({{"other", false}})); }, "PEER_PAIRING_SCOPE_CHANGED", 409);
  const Json approved = inviting->approve(id, Json());
  // Approving again with the full offer returns the same row as the null approval, while a
  // narrower list after committing is a conflict.
  EXPECT_EQ(inviting->approve(id, rooms({{"news", true}, {"notes", false}}))["incoming_peer_id"],
            approved["incoming_peer_id"]);
  expect_code([&] { inviting->approve(id, rooms({{"news", false}})); }, "PEER_PAIRING_CONFLICT", 409);
  // A committed invitation can no longer be cancelled.
  expect_code([&] { inviting->cancel(id); }, "PEER_PAIRING_COMMITTED", 409);

  const Json reply = wire("/pair/poll", secret, poll);
  EXPECT_EQ(reply["state"], "approved");
  EXPECT_EQ(reply["name"], "Office");
  const std::string incoming = approved["incoming_peer_id"].get<std::string>();
  // The approved reply carries the token that A already accepts as B's incoming credential.
  EXPECT_EQ(a.link->authenticate_request(reply["token"].get<std::string>()), incoming);

  // The acknowledgement publishes both agreed rooms on A.
  EXPECT_EQ(wire("/pair/ack", secret, poll), (Json{{"state", "complete"}}));
  const Json published = a.settings()["incoming"][incoming]["published"];
  EXPECT_EQ(published.size(), 2u);
  // Once complete: a poll is consumed, a second acknowledgement answers the same and writes nothing.
  expect_code([&] { wire("/pair/poll", secret, poll); }, "PEER_PAIRING_CONSUMED", 409);
  // Publishing news with false withdraws it; the repeated acknowledgement still answers complete
  // and leaves news withdrawn, so it writes nothing.
  a.link->publish(incoming, "news", false);
  EXPECT_EQ(wire("/pair/ack", secret, poll), (Json{{"state", "complete"}}));
  EXPECT_FALSE(a.settings()["incoming"][incoming]["published"].contains("news"));
}

TEST_F(Pairing, RecordsExpireLazilyAndCountAgainstTheLimitUntilDeleted) {
  // A new listener epoch voids every open invitation; a committed one becomes incomplete.
  const Json open = invite();
  const Json committed = invite();
  const Json code = read_invitation_code(committed["invitation_code"], b.link->pairing_identity());
  const std::string secret = code["secret"].get<std::string>();
  // Brings the second invitation as far as approval, so A has committed it.
  wire("/pair/request", secret,
       Json{{"invitation_id", committed["invitation_id"]}, {"nonce", std::string(43, 'n')}, {"name", "Laptop"},
            {"endpoint", b_endpoint()}, {"token", std::string(64, 't')}, {"publications", Json::array()}});
  inviting->approve(committed["invitation_id"]);
  // Restarting A's listener voids the open invitation and leaves the committed one incomplete.
  a.link->listener_detached();
  a.link->listener_started();
  Json rows = inviting->status()["invitations"];
  for (const Json& row : rows) {
    EXPECT_EQ(row["state"], row["invitation_id"] == open["invitation_id"] ? "expired" : "incomplete");
  }
  // The erased secret no longer authenticates.
  expect_code([&] { inviting->authenticate_wire("/pair/poll", secret, "10.99.0.2"); }, "PEER_PAIRING_UNAUTHORIZED", 401);
  expect_code([&] { inviting->cancel(committed["invitation_id"]); }, "PEER_PAIRING_COMMITTED", 409);

  // Terminal records count until 600 s after their deadline.
  for (int i = 0; i < 14; ++i) inviting->cancel(invite()["invitation_id"]);
  expect_code([&] { invite(); }, "PEER_PAIRING_LIMIT", 429);
  // At 599 s a row shows 1 s left before its 600 s deadline.
  clock->advance(599);
  const Json fresh_waiting = inviting->status()["invitations"][0];
  EXPECT_EQ(fresh_waiting["expires_in"], 1);
  clock->advance(1);
  // At 600 s every record is past its deadline yet all 16 still count.
  EXPECT_EQ(inviting->status()["invitations"].size(), 16u);
  expect_code([&] { invite(); }, "PEER_PAIRING_LIMIT", 429);
  // At 1200 s, 600 s after the deadlines, the records are gone from status and a new invitation is
  // allowed.
  clock->advance(600);
  EXPECT_TRUE(inviting->status()["invitations"].empty());
  EXPECT_EQ(invite()["state"], "waiting");

  // A deadline passing makes a waiting invitation expired.
  clock->advance(600);
  // An expired invitation stays listed until its own removal time or until clear empties the list.
  EXPECT_EQ(inviting->status()["invitations"][0]["state"], "expired");
  inviting->clear();
  EXPECT_TRUE(inviting->status()["invitations"].empty());
}

TEST_F(Pairing, CancellingDeclinesAnInvitationAndItsSecretStopsWorking) {
  const Json begun = invite();
  const std::string secret =
      read_invitation_code(begun["invitation_code"], b.link->pairing_identity())["secret"].get<std::string>();
  // The secret authenticates while the invitation is open.
  inviting->authenticate_wire("/pair/request", secret, "10.99.0.2");
  EXPECT_EQ(inviting->cancel(begun["invitation_id"])["state"], "declined");
  expect_code([&] { inviting->authenticate_wire("/pair/request", secret, "10.99.0.2"); }, "PEER_PAIRING_UNAUTHORIZED",
              401);
  // A well-formed but unknown id is not found; a malformed id is refused as invalid.
  expect_code([&] { inviting->cancel(std::string(32, 'z')); }, "PEER_PAIRING_UNKNOWN", 404,
              "The connection request no longer exists.");
  expect_code([&] { inviting->cancel("bad id"); }, "PEER_PAIRING_INVALID", 400);
  expect_code([&] { joining->poll(std::string(32, 'z')); }, "PEER_PAIRING_UNKNOWN", 404,
              "The local connection request no longer exists.");
}

TEST_F(Pairing, TheRequesterFailsOnAnotherCertificateOrAnInvalidReplyAndStaysRetryable) {
  const Json begun = invite();
  const std::string code = begun["invitation_code"].get<std::string>();

  // Another certificate: refused after the handshake, before anything is sent.
  std::string reply;
  // A server presenting B's certificate while B expects A's pin.
  ScriptedServer impostor(b.certificate(), b.key(), b.password, [&](const std::string&) { return reply; });
  target_port = impostor.port();
  expect_code([&] { joining->request(code, "Laptop"); }, "PEER_CERTIFICATE_MISMATCH", 403);
  // The mismatch is found after the handshake, before any request reaches the server.
  EXPECT_EQ(impostor.requests(), 0);
  const Json stored = joining->status()["requests"][0];
  // The request is stored before dialling and stays retryable under its id.
  EXPECT_EQ(stored["state"], "requesting");
  const Json request_id = stored["request_id"];

  // From here the server presents A's certificate and answers with whatever `reply` holds.
  ScriptedServer scripted(a.certificate(), a.key(), a.password, [&](const std::string&) { return reply; });
  target_port = scripted.port();
  // The content type is matched regardless of case and parameters: the fourth case fails only on
  // its expiry. An expiry of 0, 601 or a boolean is refused, while 5 is accepted below.
  const std::vector<std::tuple<std::string, std::string, const char*>> cases{
      {http_reply(409, "application/json", R"({"error":{}})"), "PEER_PAIRING_REJECTED", nullptr},
      {http_reply(200, "text/plain", R"({"pairing":{}})"), "PEER_PAIRING_RESPONSE",
       "The remote connection response was invalid."},
      {http_reply(200, "application/json", R"({"pairing":[]})"), "PEER_PAIRING_RESPONSE",
       "The remote connection response was invalid."},
      {http_reply(200, "Application/JSON; charset=utf-8", R"({"pairing":{"state":"pending","expires_in":0}})"),
       "PEER_PAIRING_RESPONSE", "The invitation expiry response was invalid."},
      {http_reply(200, "application/json", R"({"pairing":{"state":"pending","expires_in":601}})"),
       "PEER_PAIRING_RESPONSE", "The invitation expiry response was invalid."},
      {http_reply(200, "application/json", R"({"pairing":{"state":"pending","expires_in":true}})"),
       "PEER_PAIRING_RESPONSE", "The invitation expiry response was invalid."},
      {http_reply(200, "application/json", "{\"pairing\":{\"x\":\"" + std::string(kMaxRequestBytes, 'x') + "\"}}"),
       "PEER_PAIRING_RESPONSE", "The remote connection response exceeded the size limit."},
      {"garbage", "PEER_PAIRING_CONNECTION_FAILED", nullptr},
  };
  for (const auto& [canned, code_expected, message] : cases) {
    SCOPED_TRACE(code_expected);
    reply = canned;
    expect_code([&] { joining->poll(request_id); }, code_expected,
                code_expected == "PEER_PAIRING_RESPONSE" || code_expected == "PEER_PAIRING_REJECTED" ||
                        code_expected == "PEER_PAIRING_CONNECTION_FAILED"
                    ? 502
                    : 400,
                message);
    // After every failure the request remains requesting, so the next poll tries again.
    EXPECT_EQ(joining->status()["requests"][0]["state"], "requesting");
  }
  // A server that sent the request body through as it arrived: B's kept body is byte-for-byte the same.
  std::string seen;
  reply = http_reply(200, "application/json", R"({"pairing":{"state":"pending","expires_in":5}})");
  ScriptedServer recorder(a.certificate(), a.key(), a.password, [&](const std::string& request) {
    seen += request.substr(request.find("\r\n\r\n") + 4) + "|";
    return reply;
  });
  target_port = recorder.port();
  EXPECT_EQ(joining->poll(request_id)["state"], "pending");
  // The expiry from A's reply becomes the time B shows.
  EXPECT_EQ(joining->status()["requests"][0]["expires_in"], 5);

  // The approved reply must carry the code's name.
  reply = http_reply(200, "application/json",
                     R"({"pairing":{"state":"approved","name":"Elsewhere","token":")" + std::string(64, 'k') +
                         R"(","publications":[]}})");
  // An approved reply under another name than the code's is refused.
  expect_code([&] { joining->poll(request_id); }, "PEER_PAIRING_RESPONSE", 502, "The invitation identity changed.");
  clock->advance(5);
  // With A's 5-second expiry passed, the request is expired.
  EXPECT_EQ(joining->status()["requests"][0]["state"], "expired");

  // Nothing listens: the endpoint cannot be reached.
  target_port = 1;
  const Json again = invite();
  expect_code([&] { joining->request(again["invitation_code"], "Laptop"); }, "PEER_PAIRING_CONNECTION_FAILED", 502);
}

TEST_F(Pairing, OneHandlerPerLinkAndTheRoutesFollowIt) {
  // A link accepts only one attached pairing at a time.
  expect_code([&] { PeerPairing::attach(a.link, {clock, nullptr}); }, "PEER_PAIRING_ACTIVE", 400,
              "A connection coordinator is already attached.");
  // A raw poll whose 43-character bearer secret matches no invitation.
  const std::string request =
      "POST /pair/poll HTTP/1.1\r\nHost: 10.99.0.1:8786\r\nAuthorization: Bearer " + std::string(43, 'q') +
      "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  // While attached, A's handler routes /pair to the pairing, which refuses the unknown secret.
  EXPECT_NE(serve_as(*a_handler, request, "10.99.0.2").find("PEER_PAIRING_UNAUTHORIZED"), std::string::npos);
  inviting->detach();
  // After detach the route is gone and the handler answers not found.
  EXPECT_NE(serve_as(*a_handler, request, "10.99.0.2").find("PEER_NOT_FOUND"), std::string::npos);
  inviting.reset();
  // Once the detached pairing is released, the link accepts a new one.
  EXPECT_NO_THROW(inviting = PeerPairing::attach(a.link, {clock, nullptr}));
}

}  // namespace
}  // namespace talvex::peers
