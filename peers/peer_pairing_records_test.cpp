// The pairing records on two in-process links (A on 10.99.0.1, B on 10.99.0.2); nothing here
// touches the network, so the listeners are only marked as running.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "common/crypto.h"
#include "common/files.h"
#include "common/test_temp_folder.h"
#include "peers/peer_link.h"
#include "peers/peer_test_support.h"

namespace talvex::peers {
namespace {

namespace fs = std::filesystem;

// 64-character tokens named after the side that checks them. A stores the hash of kTokenForA in
// its incoming record and keeps kTokenForB sealed in its outgoing record.
const std::string kTokenForA(64, 'a');  // what B presents to A
const std::string kTokenForB(64, 'b');  // what A presents to B

// A link in its own folder with a reversible sealer that adds a "sealed:" prefix. The constructor
// enables the link, sets the bind address, prepares the identity and marks the listener started,
// so commits work without a network. receipts decides whether receive_message exists, which
// publications_map requires for rooms that allow messages.
struct Pc {
  std::shared_ptr<PeerLink> link;
  fs::path folder;
  Pc(const fs::path& where, const std::string& bind_ip, bool receipts = true) : folder(where) {
    PeerLinkOptions options;
    options.seal = [](std::string_view b) { return "sealed:" + std::string(b); };
    options.unseal = [](std::string_view b) {
      // Text without the prefix throws, which is how a foreign ciphertext turns into an unopenable
      // credential in the tests.
      if (b.substr(0, 7) != "sealed:") throw std::runtime_error("not sealed here");
      return std::string(b.substr(7));
    };
    if (receipts) {
      options.receive_message = [](const std::string&, const std::string&, const std::string&, const std::string&,
                                   const std::string&) { return Json::object(); };
    }
    link = std::make_shared<PeerLink>(folder, ExportCallback{}, options);
    Json settings = link->settings_copy();
    settings["enabled"] = true;
    settings["bind_ip"] = bind_ip;
    link->prepare_identity(settings, bind_ip);
    link->listener_started();
  }
  // The raw file, capped at 1 MiB and empty when missing, so tests can compare bytes before and
  // after a call.
  std::string settings_file() const {
    return read_file_capped(folder / "settings.json", 1 << 20).value_or("");
  }
  // Compared across a repeated activation to detect that the settings file was written again.
  ino_t settings_inode() const {
    struct stat st {};
    ::stat((folder / "settings.json").c_str(), &st);
    return st.st_ino;
  }
};

// What pairing hands the commit: the other PC's identity, its name and the token to present.
Json remote_of(Pc& other, const std::string& name, const std::string& token) {
  // The port is fixed at 8786, giving the six members that commit_pairing's shape check expects.
  Json identity = other.link->pairing_identity();
  return Json{{"host", identity["host"]},
              {"name", name},
              {"port", 8786},
              {"token", token},
              {"cert_sha256", identity["cert_sha256"]},
              {"overlay_network", identity["overlay_network"]}};
}

// Entries are named room-<offset+i>; for example, rooms(2, 59, true) gives room-59 and room-60,
// both allowing messages.
Json rooms(int count, int offset = 0, bool messages = false) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back(Json{{"room_id", "room-" + std::to_string(offset + i)}, {"allow_messages", messages}});
  }
  return list;
}

struct TwoPcs : ::testing::Test {
  TestTempFolder temp{"peer-pairing"};
  Pc a{temp.path() / "a", "10.99.0.1"};
  Pc b{temp.path() / "b", "10.99.0.2"};

  // Commits on A with B's identity named "B", B's token to present and A's own incoming token. The
  // identity snapshot is taken just before the call.
  Json commit_on_a(const Json& publications = Json::array()) {
    return a.link->commit_pairing(remote_of(b, "B", kTokenForB), kTokenForA, publications,
                                  a.link->pairing_identity());
  }
};

