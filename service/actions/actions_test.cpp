/*
 * Checks the fixed action catalogue and the argument checks that run before an action does. The
 * first tests treat each ActionGroup as a set: they check its size, that no member repeats, and
 * that every derived group equals the union or difference it is built from. The action_table tests
 * check the table's listing order, its lookup, and the component and gate flags of every entry.
 * The validation tests mostly write the action and its arguments as JSON text and pass it to
 * run_cases. run_cases parses both with parse_strict, calls validate_action, and compares any
 * BrokerError's code and message exactly, with status 400.
 */
#include "service/actions/actions.h"

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"

namespace talvex::actions {
namespace {

// Copies the group's names into an ordered set so groups can be compared regardless of order.
// Repeats collapse, which the size check below relies on. The views point into the group's own
// storage, so the set is only valid while the group lives.
std::set<std::string_view> as_set(const ActionGroup& group) {
  return {group.begin(), group.end()};
}

// Each row binds a reference to one group and gives its expected size. The sizes fit together:
// ACTIONS has 102 names, COLLAB_ACTIONS 46, and BROKER_ACTIONS 102 − 46 = 56, which matches the
// difference checked in the next test.
TEST(ActionGroups, SizesAndNoRepeatedMembers) {
  const struct {
    const char* name;
    const ActionGroup& group;
    std::size_t size;
  } groups[] = {
      {"MODES", MODES, 4},
      {"CHAT_ACTIONS", CHAT_ACTIONS, 6},
      {"WINDOW_ACTIONS", WINDOW_ACTIONS, 2},
      {"READ_ACTIONS", READ_ACTIONS, 5},
      {"SYSTEM_ACTIONS", SYSTEM_ACTIONS, 8},
      {"FRAME_ACTIONS", FRAME_ACTIONS, 6},
      {"NATIVE_INPUT_ACTIONS", NATIVE_INPUT_ACTIONS, 9},
      {"INPUT_ACTIONS", INPUT_ACTIONS, 12},
      {"DRIVER_ACTIONS", DRIVER_ACTIONS, 7},
      {"SCHEDULE_ACTIONS", SCHEDULE_ACTIONS, 3},
      {"MONITOR_ACTIONS", MONITOR_ACTIONS, 6},
      {"COLLAB_ACTIONS", COLLAB_ACTIONS, 46},
      {"ACTIONS", ACTIONS, 102},
      {"BROKER_ACTIONS", BROKER_ACTIONS, 56},
  };
  for (const auto& g : groups) {
    EXPECT_EQ(g.group.size(), g.size) << g.name;
    // If a group repeats a name, its set is smaller than the group. For example, a group of 4
    // names holding one name twice gives a set of 3, and the check fails.
    EXPECT_EQ(as_set(g.group).size(), g.group.size()) << g.name << " repeats a member";
  }
}

// Each expectation rebuilds a group from smaller groups plus the extra names and requires set
// equality, so a name added to the base groups must reach the derived groups too.
TEST(ActionGroups, DerivedGroupsAreTheUnionsTheyStandFor) {
  std::set<std::string_view> read = as_set(WINDOW_ACTIONS);
  read.insert({"monitor.list", "system.status", "cursor.position"});
  EXPECT_EQ(as_set(READ_ACTIONS), read);

  std::set<std::string_view> input = as_set(NATIVE_INPUT_ACTIONS);
  // merge moves into input only the names it does not already hold, so names shared by the two
  // groups count once.
  input.merge(as_set(WINDOW_ACTIONS));
  input.insert("frame.handoff");
  EXPECT_EQ(as_set(INPUT_ACTIONS), input);

  // ACTIONS must be exactly the union of these groups plus the six names inserted below. A name
  // listed only in ACTIONS, or missing from it, breaks the equality.
  std::set<std::string_view> all;
  for (const ActionGroup* group :
       {&CHAT_ACTIONS, &WINDOW_ACTIONS, &READ_ACTIONS, &SYSTEM_ACTIONS, &FRAME_ACTIONS,
        &NATIVE_INPUT_ACTIONS, &INPUT_ACTIONS, &DRIVER_ACTIONS, &SCHEDULE_ACTIONS,
        &MONITOR_ACTIONS, &COLLAB_ACTIONS}) {
    all.merge(as_set(*group));
  }
  all.insert({"viewer.set_count", "viewer.focus", "viewer.unfocus", "viewer.set_enabled",
              "screen.capture", "diagnostics.report"});
  EXPECT_EQ(as_set(ACTIONS), all);

  // BROKER_ACTIONS is ACTIONS with every collaboration action removed. erase on a name that is
  // absent does nothing, so the difference does not require COLLAB_ACTIONS to lie inside ACTIONS;
  // the union check above already ensures that.
  std::set<std::string_view> broker = as_set(ACTIONS);
  for (std::string_view name : COLLAB_ACTIONS) broker.erase(name);
  EXPECT_EQ(as_set(BROKER_ACTIONS), broker);
}

// Unlike the set comparisons above, this test checks iteration order, so reordering a group's
// declaration changes the listing.
TEST(ActionGroups, ListingOrderIsTheDeclaredOne) {
  const std::vector<std::string_view> system(SYSTEM_ACTIONS.begin(), SYSTEM_ACTIONS.end());
  EXPECT_EQ(system, (std::vector<std::string_view>{"screen.on", "screen.off", "screen.keep_on",
                                                   "power.sleep", "power.restart",
                                                   "power.shutdown", "power.cancel",
                                                   "wol.send"}));
  // Only the first and last collaboration names are pinned; end() - 1 is the last element because
  // the group has 46 members and is not empty.
  EXPECT_EQ(*COLLAB_ACTIONS.begin(), "library.rooms");
  EXPECT_EQ(*(COLLAB_ACTIONS.end() - 1), "peer.connect.request");
  EXPECT_EQ(VERSION, "0.4.21-preview.2");
}

// action_table lists one entry per action, in the same order as ACTIONS, so table[i] matches the
// i-th name. find_action must return that very name for every member.
TEST(ActionTable, CoversEveryActionOnceInListingOrder) {
  const auto table = action_table();
  // ASSERT rather than EXPECT, because indexing table[i] below would go past the end if the sizes
  // differed.
  ASSERT_EQ(table.size(), ACTIONS.size());
  std::size_t i = 0;
  for (std::string_view name : ACTIONS) {
    EXPECT_EQ(table[i].name, name);
    ASSERT_NE(find_action(name), nullptr) << name;
    EXPECT_EQ(find_action(name)->name, name);
    ++i;
  }
  // Unknown names and the empty name both give a null pointer rather than an error.
  EXPECT_EQ(find_action("screen.reboot"), nullptr);
  EXPECT_EQ(find_action(""), nullptr);
}

// Checks the component and gate flags of every table entry against the groups. The if-else chain
// picks the first group that matches, so a name in several groups is checked only by the earliest
// branch, and names in none of these groups skip the component check. The gate checks after the
// chain run for every entry.
TEST(ActionTable, FamiliesAndComponentsFollowTheGroups) {
  for (const ActionEntry& entry : action_table()) {
    const std::string_view n = entry.name;
    if (COLLAB_ACTIONS.contains(n)) {
      EXPECT_EQ(entry.component, ActionComponent::kCollaborationServices) << n;
    } else if (CHAT_ACTIONS.contains(n)) {
      EXPECT_EQ(entry.component, ActionComponent::kChatFacade) << n;
    } else if (NATIVE_INPUT_ACTIONS.contains(n)) {
      EXPECT_EQ(entry.family, ActionFamily::kInput) << n;
      EXPECT_EQ(entry.component, ActionComponent::kInputController) << n;
      EXPECT_TRUE(entry.gates.input_context) << n;
    } else if (FRAME_ACTIONS.contains(n)) {
      EXPECT_EQ(entry.component, ActionComponent::kCaptureFrameStore) << n;
    } else if (DRIVER_ACTIONS.contains(n)) {
      EXPECT_EQ(entry.component, ActionComponent::kVirtualDisplayController) << n;
      // driver.status answers a fixed record without a controller instead of refusing.
      EXPECT_EQ(entry.gates.virtual_display_controller, n != "driver.status") << n;
    } else if (MONITOR_ACTIONS.contains(n)) {
      EXPECT_EQ(entry.component, ActionComponent::kMonitorService) << n;
    } else if (SCHEDULE_ACTIONS.contains(n)) {
      EXPECT_EQ(entry.component, ActionComponent::kScheduleManager) << n;
    }
    // Only the system actions other than screen.on and power.cancel need the switch.
    const bool switched =
        SYSTEM_ACTIONS.contains(n) && n != "screen.on" && n != "power.cancel";
    // Each gate is required to be true only for the names shown and false for all others. Setting
    // a gate on any other entry fails here.
    EXPECT_EQ(entry.gates.system_switch, switched) << n;
    EXPECT_EQ(entry.gates.force_permission, n == "power.restart" || n == "power.shutdown") << n;
    EXPECT_EQ(entry.gates.unrecorded, n == "cursor.position") << n;
    EXPECT_EQ(entry.gates.ended_task, n == "input.acquire") << n;
    EXPECT_EQ(entry.gates.operator_only, n == "monitor.rebind") << n;
  }
  // Components of names that the chain above skips or only partly covers are pinned one by one.
  EXPECT_EQ(find_action("screen.off")->component, ActionComponent::kDisplayIdlePolicy);
  EXPECT_EQ(find_action("screen.keep_on")->component, ActionComponent::kDisplayIdlePolicy);
  EXPECT_EQ(find_action("screen.on")->component, ActionComponent::kScreenOnController);
  EXPECT_EQ(find_action("viewer.focus")->component, ActionComponent::kBrokerViewerLayout);
  EXPECT_EQ(find_action("window.find")->component, ActionComponent::kWindowInventory);
  EXPECT_EQ(find_action("monitor.list")->component, ActionComponent::kMonitorService);
  EXPECT_TRUE(find_action("schedule.create")->gates.scheduled_action_gates);
  EXPECT_TRUE(find_action("schedule.list")->gates.owner_scoped);
}

// --- validation ---

struct Case {
  // The action is JSON text too, so cases can pass numbers or null where a name is expected.
  std::string action;  // JSON text of the action value
  std::string args;    // JSON text of the arguments
  // A non-empty code means validate_action must throw a BrokerError with exactly this code and
  // message. The comparison is case-sensitive, so "invalid_argument" and "INVALID_ARGUMENT" are
  // different expectations.
  std::string code;    // empty: the arguments pass
  std::string message;
};

// Labels each failure with the raw inputs, because one test runs many cases in a single loop.
std::string describe(const Case& c) { return c.action + " " + c.args; }

// Runs every case even after a failure. Only BrokerError is caught; any other exception type
// escapes run_cases and ends the current test.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Json action = parse_strict(c.action);
    const Json args = parse_strict(c.args);
    if (c.code.empty()) {
      EXPECT_NO_THROW(validate_action(action, args)) << describe(c);
      continue;
    }
    try {
      validate_action(action, args);
      // ADD_FAILURE is non-fatal, so a case that passes when it should not is reported and the
      // loop goes on. FAIL would return from run_cases and skip the remaining cases.
      ADD_FAILURE() << describe(c) << " passed; expected " << c.code;
    } catch (const BrokerError& e) {
      EXPECT_EQ(e.code(), c.code) << describe(c);
      EXPECT_EQ(e.message(), c.message) << describe(c);
      // Every refusal reached through run_cases carries status 400, including codes such as
      // COUNT_OUT_OF_RANGE.
      EXPECT_EQ(e.status(), 400) << describe(c);
    }
  }
}

