/*
 * Tests for PeerReconnect that drive it only through test doubles. FakeLink keeps the peer
 * settings in memory and logs each link call in `calls`. FakeSocket shares a SocketState with the
 * fixture, so a test can queue datagrams in `inbox` and then read `sent`, `broadcasts` and
 * `budgets`. The fixture's observe callback returns `queued_rows` first and then `rows`, and the
 * ManualClock only moves when a test advances it. Each test follows the same order: set up link
 * settings and reconnect.json, call make(), call tick, configure or serve_info, then check the
 * link log, the socket state, saved_file() and status().
 */
#include "peers/peer_reconnect.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>
#include <fstream>

#include "common/crypto.h"
#include "common/files.h"
#include "common/test_temp_folder.h"
#include "peers/interface_observer.h"

namespace talvex::peers {
namespace {

namespace wire = reconnect_wire;
namespace fs = std::filesystem;

// Sixty-four characters, the length of a lowercase hex SHA-256. FakeLink reports it as this side's
// certificate fingerprint, and the tests expect it in the "pin" of every query and reply this side
// sends.
const std::string kOwnPin(64, 'a');
// Every row() and pin() carries this adapter id and the network id below. The pin test changes
// either one in a row to force a new pin.
const std::string kAdapter = "{11111111-2222-3333-4444-555555555555}";
const std::string kNetwork = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";

Json row(const std::string& ip = "192.168.1.20", int prefix = 24) {
  return Json{{"ip", ip},         {"prefix_length", prefix}, {"up", true},
              {"hardware", true}, {"adapter_id", kAdapter},  {"network_id", kNetwork},
              {"profiles", Json::array({"Private"})}};
}

Json pin() { return Json{{"adapter_id", kAdapter}, {"network_id", kNetwork}, {"subnet", "192.168.1.0/24"}}; }

// Peer n's certificate fingerprint: 64 lowercase hex characters from SHA-256 of "peer n". Each n
// gives a different value, so a reply carrying pin_of(2) does not match peer 1.
std::string pin_of(int n) {
  std::string text = hex_lower(sha256_raw("peer " + std::to_string(n)));
  return text;
}

// Pads to three digits, so ids up to 999 sort in numeric order: 1 gives "peer-001" and 75 gives
// "peer-075". Eight bytes hold the text plus its terminator.
std::string outgoing_id(int n) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%03d", n);
  return std::string("peer-") + buffer;
}

// The link's record for an outgoing peer. The update_address call is expected to report
// address_revision 1 as expected_address_revision and then store 2.
Json outgoing_record(int n, const std::string& host) {
  return Json{{"name", "PC " + std::to_string(n)}, {"host", host},           {"port", 8786},
              {"cert_sha256", pin_of(n)},          {"overlay_network", false}, {"address_revision", 1}};
}

// Thirty-two raw SHA-256 bytes per label. pair_both seals these into the file, and
// FakeLink::request_info serves key_of(peer id), so the key a peer obtains matches the one the
// test encodes with.
std::string key_of(const std::string& label) { return sha256_raw("key " + label); }

// The peer link as reconnection sees it: settings in memory, a listener flag, and the calls.
class FakeLink : public ReconnectLink {
 public:
  explicit FakeLink(fs::path dir) : dir_(std::move(dir)) {
    settings = Json{{"version", 1},
                    {"enabled", true},
                    {"bind_ip", "192.168.1.20"},
                    {"port", 8786},
                    {"overlay_network", false},
                    {"certificate", Json{{"sha256", kOwnPin}}},
                    {"incoming", Json::object()},
                    {"outgoing", Json::object()}};
  }
  std::recursive_mutex& lock() override { return mutex_; }
  fs::path folder() override { return dir_; }
  // epoch goes up by one only in rebind_saved and update_address, the two calls here that change
  // settings. The snapshot pairs that counter with a copy of the settings.
  SettingsSnapshot settings_snapshot() override { return SettingsSnapshot{epoch, settings}; }
  Json settings_copy() override { return settings; }
  bool listener_running() override { return running; }
  void require_enabled() override {
    // This 503 is the exact text the "listener stopped" configure case expects.
    if (!running) throw PeerLinkError("PEER_NOT_CONNECTED", "The peer read channel is disabled or not configured.", 503);
  }
  // Returns the incoming id whose token_hash equals the SHA-256 hex of the token, or nullopt when
  // none does. The serve_info test expects 401 in that case, and accepts a new token once the hash
  // in settings is replaced.
  std::optional<std::string> incoming_peer(const std::string& token) override {
    for (const auto& [id, record] : settings["incoming"].items()) {
      if (record["token_hash"] == sha256_hex(token)) return id;
    }
    return std::nullopt;
  }
  // Reversible by design: "sealed:" plus base64. Tests can seal keys into the file and later read
  // them back with open().
  std::string seal(std::string_view bytes) override { return "sealed:" + base64_encode(bytes); }
  std::string open(std::string_view text) override {
    // Text without the "sealed:" prefix is refused with PEER_CREDENTIAL_UNAVAILABLE.
    if (text.substr(0, 7) != "sealed:") throw PeerLinkError("PEER_CREDENTIAL_UNAVAILABLE", "no", 400);
    return *base64_decode(text.substr(7));
  }
  // Counts every file write the code under test makes through the link.
  void write(const fs::path& target, std::string_view bytes) override {
    ++writes;
    atomic_write(target, bytes);
  }
  // Logs "close" and clears `running`. After that require_enabled throws 503 until rebind_saved
  // sets the flag again.
  void close() override {
    calls.push_back("close");
    running = false;
  }
  // Logs "rebind NEW from EXPECTED", moves bind_ip to the new address, restarts the listener and
  // bumps epoch. The expected address is only logged, never compared.
  Json rebind_saved(const Json& new_bind_ip, const Json& expected_bind_ip) override {
    calls.push_back("rebind " + new_bind_ip.get<std::string>() + " from " + expected_bind_ip.get<std::string>());
    settings["bind_ip"] = new_bind_ip;
    running = true;
    ++epoch;
    return Json::object();
  }
  // Logs "info ID", plus " at CANDIDATE" when a candidate address is given. It then runs the
  // during_info hook, refuses a record that changed since the caller read it (409), and fails with
  // 403 while info_fails is set. Otherwise it returns a ready answer carrying base64 of
  // key_of(peer id).
  Json request_info(const std::string& peer_id, const std::optional<std::string>& candidate,
                    const Json& expected_record) override {
    calls.push_back("info " + peer_id + (candidate ? " at " + *candidate : ""));
    if (during_info) during_info();
    // The stale-record check comes before the info_fails check, so a changed record reports 409
    // even while proofs are set to fail.
    if (settings["outgoing"][peer_id] != expected_record) throw PeerLinkError("PEER_STALE_ADDRESS", "changed", 409);
    if (info_fails) throw PeerLinkError("PEER_CERTIFICATE_MISMATCH", "The certificate differs.", 403);
    return Json{{"version", 1}, {"ready", true}, {"key", base64_encode(key_of(peer_id))}};
  }
  // Logs the new host, the expected host and the expected revision, and checks that the record is
  // still the one the caller proved. It then stores the host and sets the revision one higher (1
  // becomes 2) and bumps epoch. The repair test later checks that the saved identity matches this
  // updated record.
  Json update_address(const Json& data, const Json& expected_record) override {
    const std::string id = data["peer_id"];
    calls.push_back("update " + id + " to " + data["host"].get<std::string>() + " from " +
                    data["expected_host"].get<std::string>() + " revision " +
                    std::to_string(data["expected_address_revision"].get<int>()));
    EXPECT_EQ(settings["outgoing"][id], expected_record);
    settings["outgoing"][id]["host"] = data["host"];
    settings["outgoing"][id]["address_revision"] = data["expected_address_revision"].get<int>() + 1;
    ++epoch;
    return Json::object();
  }