// Each side commits on its own and gets two new records with empty activation publications.
TEST_F(TwoPcs, BothPcsCommitTheirTwoDirectionsAndActivateOnce) {
  const Json on_a = commit_on_a();
  const Json on_b = b.link->commit_pairing(remote_of(a, "A", kTokenForA), kTokenForB, Json::array(),
                                           b.link->pairing_identity());
  for (const Json* result : {&on_a, &on_b}) {
    EXPECT_EQ((*result)["local_committed"], true);
    EXPECT_EQ((*result)["reused_incoming"], false);
    EXPECT_EQ((*result)["reused_outgoing"], false);
    EXPECT_EQ((*result)["activation_publications"], Json::object());
    EXPECT_EQ((*result)["remote_messages_are_data_only"], true);
  }
  const Json settings = a.link->settings_copy();
  const Json& incoming = settings["incoming"][on_a["incoming_peer_id"].get<std::string>()];
  EXPECT_EQ(incoming["token_hash"], sha256_hex(kTokenForA));
  EXPECT_EQ(incoming["name"], "B");
  const Json& outgoing = settings["outgoing"][on_a["outgoing_peer_id"].get<std::string>()];
  EXPECT_EQ(outgoing["host"], "10.99.0.2");
  EXPECT_EQ(outgoing["address_revision"], 1);
  EXPECT_EQ(outgoing["cert_sha256"], b.link->pairing_identity()["cert_sha256"]);
  // Opening the stored outgoing ciphertext gives back the token A presents to B.
  EXPECT_EQ(a.link->_open(outgoing["token_ciphertext"].get<std::string>()), kTokenForB);
  // Tokens are sealed on disk and nowhere in the status record.
  EXPECT_EQ(a.settings_file().find(kTokenForA), std::string::npos);
  EXPECT_EQ(a.link->list_peers().dump().find(kTokenForB), std::string::npos);

  // Two rooms that allow messages; this passes because A was built with a receipt callback.
  const Json publications = rooms(2, 0, true);
  const auto activate = [&] {
    return a.link->activate_pairing(on_a["incoming_peer_id"], on_a["outgoing_peer_id"], publications,
                                    a.link->pairing_identity(), on_a["activation_publications"], false);
  };
  // The first call writes. The second finds the stored map equal to the requested one and returns
  // before the expected-map check, which would now fail. The unchanged inode shows that nothing
  // was written.
  EXPECT_EQ(activate(), (Json{{"activated", true}}));
  const ino_t first = a.settings_inode();
  EXPECT_EQ(activate(), (Json{{"activated", true}}));
  EXPECT_EQ(a.settings_inode(), first) << "a repeated activation wrote again";
  EXPECT_EQ(a.link->list_peers()["incoming"][0]["message_rooms"], (Json{"room-0", "room-1"}));
}

// Commits once, reads both proofs, then commits again naming both records. The renamed remote and
// the empty publication list change nothing, because reused records are not rewritten.
TEST_F(TwoPcs, PairingAgainWithProofsReusesBothRecords) {
  const Json first = commit_on_a(rooms(1));
  const std::string before = a.settings_file();
  const Json prior = a.link->pairing_existing_incoming(kTokenForA);
  EXPECT_EQ(prior["peer_id"], first["incoming_peer_id"]);
  // Publications come back in the same list shape that was committed.
  EXPECT_EQ(prior["publications"], rooms(1));
  const Json endpoint = b.link->pairing_identity();
  const auto existing = a.link->pairing_existing_outgoing(endpoint);
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ((*existing)["token"], kTokenForB);

  const Json again = a.link->commit_pairing(remote_of(b, "B renamed", kTokenForB), kTokenForA, Json::array(),
                                            a.link->pairing_identity(), first["incoming_peer_id"],
                                            first["outgoing_peer_id"]);
  EXPECT_EQ(again["reused_incoming"], true);
  EXPECT_EQ(again["reused_outgoing"], true);
  EXPECT_EQ(again["incoming_peer_id"], first["incoming_peer_id"]);
  // These reflect the stored record (room-0), not the empty list passed in.
  EXPECT_EQ(again["activation_publications"], first["activation_publications"]);
  EXPECT_EQ(a.settings_file(), before) << "reused records must stay exactly as they were";
}

