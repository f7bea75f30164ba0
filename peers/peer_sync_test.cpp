// Library sync over real libraries: the remote PC is a second library on its own chat store,
// pulled through a scripted link on a manual wall clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collaboration/library_store.h"
#include "collaboration/library_sync_adapter.h"
#include "collaboration/library_test_support.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/sqlite.h"
#include "peers/peer_sync.h"
#include "peers/peer_test_support.h"
#include "peers/peer_wire.h"
#include "service/chat/chat_store.h"

namespace talvex::peers {
namespace {

// The agent that sends on the remote PC and the actor of every default export; ChangeReadersTest
// also names it as an explicit local reader.
const std::string kAgent = "agent-a";
// The one outgoing peer in running_status, which the configure helper always fills in as peer_id.
const std::string kPeer = "peer-0123456789abcdef0123456789abcdef";
const std::vector<std::string> kAgents = {kAgent, "agent-b"};

// A LibraryPc built with both agents; send posts to "all", which the page checks accept as public
// message evidence, while any other recipient makes the whole page refused.
struct Pc : LibraryPc {
  Pc(const std::filesystem::path& dir, std::shared_ptr<ManualClock> clock) : LibraryPc(dir, std::move(clock), kAgents) {}
  void send(const std::string& text) { chat->send(kAgent, "all", text, Json::array(), kAgents); }
};

// Both PCs live under one temporary folder and share one ManualClock, so remote message times and
// local due times move together. sync_ writes to the local library through the adapter, while
// pull_ reads the remote library directly unless a test swaps it.
class PeerSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh folder per test, so no run sees another's database or library files.
    dir_ = std::filesystem::temp_directory_path() / ("tvx-sync-" + new_uuid_hex());
    clock_ = std::make_shared<ManualClock>();
    remote_ = std::make_unique<Pc>(dir_ / "remote", clock_);
    local_ = std::make_unique<Pc>(dir_ / "local", clock_);
    // Starts from a running link with one outgoing peer; tests edit fields of this record between
    // ticks to pause, repair or remove the peer.
    peer_status_ = running_status();
    // Passes the three cursors and the limit the sync asks for straight to the remote export, so
    // pages hold up to PAGE_LIMIT messages unless a test swaps in a fixed limit of 2.
    pull_ = [this](const std::string&, const std::string& room, std::int64_t limit, const Json& cursors) {
      return remote_->library->export_room(kAgent, Json(room), cursors["since_id"], Json(limit),
                                           cursors["imported_after"], cursors["summary_after"]);
    };
    open();
  }
  void TearDown() override {
    // sync_ goes first so the sync never outlives the local library it was handed; the folder is
    // removed only after every owner of its files is gone.
    sync_.reset();
    remote_.reset();
    local_.reset();
    std::filesystem::remove_all(dir_);
  }
  static Json running_status() {
    return Json{{"configured", true},
                {"enabled", true},
                {"connection_epoch", 1},
                {"bind_ip", "10.0.0.1"},
                {"port", 8786},
                {"cert_sha256", std::string(64, 'a')},
                {"overlay_network", nullptr},
                {"network_observation", nullptr},
                {"listener_error", nullptr},
                {"outgoing", Json::array({{{"peer_id", kPeer},
                                           {"host", "10.0.0.2"},
                                           {"port", 8786},
                                           {"address_revision", 1},
                                           {"cert_sha256", std::string(64, 'b')},
                                           {"overlay_network", nullptr}}})}};
  }
  // Rebuilds the sync over the same folder, so calling it again reads back what was saved. The
  // link lambdas read peer_status_, status_fails_ and pull_ at call time, so tests change them
  // between ticks without reopening.
  void open() {
    sync_.reset();
    PeerSyncLink link;
    link.status = [this] {
      if (status_fails_) throw std::runtime_error("status unavailable");
      return peer_status_;
    };
    link.pull = [this](const std::string& peer, const std::string& room, std::int64_t limit, const Json& cursors) {
      // Counted before the call, so failing pulls count too; tests compare pulls_ to prove a tick
      // made no pull at all.
      ++pulls_;
      return pull_(peer, room, limit, cursors);
    };
    link.lock = &link_lock_;
    // A new adapter per open over the same local library; the previous sync was reset above,
    // before this adapter is replaced.
    library_port_ = std::make_unique<collaboration::LibrarySyncAdapter>(*local_->library);
    sync_ = std::make_unique<PeerSync>(dir_ / "local" / kPeerSyncFolder, link, *library_port_, clock_);
  }
  // Fills in the peer, the common room and enabled=true unless given, so configure({}) enables the
  // common room with default settings and repeating it exercises the unchanged path.
  Json configure(Json args) {
    args["peer_id"] = kPeer;
    if (!args.contains("room_id")) args["room_id"] = "common";
    if (!args.contains("enabled")) args["enabled"] = true;
    return sync_->configure(args);
  }
  // The first subscription in the status record; most tests keep a single row, so this is the row
  // under test.
  Json row() { return sync_->status()["subscriptions"][0]; }
  // Every later pull throws a CodedError with this code and status 503; the sync's choice between
  // back-off and block follows the code alone.
  void fail_pulls(const std::string& code) {
    pull_ = [code](const std::string&, const std::string&, std::int64_t, const Json&) -> Json {
      throw CodedError(code, "scripted", 503);
    };
  }
  // Advances to the row's due time and runs one tick.
  Json tick_when_due() {
    // The max keeps the clock from going backwards when the row is already due, for example right
    // after a reset_failure that makes it due now.
    clock_->set_wall(std::max(clock_->now(), row()["next_poll_at"].get<double>()));
    return sync_->tick();
  }
  std::int64_t count(const std::string& sql) {
    // A second connection on the sync's database file, so counts come from the saved rows rather
    // than from PeerSync's own answers.
    auto db = SqliteDatabase::open(sync_->database_path(), {});
    return db->query_one(sql)->integer("n");
  }

  std::filesystem::path dir_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<Pc> remote_;
  std::unique_ptr<Pc> local_;
  Json peer_status_;
  bool status_fails_ = false;
  int pulls_ = 0;
  std::function<Json(const std::string&, const std::string&, std::int64_t, const Json&)> pull_;
  std::recursive_mutex link_lock_;
  std::unique_ptr<collaboration::LibrarySyncAdapter> library_port_;  // the local library behind the port
  std::unique_ptr<PeerSync> sync_;
};

