/*
 * Tests interface_row and InterfaceObserver against scripted fake children instead of real
 * processes. FakeProcesses hands out ChildHandle objects over shared FakeChild state, advances a
 * ManualClock when asked and records every start. Each FakeChild runs the current script when a
 * request line is written, and the observer's reader thread consumes what it prints through read.
 * Tests set a script, call observe through Fixture::refusal, then check the reason, how many
 * children were started and whether a child was killed or kept.
 */
#include "peers/interface_observer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <thread>

#include "common/test_temp_folder.h"
#include "peers/fake_network_query.h"

namespace talvex::peers {
namespace {

class FakeChild;
// What the child does with one request id; it answers through the child's output.
using Script = std::function<void(FakeChild&, const std::string& request_id)>;

// Stands in for one child process: output_ is what the reader thread will read, and exited_ ends
// both reads and waits.
class FakeChild {
 public:
  explicit FakeChild(Script script) : script_(std::move(script)) {}

  std::optional<std::size_t> write(std::string_view bytes) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // An exited child refuses writes, so the observer sees a failed write.
      if (exited_) return std::nullopt;
    }
    // Stores the raw line including its line feed; the first test checks its length of 33.
    requests.emplace_back(bytes);
    std::string id(bytes);
    if (!id.empty() && id.back() == '\n') id.pop_back();
    script_(*this, id);
    return bytes.size();
  }
  std::optional<std::size_t> read(char* buffer, std::size_t size) {
    std::unique_lock<std::mutex> hold(mutex_);
    // idle_readers_ counts readers blocked here waiting for output; drained uses it to tell that
    // the reader has handled everything it took and come back.
    ++idle_readers_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return !output_.empty() || exited_; });
    --idle_readers_;
    // Exited with nothing left to read: 0 bytes, which the reader treats as the end of output.
    if (output_.empty()) return 0;
    // A read may take only part of the output; the rest stays for the next read.
    const std::size_t n = std::min(size, output_.size());
    std::copy_n(output_.begin(), n, buffer);
    output_.erase(0, n);
    return n;
  }
  std::uint32_t wait(std::uint32_t ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    // kWaitObject0 when the child exited within ms, otherwise kWaitTimeout.
    return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return exited_; }) ? platform::kWaitObject0
                                                                                          : platform::kWaitTimeout;
  }
  bool running() {
    std::lock_guard<std::mutex> hold(mutex_);
    return !exited_;
  }
  void print(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    output_ += text;
    changed_.notify_all();
  }
  // One compact JSON text per line, as the reader splits them.
  void frame(const Json& value) { print(compact_json(value) + "\n"); }
  // True once everything printed has been read and the reader is back for more, so what it
  // read has been handled; false if that takes 10 s.
  bool drained() {
    std::unique_lock<std::mutex> hold(mutex_);
    // The 10 s bound keeps a stuck reader from hanging the test, which then sees false.
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return output_.empty() && idle_readers_ > 0; });
  }
  void exit() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Wakes blocked reads so they return 0 and wakes waits so they report the exit.
    exited_ = true;
    changed_.notify_all();
  }
  // Set only by TerminateProcess, so it shows the observer retired this child.
  bool killed = false;
  std::vector<std::string> requests;

 private:
  Script script_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool exited_ = false;
  int idle_readers_ = 0;
};

// Adapts FakeChild to ChildProcess: closing input or output does nothing and succeeds, and the
// exit code stays kStillActive until the child exits.
class ChildHandle : public platform::ChildProcess {
 public:
  explicit ChildHandle(std::shared_ptr<FakeChild> child) : child_(std::move(child)) {}
  std::int64_t process_id() const override { return 42; }
  std::optional<std::size_t> WriteFile(std::string_view bytes) override { return child_->write(bytes); }
  bool CloseInput() override { return true; }
  std::optional<std::size_t> ReadFile(char* buffer, std::size_t size) override { return child_->read(buffer, size); }
  bool CloseOutput() override { return true; }
  std::uint32_t WaitForSingleObject(std::uint32_t ms) override { return child_->wait(ms); }
  std::optional<std::int64_t> GetExitCodeProcess() override {
    return child_->running() ? platform::kStillActive : std::int64_t{1};
  }
  bool TerminateProcess(std::uint32_t) override {
    // Marks the child killed before exiting it, so the reader's blocked read ends with 0 bytes.
    child_->killed = true;
    child_->exit();
    return true;
  }
  std::uint32_t last_error() const override { return 0; }

