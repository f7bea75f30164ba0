// The listener lifecycle on a scripted guard, a manual wall clock and listeners that serve
// until they are shut down (or end by themselves when told).
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>

#include "common/test_temp_folder.h"
#include "peers/peer_link.h"
#include "peers/peer_test_support.h"

namespace talvex::peers {
namespace {

const char* const kAddress = "192.168.7.2";
// The exact message the tests expect with PEER_NETWORK_UNTRUSTED when the guard refuses an
// operator's configure.
const char* const kBlockedMessage =
    "Listening is blocked: verify the selected local interface and a Private/Domain Windows profile, or "
    "explicitly select a local VPN overlay address.";

// What the fake guard answers: an allowed observation of a mode, or a refusal reason.
struct Answer {
  std::string reason;  // empty: allowed
  std::string mode = "windows_private_or_domain";
  bool raw_failure = false;  // an exception without an observation
};

// The fake guard turns this into an observation with allowed true and this mode. For example,
// allowed("explicit_local_overlay_address") is used by the overlay tests.
Answer allowed(std::string mode = "windows_private_or_domain") { return Answer{"", std::move(mode)}; }
// A non-empty reason makes the fake guard throw PeerNetworkError with that reason instead of
// returning an observation.
Answer refused(std::string reason) { return Answer{std::move(reason)}; }

// Handed to the link through worker_factory. Queries answer an empty object, and each close bumps
// a shared counter, so ShutdownOnce can expect exactly one close after two shutdowns.
class FakeWorker : public NetworkQuerySource {
 public:
  explicit FakeWorker(std::atomic<int>& closes) : closes_(closes) {}
  Json query(const std::string&, std::int64_t, bool) override { return Json::object(); }
  void close() override { ++closes_; }

 private:
  std::atomic<int>& closes_;
};

// Serves until shut down; end() makes the loop end by itself.
class FakeListener : public PeerListener {
 public:
  // Shared by every listener the fixture builds and guarded by its own mutex and condition
  // variable. Tests can therefore wait on counts across listeners without holding a listener
  // pointer.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    // serving counts listeners currently inside serve_forever. started counts every entry ever
    // made, and closed counts finished server_close calls.
    int serving = 0;
    int started = 0;
    int closed = 0;
    bool hold_close = false;  // server_close blocks while true
    int closing = 0;          // closes blocked right now
  };
  explicit FakeListener(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Blocks until shutdown or end. If shutdown already ran, it returns at once without counting as
  // serving, so a listener that was stopped early never shows up in the count.
  void serve_forever() override {
    std::unique_lock lock(mutex_);
    if (stop_) return;
    {
      std::lock_guard s(shared_->mutex);
      ++shared_->serving;
      ++shared_->started;
      shared_->cv.notify_all();
    }
    // running_ lets shutdown wait until the loop has really left. shutdown therefore returns only
    // after serving has stopped, and serving() reads 0 right after the link's shutdown.
    running_ = true;
    // The wait releases mutex_, so shutdown and end can take it while the loop is blocked.
    cv_.wait(lock, [this] { return stop_ || end_; });
    running_ = false;
    cv_.notify_all();
    std::lock_guard s(shared_->mutex);
    --shared_->serving;
    shared_->cv.notify_all();
  }
  // If called before the loop starts, running_ is false and this returns at once. The later
  // serve_forever then exits at its stop_ check.
  void shutdown() override {
    std::unique_lock lock(mutex_);
    stop_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !running_; });
  }
  // Blocks while hold_close is set, and closing counts the calls currently blocked. A test can
  // thus catch the link halfway through closing a refused listener and act during that window.
  void server_close() override {
    std::unique_lock s(shared_->mutex);
    ++shared_->closing;
    shared_->cv.notify_all();
    shared_->cv.wait(s, [this] { return !shared_->hold_close; });
    --shared_->closing;
    ++shared_->closed;
  }
  // Ends the loop without shutdown, standing in for a server that stops by itself. The link is
  // then expected to report PEER_LISTENER_STOPPED.
  void end() {
    std::lock_guard lock(mutex_);
    end_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool end_ = false;
  bool running_ = false;
};

// One link over a fresh temporary folder, wired to a manual wall clock, fake listeners, fake
// workers and a scripted guard. Each helper takes the matching mutex, so tests can script, hold
// and release from other threads.
struct ListenerFixture {
  TestTempFolder temp{"peer-listener"};
  // The wall clock starts at a fixed time. Tests move it with advance or set_wall to make
  // scheduled retries due.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000.0);
  std::shared_ptr<FakeListener::Shared> listeners = std::make_shared<FakeListener::Shared>();
  // Raw pointers in build order. Tests use them only while the link that owns the listeners is
  // alive, for example built.front()->end().
  std::vector<FakeListener*> built;  // owned by the link
  std::atomic<int> worker_closes{0};
  std::atomic<int> workers_made{0};
  // When set, the listener factory throws before building anything. This stands for a bind failure
  // that is not a network refusal.
  std::atomic<bool> bind_fails{false};

