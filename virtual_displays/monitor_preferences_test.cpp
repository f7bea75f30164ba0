/*
 * Each test builds a store over a scratch directory, with a hand-written preferences file or none,
 * and checks three things: the fields that decorate and status add to monitor lists, the exact
 * code and message of each refusal, and the bytes left on disk afterwards. Every monitor record
 * comes from one helper, so a case varies only the identity key, the verified flag, the virtual
 * flag and the horizontal position. A load failure must keep the file untouched and block every
 * later write, while a successful write leaves exactly one file behind.
 */
#include "virtual_displays/monitor_preferences.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>

#include "common/fifo_test_support.h"

#include "virtual_displays/test_fixtures.h"

namespace talvex::vdd {
namespace {

using testing::read_text;
using testing::Scratch;
using testing::write_text;

// Repeats one digit 64 times, so 'a' gives "ccd_" plus 64 'a' characters. The letters used here, a
// to f, are lower-case hexadecimal, so each result is a valid identity key.
std::string key_of(char digit) { return "ccd_" + std::string(64, digit); }

// Every record is 1920 by 1080 at (x, 0), so x 0 and x 1920 give touching but separate rectangles,
// and equal x gives overlapping ones. The verified flag follows the key: a null key means
// unverified. The current mode is landscape, 60 Hz, rotation 0.
Json monitor(const std::string& id, const Json& key, bool is_virtual = false, int x = 0) {
  return Json{{"id", id},
              {"name", "화면 " + id},
              {"x", x},
              {"y", 0},
              {"width", 1920},
              {"height", 1080},
              {"enabled", true},
              {"is_virtual", is_virtual},
              {"identity_key", key},
              {"persistent_identity_verified", !key.is_null()},
              {"current_mode", Json{{"width", 1920}, {"height", 1080}, {"refresh_hz", 60}, {"orientation", "landscape"},
                                    {"rotation_degrees", 0}}}};
}

// One physical and one virtual monitor side by side.
Json two_monitors() {
  // P is physical with key 'a'. V is virtual with key 'b' and sits directly to the right of P.
  return Json::array({monitor("P", key_of('a')), monitor("V", key_of('b'), true, 1920)});
}

// Returns "none" when the call does not throw, so a refusal that did not happen shows up as a
// mismatched string. Exceptions of any other type propagate and fail the test.
std::string preference_refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const MonitorPreferenceError& e) {
    return e.code() + ": " + e.message();
  }
  return "none";
}

TEST(ValidateAlias, TrimsAndAllowsLettersNumbersAndAFewMarks) {
  // A non-string alias (12, null) gets the same message as an over-long one. The other message is
  // reserved for strings that contain a forbidden character.
  const std::string too_long = "INVALID_ARGUMENT: 별칭은 40자 이내의 짧은 이름이어야 합니다.";
  const std::string other = "INVALID_ARGUMENT: 별칭에는 글자·숫자·공백과 . _ - ( ) [ ]만 사용할 수 있습니다.";
  // Whitespace-only input trims to the empty string, which means remove the alias. Emoji, slash,
  // tab and angle brackets are refused. 40 'a' characters is the largest accepted length; the
  // space-padded 39 'a' characters total 41 before trimming and are refused.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"  왼쪽 모니터  ", "왼쪽 모니터"},
      {"Desk (2) [main]_v1.0-b", "Desk (2) [main]_v1.0-b"},
      {"Ⅻ 画面 ٣", "Ⅻ 画面 ٣"},  // letter numbers, CJK and Arabic-Indic digits
      {"    ", ""},
      {std::string(40, 'a'), std::string(40, 'a')},
      {std::string(41, 'a'), too_long},
      {" " + std::string(39, 'a') + " ", too_long},  // counted before trimming
      {"가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라마바사아자차카타파", too_long},
      {12, too_long},
      {nullptr, too_long},
      {"a/b", other},
      {"screen 🖥", other},
      {"tab\there", other},
      {"<b>", other},
  };
  for (const auto& [alias, expected] : cases) {
    std::string got;
    try {
      got = validate_alias(alias);
    } catch (const MonitorPreferenceError& e) {
      got = e.code() + ": " + e.message();
    }
    EXPECT_EQ(got, expected) << alias.dump();
  }
}