 private:
  std::shared_ptr<FakeChild> child_;
};

class FakeProcesses : public platform::ProcessApi {
 public:
  std::optional<std::string> SearchPath(const std::string&) override { return std::nullopt; }
  std::unique_ptr<platform::ChildProcess> CreateProcess(const platform::ProcessStart& start) override {
    // The start is recorded even when refused, and start_seconds moves the clock during
    // CreateProcess, after observe has already fixed its deadline.
    starts.push_back(start);
    if (start_seconds > 0) clock->advance(start_seconds);
    if (refuse) return nullptr;
    // A kept child follows the script the test sets later.
    children.push_back(std::make_shared<FakeChild>([this](FakeChild& c, const std::string& id) { script(c, id); }));
    return std::make_unique<ChildHandle>(children.back());
  }
  std::uint32_t last_error() const override { return 0; }
  bool native_needs_exe_suffix() const override { return false; }

  // Shared with the observer, so the tests and the scripts move the observer's time directly.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Script script;
  double start_seconds = 0;
  bool refuse = false;
  std::vector<platform::ProcessStart> starts;
  std::vector<std::shared_ptr<FakeChild>> children;
};

// A raw row that passes every check of interface_row, with the given members overwritten; one case
// removes a member by setting it to null and then erasing it.
Json raw(std::string ip, Json changes = Json::object()) {
  Json row = {{"ip", ip},
              {"prefix_length", 24},
              {"address_state", "Preferred"},
              {"adapter_id", "{1111aaaa-2222-3333-4444-555555555555}"},
              {"network_ids", Json::array({"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}"})},
              {"profiles", Json::array({"Private"})},
              {"up", true},
              {"hardware", true},
              {"virtual", false}};
  for (auto& [key, value] : changes.items()) row[key] = value;
  return row;
}

Script answering(Json rows) {
  // Answers each request with the given rows under that request's own id.
  return [rows](FakeChild& child, const std::string& id) { child.frame(Json{{"request_id", id}, {"interfaces", rows}}); };
}

struct Fixture {
  // Each fixture gets a fresh temporary folder in which reconnect-temp does not exist yet, so the
  // first observe creates it.
  TestTempFolder temp{"observer"};
  std::shared_ptr<FakeProcesses> processes = std::make_shared<FakeProcesses>();
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::filesystem::path temp_folder = temp.path() / "reconnect-temp";
  std::unique_ptr<InterfaceObserver> observer =
      std::make_unique<InterfaceObserver>(processes, processes->clock, platform, temp_folder);

  // The refusal reason, or "answered" when observe returned; every refusal is also checked for the
  // fixed code and message.
  std::string refusal() {
    try {
      observer->observe();
    } catch (const ReconnectNetworkError& error) {
      EXPECT_EQ(std::string(error.code()), "RECONNECT_NETWORK_UNVERIFIED");
      EXPECT_STREQ(error.what(), "The local network interfaces could not be observed safely.");
      return error.reason();
    }
    return "answered";
  }
};

