// Argument rules of the broker's actions (validate_action).
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "common/text.h"
#include "desktop/power_requests.h"
#include "service/actions/actions.h"
#include "service/diagnostics/diagnostics.h"

namespace talvex::actions {
namespace {

using Keys = std::initializer_list<std::string_view>;

// Each refusal ends validation by throwing a BrokerError with HTTP status 400, and `code` is the
// error code the caller sees.
[[noreturn]] void refuse(std::string_view code, std::string_view message) {
  throw BrokerError(std::string(code), std::string(message), 400);
}

// Argument-shape refusals use the lowercase code "invalid_argument". The rules shared with
// components use refuse_component, which spells the code in uppercase.
[[noreturn]] void refuse_argument(std::string_view message) {
  refuse("invalid_argument", message);
}

bool member_of(std::string_view name, Keys keys) {
  return std::find(keys.begin(), keys.end(), name) != keys.end();
}

// The same membership test for any container of names, such as the diagnostics vocabularies, whose
// elements compare with a string_view.
template <typename Container>
bool member_of(std::string_view name, const Container& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Every key of `args` is in `allowed`.
bool keys_within(const Json& args, Keys allowed) {
  // An empty object always passes. Presence of keys is checked separately, with has_all or
  // contains.
  for (const auto& item : args.items()) {
    if (!member_of(item.key(), allowed)) return false;
  }
  return true;
}

// An empty required list is satisfied by any object.
bool has_all(const Json& args, Keys required) {
  return std::all_of(required.begin(), required.end(),
                     [&](std::string_view key) { return args.contains(key); });
}

// Every required key present and nothing outside required and optional.
bool keys_match(const Json& args, Keys required, Keys optional = {}) {
  // Example: input.click with {lease_id, frame_id, x, y, button} passes. Dropping y fails here,
  // and adding z fails in the loop below.
  if (!has_all(args, required)) return false;
  for (const auto& item : args.items()) {
    if (!member_of(item.key(), required) && !member_of(item.key(), optional)) return false;
  }
  return true;
}

// Code points of valid UTF-8; each byte of text that is not valid UTF-8 counts as one, so a
// length limit still applies to text built in code rather than parsed.
std::size_t text_length(std::string_view text) {
  return is_valid_utf8(text) ? code_point_length(text) : text.size();
}

// Returns a pointer into args, so it is usable only while args lives unchanged. A missing key
// gives nullptr instead of throwing.
const Json* find_key(const Json& args, std::string_view key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// --- input actions: key sets only; the input controller checks the values ---

void check_input(std::string_view action, const Json& args) {
  // Any input action name not listed below keeps ok false and is refused with the same message.
  bool ok = false;
  if (action == "input.acquire") {
    ok = keys_match(args, {"task_id", "hwnd", "frame_id"}, {"ttl_seconds"});
  } else if (action == "input.release") {
    ok = keys_match(args, {"lease_id"});
  } else if (action == "input.status" || action == "input.stop") {
    // These two actions take no arguments, so only an empty object passes.
    ok = args.empty();
  } else if (action == "input.move") {
    ok = keys_match(args, {"lease_id", "frame_id", "x", "y"});
  } else if (action == "input.click") {
    ok = keys_match(args, {"lease_id", "frame_id", "x", "y"}, {"button", "count"});
  } else if (action == "input.scroll") {
    ok = keys_match(args, {"lease_id", "frame_id", "x", "y"}, {"delta_x", "delta_y"});
  } else if (action == "input.type") {
    ok = keys_match(args, {"lease_id", "frame_id", "text"});
  } else if (action == "input.press") {
    ok = keys_match(args, {"lease_id", "frame_id", "keys"});
  }
  if (!ok) refuse_argument("Input arguments do not match the action schema.");
}

// --- the driver's custom mode rule (the monitor actions are checked by the monitor service) ---

[[noreturn]] void refuse_component(std::string_view message) {
  // Gives the same 400 as refuse_argument but with the uppercase code. The driver, runner, repeat
  // and power rules use it.
  refuse("INVALID_ARGUMENT", message);
}

// Non-integers fail at once, and an empty result from json_as_int64 also fails. Bounds are
// inclusive: for 640..7680, both 640 and 7680 pass and 639 fails.
bool is_int_in(const Json& value, std::int64_t low, std::int64_t high) {
  if (!json_is_integer(value)) return false;
  const auto number = json_as_int64(value);
  return number && *number >= low && *number <= high;
}

// The key test runs first, so the lookups below always find all three keys. Example: 1920 by 1080
// at 60 passes, and refresh_hz 241 is refused.
void check_custom_mode(const Json& args) {
  if (!keys_match(args, {"width", "height", "refresh_hz"})) {
    refuse_component("가로·세로·주사율을 모두 입력하세요.");
  }
  if (!is_int_in(args["width"], 640, 7680) || !is_int_in(args["height"], 480, 4320) ||
      !is_int_in(args["refresh_hz"], 24, 240)) {
    refuse_component("사용자 지정 해상도 또는 주사율 범위를 확인하세요.");
  }
}

// --- schedules and the agent runner's rules for a scheduled runner.start ---

// The runner's text rule: tab, carriage return and line feed are allowed, code point 127 is
// not.
void runner_text(const Json& value, std::string_view name, std::size_t maximum) {
  // Built once because most refusals below share this message.
  const std::string invalid = "Invalid " + std::string(name) + ".";
  if (!value.is_string()) refuse_component(invalid);
  const auto& text = value.get_ref<const std::string&>();
  // Length counts code points for valid UTF-8 through text_length. So 10,000 three-byte characters
  // fit a 10,000 limit, although they take 30,000 bytes.
  if (is_blank(text) || text_length(text) > maximum) refuse_component(invalid);
  // Checked byte by byte, and bytes of 128 and up are left to the UTF-8 test below. So "a\nb"
  // passes and "a\x01b" is refused.
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != '\t' && b != '\r' && b != '\n') || b == 127) refuse_component(invalid);
  }
  // Runs last, so malformed UTF-8 gets its own message only after the control-byte rule has
  // passed.
  if (!is_valid_utf8(text)) refuse_component("Invalid " + std::string(name) + " Unicode.");
}

// Adds an ASCII whitelist on top of runner_text, so any space or non-ASCII byte fails. Example:
// "agent.main:1" passes and "my agent" does not.
void runner_identifier(const Json& value, std::string_view name, std::size_t maximum) {
  runner_text(value, name, maximum);
  for (char c : value.get_ref<const std::string&>()) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':' ||
                         c == '@' || c == '-';
    if (!allowed) refuse_component("Invalid " + std::string(name) + ".");
  }
}

