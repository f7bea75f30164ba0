/*
 * Drives the query worker, the bind-network guard, the candidate listing and the self-test against
 * an in-process fake child whose behaviour a per-test script decides. FakeProcesses hands out
 * ChildHandle wrappers around FakeChild objects it keeps, so a test can still inspect a child
 * after the worker drops or kills it. Each request line the worker writes runs the script
 * synchronously inside WriteFile, so its frames are already buffered before the worker reads. A
 * script can also advance the shared ManualClock to make the worker see elapsed time. The tests
 * assert refusal reasons, how many children were started and whether retired children exited.
 */
#include "peers/peer_network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "peers/fake_network_query.h"

namespace talvex::peers {
namespace {

using Script = std::function<void(class FakeChild&, const Json& request)>;

// A worker child in this process: each request line goes to the script, which prints frames.
class FakeChild : public platform::ChildProcess {
 public:
  // The script and the ManualClock are shared with FakeProcesses, so every child of one fixture
  // answers the same way and sees the same time.
  FakeChild(Script script, std::shared_ptr<ManualClock> clock) : script_(std::move(script)), clock_(std::move(clock)) {}

  std::int64_t process_id() const override { return 77; }
  // Refuses a write once the child has exited, as a pipe to an ended process would. Otherwise it
  // records the line and runs the script before returning, so the answer is queued by the time the
  // worker starts reading.
  std::optional<std::size_t> WriteFile(std::string_view bytes) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (exited_) return std::nullopt;
    }
    lines.push_back(std::string(bytes));
    // parse_strict turns the written line back into the request object the script inspects; the
    // busy test blocks here to hold the worker inside a query.
    script_(*this, parse_strict(bytes));
    return bytes.size();
  }
  bool CloseInput() override { return true; }
  std::optional<std::size_t> ReadFile(char* buffer, std::size_t size) override {
    std::unique_lock<std::mutex> hold(mutex_);
    // Blocks until output exists or the child exits; an exited child with nothing left yields 0
    // bytes, which a reader sees as end of stream.
    changed_.wait(hold, [&] { return !output_.empty() || exited_; });
    if (output_.empty()) return 0;
    const std::size_t n = std::min(size, output_.size());
    std::copy(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  bool CloseOutput() override { return true; }
  std::uint32_t WaitForSingleObject(std::uint32_t milliseconds) override {
    std::unique_lock<std::mutex> hold(mutex_);
    // Answers kWaitObject0 only when the child has exited within the allowance, kWaitTimeout
    // otherwise.
    return changed_.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return exited_; })
               ? platform::kWaitObject0
               : platform::kWaitTimeout;
  }
  std::optional<std::int64_t> GetExitCodeProcess() override {
    std::lock_guard<std::mutex> hold(mutex_);
    // The stored exit code is reported only after exit; before that kStillActive stands for a
    // running child.
    return exited_ ? exit_code_ : platform::kStillActive;
  }
  bool TerminateProcess(std::uint32_t code) override {
    // Killing is modelled as an exit with the given code, which wakes any ReadFile or wait blocked
    // on this child.
    exit(code);
    return true;
  }
  std::uint32_t last_error() const override { return 0; }

  // Appends raw text without adding a newline, so scripts can send partial, oversized or malformed
  // frames; the notify wakes a reader blocked in ReadFile.
  void print(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    output_ += text;
    changed_.notify_all();
  }
  // One well-formed frame: compact JSON ended by a newline.
  void frame(const Json& value) { print(compact_json(value) + "\n"); }
  void exit(std::int64_t code) {
    std::lock_guard<std::mutex> hold(mutex_);
    exited_ = true;
    exit_code_ = code;
    changed_.notify_all();
  }
  // Lets tests confirm that retiring or closing actually ended the child.
  bool exited() {
    std::lock_guard<std::mutex> hold(mutex_);
    return exited_;
  }
  ManualClock& clock() { return *clock_; }

  // Every request line written to this child, in order; tests parse the last one to check what the
  // worker sent.
  std::vector<std::string> lines;