TEST(InterfaceRow, ConvertsOrLeavesOutEachRawRow) {
  // The ids come back upper-cased, and address_state, network_ids and virtual are gone.
  const Json expected = {{"ip", "192.168.1.20"},
                         {"prefix_length", 24},
                         {"adapter_id", "{1111AAAA-2222-3333-4444-555555555555}"},
                         {"network_id", "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"},
                         {"profiles", Json::array({"Private"})},
                         {"up", true},
                         {"hardware", true}};
  EXPECT_EQ(interface_row(raw("192.168.1.20")), expected);

  struct Case {
    const char* name;
    Json changes;
    std::optional<std::pair<const char*, Json>> member;  // nullopt: left out
  };
  const std::string guid_b = "{BBBBBBBB-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
  const std::vector<Case> cases = {
      {"tentative", {{"address_state", "Tentative"}}, std::nullopt},
      {"deprecated", {{"address_state", "Deprecated"}}, std::nullopt},
      {"prefix 31", {{"prefix_length", 31}}, std::nullopt},
      {"prefix 7", {{"prefix_length", 7}}, std::nullopt},
      {"prefix as text", {{"prefix_length", "24"}}, std::nullopt},
      {"link-local", {{"ip", "169.254.3.4"}}, std::nullopt},
      {"public address", {{"ip", "8.8.8.8"}}, std::nullopt},
      {"unbraced adapter", {{"adapter_id", "1111aaaa-2222-3333-4444-555555555555"}}, std::nullopt},
      {"network id not a GUID", {{"network_ids", "home"}}, std::nullopt},
      {"seventeen profiles", {{"profiles", Json(std::vector<std::string>(17, "Private"))}}, std::nullopt},
      {"a profile of 65 characters", {{"profiles", Json::array({std::string(65, 'P')})}}, std::nullopt},
      {"up as text", {{"up", "true"}}, std::nullopt},
      {"virtual missing", {{"virtual", nullptr}}, std::nullopt},
      {"profile as one text", {{"profiles", "Private"}}, std::pair{"profiles", Json::array({"Private"})}},
      {"profiles sorted and distinct",
       {{"profiles", {"Public", "Private", "Public"}}},
       std::pair{"profiles", Json::array({"Private", "Public"})}},
      {"two networks", {{"network_ids", {guid_b, "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}"}}}, std::pair{"network_id", Json("")}},
      {"one network twice in two cases",
       {{"network_ids", {"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}", "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"}}},
       std::pair{"network_id", Json("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}")}},
      {"no network", {{"network_ids", Json::array()}}, std::pair{"network_id", Json("")}},
      {"network as one text", {{"network_ids", guid_b}}, std::pair{"network_id", Json(guid_b)}},
      {"virtual hardware", {{"virtual", true}}, std::pair{"hardware", Json(false)}},
      {"down", {{"up", false}}, std::pair{"up", Json(false)}},
  };
  for (const auto& c : cases) {
    Json row = raw("192.168.1.20", c.changes);
    // A null change means the member is to be removed, as in the "virtual missing" case.
    if (c.changes.contains("virtual") && c.changes["virtual"].is_null()) row.erase("virtual");
    const auto converted = interface_row(row);
    ASSERT_EQ(converted.has_value(), c.member.has_value()) << c.name;
    if (c.member) {
      EXPECT_EQ((*converted)[c.member->first], c.member->second) << c.name;
    }
  }
  Json extra = raw("192.168.1.20");
  extra["index"] = 3;
  // A tenth member makes interface_row leave the row out.
  EXPECT_FALSE(interface_row(extra));
}