void check_repeat(std::string_view action, const Json& repeat) {
  // Accepts exactly 0 or 60 to 2,678,400 seconds, inclusive. A value of 30, or the string "60", is
  // refused.
  const bool in_range =
      json_is_integer(repeat) && (is_int_in(repeat, 0, 0) || is_int_in(repeat, 60, 2'678'400));
  if (!in_range) refuse_component("Repeat interval must be 60..2678400 seconds, or 0 for once.");
  // `action` here is the scheduled target, not the schedule action. Every target other than
  // runner.start must have repeat 0.
  if (action != "runner.start" && repeat != 0) refuse_component("Only explicit AI work can repeat.");
}

// Returns the arguments to store. List and cancel return args unchanged, and the create path
// returns a copy with args and repeat_seconds filled in.
Json check_schedule(std::string_view action, const Json& args) {
  bool keys_ok = false;
  if (action == "schedule.list") {
    keys_ok = args.empty();
  } else if (action == "schedule.cancel") {
    keys_ok = keys_match(args, {"id"});
  } else {
    // Every other schedule action needs action and run_at, and may also carry args and
    // repeat_seconds.
    keys_ok = keys_match(args, {"action", "run_at"}, {"args", "repeat_seconds"});
  }
  if (!keys_ok) refuse_argument("Invalid schedule arguments.");

  if (action == "schedule.list") return args;
  if (action == "schedule.cancel") {
    text_rule(args["id"], "id", 100);
    return args;
  }

  // The target name comes from text_rule's result, so the membership test below runs on the value
  // text_rule accepted.
  const std::string target = text_rule(args["action"], "action", 100);
  text_rule(args["run_at"], "run_at", 100);
  // Only names in SCHEDULABLE_ACTIONS pass, and this is decided before any of the target's own
  // arguments are looked at.
  if (!SCHEDULABLE_ACTIONS.contains(target)) refuse_argument("This action cannot be scheduled.");
  // A missing repeat_seconds means 0, that is, a single run.
  const Json repeat = args.value("repeat_seconds", Json(0));
  check_repeat(target, repeat);
  // A missing args becomes an empty object. A non-object value is kept and refused below, either
  // by the runner check or by validate_action.
  const Json target_args = args.value("args", Json::object());
  if (target == "runner.start") {
    // Short-circuiting keeps keys_match away from non-objects. The runner target needs exactly
    // profile_id and text.
    if (!target_args.is_object() || !keys_match(target_args, {"profile_id", "text"})) {
      refuse_component("Choose a configured runner and explicit work text.");
    }
    runner_identifier(target_args["profile_id"], "profile ID", 64);
    runner_text(target_args["text"], "work text", 10'000);
    // The schedule stores these ASCII-escaped and reads back at most 80,000 characters; text
    // mostly outside the Basic Multilingual Plane can outgrow that, so it is refused now rather
    // than failing at its time.
    JsonWriteOptions escaped;
    escaped.ensure_ascii = true;
    if (dump_json(target_args, escaped).size() > 80'000) {
      refuse_component("Choose a configured runner and explicit work text.");
    }
  } else {
    // A recursive check with the target's own rules, using the default monitor rule; its result is
    // discarded. A target whose family is handled by its own facade would throw std::logic_error
    // here.
    validate_action(Json(target), target_args);
  }
  // The schedule keeps the target's arguments in the caller's form; they are checked again,
  // defaults and all, each time the entry runs.
  Json normalised = args;
  normalised["args"] = target_args;
  normalised["repeat_seconds"] = repeat;
  return normalised;
}

// --- power requests ---

// The power actions' rule is the one the power requests themselves apply, so the broker and
// the component can never disagree about what a valid request is.
Json check_power(std::string_view action, const Json& args) {
  try {
    // The power validator's Json result is returned in place of args.
    return desktop::validate_power_args(std::string(action), args);
  } catch (const desktop::PowerRequestError& error) {
    // A PowerRequestError becomes a 400 carrying the component's message. refuse_component never
    // returns, so no return statement follows the catch. Other exception types pass through
    // unchanged.
    refuse_component(error.message());
  }
}

// --- diagnostics reports ---

void check_diagnostics(const Json& args) {
  // True only when the key is present, holds a string, and that string is in the vocabulary. A
  // missing key therefore fails.
  auto in = [&](std::string_view key, const auto& vocabulary) {
    const Json* value = find_key(args, key);
    return value && value->is_string() &&
           member_of(value->get_ref<const std::string&>(), vocabulary);
  };
  // Works like `in`, but matches one field of each table row, chosen by a pointer to member.
  auto in_reasons = [&](std::string_view key, const auto& rows, auto field) {
    const Json* value = find_key(args, key);
    if (!value || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.*field == text; });
  };
  // stage, status and reason are required, because in and in_reasons fail when the key is absent.
  // action and error_code are checked only when present, and any other key fails. Every value must
  // match a table, so free text cannot pass.
  const bool ok =
      keys_within(args, {"stage", "status", "reason", "action", "error_code"}) &&
      in("stage", diagnostics::STAGES) && in("status", diagnostics::STATUSES) &&
      in_reasons("reason", diagnostics::REASONS, &diagnostics::ReasonRow::code) &&
      (!args.contains("action") || in("action", diagnostics::ACTION_NAMES)) &&
      (!args.contains("error_code") ||
       in_reasons("error_code", diagnostics::ERROR_REASONS,
                  &diagnostics::ErrorReasonRow::error_code));
  if (!ok) refuse_argument("Diagnostics accept known status codes only; no messages or credentials.");
}