TEST(MonitorPreferences, AFileThatFailsToLoadIsKeptAndRefusesEveryWrite) {
  // Each case is malformed in exactly one way: wrong or boolean version, an extra top-level
  // member, upper-case hex, an over-long alias, truncated JSON, an invalid UTF-8 byte, an unknown
  // entry member, a mode missing orientation or with width 100, a text auto_restore, one byte over
  // 262,144, or a NUL followed by garbage after a valid document.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version 2", R"({"version": 2, "entries": {}})"},
      {"extra member", R"({"version": 1, "entries": {}, "extra": 1})"},
      {"upper-case key", std::string(R"({"version": 1, "entries": {")") + "ccd_" + std::string(64, 'A') + R"(": {}}})"},
      {"41-character alias",
       R"({"version": 1, "entries": {")" + key_of('a') + R"(": {"alias": ")" + std::string(41, 'x') + R"("}}})"},
      {"not json", "{"},
      {"not utf-8", "{\"version\": 1, \"entries\": {\"\xff\": {}}}"},
      {"boolean version", R"({"version": true, "entries": {}})"},
      {"unknown entry member", R"({"version": 1, "entries": {")" + key_of('a') + R"(": {"slot": 1}}})"},
      {"mode without orientation",
       R"({"version": 1, "entries": {")" + key_of('a') + R"(": {"mode": {"width": 1920, "height": 1080, "refresh_hz": 60}}}})"},
      {"mode out of range",
       R"({"version": 1, "entries": {")" + key_of('a') +
           R"(": {"mode": {"width": 100, "height": 1080, "refresh_hz": 60, "orientation": "landscape"}}}})"},
      {"auto_restore text", R"({"version": 1, "entries": {")" + key_of('a') + R"(": {"auto_restore": "yes"}}})"},
      {"too large", std::string(262'145, ' ')},
      {"NUL then garbage after a valid file", R"({"version": 1, "entries": {}})" + std::string("\0{{{{ not json", 14)},
  };
  for (const auto& [name, text] : cases) {
    Scratch scratch;
    const fs::path file = scratch / "monitor-preferences.json";
    write_text(file, text);
    MonitorPreferences store(file);
    // The load error stays readable after construction. The decorated list then shows preferences
    // as unsupported and no alias.
    EXPECT_EQ(store.load_error(), "MONITOR_PREFERENCES_INVALID") << name;
    const Json decorated = store.decorate(two_monitors());
    EXPECT_EQ(decorated[0]["alias"], nullptr) << name;
    EXPECT_EQ(decorated[0]["preferences_supported"], false) << name;
    // Rename is refused with the load error's own code instead of overwriting the unreadable file.
    EXPECT_EQ(preference_refusal([&] { store.rename(two_monitors(), "P", "새 이름"); }),
              "MONITOR_PREFERENCES_INVALID: 저장된 모니터 설정을 읽지 못했습니다. 기존 파일을 보존했습니다.")
        << name;
    EXPECT_FALSE(store.has_auto_restore()) << name;
    // The exact original bytes remain. The directory count of one proves that no temporary or
    // backup file was made beside the file.
    EXPECT_EQ(read_text(file), text) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.root()), fs::directory_iterator()), 1) << name;
  }
}

TEST(MonitorPreferences, AFileNameThatIsNoRegularFileIsALoadErrorAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
  };
  // Both cases put a non-regular node at the file path: a FIFO with no writer, or a directory.
  const std::vector<Case> cases = {
      {"FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    const fs::path file = scratch / "monitor-preferences.json";
    c.place(file);
    std::optional<MonitorPreferences> store;
    // The check passes only if construction finishes with no writer opening the FIFO; its message
    // names the failure as having waited for a writer.
    EXPECT_TRUE(returns_unaided([&] { store.emplace(file); }, {file})) << c.name << ": waited for a writer";
    EXPECT_EQ(store->load_error(), "MONITOR_PREFERENCES_INVALID") << c.name;
    // The node is left as it was. The case name's first letter ('F') picks the expected type:
    // FIFO, otherwise directory.
    EXPECT_EQ(fs::symlink_status(file).type(), c.name[0] == 'F' ? fs::file_type::fifo : fs::file_type::directory)
        << c.name;
  }
}