// The id is fixed by the pair alone: configuring the same pair again keeps the id, raises the
// generation from 1 to 2 and still leaves one row.
TEST_F(PeerSyncTest, SubscriptionIdIsTheDigestOfThePairAndConfiguringAgainUpdatesTheRow) {
  const Json first = configure({});
  EXPECT_EQ(first["id"], sha256_hex("[\"" + kPeer + "\",\"common\"]"));
  EXPECT_EQ(first["state"], "waiting");
  EXPECT_EQ(first["generation"], 1);
  // No explicit readers and no actor give the single reader "user"; with 15 as the default
  // interval the first back-off later waits 15 seconds.
  EXPECT_EQ(first["allowed_readers"], Json::array({"user"}));
  EXPECT_EQ(first["page_limit"], 100);
  EXPECT_EQ(first["scan_mode"], "full_reconciliation");
  const Json second = configure({{"interval_seconds", 20}});
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["generation"], 2);
  EXPECT_EQ(sync_->status()["subscriptions"].size(), 1u);
  // A disabled configure on a second room saves a row whose state is disabled with pause reason
  // user_off.
  const Json disabled = configure({{"room_id", new_uuid_hyphenated()}, {"enabled", false}});
  EXPECT_EQ(disabled["state"], "disabled");
  EXPECT_EQ(disabled["pause_reason"], "user_off");
}