// --- window queries and the monitor list ---

void check_window(std::string_view action, const Json& args) {
  // Every key is optional here, so an empty object passes for any window action except
  // window.find.
  if (!keys_within(args, {"app", "title", "monitor_id", "limit"})) {
    refuse_argument("Window queries accept app, title, monitor_id and limit only.");
  }
  if (args.contains("app")) text_rule(args["app"], "app", 200);
  if (args.contains("title")) text_rule(args["title"], "title", 1024);
  if (args.contains("monitor_id")) text_rule(args["monitor_id"], "monitor_id", 200);
  if (args.contains("limit")) integer_rule(args["limit"], "limit", 1, 200);
  // Only window.find needs a filter, and limit on its own does not count as one.
  if (action == "window.find" && !args.contains("app") && !args.contains("title") &&
      !args.contains("monitor_id")) {
    refuse_argument("window.find requires app, title or monitor_id.");
  }
}

void check_monitor_list(const Json& args) {
  // Looked up before the key test. A nullptr only means the key is absent, which is allowed.
  const Json* include_windows = find_key(args, "include_windows");
  if (!keys_within(args, {"include_windows"}) ||
      (include_windows && !include_windows->is_boolean())) {
    refuse_argument("monitor.list accepts only the optional include_windows boolean.");
  }
}