TEST(MonitorPreferences, WritesTheSpacedFileAndKeepsAnEmptiedEntry) {
  Scratch scratch;
  // The "data" folder does not exist yet, so the first write must create the parent directory.
  const fs::path file = scratch / "data" / "monitor-preferences.json";
  {
    MonitorPreferences store(file);
    EXPECT_EQ(store.load_error(), nullptr);
    // The reply carries the trimmed alias and the key it was stored under.
    EXPECT_EQ(store.rename(two_monitors(), "V", "  오른쪽  "),
              (Json{{"monitor_id", "V"}, {"alias", "오른쪽"}, {"identity_key", key_of('b')}, {"saved", true}}));
    store.rename(two_monitors(), "P", "Left");
    // The expected text fixes the spacing after commas and colons, and lists key b's entry before
    // key a's, in the order the entries were written.
    EXPECT_EQ(read_text(file), R"({"version": 1, "entries": {")" + key_of('b') + R"(": {"alias": "오른쪽"}, ")" +
                                   key_of('a') + R"(": {"alias": "Left"}}})");
    // A whitespace-only alias clears the alias but keeps the entry as an empty object under key b.
    EXPECT_EQ(store.rename(two_monitors(), "V", "   ")["alias"], nullptr);
    EXPECT_EQ(read_text(file),
              R"({"version": 1, "entries": {")" + key_of('b') + R"(": {}, ")" + key_of('a') + R"(": {"alias": "Left"}}})");
  }
  // A fresh store proves the alias was persisted. display_name falls back to the monitor's name
  // when no alias is set, as for V.
  MonitorPreferences reread(file);
  const Json decorated = reread.decorate(two_monitors());
  EXPECT_EQ(decorated[0]["alias"], "Left");
  EXPECT_EQ(decorated[0]["display_name"], "Left");
  EXPECT_EQ(decorated[0]["alias_status"], "bound");
  EXPECT_EQ(decorated[0]["preferences_supported"], true);
  EXPECT_EQ(decorated[1]["alias"], nullptr);
  EXPECT_EQ(decorated[1]["display_name"], "화면 V");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);  // no temporaries
}

TEST(MonitorPreferences, AFileAnEditorGaveAByteOrderMarkStillLoads) {
  Scratch scratch;
  const fs::path file = scratch / "data" / "monitor-preferences.json";
  fs::create_directories(file.parent_path());
  // The UTF-8 byte order mark precedes the JSON and must be skipped rather than treated as a parse
  // error.
  write_text(file, "\xEF\xBB\xBF" R"({"version": 1, "entries": {")" + key_of('a') + R"(": {"alias": "Left"}}})");
  MonitorPreferences store(file);
  EXPECT_EQ(store.load_error(), nullptr);
  EXPECT_EQ(store.decorate(two_monitors())[0]["alias"], "Left");
}

TEST(MonitorPreferences, OnlyAUniqueVerifiedIdentityIsBound) {
  Scratch scratch;
  MonitorPreferences store(scratch / "monitor-preferences.json");
  const std::string unverified =
      "MONITOR_IDENTITY_UNVERIFIED: 모니터의 고유 장치 경로를 확인할 수 없어 영구 설정을 저장하지 않았습니다.";
  // Both monitors carry key 'c', so the key does not identify one monitor and must not be bound.
  Json shared = Json::array({monitor("A", key_of('c')), monitor("B", key_of('c'), false, 1920)});
  Json unverified_flag = Json::array({monitor("A", key_of('c'))});
  unverified_flag[0]["persistent_identity_verified"] = false;
  const Json no_key = Json::array({monitor("A", nullptr)});
  // 63 digits instead of 64 fails the key format even though the verified flag is true.
  const Json bad_key = Json::array({monitor("A", "ccd_" + std::string(63, 'c'))});
  // All four lists are refused with the unverified code, and every monitor in them decorates as
  // unbound.
  for (const Json& monitors : {shared, unverified_flag, no_key, bad_key}) {
    EXPECT_EQ(preference_refusal([&] { store.rename(monitors, "A", "x"); }), unverified) << monitors.dump();
    for (const Json& d : store.decorate(monitors)) EXPECT_EQ(d["alias_status"], "unbound") << monitors.dump();
  }
  // An id absent from the list is reported as not found rather than unverified.
  EXPECT_EQ(preference_refusal([&] { store.rename(two_monitors(), "Z", "x"); }),
            "MONITOR_NOT_FOUND: 현재 모니터 목록을 다시 확인하세요.");
}