 private:
  Script script_;
  std::shared_ptr<ManualClock> clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool exited_ = false;
  std::int64_t exit_code_ = 0;
};

// The child handle the worker owns forwards to a FakeChild the test keeps.
class ChildHandle : public platform::ChildProcess {
 public:
  // Forwards every call to the shared FakeChild, so destroying the handle leaves the child
  // available for assertions.
  explicit ChildHandle(std::shared_ptr<FakeChild> child) : child_(std::move(child)) {}
  std::int64_t process_id() const override { return child_->process_id(); }
  std::optional<std::size_t> WriteFile(std::string_view bytes) override { return child_->WriteFile(bytes); }
  bool CloseInput() override { return child_->CloseInput(); }
  std::optional<std::size_t> ReadFile(char* buffer, std::size_t size) override { return child_->ReadFile(buffer, size); }
  bool CloseOutput() override { return child_->CloseOutput(); }
  std::uint32_t WaitForSingleObject(std::uint32_t ms) override { return child_->WaitForSingleObject(ms); }
  std::optional<std::int64_t> GetExitCodeProcess() override { return child_->GetExitCodeProcess(); }
  bool TerminateProcess(std::uint32_t code) override { return child_->TerminateProcess(code); }
  std::uint32_t last_error() const override { return 0; }

 private:
  std::shared_ptr<FakeChild> child_;
};

class FakeProcesses : public platform::ProcessApi {
 public:
  FakeProcesses(Script script, std::shared_ptr<ManualClock> clock) : script_(std::move(script)), clock_(std::move(clock)) {}
  std::optional<std::string> SearchPath(const std::string&) override { return std::nullopt; }
  // Records each start and each child in order, so tests count them to see whether a query reused
  // or replaced a child.
  std::unique_ptr<platform::ChildProcess> CreateProcess(const platform::ProcessStart& start) override {
    starts.push_back(start);
    children.push_back(std::make_shared<FakeChild>(script_, clock_));
    // The one-shot child prints its answer without a request.
    if (start.null_input) script_(*children.back(), Json());
    return std::make_unique<ChildHandle>(children.back());
  }
  std::uint32_t last_error() const override { return 0; }
  bool native_needs_exe_suffix() const override { return false; }

  std::vector<platform::ProcessStart> starts;
  // Keeps each child alive after the worker has dropped its handle.
  std::vector<std::shared_ptr<FakeChild>> children;

 private:
  Script script_;
  std::shared_ptr<ManualClock> clock_;
};

// Copies the three identity members from a request so a fake frame belongs to it; tests alter one
// member to make a frame foreign.
Json identity(const Json& request) {
  return Json{{"request_id", request["request_id"]}, {"generation", request["generation"]}, {"bind_ip", request["bind_ip"]}};
}

Json stage(const Json& request, const char* phase) {
  Json f = identity(request);
  f["kind"] = "stage";
  f["phase"] = phase;
  return f;
}

// A successful result frame with fixed timings; its query_ms of 12.5 reappears in the guard's
// query record.
Json result(const Json& request, Json addresses) {
  Json f = identity(request);
  f["kind"] = "result";
  f["ok"] = true;
  f["addresses"] = std::move(addresses);
  f["phase"] = "complete";
  f["query_ms"] = 12.5;
  f["address_ms"] = 4;
  f["profile_ms"] = 8;
  return f;
}

// One address row as a worker reports it; tests vary state, interface index and profiles to reach
// each refusal reason.
Json row(const std::string& address, int index, const std::string& state, Json profiles) {
  return Json{{"address", address}, {"interface_index", index}, {"address_state", state}, {"profiles", profiles}};
}

// A well-behaved child answering `rows` to every request.
Script answering(Json rows) {
  // Emits the address stage, the profile stage and then the result, the order the worker accepts.
  // Only rows whose address equals the requested bind_ip are returned, as a query for one address
  // would.
  return [rows](FakeChild& child, const Json& request) {
    child.frame(stage(request, "address"));
    child.frame(stage(request, "profile"));
    Json matched = Json::array();
    for (const auto& r : rows) {
      if (r["address"] == request["bind_ip"]) matched.push_back(r);
    }
    child.frame(result(request, matched));
  };
}