TEST(InterfaceObserver, ReturnsConvertedRowsSortedWithoutSharedAddresses) {
  Fixture f;
  Json second_adapter = raw("10.0.0.7", {{"adapter_id", "{0000AAAA-2222-3333-4444-555555555555}"}});
  f.processes->script = answering(Json::array({
      raw("192.168.1.20"), raw("10.0.0.7"), second_adapter, raw("172.16.5.5", {{"address_state", "Tentative"}}),
      raw("192.168.1.3"), raw("192.168.1.4", {{"address_state", "Preferred"}}), raw("192.168.1.4"), "not a row",
      raw("10.0.0.9", {{"adapter_id", "{0000AAAA-2222-3333-4444-555555555555}"}})}));
  // Seven of the nine raw rows pass interface_row; the Tentative row and the plain text do not.
  const Json rows = f.observer->observe();
  std::vector<std::string> ips;
  for (const auto& row : rows) ips.push_back(row["ip"]);
  // 10.0.0.7 on two adapters and 192.168.1.4 reported twice are both dropped.
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.9", "192.168.1.3", "192.168.1.20"}));

  // The child got one request id per line, TEMP and TMP its own owner-only folder.
  ASSERT_EQ(f.processes->starts.size(), 1u);
  const auto& start = f.processes->starts[0];
  EXPECT_EQ(start.argv, (std::vector<std::string>{"/fake/netquery", "observer"}));
  EXPECT_TRUE(start.capture_output);
  EXPECT_FALSE(start.null_input);
  const std::string temp = std::filesystem::absolute(f.temp_folder).string();
  EXPECT_EQ(start.environment, (std::vector<std::pair<std::string, std::string>>{{"TEMP", temp}, {"TMP", temp}}));
  struct stat info {};
  ASSERT_EQ(::lstat(f.temp_folder.c_str(), &info), 0);
  // Owner read, write and search only, with nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const auto& request = f.processes->children[0]->requests.at(0);
  EXPECT_EQ(request.size(), 33u);
  // 32 lower-case hex characters, with the line feed at position 32 as the only other character.
  EXPECT_EQ(request.find_first_not_of("0123456789abcdef"), 32u);

  // A warm call reuses the child with a new request id.
  f.observer->observe();
  // Still the one child from the first call.
  EXPECT_EQ(f.processes->starts.size(), 1u);
  ASSERT_EQ(f.processes->children[0]->requests.size(), 2u);
  EXPECT_NE(f.processes->children[0]->requests[0], f.processes->children[0]->requests[1]);
}