TEST(MonitorPreferences, TheEntryLimitRefusesTheWriteAndKeepsTheEntries) {
  Scratch scratch;
  const fs::path file = scratch / "monitor-preferences.json";
  std::string text = R"({"version": 1, "entries": {)";
  for (int i = 0; i < 128; ++i) {
    char hex[65];
    // Formats i + 1 as 64 zero-padded lower-case hex digits, giving 128 distinct valid keys from 1
    // to 0x80.
    std::snprintf(hex, sizeof hex, "%064x", i + 1);
    text += std::string(i ? ", " : "") + "\"ccd_" + hex + "\": {}";
  }
  text += "}}";
  write_text(file, text);
  MonitorPreferences store(file);
  ASSERT_EQ(store.load_error(), nullptr);
  // A new key for P would be the 129th entry, so the write is refused and the file keeps its
  // bytes.
  EXPECT_EQ(preference_refusal([&] { store.rename(two_monitors(), "P", "x"); }),
            "MONITOR_PREFERENCES_LIMIT: 저장 가능한 모니터 수를 초과했습니다.");
  EXPECT_EQ(read_text(file), text);
  // None of the 128 keys matches P or V, so status lists all of them as unbound.
  EXPECT_EQ(store.status(two_monitors())["unbound"].size(), 128u);
}

TEST(MonitorPreferences, ALinkedFolderIsRefused) {
  Scratch scratch;
  fs::create_directories(scratch / "real");
  fs::create_directory_symlink(scratch / "real", scratch / "linked");
  // The parent folder is a directory symlink, so the write is refused before anything is created
  // inside the real folder.
  MonitorPreferences store(scratch / "linked" / "monitor-preferences.json");
  EXPECT_EQ(preference_refusal([&] { store.rename(two_monitors(), "P", "x"); }),
            "UNSAFE_PATH: 연결된 경로에는 설정을 저장하지 않습니다.");
  EXPECT_TRUE(fs::is_empty(scratch / "real"));
  // The alias stays null, so a refused write leaves the in-memory entries unchanged.
  EXPECT_EQ(store.decorate(two_monitors())[0]["alias"], nullptr);  // the refused write changed nothing
}

TEST(MonitorPreferences, RebindMovesAnUnboundEntryWithRestoreSwitchedOff) {
  Scratch scratch;
  const fs::path file = scratch / "monitor-preferences.json";
  const std::string old = key_of('d');
  // Key 'd' has an alias, a mode and restore switched on but matches no listed monitor. Key 'a'
  // gives P an empty entry.
  write_text(file, R"({"version": 1, "entries": {")" + old + R"(": {"alias": "Old", "mode": {"width": 1920, "height": 1080, "refresh_hz": 60, "orientation": "landscape"}, "auto_restore": true}, ")" +
                       key_of('a') + R"(": {}}})");
  MonitorPreferences store(file);
  EXPECT_TRUE(store.has_auto_restore());
  EXPECT_EQ(store.status(two_monitors())["unbound"][0]["alias"], "Old");
  // Rebinding needs an existing stored key; key 'e' is not in the file.
  EXPECT_EQ(preference_refusal([&] { store.rebind(two_monitors(), key_of('e'), "V"); }),
            "INVALID_ARGUMENT: 다시 연결할 저장 설정을 찾지 못했습니다.");
  // P already owns an entry, even an empty one, so moving onto it is a conflict.
  EXPECT_EQ(preference_refusal([&] { store.rebind(two_monitors(), old, "P"); }),
            "MONITOR_PREFERENCES_CONFLICT: 대상 모니터에 이미 저장된 설정이 있습니다.");
  Json with_old = two_monitors();
  with_old.push_back(monitor("X", old, false, 5000));
  // While the old key belongs to listed monitor X, it cannot move to another monitor; rebinding it
  // to X itself reports no change.
  EXPECT_EQ(preference_refusal([&] { store.rebind(with_old, old, "V"); }),
            "MONITOR_PREFERENCES_BOUND: 기존 설정은 현재 모니터에 연결되어 있습니다.");
  EXPECT_EQ(store.rebind(with_old, old, "X")["changed"], false);
  // The entry moves under V's key with auto-restore forced off, and mode_applied is false because
  // the store never applies a mode.
  EXPECT_EQ(store.rebind(two_monitors(), old, "V"), (Json{{"monitor_id", "V"},
                                                          {"identity_key", key_of('b')},
                                                          {"changed", true},
                                                          {"mode_applied", false},
                                                          {"auto_restore", false}}));
  EXPECT_FALSE(store.has_auto_restore());
  const Json decorated = store.decorate(two_monitors());
  EXPECT_EQ(decorated[1]["alias"], "Old");
  EXPECT_EQ(decorated[1]["auto_restore"], false);
  EXPECT_TRUE(store.status(two_monitors())["unbound"].empty());
}