// --- driver count ---

void check_driver_count(std::string_view action, const Json& args) {
  // count is optional for the other driver actions but required for driver.set_count.
  if (!keys_within(args, {"count"}) ||
      (action == "driver.set_count" && !args.contains("count"))) {
    refuse_argument("Only count is accepted for this driver operation.");
  }
  const Json* count = find_key(args, "count");
  if (!count) return;
  constexpr std::string_view kMessage = "가상 모니터 수는 1~4여야 합니다.";
  // Two error codes share one message. A non-integer such as 2.5 or "2" gives INVALID_ARGUMENT,
  // and an integer such as 0 or 5 gives COUNT_OUT_OF_RANGE.
  if (!json_is_integer(*count)) refuse("INVALID_ARGUMENT", kMessage);
  if (!is_int_in(*count, 1, 4)) refuse("COUNT_OUT_OF_RANGE", kMessage);
}

// --- frames ---

void check_frame(std::string_view action, const Json& args) {
  // An unlisted frame action keeps keys_ok false and is refused.
  bool keys_ok = false;
  if (action == "frame.list") {
    keys_ok = args.empty();
  } else if (action == "frame.get" || action == "frame.verify") {
    keys_ok = keys_match(args, {"frame_id"});
  } else if (action == "frame.point") {
    keys_ok = keys_match(args, {"frame_id", "x", "y"}, {"display_width", "display_height"});
  } else if (action == "frame.region") {
    keys_ok = keys_match(args, {"frame_id", "x", "y", "width", "height"},
                         {"display_width", "display_height"});
  } else if (action == "frame.handoff") {
    keys_ok = keys_match(args, {"frame_id", "context"});
  }
  if (!keys_ok) refuse_argument("Invalid frame arguments.");
  if (action == "frame.list") return;

  // Every frame action that reaches this line has frame_id among its required keys, so the lookup
  // always finds it.
  text_rule(args["frame_id"], "frame_id", 100);
  // Absent optional keys are skipped. This loop only demands finite numbers, so negative and
  // fractional values pass it.
  for (std::string_view key : {"x", "y", "width", "height", "display_width", "display_height"}) {
    const Json* value = find_key(args, key);
    if (!value) continue;
    // A big integer beyond the double range converts to an infinity and is refused too.
    const auto number = json_is_number(*value) ? json_as_double(*value) : std::nullopt;
    if (!number || !std::isfinite(*number)) refuse_argument("Coordinates must be finite numbers.");
  }
  if (action != "frame.handoff") return;

  const Json& context = args["context"];
  // context may hold only the three named keys, and any of them may be missing, so an empty object
  // passes.
  if (!context.is_object() || !keys_within(context, {"goal", "task", "next_step"})) {
    refuse_argument("Invalid handoff context.");
  }
  for (const auto& item : context.items()) {
    const Json& note = item.value();
    // The 4096 limit counts bytes, not code points. An embedded NUL byte is refused even though it
    // is valid UTF-8.
    if (!note.is_string() || note.get_ref<const std::string&>().size() > 4096 ||
        note.get_ref<const std::string&>().find('\0') != std::string::npos ||
        !is_valid_utf8(note.get_ref<const std::string&>())) {
      refuse_argument("Handoff notes must be strings up to 4096 UTF-8 bytes.");
    }
  }
}