// Table of refusals. Each case gets a fresh A, changes the commit arguments, runs its preparation,
// and then expects the error code and unchanged settings.
TEST_F(TwoPcs, CommitRefusalsLeaveTheSettingsAsTheyWere) {
  const std::string other_pin(64, 'e');
  // An outgoing record for B's host carrying a different pin.
  const Json other_record{{"name", "Old"},     {"host", "10.99.0.2"},       {"port", 8786},
                          {"cert_sha256", other_pin}, {"token_ciphertext", b.link->_seal(kTokenForB)},
                          {"overlay_network", false}, {"address_revision", 1}};
  struct Case {
    const char* name;
    std::function<void(Json& remote, Json& token, Json& publications, Json& identity, Json& reuse_in,
                       Json& reuse_out)>
        change;
    std::function<void()> prepare;
    const char* code;
    int status;
    const char* message;
  };
  const auto noop = [] {};
  const auto add_outgoing = [&](const std::string& pin, int copies) {
    return [&, pin, copies] {
      Json settings = a.link->settings_copy();
      Json record = other_record;
      record["cert_sha256"] = pin;
      settings["outgoing"]["peer-00000000000000000000000000000001"] = record;
      if (copies > 1) settings["outgoing"]["peer-00000000000000000000000000000002"] = record;
      a.link->save_settings(settings);
    };
  };
  const std::string b_pin = b.link->pairing_identity()["cert_sha256"].get<std::string>();
  // An incoming record holding the digest of the token the commit presents. It is sealed with B's
  // link, whose sealer matches A's, so A can open it.
  const auto saved_incoming = [&] {
    Json settings = a.link->settings_copy();
    settings["incoming"]["incoming-00000000000000000000000000000001"] = {
        {"name", "B"}, {"token_hash", sha256_hex(kTokenForA)}, {"token_ciphertext", b.link->_seal(kTokenForA)},
        {"published", Json::object()}};
    a.link->save_settings(settings);
  };
  // 100 incoming records with distinct hashes and no ciphertext, enough to reach the peer limit.
  const auto full_incoming = [&] {
    Json settings = a.link->settings_copy();
    for (int i = 0; i < 100; ++i) {
      char id[64];
      std::snprintf(id, sizeof id, "incoming-%032d", i);
      settings["incoming"][id] = {{"name", "n"}, {"token_hash", sha256_hex(std::string(40, 'x') + std::to_string(i))},
                                  {"published", Json::object()}};
    }
    a.link->save_settings(settings);
  };
  const std::vector<Case> cases = {
      {"extra identity member", [](Json& r, Json&, Json&, Json&, Json&, Json&) { r["extra"] = 1; }, noop,
       "PEER_INVALID_ARGUMENT", 400, "Invalid pairing identity."},
      {"public host", [](Json& r, Json&, Json&, Json&, Json&, Json&) { r["host"] = "8.8.8.8"; }, noop,
       "PEER_INVALID_ADDRESS", 400, nullptr},
      {"short token", [](Json&, Json& t, Json&, Json&, Json&, Json&) { t = "short"; }, noop, "PEER_INVALID_TOKEN",
       400, "A separate peer pairing token is required."},
      {"other port", [](Json& r, Json&, Json&, Json&, Json&, Json&) { r["port"] = 8787; }, noop, "PEER_INVALID_PORT",
       400, "The peer channel uses port 8786 only."},
      {"101 rooms", [](Json&, Json&, Json& p, Json&, Json&, Json&) { p = rooms(101); }, noop, "PEER_INVALID_ARGUMENT",
       400, "Select at most 100 public rooms."},
      {"room twice", [](Json&, Json&, Json& p, Json&, Json&, Json&) { p = Json{rooms(1)[0], rooms(1)[0]}; }, noop,
       "PEER_INVALID_ARGUMENT", 400, "A selected room appears more than once."},
      {"room without permission",
       [](Json&, Json&, Json& p, Json&, Json&, Json&) { p = Json{{{"room_id", "r"}}}; }, noop,
       "PEER_INVALID_ARGUMENT", 400, "Select public room IDs and an explicit message permission."},
      {"listener restarted",
       [](Json&, Json&, Json&, Json&, Json&, Json&) {}, [&] { a.link->listener_detached(); a.link->listener_started(); },
       "PEER_PAIRING_CHANGED", 409, "The local network identity changed. Create a new invitation."},
      {"overlay remote",
       [](Json& r, Json&, Json&, Json&, Json&, Json&) {
         // An overlay address with the overlay flag set gets past the host checks and is refused
         // only because A has no local VPN configuration.
         r["host"] = "100.64.0.9";
         r["overlay_network"] = true;
       },
       noop, "PEER_INVALID_ADDRESS", 400, "VPN pairing requires an explicit local VPN configuration."},
      {"itself", [](Json& r, Json&, Json&, Json&, Json&, Json&) { r["host"] = "10.99.0.1"; }, noop,
       "PEER_PAIRING_SELF", 400, "Choose another PC for pairing."},
      {"two records to the host", [](Json&, Json&, Json&, Json&, Json&, Json&) {}, add_outgoing(b_pin, 2),
       "PEER_PAIRING_AMBIGUOUS", 409, "Several existing connections use this endpoint. Review them before pairing."},
      {"record with another pin", [](Json&, Json&, Json&, Json&, Json&, Json&) {}, add_outgoing(other_pin, 1),
       "PEER_PAIRING_EXISTS", 409,
       "The existing endpoint identity differs from the invitation. Existing connections were preserved."},
      {"record without proof", [](Json&, Json&, Json&, Json&, Json&, Json&) {}, add_outgoing(b_pin, 1),
       "PEER_PAIRING_EXISTS", 409,
       "This endpoint already has a connection without a matching prior proof. Existing connections were "
       "preserved."},
      {"selected outgoing gone",
       [](Json&, Json&, Json&, Json&, Json&, Json& o) { o = "peer-00000000000000000000000000000009"; }, noop,
       "PEER_PAIRING_PRIOR_INVALID", 409, "The previously selected connection no longer exists."},
      {"saved token without proof", [](Json&, Json&, Json&, Json&, Json&, Json&) {}, saved_incoming,
       "PEER_PAIRING_PRIOR_INVALID", 409, "An existing credential requires an explicit prior connection proof."},
      {"wrong prior incoming",
       [](Json&, Json&, Json&, Json&, Json& i, Json&) { i = "incoming-00000000000000000000000000000002"; },
       saved_incoming, "PEER_PAIRING_PRIOR_INVALID", 409, "The prior incoming connection changed."},
      {"100 incoming peers", [](Json&, Json&, Json&, Json&, Json&, Json&) {}, full_incoming, "PEER_LIMIT", 400,
       "The peer connection limit was reached."},
      {"listener off", [](Json&, Json&, Json&, Json&, Json&, Json&) {}, [&] { a.link->listener_detached(); },
       "PEER_NOT_CONNECTED", 503, "The peer read channel is disabled or not configured."},
  };
  // Each case rebuilds A in its own folder; B is shared and never changes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTempFolder fresh{"peer-pairing-case"};
    a = Pc(fresh.path() / "a", "10.99.0.1");
    Json remote = remote_of(b, "B", kTokenForB);
    Json token = kTokenForA;
    Json publications = Json::array();
    // Taken before the preparation runs, so the "listener restarted" case leaves this snapshot
    // stale.
    Json identity = a.link->pairing_identity();
    Json reuse_in = nullptr, reuse_out = nullptr;
    c.change(remote, token, publications, identity, reuse_in, reuse_out);
    c.prepare();
    // Captured after the preparation, so the records it wrote form the baseline the refusal must
    // keep.
    const Json before = a.link->settings_copy();
    expect_code([&] { a.link->commit_pairing(remote, token, publications, identity, reuse_in, reuse_out); }, c.code,
                c.status, c.message);
    EXPECT_EQ(a.link->settings_copy(), before);
  }
  // Without a receipt callback no room may allow messages.
  Pc silent(temp.path() / "silent", "10.99.0.3", false);
  // A PC without a receipt callback may not publish a room that allows messages.
  expect_code([&] {
    silent.link->commit_pairing(remote_of(b, "B", kTokenForB), kTokenForA, rooms(1, 0, true),
                                silent.link->pairing_identity());
  }, "PEER_NOT_SUPPORTED", 400, "Peer message storage is not configured.");
}