  std::mutex guard_mutex;
  std::condition_variable guard_cv;
  // Answers are consumed from the front, one per guard call. Once the queue is empty, every call
  // is allowed in the default mode.
  std::deque<Answer> answers;  // empty: allowed
  std::vector<std::string> queried;
  // waiting counts guard calls parked on hold. This lets wait_for_query know that a check is
  // frozen partway through.
  bool hold = false;  // the guard blocks while true
  int waiting = 0;

  std::shared_ptr<PeerLink> link;

  // Passing false leaves link empty.
  explicit ListenerFixture(bool make = true) {
    if (make) link = make_link();
  }

  // Every call builds a link over the same folder, so a second link sees the settings and identity
  // the first one saved. Seal and unseal pass bytes through unchanged.
  std::shared_ptr<PeerLink> make_link() {
    PeerLinkOptions options;
    options.seal = [](std::string_view b) { return std::string(b); };
    options.unseal = [](std::string_view b) { return std::string(b); };
    options.clock = clock;
    options.listener_factory = [this](const std::string&, std::uint16_t port, const std::filesystem::path&,
                                      const std::filesystem::path& key, const std::string&) {
      // Every listener must use port 8786, and its key file must already exist. This checks that
      // the identity is written before any listener is built.
      EXPECT_EQ(port, 8786);
      EXPECT_TRUE(std::filesystem::exists(key));
      if (bind_fails) throw std::runtime_error("address in use");
      auto listener = std::make_unique<FakeListener>(listeners);
      built.push_back(listener.get());
      return std::unique_ptr<PeerListener>(std::move(listener));
    };
    options.worker_factory = [this]() -> std::unique_ptr<NetworkQuerySource> {
      ++workers_made;
      return std::make_unique<FakeWorker>(worker_closes);
    };
    // Records the bind_ip it is asked about, parks while hold is set, and then takes the next
    // scripted answer. checked_at is the clock's time when the answer is built.
    options.network_guard = [this](const std::string& bind_ip, bool overlay, NetworkQuerySource&, std::int64_t,
                                   bool) {
      Answer answer = allowed();
      {
        std::unique_lock lock(guard_mutex);
        queried.push_back(bind_ip);
        ++waiting;
        guard_cv.notify_all();
        guard_cv.wait(lock, [this] { return !hold; });
        --waiting;
        if (!answers.empty()) {
          answer = answers.front();
          answers.pop_front();
        }
      }
      // A raw failure throws a plain exception with no observation. ARefusedFirstConfiguration
      // expects the link to turn it into the fail-closed record.
      if (answer.raw_failure) throw std::runtime_error("query crashed");
      Json observation{{"bind_ip", bind_ip}, {"overlay_network", overlay}, {"checked_at", clock->now()}};
      if (!answer.reason.empty()) throw PeerNetworkError(answer.reason, observation);
      observation["allowed"] = true;
      observation["mode"] = answer.mode;
      return observation;
    };
    return std::make_shared<PeerLink>(temp.path() / "peer-link", ExportCallback{}, options);
  }