  // Public fields, so tests can edit the peers, stop the listener or make proofs fail between
  // ticks.
  Json settings;
  bool running = true;
  bool info_fails = false;
  // Runs inside request_info before any check. One test uses it to call close() while a key
  // request is in flight.
  std::function<void()> during_info;
  std::int64_t epoch = 0;
  int writes = 0;
  // Link calls in the order they were made. Tests compare this whole list, so any extra call fails
  // them.
  std::vector<std::string> calls;

 private:
  fs::path dir_;
  std::recursive_mutex mutex_;
};

// Lives in a shared_ptr owned by both the fixture and each FakeSocket, so tests can still read it
// after PeerReconnect drops its socket.
struct SocketState {
  std::deque<Datagram> inbox;
  std::vector<std::pair<std::string, std::string>> sent;  // bytes, destination
  std::vector<std::string> broadcasts;
  // The budget passed to each receive() call. Its length shows how many steps actually read the
  // socket.
  std::vector<std::size_t> budgets;
  // Counts socket_factory calls. Several tests expect exactly one across many steps.
  int opened = 0;
  std::string bound;
};

class FakeSocket : public ReconnectSocket {
 public:
  explicit FakeSocket(std::shared_ptr<SocketState> state) : state_(std::move(state)) {}
  // Takes at most `budget` datagrams from the front of inbox, in FIFO order. With 17 queued and a
  // budget of 16, one datagram stays for the next call.
  std::vector<Datagram> receive(std::size_t budget) override {
    state_->budgets.push_back(budget);
    std::vector<Datagram> out;
    while (out.size() < budget && !state_->inbox.empty()) {
      out.push_back(state_->inbox.front());
      state_->inbox.pop_front();
    }
    return out;
  }
  void send_to(std::string_view bytes, const std::string& ip, std::uint16_t port) override {
    // Every unicast send must go to the discovery port.
    EXPECT_EQ(port, wire::PORT);
    state_->sent.emplace_back(std::string(bytes), ip);
  }
  // Records broadcast payloads, which tests decode with each peer's key to see which peers were
  // asked.
  void broadcast(std::string_view bytes) override { state_->broadcasts.emplace_back(bytes); }

 private:
  std::shared_ptr<SocketState> state_;
};

class Reconnect : public ::testing::Test {
 public:
  void SetUp() override {
    // A table test calls this again for each case: every case starts from an empty folder.
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    // A fresh link per case, so settings edited by the previous case don't carry over.
    link = std::make_shared<FakeLink>(dir);
    rows = Json::array({row()});
    queued_rows.clear();
    observe_error.reset();
    observations = 0;
    during_observe = nullptr;
    // A new SocketState. make() captures `socket` when it is called, so this must run before
    // make().
    socket = std::make_shared<SocketState>();
  }

  // Builds a PeerReconnect whose callbacks capture `this`. Changes a test makes later to rows,
  // queued_rows or observe_error therefore take effect at the next observation.
  std::unique_ptr<PeerReconnect> make() {
    ReconnectOptions options;
    options.clock = clock;
    options.observe = [this]() -> Json {
      ++observations;
      if (during_observe) during_observe();
      // The error text is what the observer reports. Tests expect QUERY_BUSY to map to
      // RECONNECT_QUERY_BUSY and any other text to RECONNECT_NETWORK_UNVERIFIED.
      if (observe_error) throw ReconnectNetworkError(*observe_error);
      if (!queued_rows.empty()) {
        Json next = queued_rows.front();
        queued_rows.pop_front();
        return next;
      }
      return rows;
    };
    options.close_observer = [this] { ++observer_closed; };
    // Every open records the bound address and returns a FakeSocket over the same shared state, so
    // datagrams queued before or after make() are both seen.
    options.socket_factory = [this](const std::string& ip, const wire::Subnet&) -> std::unique_ptr<ReconnectSocket> {
      ++socket->opened;
      socket->bound = ip;
      return std::make_unique<FakeSocket>(socket);
    };
    return std::make_unique<PeerReconnect>(link, std::move(options));
  }