// Walks the refusals of pairing_existing_incoming in the order they apply: an unknown token, a
// malformed token, a matching hash with a different sealed token, a ciphertext that cannot be
// opened, and a missing ciphertext.
TEST_F(TwoPcs, PriorIncomingProofMustOpenAndMatch) {
  const Json first = commit_on_a();
  expect_code([&] { a.link->pairing_existing_incoming(std::string(64, 'z')); }, "PEER_PAIRING_PRIOR_INVALID", 409,
              "The prior connection proof is missing, stale or ambiguous.");
  expect_code([&] { a.link->pairing_existing_incoming("bad"); }, "PEER_INVALID_TOKEN", 400);
  // record refers into this copy, so each later step changes the same entry and saves it again.
  Json settings = a.link->settings_copy();
  Json& record = settings["incoming"][first["incoming_peer_id"].get<std::string>()];
  record["token_ciphertext"] = a.link->_seal(std::string(64, 'q'));
  a.link->save_settings(settings);
  expect_code([&] { a.link->pairing_existing_incoming(kTokenForA); }, "PEER_PAIRING_PRIOR_INVALID", 409,
              "The prior connection credential does not match.");
  // Base64 text without the "sealed:" prefix, so the sealer's unseal throws.
  record["token_ciphertext"] = base64_encode("elsewhere");
  a.link->save_settings(settings);
  expect_code([&] { a.link->pairing_existing_incoming(kTokenForA); }, "PEER_CREDENTIAL_UNAVAILABLE", 400,
              "The existing connection credential cannot be opened safely.");
  record.erase("token_ciphertext");
  a.link->save_settings(settings);
  expect_code([&] { a.link->pairing_existing_incoming(kTokenForA); }, "PEER_PAIRING_PRIOR_INVALID", 409,
              "The prior connection credential cannot be recovered safely.");
}

