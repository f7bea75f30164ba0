// The operations on one peer or room and the two library services, in process: the listener
// is only marked as running and the services are called as its request threads call them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/crypto.h"
#include "common/files.h"
#include "common/test_temp_folder.h"
#include "peers/peer_link.h"
#include "peers/peer_test_support.h"

namespace talvex::peers {
namespace {

namespace fs = std::filesystem;

const std::string kPinB(64, 'b');

struct Link {
  TestTempFolder temp{"peer-ops"};
  std::function<Json(const std::string&, const Json&)> exporter = [](const std::string& room, const Json& cursor) {
    return Json{{"room", room}, {"cursor", cursor}};
  };
  ReceiptCallback receiver = [](const std::string& peer, const std::string& name, const std::string& room,
                                const std::string& text, const std::string& request) {
    return Json{{"peer", peer}, {"name", name}, {"room", room}, {"text", text}, {"request", request}};
  };
  std::function<std::optional<std::string>(const std::string&)> probe;
  std::atomic<int> probes{0};
  std::shared_ptr<PeerLink> link;

  explicit Link(bool receipts = true) {
    PeerLinkOptions options;
    options.seal = [](std::string_view b) { return "sealed:" + std::string(b); };
    options.unseal = [](std::string_view b) { return std::string(b.substr(7)); };
    if (receipts) options.receive_message = [this](auto&&... a) { return receiver(a...); };
    options.certificate_probe = [this](const std::string& host) {
      ++probes;
      return probe(host);
    };
    link = std::make_shared<PeerLink>(temp.path() / "peer-link",
                                      [this](const std::string& r, const Json& c) { return exporter(r, c); }, options);
    Json settings = link->settings_copy();
    settings["enabled"] = true;
    settings["bind_ip"] = "10.99.0.1";
    link->prepare_identity(settings, "10.99.0.1");
    link->listener_started();
  }
  std::string settings_file() { return read_file_capped(temp.path() / "peer-link" / "settings.json", 1 << 20).value(); }
  // A paired incoming peer with its token (and the rooms it may read and post to).
  std::pair<std::string, std::string> incoming(const std::string& name = "B") {
    const Json info = link->pair_info(name);
    return {info["peer_id"].get<std::string>(), info["token"].get<std::string>()};
  }
  std::string outgoing(const std::string& host = "10.99.0.2") {
    return link
        ->add_peer(Json{{"host", host}, {"name", "B"}, {"port", 8786}, {"token", std::string(64, 't')},
                        {"cert_sha256", kPinB}})["peer_id"]
        .get<std::string>();
  }
};

TEST(PeerOperations, ManualPairingOnBothSides) {
  Link l;
  const Json info = l.link->pair_info("거실 PC");
  EXPECT_EQ(info["host"], "10.99.0.1");
  EXPECT_EQ(info["port"], 8786);
  EXPECT_EQ(info["cert_sha256"], l.link->pairing_identity()["cert_sha256"]);
  EXPECT_EQ(info["token_shown_once"], true);
  EXPECT_EQ(info["published_rooms"], Json::array());
  const std::string token = info["token"].get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(l.link->authenticate_request(token), info["peer_id"]);
  EXPECT_EQ(l.settings_file().find(token), std::string::npos);
  EXPECT_EQ(l.link->list_peers().dump().find(token), std::string::npos);

  const Json added = l.link->add_peer(Json{{"host", "10.99.0.2"}, {"name", "B"}, {"port", 8786},
                                           {"token", std::string(64, 't')}, {"cert_sha256", std::string(64, 'B')}});
  EXPECT_EQ(added["configured"], true);
  EXPECT_EQ(added["overlay_network"], false);
  const Json saved = l.link->settings_copy()["outgoing"][added["peer_id"].get<std::string>()];
  EXPECT_EQ(saved["cert_sha256"], kPinB);
  EXPECT_EQ(saved["address_revision"], 1);
  EXPECT_EQ(l.settings_file().find(std::string(64, 't')), std::string::npos);

  struct Case {
    Json data;
    const char* code;
  };
  const Json good{{"host", "10.99.0.3"}, {"name", "C"}, {"port", 8786}, {"token", std::string(64, 't')},
                  {"cert_sha256", kPinB}};
  auto with = [&](const char* key, Json value) {
    Json data = good;
    if (value.is_discarded()) data.erase(key); else data[key] = std::move(value);
    return data;
  };
  for (const Case& c : std::vector<Case>{{with("extra", 1), "PEER_INVALID_ARGUMENT"},
                                         {with("token", Json(Json::value_t::discarded)), "PEER_INVALID_ARGUMENT"},
                                         {with("name", ""), "PEER_INVALID_ARGUMENT"},
                                         {with("host", "8.8.8.8"), "PEER_INVALID_ADDRESS"},
                                         {with("host", "100.64.0.2"), "PEER_INVALID_ADDRESS"},
                                         {with("cert_sha256", "abc"), "PEER_INVALID_PIN"},
                                         {with("token", "short"), "PEER_INVALID_TOKEN"},
                                         {with("port", 8787), "PEER_INVALID_PORT"},
                                         {with("port", "8786"), "PEER_INVALID_PORT"}}) {
    expect_code([&] { l.link->add_peer(c.data); }, c.code);
  }
  Json overlay = with("host", "100.64.0.2");
  overlay["overlay_network"] = true;
  EXPECT_EQ(l.link->add_peer(overlay)["overlay_network"], true);

  // The listener need not run to add a peer, but it must to hand out an identity.
  l.link->listener_detached();
  EXPECT_NO_THROW(l.link->add_peer(with("host", "10.99.0.9")));
  expect_code([&] { l.link->pair_info("C"); }, "PEER_NOT_CONNECTED", 503);
}

TEST(PeerOperations, LimitsOfPeersAndPublishedRooms) {
  Link l;
  Json settings = l.link->settings_copy();
  for (int i = 0; i < 100; ++i) {
    char in[64], out[64];
    std::snprintf(in, sizeof in, "incoming-%032d", i);
    std::snprintf(out, sizeof out, "peer-%032d", i);
    settings["incoming"][in] = {{"name", "n"}, {"token_hash", sha256_hex(std::to_string(i))}, {"published", Json::object()}};
    settings["outgoing"][out] = {{"name", "n"},     {"host", "10.1.0." + std::to_string(i)}, {"port", 8786},
                                 {"cert_sha256", kPinB}, {"token_ciphertext", "x"}, {"overlay_network", false},
                                 {"address_revision", 1}};
  }
  for (int i = 0; i < 100; ++i) {
    settings["incoming"]["incoming-00000000000000000000000000000000"]["published"]["room-" + std::to_string(i)] =
        {{"export_actor", "peer_public"}, {"allow_messages", false}};
  }
  l.link->save_settings(settings);
  expect_code([&] { l.link->pair_info("C"); }, "PEER_LIMIT", 400, "The peer connection limit was reached.");
  expect_code([&] { l.outgoing("10.99.0.5"); }, "PEER_LIMIT", 400, "The peer connection limit was reached.");
  const Json full = "incoming-00000000000000000000000000000000";
  expect_code([&] { l.link->publish(full, "room-100"); }, "PEER_LIMIT", 400, "The published-room limit was reached.");
  EXPECT_EQ(l.link->publish(full, "room-7", true, "peer_public", true)["allow_messages"], true);
  // Withdrawing a room never published succeeds and rewrites the same settings.
  const std::string before = l.settings_file();
  EXPECT_EQ(l.link->publish(full, "never", false), (Json{{"peer_id", full}, {"room_id", "never"}, {"published", false},
                                                        {"allow_messages", false}}));
  EXPECT_EQ(l.settings_file(), before);
}

TEST(PeerOperations, PublishAndRemoveRefusals) {
  Link l;
  std::string peer, token;
  std::tie(peer, token) = l.incoming();
  const std::int64_t epoch = l.link->list_peers()["connection_epoch"].get<std::int64_t>();
  expect_code([&] { l.link->publish(peer, "r", true, "user"); }, "PEER_INVALID_ARGUMENT", 400,
              "Only explicitly published public-room messages may be shared with peers.");
  expect_code([&] { l.link->publish(peer, "r", "yes"); }, "PEER_INVALID_ARGUMENT");
  expect_code([&] { l.link->publish("incoming-00000000000000000000000000000009", "r"); }, "PEER_UNKNOWN", 404,
              "The receiving peer pairing does not exist.");
  Link silent(false);
  std::string silent_peer, silent_token;
  std::tie(silent_peer, silent_token) = silent.incoming();
  expect_code([&] { silent.link->publish(silent_peer, "r", true, "peer_public", true); }, "PEER_NOT_SUPPORTED", 400,
              "Peer message storage is not configured.");
  EXPECT_EQ(l.link->publish(peer, "r")["published"], true);
  EXPECT_EQ(l.link->list_peers()["connection_epoch"], epoch) << "publishing keeps connections";

  expect_code([&] { l.link->remove_peer(peer, "both"); }, "PEER_INVALID_ARGUMENT", 400,
              "Choose an incoming or outgoing peer ID.");
  expect_code([&] { l.link->remove_peer(peer, "outgoing"); }, "PEER_UNKNOWN", 404, "The peer is not configured.");
  EXPECT_EQ(l.link->remove_peer(peer, "incoming"),
            (Json{{"peer_id", peer}, {"direction", "incoming"}, {"removed", true}, {"previous_messages_preserved", true}}));
  EXPECT_EQ(l.link->list_peers()["connection_epoch"], epoch + 1);
  expect_code([&] { l.link->authenticate_request(token); }, "PEER_UNAUTHORIZED", 401);
}

TEST(PeerOperations, RemovalWaitsForAPostBeingStored) {
  Link l;
  std::string peer, token;
  std::tie(peer, token) = l.incoming();
  l.link->publish(peer, "room-1", true, "peer_public", true);
  std::mutex mutex;
  std::condition_variable cv;
  bool inside = false, release = false;
  int stored = 0;
  l.receiver = [&](const std::string&, const std::string&, const std::string&, const std::string&, const std::string&) {
    std::unique_lock hold(mutex);
    inside = true;
    cv.notify_all();
    cv.wait(hold, [&] { return release; });
    ++stored;
    return Json{{"status", "stored"}};
  };
  auto posting = std::async(std::launch::async, [&, token = token] {
    return l.link->post_published(token, Json{{"text", "hi"}, {"room_id", "room-1"}, {"remote_request_id", "x"}});
  });
  {
    std::unique_lock hold(mutex);
    cv.wait(hold, [&] { return inside; });
  }
  std::atomic<bool> removed{false};
  auto removing = std::async(std::launch::async, [&, peer = peer] {
    l.link->remove_peer(peer, "incoming");
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(removed.load()) << "the removal must wait for the post in flight";
  {
    std::lock_guard hold(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(posting.get(), (Json{{"status", "stored"}}));
  removing.get();
  EXPECT_EQ(stored, 1);
  expect_code([&] {
    l.link->post_published(token, Json{{"text", "again"}, {"room_id", "room-1"}, {"remote_request_id", "y"}});
  }, "PEER_UNAUTHORIZED", 401);
}

TEST(PeerOperations, ReadPublishedExportsOnlyWhatStaysPublished) {
  Link l;
  std::string peer, token;
  std::tie(peer, token) = l.incoming();
  l.link->publish(peer, "room-1");
  const Json bundle = l.link->read_published(token, Json{{"room_id", "room-1"}, {"limit", 5}});
  EXPECT_EQ(bundle, (Json{{"room", "room-1"},
                          {"cursor", {{"since_id", 0}, {"imported_after", 0}, {"summary_after", 0}, {"limit", 5},
                                      {"export_actor", "peer_public"}}}}));
  expect_code([&] { l.link->read_published(token, Json{{"room_id", "room-1"}, {"x", 1}}); }, "PEER_INVALID_ARGUMENT",
              400, "The library read request has unknown or missing fields.");
  expect_code([&] { l.link->read_published(token, Json{{"room_id", "room-1"}, {"limit", 101}}); },
              "PEER_INVALID_ARGUMENT");
  expect_code([&] { l.link->read_published(std::string(64, 'z'), Json{{"room_id", "room-1"}}); }, "PEER_UNAUTHORIZED",
              401, "Peer authentication failed.");
  expect_code([&] { l.link->read_published(token, Json{{"room_id", "room-2"}}); }, "PEER_ROOM_NOT_PUBLISHED", 403,
              "This room is not published to this peer.");

  // The largest envelope that fits is served.
  l.exporter = [](const std::string&, const Json&) { return Json{{"t", std::string(kMaxBundleBytes - 20, 'x')}}; };
  EXPECT_NO_THROW(l.link->read_published(token, Json{{"room_id", "room-1"}}));

  struct Case {
    const char* name;
    std::function<Json(const std::string&, const Json&)> exporter;
    const char* code;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"export fails", [](const std::string&, const Json&) -> Json { throw std::runtime_error("x"); },
       "PEER_EXPORT_FAILED", 503, "The published library could not be exported."},
      {"not an object", [](const std::string&, const Json&) { return Json::array(); }, "PEER_EXPORT_FAILED", 503,
       nullptr},
      {"envelope too large",
       [](const std::string&, const Json&) { return Json{{"t", std::string(kMaxBundleBytes - 15, 'x')}}; },
       "PEER_EXPORT_FAILED", 503, nullptr},
      {"withdrawn meanwhile",
       [&](const std::string&, const Json&) {
         l.link->publish(peer, "room-1", false);
         return Json::object();
       },
       "PEER_ROOM_NOT_PUBLISHED", 403, "This room is no longer published to this peer."},
      {"listener restarted meanwhile",
       [&](const std::string&, const Json&) {
         l.link->listener_detached();
         l.link->listener_started();
         return Json::object();
       },
       "PEER_ROOM_NOT_PUBLISHED", 403, "This room is no longer published to this peer."},
      {"peer removed meanwhile",
       [&](const std::string&, const Json&) {
         l.link->remove_peer(peer, "incoming");
         return Json::object();
       },
       "PEER_ROOM_NOT_PUBLISHED", 403, "This room is no longer published to this peer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    l.link->publish(peer, "room-1");
    l.exporter = c.exporter;
    expect_code([&] { l.link->read_published(token, Json{{"room_id", "room-1"}}); }, c.code, c.status, c.message);
  }
}

TEST(PeerOperations, PostPublishedNeedsMessagesAndAnswersUncertainReceipts) {
  Link l;
  std::string peer, token;
  std::tie(peer, token) = l.incoming("Desk");
  const Json body{{"text", "안녕"}, {"room_id", "room-1"}, {"remote_request_id", "b:1"}};
  l.link->publish(peer, "room-1");
  expect_code([&] { l.link->post_published(token, body); }, "PEER_MESSAGES_NOT_ALLOWED", 403,
              "Messages are not enabled for this room and peer.");
  l.link->publish(peer, "room-1", true, "peer_public", true);
  EXPECT_EQ(l.link->post_published(token, body),
            (Json{{"peer", peer}, {"name", "Desk"}, {"room", "room-1"}, {"text", "안녕"}, {"request", "b:1"}}));
  Json claim = body;
  claim["sender"] = "user";
  expect_code([&] { l.link->post_published(token, claim); }, "PEER_INVALID_ARGUMENT", 400,
              "Use only room_id, text and remote_request_id; sender claims are not accepted.");
  expect_code([&] { l.link->post_published(token, Json{{"text", " "}, {"room_id", "room-1"}, {"remote_request_id", "b"}}); },
              "PEER_INVALID_ARGUMENT", 400, "Peer messages must contain 1..32000 Unicode characters.");

  int calls = 0;
  const char* const uncertain =
      "The message result is uncertain. Keep the same remote request ID; do not automatically send it again.";
  // Stored, but the receipt cannot travel back in its envelope.
  l.receiver = [&](auto&&...) {
    ++calls;
    return Json{{"x", std::string(kMaxRequestBytes, 'x')}};
  };
  expect_code([&] { l.link->post_published(token, body); }, "PEER_MESSAGE_UNCERTAIN", 503, uncertain);
  l.receiver = [&](auto&&...) -> Json {
    ++calls;
    throw CodedError("idempotency_conflict", "Remote request ID was already used.", 409);
  };
  expect_code([&] { l.link->post_published(token, body); }, "PEER_MESSAGE_UNCERTAIN", 503, uncertain);
  EXPECT_EQ(calls, 2);

  // A publication allowing messages on a link without receipts (an older settings file).
  Link silent(false);
  std::string silent_peer, silent_token;
  std::tie(silent_peer, silent_token) = silent.incoming();
  Json settings = silent.link->settings_copy();
  settings["incoming"][silent_peer]["published"]["room-1"] = {{"export_actor", "peer_public"}, {"allow_messages", true}};
  silent.link->save_settings(settings);
  expect_code([&] { silent.link->post_published(silent_token, body); }, "PEER_NOT_SUPPORTED", 503,
              "Peer message storage is not configured.");
}

TEST(PeerOperations, AddressRepairProvesThePinBeforeSaving) {
  Link l;
  const std::string peer = l.outgoing("10.99.0.2");
  l.outgoing("10.99.0.3");
  l.probe = [](const std::string&) { return std::optional<std::string>(kPinB); };
  auto repair = [&](const std::string& host, const std::string& expected = "10.99.0.2", std::int64_t revision = 1) {
    return l.link->update_address(
        Json{{"host", host}, {"peer_id", peer}, {"expected_host", expected}, {"expected_address_revision", revision}});
  };
  const std::string before = l.settings_file();
  expect_code([&] { repair("10.99.0.1"); }, "PEER_ADDRESS_CONFLICT", 409,
              "This address is already used by this PC or another saved peer.");
  expect_code([&] { repair("10.99.0.3"); }, "PEER_ADDRESS_CONFLICT", 409);
  expect_code([&] { repair("10.99.0.4", "10.99.0.9"); }, "PEER_STALE_ADDRESS", 409,
              "The saved peer address changed. Refresh before repairing it.");
  expect_code([&] { repair("10.99.0.4", "10.99.0.2", 2); }, "PEER_STALE_ADDRESS", 409);
  expect_code([&] { repair("8.8.8.8"); }, "PEER_INVALID_ADDRESS", 400);
  expect_code([&] { l.link->update_address(Json{{"host", "10.99.0.4"}, {"peer_id", peer}}); }, "PEER_INVALID_ARGUMENT",
              400, "Use the saved peer ID, new host, expected host and current address revision.");
  EXPECT_EQ(l.probes.load(), 0) << "refused before any probe";

  l.probe = [](const std::string&) { return std::optional<std::string>(std::string(64, 'c')); };
  expect_code([&] { repair("10.99.0.4"); }, "PEER_CERTIFICATE_MISMATCH", 403,
              "The new address does not match this peer's saved certificate. No settings changed.");
  l.probe = [](const std::string&) { return std::optional<std::string>(); };
  expect_code([&] { repair("10.99.0.4"); }, "PEER_CERTIFICATE_MISMATCH", 403);
  l.probe = [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("refused"); };
  expect_code([&] { repair("10.99.0.4"); }, "PEER_CONNECTION_FAILED", 502,
              "The proposed TLS peer address could not be reached or verified. No settings changed.");
  // The record changes while the probe runs.
  l.probe = [&](const std::string&) {
    Json settings = l.link->settings_copy();
    settings["outgoing"][peer]["name"] = "Renamed";
    l.link->save_settings(settings);
    return std::optional<std::string>(kPinB);
  };
  expect_code([&] { repair("10.99.0.4"); }, "PEER_STALE_ADDRESS", 409,
              "The peer configuration changed during verification. Refresh before repairing it.");
  l.probe = [&](const std::string&) {
    l.link->listener_detached();
    l.link->listener_started();
    return std::optional<std::string>(kPinB);
  };
  expect_code([&] { repair("10.99.0.4"); }, "PEER_STALE_ADDRESS", 409);

  l.probe = [](const std::string&) { return std::optional<std::string>(kPinB); };
  const std::int64_t epoch = l.link->list_peers()["connection_epoch"].get<std::int64_t>();
  const Json same = repair("10.99.0.2");
  EXPECT_EQ(same["address_updated"], false);
  EXPECT_EQ(same["address_revision"], 1);
  l.link->note_connection_success(peer);
  const Json moved = repair("10.99.0.4");
  EXPECT_EQ(moved["address_updated"], true);
  EXPECT_EQ(moved["address_revision"], 2);
  EXPECT_EQ(moved["previous_host"], "10.99.0.2");
  EXPECT_EQ(moved["credentials_preserved"], true);
  const Json status = l.link->list_peers();
  EXPECT_EQ(status["connection_epoch"], epoch + 1);
  EXPECT_EQ(status["outgoing"][0]["host"], "10.99.0.4");
  EXPECT_EQ(status["outgoing"][0]["connected"], false);
  expect_code([&] { l.link->update_address(Json{{"host", "10.99.0.5"}, {"peer_id", peer}, {"expected_host", "10.99.0.4"},
                                                {"expected_address_revision", 2}},
                                           Json{{"host", "10.99.0.4"}}); },
              "PEER_STALE_ADDRESS", 409, "Saved peer identity changed before repair.");

  Json settings = l.link->settings_copy();
  settings["outgoing"][peer]["address_revision"] = kMaxAddressRevision;
  l.link->save_settings(settings);
  expect_code([&] { repair("10.99.0.5", "10.99.0.4", kMaxAddressRevision); }, "PEER_STALE_ADDRESS", 409,
              "The saved address revision cannot be advanced safely.");
  l.link->listener_detached();
  expect_code([&] { repair("10.99.0.5", "10.99.0.4", kMaxAddressRevision); }, "PEER_NOT_CONNECTED", 503);
}

}  // namespace
}  // namespace talvex::peers
