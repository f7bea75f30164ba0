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

}  // namespace
}  // namespace talvex::collaboration