  // Appends answers in order. Each later guard call consumes one, whether it comes from configure,
  // a recheck or a retry.
  void script(std::initializer_list<Answer> list) {
    std::lock_guard lock(guard_mutex);
    answers.insert(answers.end(), list.begin(), list.end());
  }
  void block() {
    std::lock_guard lock(guard_mutex);
    hold = true;
  }
  // Meant to follow block(), so the call it waits for stays parked until release().
  void wait_for_query() {
    std::unique_lock lock(guard_mutex);
    guard_cv.wait(lock, [this] { return waiting > 0; });
  }
  void release() {
    std::lock_guard lock(guard_mutex);
    hold = false;
    guard_cv.notify_all();
  }
  std::size_t queries() {
    std::lock_guard lock(guard_mutex);
    return queried.size();
  }
  int serving() {
    std::lock_guard lock(listeners->mutex);
    return listeners->serving;
  }
  // Waits up to five seconds for exactly count listeners to be serving, and fails the test instead
  // of hanging.
  void wait_serving(int count) {
    std::unique_lock lock(listeners->mutex);
    ASSERT_TRUE(listeners->cv.wait_for(lock, std::chrono::seconds(5), [&] { return listeners->serving == count; }));
  }
  // Once set, the next server_close blocks until release_close. wait_for_close returns once such a
  // call is blocked.
  void hold_close() {
    std::lock_guard lock(listeners->mutex);
    listeners->hold_close = true;
  }
  void wait_for_close() {
    std::unique_lock lock(listeners->mutex);
    ASSERT_TRUE(listeners->cv.wait_for(lock, std::chrono::seconds(5), [&] { return listeners->closing > 0; }));
  }
  void release_close() {
    std::lock_guard lock(listeners->mutex);
    listeners->hold_close = false;
    listeners->cv.notify_all();
  }
  Json status() { return link->list_peers(); }
  // Sends only bind_ip, so port and overlay_network take their defaults.
  Json configure(const std::string& address = kAddress) { return link->configure(Json{{"bind_ip", address}}); }
  // Saves settings for a listener that ran before: enabled, with its identity.
  void save_enabled(const std::string& address = kAddress, bool overlay = false) {
    Json settings = link->settings_copy();
    settings["enabled"] = true;
    settings["bind_ip"] = address;
    settings["overlay_network"] = overlay;
    // The identity is prepared before saving, because a start-up restore without a saved identity
    // is refused with PEER_CERTIFICATE_INVALID.
    link->prepare_identity(settings, address);
    link->save_settings(settings);
  }
};

// A first configure with the default allowed answer is expected to leave the listener running. The
// check is recorded as sequence 1 of the current network generation, the connection epoch is 1,
// and the settings are saved as enabled.
TEST(PeerListenerConfigure, StartsAfterTheGuardAndSavesTheListener) {
  ListenerFixture f;
  const Json status = f.configure();
  EXPECT_EQ(status["listening"], true);
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["listener_error"], nullptr);
  EXPECT_EQ(status["network_observation"]["allowed"], true);
  EXPECT_EQ(status["last_network_check"]["sequence"], 1);
  EXPECT_EQ(status["last_network_check"]["bind_ip"], kAddress);
  EXPECT_EQ(status["last_network_check"]["generation"], status["network_generation"]);
  EXPECT_EQ(status["connection_epoch"], 1);
  EXPECT_TRUE(status["cert_sha256"].is_string());
  f.wait_serving(1);
  const Json saved = f.link->settings_copy();
  EXPECT_EQ(saved["enabled"], true);
  EXPECT_EQ(saved["bind_ip"], kAddress);
  // Passes while listening. After a refused recheck the same call throws PEER_NOT_CONNECTED.
  EXPECT_NO_THROW(f.link->_require_enabled());
  f.link->shutdown();
  EXPECT_EQ(f.serving(), 0);
}

// Each malformed request must fail with status 400 before the guard is queried or the link folder
// exists. The rows cover a port other than 8786, a port given as a string, a string overlay flag,
// an unknown member, a missing bind_ip, loopback, and an overlay-range address without consent.
TEST(PeerListenerConfigure, OptionsAreRefusedBeforeAnything) {
  ListenerFixture f;
  const char* const arguments = "Specify bind_ip, optional port 8786 and an explicit overlay_network boolean.";
  struct Case {
    Json data;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {Json{{"bind_ip", kAddress}, {"port", 8787}}, "PEER_INVALID_PORT", "The separate peer read channel uses port 8786 only."},
      {Json{{"bind_ip", kAddress}, {"port", "8786"}}, "PEER_INVALID_PORT", nullptr},
      {Json{{"bind_ip", kAddress}, {"overlay_network", "true"}}, "PEER_INVALID_ARGUMENT", arguments},
      {Json{{"bind_ip", kAddress}, {"host", "x"}}, "PEER_INVALID_ARGUMENT", arguments},
      {Json::object(), "PEER_INVALID_ARGUMENT", arguments},
      {Json{{"bind_ip", "127.0.0.1"}}, "PEER_INVALID_ADDRESS", nullptr},
      {Json{{"bind_ip", "100.64.1.2"}}, "PEER_INVALID_ADDRESS", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    expect_code([&] { f.link->configure(c.data); }, c.code, 400, c.message);
  }
  EXPECT_EQ(f.queries(), 0u);
  // The folder never being created shows that no refused request wrote anything. The last request,
  // with overlay consent and the port given as 8786, must then succeed.
  EXPECT_FALSE(std::filesystem::exists(f.temp.path() / "peer-link"));
  // The port given as 8786 and an explicit overlay consent are accepted.
  EXPECT_EQ(f.link->configure(Json{{"bind_ip", "100.64.1.2"}, {"port", 8786}, {"overlay_network", true}})["listening"],
            true);
}

// A refused first configure must show the refusal in status, yet leave nothing configured, built,
// saved or scheduled: neither a start-up retry nor a runtime recovery.
TEST(PeerListenerConfigure, ARefusedFirstConfigurationSchedulesNothing) {
  ListenerFixture f;
  f.script({refused("NETWORK_PROFILE_UNTRUSTED")});
  expect_code([&] { f.configure(); }, "PEER_NETWORK_UNTRUSTED", 403, kBlockedMessage);
  const Json status = f.status();
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["listening"], false);
  EXPECT_EQ(status["listener_error"], "PEER_NETWORK_UNTRUSTED");
  EXPECT_EQ(status["network_observation"]["allowed"], false);
  EXPECT_EQ(status["network_observation"]["reason"], "NETWORK_PROFILE_UNTRUSTED");
  EXPECT_EQ(status["startup_retry"], nullptr);
  EXPECT_EQ(status["network_recovery"], nullptr);
  // No listener was built, and nothing was saved.
  EXPECT_TRUE(f.built.empty());
  EXPECT_FALSE(std::filesystem::exists(f.temp.path() / "peer-link" / "settings.json"));
  // A failure without an observation gives the fail-closed record.
  f.script({Answer{"", "", true}});
  expect_code([&] { f.configure(); }, "PEER_NETWORK_UNTRUSTED", 403);
  EXPECT_EQ(f.status()["network_observation"],
            (Json{{"allowed", false}, {"bind_ip", kAddress}, {"reason", "NETWORK_CHECK_FAILED"},
                  {"continuous_monitoring", false}, {"vpn_identity_verified", false}}));
}