// Joins n copies of unit; n = 0 gives an empty string. The unit may be several UTF-8 bytes: three
// copies of a three-byte character give 9 bytes. The limit tests below depend on this.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A bad or non-string name is refused before the arguments are looked at: null with [] reports the
// name, not the arguments. Names must match exactly, case included. Any non-object args gives the
// same message whatever the action.
TEST(ValidateAction, NameAndArgumentObjectComeFirst) {
  run_cases({
      {R"("screen.reboot")", "{}", "invalid_action", "Unknown action."},
      {R"("")", "{}", "invalid_action", "Unknown action."},
      {R"(42)", "{}", "invalid_action", "Unknown action."},
      {R"(null)", "[]", "invalid_action", "Unknown action."},
      {R"("Screen.On")", "{}", "invalid_action", "Unknown action."},
      {R"("screen.on")", "[]", "invalid_argument", "args must be an object."},
      {R"("screen.on")", "null", "invalid_argument", "args must be an object."},
      {R"("input.move")", R"("x")", "invalid_argument", "args must be an object."},
  });
}

// Only the set of keys is compared for input actions. Values are not checked: an empty text, a
// count of 7 and the button "side" all pass. An optional key such as ttl_seconds is allowed, but a
// missing key or a key the action does not take is refused.
TEST(ValidateAction, InputActionsCheckKeySetsOnly) {
  const std::string kMismatch = "Input arguments do not match the action schema.";
  run_cases({
      {R"("input.acquire")", R"({"task_id":"t","hwnd":1,"frame_id":"f"})", "", ""},
      {R"("input.acquire")", R"({"task_id":"t","hwnd":1,"frame_id":"f","ttl_seconds":99})", "",
       ""},
      {R"("input.acquire")", R"({"hwnd":1,"frame_id":"f"})", "invalid_argument", kMismatch},
      {R"("input.release")", R"({"lease_id":"l"})", "", ""},
      {R"("input.release")", R"({})", "invalid_argument", kMismatch},
      {R"("input.status")", R"({})", "", ""},
      {R"("input.stop")", R"({"lease_id":"l"})", "invalid_argument", kMismatch},
      {R"("input.move")", R"({"lease_id":"l","frame_id":"f","x":1,"y":2})", "", ""},
      {R"("input.move")", R"({"lease_id":"l","frame_id":"f","x":1,"y":2,"button":"left"})",
       "invalid_argument", kMismatch},
      {R"("input.click")",
       R"({"lease_id":"l","frame_id":"f","x":1,"y":2,"button":"side","count":7})", "", ""},
      {R"("input.scroll")", R"({"lease_id":"l","frame_id":"f","x":1,"y":2,"delta_y":3})", "",
       ""},
      {R"("input.type")", R"({"lease_id":"l","frame_id":"f","text":""})", "", ""},
      {R"("input.type")", R"({"lease_id":"l","frame_id":"f"})", "invalid_argument", kMismatch},
      {R"("input.press")", R"({"lease_id":"l","frame_id":"f","keys":["CTRL","C"]})", "", ""},
  });
}