  // An enabled reconnect.json on the pinned network with the given entries.
  void write_file(const Json& incoming, const Json& outgoing, bool enabled = true) {
    // Uses pin(), which matches the default row, so the keys in the file count as valid on load.
    Json file{{"version", 1}, {"enabled", enabled}, {"pin", pin()}, {"incoming", incoming}, {"outgoing", outgoing}};
    atomic_write(dir / kReconnectFile, compact_json(file));
  }

  // An incoming peer with a token, and an outgoing one at `host`, both keyed.
  void pair_both(const std::string& host = "192.168.1.30") {
    link->settings["incoming"]["incoming-1"] =
        Json{{"name", "B"}, {"token_hash", sha256_hex("token-1")}, {"published", Json::object()}};
    link->settings["outgoing"][outgoing_id(1)] = outgoing_record(1, host);
    // Each saved outgoing identity equals the link's current record, so the saved key counts as
    // ready. The incoming key is key_of("in"), the key the query test encodes with.
    write_file(Json{{"incoming-1", Json{{"token_hash", sha256_hex("token-1")}, {"key", link->seal(key_of("in"))}}}},
               Json{{outgoing_id(1), Json{{"identity", link->settings["outgoing"][outgoing_id(1)]},
                                          {"key", link->seal(key_of(outgoing_id(1)))}}}});
  }

  // Encodes a datagram with the wire format, from the given source address and port. The default
  // port is the discovery port, and the query test expects a datagram from any other port to be
  // refused.
  Datagram datagram(const std::string& key, const std::string& kind, const std::string& nonce,
                    const std::string& fingerprint, const std::string& ip, std::uint16_t port = wire::PORT) {
    return Datagram{*wire::encode(key, kind, nonce, fingerprint, ip), ip, port};
  }

  // Reads at most 1 << 20 = 1,048,576 bytes and parses strictly, so a test fails loudly if the
  // file is missing or damaged.
  Json saved_file() { return parse_strict(*read_file_capped(dir / kReconnectFile, 1 << 20)); }

  TestTempFolder temp{"reconnect"};
  // A member initialiser after `temp`, so the folder already exists when `dir` takes its path.
  const fs::path dir = temp.path();
  std::shared_ptr<FakeLink> link;
  // Shared with PeerReconnect through options.clock. advance() here moves the time that
  // PeerReconnect sees.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SocketState> socket = std::make_shared<SocketState>();
  Json rows;
  std::deque<Json> queued_rows;  // answered before `rows`, one per observation
  std::function<void()> during_observe;
  std::optional<std::string> observe_error;
  int observations = 0;
  int observer_closed = 0;
};

// Turns a PeerLinkError into "CODE STATUS MESSAGE" for exact comparison, or returns "ok" if
// nothing was thrown. Other exception types pass through and fail the test.
std::string code_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const PeerLinkError& error) {
    return error.code() + " " + std::to_string(error.status()) + " " + error.message();
  }
  return "ok";
}

TEST_F(Reconnect, ConfigureRefusesWhatCannotBePinned) {
  struct Case {
    const char* name;
    std::function<void(Reconnect&)> prepare;
    Json data;
    std::string expected;
  };
  // The valid request that the cases depending on the listener or the network reuse.
  const Json enable{{"enabled", true}, {"expected_bind_ip", "192.168.1.20"}};
  const std::vector<Case> cases{
      {"extra member", [](Reconnect&) {}, Json{{"enabled", true}, {"expected_bind_ip", "192.168.1.20"}, {"x", 1}},
       "PEER_INVALID_ARGUMENT 400 Use enabled and expected_bind_ip."},
      {"enabled as text", [](Reconnect&) {}, Json{{"enabled", "yes"}, {"expected_bind_ip", "192.168.1.20"}},
       "PEER_INVALID_ARGUMENT 400 Use enabled and expected_bind_ip."},
      {"stale address", [](Reconnect&) {}, Json{{"enabled", true}, {"expected_bind_ip", "192.168.1.21"}},
       "PEER_STALE_ADDRESS 409 Refresh the saved address."},
      {"listener stopped", [](Reconnect& t) { t.link->running = false; }, enable,
       "PEER_NOT_CONNECTED 503 The peer read channel is disabled or not configured."},
      {"overlay listener", [](Reconnect& t) { t.link->settings["overlay_network"] = true; }, enable,
       "RECONNECT_NETWORK_REQUIRED 409 Automatic recovery requires a physical LAN."},
      {"two interfaces report the address", [](Reconnect& t) { t.rows.push_back(row()); t.rows[1]["adapter_id"] = "{X}"; },
       enable, "RECONNECT_NETWORK_REQUIRED 409 One trusted physical network is required."},
      {"public profile", [](Reconnect& t) { t.rows[0]["profiles"] = Json::array({"Public"}); }, enable,
       "RECONNECT_NETWORK_REQUIRED 409 One trusted physical network is required."},
      {"virtual adapter", [](Reconnect& t) { t.rows[0]["hardware"] = false; }, enable,
       "RECONNECT_NETWORK_REQUIRED 409 One trusted physical network is required."},
      {"adapter and network on two interfaces",
       [](Reconnect& t) { t.rows.push_back(row("192.168.1.40")); }, enable,
       "RECONNECT_NETWORK_REQUIRED 409 Network identity is ambiguous."},
      {"observer busy", [](Reconnect& t) { t.observe_error = "QUERY_BUSY"; }, enable,
       "RECONNECT_QUERY_BUSY 409 The network check could not finish. Retry after the current check."},
      {"observer failed", [](Reconnect& t) { t.observe_error = "QUERY_TIMEOUT"; }, enable,
       "RECONNECT_NETWORK_UNVERIFIED 409 The network check could not finish. Retry after the current check."},
  };
  // Every refusal must leave no settings file and status still disabled, whether it comes from
  // argument checks or from the network check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp is called again for each case. The fixture's own SetUp ran only once, before the loop.
    SetUp();
    c.prepare(*this);
    auto reconnect = make();
    EXPECT_EQ(code_of([&] { reconnect->configure(c.data); }), c.expected);
    EXPECT_FALSE(fs::exists(dir / kReconnectFile));
    EXPECT_EQ(reconnect->status()["enabled"], false);
  }
}