TEST(InterfaceObserver, JudgesEachFrameAndRetiresADoubtfulChild) {
  struct Case {
    const char* name;
    Script script;
    std::string reason;  // "answered" when rows come back
    bool child_kept;
  };
  const Json one = raw("192.168.1.20");
  // Only the answered cases and a reported QUERY_FAILED keep the child; every other refusal
  // retires it.
  const std::vector<Case> cases = {
      {"one row as an object",
       [one](FakeChild& c, const std::string& id) { c.frame({{"request_id", id}, {"interfaces", one}}); }, "answered",
       true},
      {"byte-order mark",
       [one](FakeChild& c, const std::string& id) {
         c.print("\xEF\xBB\xBF" + compact_json(Json{{"request_id", id}, {"interfaces", Json::array()}}) + "\n");
       },
       "answered", true},
      {"reported failure",
       [](FakeChild& c, const std::string& id) { c.frame({{"request_id", id}, {"error", "QUERY_FAILED"}}); },
       "QUERY_FAILED", true},
      {"foreign request id",
       [](FakeChild& c, const std::string&) {
         c.frame({{"request_id", std::string(32, 'f')}, {"interfaces", Json::array()}});
       },
       "QUERY_FAILED", false},
      {"oversized frame",
       [](FakeChild& c, const std::string& id) {
         // Padding of 65536 characters pushes the line past MAX_RESPONSE, so the reader cuts it
         // and answer refuses it.
         Json frame = {{"request_id", id}, {"interfaces", Json::array()}, {"pad", std::string(65536, 'x')}};
         c.frame(frame);
       },
       "QUERY_FAILED", false},
      {"other error",
       [](FakeChild& c, const std::string& id) { c.frame({{"request_id", id}, {"error", "BUSY"}}); }, "QUERY_FAILED",
       false},
      {"extra member",
       [](FakeChild& c, const std::string& id) {
         c.frame({{"request_id", id}, {"interfaces", Json::array()}, {"note", 1}});
       },
       "QUERY_FAILED", false},
      {"65 rows",
       [one](FakeChild& c, const std::string& id) {
         c.frame({{"request_id", id}, {"interfaces", Json(std::vector<Json>(65, one))}});
       },
       "QUERY_FAILED", false},
      {"duplicate member",
       [](FakeChild& c, const std::string& id) {
         // The same member twice must be refused by the strict parser for this case to pass.
         c.print("{\"request_id\":\"" + id + "\",\"interfaces\":[],\"interfaces\":[]}\n");
       },
       "QUERY_FAILED", false},
      {"invalid UTF-8",
       [](FakeChild& c, const std::string& id) {
         c.print("{\"request_id\":\"" + id + "\",\"interfaces\":[\"\xFF\"]}\n");
       },
       "QUERY_FAILED", false},
      {"no line feed before exit",
       [](FakeChild& c, const std::string& id) {
         // Without a line feed, the reader queues the text only when output ends, and answer
         // refuses it for lacking the line feed.
         c.print(compact_json(Json{{"request_id", id}, {"interfaces", Json::array()}}));
         c.exit();
       },
       "QUERY_FAILED", false},
      {"exit without an answer", [](FakeChild& c, const std::string&) { c.exit(); }, "QUERY_FAILED", false},
      {"no answer within 20 s", [](FakeChild&, const std::string&) {}, "QUERY_TIMEOUT", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The silent child is met by the clock moving on while the observer waits.
    const bool silent = c.reason == "QUERY_TIMEOUT";
    f.processes->script = c.script;
    std::atomic<bool> done = false;
    std::thread ticker;
    if (silent) {
      // Adding 1 s every 2 ms passes the 20 s deadline within roughly 40 ms of real time, which
      // the observer's 50 ms wait slices then see.
      ticker = std::thread([&] {
        while (!done) {
          f.processes->clock->advance(1.0);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
    EXPECT_EQ(f.refusal(), c.reason) << c.name;
    done = true;
    if (ticker.joinable()) ticker.join();
    // Exactly one child was started by the refused call.
    ASSERT_EQ(f.processes->children.size(), 1u) << c.name;
    // A retired child has been terminated, so it no longer runs.
    EXPECT_EQ(f.processes->children[0]->running(), c.child_kept) << c.name;
    // The next call reuses a kept child and starts a new one otherwise.
    f.processes->script = answering(Json::array());
    EXPECT_EQ(f.refusal(), "answered") << c.name;
    // A kept child answers the second call; otherwise a second start answers it.
    EXPECT_EQ(f.processes->starts.size(), c.child_kept ? 1u : 2u) << c.name;
  }
}

TEST(InterfaceObserver, TheDeadlineIncludesTheChildsStart) {
  Fixture f;
  f.processes->script = answering(Json::array());
  f.processes->start_seconds = 21;  // starting PowerShell and compiling took too long
  // The start consumed 21 of the 20 seconds, so answer times out at its first check and retires
  // the child.
  EXPECT_EQ(f.refusal(), "QUERY_TIMEOUT");
  ASSERT_EQ(f.processes->children.size(), 1u);
  EXPECT_TRUE(f.processes->children[0]->killed);

  // An answer that arrives just at the deadline is too late as well.
  f.processes->start_seconds = 0;
  f.processes->script = [&](FakeChild& child, const std::string& id) {
    // The clock reaches the deadline inside WriteFile, before answer first looks, so no time is
    // left and the call times out.
    f.processes->clock->advance(QUERY_TIMEOUT_SECONDS);
    child.frame({{"request_id", id}, {"interfaces", Json::array()}});
  };
  EXPECT_EQ(f.refusal(), "QUERY_TIMEOUT");
  // The second child: the first was retired by the timeout above.
  EXPECT_TRUE(f.processes->children[1]->killed);
  f.processes->script = [&](FakeChild& child, const std::string& id) {
    // 0.01 s is left when answer looks; the clock no longer moves, so the wait lasts until the
    // frame is read.
    f.processes->clock->advance(QUERY_TIMEOUT_SECONDS - 0.01);
    child.frame({{"request_id", id}, {"interfaces", Json::array()}});
  };
  EXPECT_EQ(f.refusal(), "answered");
}

TEST(InterfaceObserver, ASecondCallWhileOneRunsIsBusyAtOnce) {
  Fixture f;
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false, release = false;
  // Blocks inside WriteFile, holding the first call inside observe with the observation lock
  // taken, until the main thread releases it.
  f.processes->script = [&](FakeChild& child, const std::string& id) {
    std::unique_lock<std::mutex> hold(mutex);
    asked = true;
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
    child.frame({{"request_id", id}, {"interfaces", Json::array()}});
  };
  std::thread first([&] { EXPECT_EQ(f.refusal(), "answered"); });
  {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return asked; });
  }
  // Refused at once while the first call still holds the lock, without waiting for it.
  EXPECT_EQ(f.refusal(), "QUERY_BUSY");
  {
    std::lock_guard<std::mutex> hold(mutex);
    release = true;
    changed.notify_all();
  }
  first.join();
  // The busy call never reached child_for_call, so only one child was started.
  EXPECT_EQ(f.processes->starts.size(), 1u);
}

TEST(InterfaceObserver, AnUnreadFrameRetiresTheChildBeforeTheNextRequest) {
  Fixture f;
  f.processes->script = [](FakeChild& child, const std::string& id) {
    // Two frames for one request: the first answers the call and the second stays queued.
    child.frame({{"request_id", id}, {"interfaces", Json::array()}});
    child.frame({{"request_id", id}, {"interfaces", Json::array()}});
  };
  EXPECT_EQ(f.refusal(), "answered");
  // The reader has queued the second frame.
  ASSERT_TRUE(f.processes->children[0]->drained());
  f.processes->script = answering(Json::array());
  // The queued extra frame makes child_for_call retire the first child and start a second one
  // before sending.
  EXPECT_EQ(f.refusal(), "answered");
  EXPECT_EQ(f.processes->starts.size(), 2u);
  EXPECT_TRUE(f.processes->children[0]->killed);
}

TEST(InterfaceObserver, RefusesWithoutWindowsAfterCloseAndOnAnUnsafeFolder) {
  {
    Fixture f;
    f.platform->is_supported = false;
    EXPECT_EQ(f.refusal(), "WINDOWS_REQUIRED");
    // The platform check comes before anything else, so no child is started.
    EXPECT_TRUE(f.processes->starts.empty());
  }
  {
    Fixture f;
    f.processes->script = answering(Json::array());
    EXPECT_EQ(f.refusal(), "answered");
    f.observer->close();
    // close terminates the current child.
    EXPECT_TRUE(f.processes->children[0]->killed);
    EXPECT_EQ(f.refusal(), "OBSERVER_CLOSED");
    EXPECT_EQ(f.processes->starts.size(), 1u);
  }
  {
    Fixture f;
    f.observer->close();
    EXPECT_EQ(f.refusal(), "OBSERVER_CLOSED");
    // A closed observer refuses even before any child has ever been started.
    EXPECT_TRUE(f.processes->starts.empty());
  }
  {
    Fixture f;
    std::filesystem::create_directory(f.temp.path() / "elsewhere");
    // A link where the folder should be is refused before any start.
    std::filesystem::create_directory_symlink(f.temp.path() / "elsewhere", f.temp_folder);
    EXPECT_EQ(f.refusal(), "UNSAFE_TEMP_DIRECTORY");
    EXPECT_TRUE(f.processes->starts.empty());
  }
  {
    Fixture f;
    // The parent folder is missing, so the private folder cannot be created and the call refuses.
    f.observer = std::make_unique<InterfaceObserver>(f.processes, f.processes->clock, f.platform,
                                                     f.temp.path() / "missing" / "reconnect-temp");
    EXPECT_EQ(f.refusal(), "UNSAFE_TEMP_DIRECTORY");
  }
  {
    Fixture f;
    f.processes->refuse = true;
    // CreateProcess returning nothing surfaces as QUERY_FAILED.
    EXPECT_EQ(f.refusal(), "QUERY_FAILED");
  }
}

}  // namespace
}  // namespace talvex::peers