// The rule records each call and returns the arguments with an extra key. This shows that
// validate_action returns whatever the rule returns, not the original arguments.
TEST(ValidateAction, MonitorActionsAreCheckedByTheMonitorRule) {
  std::vector<std::string> seen;
  const ComponentRule rule = [&](std::string_view action, const Json& args) {
    seen.emplace_back(action);
    Json answered = args;
    answered["checked"] = true;
    return answered;
  };
  const Json args = {{"monitor_id", "m"}};
  EXPECT_EQ(validate_action("monitor.modes", args, rule), (Json{{"monitor_id", "m"}, {"checked", true}}));
  EXPECT_EQ(seen, std::vector<std::string>{"monitor.modes"});
  // The name and the object check come first; other families never reach the rule.
  EXPECT_THROW(validate_action("monitor.modes", Json::array(), rule), BrokerError);
  // monitor.list has its own fixed check and does not call the component rule, so seen still holds
  // the single earlier entry.
  validate_action("monitor.list", Json::object(), rule);
  EXPECT_EQ(seen.size(), 1u);
  // Without a rule the arguments pass as given; the action then fails when it runs.
  EXPECT_EQ(validate_action("monitor.rename", args), args);
}

// The keys are exactly width, height and refresh_hz: a missing key or an extra one gives the keys
// message. The cases show that 640×480 at 24 and 7680×4320 at 240 pass, while 639 wide or 4321
// high fail. A boolean or a fractional refresh rate falls under the range message rather than a
// type message.
TEST(ValidateAction, DriverCustomModeRules) {
  const std::string kKeys = "가로·세로·주사율을 모두 입력하세요.";
  const std::string kRange = "사용자 지정 해상도 또는 주사율 범위를 확인하세요.";
  run_cases({
      {R"("driver.add_mode")", R"({"width":7680,"height":4320,"refresh_hz":240})", "", ""},
      {R"("driver.add_mode")", R"({"width":640,"height":480,"refresh_hz":24})", "", ""},
      {R"("driver.add_mode")", R"({"width":1920,"height":1080})", "INVALID_ARGUMENT", kKeys},
      {R"("driver.add_mode")", R"({"width":1920,"height":1080,"refresh_hz":60,"x":1})",
       "INVALID_ARGUMENT", kKeys},
      {R"("driver.add_mode")", R"({"width":639,"height":1080,"refresh_hz":60})",
       "INVALID_ARGUMENT", kRange},
      {R"("driver.add_mode")", R"({"width":1920,"height":4321,"refresh_hz":60})",
       "INVALID_ARGUMENT", kRange},
      {R"("driver.add_mode")", R"({"width":1920,"height":1080,"refresh_hz":true})",
       "INVALID_ARGUMENT", kRange},
      {R"("driver.add_mode")", R"({"width":1920,"height":1080,"refresh_hz":59.94})",
       "INVALID_ARGUMENT", kRange},
  });
}