// Closing before any configure must make configure refuse with 503, and close must shut the
// observer exactly once.
TEST_F(Reconnect, ConfigureAfterCloseIsStopping) {
  auto reconnect = make();
  reconnect->close();
  EXPECT_EQ(code_of([&] { reconnect->configure(Json{{"enabled", true}, {"expected_bind_ip", "192.168.1.20"}}); }),
            "PEER_SHUTTING_DOWN 503 Recovery is stopping.");
  EXPECT_EQ(observer_closed, 1);
}

TEST_F(Reconnect, EnablingPinsTheNetworkAndANewPinForgetsEveryKey) {
  pair_both();
  // Writes the same keys into a disabled file. The ready count below then shows that keys load
  // even while recovery is off.
  write_file(saved_file()["incoming"], saved_file()["outgoing"], false);
  auto reconnect = make();
  EXPECT_EQ(reconnect->status()["ready_peer_count"], 1);

  // The same network again keeps the keys.
  Json status = reconnect->configure(Json{{"enabled", true}, {"expected_bind_ip", "192.168.1.20"}});
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["network_pinned"], true);
  EXPECT_EQ(status["ready_peer_count"], 1);
  EXPECT_EQ(status["requires_windows_login"], true);
  EXPECT_EQ(status["discovery_port"], 8787);
  EXPECT_EQ(saved_file()["pin"], pin());

  // Switching off keeps the pin and the keys.
  status = reconnect->configure(Json{{"enabled", false}, {"expected_bind_ip", "192.168.1.20"}});
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(saved_file()["pin"], pin());
  EXPECT_EQ(saved_file()["outgoing"].size(), 1u);

  // Each change gives the interface a different identity: another network id, another adapter id,
  // or a /25 subnet instead of the /24. Configuring on it must make a new pin and drop every saved
  // key.
  for (const auto& change : std::vector<std::function<void(Json&)>>{
           [](Json& r) { r["network_id"] = "{other-network}"; },
           [](Json& r) { r["adapter_id"] = "{other-adapter}"; },
           [](Json& r) { r["prefix_length"] = 25; }}) {
    // pair_both rewrites the file with the original pin and keys before each variant.
    pair_both();
    auto again = make();
    change(rows[0]);
    again->configure(Json{{"enabled", true}, {"expected_bind_ip", "192.168.1.20"}});
    EXPECT_EQ(again->status()["ready_peer_count"], 0);
    EXPECT_EQ(saved_file()["incoming"], Json::object());
    EXPECT_NE(saved_file()["pin"], pin());
    // Restores the default row for the next variant. `again` reads rows lazily, so editing after
    // make() still applies.
    rows = Json::array({row()});
  }
}

TEST_F(Reconnect, DamagedSettingsFileCountsAsOff) {
  const std::string valid = compact_json(
      Json{{"version", 1}, {"enabled", true}, {"pin", pin()}, {"incoming", Json::object()}, {"outgoing", Json::object()}});
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
  };
  // Each case writes the settings file its own way before make() loads it.
  const auto text = [](std::string bytes) { return [bytes](const fs::path& p) { atomic_write(p, bytes); }; };
  const auto json = [&](std::function<void(Json&)> change) {
    Json file = parse_strict(valid);
    change(file);
    return text(compact_json(file));
  };
  const std::vector<Case> cases{
      {"one byte too long", text(valid + std::string(kMaxReconnectFileBytes + 1 - valid.size(), ' '))},
      {"symbolic link",
       [&](const fs::path& p) {
         atomic_write(dir / "elsewhere.json", valid);
         fs::create_symlink(dir / "elsewhere.json", p);
       }},
      {"extra member", json([](Json& f) { f["extra"] = 1; })},
      {"enabled without a pin", json([](Json& f) { f["pin"] = nullptr; })},
      {"version 2", json([](Json& f) { f["version"] = 2; })},
      {"version true", json([](Json& f) { f["version"] = true; })},
      {"pin member empty", json([](Json& f) { f["pin"]["subnet"] = ""; })},
      {"pin with a fourth member", json([](Json& f) { f["pin"]["x"] = "y"; })},
      {"incoming as list", json([](Json& f) { f["incoming"] = Json::array(); })},
      {"101 outgoing entries",
       json([](Json& f) {
         // 101 entries, a count the file must refuse.
         for (int i = 0; i < 101; ++i) f["outgoing"][outgoing_id(i)] = Json::object();
       })},
      {"duplicate member", text(R"({"version":1,"version":1,"enabled":false,"pin":null,"incoming":{},"outgoing":{}})")},
      {"not JSON", text("{")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.write(dir / kReconnectFile);
    auto reconnect = make();
    const Json status = reconnect->status();
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["network_pinned"], false);
    EXPECT_EQ(status["last_error"], "RECONNECT_SETTINGS_INVALID");
    // Damaged settings count as off, so a tick must not even observe the network.
    reconnect->tick();
    EXPECT_EQ(observations, 0);
    // A successful configure replaces the damaged file.
    if (!fs::is_symlink(dir / kReconnectFile)) {
      reconnect->configure(Json{{"enabled", true}, {"expected_bind_ip", "192.168.1.20"}});
      EXPECT_EQ(reconnect->status()["last_error"], nullptr);
    }
  }
  // At the limit is still a file.
  SetUp();
  atomic_write(dir / kReconnectFile, valid + std::string(kMaxReconnectFileBytes - valid.size(), ' '));
  EXPECT_EQ(make()->status()["enabled"], true);
}