struct Fixture {
  // Members initialise in declaration order, so the worker is built last from the clock and the
  // two fakes made before it.
  explicit Fixture(Script script)
      : clock(std::make_shared<ManualClock>()),
        processes(std::make_shared<FakeProcesses>(std::move(script), clock)),
        platform(std::make_shared<FakePlatform>()),
        worker(processes, clock, platform) {}
  NetworkServices services() { return {processes, platform}; }
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<FakeProcesses> processes;
  std::shared_ptr<FakePlatform> platform;
  NetworkQueryWorker worker;
};

// Turns a query into its refusal reason, or "ok" when it returns, so cases compare a single
// string.
std::string worker_reason(Fixture& f, const std::string& ip = "192.168.1.5", bool listener_closed = false) {
  try {
    f.worker.query(ip, 0, listener_closed);
    return "ok";
  } catch (const NetworkWorkerError& error) {
    return error.reason();
  }
}

TEST(GuardBindNetwork, ReasonsFollowTheAddressTable) {
  const Json rows = Json::array({
      row("192.168.1.5", 3, "Preferred", Json::array({"Private"})),
      row("10.0.0.7", 4, "Preferred", Json::array({"DomainAuthenticated", "Private", "Private"})),
      row("10.0.0.8", 5, "Deprecated", Json::array({"Private"})),
      row("10.0.0.9", 5, "Tentative", Json::array({"Private"})),
      row("10.1.1.1", 6, "Preferred", Json::array({"Private"})),
      row("10.1.1.1", 7, "Preferred", Json::array({"Private"})),
      row("172.16.0.2", 8, "Preferred", Json::array({"Private", "Public"})),
      row("172.16.0.3", 9, "Preferred", Json::array()),
      row("100.64.1.2", 10, "Preferred", Json::array({"Public"})),
      Json{{"address", "192.168.9.9"}, {"interface_index", 0}, {"address_state", "Preferred"}, {"profiles", Json::array()}},
  });
  struct Case {
    std::string ip;
    bool overlay;
    std::string reason;
  } cases[] = {
      {"192.168.1.5", false, "TRUSTED_LOCAL_PROFILE"},
      {"10.0.0.7", false, "TRUSTED_LOCAL_PROFILE"},
      {"10.0.0.8", false, "LOCAL_ADAPTER_UNVERIFIED"},
      {"10.0.0.9", false, "LOCAL_ADAPTER_UNVERIFIED"},
      {"10.1.1.1", false, "LOCAL_ADDRESS_NOT_UNIQUE"},
      {"172.16.0.2", false, "NETWORK_PROFILE_UNTRUSTED"},
      {"172.16.0.3", false, "NETWORK_PROFILE_UNTRUSTED"},
      {"192.168.50.1", false, "ADDRESS_NOT_LOCAL"},
      {"192.168.9.9", false, "LOCAL_ADAPTER_UNVERIFIED"},
      {"100.64.1.2", true, "LOCAL_OVERLAY_ADDRESS_CONFIRMED"},
      {"100.64.1.2", false, "INVALID_ADDRESS"},
      {"8.8.8.8", false, "INVALID_ADDRESS"},
      {"010.0.0.1", false, "INVALID_ADDRESS"},
  };
  Fixture f(answering(rows));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    std::string reason;
    Json observation;
    try {
      // Every case shares one worker, so refusals must not retire its child.
      observation = guard_bind_network(f.services(), c.ip, c.overlay, *f.clock, &f.worker, 0, false);
      reason = observation["reason"];
      EXPECT_TRUE(observation["allowed"].get<bool>());
    } catch (const PeerNetworkError& error) {
      reason = error.reason();
      observation = error.observation();
      EXPECT_FALSE(observation["allowed"].get<bool>());
      EXPECT_STREQ(error.code(), "PEER_NETWORK_UNTRUSTED");
    }
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(observation["source"], "windows_network_profile");
    EXPECT_EQ(observation["continuous_monitoring"], false);
    EXPECT_EQ(observation["vpn_identity_verified"], false);
    // Invalid addresses are refused before any query, so their observation lacks bind_ip; every
    // other case reports a fresh query with no cached result.
    if (c.reason == "INVALID_ADDRESS") {
      EXPECT_FALSE(observation.contains("bind_ip"));
    } else {
      EXPECT_EQ(observation["query"]["cached_result_used"], false);
    }
  }
  // Every query above reused the one child.
  EXPECT_EQ(f.processes->starts.size(), 1u);
}