// Covers list and cancel key sets, schedule.create's own fields, the repeat rule, and how nested
// arguments are checked per target action. The repeat cases show the bounds: 59 and 2678401 fail,
// 2678400 passes, and 0 means run once.
TEST(ValidateAction, ScheduleRules) {
  const std::string kKeys = "Invalid schedule arguments.";
  const std::string kRepeatRange = "Repeat interval must be 60..2678400 seconds, or 0 for once.";
  const std::string kRepeatOnlyAi = "Only explicit AI work can repeat.";
  const std::string kRunner = "Choose a configured runner and explicit work text.";
  const std::string at = R"("run_at":"2030-01-01T00:00:00Z")";
  // Adds a fixed, well-formed run_at to the given fields, so most cases vary only the action and
  // its arguments.
  auto create = [&](const std::string& rest) { return "{" + at + "," + rest + "}"; };
  run_cases({
      {R"("schedule.list")", "{}", "", ""},
      {R"("schedule.list")", R"({"owner":"x"})", "invalid_argument", kKeys},
      {R"("schedule.cancel")", R"({"id":"0123"})", "", ""},
      {R"("schedule.cancel")", "{}", "invalid_argument", kKeys},
      {R"("schedule.cancel")", R"({"id":")" + repeat("a", 101) + "\"}", "invalid_argument",
       "Invalid id."},

      {R"("schedule.create")", create(R"("action":"screen.on")"), "", ""},
      {R"("schedule.create")", R"({"action":"screen.on"})", "invalid_argument", kKeys},
      {R"("schedule.create")", create(R"("action":"screen.on","owner":"me")"),
       "invalid_argument", kKeys},
      {R"("schedule.create")", create(R"("action":" ")"), "invalid_argument", "Invalid action."},
      {R"("schedule.create")", R"({"action":"screen.on","run_at":5})", "invalid_argument",
       "Invalid run_at."},
      // The run time's format belongs to the schedule manager.
      {R"("schedule.create")", R"({"action":"screen.on","run_at":"tomorrow"})", "", ""},
      {R"("schedule.create")", create(R"("action":"input.click")"), "invalid_argument",
       "This action cannot be scheduled."},
      {R"("schedule.create")", create(R"("action":"wol.send")"), "invalid_argument",
       "This action cannot be scheduled."},

      {R"("schedule.create")", create(R"("action":"power.sleep","repeat_seconds":60)"),
       "INVALID_ARGUMENT", kRepeatOnlyAi},
      {R"("schedule.create")", create(R"("action":"power.sleep","repeat_seconds":0)"), "", ""},
      {R"("schedule.create")",
       create(R"("action":"runner.start","repeat_seconds":59,"args":{"profile_id":"p","text":"t"})"),
       "INVALID_ARGUMENT", kRepeatRange},
      {R"("schedule.create")",
       create(R"("action":"runner.start","repeat_seconds":2678401,"args":{"profile_id":"p","text":"t"})"),
       "INVALID_ARGUMENT", kRepeatRange},
      {R"("schedule.create")",
       create(R"("action":"runner.start","repeat_seconds":true,"args":{"profile_id":"p","text":"t"})"),
       "INVALID_ARGUMENT", kRepeatRange},
      {R"("schedule.create")",
       create(R"("action":"runner.start","repeat_seconds":2678400,"args":{"profile_id":"p","text":"t"})"),
       "", ""},
      // The repeat check comes before the arguments.
      {R"("schedule.create")", create(R"("action":"screen.on","repeat_seconds":60,"args":5)"),
       "INVALID_ARGUMENT", kRepeatOnlyAi},

      // Nested arguments of broker actions follow those actions' own rules.
      {R"("schedule.create")", create(R"("action":"screen.on","args":{"x":1})"),
       "invalid_argument", "Missing or unexpected action arguments."},
      {R"("schedule.create")", create(R"("action":"screen.on","args":[])"), "invalid_argument",
       "args must be an object."},
      {R"("schedule.create")", create(R"("action":"power.restart","args":{"delay_seconds":-1})"),
       "INVALID_ARGUMENT", "delay_seconds must be an integer 0..3600; force must be boolean."},
      {R"("schedule.create")",
       create(R"("action":"power.shutdown","args":{"force":true,"delay_seconds":30})"), "", ""},

      {R"("schedule.create")", create(R"("action":"runner.start")"), "INVALID_ARGUMENT",
       kRunner},
      {R"("schedule.create")", create(R"("action":"runner.start","args":{"profile_id":"p"})"),
       "INVALID_ARGUMENT", kRunner},
      // Escaped, 10,000 astral characters take 120,000 characters; as many Hangul ones 60,000.
      {R"("schedule.create")",
       create(R"("action":"runner.start","args":{"profile_id":"p","text":")" +
              repeat("\xF0\x9F\x98\x80", 10'000) + "\"}"),
       "INVALID_ARGUMENT", kRunner},
      {R"("schedule.create")",
       create(R"("action":"runner.start","args":{"profile_id":"p","text":")" + repeat("\xEA\xB0\x80", 10'000) +
              "\"}"),
       "", ""},
      {R"("schedule.create")",
       create(R"("action":"runner.start","args":{"profile_id":"a b","text":"t"})"),
       "INVALID_ARGUMENT", "Invalid profile ID."},
      {R"("schedule.create")",
       create("\"action\":\"runner.start\",\"args\":{\"profile_id\":\"" + repeat("p", 65) +
              "\",\"text\":\"t\"}"),
       "INVALID_ARGUMENT", "Invalid profile ID."},
      {R"("schedule.create")",
       create(R"("action":"runner.start","args":{"profile_id":"codex-1","text":"line one\nline two\ttab"})"),
       "", ""},
      {R"("schedule.create")",
       create(R"("action":"runner.start","args":{"profile_id":"p","text":"bell\u0007"})"),
       "INVALID_ARGUMENT", "Invalid work text."},
      {R"("schedule.create")",
       create(R"("action":"runner.start","args":{"profile_id":"p","text":"del\u007f"})"),
       "INVALID_ARGUMENT", "Invalid work text."},
      {R"("schedule.create")",
       create(R"("action":"runner.start","args":{"profile_id":"p","text":" \n "})"),
       "INVALID_ARGUMENT", "Invalid work text."},
  });
}

