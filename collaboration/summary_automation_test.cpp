/*
 * Tests the summary building blocks directly with literal inputs, then the SummaryAutomation
 * service through scripted ports. FakeRoom pages messages the way read_room does and records every
 * (since_id, limit) it is asked for, so the tests can check how the scan walks the room.
 * SummaryServiceTest wires the ports to FakeRoom instances, a job map and a save hook, then drives
 * configure, tick and status and inspects the started jobs, saved summaries and room states.
 * Across these tests a room is configured before tick can start it, and a job's answer is set in
 * `jobs` before the tick that harvests it.
 */
#include "collaboration/summary_automation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>

#include "common/test_temp_folder.h"

namespace talvex::collaboration {
namespace {

namespace fs = std::filesystem;

// Reads the raw bytes so tests can compare the exact canonical file text, not a reparsed value.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds `count` distinct strings; 50 is the largest list accepted and 51 the first refused.
Json decisions(std::size_t count) {
  Json out = Json::array();
  for (std::size_t i = 0; i < count; ++i) out.push_back("결정 " + std::to_string(i));
  return out;
}

TEST(SummaryResponse, OnlyAnExactSummaryObjectIsAccepted) {
  const Json good = parse_summary_response(Json(R"({"text":"요약","decisions":["a"],"open_tasks":[]})"));
  EXPECT_EQ(good["text"], "요약");
  // Fifty decisions sit exactly on the limit and must pass with all 50 kept.
  EXPECT_EQ(parse_summary_response(Json(compact_json({{"text", "x"}, {"decisions", decisions(50)}, {"open_tasks", Json::array()}})))
                ["decisions"].size(),
            50u);
  struct Case {
    const char* name;
    Json result;
  };
  // The results are the raw answer text as a JSON string, so duplicate keys, NaN and fences are
  // seen before any parsing; the "not text" case passes an object instead of text. The limits
  // traced here: text of 10001 characters, an item of 1001, and a valid object padded with 20000
  // spaces, which only the overall 20000-character cap refuses.
  const std::vector<Case> refused = {
      {"not text", Json::object()},
      {"extra member", Json(R"({"text":"x","decisions":[],"open_tasks":[],"sources":[]})")},
      {"missing member", Json(R"({"text":"x","decisions":[]})")},
      {"duplicate key", Json(R"({"text":"x","text":"y","decisions":[],"open_tasks":[]})")},
      {"non-finite", Json(R"({"text":"x","decisions":[NaN],"open_tasks":[]})")},
      {"fenced", Json("```json\n{\"text\":\"x\",\"decisions\":[],\"open_tasks\":[]}\n```")},
      {"51 decisions", Json(compact_json({{"text", "x"}, {"decisions", decisions(51)}, {"open_tasks", Json::array()}}))},
      {"blank text", Json(R"({"text":"  ","decisions":[],"open_tasks":[]})")},
      {"control character", Json(R"({"text":"a\u0007b","decisions":[],"open_tasks":[]})")},
      {"delete character", Json(R"({"text":"a\u007fb","decisions":[],"open_tasks":[]})")},
      {"long text", Json(compact_json({{"text", std::string(10001, 'x')}, {"decisions", Json::array()}, {"open_tasks", Json::array()}}))},
      {"long item", Json(compact_json({{"text", "x"}, {"decisions", {std::string(1001, 'x')}}, {"open_tasks", Json::array()}}))},
      {"item not text", Json(R"({"text":"x","decisions":[1],"open_tasks":[]})")},
      {"over 20000 characters", Json(R"({"text":"x","decisions":[],"open_tasks":[]})" + std::string(20000, ' '))},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // Every refused case must throw the same code and the same fixed message, whichever rule it
    // broke.
    try {
      parse_summary_response(c.result);
      // Reached only if parse_summary_response returned instead of throwing.
      ADD_FAILURE();
    } catch (const SummaryAutomationError& e) {
      EXPECT_EQ(e.code(), "SUMMARY_RESPONSE_INVALID");
      EXPECT_EQ(e.message(), "AI response was not a complete summary JSON object.");
    }
  }
  // Tab, line feed and carriage return are plain text.
  EXPECT_NO_THROW(parse_summary_response(Json(R"({"text":"a\tb\r\nc","decisions":[],"open_tasks":[]})")));
}

TEST(SummaryTaskText, NamesTheSnapshotAndTheExactAnswerShape) {
  // The quotes and Korean letters show the path is written as a JSON string: embedded quotes
  // become \" and non-ASCII characters stay as they are.
  const std::string text = summary_task_text("/data/summary-automation/snapshots/스냅샷 \"1\".json");
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "Read only the UTF-8 JSON snapshot at this exact local path: "
            "\"/data/summary-automation/snapshots/스냅샷 \\\"1\\\".json\".\n");
  // Exactly one line break: the path sentence, then the rest of the task on a single line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find("exactly these fields: {\"text\":\"summary, 1..10000 characters\",\"decisions\":[\"recorded "
                      "decision\"],\"open_tasks\":[\"unresolved task\"]}. Each list has at most 50 strings"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("Do not return markdown fences, source IDs, commands, or additional fields."));
}