TEST(GuardBindNetwork, AllowedRecordsCarryModeProfilesAndNote) {
  Fixture f(answering(Json::array({row("10.0.0.7", 4, "Preferred", Json::array({"Private", "DomainAuthenticated", "Private"})),
                                   row("100.64.1.2", 10, "Preferred", Json::array({"Public"}))})));
  const Json trusted = guard_bind_network(f.services(), "10.0.0.7", false, *f.clock, &f.worker);
  EXPECT_EQ(trusted["mode"], "windows_private_or_domain");
  // Duplicate profiles collapse and sort: Private, DomainAuthenticated, Private becomes
  // DomainAuthenticated, Private.
  EXPECT_EQ(trusted["profiles"], Json::array({"DomainAuthenticated", "Private"}));
  EXPECT_EQ(trusted["interface_index"], 4);
  EXPECT_EQ(trusted["local_address_present"], true);
  EXPECT_EQ(trusted["query"]["phase"], "complete");
  EXPECT_EQ(trusted["query"]["query_ms"], 12.5);
  EXPECT_FALSE(trusted.contains("note"));
  // The overlay record carries a note disclaiming any VPN check, which the trusted record lacks.
  const Json overlay = guard_bind_network(f.services(), "100.64.1.2", true, *f.clock, &f.worker);
  EXPECT_EQ(overlay["mode"], "explicit_local_overlay_address");
  EXPECT_EQ(overlay["overlay_network"], true);
  EXPECT_EQ(overlay["note"],
            "The selected 100.64/10 address exists locally; this does not verify a VPN provider or its encryption.");
}

TEST(GuardBindNetwork, NotWindowsAndOwnWorker) {
  Fixture f(answering(Json::array({row("10.0.0.7", 4, "Preferred", Json::array({"Private"}))})));
  // Without a worker the guard makes one for the call and closes it: the child is ended.
  EXPECT_EQ(guard_bind_network(f.services(), "10.0.0.7", false, *f.clock)["reason"], "TRUSTED_LOCAL_PROFILE");
  ASSERT_EQ(f.processes->children.size(), 1u);
  EXPECT_TRUE(f.processes->children[0]->exited());
  // With the platform unsupported the refusal is WINDOWS_REQUIRED, and unlike INVALID_ADDRESS its
  // observation keeps bind_ip.
  f.platform->is_supported = false;
  try {
    guard_bind_network(f.services(), "10.0.0.7", false, *f.clock, &f.worker);
    FAIL();
  } catch (const PeerNetworkError& error) {
    EXPECT_EQ(error.reason(), "WINDOWS_REQUIRED");
    EXPECT_EQ(error.observation()["bind_ip"], "10.0.0.7");
  }
}