// Beyond passing, schedule.create returns a normalised object. A missing repeat_seconds becomes 0
// and missing args become an empty object.
TEST(ValidateAction, ScheduleCreateKeepsTheTargetArgumentsAsGiven) {
  const Json normalised = validate_action(
      "schedule.create",
      Json{{"action", "power.restart"}, {"run_at", "2030-01-01T00:00:00Z"},
           {"args", Json{{"delay_seconds", 30}}}});
  // The nested power.restart arguments come back exactly as given. The power defaults shown in
  // PowerFillsItsDefaults are not added at this stage.
  EXPECT_EQ(normalised["args"], (Json{{"delay_seconds", 30}}));
  EXPECT_EQ(normalised["repeat_seconds"], 0);

  const Json bare = validate_action(
      "schedule.create", Json{{"action", "screen.on"}, {"run_at", "2030-01-01T00:00:00Z"}});
  EXPECT_EQ(bare["args"], Json::object());
}

// Power actions take only delay_seconds, force and comment; power.cancel takes none. An unknown
// key fails before any value is checked.
TEST(ValidateAction, PowerRules) {
  const std::string kUnexpected = "Unexpected power arguments.";
  const std::string kValues = "delay_seconds must be an integer 0..3600; force must be boolean.";
  const std::string kComment = "comment must be a single line of at most 200 characters.";
  run_cases({
      {R"("power.cancel")", "{}", "", ""},
      {R"("power.cancel")", R"({"force":false})", "INVALID_ARGUMENT", kUnexpected},
      {R"("power.restart")", "{}", "", ""},
      {R"("power.shutdown")", R"({"delay_seconds":3600,"force":true,"comment":""})", "", ""},
      {R"("power.shutdown")", R"({"reason":"x"})", "INVALID_ARGUMENT", kUnexpected},
      {R"("power.restart")", R"({"delay_seconds":3601})", "INVALID_ARGUMENT", kValues},
      {R"("power.restart")", R"({"delay_seconds":1.5})", "INVALID_ARGUMENT", kValues},
      {R"("power.restart")", R"({"delay_seconds":true})", "INVALID_ARGUMENT", kValues},
      {R"("power.restart")", R"({"force":1})", "INVALID_ARGUMENT", kValues},
      {R"("power.restart")", "{\"comment\":\"" + repeat("가", 200) + "\"}", "", ""},
      {R"("power.restart")", "{\"comment\":\"" + repeat("가", 201) + "\"}", "INVALID_ARGUMENT",
       kComment},
      {R"("power.restart")", R"({"comment":"two\nlines"})", "INVALID_ARGUMENT", kComment},
      {R"("power.restart")", R"({"comment":7})", "INVALID_ARGUMENT", kComment},
      // Values are checked before the comment.
      {R"("power.restart")", R"({"comment":7,"force":"no"})", "INVALID_ARGUMENT", kValues},
  });
}

// Missing power arguments are filled with defaults in the returned object. power.cancel has
// nothing to fill and returns an empty object.
TEST(ValidateAction, PowerFillsItsDefaults) {
  EXPECT_EQ(validate_action("power.shutdown", Json::object()),
            (Json{{"delay_seconds", 0}, {"force", false}, {"comment", "Talvex 전원 요청"}}));
  EXPECT_EQ(validate_action("power.cancel", Json::object()), Json::object());
}

TEST(ValidateAction, CommentThatIsNotValidUnicodeIsAnEncodingError) {
  // Text built in code can hold an unpaired surrogate in its generalised UTF-8 form.
  const Json args{{"comment", std::string("bad \xED\xA0\x80")}};
  // FAIL is used here because a missing throw leaves nothing else to check in this test.
  try {
    validate_action("power.restart", args);
    FAIL() << "an unencodable comment passed";
  } catch (const BrokerError& e) {
    EXPECT_EQ(e.code(), "INVALID_ARGUMENT");
    EXPECT_EQ(e.message(), "Invalid comment encoding.");
  }
}

// Only known words pass. stage, status and reason are required and must fit together. The optional
// action must be an action this check accepts: library.rooms and null are refused. The optional
// error_code is matched case-sensitively. Any free-text key such as message is refused.
TEST(ValidateAction, DiagnosticsReportAcceptsTheVocabularyOnly) {
  const std::string kRefused = "Diagnostics accept known status codes only; no messages or credentials.";
  const std::string base = R"("stage":"execution","status":"failed","reason":"operation_failed")";
  run_cases({
      {R"("diagnostics.report")", "{" + base + "}", "", ""},
      {R"("diagnostics.report")",
       "{" + base + R"(,"action":"system.query_os","error_code":"execution_failed"})", "", ""},
      {R"("diagnostics.report")", "{" + base + R"(,"message":"hello"})", "invalid_argument",
       kRefused},
      {R"("diagnostics.report")", R"({"stage":"execution","status":"failed"})",
       "invalid_argument", kRefused},
      {R"("diagnostics.report")", R"({"stage":"setup","status":"failed","reason":"completed"})",
       "invalid_argument", kRefused},
      {R"("diagnostics.report")", R"({"stage":"execution","status":"ok","reason":"completed"})",
       "invalid_argument", kRefused},
      {R"("diagnostics.report")", R"({"stage":"execution","status":"info","reason":"mystery"})",
       "invalid_argument", kRefused},
      {R"("diagnostics.report")", "{" + base + R"(,"action":"library.rooms"})",
       "invalid_argument", kRefused},
      {R"("diagnostics.report")", "{" + base + R"(,"action":null})", "invalid_argument",
       kRefused},
      {R"("diagnostics.report")", "{" + base + R"(,"error_code":"EXECUTION_FAILED"})",
       "invalid_argument", kRefused},
  });
}