// Walks one failure per row from saved, enabled settings. The rows expect query failures to climb
// 5, 15, 30, 60 and then repeat 60. Network refusals climb 15, 30, 60 and repeat, and QUERY_BUSY
// stays at 5. The timeout after the busy rows starts again at 5, and LOCAL_ADDRESS_NOT_UNIQUE
// stops the schedule.
TEST(PeerListenerRecovery, ScheduleFollowsTheReasonKindAndRepeatsTheLastDelay) {
  ListenerFixture f;
  f.save_enabled();
  struct Step {
    Answer answer;
    const char* state;
    Json delay;
    const char* reason;
  };
  // A null Json marks the row that expects no delay.
  const Json none;
  // The first row is the attempt at service start; each further one a due automatic retry.
  const std::vector<Step> steps = {
      {refused("QUERY_TIMEOUT"), "waiting", 5, "QUERY_TIMEOUT"},
      {refused("QUERY_TIMEOUT"), "waiting", 15, "QUERY_TIMEOUT"},
      {refused("QUERY_FAILED"), "waiting", 30, "QUERY_FAILED"},
      {refused("QUERY_TIMEOUT"), "waiting", 60, "QUERY_TIMEOUT"},
      {refused("QUERY_TIMEOUT"), "waiting", 60, "QUERY_TIMEOUT"},
      {refused("NETWORK_PROFILE_UNTRUSTED"), "waiting", 15, "NETWORK_PROFILE_UNTRUSTED"},
      {refused("ADDRESS_NOT_LOCAL"), "waiting", 30, "ADDRESS_NOT_LOCAL"},
      {refused("LOCAL_ADAPTER_UNVERIFIED"), "waiting", 60, "LOCAL_ADAPTER_UNVERIFIED"},
      {refused("LOCAL_ADAPTER_UNVERIFIED"), "waiting", 60, "LOCAL_ADAPTER_UNVERIFIED"},
      {refused("QUERY_BUSY"), "waiting", 5, "QUERY_BUSY"},
      {refused("QUERY_BUSY"), "waiting", 5, "QUERY_BUSY"},
      {refused("QUERY_TIMEOUT"), "waiting", 5, "QUERY_TIMEOUT"},
      // An address that is not unique is not retried.
      {refused("LOCAL_ADDRESS_NOT_UNIQUE"), "stopped", none, "LOCAL_ADDRESS_NOT_UNIQUE"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    f.script({step.answer});
    Json status;
    // Row 0 is the start-up attempt itself, which raises. Every later row runs as an automatic
    // retry.
    if (i == 0) {
      expect_code([&] { f.link->start_configured(); }, "PEER_NETWORK_UNTRUSTED", 403);
      status = f.status();
    } else {
      const double due = f.status()["startup_retry"]["next_retry_at"].get<double>();
      // Not yet due: nothing runs.
      f.clock->set_wall(due - 0.5);
      const std::size_t before = f.queries();
      f.link->retry_startup();
      EXPECT_EQ(f.queries(), before);
      f.clock->set_wall(due);
      status = f.link->retry_startup();
      // Only due retries count, so after row i the counter equals i. The early calls add nothing.
      EXPECT_EQ(status["startup_retry"]["retries_started"], static_cast<std::int64_t>(i));
    }
    const Json& retry = status["startup_retry"];
    EXPECT_EQ(retry["state"], step.state);
    EXPECT_EQ(retry["retry_delay_seconds"], step.delay);
    EXPECT_EQ(retry["reason"], step.reason);
    EXPECT_EQ(retry["continuous_retry"], true);
    EXPECT_EQ(retry["retries_remaining"], nullptr);
    if (step.delay.is_number()) {
      // The next attempt is the wall time of the failure plus its delay: a 15 s delay at time T
      // gives T + 15.
      EXPECT_DOUBLE_EQ(retry["next_retry_at"].get<double>(), f.clock->now() + step.delay.get<double>());
    }
    EXPECT_EQ(status["listening"], false);
    EXPECT_EQ(status["network_recovery"], nullptr);
  }
  // A stopped record keeps the start-up restore from starting another one.
  const std::size_t before = f.queries();
  // Once the record is stopped, neither a fresh start_configured nor retry_startup may query the
  // guard.
  f.link->start_configured();
  f.link->retry_startup();
  EXPECT_EQ(f.queries(), before);
}

// After one timeout the retry falls due 5 s later. The allowed answer must start the listener and
// mark the record complete, with two fast retries left before and none after.
TEST(PeerListenerRecovery, DueRetrySucceedsAndCompletesTheRecord) {
  ListenerFixture f;
  f.save_enabled();
  f.script({refused("QUERY_TIMEOUT"), allowed()});
  expect_code([&] { f.link->start_configured(); }, "PEER_NETWORK_UNTRUSTED", 403);
  EXPECT_EQ(f.status()["startup_retry"]["fast_retries_remaining"], 2);
  f.clock->advance(5);
  const Json status = f.link->retry_startup();
  EXPECT_EQ(status["listening"], true);
  EXPECT_EQ(status["startup_retry"]["state"], "complete");
  EXPECT_EQ(status["startup_retry"]["pending"], false);
  EXPECT_EQ(status["startup_retry"]["next_retry_at"], nullptr);
  EXPECT_EQ(status["startup_retry"]["reason"], nullptr);
  EXPECT_EQ(status["startup_retry"]["fast_retries_remaining"], 0);
  f.wait_serving(1);
}

// The first block checks that a profile refusal for an overlay address stops the schedule at once.
// In the second, the timeout is retried, but the retry's overlay answer is refused with
// PRIVATE_DOMAIN_REQUIRED. The operator's retry_saved accepts that same answer.
TEST(PeerListenerRecovery, OverlayAddressIsNotRetriedAndAutomaticAttemptsNeedAPrivateProfile) {
  {
    ListenerFixture f;
    f.save_enabled("100.64.1.2", true);
    f.script({refused("NETWORK_PROFILE_UNTRUSTED")});
    expect_code([&] { f.link->start_configured(); }, "PEER_NETWORK_UNTRUSTED", 403);
    EXPECT_EQ(f.status()["startup_retry"]["state"], "stopped");
  }
  ListenerFixture f;
  f.save_enabled("100.64.1.2", true);
  f.script({refused("QUERY_TIMEOUT"), allowed("explicit_local_overlay_address")});
  expect_code([&] { f.link->start_configured(); }, "PEER_NETWORK_UNTRUSTED", 403);
  f.clock->advance(5);
  const Json status = f.link->retry_startup();
  EXPECT_EQ(status["listening"], false);
  EXPECT_EQ(status["startup_retry"]["state"], "stopped");
  EXPECT_EQ(status["startup_retry"]["reason"], "PRIVATE_DOMAIN_REQUIRED");
  EXPECT_EQ(status["network_observation"]["reason"], "PRIVATE_DOMAIN_REQUIRED");
  // The operator's own start accepts the overlay address.
  f.script({allowed("explicit_local_overlay_address")});
  EXPECT_EQ(f.link->retry_saved(Json("100.64.1.2"))["listening"], true);
}

// Saving settings after a refused start, here by adding an outgoing peer, must stop the waiting
// record with CONFIGURATION_CHANGED when it falls due, without another guard query. An explicit
// retry_saved still starts the listener.
TEST(PeerListenerRecovery, ASettingsChangeEndsAWaitingRecoveryAtItsDueTime) {
  ListenerFixture f;
  f.save_enabled();
  f.script({refused("QUERY_TIMEOUT")});
  expect_code([&] { f.link->start_configured(); }, "PEER_NETWORK_UNTRUSTED", 403);
  Json settings = f.link->settings_copy();
  settings["outgoing"]["peer-0123456789abcdef0123456789abcdef"] = {
      {"name", "B"}, {"host", "10.0.0.9"}, {"port", 8786}, {"overlay_network", false}, {"address_revision", 1},
      {"cert_sha256", std::string(64, 'a')}, {"token_ciphertext", "x"}};
  f.link->save_settings(settings);
  f.clock->advance(5);
  const std::size_t before = f.queries();
  const Json status = f.link->retry_startup();
  EXPECT_EQ(f.queries(), before);
  EXPECT_EQ(status["startup_retry"]["state"], "stopped");
  EXPECT_EQ(status["startup_retry"]["reason"], "CONFIGURATION_CHANGED");
  EXPECT_EQ(status["startup_retry"]["next_retry_at"], nullptr);
  // The operator retries explicitly.
  EXPECT_EQ(f.link->retry_saved(Json(kAddress))["listening"], true);
}

// A bind failure raises PEER_LISTEN_FAILED and stops the schedule with that reason. retry_saved
// then reports the failure in network_recovery instead of throwing.
TEST(PeerListenerRecovery, AFailureOtherThanTheNetworkShowsAsTheListenerError) {
  ListenerFixture f;
  f.save_enabled();
  f.bind_fails = true;
  expect_code([&] { f.link->start_configured(); }, "PEER_LISTEN_FAILED", 400,
              "The private TLS listener could not start. Check the configured interface and port.");
  const Json status = f.status();
  EXPECT_EQ(status["listener_error"], "PEER_LISTEN_FAILED");
  EXPECT_EQ(status["startup_retry"]["state"], "stopped");
  EXPECT_EQ(status["startup_retry"]["reason"], "PEER_LISTEN_FAILED");
  // From peer.recover the failure is shown, not raised.
  EXPECT_EQ(f.link->retry_saved(Json(kAddress))["network_recovery"]["reason"], "PEER_LISTEN_FAILED");
  // A recovery without the saved identity does not make a new one.
  ListenerFixture g;
  Json settings = g.link->settings_copy();
  settings["enabled"] = true;
  settings["bind_ip"] = kAddress;
  g.link->save_settings(settings);
  expect_code([&] { g.link->start_configured(); }, "PEER_CERTIFICATE_INVALID", 400,
              "Saved recovery requires the existing certificate identity.");
}

// A refused recheck must close the running listener but keep it configured. It must raise the
// connection epoch by one and start a runtime recovery at 15 s with a 60 s cap. Once 15 s pass,
// retry_startup brings the listener back.
TEST(PeerListenerRecheck, ARefusedRecheckClosesTheListenerAndSchedulesARuntimeRecovery) {
  ListenerFixture f;
  f.configure();
  f.wait_serving(1);
  const std::int64_t epoch = f.status()["connection_epoch"];
  f.link->note_connection_success("peer-0123456789abcdef0123456789abcdef");
  f.script({refused("NETWORK_PROFILE_UNTRUSTED")});
  const Json status = f.link->recheck_network();
  EXPECT_EQ(f.serving(), 0);
  EXPECT_EQ(status["listening"], false);
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["listener_error"], "PEER_NETWORK_UNTRUSTED");
  EXPECT_EQ(status["last_network_check"], nullptr);
  // The epoch rises by exactly one even though a peer connection was noted before the refusal.
  EXPECT_EQ(status["connection_epoch"], epoch + 1);
  EXPECT_EQ(status["network_recovery"]["source"], "runtime");
  EXPECT_EQ(status["network_recovery"]["state"], "waiting");
  EXPECT_EQ(status["network_recovery"]["retry_delay_seconds"], 15);
  EXPECT_EQ(status["network_recovery"]["max_retry_delay_seconds"], 60);
  expect_code([&] { f.link->_require_enabled(); }, "PEER_NOT_CONNECTED", 503,
              "The peer read channel is disabled or not configured.");
  // The recovery brings it back once the profile is Private again.
  f.clock->advance(15);
  EXPECT_EQ(f.link->retry_startup()["listening"], true);
  f.wait_serving(1);
}