// Each bad answer fails the query and retires the child; the next query starts a fresh one.
TEST(NetworkQueryWorker, DoubtfulFramesRetireTheChild) {
  struct Case {
    const char* name;
    Script script;
  };
  // Each script breaks one rule. The oversized frame is 70000 bytes, above kMaxFrameBytes. The
  // "not json" text repeats the key "a", which strict parsing refuses. Early exit ends the child
  // with code 2 before any frame.
  const Case cases[] = {
      {"foreign request id",
       [](FakeChild& c, const Json& r) {
         // Same length as a genuine id (32 characters), so only the value marks the frame as
         // another request's.
         Json other = r;
         other["request_id"] = std::string(32, 'a');
         c.frame(stage(other, "address"));
       }},
      {"generation as boolean",
       [](FakeChild& c, const Json& r) {
         Json f = stage(r, "address");
         // A boolean where an integer generation belongs; strict typing must refuse it.
         f["generation"] = false;
         c.frame(f);
       }},
      {"profile before address", [](FakeChild& c, const Json& r) { c.frame(stage(r, "profile")); }},
      {"result without stages", [](FakeChild& c, const Json& r) { c.frame(result(r, Json::array())); }},
      {"extra member",
       [](FakeChild& c, const Json& r) {
         Json f = stage(r, "address");
         f["extra"] = 1;
         c.frame(f);
       }},
      {"timing out of range",
       [](FakeChild& c, const Json& r) {
         c.frame(stage(r, "address"));
         c.frame(stage(r, "profile"));
         Json f = result(r, Json::array());
         // The stages before this result are valid, so only the out-of-range timing makes the
         // frame doubtful.
         f["query_ms"] = 300001;
         c.frame(f);
       }},
      {"oversized frame", [](FakeChild& c, const Json&) { c.print("{\"x\":\"" + std::string(70000, 'y') + "\"}\n"); }},
      {"unterminated frame",
       [](FakeChild& c, const Json& r) {
         // No newline before the exit leaves an incomplete frame at end of stream.
         c.print(compact_json(stage(r, "address")));
         c.exit(0);
       }},
      {"not json", [](FakeChild& c, const Json&) { c.print("{\"a\":1,\"a\":2}\n"); }},
      {"not an object", [](FakeChild& c, const Json&) { c.print("[1]\n"); }},
      {"flooding",
       [](FakeChild& c, const Json& r) {
         std::string all;
         // Twenty frames in one write, far more than one request produces.
         for (int i = 0; i < 20; ++i) all += compact_json(stage(r, "address")) + "\n";
         c.print(all);
       }},
      {"early exit", [](FakeChild& c, const Json&) { c.exit(2); }},
      {"too many rows",
       [](FakeChild& c, const Json& r) {
         c.frame(stage(r, "address"));
         c.frame(stage(r, "profile"));
         Json rows = Json::array();
         // Seventeen rows, one more than kMaxWorkerRows.
         for (int i = 0; i < 17; ++i) rows.push_back(row("192.168.1.5", i + 1, "Preferred", Json::array({"Private"})));
         c.frame(result(r, rows));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, so child counts start at zero.
    Fixture f(c.script);
    EXPECT_EQ(worker_reason(f), "QUERY_FAILED");
    ASSERT_EQ(f.processes->children.size(), 1u);
    // The retired child is killed; the next query starts another.
    EXPECT_EQ(worker_reason(f), "QUERY_FAILED");
    // The retired first child is replaced, not reused, and the replacement fails the same way
    // because it runs the same script.
    EXPECT_EQ(f.processes->children.size(), 2u);
    EXPECT_TRUE(f.processes->children[0]->exited());
  }
}

TEST(NetworkQueryWorker, WellFormedFailedResultKeepsTheChild) {
  int calls = 0;
  // The first answer is a well-formed ok:false result after the address stage, with profile_ms 0;
  // the second request gets a full success.
  Fixture f([&](FakeChild& c, const Json& r) {
    c.frame(stage(r, "address"));
    if (calls++ == 0) {
      Json failed = identity(r);
      failed.update(Json{{"kind", "result"}, {"ok", false}, {"error", "QUERY_FAILED"}, {"phase", "address"},
                         {"query_ms", 1}, {"address_ms", 1}, {"profile_ms", 0}});
      c.frame(failed);
      return;
    }
    c.frame(stage(r, "profile"));
    c.frame(result(r, Json::array()));
  });
  EXPECT_EQ(worker_reason(f), "QUERY_FAILED");
  EXPECT_EQ(worker_reason(f), "ok");
  // A failure the child reports correctly does not retire it: both requests went to one live
  // child.
  EXPECT_EQ(f.processes->children.size(), 1u);
  EXPECT_FALSE(f.processes->children[0]->exited());
}

TEST(NetworkQueryWorker, LateAnswerTimesOutAndTheNextChildIsCold) {
  bool late = true;
  Fixture f([&](FakeChild& c, const Json& r) {
    c.frame(stage(r, "address"));
    // Advancing the shared clock during the write makes the worker see 5.5 s before the profile
    // stage: over the 5 s warm allowance, under the 30 s cold one.
    if (late) c.clock().advance(5.5);
    c.frame(stage(r, "profile"));
    c.frame(result(r, Json::array()));
  });
  // Warm allowance (5 s) even for a cold child while a listener runs.
  EXPECT_EQ(worker_reason(f, "192.168.1.5", false), "QUERY_TIMEOUT");
  EXPECT_TRUE(f.processes->children[0]->exited());
  // A cold query while no listener runs has 30 s.
  EXPECT_EQ(worker_reason(f, "192.168.1.5", true), "ok");
  EXPECT_EQ(f.processes->children.size(), 2u);
  // The warm query on the same child has 5 s again.
  EXPECT_EQ(worker_reason(f, "192.168.1.5", true), "QUERY_TIMEOUT");
  late = false;
  // The timeout above retired the child, so this query starts a cold one; with a listener running
  // it still gets only 5 s, and the delay is off so it succeeds.
  const Json answer = f.worker.query("192.168.1.5", 3, false);
  EXPECT_EQ(answer["diagnostics"]["cold_start"], true);
  EXPECT_EQ(answer["diagnostics"]["timeout_seconds"], 5.0);
  // The last line written to the newest child is the request the worker sent, echoing generation
  // and bind_ip with a 32-character request id.
  const Json request = parse_strict(f.processes->children.back()->lines.back());
  EXPECT_EQ(request["generation"], 3);
  EXPECT_EQ(request["bind_ip"], "192.168.1.5");
  EXPECT_EQ(request["request_id"].get<std::string>().size(), 32u);
}

TEST(NetworkQueryWorker, SecondQueryWhileOneRunsIsBusy) {
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool release = false;
  std::atomic<bool> inside{false};
  Fixture f([&](FakeChild& c, const Json& r) {
    // Set before blocking on the gate, so the main thread knows the first query is stuck inside
    // its write.
    inside = true;
    std::unique_lock<std::mutex> hold(gate_mutex);
    gate.wait(hold, [&] { return release; });
    answering(Json::array())(c, r);
  });
  std::thread first([&] { EXPECT_EQ(worker_reason(f), "ok"); });
  while (!inside) std::this_thread::yield();
  try {
    // Reaches the worker while the first query holds it; the test expects an immediate refusal
    // rather than a wait.
    f.worker.query("192.168.1.5", 0, false);
    ADD_FAILURE();
  } catch (const NetworkWorkerError& error) {
    EXPECT_EQ(error.reason(), "QUERY_BUSY");
    EXPECT_EQ(error.diagnostics()["phase"], "busy");
  }
  {
    std::lock_guard<std::mutex> hold(gate_mutex);
    release = true;
  }
  // Releasing the gate lets the first query finish, and it must still succeed.
  gate.notify_all();
  first.join();
}

TEST(NetworkQueryWorker, WritingToAnExitedChildFailsOnlyTheQuery) {
  Fixture f(answering(Json::array()));
  EXPECT_EQ(worker_reason(f), "ok");
  // Ends the child without the worker's knowledge.
  f.processes->children[0]->exit(0);
  // The reader sees the end first or the worker sees the exit: either way the query fails.
  EXPECT_EQ(worker_reason(f), "QUERY_FAILED");
  // The failed query retired the ended child, so this one starts a fresh child.
  EXPECT_EQ(worker_reason(f), "ok");
}

TEST(NetworkQueryWorker, ClosedWorkerAndBadArgumentsFail) {
  Fixture f(answering(Json::array()));
  // A leading-zero octet, three octets and a host name are refused before any child is started.
  for (const auto& ip : {"192.168.01.5", "192.168.1", "host"}) EXPECT_EQ(worker_reason(f, ip), "QUERY_FAILED");
  EXPECT_TRUE(f.processes->children.empty());
  EXPECT_EQ(worker_reason(f), "ok");
  // Closing ends the live child; later queries fail without starting another.
  f.worker.close();
  EXPECT_TRUE(f.processes->children[0]->exited());
  EXPECT_EQ(worker_reason(f), "QUERY_FAILED");
  EXPECT_EQ(f.processes->children.size(), 1u);
}

TEST(LocalPrivateAddresses, ReasonsAndOrder) {
  const Json rows = Json::array({
      row("192.168.0.2", 2, "Preferred", Json::array({"Private"})),
      row("10.0.0.2", 3, "Preferred", Json::array({"Private", "Private"})),
      row("10.0.0.1", 4, "Preferred", Json::array({"Public"})),
      row("10.0.0.3", 5, "Deprecated", Json::array({"Private"})),
      row("172.16.0.9", 6, "Preferred", Json::array({"Private"})),
      row("172.16.0.9", 7, "Preferred", Json::array({"Private"})),
      row("100.64.1.2", 8, "Preferred", Json::array({"Public"})),
      row("8.8.8.8", 9, "Preferred", Json::array({"Private"})),
      row("10.0.0.4", 0, "Preferred", Json::array({"Private"})),
      Json{{"address", "10.0.0.5"}, {"interface_index", 1}},
  });
  // The candidate query runs as a one-shot child started with null input: the script ignores the
  // request, prints one unframed JSON object and exits 0.
  Fixture f([&](FakeChild& c, const Json&) {
    c.print(compact_json(Json{{"addresses", rows}}));
    c.exit(0);
  });
  auto brief = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["ip"].get<std::string>() + " " + r["reason"].get<std::string>());
    return out;
  };
  EXPECT_EQ(brief(local_private_addresses(f.services())),
            (std::vector<std::string>{"10.0.0.2 TRUSTED_LOCAL_PROFILE", "192.168.0.2 TRUSTED_LOCAL_PROFILE",
                                      "10.0.0.1 NETWORK_PROFILE_UNTRUSTED", "10.0.0.3 LOCAL_ADAPTER_UNVERIFIED",
                                      "172.16.0.9 LOCAL_ADDRESS_NOT_UNIQUE", "172.16.0.9 LOCAL_ADDRESS_NOT_UNIQUE"}));
  const Json with_overlay = local_private_addresses(f.services(), true);
  EXPECT_EQ(brief(with_overlay)[0], "10.0.0.2 TRUSTED_LOCAL_PROFILE");
  EXPECT_EQ(brief(with_overlay)[1], "100.64.1.2 LOCAL_OVERLAY_ADDRESS_CONFIRMED");
  EXPECT_EQ(with_overlay[0]["profiles"], Json::array({"Private"}));
  EXPECT_EQ(f.processes->starts[0].argv[1], "candidates");
}