// The limits shown are 1024 characters for title and 200 for app. An app that is only spaces, or a
// monitor_id with a newline, is refused. limit must be an integer from 1 to 200, and a boolean is
// refused. window.find also needs at least one of app, title or monitor_id.
TEST(ValidateAction, WindowQueriesAndMonitorList) {
  const std::string kKeys = "Window queries accept app, title, monitor_id and limit only.";
  const std::string kFind = "window.find requires app, title or monitor_id.";
  const std::string kList = "monitor.list accepts only the optional include_windows boolean.";
  run_cases({
      {R"("window.list")", "{}", "", ""},
      {R"("window.list")", "{\"title\":\"" + repeat("t", 1024) + "\"}", "", ""},
      {R"("window.list")", "{\"title\":\"" + repeat("t", 1025) + "\"}", "invalid_argument",
       "Invalid title."},
      {R"("window.list")", "{\"app\":\"" + repeat("a", 201) + "\"}", "invalid_argument",
       "Invalid app."},
      {R"("window.list")", R"({"app":"  "})", "invalid_argument", "Invalid app."},
      {R"("window.list")", R"({"monitor_id":"a\nb"})", "invalid_argument", "Invalid monitor_id."},
      {R"("window.list")", R"({"limit":0})", "invalid_argument",
       "limit must be an integer from 1 to 200."},
      {R"("window.list")", R"({"limit":true})", "invalid_argument",
       "limit must be an integer from 1 to 200."},
      {R"("window.list")", R"({"pid":4})", "invalid_argument", kKeys},
      {R"("window.find")", R"({"limit":5})", "invalid_argument", kFind},
      {R"("window.find")", "{}", "invalid_argument", kFind},
      {R"("window.find")", R"({"title":"Notepad","limit":200})", "", ""},
      // Value rules run before the requirement of a filter.
      {R"("window.find")", R"({"limit":201})", "invalid_argument",
       "limit must be an integer from 1 to 200."},

      {R"("monitor.list")", "{}", "", ""},
      {R"("monitor.list")", R"({"include_windows":true})", "", ""},
      {R"("monitor.list")", R"({"include_windows":1})", "invalid_argument", kList},
      {R"("monitor.list")", R"({"windows":true})", "invalid_argument", kList},
  });
}

// Two different codes: a value of the wrong type (a boolean, 2.0 or a string) gives
// INVALID_ARGUMENT, while a well-typed integer outside 1..4 gives COUNT_OUT_OF_RANGE. A 30-digit
// integer counts as out of range, not as a wrong type. Both codes carry the same message.
TEST(ValidateAction, DriverCountRules) {
  const std::string kKeys = "Only count is accepted for this driver operation.";
  const std::string kCount = "가상 모니터 수는 1~4여야 합니다.";
  run_cases({
      {R"("driver.install")", "{}", "", ""},
      {R"("driver.install")", R"({"count":4})", "", ""},
      {R"("driver.set_count")", R"({"count":1})", "", ""},
      {R"("driver.set_count")", "{}", "invalid_argument", kKeys},
      {R"("driver.install")", R"({"count":2,"force":true})", "invalid_argument", kKeys},
      {R"("driver.set_count")", R"({"count":5})", "COUNT_OUT_OF_RANGE", kCount},
      {R"("driver.set_count")", R"({"count":0})", "COUNT_OUT_OF_RANGE", kCount},
      {R"("driver.set_count")", R"({"count":true})", "INVALID_ARGUMENT", kCount},
      {R"("driver.set_count")", R"({"count":2.0})", "INVALID_ARGUMENT", kCount},
      {R"("driver.set_count")", R"({"count":"2"})", "INVALID_ARGUMENT", kCount},
      {R"("driver.set_count")", R"({"count":123456789012345678901234567890})",
       "COUNT_OUT_OF_RANGE", kCount},
  });
}

// frame_id must be non-empty and at most 100 characters. Coordinates may be negative or fractional
// but must be numbers. An optional key that is present, such as display_width, must be a number
// too; null is refused. Each frame action has its own exact key set. The handoff context must be
// an object with known keys, string values, no NUL character and at most 4096 bytes per value.
TEST(ValidateAction, FrameRules) {
  const std::string kKeys = "Invalid frame arguments.";
  const std::string kNumbers = "Coordinates must be finite numbers.";
  const std::string kContext = "Invalid handoff context.";
  const std::string kNotes = "Handoff notes must be strings up to 4096 UTF-8 bytes.";
  run_cases({
      {R"("frame.list")", "{}", "", ""},
      {R"("frame.list")", R"({"frame_id":"f"})", "invalid_argument", kKeys},
      {R"("frame.get")", R"({"frame_id":"f"})", "", ""},
      {R"("frame.verify")", "{}", "invalid_argument", kKeys},
      {R"("frame.get")", "{\"frame_id\":\"" + repeat("f", 101) + "\"}", "invalid_argument",
       "Invalid frame_id."},
      {R"("frame.point")", R"({"frame_id":"f","x":12.5,"y":-3})", "", ""},
      {R"("frame.point")", R"({"frame_id":"f","x":true,"y":1})", "invalid_argument", kNumbers},
      {R"("frame.point")", R"({"frame_id":"f","x":1,"y":"2"})", "invalid_argument", kNumbers},
      {R"("frame.point")", R"({"frame_id":"f","x":1,"y":2,"display_width":null})",
       "invalid_argument", kNumbers},
      {R"("frame.point")", R"({"frame_id":"f","x":1,"y":2,"width":3})", "invalid_argument",
       kKeys},
      {R"("frame.region")", R"({"frame_id":"f","x":1,"y":2,"width":3})", "invalid_argument",
       kKeys},
      {R"("frame.region")",
       R"({"frame_id":"f","x":1,"y":2,"width":3,"height":4,"display_width":800,"display_height":600})",
       "", ""},
      // The frame id is checked before the coordinates.
      {R"("frame.region")", R"({"frame_id":"","x":true,"y":2,"width":3,"height":4})",
       "invalid_argument", "Invalid frame_id."},

      {R"("frame.handoff")", R"({"frame_id":"f","context":{}})", "", ""},
      {R"("frame.handoff")", R"({"frame_id":"f","context":{"goal":"","task":"t","next_step":"n"}})",
       "", ""},
      {R"("frame.handoff")", R"({"frame_id":"f"})", "invalid_argument", kKeys},
      {R"("frame.handoff")", R"({"frame_id":"f","context":{"notes":"x"}})", "invalid_argument",
       kContext},
      {R"("frame.handoff")", R"({"frame_id":"f","context":"goal"})", "invalid_argument",
       kContext},
      {R"("frame.handoff")", R"({"frame_id":"f","context":{"goal":5}})", "invalid_argument",
       kNotes},
      {R"("frame.handoff")", R"({"frame_id":"f","context":{"goal":"a\u0000b"}})",
       "invalid_argument", kNotes},
      // The limit is in UTF-8 bytes: 1,365 three-byte characters and one byte fit, one more
      // byte does not.
      {R"("frame.handoff")",
       "{\"frame_id\":\"f\",\"context\":{\"goal\":\"" + repeat("가", 1365) + "a\"}}", "", ""},
      {R"("frame.handoff")",
       "{\"frame_id\":\"f\",\"context\":{\"goal\":\"" + repeat("가", 1365) + "ab\"}}",
       "invalid_argument", kNotes},
      {R"("frame.handoff")",
       "{\"frame_id\":\"f\",\"context\":{\"task\":\"" + repeat("x", 4096) + "\"}}", "", ""},
      {R"("frame.handoff")",
       "{\"frame_id\":\"f\",\"context\":{\"task\":\"" + repeat("x", 4097) + "\"}}",
       "invalid_argument", kNotes},
  });
}