// While server_close is held, the recheck reports a closing recovery. Adding a peer during that
// close must end the recovery as stopped with CONFIGURATION_CHANGED, and the listener error is
// kept.
TEST(PeerListenerRecheck, ASettingsChangeWhileTheRefusedListenerClosesStopsTheRecovery) {
  ListenerFixture f;
  f.configure();
  f.wait_serving(1);
  f.script({refused("NETWORK_PROFILE_UNTRUSTED")});
  f.hold_close();
  // recheck_network blocks inside the held close, so it runs on another thread.
  auto recheck = std::async(std::launch::async, [&] { return f.link->recheck_network(); });
  // Whatever fails below, the held close is let go before the recheck is waited for, so the
  // test fails instead of hanging.
  struct CloseRelease {
    ListenerFixture& f;
    ~CloseRelease() { f.release_close(); }
  } close_release{f};
  f.wait_for_close();
  EXPECT_EQ(f.status()["network_recovery"]["state"], "closing");
  EXPECT_EQ(f.status()["network_recovery"]["pending"], true);
  // A peer is added while the refused listener is still closing.
  f.link->add_peer(Json{{"host", "192.168.7.9"}, {"name", "B"}, {"port", 8786}, {"token", std::string(64, 't')},
                        {"cert_sha256", std::string(64, 'a')}});
  f.release_close();
  const Json status = recheck.get();
  const Json& recovery = status["network_recovery"];
  EXPECT_EQ(recovery["source"], "runtime");
  EXPECT_EQ(recovery["state"], "stopped");
  EXPECT_EQ(recovery["reason"], "CONFIGURATION_CHANGED");
  EXPECT_EQ(recovery["pending"], false);
  EXPECT_EQ(recovery["next_retry_at"], nullptr);
  EXPECT_EQ(recovery["retry_delay_seconds"], nullptr);
  EXPECT_EQ(status["listener_error"], "PEER_NETWORK_UNTRUSTED");
  // The profile is Private again: no automatic retry runs, the operator's recover starts it.
  f.clock->advance(120);
  const std::size_t before = f.queries();
  EXPECT_EQ(f.link->retry_startup()["network_recovery"]["state"], "stopped");
  EXPECT_EQ(f.queries(), before);
  EXPECT_EQ(f.link->retry_saved(Json(kAddress))["listening"], true);
  f.wait_serving(1);
}