// --- screen capture with a region ---

void check_capture_region(const Json& args) {
  const Json* region = find_key(args, "region");
  // Order matters: keys_match with region required runs first, so region is never null when it is
  // dereferenced.
  if (!keys_match(args, {"monitor_id", "region"}) || !region->is_object() ||
      !keys_match(*region, {"x", "y", "width", "height"})) {
    refuse_argument("Invalid capture region.");
  }
  text_rule(args["monitor_id"], "monitor_id", 200);
  // x and y start at 0, but width and height start at 1, so an empty region is refused.
  integer_rule((*region)["x"], "x", 0, 100000);
  integer_rule((*region)["y"], "y", 0, 100000);
  integer_rule((*region)["width"], "width", 1, 100000);
  integer_rule((*region)["height"], "height", 1, 100000);
}

// --- the remaining actions ---

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Twelve bare hexadecimal digits, or six pairs each joined by ":" or "-".
bool is_mac_address(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // The twelve-character form must be all hex digits in either case, such as "001A2B3C4D5E".
  if (text.size() == 12) return std::all_of(text.begin(), text.end(), is_hex_digit);
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In the 17-character form, positions 2, 5, 8, 11 and 14 hold separators, as in
    // "00:1A:2B:3C:4D:5E". Every other position must be a hex digit.
    const bool separator_place = i % 3 == 2;
    if (separator_place ? (text[i] != ':' && text[i] != '-') : !is_hex_digit(text[i])) {
      return false;
    }
  }
  return true;
}

// Four dotted decimal octets without leading zeros, or an integer within the 32-bit address
// space; the adapter later insists on the dotted text form.
bool denotes_ipv4(const Json& value) {
  // The integer form is accepted across the whole unsigned 32-bit range, 0 to 4,294,967,295.
  if (json_is_integer(value)) return is_int_in(value, 0, 4'294'967'295LL);
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  int octets = 0;
  std::size_t start = 0;
  while (true) {
    // find returns npos when no dot is left, and min turns that into the end of the text.
    const std::size_t end = std::min(text.find('.', start), text.size());
    const std::string_view octet(text.data() + start, end - start);
    // stoi sees at most three digits, so it cannot overflow. "256" fails the 255 bound and "01"
    // fails the leading-zero rule. An empty octet refuses "1..2.3" and a trailing dot.
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0') ||
        !std::all_of(octet.begin(), octet.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(octet)) > 255) {
      return false;
    }
    ++octets;
    if (end == text.size()) break;
    start = end + 1;
  }
  return octets == 4;
}