// Tests values that the strict JSON reader could not produce from text, so they are built
// directly.
TEST(ValidateAction, FrameCoordinatesRefuseNonFiniteValues) {
  // Non-finite values never come out of the strict reader, but arguments can be built in code.
  const Json args{{"frame_id", "f"}, {"x", std::nan("")}, {"y", 1}};
  EXPECT_THROW(validate_action("frame.point", args), BrokerError);
  // A 1 followed by 400 zeros is above the largest finite double, and the coordinate rule must
  // refuse it just as it refuses NaN.
  const Json huge{{"frame_id", "f"}, {"x", parse_strict("1" + repeat("0", 400))}, {"y", 1}};
  EXPECT_THROW(validate_action("frame.point", huge), BrokerError);
}

// monitor_id is required and limited to 200 characters. A region, if given, must have exactly x,
// y, width and height: x and y from 0 to 100000, width and height from 1 to 100000. When a region
// key is present, an extra top-level key is reported as a bad region, not with the generic key-set
// message.
TEST(ValidateAction, ScreenCapture) {
  const std::string kRegion = "Invalid capture region.";
  run_cases({
      {R"("screen.capture")", R"({"monitor_id":"\\\\.\\DISPLAY1"})", "", ""},
      {R"("screen.capture")", "{}", "invalid_argument", "Missing or unexpected action arguments."},
      {R"("screen.capture")", R"({"monitor_id":"m","scale":1})", "invalid_argument",
       "Missing or unexpected action arguments."},
      {R"("screen.capture")", "{\"monitor_id\":\"" + repeat("m", 201) + "\"}",
       "invalid_argument", "Invalid monitor_id."},
      {R"("screen.capture")", R"({"monitor_id":"m","region":{"x":0,"y":0,"width":10,"height":10}})",
       "", ""},
      {R"("screen.capture")",
       R"({"monitor_id":"m","region":{"x":0,"y":0,"width":0,"height":10}})", "invalid_argument",
       "width must be an integer from 1 to 100000."},
      {R"("screen.capture")",
       R"({"monitor_id":"m","region":{"x":-1,"y":0,"width":5,"height":10}})",
       "invalid_argument", "x must be an integer from 0 to 100000."},
      {R"("screen.capture")",
       R"({"monitor_id":"m","region":{"x":0,"y":100001,"width":5,"height":10}})",
       "invalid_argument", "y must be an integer from 0 to 100000."},
      {R"("screen.capture")",
       R"({"monitor_id":"m","region":{"x":0,"y":0,"width":5,"height":1.5}})",
       "invalid_argument", "height must be an integer from 1 to 100000."},
      {R"("screen.capture")",
       R"({"monitor_id":"m","extra":1,"region":{"x":0,"y":0,"width":5,"height":10}})",
       "invalid_argument", kRegion},
      {R"("screen.capture")", R"({"region":{"x":0,"y":0,"width":5,"height":10}})",
       "invalid_argument", kRegion},
      {R"("screen.capture")", R"({"monitor_id":"m","region":null})", "invalid_argument", kRegion},
      {R"("screen.capture")", R"({"monitor_id":"m","region":{"x":0,"y":0,"width":5}})",
       "invalid_argument", kRegion},
      // The region's shape is checked before the monitor id.
      {R"("screen.capture")", R"({"monitor_id":"","region":{"x":0}})", "invalid_argument",
       kRegion},
      {R"("screen.capture")",
       R"({"monitor_id":"","region":{"x":0,"y":0,"width":5,"height":10}})", "invalid_argument",
       "Invalid monitor_id."},
  });
}