TEST(LocalPrivateAddresses, FailedOrMalformedAnswersRefuse) {
  // A valid answer with exit code 2, an extra member, an array, a truncated object and an answer
  // of over 70000 bytes, above kMaxOneShotBytes; each must be refused.
  const std::pair<std::string, int> answers[] = {
      {"{\"addresses\":[]}", 2}, {"{\"addresses\":[],\"more\":1}", 0}, {"[]", 0}, {"{\"addresses\":", 0},
      {"{\"addresses\":[" + std::string(70000, ' ') + "]}", 0}};
  for (const auto& [text, code] : answers) {
    Fixture f([&text = text, &code = code](FakeChild& c, const Json&) {
      c.print(text);
      c.exit(code);
    });
    try {
      local_private_addresses(f.services());
      ADD_FAILURE() << text.substr(0, 40);
    } catch (const PeerNetworkError& error) {
      EXPECT_EQ(error.reason(), "QUERY_FAILED");
    }
  }
}

TEST(NetworkSelfTest, PhasesStopAtTheFirstFailure) {
  ManualClock clock;
  // Records requested sleeps instead of sleeping, so the idle interval is checked without waiting.
  struct RecordingSleeper : Sleeper {
    void sleep(double seconds) override { slept.push_back(seconds); }
    std::vector<double> slept;
  } sleeper;
  struct NullWorker : NetworkQuerySource {
    Json query(const std::string&, std::int64_t, bool) override { return Json(); }
    void close() override { ++*closes; }
    int* closes;
  };
  int closes = 0;
  auto factory = [&] {
    auto worker = std::make_unique<NullWorker>();
    worker->closes = &closes;
    return worker;
  };
  std::vector<std::pair<std::int64_t, bool>> calls;
  std::string refuse_phase;
  // Logs generation and listener_closed, treats listener_closed as the cold phase and throws in
  // the phase chosen by refuse_phase.
  auto guard = [&](const std::string& ip, NetworkQuerySource&, std::int64_t generation, bool listener_closed) {
    calls.emplace_back(generation, listener_closed);
    const bool cold = listener_closed;
    if ((refuse_phase == "cold" && cold) || (refuse_phase == "warm" && calls.size() == 2)) {
      throw PeerNetworkError(cold ? "ADDRESS_NOT_LOCAL" : "QUERY_TIMEOUT", Json::object());
    }
    return Json{{"allowed", true}, {"bind_ip", ip}};
  };
  Json report = network_self_test("192.168.1.5", 0, factory, guard, sleeper, clock);
  EXPECT_EQ(report["status"], "passed");
  ASSERT_EQ(report["observations"].size(), 2u);
  EXPECT_EQ(report["observations"][0]["phase"], "cold");
  EXPECT_EQ(report["observations"][1]["phase"], "warm");
  // Both phases use generation 1; only the cold one reports the listener closed.
  EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, bool>>{{1, true}, {1, false}}));
  EXPECT_EQ(report["mode"], "read_only_network_worker");
  EXPECT_EQ(report["worker_close_returned"], true);
  EXPECT_EQ(closes, 1);

  calls.clear();
  report = network_self_test("192.168.1.5", 30, factory, guard, sleeper, clock);
  ASSERT_EQ(report["observations"].size(), 3u);
  EXPECT_EQ(report["observations"][2]["phase"], "after_idle");
  // The after_idle phase follows one sleep of exactly the idle interval, 30 s.
  EXPECT_EQ(sleeper.slept, std::vector<double>{30.0});

  calls.clear();
  refuse_phase = "cold";
  report = network_self_test("10.9.9.9", 30, factory, guard, sleeper, clock);
  EXPECT_EQ(report["status"], "failed");
  ASSERT_EQ(report["observations"].size(), 1u);
  // A cold refusal stops the run after one observation, recorded with its error type and reason
  // rather than thrown.
  EXPECT_EQ(report["observations"][0]["error_type"], "PeerNetworkError");
  EXPECT_EQ(report["observations"][0]["reason"], "ADDRESS_NOT_LOCAL");

  calls.clear();
  refuse_phase = "warm";
  report = network_self_test("10.9.9.9", 0, factory, guard, sleeper, clock);
  ASSERT_EQ(report["observations"].size(), 2u);
  EXPECT_EQ(report["observations"][1]["reason"], "QUERY_TIMEOUT");
  // Four runs, four closes: the worker is closed even when a phase fails.
  EXPECT_EQ(closes, 4);

  // An octet of 256, a host name, and idle intervals of 601 and -1 are each rejected up front with
  // std::invalid_argument.
  for (const auto& [ip, idle] : std::vector<std::pair<std::string, std::int64_t>>{
           {"192.168.1.256", 0}, {"example.org", 0}, {"192.168.1.5", 601}, {"192.168.1.5", -1}}) {
    EXPECT_THROW(network_self_test(ip, idle, factory, guard, sleeper, clock), std::invalid_argument);
  }
}

}  // namespace
}  // namespace talvex::peers