// The rooms are handed over unsorted, with members in mixed order; the file must come out with
// sorted keys, no spaces, and "version" after "rooms".
TEST(SummarySettings, WrittenCanonicallyAndReadBack) {
  TestTempFolder temp("summary-settings");
  const fs::path folder = temp.path();
  // A missing settings file reads as an empty rooms object rather than an error.
  EXPECT_EQ(read_summary_settings(folder), Json::object());
  const Json rooms = {{"room-b", {{"profile_id", nullptr}, {"enabled", false}}},
                      {"common", {{"enabled", true}, {"profile_id", "p1"}}}};
  write_summary_settings(folder, rooms);
  EXPECT_EQ(read_all(folder / SUMMARY_SETTINGS_FILE),
            R"({"rooms":{"common":{"enabled":true,"profile_id":"p1"},"room-b":{"enabled":false,"profile_id":null}},"version":1})");
  EXPECT_EQ(read_summary_settings(folder)["common"]["profile_id"], "p1");
  int entries = 0;
  // Only settings.json may remain, proving the settings-<hex>.tmp file was renamed into place.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

// Covers a bad version, missing rooms, an extra top-level member, enabled with a null profile, a
// non-boolean enabled, a bad room id, an extra room member, a duplicate key and a byte that is not
// valid UTF-8.
TEST(SummarySettings, AnyBrokenRuleFailsAndLeavesTheFile) {
  TestTempFolder temp("summary-settings");
  const fs::path file = temp.path() / SUMMARY_SETTINGS_FILE;
  for (const std::string& content :
       {std::string("not json"), std::string(R"({"version":2,"rooms":{}})"), std::string(R"({"version":1})"),
        std::string(R"({"version":1,"rooms":{},"extra":1})"),
        std::string(R"({"version":1,"rooms":{"r":{"enabled":true,"profile_id":null}}})"),
        std::string(R"({"version":1,"rooms":{"r":{"enabled":"yes","profile_id":"p"}}})"),
        std::string(R"({"version":1,"rooms":{"r!":{"enabled":false,"profile_id":null}}})"),
        std::string(R"({"version":1,"rooms":{"r":{"enabled":false,"profile_id":"p","x":1}}})"),
        std::string(R"({"version":1,"version":1,"rooms":{}})"), std::string("\xff")}) {
    SCOPED_TRACE(content);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    try {
      read_summary_settings(temp.path());
      ADD_FAILURE();
    } catch (const SummaryAutomationError& e) {
      EXPECT_EQ(e.code(), "SUMMARY_SETTINGS_INVALID");
    }
    // A refused read must leave the broken file byte for byte as it was.
    EXPECT_EQ(read_all(file), content);
  }
}

TEST(SummaryIdentifier, LettersDigitsAndFivePunctuationMarks) {
  EXPECT_TRUE(is_summary_identifier(Json("room_1.a:b@c-d")));
  EXPECT_TRUE(is_summary_identifier(Json(std::string(128, 'a'))));
  // "방" is refused, so only ASCII letters count; a number and null fail because they are not
  // strings.
  for (const Json& bad : {Json(""), Json(std::string(129, 'a')), Json("a b"), Json("방"), Json(5), Json(nullptr)}) {
    EXPECT_FALSE(is_summary_identifier(bad)) << bad.dump();
  }
}

// A room as read_room pages it: ids after since_id, at most limit, the cursor at the last one.
struct FakeRoom {
  // Origin "dev" matches the device the tests pass as origin, and 300 is the interval the batch
  // sizes below rely on.
  Json room = {{"id", "r"}, {"origin_device_id", "dev"}, {"summary_interval", 300}, {"archived", false}};
  std::vector<Json> messages;
  std::vector<std::pair<std::int64_t, std::int64_t>> reads;
  bool stuck = false;

  // Ids continue from messages.size() + 1, so messages always carry ids 1..n in order; `extra`
  // overrides the default fields.
  void add(int count, Json extra = Json::object()) {
    for (int i = 0; i < count; ++i) {
      const std::int64_t id = static_cast<std::int64_t>(messages.size()) + 1;
      Json m = {{"id", id}, {"revision", 0}, {"sender_id", "agent-a"}, {"recipient", "all"}, {"text", "m"},
                {"origin_device_id", "dev"}};
      m.update(extra);
      messages.push_back(m);
    }
  }

  // Returns ids above `since` up to `limit`; next_since_id follows the last returned id unless
  // `stuck` holds it at `since`.
  SummaryRoomReader reader() {
    return [this](std::int64_t since, std::int64_t limit) {
      reads.emplace_back(since, limit);
      Json page = {{"room", room}, {"messages", Json::array()}, {"next_since_id", since}, {"has_more", false}};
      for (const Json& m : messages) {
        if (m["id"].get<std::int64_t>() <= since) continue;
        // The size is checked before pushing, so has_more turns true only when a message beyond
        // the limit really exists.
        if (static_cast<std::int64_t>(page["messages"].size()) == limit) {
          page["has_more"] = true;
          break;
        }
        page["messages"].push_back(m);
        if (!stuck) page["next_since_id"] = m["id"];
      }
      return page;
    };
  }
};

// With 299 local broadcasts the room is one short of its interval of 300, so nothing is due.
TEST(SummaryBatchScan, ExactlyTheIntervalOfLocalBroadcastsMakesABatch) {
  FakeRoom room;
  room.add(299);
  SummaryBatch below = collect_summary_batch(room.reader(), 0, "dev");
  EXPECT_FALSE(below.due());
  EXPECT_EQ(below.check, Json({{"summary_interval", 300}, {"new_visible_messages", 299}, {"count_complete", true},
                               {"summary_due", false}, {"generation_state", "below_threshold"}}));
  // Now 301 messages exist; the batch takes exactly 300, and count_complete is false because id
  // 301 was left unread.
  room.add(2);
  room.reads.clear();
  const SummaryBatch due = collect_summary_batch(room.reader(), 0, "dev");
  EXPECT_TRUE(due.due());
  ASSERT_EQ(due.messages.size(), 300u);
  // Batch entries keep only id, revision, recipient and text; sender and origin fields are
  // dropped.
  EXPECT_EQ(due.messages.back(), Json({{"id", 300}, {"revision", 0}, {"recipient", "all"}, {"text", "m"}}));
  EXPECT_EQ(due.check["count_complete"], false);
  // The second page asks only for what is still missing.
  ASSERT_EQ(room.reads.size(), 2u);
  // The first page returned ids 1..200, so the second asks from 200 for only the 100 still
  // missing.
  EXPECT_EQ(room.reads[1], std::make_pair(std::int64_t{200}, std::int64_t{100}));
  // A later batch starts after the highest saved source.
  EXPECT_EQ(collect_summary_batch(room.reader(), 300, "dev").check["new_visible_messages"], 1);
}

// Of 73 messages only 4 count: the 3 plain ones and the last of the second group, whose recipient
// was removed and replaced by to "all"; its nine siblings have a null recipient.
TEST(SummaryBatchScan, PrivateRemoteAndForeignMessagesNeverEnter) {
  FakeRoom room;
  room.add(10, {{"recipient", "agent-b"}});
  room.add(10, {{"recipient", nullptr}});
  room.messages.back().erase("recipient");
  room.messages.back()["to"] = "all";  // counted through `to`
  room.add(10, {{"sender_id", "remote-peer:p1"}});
  room.add(10, {{"remote", true}});
  room.add(10, {{"origin_device_id", "other"}});
  room.add(10, {{"imported", true}});
  room.add(3);
  const SummaryBatch batch = collect_summary_batch(room.reader(), 0, "dev");
  EXPECT_EQ(batch.check["new_visible_messages"], 4);
}

// 450 messages make the scan span several pages, so faults at indexes 3 and 4 are reached inside a
// page.
TEST(SummaryBatchScan, RefusalsOfTheRoomAndItsSources) {
  struct Case {
    const char* name;
    std::function<void(FakeRoom&)> setup;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"imported room", [](FakeRoom& r) { r.room["origin_device_id"] = "other"; }, "IMPORTED_ROOM_READ_ONLY"},
      {"archived room", [](FakeRoom& r) { r.room["archived"] = true; }, "ROOM_ARCHIVED"},
      {"interval too small", [](FakeRoom& r) { r.room["summary_interval"] = 199; }, "SUMMARY_INTERVAL_INVALID"},
      {"interval not an integer", [](FakeRoom& r) { r.room["summary_interval"] = 300.5; }, "SUMMARY_INTERVAL_INVALID"},
      {"negative revision", [](FakeRoom& r) { r.messages[3]["revision"] = -1; }, "SUMMARY_SOURCE_INVALID"},
      {"repeated id", [](FakeRoom& r) { r.messages[4]["id"] = 4; }, "SUMMARY_SOURCE_INVALID"},
      {"cursor that does not move", [](FakeRoom& r) { r.stuck = true; }, "SUMMARY_SCAN_INCOMPLETE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoom room;
    room.add(450);
    c.setup(room);
    try {
      collect_summary_batch(room.reader(), 0, "dev");
      ADD_FAILURE();
    } catch (const SummaryAutomationError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

// The service over a scripted library room and runner.
class SummaryServiceTest : public ::testing::Test {
 public:
  // Both rooms start with exactly 300 messages, so each is due as soon as it is enabled.
  SummaryServiceTest() {
    rooms_["r1"].add(300);
    rooms_["r2"].add(300);
    ports_.origin_device_id = "dev";
    ports_.read_room = [this](const Json& room_id, std::int64_t since, std::int64_t limit) {
      auto it = rooms_.find(room_id.get<std::string>());
      // Unknown rooms fail like the library would, which configure must pass through.
      if (it == rooms_.end()) throw CodedError("ROOM_UNAVAILABLE", "Room is unavailable.", 404);
      return it->second.reader()(since, limit);
    };
    ports_.save_summary = [this](const Json& room_id, const Json& text, const Json& sources, const Json&, const Json&) {
      // save_error lets a case make the library refuse the save with a chosen code.
      if (save_error) throw CodedError(*save_error, "refused");
      saved.push_back({{"room_id", room_id}, {"text", text}, {"sources", sources}});
      return Json{{"id", "sum-" + std::to_string(saved.size())}};
    };
    ports_.profiles = [this] { return Json{{"profiles", profiles}}; };
    // Job ids are job-1, job-2, … in start order, each created "running" until answer() changes
    // it.
    ports_.start_job = [this](const Json& args, const std::string& request_id) {
      started.push_back({{"args", args}, {"request_id", request_id}});
      const std::string id = "job-" + std::to_string(started.size());
      jobs[id] = {{"status", "running"}};
      return Json{{"id", id}};
    };
    // at() throws for an id the runner never started.
    ports_.get_job = [this](const std::string& id) { return jobs.at(id); };
  }

  // Each call builds a new service on the same folder, so a reopened service sees the settings and
  // claims left by an earlier one.
  std::unique_ptr<SummaryAutomation> open() {
    return std::make_unique<SummaryAutomation>(temp_.path() / "summary-automation", ports_, clock_);
  }

  void answer(const std::string& job, const std::string& result) {
    // A finished job with a complete result, the shape harvest accepts.
    jobs[job] = {{"status", "response_received"}, {"reason", nullptr}, {"result", result}, {"result_complete", true}};
  }

  static Json enable(const std::string& room) { return {{"room_id", room}, {"profile_id", "p1"}, {"enabled", true}}; }

  TestTempFolder temp_{"summary-service"};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::map<std::string, FakeRoom> rooms_;
  SummaryAutomationPorts ports_;
  Json profiles = Json::array({{{"id", "p1"}, {"provider", "codex_cli"}, {"sandbox", "read-only"}, {"enabled", true},
                                {"can_start", true}, {"blocked_job_id", nullptr}},
                               {{"id", "w1"}, {"provider", "codex_cli"}, {"sandbox", "workspace-write"},
                                {"enabled", true}, {"can_start", true}, {"blocked_job_id", nullptr}}});
  std::vector<Json> saved;
  std::vector<Json> started;
  std::map<std::string, Json> jobs;
  std::optional<std::string> save_error;
};

TEST_F(SummaryServiceTest, ADueRoomStartsOneJobPerTickAndSavesAValidAnswer) {
  auto service = open();
  // r2 is enabled first, yet the file lists r1 first, and the first started job belongs to r1.
  service->configure(enable("r2"));
  service->configure(enable("r1"));
  EXPECT_EQ(read_all(temp_.path() / "summary-automation" / "settings.json"),
            R"({"rooms":{"r1":{"enabled":true,"profile_id":"p1"},"r2":{"enabled":true,"profile_id":"p1"}},"version":1})");
  service->tick();
  ASSERT_EQ(started.size(), 1u);
  const Json first = service->status(Json("r1"))["rooms"][0];
  EXPECT_EQ(first["generation_state"], "ai_working");
  EXPECT_EQ(first["source_count"], 300);
  // The runner request id is "summary:" plus the claim id.
  EXPECT_EQ(started[0]["request_id"], "summary:" + first["claim_id"].get<std::string>());
  // The task names the snapshot, which holds exactly the batch.
  const fs::path snapshot = temp_.path() / "summary-automation" / "snapshots" / (first["claim_id"].get<std::string>() + ".json");
  // The snapshot is named after the claim, and the task names its canonical path.
  EXPECT_EQ(started[0]["args"]["text"], summary_task_text(fs::canonical(snapshot).string()));
  const Json frozen = parse_strict(read_all(snapshot));
  EXPECT_EQ(frozen["format"], "tvx-summary-snapshot-v1");
  EXPECT_EQ(frozen["messages"].size(), 300u);
  service->tick();
  // r1's job is still running, yet the next tick starts r2, so a busy room does not hold back
  // another.
  ASSERT_EQ(started.size(), 2u) << "the second room starts on a later tick";
  answer("job-1", R"({"text":"요약","decisions":["d"],"open_tasks":[]})");
  service->tick();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["room_id"], "r1");
  EXPECT_EQ(saved[0]["sources"].size(), 300u);
  EXPECT_EQ(saved[0]["sources"][0], Json({{"id", 1}, {"revision", 0}}));
  const Json done = service->status(Json("r1"))["rooms"][0];
  EXPECT_EQ(done["last_saved_summary_id"], "sum-1");
  // The next batch starts after the highest saved source, 300, so no new messages remain and the
  // room falls back below threshold.
  EXPECT_EQ(done["generation_state"], "below_threshold");
  EXPECT_EQ(done["new_visible_messages"], 0);
}

// Each case resets the service folder and the fakes, starts one job for r1, alters the outcome,
// then checks the blocked state.
TEST_F(SummaryServiceTest, DoubtfulAnswersBlockTheRoomForGood) {
  struct Case {
    const char* name;
    std::function<void(SummaryServiceTest&, const fs::path& snapshot)> act;
    const char* state;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"extra member", [](SummaryServiceTest& t, const fs::path&) {
         t.answer("job-1", R"({"text":"x","decisions":[],"open_tasks":[],"extra":1})"); },
       "response_failed", "SUMMARY_RESPONSE_INVALID"},
      {"duplicate key", [](SummaryServiceTest& t, const fs::path&) {
         t.answer("job-1", R"({"text":"x","text":"y","decisions":[],"open_tasks":[]})"); },
       "response_failed", "SUMMARY_RESPONSE_INVALID"},
      {"51 decisions", [](SummaryServiceTest& t, const fs::path&) {
         t.answer("job-1", compact_json({{"text", "x"}, {"decisions", decisions(51)}, {"open_tasks", Json::array()}})); },
       "response_failed", "SUMMARY_RESPONSE_INVALID"},
      {"cut answer", [](SummaryServiceTest& t, const fs::path&) {
         t.answer("job-1", R"({"text":"x","decisions":[],"open_tasks":[]})");
         // The text is valid, but result_complete false alone makes it
         // SUMMARY_RESPONSE_INCOMPLETE.
         t.jobs["job-1"]["result_complete"] = false; },
       "response_failed", "SUMMARY_RESPONSE_INCOMPLETE"},
      {"failed job", [](SummaryServiceTest& t, const fs::path&) {
         // The job's reason becomes the room's error code.
         t.jobs["job-1"] = {{"status", "failed"}, {"reason", "CODEX_FAILED"}, {"result", nullptr}}; },
       "response_failed", "CODEX_FAILED"},
      {"edited snapshot", [](SummaryServiceTest& t, const fs::path& snapshot) {
         t.answer("job-1", R"({"text":"x","decisions":[],"open_tasks":[]})");
         // One appended byte changes the snapshot, which is caught before anything is saved.
         std::ofstream(snapshot, std::ios::app) << " "; },
       "sources_changed", "SUMMARY_SNAPSHOT_CHANGED"},
      {"source edited while the job ran", [](SummaryServiceTest& t, const fs::path&) {
         t.answer("job-1", R"({"text":"x","decisions":[],"open_tasks":[]})");
         // The library refuses the save with SUMMARY_SOURCE_CHANGED; the room records it as
         // sources_changed.
         t.save_error = "SUMMARY_SOURCE_CHANGED"; },
       "sources_changed", "SUMMARY_SOURCE_CHANGED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp_.path() / "summary-automation");
    started.clear();
    saved.clear();
    save_error.reset();
    auto service = open();
    service->configure(enable("r1"));
    service->tick();
    ASSERT_EQ(started.size(), 1u);
    const std::string claim = service->status(Json("r1"))["rooms"][0]["claim_id"].get<std::string>();
    c.act(*this, temp_.path() / "summary-automation" / "snapshots" / (claim + ".json"));
    service->tick();
    const Json room = service->status(Json("r1"))["rooms"][0];
    EXPECT_EQ(room["generation_state"], c.state);
    EXPECT_EQ(room["error_code"], c.code);
    EXPECT_EQ(room["recovery_required"], true);
    EXPECT_TRUE(saved.empty());
    // Adding 300 more messages makes the room due again, yet two more ticks must start nothing
    // while recovery is required.
    rooms_["r1"].add(300);
    service->tick();
    service->tick();
    EXPECT_EQ(started.size(), 1u) << "nothing is retried";
  }
}

TEST_F(SummaryServiceTest, ARestartDuringAJobLeavesTheRoomUncertain) {
  {
    auto service = open();
    service->configure(enable("r1"));
    service->tick();
    ASSERT_EQ(started.size(), 1u);
  }
  auto service = open();
  // The answer arrives only after the restart and must not be harvested.
  answer("job-1", R"({"text":"x","decisions":[],"open_tasks":[]})");
  service->tick();
  const Json room = service->status(Json("r1"))["rooms"][0];
  EXPECT_EQ(room["generation_state"], "uncertain");
  EXPECT_EQ(room["error_code"], "CONTROLLER_RESTARTED");
  // The snapshot is kept so the uncertain claim can still be examined.
  EXPECT_EQ(room["snapshot_available"], true);
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(SummaryServiceTest, ConfigureChecksTheProfileAndTheRoom) {
  auto service = open();
  struct Case {
    Json args;
    const char* code;
  };
  // In order: enabled missing, an unknown member, an invalid room id, a workspace-write profile,
  // an unknown profile, and a room the library does not know.
  const std::vector<Case> cases = {
      {Json{{"room_id", "r1"}}, "INVALID_ARGUMENT"},
      {Json{{"room_id", "r1"}, {"enabled", true}, {"colour", 1}}, "INVALID_ARGUMENT"},
      {Json{{"room_id", "r 1"}, {"enabled", false}}, "INVALID_ARGUMENT"},
      {Json{{"room_id", "r1"}, {"profile_id", "w1"}, {"enabled", true}}, "SUMMARY_READ_ONLY_PROFILE_REQUIRED"},
      {Json{{"room_id", "r1"}, {"profile_id", "nope"}, {"enabled", true}}, "SUMMARY_READ_ONLY_PROFILE_REQUIRED"},
      {Json{{"room_id", "gone"}, {"profile_id", "p1"}, {"enabled", true}}, "ROOM_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    try {
      service->configure(c.args);
      ADD_FAILURE();
    } catch (const CodedError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
  // No refused call may write the settings file.
  EXPECT_FALSE(fs::exists(temp_.path() / "summary-automation" / "settings.json"));
  rooms_["r1"].room["archived"] = true;
  try {
    service->configure(enable("r1"));
    ADD_FAILURE();
  } catch (const SummaryAutomationError& e) {
    EXPECT_EQ(e.code(), "ROOM_ARCHIVED");
  }
  // Disabling needs no profile.
  const Json disabled = service->configure({{"room_id", "r1"}, {"enabled", false}});
  EXPECT_EQ(disabled["enabled"], false);
  EXPECT_EQ(disabled["profile_id"], nullptr);
  EXPECT_EQ(service->status(Json("r1"))["rooms"][0]["generation_state"], "disabled");
  rooms_["r1"].room["origin_device_id"] = "other";
  try {
    // An imported room is refused even when only disabling.
    service->configure({{"room_id", "r1"}, {"enabled", false}});
    ADD_FAILURE();
  } catch (const SummaryAutomationError& e) {
    EXPECT_EQ(e.code(), "IMPORTED_ROOM_READ_ONLY");
  }
  service->close();
  // After close, status still answers, flags closed, and lists the one configured room.
  EXPECT_EQ(service->status()["closed"], true);
  EXPECT_EQ(service->status()["rooms"].size(), 1u);
}

TEST_F(SummaryServiceTest, AnUnreadableSettingsFileFailsConstruction) {
  fs::create_directories(temp_.path() / "summary-automation");
  // "{}" lacks version and rooms, so the constructor must throw instead of starting with empty
  // settings.
  std::ofstream(temp_.path() / "summary-automation" / "settings.json") << "{}";
  try {
    open();
    ADD_FAILURE();
  } catch (const SummaryAutomationError& e) {
    EXPECT_EQ(e.code(), "SUMMARY_SETTINGS_INVALID");
  }
}

}  // namespace
}  // namespace talvex::collaboration
