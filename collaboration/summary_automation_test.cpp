#include "collaboration/summary_automation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/test_temp_folder.h"

namespace talvex::collaboration {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Json decisions(std::size_t count) {
  Json out = Json::array();
  for (std::size_t i = 0; i < count; ++i) out.push_back("결정 " + std::to_string(i));
  return out;
}

TEST(SummaryResponse, OnlyAnExactSummaryObjectIsAccepted) {
  const Json good = parse_summary_response(Json(R"({"text":"요약","decisions":["a"],"open_tasks":[]})"));
  EXPECT_EQ(good["text"], "요약");
  EXPECT_EQ(parse_summary_response(Json(compact_json({{"text", "x"}, {"decisions", decisions(50)}, {"open_tasks", Json::array()}})))
                ["decisions"].size(),
            50u);
  struct Case {
    const char* name;
    Json result;
  };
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
    try {
      parse_summary_response(c.result);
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
  const std::string text = summary_task_text("/data/summary-automation/snapshots/스냅샷 \"1\".json");
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "Read only the UTF-8 JSON snapshot at this exact local path: "
            "\"/data/summary-automation/snapshots/스냅샷 \\\"1\\\".json\".\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find("exactly these fields: {\"text\":\"summary, 1..10000 characters\",\"decisions\":[\"recorded "
                      "decision\"],\"open_tasks\":[\"unresolved task\"]}. Each list has at most 50 strings"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("Do not return markdown fences, source IDs, commands, or additional fields."));
}

TEST(SummarySettings, WrittenCanonicallyAndReadBack) {
  TestTempFolder temp("summary-settings");
  const fs::path folder = temp.path();
  EXPECT_EQ(read_summary_settings(folder), Json::object());
  const Json rooms = {{"room-b", {{"profile_id", nullptr}, {"enabled", false}}},
                      {"common", {{"enabled", true}, {"profile_id", "p1"}}}};
  write_summary_settings(folder, rooms);
  EXPECT_EQ(read_all(folder / SUMMARY_SETTINGS_FILE),
            R"({"rooms":{"common":{"enabled":true,"profile_id":"p1"},"room-b":{"enabled":false,"profile_id":null}},"version":1})");
  EXPECT_EQ(read_summary_settings(folder)["common"]["profile_id"], "p1");
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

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
    EXPECT_EQ(read_all(file), content);
  }
}

TEST(SummaryIdentifier, LettersDigitsAndFivePunctuationMarks) {
  EXPECT_TRUE(is_summary_identifier(Json("room_1.a:b@c-d")));
  EXPECT_TRUE(is_summary_identifier(Json(std::string(128, 'a'))));
  for (const Json& bad : {Json(""), Json(std::string(129, 'a')), Json("a b"), Json("방"), Json(5), Json(nullptr)}) {
    EXPECT_FALSE(is_summary_identifier(bad)) << bad.dump();
  }
}

// A room as read_room pages it: ids after since_id, at most limit, the cursor at the last one.
struct FakeRoom {
  Json room = {{"id", "r"}, {"origin_device_id", "dev"}, {"summary_interval", 300}, {"archived", false}};
  std::vector<Json> messages;
  std::vector<std::pair<std::int64_t, std::int64_t>> reads;
  bool stuck = false;

  void add(int count, Json extra = Json::object()) {
    for (int i = 0; i < count; ++i) {
      const std::int64_t id = static_cast<std::int64_t>(messages.size()) + 1;
      Json m = {{"id", id}, {"revision", 0}, {"sender_id", "agent-a"}, {"recipient", "all"}, {"text", "m"},
                {"origin_device_id", "dev"}};
      m.update(extra);
      messages.push_back(m);
    }
  }

  SummaryRoomReader reader() {
    return [this](std::int64_t since, std::int64_t limit) {
      reads.emplace_back(since, limit);
      Json page = {{"room", room}, {"messages", Json::array()}, {"next_since_id", since}, {"has_more", false}};
      for (const Json& m : messages) {
        if (m["id"].get<std::int64_t>() <= since) continue;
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

TEST(SummaryBatchScan, ExactlyTheIntervalOfLocalBroadcastsMakesABatch) {
  FakeRoom room;
  room.add(299);
  SummaryBatch below = collect_summary_batch(room.reader(), 0, "dev");
  EXPECT_FALSE(below.due());
  EXPECT_EQ(below.check, Json({{"summary_interval", 300}, {"new_visible_messages", 299}, {"count_complete", true},
                               {"summary_due", false}, {"generation_state", "below_threshold"}}));
  room.add(2);
  room.reads.clear();
  const SummaryBatch due = collect_summary_batch(room.reader(), 0, "dev");
  EXPECT_TRUE(due.due());
  ASSERT_EQ(due.messages.size(), 300u);
  EXPECT_EQ(due.messages.back(), Json({{"id", 300}, {"revision", 0}, {"recipient", "all"}, {"text", "m"}}));
  EXPECT_EQ(due.check["count_complete"], false);
  // The second page asks only for what is still missing.
  ASSERT_EQ(room.reads.size(), 2u);
  EXPECT_EQ(room.reads[1], std::make_pair(std::int64_t{200}, std::int64_t{100}));
  // A later batch starts after the highest saved source.
  EXPECT_EQ(collect_summary_batch(room.reader(), 300, "dev").check["new_visible_messages"], 1);
}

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

}  // namespace
}  // namespace talvex::collaboration