TEST(MonitorPreferences, SavedModesAndAutomaticRestoreAreForVirtualOutputsOnly) {
  Scratch scratch;
  MonitorPreferences store(scratch / "monitor-preferences.json");
  // A result is savable only with both verified and physical_layout_preserved true. The mode here
  // is portrait 1080 by 1920, rotated 90 degrees.
  const Json verified = {{"verified", true},
                         {"physical_layout_preserved", true},
                         {"mode", {{"width", 1080}, {"height", 1920}, {"refresh_hz", 60}, {"orientation", "portrait"},
                                   {"rotation_degrees", 90}}}};
  // Switching restore on needs a saved mode first, while switching it off is accepted without one.
  EXPECT_EQ(preference_refusal([&] { store.set_auto_restore(two_monitors(), "V", true); }),
            "MODE_PREFERENCE_MISSING: 검증된 가상 모니터 모드를 먼저 저장하세요.");
  EXPECT_EQ(store.set_auto_restore(two_monitors(), "V", false)["auto_restore"], false);
  // The flag must be a JSON boolean: 1 and "yes" are both refused.
  EXPECT_EQ(preference_refusal([&] { store.set_auto_restore(two_monitors(), "V", 1); }),
            "INVALID_ARGUMENT: 자동 복원 여부는 참 또는 거짓이어야 합니다.");
  EXPECT_EQ(preference_refusal([&] { store.save_verified_mode(two_monitors(), "V", verified, "yes"); }),
            "INVALID_ARGUMENT: 자동 복원 여부는 참 또는 거짓이어야 합니다.");
  Json unverified = verified;
  unverified["physical_layout_preserved"] = false;
  EXPECT_EQ(preference_refusal([&] { store.save_verified_mode(two_monitors(), "V", unverified); }),
            "MODE_NOT_VERIFIED: 검증되지 않은 모드를 저장하지 않았습니다.");
  // Modes are saved for virtual outputs only, so physical P is refused.
  EXPECT_EQ(preference_refusal([&] { store.save_verified_mode(two_monitors(), "P", verified); }),
            "TARGET_NOT_VIRTUAL: 가상 모니터 설정만 자동 복원할 수 있습니다.");
  const Json saved = store.save_verified_mode(two_monitors(), "V", verified, true);
  // The saved desired mode keeps width, height, refresh rate and orientation, and drops
  // rotation_degrees.
  EXPECT_EQ(saved["desired_mode"],
            (Json{{"width", 1080}, {"height", 1920}, {"refresh_hz", 60}, {"orientation", "portrait"}}));
  EXPECT_TRUE(store.has_auto_restore());

  // The current landscape mode differs: one plan; a portrait mode at 270 degrees is still no match.
  Json monitors = two_monitors();
  // V is currently 1920 by 1080 landscape, which differs from the saved mode, so exactly one plan
  // is returned carrying the desired values.
  EXPECT_EQ(store.restore_candidates(monitors), Json::array({Json{{"monitor_id", "V"},
                                                                  {"identity_key", key_of('b')},
                                                                  {"width", 1080},
                                                                  {"height", 1920},
                                                                  {"refresh_hz", 60},
                                                                  {"orientation", "portrait"}}}));
  monitors[1]["current_mode"] = verified["mode"];
  monitors[1]["current_mode"]["rotation_degrees"] = 270;
  // Rotation is compared too: portrait at 270 degrees does not match the saved 90, so a plan
  // remains.
  EXPECT_EQ(store.restore_candidates(monitors).size(), 1u);
  monitors[1]["current_mode"]["rotation_degrees"] = 90;
  EXPECT_TRUE(store.restore_candidates(monitors).empty());
  // A disabled output with no current mode yields no plan.
  monitors[1]["enabled"] = false;
  monitors[1]["current_mode"] = nullptr;
  EXPECT_TRUE(store.restore_candidates(monitors).empty());
}