// Status, tick and refusals on a fresh sync must leave the folder absent; only a saved
// subscription creates it.
TEST_F(PeerSyncTest, ReadsBeforeTheFirstSubscriptionCreateNoDatabase) {
  // The file would make the broker start the collaboration services at every later start.
  const std::filesystem::path folder = dir_ / "local" / kPeerSyncFolder;
  EXPECT_EQ(sync_->status(), (Json{{"subscriptions", Json::array()}, {"closed", false}}));
  // With no rows a tick returns the same record status gives.
  EXPECT_EQ(sync_->tick(), sync_->status());
  const std::string id = subscription_id(kPeer, "common");
  expect_refusal([&] { sync_->retry_saved(Json{{"subscription_id", id}, {"expected_generation", 1}}); },
                 "SYNC_UNKNOWN", "The saved subscription was not found.", 404);
  expect_refusal(
      [&] {
        sync_->change_readers(Json{{"peer_id", kPeer}, {"room_id", "common"}, {"allowed_readers", Json::array()},
                                   {"expected_generation", 1}});
      },
      "SYNC_UNKNOWN", "The saved subscription was not found.", 404);
  // Leaving out enabled is refused 400 before anything touches the disk.
  expect_refusal([&] { sync_->configure(Json{{"peer_id", kPeer}, {"room_id", "common"}}); }, "SYNC_INVALID_ARGUMENT",
                 "", 400);
  EXPECT_FALSE(std::filesystem::exists(folder));
  // The first saved subscription creates it, and a later start reads it back.
  configure({});
  EXPECT_TRUE(std::filesystem::exists(folder / kPeerSyncDatabase));
  open();
  EXPECT_EQ(sync_->status()["subscriptions"].size(), 1u);
  // Closing before anything was saved is harmless and keeps the empty status.
  std::filesystem::remove_all(folder);
  open();
  sync_->close();
  EXPECT_EQ(sync_->status(), (Json{{"subscriptions", Json::array()}, {"closed", true}}));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// Each refused case is checked for code, message and status, and none of them may save a row.
TEST_F(PeerSyncTest, ConfigureRefusals) {
  Json hundred = Json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back("agent-" + std::to_string(i));
  Json ninety_nine = hundred;
  // Drops agent-0, leaving 99 explicit readers so that the actor brings the list to exactly 100.
  ninety_nine.erase(ninety_nine.begin());
  struct Case {
    Json args;
    std::string code;
    std::string message;
    int status;
  };
  const std::vector<Case> cases = {
      {{{"peer_id", kPeer}, {"room_id", "common"}}, "SYNC_INVALID_ARGUMENT",
       "Use peer_id, room_id and enabled, with optional local reader settings.", 400},
      {{{"peer_id", kPeer}, {"room_id", "common"}, {"enabled", true}, {"extra", 1}}, "SYNC_INVALID_ARGUMENT",
       "Use peer_id, room_id and enabled, with optional local reader settings.", 400},
      {{{"peer_id", "bad peer"}, {"room_id", "common"}, {"enabled", true}}, "SYNC_INVALID_ARGUMENT", "Invalid peer ID.",
       400},
      {{{"peer_id", kPeer}, {"room_id", "COMMON"}, {"enabled", true}}, "SYNC_INVALID_ARGUMENT",
       "Use a canonical room UUID or common.", 400},
      {{{"peer_id", kPeer}, {"room_id", "common"}, {"enabled", true}, {"reset_failure", 1}}, "SYNC_INVALID_ARGUMENT",
       "reset_failure must be boolean.", 400},
      {{{"peer_id", kPeer}, {"room_id", "common"}, {"enabled", true}, {"actor", ""}}, "SYNC_INVALID_ARGUMENT",
       "Invalid local actor.", 400},
      {{{"peer_id", kPeer}, {"room_id", "common"}, {"enabled", true}, {"allowed_readers", {"a b"}}},
       "SYNC_INVALID_ARGUMENT", "Invalid local reader.", 400},
      // The actor joins the list: 100 others make 101 identities.
      {{{"peer_id", kPeer}, {"room_id", "common"}, {"enabled", true}, {"allowed_readers", hundred}},
       "SYNC_INVALID_ARGUMENT", "Use at most 100 explicit local reader IDs.", 400},
      {{{"peer_id", kPeer}, {"room_id", "common"}, {"enabled", true}, {"interval_seconds", 14}},
       "SYNC_INVALID_ARGUMENT", "Polling interval must be 15..30 seconds.", 400},
      {{{"peer_id", kPeer}, {"room_id", "common"}, {"enabled", true}, {"interval_seconds", 15.5}},
       "SYNC_INVALID_ARGUMENT", "Polling interval must be 15..30 seconds.", 400},
      {{{"peer_id", kPeer}, {"room_id", "common"}, {"enabled", false}, {"reset_failure", true}},
       "SYNC_INVALID_ARGUMENT", "Explicit recovery requires an enabled subscription.", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    expect_refusal([&] { sync_->configure(c.args); }, c.code, c.message, c.status);
  }
  EXPECT_EQ(sync_->status()["subscriptions"].size(), 0u);

  // 99 explicit readers plus the actor give 100 readers, the largest list accepted; 100 explicit
  // readers make 101 and are refused above.
  const Json accepted = configure({{"allowed_readers", ninety_nine}});
  EXPECT_EQ(accepted["allowed_readers"].size(), 100u);
  // The audience is fixed once the row exists; leaving the list out keeps it.
  expect_refusal([&] { configure({{"allowed_readers", Json::array()}}); }, "SYNC_AUDIENCE_FIXED",
                 "An existing subscription's local audience is fixed; it was not broadened.", 409);
  const std::string room = new_uuid_hyphenated();
  configure({{"room_id", room}});
  // On a row saved with the default actor, naming kAgent as actor counts as changing the audience
  // and is refused the same way.
  expect_refusal([&] { configure({{"room_id", room}, {"actor", kAgent}}); }, "SYNC_AUDIENCE_FIXED", "", 409);
  EXPECT_EQ(configure({{"interval_seconds", 30}})["allowed_readers"].size(), 100u);
}

// 100 disabled rows fill MAX_SUBSCRIPTIONS, so disabled rows count toward the limit and the 101st
// configure is refused 409.
TEST_F(PeerSyncTest, SubscriptionLimitCountsEveryRow) {
  for (int i = 0; i < 100; ++i) configure({{"room_id", new_uuid_hyphenated()}, {"enabled", false}});
  expect_refusal([&] { configure({}); }, "SYNC_LIMIT", "Subscription limit reached.", 409);
}

TEST_F(PeerSyncTest, TransientFailuresBackOffAndOthersBlock) {
  configure({});
  fail_pulls("PEER_CONNECTION_FAILED");
  // Each failure doubles the wait from the 15-second interval and stops at 300: 15, 30, 60, 120,
  // 240, then 300 and 300 again.
  const std::vector<double> delays = {15, 30, 60, 120, 240, 300, 300};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    tick_when_due();
    const Json r = row();
    EXPECT_EQ(r["state"], "backoff");
    EXPECT_EQ(r["failures"], int(i + 1));
    EXPECT_EQ(r["error_code"], "PEER_CONNECTION_FAILED");
    EXPECT_TRUE(r["automatic_retry"].get<bool>());
    EXPECT_DOUBLE_EQ(r["next_poll_at"].get<double>() - clock_->now(), delays[i]) << i;
  }
  // reset_failure clears the failure count, so the doubling restarts from the new 30-second
  // interval: 30, 60, 120, 240, then the 300 cap.
  configure({{"interval_seconds", 30}, {"reset_failure", true}});
  std::vector<double> slow;
  for (int i = 0; i < 5; ++i) {
    tick_when_due();
    slow.push_back(row()["next_poll_at"].get<double>() - clock_->now());
  }
  EXPECT_EQ(slow, (std::vector<double>{30, 60, 120, 240, 300}));

  configure({{"reset_failure", true}});
  // PEER_READ_REJECTED is not retried: the row blocks with recovery_required, and a tick an hour
  // later still makes no pull.
  fail_pulls("PEER_READ_REJECTED");
  tick_when_due();
  EXPECT_EQ(row()["state"], "blocked");
  EXPECT_TRUE(row()["recovery_required"].get<bool>());
  const int before = pulls_;
  clock_->advance(3600);
  sync_->tick();
  EXPECT_EQ(pulls_, before);
  // A code that is not code-shaped becomes the read failure.
  configure({{"reset_failure", true}});
  // A code with spaces and lower case is not kept as given; the row records SYNC_READ_FAILED
  // instead.
  fail_pulls("not a code");
  tick_when_due();
  EXPECT_EQ(row()["error_code"], "SYNC_READ_FAILED");
}

// The real pinned client against hosts that take the connection and then fail the handshake
// the way a busy or restarting listener does: the row backs off instead of blocking, and the
// first due tick after the listener answers again imports without any operator step.
TEST_F(PeerSyncTest, AHandshakeCutShortBacksOffAndRecoversByItself) {
  // Identity seal and unseal, so the link keeps what it stores as plain text.
  PeerLinkOptions options;
  options.seal = [](std::string_view b) { return std::string(b); };
  options.unseal = [](std::string_view b) { return std::string(b); };
  const std::filesystem::path link_folder = dir_ / "remote" / "peer-link";
  auto link = std::make_shared<PeerLink>(link_folder, ExportCallback{}, options);
  // The returned password unlocks the listener's private key when ReadServer starts below.
  const std::string password = pair_with_self(*link, std::string(64, 'T'), kPeer);
  // Atomic because the loop writes the port while a pull's connection may read it; the factory
  // ignores its host and port arguments and always dials this local port.
  std::atomic<std::uint16_t> port{0};
  const ClientFactory factory = [&port](const std::string&, std::uint16_t) {
    return make_tls_connection("127.0.0.1", port, std::chrono::milliseconds(2000));
  };
  // From here pulls go through the real pinned TLS client instead of calling the remote library
  // directly.
  pull_ = [&](const std::string& peer, const std::string& room, std::int64_t limit, const Json& cursors) {
    return pull(*link, factory, peer, Json(room), cursors["since_id"], Json(limit), cursors["imported_after"],
                cursors["summary_after"]);
  };
  remote_->send("published before the outage");
  configure({});

  using Behaviour = PlainTcpHost::Behaviour;
  int failures = 0;
  // One listener that accepts and stays silent and one that closes at once: each takes exactly one
  // connection, and the row backs off with PEER_CONNECTION_FAILED, automatic retry and no recovery
  // step, counting up to two failures.
  for (const Behaviour behaviour : {Behaviour::kSilent, Behaviour::kCloseAtOnce}) {
    PlainTcpHost host(behaviour);
    port = host.port();
    tick_when_due();
    const Json r = row();
    EXPECT_EQ(host.accepted(), 1);
    EXPECT_EQ(r["state"], "backoff");
    EXPECT_EQ(r["error_code"], "PEER_CONNECTION_FAILED");
    EXPECT_EQ(r["failures"], ++failures);
    EXPECT_TRUE(r["automatic_retry"].get<bool>());
    EXPECT_FALSE(r["recovery_required"].get<bool>());
  }

  LibraryReadHandler::Services services;
  // The real read handler answers with the remote library's export, so the recovered pull follows
  // the same cursor path as the default pull_.
  services.read_published = [this](const std::string&, const Json& body) {
    return remote_->library->export_room(kAgent, body["room_id"], body["since_id"], body["limit"],
                                         body["imported_after"], body["summary_after"]);
  };
  // Port 0 lets the server choose a free port, which is then handed to the factory.
  ReadServer server("127.0.0.1", 0, std::make_shared<LibraryReadHandler>(link, services),
                    link_folder / "certificate.pem", link_folder / "private-key.pem", password);
  port = server.port();
  // The first due tick against the working listener imports the one message, ends the cycle and
  // clears both the failure count and the error code.
  tick_when_due();
  const Json r = row();
  EXPECT_EQ(r["state"], "waiting");
  EXPECT_EQ(r["failures"], 0);
  EXPECT_EQ(r["error_code"], nullptr);
  EXPECT_EQ(r["completed_cycles"], 1);
  EXPECT_EQ(r["last_receipt"]["inserted_messages"], 1);
}

// Two failing ticks leave the row in back-off with failures 2 and a due time in the future.
TEST_F(PeerSyncTest, ConfigureStateRules) {
  configure({});
  fail_pulls("PEER_CONNECTION_FAILED");
  tick_when_due();
  tick_when_due();
  Json backoff = row();
  ASSERT_EQ(backoff["state"], "backoff");
  // A repeated configure writes nothing.
  clock_->advance(1);
  EXPECT_EQ(configure({}), backoff);
  // A new interval keeps the back-off and its due time.
  Json changed = configure({{"interval_seconds", 20}});
  EXPECT_EQ(changed["state"], "backoff");
  EXPECT_EQ(changed["next_poll_at"], backoff["next_poll_at"]);
  EXPECT_EQ(changed["failures"], 2);
  // Disabled and enabled again: waiting, due no earlier than the saved time.
  EXPECT_EQ(configure({{"enabled", false}})["state"], "disabled");
  // Enabling again after a disable gives waiting yet keeps the saved due time and failure count.
  const Json again = configure({});
  EXPECT_EQ(again["state"], "waiting");
  EXPECT_EQ(again["next_poll_at"], backoff["next_poll_at"]);
  EXPECT_EQ(again["failures"], 2);
  clock_->advance(1000);
  configure({{"enabled", false}});
  // After 1000 seconds the saved due time lies in the past, so re-enabling makes the row due at
  // the current time.
  EXPECT_DOUBLE_EQ(configure({})["next_poll_at"].get<double>(), clock_->now());

  fail_pulls("PEER_READ_REJECTED");
  tick_when_due();
  const Json blocked = row();
  ASSERT_EQ(blocked["state"], "blocked");
  // A blocked row stays blocked through plain configures and through a disable; only reset_failure
  // returns it to waiting, due now, with no failures or error.
  EXPECT_EQ(configure({}), blocked);
  EXPECT_EQ(configure({{"enabled", false}})["state"], "blocked");
  EXPECT_EQ(configure({})["state"], "blocked");
  const Json reset = configure({{"reset_failure", true}});
  EXPECT_EQ(reset["state"], "waiting");
  EXPECT_EQ(reset["failures"], 0);
  EXPECT_EQ(reset["error_code"], nullptr);
  EXPECT_DOUBLE_EQ(reset["next_poll_at"].get<double>(), clock_->now());
}

// Every case is checked against saved cursors {3, 0, 0} with no saved origin, so a next_since_id
// of 5 advances the message cursor.
TEST_F(PeerSyncTest, PageChecks) {
  const std::string origin = new_uuid_hyphenated();
  const auto page = [&](Json cursors) {
    return Json{{"room", {{"id", "common"}}},
                {"origin_device_id", origin},
                {"messages", Json::array({{{"recipient", "all"}, {"text", "hi"}}})},
                {"summaries", Json::array()},
                {"page", std::move(cursors)}};
  };
  const Json done = {{"next_since_id", 5},      {"has_more", false},        {"next_imported_after", 0},
                     {"imported_has_more", false}, {"next_summary_after", 0}, {"summaries_has_more", false}};
  struct Case {
    std::string name;
    Json value;
    std::optional<std::string> code;
    std::string message;
  };
  // Cursor 3 equals the saved one while has_more is true: the peer reports more data but no stream
  // moved, so the page is refused as stalled.
  Json stalled = done;
  stalled["next_since_id"] = 3;
  stalled["has_more"] = true;
  // A next_since_id of 2, below the saved 3, is a regression.
  Json regressed = done;
  regressed["next_since_id"] = 2;
  // A has_more flag given as the number 1 instead of a boolean is refused as a cursor of invalid
  // type.
  Json typed = done;
  typed["summaries_has_more"] = 1;
  Json missing = done;
  missing.erase("next_summary_after");
  Json private_message = page(done);
  private_message["messages"].push_back({{"recipient", "agent-a"}, {"text", "secret"}});
  Json other_room = page(done);
  other_room["room"]["id"] = new_uuid_hyphenated();
  Json common_origin = page(done);
  common_origin["origin_device_id"] = "common";
  Json no_lists = page(done);
  no_lists.erase("summaries");
  // has_more with a cursor that did move (3 to 5) passes; only a page that moves nothing while
  // claiming more is refused.
  Json advanced = done;
  advanced["has_more"] = true;
  // A NaN member makes the page not plain JSON.
  Json not_plain = page(done);
  not_plain["x"] = std::nan("");
  // The value 2^53 is refused as a cursor, with the same error as a regression.
  Json beyond = done;
  beyond["next_since_id"] = Json(9'007'199'254'740'992LL);
  const std::vector<Case> cases = {
      {"complete", page(done), std::nullopt, ""},
      {"advanced", page(advanced), std::nullopt, ""},
      {"stalled", page(stalled), "SYNC_CURSOR_STALLED", "The peer has more data but no stream advanced its cursor."},
      {"regressed", page(regressed), "SYNC_INVALID_CURSOR", "Page cursor regressed or has an invalid type."},
      {"beyond", page(beyond), "SYNC_INVALID_CURSOR", "Page cursor regressed or has an invalid type."},
      {"typed", page(typed), "SYNC_INVALID_CURSOR", "Page cursor regressed or has an invalid type."},
      {"missing", page(missing), "SYNC_INVALID_CURSOR", "Expected all three page cursors."},
      {"private", private_message, "SYNC_PRIVATE_DATA_REJECTED", "Only public message evidence may be synchronized."},
      {"room", other_room, "SYNC_ROOM_MISMATCH", "The peer returned a different room."},
      {"common origin", common_origin, "SYNC_INVALID_BUNDLE", "A device UUID is required."},
      {"lists", no_lists, "SYNC_INVALID_BUNDLE", "Expected message and summary lists."},
      {"not plain", not_plain, "SYNC_INVALID_BUNDLE",
       "A plain JSON library page is required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = [&] { check_library_page(c.value, "common", std::nullopt, {3, 0, 0}); };
    if (c.code) {
      expect_refusal(check, *c.code, c.message, 400);
    } else {
      EXPECT_NO_THROW(check());
    }
  }
  // A saved origin that differs from the page's origin is refused before any import.
  expect_refusal([&] { check_library_page(page(done), "common", new_uuid_hyphenated(), {3, 0, 0}); },
                 "SYNC_ORIGIN_CHANGED", "Remote device identity changed; no import was performed.", 400);

  // The size limit is measured on the canonical JSON of the whole page.
  Json sized = page(done);
  sized["messages"][0]["text"] = "";
  const std::size_t base = canonical_json(sized).size();
  sized["messages"][0]["text"] = std::string(MAX_BUNDLE_BYTES - base, 'x');
  ASSERT_EQ(canonical_json(sized).size(), MAX_BUNDLE_BYTES);
  // Saved cursors of zero here, so the page's next_since_id of 5 counts as progress and only the
  // size is under test.
  EXPECT_NO_THROW(check_library_page(sized, "common", std::nullopt, {0, 0, 0}));
  sized["messages"][0]["text"] = std::string(MAX_BUNDLE_BYTES - base + 1, 'x');
  expect_refusal([&] { check_library_page(sized, "common", std::nullopt, {0, 0, 0}); }, "SYNC_BUNDLE_TOO_LARGE",
                 "Library page exceeds 4 MiB.", 400);
}

// Both messages fit one page, so a single tick completes the cycle, sets the origin and creates
// the imported copy.
TEST_F(PeerSyncTest, FullCycleImportsTheRoomAndFollowsNewMessages) {
  remote_->send("first point");
  remote_->send("second point");
  configure({{"interval_seconds", 15}});
  sync_->tick();
  Json r = row();
  EXPECT_EQ(r["state"], "waiting");
  EXPECT_EQ(r["completed_cycles"], 1);
  EXPECT_EQ(r["origin_device_id"], remote_->device);
  // A completed cycle resets all three cursors to zero, so the next cycle reads the room in full
  // from the start again.
  EXPECT_EQ(r["cursors"], Json({{"since_id", 0}, {"imported_after", 0}, {"summary_after", 0}}));
  // The next cycle is due one full interval later.
  EXPECT_DOUBLE_EQ(r["next_poll_at"].get<double>(), clock_->now() + 15);
  EXPECT_EQ(r["last_receipt"]["inserted_messages"], 2);
  EXPECT_EQ(r["last_receipt"]["outcome"], "completed");
  const Json copy = r["imported_room_id"];
  EXPECT_EQ(local_->library->read_room("user", copy)["imported_messages"].size(), 2u);

  // Nothing runs before the interval; the next cycle brings the new message.
  remote_->send("third point");
  // 14 seconds is one short of the interval, so the tick makes no pull; one more second makes it
  // due.
  clock_->advance(14);
  sync_->tick();
  EXPECT_EQ(pulls_, 1);
  clock_->advance(1);
  sync_->tick();
  r = row();
  EXPECT_EQ(r["completed_cycles"], 2);
  EXPECT_EQ(r["last_receipt"]["inserted_messages"], 1);
  // The second cycle rereads all three messages: the new one is inserted and the two already
  // imported are counted as duplicates.
  EXPECT_EQ(r["last_receipt"]["deduplicated_messages"], 2);
  EXPECT_EQ(local_->library->read_room("user", copy)["imported_messages"].size(), 3u);
}

TEST_F(PeerSyncTest, PagesFollowTheCursorsAndThePrivateMessageRefusesTheWholePage) {
  for (int i = 0; i < 3; ++i) remote_->send("point " + std::to_string(i));
  // Two-message pages: the cycle takes two pages, the second after the catch-up delay.
  pull_ = [this](const std::string&, const std::string& room, std::int64_t, const Json& cursors) {
    return remote_->library->export_room(kAgent, Json(room), cursors["since_id"], Json(2), cursors["imported_after"],
                                         cursors["summary_after"]);
  };
  configure({});
  sync_->tick();
  Json r = row();
  EXPECT_EQ(r["cycle_pages"], 1);
  EXPECT_GT(r["cursors"]["since_id"].get<std::int64_t>(), 0);
  // A page with more to come makes the next page due after CATCHUP_SECONDS (5) rather than after
  // the interval.
  EXPECT_DOUBLE_EQ(r["next_poll_at"].get<double>(), clock_->now() + 5);
  tick_when_due();
  EXPECT_EQ(row()["completed_cycles"], 1);
  // The second page ends the cycle, and the per-cycle page count goes back to 0.
  EXPECT_EQ(row()["cycle_pages"], 0);

  // One private message in a page: nothing of it is imported.
  remote_->send("fourth point");
  pull_ = [this](const std::string&, const std::string& room, std::int64_t limit, const Json& cursors) {
    Json bundle = remote_->library->export_room(kAgent, Json(room), cursors["since_id"], Json(limit),
                                                cursors["imported_after"], cursors["summary_after"]);
    // The new cycle starts at cursor 0 with the default limit, so all four messages arrive in one
    // page and the last one becomes private.
    bundle["messages"].back()["recipient"] = "agent-b";
    return bundle;
  };
  tick_when_due();
  r = row();
  EXPECT_EQ(r["state"], "blocked");
  EXPECT_EQ(r["error_code"], "SYNC_PRIVATE_DATA_REJECTED");
  // The whole page is refused, so the copy keeps only the three messages imported earlier, and no
  // public message of that page is imported again.
  EXPECT_EQ(local_->library->read_room("user", r["imported_room_id"])["imported_messages"].size(), 3u);
}

TEST_F(PeerSyncTest, TheTenThousandthPageOfOneCycleBlocks) {
  // Ten messages in two-message pages make a five-page cycle, still unfinished when the page limit
  // is reached.
  for (int i = 0; i < 10; ++i) remote_->send("point " + std::to_string(i));
  pull_ = [this](const std::string&, const std::string& room, std::int64_t, const Json& cursors) {
    return remote_->library->export_room(kAgent, Json(room), cursors["since_id"], Json(2), cursors["imported_after"],
                                         cursors["summary_after"]);
  };
  configure({});
  sync_->tick();
  ASSERT_EQ(row()["cycle_pages"], 1);
  {
    auto db = SqliteDatabase::open(sync_->database_path(), {});
    // A direct write sets the count to 9998, so the next page is number 9999 and the one after it
    // is number 10000.
    db->run("UPDATE subscriptions SET cycle_pages = ?", {MAX_CYCLE_PAGES - 2});
  }
  tick_when_due();
  EXPECT_EQ(row()["state"], "waiting");
  tick_when_due();
  const Json r = row();
  EXPECT_EQ(r["state"], "blocked");
  // The 10000th page blocks the row as one failure, with cycle_pages left at MAX_CYCLE_PAGES.
  EXPECT_EQ(r["error_code"], "SYNC_CYCLE_LIMIT");
  EXPECT_EQ(r["cycle_pages"], MAX_CYCLE_PAGES);
  EXPECT_EQ(r["failures"], 1);
}

TEST_F(PeerSyncTest, ImportConflictsBlockButRecordTheCopyAndReceipt) {
  remote_->send("first point");
  configure({});
  sync_->tick();
  pull_ = [this](const std::string&, const std::string& room, std::int64_t limit, const Json& cursors) {
    Json bundle = remote_->library->export_room(kAgent, Json(room), cursors["since_id"], Json(limit),
                                                cursors["imported_after"], cursors["summary_after"]);
    // Renaming the room on the second cycle makes the library's import report a conflict against
    // the copy made by the first cycle.
    bundle["room"]["name"] = "Renamed";
    return bundle;
  };
  tick_when_due();
  const Json r = row();
  // The row blocks, yet the origin, the copy's id and the conflict receipt are still recorded;
  // completed_cycles stays at 1 because only the first cycle finished.
  EXPECT_EQ(r["state"], "blocked");
  EXPECT_EQ(r["error_code"], "SYNC_IMPORT_CONFLICT");
  EXPECT_EQ(r["origin_device_id"], remote_->device);
  EXPECT_TRUE(r["imported_room_id"].is_string());
  EXPECT_EQ(r["last_receipt"]["outcome"], "conflicts");
  EXPECT_EQ(r["last_receipt"]["conflict_count"], 1);
  EXPECT_EQ(r["completed_cycles"], 1);
}

// Two rows in back-off are paused by each status change and must come back unchanged when the link
// runs again.
TEST_F(PeerSyncTest, ListenerStopPausesAndResumeRestoresTheRememberedState) {
  configure({});
  configure({{"room_id", new_uuid_hyphenated()}});
  fail_pulls("PEER_CONNECTION_FAILED");
  tick_when_due();
  const Json before = sync_->status()["subscriptions"];
  struct Case {
    std::function<void(Json&)> change;
    std::string reason;
  };
  // Each change of the peer status maps to one pause reason, applied to every enabled row.
  const std::vector<Case> cases = {
      {[](Json& s) { s["enabled"] = false; }, "connection_closed"},
      {[](Json& s) { s["configured"] = false; }, "peer_disabled"},
      {[](Json& s) {
         s["enabled"] = false;
         s["network_observation"] = {{"allowed", false}, {"reason", "QUERY_TIMEOUT"}};
       },
       "network_check"},
      {[](Json& s) {
         s["enabled"] = false;
         s["network_observation"] = {{"allowed", false}, {"reason", "PUBLIC_NETWORK"}};
       },
       "network_untrusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    peer_status_ = running_status();
    c.change(peer_status_);
    // The clock moves on before each tick so that later pauses see a new time.
    clock_->advance(100);
    sync_->tick();
    const Json rows = sync_->status()["subscriptions"];
    ASSERT_EQ(rows.size(), 2u);
    for (const Json& r : rows) {
      EXPECT_EQ(r["state"], "paused");
      EXPECT_EQ(r["pause_reason"], c.reason);
    }
  }
  // A status read that throws pauses the rows with network_check.
  status_fails_ = true;
  sync_->tick();
  EXPECT_EQ(row()["pause_reason"], "network_check");
  status_fails_ = false;
  const int pulls = pulls_;
  peer_status_ = running_status();
  // The clock is set far back so nothing is due: the tick only resumes and makes no pull.
  clock_->set_wall(clock_->now() - 1e6);  // nothing is due: only the resume runs
  sync_->tick();
  EXPECT_EQ(pulls_, pulls);
  const Json after = sync_->status()["subscriptions"];
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    // Pausing and resuming keep the state, failure count, due time, generation and error code, and
    // clear both pause fields.
    for (const char* key : {"state", "failures", "next_poll_at", "generation", "error_code"}) {
      EXPECT_EQ(after[i][key], before[i][key]) << key;
    }
    EXPECT_EQ(after[i]["pause_reason"], nullptr);
    EXPECT_EQ(after[i]["paused_state"], nullptr);
  }
}

// The peer's address changes while a page is out; the page is dropped and the row backs off with
// PEER_ADDRESS_CHANGED, importing nothing.
TEST_F(PeerSyncTest, AddressRepairDuringThePullBacksOffAndARemovedPeerBlocks) {
  remote_->send("first point");
  configure({});
  // Keeps the default export so the wrappers below can change the peer status and still return a
  // real page.
  const auto export_page = pull_;
  pull_ = [&](const std::string& peer, const std::string& room, std::int64_t limit, const Json& cursors) {
    peer_status_["outgoing"][0]["address_revision"] = 2;
    peer_status_["outgoing"][0]["host"] = "10.0.0.9";
    return export_page(peer, room, limit, cursors);
  };
  sync_->tick();
  Json r = row();
  EXPECT_EQ(r["state"], "backoff");
  EXPECT_EQ(r["error_code"], "PEER_ADDRESS_CHANGED");
  EXPECT_EQ(r["imported_room_id"], nullptr);
  EXPECT_EQ(r["completed_cycles"], 0);

  // The peer removed while a page is in flight: revoked; before a pull: removed.
  pull_ = [&](const std::string& peer, const std::string& room, std::int64_t limit, const Json& cursors) {
    // The peer disappears while the page is out, so the row blocks as revoked.
    peer_status_["outgoing"] = Json::array();
    return export_page(peer, room, limit, cursors);
  };
  tick_when_due();
  r = row();
  EXPECT_EQ(r["state"], "blocked");
  EXPECT_EQ(r["error_code"], "SYNC_PEER_REVOKED");
  // After the reset the peer is already gone before the pull, which gives SYNC_PEER_REMOVED
  // instead.
  configure({{"reset_failure", true}});
  sync_->tick();
  EXPECT_EQ(row()["error_code"], "SYNC_PEER_REMOVED");
  const std::int64_t generation = row()["generation"];
  // A further tick on the removed row leaves its generation unchanged.
  sync_->tick();
  EXPECT_EQ(row()["generation"], generation);
}

TEST_F(PeerSyncTest, ASettingsChangeDuringThePullDropsThePage) {
  remote_->send("first point");
  configure({});
  const auto export_page = pull_;
  // A nested tick during the pull answers at once with the row shown as fetching, and the
  // configure raises the generation.
  pull_ = [&](const std::string& peer, const std::string& room, std::int64_t limit, const Json& cursors) {
    // A second tick while the page is out answers at once.
    EXPECT_EQ(sync_->tick()["subscriptions"][0]["state"], "fetching");
    configure({{"interval_seconds", 30}});
    return export_page(peer, room, limit, cursors);
  };
  sync_->tick();
  const Json r = row();
  // The page that was started before the settings change is discarded: one pull, no completed
  // cycle, no copy, and the row goes back to waiting.
  EXPECT_EQ(pulls_, 1);
  EXPECT_EQ(r["state"], "waiting");
  EXPECT_EQ(r["completed_cycles"], 0);
  EXPECT_EQ(r["imported_room_id"], nullptr);
}

// An older table without the pause columns, with one row left fetching, must be migrated and
// repaired when the database is opened.
TEST_F(PeerSyncTest, OpeningMigratesOlderRowsAndRetiresAnInterruptedFetch) {
  configure({});
  sync_.reset();
  {
    auto db = SqliteDatabase::open(dir_ / "local" / kPeerSyncFolder / kPeerSyncDatabase, {});
    // An older table: no pause columns, one disabled row and one left fetching.
    db->exec("ALTER TABLE subscriptions RENAME TO old");
    db->exec(
        "CREATE TABLE subscriptions AS SELECT id, peer_id, room_id, actor, readers, enabled, interval_seconds, "
        "generation, state, since_id, imported_after, summary_after, next_poll_at, failures, error_code, "
        "origin_device_id, imported_room_id, cycle_pages, completed_cycles, last_page_at, last_cycle_at, "
        "last_receipt, updated_at FROM old");
    db->exec("DROP TABLE old");
    // next_poll_at 0 lies in the past, so after repair the row is due at the current time.
    db->exec("UPDATE subscriptions SET state = 'fetching', next_poll_at = 0");
    // Copies the one existing row's peer, actor, readers and interval into a disabled row 'x' with
    // generation 4; the 23 values match the 23 columns kept.
    db->run(
        "INSERT INTO subscriptions SELECT 'x', peer_id, 'common2', actor, readers, 0, interval_seconds, 4, 'disabled', "
        "0, 0, 0, 5, 0, NULL, NULL, NULL, 0, 0, NULL, NULL, NULL, 1 FROM subscriptions");
  }
  open();
  const Json rows = sync_->status()["subscriptions"];
  ASSERT_EQ(rows.size(), 2u);
  // The interrupted fetch is retired to waiting, due now, with its generation raised from 1 to 2.
  EXPECT_EQ(rows[0]["state"], "waiting");
  EXPECT_EQ(rows[0]["generation"], 2);
  EXPECT_DOUBLE_EQ(rows[0]["next_poll_at"].get<double>(), clock_->now());
  EXPECT_EQ(rows[1]["state"], "disabled");
  // The old disabled row keeps generation 4 and gets the pause reason legacy_unknown.
  EXPECT_EQ(rows[1]["pause_reason"], "legacy_unknown");
  EXPECT_EQ(rows[1]["generation"], 4);
}

// retry_saved is checked in order: argument shape, id form, a known row, the generation, then the
// optional listener fences.
TEST_F(PeerSyncTest, RetrySavedResumesWithinItsFences) {
  configure({});
  fail_pulls("PEER_READ_REJECTED");
  sync_->tick();
  const Json blocked = row();
  const std::string id = blocked["id"];
  const std::int64_t generation = blocked["generation"];
  expect_refusal([&] { sync_->retry_saved({{"subscription_id", id}}); }, "SYNC_INVALID_ARGUMENT",
                 "Use subscription_id, expected_generation and optional resume_disabled.", 400);
  expect_refusal([&] { sync_->retry_saved({{"subscription_id", "ABC"}, {"expected_generation", 1}}); },
                 "SYNC_INVALID_ARGUMENT",
                 "Use the saved subscription ID, current generation and boolean resume_disabled.", 400);
  expect_refusal([&] { sync_->retry_saved({{"subscription_id", std::string(64, 'e')}, {"expected_generation", 1}}); },
                 "SYNC_UNKNOWN", "The saved subscription was not found.", 404);
  expect_refusal([&] { sync_->retry_saved({{"subscription_id", id}, {"expected_generation", generation + 1}}); },
                 "SYNC_STALE_GENERATION", "Subscription settings changed; refresh before retrying.", 409);
  expect_refusal(
      [&] { sync_->retry_saved({{"subscription_id", id}, {"expected_generation", generation}}, Json("10.0.0.7")); },
      "PEER_STALE_ADDRESS", "The saved listener address changed before retrying.", 409);
  // {} leaves the bind_ip fence empty, so only the epoch is compared; 9 differs from the status
  // epoch of 1.
  expect_refusal([&] { sync_->retry_saved({{"subscription_id", id}, {"expected_generation", generation}}, {}, 9); },
                 "PEER_STARTUP_CANCELLED", "The saved listener changed before retrying.", 409);
  // With both fences matching, the blocked row returns to waiting with no failures and a raised
  // generation.
  const Json retried = sync_->retry_saved({{"subscription_id", id}, {"expected_generation", generation}},
                                          Json("10.0.0.1"), 1);
  EXPECT_EQ(retried["state"], "waiting");
  EXPECT_EQ(retried["generation"], generation + 1);
  EXPECT_EQ(retried["failures"], 0);
  EXPECT_TRUE(retried["changed"].get<bool>());

  configure({{"enabled", false}});
  const std::int64_t now_generation = row()["generation"];
  expect_refusal([&] { sync_->retry_saved({{"subscription_id", id}, {"expected_generation", now_generation}}); },
                 "SYNC_DISABLED", "Explicitly choose to enable this disabled subscription.", 409);
  // With the link closed, resume_disabled still enables the row, but it is paused at once as
  // connection_closed and remembers waiting as its state to return to.
  peer_status_["enabled"] = false;
  const Json resumed = sync_->retry_saved(
      {{"subscription_id", id}, {"expected_generation", now_generation}, {"resume_disabled", true}});
  EXPECT_EQ(resumed["state"], "paused");
  EXPECT_EQ(resumed["pause_reason"], "connection_closed");
  EXPECT_EQ(resumed["paused_state"], "waiting");
  EXPECT_TRUE(resumed["enabled"].get<bool>());
}

// Each test starts from one imported copy whose readers are kAgent and user.
class ChangeReadersTest : public PeerSyncTest {
 protected:
  void SetUp() override {
    PeerSyncTest::SetUp();
    remote_->send("first point");
    configure({{"allowed_readers", {kAgent}}});
    sync_->tick();
    subscription_ = row();
    ASSERT_TRUE(subscription_["imported_room_id"].is_string());
  }
  // The arguments carry the generation from setup, so after one successful change the same
  // arguments are stale.
  Json args(Json readers) {
    return {{"peer_id", kPeer},
            {"room_id", "common"},
            {"allowed_readers", std::move(readers)},
            {"expected_generation", subscription_["generation"]}};
  }
  Json copy_readers() {
    return local_->library->room_audience("user", subscription_["imported_room_id"])["readers"];
  }
  Json subscription_;
};

// The same list writes nothing: the generation and updated_at stay put, no reader change is
// recorded, and readers_before reports the current list.
TEST_F(ChangeReadersTest, TheSameListWritesNothing) {
  const Json result = sync_->change_readers(args({kAgent}));
  EXPECT_FALSE(result["changed"].get<bool>());
  EXPECT_EQ(result["generation"], subscription_["generation"]);
  EXPECT_EQ(result["updated_at"], subscription_["updated_at"]);
  EXPECT_EQ(result["readers_before"], Json::array({kAgent, "user"}));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM reader_changes"), 0);
  // The attachment never outlives the call.
  for (const auto& db : local_->library->connection().query("PRAGMA database_list")) {
    EXPECT_NE(db.text("name"), "tvx_reader_sync");
  }
}

// One change updates the copy's readers and the subscription together, raises the generation,
// keeps the cursors and records one reader change.
TEST_F(ChangeReadersTest, ANewListChangesTheCopyAndTheSubscriptionTogether) {
  const Json result = sync_->change_readers(args({"agent-b"}));
  EXPECT_TRUE(result["changed"].get<bool>());
  EXPECT_EQ(result["allowed_readers"], Json::array({"agent-b", "user"}));
  EXPECT_EQ(result["generation"], subscription_["generation"].get<std::int64_t>() + 1);
  EXPECT_EQ(result["cursors"], subscription_["cursors"]);
  EXPECT_EQ(copy_readers(), Json::array({"agent-b", "user"}));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM reader_changes"), 1);
  expect_refusal([&] { sync_->change_readers(args({kAgent})); }, "SYNC_STALE_GENERATION",
                 "Reader settings changed; refresh before saving.", 409);
  expect_refusal([&] { sync_->change_readers({{"peer_id", kPeer}}); }, "SYNC_INVALID_ARGUMENT",
                 "Use peer_id, room_id, allowed_readers and expected_generation.", 400);
}

TEST_F(ChangeReadersTest, AFailureBetweenTheTwoWritesLeavesBothFilesUnchanged) {
  {
    auto db = SqliteDatabase::open(sync_->database_path(), {});
    // The trigger makes the sync's own insert fail after the library write, so the library write
    // must be undone as well.
    db->exec("CREATE TRIGGER refuse BEFORE INSERT ON reader_changes BEGIN SELECT RAISE(ABORT, 'injected'); END");
  }
  EXPECT_THROW(sync_->change_readers(args({"agent-b"})), SqliteError);
  // Both sides are rolled back: the copy keeps its readers, and the subscription row is exactly as
  // it was before the call.
  EXPECT_EQ(copy_readers(), Json::array({kAgent, "user"}));
  EXPECT_EQ(row(), subscription_);
  for (const auto& db : local_->library->connection().query("PRAGMA database_list")) {
    EXPECT_NE(db.text("name"), "tvx_reader_sync");
  }
  {
    auto db = SqliteDatabase::open(sync_->database_path(), {});
    db->exec("DROP TRIGGER refuse");
  }
  // Nothing was committed, so the saved generation still matches and the same arguments now
  // succeed.
  EXPECT_TRUE(sync_->change_readers(args({"agent-b"}))["changed"].get<bool>());
}

// After close, status and tick return the last status with closed set, and configure is refused
// with SYNC_CLOSED.
TEST_F(PeerSyncTest, CloseKeepsTheLastStatus) {
  configure({});
  sync_->close();
  const Json status = sync_->status();
  EXPECT_TRUE(status["closed"].get<bool>());
  EXPECT_EQ(status["subscriptions"].size(), 1u);
  EXPECT_EQ(sync_->tick(), status);
  expect_refusal([&] { configure({}); }, "SYNC_CLOSED", "Peer library polling is closed.", 400);
}

}  // namespace
}  // namespace talvex::peers