// While listening, configure for another address is refused. Configure for the same address runs a
// fresh check, sequence 2. A refusal of that check closes the listener and records a manual
// recovery.
TEST(PeerListenerRecheck, ConfigureWhileListeningRechecksOrRefusesAnotherInterface) {
  ListenerFixture f;
  f.configure();
  expect_code([&] { f.configure("192.168.7.3"); }, "PEER_ALREADY_ENABLED", 400,
              "Disable the peer listener before changing its interface.");
  const Json again = f.configure();
  EXPECT_EQ(again["listening"], true);
  EXPECT_EQ(again["last_network_check"]["sequence"], 2);
  f.script({refused("NETWORK_PROFILE_UNTRUSTED")});
  expect_code([&] { f.configure(); }, "PEER_NETWORK_UNTRUSTED", 403, kBlockedMessage);
  EXPECT_EQ(f.status()["network_recovery"]["source"], "manual");
  EXPECT_EQ(f.serving(), 0);
}

// A busy worker during a recheck is shown as a pending query and leaves the listener running.
TEST(PeerListenerRecheck, ABusyWorkerReportsAPendingQuery) {
  ListenerFixture f;
  f.configure();
  f.script({refused("QUERY_BUSY")});
  const Json status = f.link->recheck_network();
  EXPECT_EQ(status["network_query_pending"], true);
  EXPECT_EQ(status["listening"], true);
}