void check_exact_keys(std::string_view action, const Json& args) {
  // Exact match only: there are no optional keys, and every listed key is required.
  auto expect = [&](Keys keys) {
    if (!keys_match(args, keys)) refuse_argument("Missing or unexpected action arguments.");
  };
  if (action == "viewer.set_count") {
    expect({"count"});
    integer_rule(args["count"], "count", 1, 4);
  } else if (action == "viewer.focus") {
    expect({"monitor_id"});
    integer_rule(args["monitor_id"], "monitor_id", 1, 4);
  } else if (action == "viewer.set_enabled") {
    expect({"monitor_id", "enabled"});
    integer_rule(args["monitor_id"], "monitor_id", 1, 4);
    if (!args["enabled"].is_boolean()) refuse_argument("enabled must be a boolean.");
  } else if (action == "monitor.enable" || action == "monitor.disable" ||
             action == "screen.capture") {
    expect({"monitor_id"});
    text_rule(args["monitor_id"], "monitor_id", 200);
  } else if (action == "wol.send") {
    expect({"mac", "broadcast", "port"});
    if (!is_mac_address(args["mac"])) refuse_argument("Invalid MAC address.");
    if (!denotes_ipv4(args["broadcast"])) refuse_argument("broadcast must be an IPv4 address.");
    integer_rule(args["port"], "port", 1, 65535);
  } else {
    // system.status, cursor.position, screen.on, screen.off, screen.keep_on, power.sleep,
    // driver.status, driver.uninstall, viewer.unfocus
    expect({});
  }
}

}  // namespace

Json validate_action(const Json& action, const Json& args, const ComponentRule& monitor_rule) {
  // A non-string action and an unknown name both end as invalid_action.
  const ActionEntry* entry =
      action.is_string() ? find_action(action.get_ref<const std::string&>()) : nullptr;
  if (!entry) refuse("invalid_action", "Unknown action.");
  // Checked once here so that every family rule can assume args is an object.
  if (!args.is_object()) refuse_argument("args must be an object.");

  // The name comes from the registry entry rather than from the request.
  const std::string_view name = entry->name;
  switch (entry->family) {
    case ActionFamily::kInput:
      check_input(name, args);
      return args;
    case ActionFamily::kMonitor:
      // When no monitor_rule is supplied, monitor arguments are returned unchecked.
      return monitor_rule ? monitor_rule(name, args) : args;
    case ActionFamily::kDriverMode:
      check_custom_mode(args);
      return args;
    case ActionFamily::kSchedule:
      return check_schedule(name, args);
    case ActionFamily::kPower:
      return check_power(name, args);
    case ActionFamily::kDiagnostics:
      check_diagnostics(args);
      return args;
    case ActionFamily::kWindow:
      check_window(name, args);
      return args;
    case ActionFamily::kMonitorList:
      check_monitor_list(args);
      return args;
    case ActionFamily::kDriverCount:
      check_driver_count(name, args);
      return args;
    case ActionFamily::kFrame:
      check_frame(name, args);
      return args;
    case ActionFamily::kCapture:
      // A capture with region goes to the region rule, which requires both monitor_id and region.
      // Without region, the exact-key rule allows monitor_id alone.
      if (args.contains("region")) {
        check_capture_region(args);
      } else {
        check_exact_keys(name, args);
      }
      return args;
    case ActionFamily::kExactKeys:
      check_exact_keys(name, args);
      return args;
    // These families drop out of the switch to the logic_error below, and so does any family value
    // not listed.
    case ActionFamily::kChat:
    case ActionFamily::kCollaboration:
      break;
  }
  // This is a std::logic_error, not a BrokerError, so it does not surface as a 400 refusal.
  throw std::logic_error("validate_action: " + std::string(name) +
                         " is validated by its own facade");
}

}  // namespace talvex::actions