// Steps are 5 s apart: a tick at 4.9 s does nothing, and one at exactly 5.0 s observes again. The
// socket opened at the first step is reused.
TEST_F(Reconnect, TwoTicksWithinFiveSecondsObserveOnce) {
  pair_both();
  auto reconnect = make();
  reconnect->tick();
  EXPECT_EQ(observations, 1);
  EXPECT_EQ(reconnect->status()["discovery_listening"], true);
  EXPECT_EQ(socket->bound, "192.168.1.20");
  clock->advance(4.9);
  reconnect->tick();
  EXPECT_EQ(observations, 1);
  // Still one budget entry: the 4.9 s tick did not read the socket either.
  EXPECT_EQ(socket->budgets.size(), 1u);
  clock->advance(0.1);
  reconnect->tick();
  EXPECT_EQ(observations, 2);
  EXPECT_EQ(socket->opened, 1);
}

TEST_F(Reconnect, SeventeenWaitingDatagramsAreReadOverTwoSteps) {
  pair_both();
  auto reconnect = make();
  for (int i = 0; i < 17; ++i) socket->inbox.push_back(Datagram{"junk", "192.168.1.30", wire::PORT});
  reconnect->tick();
  // One step reads at most 16 datagrams, and unreadable junk does not set last_error.
  EXPECT_EQ(socket->budgets, std::vector<std::size_t>{16});
  EXPECT_EQ(socket->inbox.size(), 1u);
  clock->advance(5);
  reconnect->tick();
  EXPECT_TRUE(socket->inbox.empty());
  EXPECT_EQ(reconnect->status()["last_error"], nullptr);
}