// A start whose guard call is parked while the operator disables the connection must fail with
// PEER_STARTUP_CANCELLED (409). It must leave nothing configured, built or scheduled, and enabled
// must stay false.
TEST(PeerListenerFences, AStaleStartChangesNothing) {
  ListenerFixture f;
  f.save_enabled();
  f.block();
  auto start = std::async(std::launch::async, [&] { return f.link->start_configured(); });
  f.wait_for_query();
  // While the start-up check runs: a second recovery is not begun...
  EXPECT_EQ(f.link->retry_saved(Json(kAddress))["network_query_pending"], true);
  // ...and the operator turns the connection off.
  f.link->disable();
  f.release();
  try {
    start.get();
    ADD_FAILURE() << "a stale start went through";
  } catch (const PeerLinkError& error) {
    EXPECT_EQ(error.code(), "PEER_STARTUP_CANCELLED");
    EXPECT_EQ(error.status(), 409);
  }
  const Json status = f.status();
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["listening"], false);
  EXPECT_EQ(status["startup_retry"], nullptr);
  EXPECT_TRUE(f.built.empty());
  EXPECT_EQ(f.link->settings_copy()["enabled"], false);
}

// A recheck for the current generation parks in the guard while close runs. The late refusal must
// be dropped with PEER_STARTUP_CANCELLED, and the earlier allowed observation stays in place.
TEST(PeerListenerFences, AStaleRecheckIsDropped) {
  ListenerFixture f;
  f.configure();
  const std::int64_t generation = f.status()["network_generation"];
  f.block();
  f.script({refused("NETWORK_PROFILE_UNTRUSTED")});
  auto recheck = std::async(std::launch::async, [&] { return f.link->recheck_network(generation); });
  f.wait_for_query();
  f.link->close();
  f.release();
  expect_code([&] { recheck.get(); }, "PEER_STARTUP_CANCELLED", 409, "The saved configuration changed during the check.");
  // The late refusal did not become the observation nor make a recovery.
  const Json status = f.status();
  EXPECT_EQ(status["network_observation"]["allowed"], true);
  EXPECT_EQ(status["network_recovery"], nullptr);
  EXPECT_EQ(status["listener_error"], nullptr);
  // The saved settings stay: after close the same link is configured again.
  EXPECT_EQ(f.configure()["listening"], true);
  f.wait_serving(1);
}