// Unlike the monitor.* actions, the viewer actions take monitor_id as an integer from 1 to 4. A
// string "1" is refused. monitor_id is checked before enabled, so a bad value in both reports
// monitor_id.
TEST(ValidateAction, RemainingActionsHaveExactKeySets) {
  const std::string kKeys = "Missing or unexpected action arguments.";
  std::vector<Case> cases = {
      {R"("viewer.set_count")", R"({"count":4})", "", ""},
      {R"("viewer.set_count")", R"({"count":true})", "invalid_argument",
       "count must be an integer from 1 to 4."},
      {R"("viewer.set_count")", "{}", "invalid_argument", kKeys},
      {R"("viewer.focus")", R"({"monitor_id":5})", "invalid_argument",
       "monitor_id must be an integer from 1 to 4."},
      {R"("viewer.focus")", R"({"monitor_id":"1"})", "invalid_argument",
       "monitor_id must be an integer from 1 to 4."},
      {R"("viewer.set_enabled")", R"({"monitor_id":2,"enabled":true})", "", ""},
      {R"("viewer.set_enabled")", R"({"monitor_id":2,"enabled":"on"})", "invalid_argument",
       "enabled must be a boolean."},
      {R"("viewer.set_enabled")", R"({"monitor_id":0,"enabled":"on"})", "invalid_argument",
       "monitor_id must be an integer from 1 to 4."},
      {R"("viewer.set_enabled")", R"({"enabled":true})", "invalid_argument", kKeys},
      {R"("monitor.enable")", R"({"monitor_id":"\\\\.\\DISPLAY3"})", "", ""},
      {R"("monitor.disable")", R"({"monitor_id":" "})", "invalid_argument",
       "Invalid monitor_id."},
      {R"("monitor.disable")", R"({"monitor_id":"m","count":1})", "invalid_argument", kKeys},
  };
  // Every action without arguments takes exactly {} and refuses anything more.
  for (const char* name : {"system.status", "cursor.position", "screen.on", "screen.off",
                           "screen.keep_on", "power.sleep", "driver.status", "driver.uninstall",
                           "viewer.unfocus"}) {
    // Wraps the bare name in quotes so it becomes JSON text that run_cases can parse.
    const std::string action = std::string("\"") + name + "\"";
    // Each name adds two cases: the empty object passes, and a single unknown key is refused with
    // the shared key-set message.
    cases.push_back({action, "{}", "", ""});
    cases.push_back({action, R"({"x":1})", "invalid_argument", kKeys});
  }
  run_cases(cases);
}

// Builds the arguments without quoting, so each case supplies raw JSON for mac, broadcast and
// port, strings included.
TEST(ValidateAction, WakeOnLan) {
  auto wol = [](const std::string& mac, const std::string& broadcast, const std::string& port) {
    return "{\"mac\":" + mac + ",\"broadcast\":" + broadcast + ",\"port\":" + port + "}";
  };
  const std::string kMac = "Invalid MAC address.";
  const std::string kBroadcast = "broadcast must be an IPv4 address.";
  const std::string b = R"("192.168.0.255")";
  // The accepted MAC forms are colon- or dash-separated pairs, possibly mixed, and twelve bare hex
  // digits in either case. Dot groups, five pairs, non-hex digits, a trailing newline, eleven
  // digits and a non-string are refused. broadcast must be a plain dotted IPv4 address with four
  // parts, each from 0 to 255 and without leading zeros. port is an integer from 1 to 65535, so
  // 9.0 fails.
  run_cases({
      {R"("wol.send")", wol(R"("02:11:22:33:44:55")", b, "9"), "", ""},
      {R"("wol.send")", wol(R"("02-11-22-33-44-55")", b, "9"), "", ""},
      {R"("wol.send")", wol(R"("021122aabbCC")", b, "9"), "", ""},
      {R"("wol.send")", wol(R"("02:11-22:33-44:55")", b, "9"), "", ""},
      {R"("wol.send")", wol(R"("0211.2233.4455")", b, "9"), "invalid_argument", kMac},
      {R"("wol.send")", wol(R"("02:11:22:33:44")", b, "9"), "invalid_argument", kMac},
      {R"("wol.send")", wol(R"("02:11:22:33:44:5g")", b, "9"), "invalid_argument", kMac},
      {R"("wol.send")", wol(R"("02:11:22:33:44:55\n")", b, "9"), "invalid_argument", kMac},
      {R"("wol.send")", wol(R"("02112233445")", b, "9"), "invalid_argument", kMac},
      {R"("wol.send")", wol("21122334455", b, "9"), "invalid_argument", kMac},
      {R"("wol.send")", wol(R"("021122334455")", R"("255.255.255.255")", "65535"), "", ""},
      {R"("wol.send")", wol(R"("021122334455")", R"("256.1.1.1")", "9"), "invalid_argument",
       kBroadcast},
      {R"("wol.send")", wol(R"("021122334455")", R"("192.168.01.1")", "9"), "invalid_argument",
       kBroadcast},
      {R"("wol.send")", wol(R"("021122334455")", R"("192.168.1")", "9"), "invalid_argument",
       kBroadcast},
      {R"("wol.send")", wol(R"("021122334455")", R"("192.168.1.1.")", "9"), "invalid_argument",
       kBroadcast},
      {R"("wol.send")", wol(R"("021122334455")", R"("lan.local")", "9"), "invalid_argument",
       kBroadcast},
      {R"("wol.send")", wol(R"("021122334455")", "true", "9"), "invalid_argument", kBroadcast},
      {R"("wol.send")", wol(R"("021122334455")", b, "0"), "invalid_argument",
       "port must be an integer from 1 to 65535."},
      {R"("wol.send")", wol(R"("021122334455")", b, "9.0"), "invalid_argument",
       "port must be an integer from 1 to 65535."},
      // The MAC is checked before the address.
      {R"("wol.send")", wol(R"("x")", R"("x")", "0"), "invalid_argument", kMac},
      {R"("wol.send")", R"({"mac":"021122334455","port":9})", "invalid_argument",
       "Missing or unexpected action arguments."},
  });
}

// validate_action does not handle chat or collaboration actions. Reaching it with one of them is a
// programming error, so it throws std::logic_error rather than a BrokerError that would become a
// 400 reply.
TEST(ValidateAction, ChatAndCollaborationActionsAreNotValidatedHere) {
  EXPECT_THROW(validate_action("chat.send", Json::object()), std::logic_error);
  EXPECT_THROW(validate_action("library.rooms", Json::object()), std::logic_error);
  // The name and object checks still apply first.
  EXPECT_THROW(validate_action("chat.send", Json::array()), BrokerError);
}

// For actions without defaults or a component rule, a valid argument object comes back equal to
// the input.
TEST(ValidateAction, ReturnsOtherArgumentsUnchanged) {
  const Json args = parse_strict(R"({"lease_id":"l","frame_id":"f","x":1,"y":2})");
  EXPECT_EQ(validate_action("input.click", args), args);
  const Json window = parse_strict(R"({"title":"Notepad"})");
  EXPECT_EQ(validate_action("window.find", window), window);
}

}  // namespace
}  // namespace talvex::actions