TEST_F(TwoPcs, ActivationRefusalsAndTheUnionOfAReusedRecord) {
  const Json committed = commit_on_a();
  const Json in = committed["incoming_peer_id"];
  const Json out = committed["outgoing_peer_id"];
  const auto identity = [&] { return a.link->pairing_identity(); };
  // The operator published 60 rooms meanwhile (one allowing messages).
  Json settings = a.link->settings_copy();
  for (const Json& entry : rooms(60)) {
    settings["incoming"][in.get<std::string>()]["published"][entry["room_id"].get<std::string>()] =
        Json{{"export_actor", "peer_public"}, {"allow_messages", entry["room_id"] == "room-0"}};
  }
  a.link->save_settings(settings);
  const Json sixty = a.link->settings_copy()["incoming"][in.get<std::string>()]["published"];

  // The expected map is empty but 60 rooms now exist, so the approval is out of date.
  expect_code([&] { a.link->activate_pairing(in, out, rooms(1), identity(), Json::object(), false); },
              "PEER_PAIRING_CHANGED", 409,
              "The local room permissions changed after approval. Newer permissions were preserved.");
  // With merging, 60 existing rooms and 50 new ones exceed the published-room limit.
  expect_code([&] { a.link->activate_pairing(in, out, rooms(50, 60), identity(), sixty, true); }, "PEER_LIMIT",
              400, "The published-room limit was reached; existing permissions were preserved.");
  // The expected map matches, but without merging a non-empty record cannot be replaced.
  expect_code([&] { a.link->activate_pairing(in, out, rooms(1), identity(), sixty, false); }, "PEER_PAIRING_CHANGED",
              409, "The local room permissions changed. Review the connection.");
  expect_code([&] { a.link->activate_pairing(in, "peer-00000000000000000000000000000009", rooms(1), identity(),
                                             sixty, true); },
              "PEER_PAIRING_CHANGED", 409, "A local peer entry was removed. Review the connection.");
  Json stale = identity();
  // Bumping the epoch alone is enough to make the snapshot differ.
  stale["epoch"] = stale["epoch"].get<std::int64_t>() + 1;
  expect_code([&] { a.link->activate_pairing(in, out, rooms(1), stale, sixty, true); }, "PEER_PAIRING_CHANGED", 409,
              "The local network identity changed.");
  // After all the refusals above, the sixty rooms are still exactly as they were.
  EXPECT_EQ(a.link->settings_copy()["incoming"][in.get<std::string>()]["published"], sixty);

  // The union keeps every existing room and allows messages where either side does.
  Json wanted = rooms(2, 59, true);  // room-59 (existing, no messages) and room-60 (new)
  // The merge keeps all 60 existing rooms, adds room-60 and turns on messages for room-59.
  EXPECT_EQ(a.link->activate_pairing(in, out, wanted, identity(), sixty, true), (Json{{"activated", true}}));
  const Json merged = a.link->settings_copy()["incoming"][in.get<std::string>()]["published"];
  // 60 existing rooms plus room-60 make 61.
  EXPECT_EQ(merged.size(), 61u);
  EXPECT_EQ(merged["room-0"]["allow_messages"], true);
  EXPECT_EQ(merged["room-59"]["allow_messages"], true);
  EXPECT_EQ(merged["room-60"]["allow_messages"], true);
  EXPECT_EQ(merged["room-1"]["allow_messages"], false);
}

}  // namespace
}  // namespace talvex::peers