// A serve loop that ends by itself must show PEER_LISTENER_STOPPED with no retry or recovery. Even
// 120 s later, retry_startup must build no second listener.
TEST(PeerListenerLifecycle, ServeLoopEndingByItselfStaysDown) {
  ListenerFixture f;
  f.configure();
  f.wait_serving(1);
  f.built.front()->end();
  f.wait_serving(0);
  // listening may lag the loop's exit, so status is polled for up to about one second.
  for (int i = 0; i < 100 && f.status()["listening"] == true; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Json status = f.status();
  EXPECT_EQ(status["listening"], false);
  EXPECT_EQ(status["listener_error"], "PEER_LISTENER_STOPPED");
  EXPECT_EQ(status["startup_retry"], nullptr);
  EXPECT_EQ(status["network_recovery"], nullptr);
  f.clock->advance(120);
  f.link->retry_startup();
  EXPECT_EQ(f.built.size(), 1u);
  EXPECT_EQ(f.status()["listening"], false);
}

// Two shutdowns close the worker once. Afterwards operator calls fail with PEER_SHUTTING_DOWN, and
// background calls return without querying the guard. A new link on the same folder restores the
// listener with the same certificate.
TEST(PeerListenerLifecycle, ShutdownOnceAndNothingStartsAfterIt) {
  ListenerFixture f;
  f.configure();
  f.link->shutdown();
  f.link->shutdown();
  EXPECT_EQ(f.serving(), 0);
  EXPECT_EQ(f.worker_closes, 1);
  const Json status = f.status();
  EXPECT_EQ(status["listening"], false);
  EXPECT_EQ(status["configured"], true) << "the saved settings stay for the next start";
  const char* const message = "The peer service is stopping; this instance cannot restart.";
  expect_code([&] { f.configure(); }, "PEER_SHUTTING_DOWN", 503, message);
  expect_code([&] { f.link->retry_saved(Json(kAddress)); }, "PEER_SHUTTING_DOWN", 503, message);
  expect_code([&] { f.link->rebind_saved(Json("192.168.7.9"), Json(kAddress)); }, "PEER_SHUTTING_DOWN", 503, message);
  const std::size_t before = f.queries();
  f.link->start_configured();
  f.link->recheck_network();
  EXPECT_EQ(f.queries(), before);
  // A new link on the same folder restores the listener.
  auto restarted = f.make_link();
  EXPECT_EQ(restarted->start_configured()["listening"], true);
  EXPECT_EQ(restarted->list_peers()["cert_sha256"], status["cert_sha256"]);
  restarted->shutdown();
}

// disable must wait while another thread holds post_lock and keep listening until then. Afterwards
// the certificate and bind address stay in the saved settings, and retry_saved demands an explicit
// enable.
TEST(PeerListenerLifecycle, DisableWaitsForAPostAndKeepsPeersAndIdentity) {
  ListenerFixture f;
  f.configure();
  const Json before = f.link->settings_copy();
  std::promise<void> held;
  std::promise<void> release;
  std::thread post([&] {
    std::lock_guard posts(f.link->post_lock());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto disabled = std::async(std::launch::async, [&] { return f.link->disable(); });
  // A 100 ms timeout shows that disable is still blocked on the held post lock.
  EXPECT_EQ(disabled.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(f.status()["listening"], true);
  release.set_value();
  post.join();
  const Json status = disabled.get();
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["listening"], false);
  EXPECT_EQ(f.serving(), 0);
  Json saved = f.link->settings_copy();
  EXPECT_EQ(saved["certificate"], before["certificate"]);
  EXPECT_EQ(saved["bind_ip"], kAddress);
  expect_code([&] { f.link->retry_saved(Json(kAddress)); }, "PEER_DISABLED", 409,
              "Enable the saved PC connection explicitly before retrying.");
}

// rebind_saved moves the listener only when the expected address matches the saved one. A mismatch
// is cancelled and leaves the listener running, and an unconsented overlay target is invalid. A
// match builds a second listener with the same certificate pin.
TEST(PeerListenerLifecycle, RebindMovesTheListenerOnlyForTheSavedIntent) {
  ListenerFixture f;
  f.configure();
  const Json pin = f.status()["cert_sha256"];
  expect_code([&] { f.link->rebind_saved(Json("192.168.7.9"), Json("192.168.7.3")); }, "PEER_STARTUP_CANCELLED", 409,
              "Saved connection intent changed.");
  EXPECT_EQ(f.status()["listening"], true);
  expect_code([&] { f.link->rebind_saved(Json("100.64.0.1"), Json(kAddress)); }, "PEER_INVALID_ADDRESS", 400);
  const Json status = f.link->rebind_saved(Json("192.168.7.9"), Json(kAddress));
  EXPECT_EQ(status["listening"], true);
  EXPECT_EQ(status["bind_ip"], "192.168.7.9");
  EXPECT_EQ(status["cert_sha256"], pin);
  EXPECT_EQ(f.built.size(), 2u);
  f.wait_serving(1);
  // After the move, the old address is stale for retry_saved.
  expect_code([&] { f.link->retry_saved(Json(kAddress)); }, "PEER_STALE_ADDRESS", 409,
              "The saved listener address changed. Refresh before retrying.");
}

}  // namespace
}  // namespace talvex::peers
