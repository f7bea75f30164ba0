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
const char* const kBlockedMessage =
    "Listening is blocked: verify the selected local interface and a Private/Domain Windows profile, or "
    "explicitly select a local VPN overlay address.";

// What the fake guard answers: an allowed observation of a mode, or a refusal reason.
struct Answer {
  std::string reason;  // empty: allowed
  std::string mode = "windows_private_or_domain";
  bool raw_failure = false;  // an exception without an observation
};

Answer allowed(std::string mode = "windows_private_or_domain") { return Answer{"", std::move(mode)}; }
Answer refused(std::string reason) { return Answer{std::move(reason)}; }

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
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    int serving = 0;
    int started = 0;
    int closed = 0;
  };
  explicit FakeListener(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void serve_forever() override {
    std::unique_lock lock(mutex_);
    if (stop_) return;
    {
      std::lock_guard s(shared_->mutex);
      ++shared_->serving;
      ++shared_->started;
      shared_->cv.notify_all();
    }
    running_ = true;
    cv_.wait(lock, [this] { return stop_ || end_; });
    running_ = false;
    cv_.notify_all();
    std::lock_guard s(shared_->mutex);
    --shared_->serving;
    shared_->cv.notify_all();
  }
  void shutdown() override {
    std::unique_lock lock(mutex_);
    stop_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !running_; });
  }
  void server_close() override {
    std::lock_guard s(shared_->mutex);
    ++shared_->closed;
  }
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

struct Fixture {
  TestTempFolder temp{"peer-listener"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000.0);
  std::shared_ptr<FakeListener::Shared> listeners = std::make_shared<FakeListener::Shared>();
  std::vector<FakeListener*> built;  // owned by the link
  std::atomic<int> worker_closes{0};
  std::atomic<int> workers_made{0};
  std::atomic<bool> bind_fails{false};

  std::mutex guard_mutex;
  std::condition_variable guard_cv;
  std::deque<Answer> answers;  // empty: allowed
  std::vector<std::string> queried;
  bool hold = false;  // the guard blocks while true
  int waiting = 0;

  std::shared_ptr<PeerLink> link;

  explicit Fixture(bool make = true) {
    if (make) link = make_link();
  }

  std::shared_ptr<PeerLink> make_link() {
    PeerLinkOptions options;
    options.seal = [](std::string_view b) { return std::string(b); };
    options.unseal = [](std::string_view b) { return std::string(b); };
    options.clock = clock;
    options.listener_factory = [this](const std::string&, std::uint16_t port, const std::filesystem::path&,
                                      const std::filesystem::path& key, const std::string&) {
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
      if (answer.raw_failure) throw std::runtime_error("query crashed");
      Json observation{{"bind_ip", bind_ip}, {"overlay_network", overlay}, {"checked_at", clock->now()}};
      if (!answer.reason.empty()) throw PeerNetworkError(answer.reason, observation);
      observation["allowed"] = true;
      observation["mode"] = answer.mode;
      return observation;
    };
    return std::make_shared<PeerLink>(temp.path() / "peer-link", ExportCallback{}, options);
  }

  void script(std::initializer_list<Answer> list) {
    std::lock_guard lock(guard_mutex);
    answers.insert(answers.end(), list.begin(), list.end());
  }
  void block() {
    std::lock_guard lock(guard_mutex);
    hold = true;
  }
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
  void wait_serving(int count) {
    std::unique_lock lock(listeners->mutex);
    ASSERT_TRUE(listeners->cv.wait_for(lock, std::chrono::seconds(5), [&] { return listeners->serving == count; }));
  }
  Json status() { return link->list_peers(); }
  Json configure(const std::string& address = kAddress) { return link->configure(Json{{"bind_ip", address}}); }
  // Saves settings for a listener that ran before: enabled, with its identity.
  void save_enabled(const std::string& address = kAddress, bool overlay = false) {
    Json settings = link->settings_copy();
    settings["enabled"] = true;
    settings["bind_ip"] = address;
    settings["overlay_network"] = overlay;
    link->prepare_identity(settings, address);
    link->save_settings(settings);
  }
};

TEST(PeerListenerConfigure, StartsAfterTheGuardAndSavesTheListener) {
  Fixture f;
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
  EXPECT_NO_THROW(f.link->_require_enabled());
  f.link->shutdown();
  EXPECT_EQ(f.serving(), 0);
}

TEST(PeerListenerConfigure, OptionsAreRefusedBeforeAnything) {
  Fixture f;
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
  EXPECT_FALSE(std::filesystem::exists(f.temp.path() / "peer-link"));
  // The port given as 8786 and an explicit overlay consent are accepted.
  EXPECT_EQ(f.link->configure(Json{{"bind_ip", "100.64.1.2"}, {"port", 8786}, {"overlay_network", true}})["listening"],
            true);
}

TEST(PeerListenerConfigure, ARefusedFirstConfigurationSchedulesNothing) {
  Fixture f;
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

}  // namespace
}  // namespace talvex::peers