TEST(DisplayWarnings, FollowTheMonitorOrderAndReachBothOverlappingRows) {
  Scratch scratch;
  const fs::path file = scratch / "monitor-preferences.json";
  const std::string mode = R"({"width": 2560, "height": 1440, "refresh_hz": 60, "orientation": "landscape"})";
  // Both keys store a 2560 by 1440 mode, but only V's entry has restore enabled.
  write_text(file, R"({"version": 1, "entries": {")" + key_of('a') + R"(": {"mode": )" + mode + R"(}, ")" + key_of('b') +
                       R"(": {"mode": )" + mode + R"(, "auto_restore": true}}})");
  MonitorPreferences store(file);
  Json monitors = two_monitors();
  // Dup carries key 'f', which has no entry, so its only warning is the overlap.
  monitors.push_back(monitor("Dup", key_of('f')));  // the same rectangle as P: a duplicated display
  const Json decorated = store.decorate(monitors);
  std::vector<std::string> codes;
  for (const Json& w : display_warnings(decorated)) codes.push_back(w["code"].get<std::string>() + " " + w["monitor_id"].get<std::string>());
  // Warnings follow monitor order: P's saved mode differs from its 1920 by 1080 current mode with
  // restore off, V's is on but mismatched, and the P and Dup overlap is listed once, under P.
  EXPECT_EQ(codes, (std::vector<std::string>{"SAVED_MODE_NOT_APPLIED P", "AUTO_RESTORE_DISABLED P",
                                             "AUTO_RESTORE_ENABLED V", "AUTO_RESTORE_MODE_MISMATCH V",
                                             "DISPLAY_BOUNDS_OVERLAP P"}));
  // Dup's own warning list holds the same overlap row, with P as monitor_id and Dup as
  // other_monitor_id.
  const Json overlap = decorated[2]["warnings"][0];
  EXPECT_EQ(overlap, (Json{{"code", "DISPLAY_BOUNDS_OVERLAP"},
                           {"monitor_id", "P"},
                           {"other_monitor_id", "Dup"},
                           {"severity", "info"},
                           {"observed_only", true},
                           {"detail", "두 화면의 좌표 영역이 겹칩니다. 복제 구성일 수 있으며 오류 여부는 확인되지 않았습니다."}}));
  // P has three warnings (two for its mode, one overlap) and V has two.
  EXPECT_EQ(decorated[0]["warnings"].size(), 3u);
  EXPECT_EQ(decorated[1]["warnings"].size(), 2u);
  EXPECT_EQ(decorated[2]["auto_restore_scope"], "display_mode_only");

  // Touching edges do not overlap; a switched-off output is not active; the cap is 128.
  Json edges = Json::array({monitor("A", nullptr), monitor("B", nullptr, false, 1920)});
  edges.push_back(monitor("C", nullptr, true, 0));
  edges[2]["enabled"] = false;
  EXPECT_TRUE(display_warnings(edges).empty());
  Json stack = Json::array();
  for (int i = 0; i < 20; ++i) stack.push_back(monitor("S" + std::to_string(i), nullptr));
  // Twenty identical rectangles form 20 × 19 / 2 = 190 overlapping pairs, cut to the cap of 128.
  EXPECT_EQ(display_warnings(stack).size(), 128u);  // 190 overlapping pairs
}

}  // namespace
}  // namespace talvex::vdd