TEST_F(Reconnect, QueriesAreAnsweredOncePer45SecondsAndOncePerPeerPer5Seconds) {
  pair_both();
  auto reconnect = make();
  const std::string key = key_of("in");
  // Nonces are 32 characters, and the peer's own pin is 64 characters like the fingerprints.
  const std::string nonce1(32, '1'), nonce2(32, '2');
  const std::string peer_pin(64, 'b');
  // Five datagrams arrive in one step: nonce1 twice, nonce2, a wrong source port and an oversized
  // one. Only the first is answered. The duplicate nonce is remembered, nonce2 falls within the
  // same peer's 5 s reply delay, and the last two are refused before decoding.
  socket->inbox.push_back(datagram(key, "query", nonce1, peer_pin, "192.168.1.30"));
  socket->inbox.push_back(datagram(key, "query", nonce1, peer_pin, "192.168.1.30"));
  socket->inbox.push_back(datagram(key, "query", nonce2, peer_pin, "192.168.1.30"));
  // Refused before the key is tried: another source port, an oversized datagram.
  socket->inbox.push_back(datagram(key, "query", std::string(32, '3'), peer_pin, "192.168.1.30", 9999));
  socket->inbox.push_back(Datagram{std::string(wire::MAX_PACKET + 1, ' '), "192.168.1.30", wire::PORT});
  reconnect->tick();
  ASSERT_EQ(socket->sent.size(), 1u);
  EXPECT_EQ(socket->sent[0].second, "192.168.1.30");
  // Decoded with the same incoming key and the local address, which shows the reply is sealed for
  // that peer and carries this side's pin.
  const auto reply = wire::decode(socket->sent[0].first, key, "192.168.1.20", *wire::parse_subnet("192.168.1.0/24"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["kind"], "reply");
  EXPECT_EQ((*reply)["nonce"], nonce1);
  EXPECT_EQ((*reply)["pin"], kOwnPin);

  // Past the reply delay a new query is answered, the remembered one still is not.
  clock->advance(5);
  socket->inbox.push_back(datagram(key, "query", nonce1, peer_pin, "192.168.1.30"));
  socket->inbox.push_back(datagram(key, "query", nonce2, peer_pin, "192.168.1.30"));
  reconnect->tick();
  ASSERT_EQ(socket->sent.size(), 2u);
  EXPECT_EQ((*wire::decode(socket->sent[1].first, key, "192.168.1.20", *wire::parse_subnet("192.168.1.0/24")))["nonce"],
            nonce2);
  // After 45 s the first query is forgotten.
  clock->advance(45);
  socket->inbox.push_back(datagram(key, "query", nonce1, peer_pin, "192.168.1.30"));
  reconnect->tick();
  EXPECT_EQ(socket->sent.size(), 3u);
}

TEST_F(Reconnect, AnsweredChallengeRepairsTheAddressAfterThePinnedProof) {
  pair_both();
  auto reconnect = make();
  // The first tick broadcasts one query, sealed with the keyed outgoing peer's own key.
  reconnect->tick();
  ASSERT_EQ(socket->broadcasts.size(), 1u);
  const std::string key = key_of(outgoing_id(1));
  const auto query = wire::decode(socket->broadcasts[0], key, "192.168.1.20", *wire::parse_subnet("192.168.1.0/24"));
  ASSERT_TRUE(query);
  EXPECT_EQ((*query)["kind"], "query");
  EXPECT_EQ((*query)["pin"], kOwnPin);
  const std::string nonce = (*query)["nonce"];

  clock->advance(5);
  link->calls.clear();
  // A reply from a new address in the same subnet, with the issued nonce and peer 1's true
  // fingerprint.
  socket->inbox.push_back(datagram(key, "reply", nonce, pin_of(1), "192.168.1.31"));
  reconnect->tick();
  // The address is proven over TLS at the candidate before it is changed: first info at .31, then
  // update from .30 with revision 1.
  EXPECT_EQ(link->calls, (std::vector<std::string>{"info peer-001 at 192.168.1.31",
                                                   "update peer-001 to 192.168.1.31 from 192.168.1.30 revision 1"}));
  EXPECT_EQ(link->settings["outgoing"][outgoing_id(1)]["host"], "192.168.1.31");
  const Json status = reconnect->status();
  EXPECT_EQ(status["repaired_addresses"], 1);
  EXPECT_EQ(status["ready_peer_count"], 1);
  // The key stays valid for the repaired record.
  EXPECT_EQ(saved_file()["outgoing"][outgoing_id(1)]["identity"], link->settings["outgoing"][outgoing_id(1)]);
}

TEST_F(Reconnect, RepliesThatAnswerNoChallengeOfThatPeerChangeNothing) {
  struct Case {
    const char* name;
    std::function<Datagram(Reconnect&, const std::string& nonce)> reply;
  };
  // Peer 1's key. Only the "challenge of another peer" case encodes with a different key.
  const auto key = key_of(outgoing_id(1));
  const std::vector<Case> cases{
      {"nonce never issued",
       [&](Reconnect& t, const std::string&) { return t.datagram(key, "reply", std::string(32, 'f'), pin_of(1), "192.168.1.31"); }},
      {"another fingerprint",
       [&](Reconnect& t, const std::string& nonce) { return t.datagram(key, "reply", nonce, pin_of(2), "192.168.1.31"); }},
      {"challenge of another peer",
       [&](Reconnect& t, const std::string& nonce) {
         // Peer 1's nonce and fingerprint, but sealed with peer 2's key.
         return t.datagram(key_of(outgoing_id(2)), "reply", nonce, pin_of(1), "192.168.1.31");
       }},
      {"address outside the pinned subnet",
       [&](Reconnect& t, const std::string& nonce) { return t.datagram(key, "reply", nonce, pin_of(1), "10.0.0.31"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    pair_both();
    // A second keyed outgoing peer, whose challenge the wrong-peer case answers with peer 1's key.
    link->settings["outgoing"][outgoing_id(2)] = outgoing_record(2, "192.168.1.32");
    Json file = saved_file();
    file["outgoing"][outgoing_id(2)] =
        Json{{"identity", link->settings["outgoing"][outgoing_id(2)]}, {"key", link->seal(key_of(outgoing_id(2)))}};
    atomic_write(dir / kReconnectFile, compact_json(file));
    auto reconnect = make();
    reconnect->tick();
    // One broadcast per keyed peer.
    ASSERT_EQ(socket->broadcasts.size(), 2u);
    const auto nonce_of = [&](std::size_t i, const std::string& k) {
      return (*wire::decode(socket->broadcasts[i], k, "192.168.1.20", *wire::parse_subnet("192.168.1.0/24")))["nonce"]
          .get<std::string>();
    };
    // Peer 1's challenge is the first broadcast (peers are asked in id order).
    const std::string nonce = nonce_of(0, key);
    clock->advance(5);
    link->calls.clear();
    socket->inbox.push_back(c.reply(*this, nonce));
    reconnect->tick();
    // A bad reply must not even reach the TLS proof, so no link call is made.
    EXPECT_EQ(link->calls, std::vector<std::string>{});
    EXPECT_EQ(link->settings["outgoing"][outgoing_id(1)]["host"], "192.168.1.30");
    EXPECT_EQ(reconnect->status()["repaired_addresses"], 0);
  }
}

TEST_F(Reconnect, ACandidateFailingTheProofOrOutsideTheInterfaceLeavesTheAddress) {
  struct Case {
    const char* name;
    std::function<void(Reconnect&)> prepare;
    std::string last_error;
  };
  const std::vector<Case> cases{
      {"TLS proof fails", [](Reconnect& t) { t.link->info_fails = true; }, "PEER_CERTIFICATE_MISMATCH"},
      // The step still sees the saved address; the commit's fresh observation does not.
      {"own address moved meanwhile",
       [](Reconnect& t) { t.queued_rows = {Json::array({row()}), Json::array({row("192.168.1.22")})}; },
       "RECONNECT_NETWORK_CHANGED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    pair_both();
    auto reconnect = make();
    reconnect->tick();
    const std::string key = key_of(outgoing_id(1));
    const std::string nonce =
        (*wire::decode(socket->broadcasts[0], key, "192.168.1.20", *wire::parse_subnet("192.168.1.0/24")))["nonce"];
    c.prepare(*this);
    clock->advance(5);
    socket->inbox.push_back(datagram(key, "reply", nonce, pin_of(1), "192.168.1.31"));
    reconnect->tick();
    EXPECT_EQ(link->settings["outgoing"][outgoing_id(1)]["host"], "192.168.1.30");
    const Json status = reconnect->status();
    EXPECT_EQ(status["repaired_addresses"], 0);
    EXPECT_EQ(status["last_error"], c.last_error);
    // Both failures leave discovery not listening afterwards.
    EXPECT_EQ(status["discovery_listening"], false);
  }
}

TEST_F(Reconnect, PinnedNetworkGoneStopsTheListenerAndItsReturnRebindsIt) {
  pair_both();
  auto reconnect = make();
  reconnect->tick();
  // An empty observation means the pinned interface is gone.
  rows = Json::array();
  clock->advance(5);
  reconnect->tick();
  // Only close is called. bind_ip stays at the old address until the network returns.
  EXPECT_EQ(link->calls, std::vector<std::string>{"close"});
  EXPECT_FALSE(link->running);
  Json status = reconnect->status();
  EXPECT_EQ(status["last_error"], "RECONNECT_NETWORK_CHANGED");
  EXPECT_EQ(status["discovery_listening"], false);
  EXPECT_EQ(link->settings["bind_ip"], "192.168.1.20");

  // The pinned network returns under another address, so the listener and the discovery socket
  // both move there.
  rows = Json::array({row("192.168.1.21")});
  clock->advance(5);
  reconnect->tick();
  EXPECT_EQ(link->calls.back(), "rebind 192.168.1.21 from 192.168.1.20");
  EXPECT_TRUE(link->running);
  status = reconnect->status();
  EXPECT_EQ(status["last_error"], nullptr);
  EXPECT_EQ(status["discovery_listening"], true);
  EXPECT_EQ(socket->bound, "192.168.1.21");

  // The same address but a stopped listener restarts it there.
  link->running = false;
  clock->advance(5);
  reconnect->tick();
  EXPECT_EQ(link->calls.back(), "rebind 192.168.1.21 from 192.168.1.21");

  // A busy observer leaves everything as it was.
  observe_error = "QUERY_BUSY";
  link->calls.clear();
  clock->advance(5);
  reconnect->tick();
  EXPECT_EQ(reconnect->status()["last_error"], "RECONNECT_QUERY_BUSY");
  EXPECT_EQ(reconnect->status()["discovery_listening"], true);
  EXPECT_TRUE(link->calls.empty());
  // Any other observer failure also stops the listener.
  observe_error = "QUERY_TIMEOUT";
  clock->advance(5);
  reconnect->tick();
  EXPECT_EQ(reconnect->status()["last_error"], "RECONNECT_NETWORK_UNVERIFIED");
  EXPECT_EQ(link->calls, std::vector<std::string>{"close"});
}

// More than 50 keyed peers fill the 100 pending challenges before a pass ends; the pass stops
// there without failing and the next one starts with the first peer left out.
TEST_F(Reconnect, ManyKeyedPeersAreAllQueriedWithinThreePasses) {
  // 51 is the smallest count where two passes overflow 100 pending challenges, 75 is in between,
  // and 100 fills the table in the first pass.
  for (const int count : {51, 75, 100}) {
    SCOPED_TRACE(count);
    SetUp();
    Json outgoing = Json::object();
    for (int i = 0; i < count; ++i) {
      link->settings["outgoing"][outgoing_id(i)] = outgoing_record(i, "192.168.1." + std::to_string(100 + i));
      outgoing[outgoing_id(i)] = Json{{"identity", link->settings["outgoing"][outgoing_id(i)]},
                                      {"key", link->seal(key_of(outgoing_id(i)))}};
    }
    write_file(Json::object(), outgoing);
    auto reconnect = make();
    const auto subnet = *wire::parse_subnet("192.168.1.0/24");
    std::map<std::string, int> asked;
    std::vector<std::size_t> per_pass;
    std::vector<std::string> first_asked;
    for (int pass = 0; pass < 3; ++pass) {
      // Six ticks 5 s apart make one pass of 30 s, the broadcast period that FourKeyedPeers shows.
      for (int step = 0; step < 6; ++step) {
        reconnect->tick();
        EXPECT_EQ(reconnect->status()["last_error"], nullptr);
        EXPECT_EQ(reconnect->status()["discovery_listening"], true);
        clock->advance(5);
      }
      per_pass.push_back(socket->broadcasts.size());
      for (const std::string& bytes : socket->broadcasts) {
        for (int i = 0; i < count; ++i) {
          if (wire::decode(bytes, key_of(outgoing_id(i)), "192.168.1.20", subnet)) {
            ++asked[outgoing_id(i)];
            // Records which peer the first broadcast of each pass asked. first_asked.back() is
            // therefore the third pass's first peer.
            if (&bytes == &socket->broadcasts.front()) first_asked.push_back(outgoing_id(i));
          }
        }
      }
      socket->broadcasts.clear();
    }
    // Every peer was asked at least once over the three passes.
    EXPECT_EQ(asked.size(), static_cast<std::size_t>(count));
    // Never more pending than the table holds: 100 in the first pass, what expired since after.
    EXPECT_EQ(per_pass[0], static_cast<std::size_t>(count));
    // For 51 peers the second pass asks 100 − 51 = 49, for 75 it asks 25, and for 100 it asks
    // none.
    EXPECT_EQ(per_pass[0] + per_pass[1], std::min<std::size_t>(2 * count, 100));
    // The third pass begins with the first peer the second one left out.
    if (per_pass[1] > 0) {
      // For 51 peers the second pass asked peer-000 to peer-048, so the third starts at peer-049,
      // which is 49 % 51. For 75 peers it starts at peer-025.
      EXPECT_EQ(first_asked.back(), outgoing_id(static_cast<int>(per_pass[1]) % count));
    }
    // One discovery socket for the whole run: a full table does not reopen it.
    EXPECT_EQ(socket->opened, 1);
  }
}

TEST_F(Reconnect, FourKeyedPeersGetFourBroadcastsEvery30Seconds) {
  Json outgoing = Json::object();
  for (int i = 0; i < 4; ++i) {
    link->settings["outgoing"][outgoing_id(i)] = outgoing_record(i, "192.168.1." + std::to_string(100 + i));
    outgoing[outgoing_id(i)] = Json{{"identity", link->settings["outgoing"][outgoing_id(i)]},
                                    {"key", link->seal(key_of(outgoing_id(i)))}};
  }
  write_file(Json::object(), outgoing);
  auto reconnect = make();
  reconnect->tick();
  // Four keyed peers give four broadcasts at time 0.
  EXPECT_EQ(socket->broadcasts.size(), 4u);
  for (int i = 0; i < 5; ++i) {
    clock->advance(5);
    reconnect->tick();
  }
  // Nothing more at 5 s to 25 s. The next round comes at 30 s.
  EXPECT_EQ(socket->broadcasts.size(), 4u);
  clock->advance(5);
  reconnect->tick();
  EXPECT_EQ(socket->broadcasts.size(), 8u);
}

TEST_F(Reconnect, ServeInfoNeedsAStepAndGivesAPeerPairedAgainANewKey) {
  link->settings["incoming"]["incoming-1"] =
      Json{{"name", "B"}, {"token_hash", sha256_hex("token-1")}, {"published", Json::object()}};
  write_file(Json::object(), Json::object());
  auto reconnect = make();
  // Arguments and token are checked before readiness. Before any tick, a valid call gets 409,
  // while extra arguments get 400 and an unknown token gets 401.
  EXPECT_EQ(code_of([&] { reconnect->serve_info("token-1", Json::object()); }),
            "RECONNECT_UNAVAILABLE 409 Recovery is not ready.");
  EXPECT_EQ(code_of([&] { reconnect->serve_info("token-1", Json{{"a", 1}}); }),
            "PEER_INVALID_ARGUMENT 400 No arguments expected.");
  EXPECT_EQ(code_of([&] { reconnect->serve_info("wrong", Json::object()); }),
            "PEER_UNAUTHORIZED 401 Peer authentication failed.");
  reconnect->tick();
  const Json first = reconnect->serve_info("token-1", Json::object());
  EXPECT_EQ(first["version"], 1);
  EXPECT_EQ(first["ready"], true);
  EXPECT_EQ(base64_decode(first["key"].get<std::string>())->size(), 32u);
  // Repeated calls return the same key.
  EXPECT_EQ(reconnect->serve_info("token-1", Json::object()), first);
  EXPECT_EQ(saved_file()["incoming"]["incoming-1"]["token_hash"], sha256_hex("token-1"));

  // A new token hash for the same id counts as pairing again. The peer gets a fresh key, and the
  // saved hash follows the new token.
  link->settings["incoming"]["incoming-1"]["token_hash"] = sha256_hex("token-2");
  const Json second = reconnect->serve_info("token-2", Json::object());
  EXPECT_NE(second["key"], first["key"]);
  EXPECT_EQ(saved_file()["incoming"]["incoming-1"]["token_hash"], sha256_hex("token-2"));

  // Switched off, nothing is served.
  reconnect->configure(Json{{"enabled", false}, {"expected_bind_ip", "192.168.1.20"}});
  EXPECT_EQ(code_of([&] { reconnect->serve_info("token-2", Json::object()); }),
            "RECONNECT_UNAVAILABLE 409 Recovery is not ready.");
}

TEST_F(Reconnect, OneKeyRequestPerStepRetriedAfter60Seconds) {
  link->settings["outgoing"][outgoing_id(1)] = outgoing_record(1, "192.168.1.30");
  link->settings["outgoing"][outgoing_id(2)] = outgoing_record(2, "192.168.1.32");
  // Both peers are known to the link but have no saved keys, so each one needs a key request.
  write_file(Json::object(), Json::object());
  link->info_fails = true;
  auto reconnect = make();
  const auto infos = [&] {
    return std::count_if(link->calls.begin(), link->calls.end(), [](const std::string& c) { return c.rfind("info", 0) == 0; });
  };
  reconnect->tick();
  // Exactly one key request per step, in id order.
  EXPECT_EQ(link->calls, std::vector<std::string>{"info peer-001"});
  clock->advance(5);
  reconnect->tick();
  EXPECT_EQ(link->calls.back(), "info peer-002");
  for (int i = 0; i < 10; ++i) {
    clock->advance(5);
    reconnect->tick();
  }
  EXPECT_EQ(infos(), 2);  // 55 s after the first request
  link->info_fails = false;
  clock->advance(5);
  reconnect->tick();
  // At 60 s peer-001 is asked again and succeeds. Its key is saved sealed under the current
  // identity.
  EXPECT_EQ(link->calls.back(), "info peer-001");
  EXPECT_EQ(reconnect->status()["ready_peer_count"], 1);
  EXPECT_EQ(saved_file()["outgoing"][outgoing_id(1)]["identity"], link->settings["outgoing"][outgoing_id(1)]);
  // The saved key opens to key_of(peer id), the key that request_info returned.
  EXPECT_EQ(link->open(saved_file()["outgoing"][outgoing_id(1)]["key"].get<std::string>()), key_of(outgoing_id(1)));
  clock->advance(5);
  reconnect->tick();
  // peer-002 is retried at 65 s, 60 s after its own first request.
  EXPECT_EQ(link->calls.back(), "info peer-002");
  EXPECT_EQ(reconnect->status()["ready_peer_count"], 2);
  // Both are keyed now: nothing is asked until the refresh.
  const auto asked = infos();
  for (int i = 0; i < 20; ++i) {
    clock->advance(5);
    reconnect->tick();
  }
  EXPECT_EQ(infos(), asked);
}

TEST_F(Reconnect, RemovedPeersLoseTheirKeysAndDisabledStepsDoNothing) {
  pair_both();
  auto reconnect = make();
  // Peers removed from the link lose their saved keys at the next step.
  link->settings["outgoing"].erase(outgoing_id(1));
  link->settings["incoming"].erase("incoming-1");
  reconnect->tick();
  EXPECT_EQ(saved_file()["outgoing"], Json::object());
  EXPECT_EQ(saved_file()["incoming"], Json::object());
  reconnect->configure(Json{{"enabled", false}, {"expected_bind_ip", "192.168.1.20"}});
  EXPECT_EQ(reconnect->status()["discovery_listening"], false);
  const int before = observations;
  // While disabled, even 10 s later a tick does not observe.
  clock->advance(10);
  reconnect->tick();
  EXPECT_EQ(observations, before);
}

}  // namespace
}  // namespace talvex::peers

namespace talvex::peers {
namespace {

TEST_F(Reconnect, AStepInProgressRefusesConfigureAndAnotherTickWithoutWaiting) {
  pair_both();
  auto reconnect = make();
  std::string refused;
  bool once = false;
  // Runs only during the first observation, while the main tick is inside its step.
  during_observe = [&] {
    if (std::exchange(once, true)) return;
    // Another thread tries configure and a second tick while the step lock is held. The join keeps
    // the main step open until both return.
    std::thread other([&] {
      refused = code_of([&] { reconnect->configure(Json{{"enabled", false}, {"expected_bind_ip", "192.168.1.20"}}); });
      clock->advance(10);
      reconnect->tick();  // returns at once: the step lock is held
    });
    other.join();
  };
  reconnect->tick();
  EXPECT_EQ(refused, "RECONNECT_QUERY_BUSY 409 A connection check is in progress. Retry shortly.");
  EXPECT_EQ(observations, 1);
  // The refused configure left recovery enabled, and the second tick never observed.
  EXPECT_EQ(reconnect->status()["enabled"], true);
}

TEST_F(Reconnect, AKeyArrivingAfterCloseIsNotSaved) {
  link->settings["outgoing"][outgoing_id(1)] = outgoing_record(1, "192.168.1.30");
  write_file(Json::object(), Json::object());
  auto reconnect = make();
  // Closes during the key request, so the key arrives after close.
  link->during_info = [&] { reconnect->close(); };
  reconnect->tick();
  EXPECT_EQ(link->calls, std::vector<std::string>{"info peer-001"});
  // The key that arrives after close is not written to the file.
  EXPECT_EQ(saved_file()["outgoing"], Json::object());
  EXPECT_EQ(reconnect->status()["discovery_listening"], false);
  EXPECT_EQ(observer_closed, 1);
}

}  // namespace
}  // namespace talvex::peers
