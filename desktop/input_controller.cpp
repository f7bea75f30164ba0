#include "desktop/input_controller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "common/crypto.h"
#include "common/text.h"

namespace talvex::desktop {
namespace {

constexpr std::size_t kTextMaximum = 200;

const char* const kInvalid = "INPUT_INVALID_ARGUMENT";

struct KeyEntry {
  const char* name;
  std::uint16_t code;
};

// Modifiers first, in the order they go down.
constexpr std::array<KeyEntry, 4> kModifiers{{{"CTRL", 17}, {"SHIFT", 16}, {"ALT", 18}, {"WIN", 91}}};

const std::map<std::string, std::uint16_t>& key_codes() {
  static const std::map<std::string, std::uint16_t> codes = [] {
    std::map<std::string, std::uint16_t> m;
    for (const KeyEntry& k : kModifiers) m[k.name] = k.code;
    const std::pair<const char*, std::uint16_t> named[] = {
        {"ENTER", 13}, {"ESC", 27},    {"TAB", 9},       {"BACKSPACE", 8}, {"DELETE", 46},
        {"INSERT", 45}, {"HOME", 36},  {"END", 35},      {"PAGEUP", 33},   {"PAGEDOWN", 34},
        {"LEFT", 37},  {"RIGHT", 39},  {"UP", 38},       {"DOWN", 40},     {"SPACE", 32}};
    for (const auto& [name, code] : named) m[name] = code;
    for (char c = 'A'; c <= 'Z'; ++c) m[std::string(1, c)] = static_cast<std::uint16_t>(c);
    for (char c = '0'; c <= '9'; ++c) m[std::string(1, c)] = static_cast<std::uint16_t>(c);
    for (int f = 1; f <= 12; ++f) m["F" + std::to_string(f)] = static_cast<std::uint16_t>(111 + f);
    return m;
  }();
  return codes;
}

struct ActionSchema {
  std::vector<std::string> required;
  std::vector<std::string> optional;
};

const std::vector<std::pair<std::string, ActionSchema>>& schemas() {
  static const std::vector<std::pair<std::string, ActionSchema>> table = {
      {"input.acquire", {{"task_id", "hwnd", "frame_id"}, {"ttl_seconds"}}},
      {"input.release", {{"lease_id"}, {}}},
      {"input.status", {{}, {}}},
      {"input.stop", {{}, {}}},
      {"input.move", {{"lease_id", "frame_id", "x", "y"}, {}}},
      {"input.click", {{"lease_id", "frame_id", "x", "y"}, {"button", "count"}}},
      {"input.scroll", {{"lease_id", "frame_id", "x", "y"}, {"delta_x", "delta_y"}}},
      {"input.type", {{"lease_id", "frame_id", "text"}, {}}},
      {"input.press", {{"lease_id", "frame_id", "keys"}, {}}},
  };
  return table;
}

[[noreturn]] void invalid(const std::string& message) { throw InputControlError(kInvalid, message); }

std::string text_check(const Json& value, const std::string& name) {
  if (!value.is_string()) {
    invalid(name + " must be a nonempty string of at most " + std::to_string(kTextMaximum) +
            " characters.");
  }
  const std::string& text = value.get_ref<const std::string&>();
  if (!is_valid_utf8(text) || is_blank(text) || code_point_length(text) > kTextMaximum) {
    invalid(name + " must be a nonempty string of at most " + std::to_string(kTextMaximum) +
            " characters.");
  }
  return text;
}

std::int64_t integer_check(const Json& value, const std::string& name, std::int64_t low,
                           std::int64_t high) {
  const auto n = json_as_int64(value);
  if (!value.is_number_integer() || !n || *n < low || *n > high) {
    invalid(name + " must be an integer between " + std::to_string(low) + " and " +
            std::to_string(high) + ".");
  }
  return *n;
}

// A window handle: 1 to 2^64 - 1.
Json hwnd_check(const Json& value) {
  bool ok = false;
  if (value.is_number_unsigned()) {
    ok = value.get<std::uint64_t>() >= 1;
  } else if (value.is_number_integer()) {
    ok = value.get<std::int64_t>() >= 1;
  }
  if (!ok) invalid("hwnd must be an integer between 1 and 18446744073709551615.");
  return value;
}

void number_check(const Json& value, const std::string& name) {
  if (!json_is_number(value)) invalid(name + " must be a finite number.");
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    invalid(name + " must be a finite number.");
  }
}

bool is_nonnegative_integer(const Json& value) {
  if (!json_is_integer(value)) return false;
  if (value.is_number_unsigned()) return true;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 0;
  const auto& digits = value.get_binary();  // a big integer: its decimal digits
  return digits.empty() || digits.front() != '-';
}

bool is_positive_integer(const Json& value) {
  if (!is_nonnegative_integer(value)) return false;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() > 0;
  return true;  // big integers are far beyond zero
}

bool is_true(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

Json member(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? Json(nullptr) : *it;
}

bool fits_int32(const Json& value) {
  const auto n = json_as_int64(value);
  return value.is_number_integer() && n && *n >= std::numeric_limits<std::int32_t>::min() &&
         *n <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

// --- events ---

InputEvent InputEvent::move_to(std::int64_t x, std::int64_t y) {
  InputEvent e;
  e.kind = Kind::move;
  e.x = x;
  e.y = y;
  return e;
}

InputEvent InputEvent::button(std::string name, bool up) {
  InputEvent e;
  e.kind = Kind::button;
  e.name = std::move(name);
  e.up = up;
  return e;
}

InputEvent InputEvent::wheel(bool horizontal, std::int32_t delta) {
  InputEvent e;
  e.kind = Kind::wheel;
  e.horizontal = horizontal;
  e.delta = delta;
  return e;
}

InputEvent InputEvent::key(std::string name, bool up) {
  InputEvent e;
  e.kind = Kind::key;
  e.name = std::move(name);
  e.up = up;
  return e;
}

InputEvent InputEvent::unicode(char16_t scan, bool up) {
  InputEvent e;
  e.kind = Kind::unicode;
  e.scan = scan;
  e.up = up;
  return e;
}

std::string InputEvent::identity() const {
  switch (kind) {
    case Kind::button:
      return "button:" + name;
    case Kind::key:
      return "key:" + name;
    case Kind::unicode:
      return "unicode:" + std::to_string(static_cast<unsigned>(scan));
    default:
      return {};
  }
}

Json InputEvent::to_json() const {
  switch (kind) {
    case Kind::move:
      return Json{{"kind", "move"}, {"x", x}, {"y", y}};
    case Kind::button:
      return Json{{"kind", "button"}, {"button", name}, {"up", up}};
    case Kind::wheel:
      return Json{{"kind", "wheel"}, {"horizontal", horizontal}, {"delta", delta}};
    case Kind::key:
      return Json{{"kind", "key"}, {"key", name}, {"up", up}};
    case Kind::unicode:
      return Json{{"kind", "unicode"}, {"scan", static_cast<unsigned>(scan)}, {"up", up}};
  }
  return nullptr;
}

std::optional<std::uint16_t> key_code(const std::string& name) {
  const auto& codes = key_codes();
  auto it = codes.find(name);
  if (it == codes.end()) return std::nullopt;
  return it->second;
}

bool is_modifier_key(const std::string& name) {
  return std::any_of(kModifiers.begin(), kModifiers.end(),
                     [&](const KeyEntry& k) { return name == k.name; });
}

bool is_extended_key(const std::string& name) {
  static const std::set<std::string> extended = {"UP",     "DOWN",     "LEFT",   "RIGHT",
                                                 "HOME",   "END",      "PAGEUP", "PAGEDOWN",
                                                 "INSERT", "DELETE",   "WIN"};
  return extended.count(name) != 0;
}

// --- controller ---

InputController::InputController(FrameCheck frame_check, PointMapper point, ContextReader context,
                                 std::shared_ptr<InputNative> native, std::shared_ptr<Clock> clock)
    : frame_check_(std::move(frame_check)), point_(std::move(point)), context_(std::move(context)),
      native_(std::move(native)), clock_(std::move(clock)) {
  if (!frame_check_ || !point_ || !context_ || !native_ || !clock_) {
    throw std::invalid_argument("the input controller needs its callbacks, native back end and clock");
  }
}

const std::vector<std::string>& InputController::actions() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, schema] : schemas()) out.push_back(name);
    return out;
  }();
  return names;
}

Json InputController::argument_schemas() {
  const Json pointed = Json::array({"lease_id", "frame_id", "x", "y"});
  return Json{
      {"input.acquire",
       {{"required", Json::array({"task_id", "hwnd", "frame_id"})},
        {"ttl_seconds", "integer 1..30; default 15"}}},
      {"input.release", {{"required", Json::array({"lease_id"})}}},
      {"input.status", Json::object()},
      {"input.stop", Json::object()},
      {"input.move", {{"required", pointed}}},
      {"input.click",
       {{"required", pointed},
        {"button", "left|right|middle; default left"},
        {"count", "1|2; default 1"}}},
      {"input.scroll",
       {{"required", pointed},
        {"delta_x", "integer -10..10 wheel steps; default 0"},
        {"delta_y", "integer -10..10 wheel steps; default 0"}}},
      {"input.type",
       {{"required", Json::array({"lease_id", "frame_id", "text"})}, {"text_limit", kTextLimit}}},
      {"input.press",
       {{"required", Json::array({"lease_id", "frame_id", "keys"})},
        {"keys", "1..4 distinct key names; modifiers plus exactly one ordinary key"}}},
  };
}

bool InputController::drop() {
  lease_.reset();
  bool complete = false;
  try {
    complete = native_->release_all();
  } catch (const std::exception&) {
    // A failed release is what cleanup_pending records; the next drop tries again.
    complete = false;
  }
  cleanup_pending_ = !complete;
  return complete;
}

void InputController::deny(const std::string& code, const std::string& message) {
  const bool complete = drop();
  throw InputControlError(code, message, Json{{"lease_active", false}, {"cleanup_complete", complete}});
}

Json InputController::read_context() {
  Json context;
  try {
    context = context_();
  } catch (const std::exception&) {
    deny("INPUT_CONTEXT_UNAVAILABLE", "The current desktop context could not be verified.");
  }
  const bool usable = [&] {
    if (!context.is_object() || !is_true(context, "allowed")) return false;
    if (!is_positive_integer(member(context, "foreground_hwnd"))) return false;
    const Json session = member(context, "session_id");
    const bool session_ok = json_is_integer(session) ||
                            (session.is_string() && !session.get_ref<const std::string&>().empty());
    if (!session_ok) return false;
    const Json topology = member(context, "topology_hash");
    if (!topology.is_string() || topology.get_ref<const std::string&>().empty()) return false;
    return is_nonnegative_integer(member(context, "last_input_tick"));
  }();
  if (!usable) {
    deny("INPUT_CONTEXT_UNAVAILABLE",
         "An unlocked interactive desktop and current input context are required.");
  }
  return context;
}

void InputController::check_frame(const std::string& frame_id, const std::string& actor_id) {
  Json answer;
  try {
    answer = frame_check_(frame_id, actor_id);
  } catch (const std::exception&) {
    deny("INPUT_FRAME_INVALID", "A fresh frame from the current desktop is required.");
  }
  if (!answer.is_object() || !is_true(answer, "valid")) {
    deny("INPUT_FRAME_INVALID", "The frame is stale or its display context is unavailable.");
  }
}

bool InputController::lease_expired() const {
  return lease_ && clock_->monotonic() >= lease_->expires_at;
}

void InputController::guard(const Json& context) {
  if (lease_expired()) {
    deny("INPUT_LEASE_EXPIRED", "The input lease expired; acquire a new lease explicitly.");
  }
  if (member(context, "foreground_hwnd") != lease_->hwnd ||
      member(context, "session_id") != lease_->session_id ||
      member(context, "topology_hash") != lease_->topology_hash) {
    deny("INPUT_CONTEXT_CHANGED", "The target window, session or display arrangement changed.");
  }
  if (member(context, "foreground_pid") != lease_->foreground_pid ||
      member(context, "foreground_rect") != lease_->foreground_rect) {
    deny("INPUT_CONTEXT_CHANGED", "The target window identity or bounds changed.");
  }
  if (member(context, "last_input_tick") != lease_->last_input_tick) {
    deny("INPUT_USER_INTERRUPTED", "New input was observed; the input lease was released.");
  }
}

Json InputController::execute(const std::string& actor_id, const std::string& action,
                              const Json& args) {
  text_check(Json(actor_id), "actor_id");
  const auto& table = schemas();
  const auto schema = std::find_if(table.begin(), table.end(),
                                   [&](const auto& entry) { return entry.first == action; });
  if (schema == table.end() || !args.is_object()) invalid("Unknown input action or invalid arguments.");
  const ActionSchema& keys = schema->second;
  const bool complete =
      std::all_of(keys.required.begin(), keys.required.end(),
                  [&](const std::string& k) { return args.contains(k); });
  const bool known = std::all_of(args.items().begin(), args.items().end(), [&](const auto& item) {
    const std::string& k = item.key();
    return std::find(keys.required.begin(), keys.required.end(), k) != keys.required.end() ||
           std::find(keys.optional.begin(), keys.optional.end(), k) != keys.optional.end();
  });
  if (!complete || !known) invalid("Input arguments do not match the action schema.");

  std::lock_guard lock(mutex_);
  if (action == "input.stop") {
    const bool cleaned = drop();
    return Json{{"stopped", true}, {"lease_active", false}, {"cleanup_complete", cleaned}};
  }
  if (lease_expired()) drop();

  if (action == "input.status") {
    const bool owned = lease_ && lease_->actor_id == actor_id;
    Json answer{{"active", lease_.has_value()}, {"owned", owned}, {"cleanup_pending", cleanup_pending_}};
    if (owned) {
      answer["lease_id"] = lease_->lease_id;
      answer["task_id"] = lease_->task_id;
      answer["hwnd"] = lease_->hwnd;
      answer["remaining_seconds"] = std::max(0.0, lease_->expires_at - clock_->monotonic());
    }
    return answer;
  }
  if (action == "input.acquire") return acquire(actor_id, args);

  const std::string lease_id = text_check(args["lease_id"], "lease_id");
  if (!lease_ || lease_->actor_id != actor_id || !constant_time_equal(lease_->lease_id, lease_id)) {
    throw InputControlError("INPUT_LEASE_REQUIRED",
                            "An active input lease owned by this actor is required.");
  }
  if (action == "input.release") {
    const bool cleaned = drop();
    return Json{{"released", true}, {"lease_active", false}, {"cleanup_complete", cleaned}};
  }
  return inject(actor_id, action, args);
}

Json InputController::acquire(const std::string& actor_id, const Json& args) {
  if (cleanup_pending_) {
    throw InputControlError("INPUT_CLEANUP_REQUIRED",
                            "Input cleanup is incomplete. Use input.stop before acquiring another lease.");
  }
  if (lease_) throw InputControlError("INPUT_BUSY", "Another input lease is active.");
  const std::string task_id = text_check(args["task_id"], "task_id");
  const Json hwnd = hwnd_check(args["hwnd"]);
  const std::string frame_id = text_check(args["frame_id"], "frame_id");
  const std::int64_t ttl = args.contains("ttl_seconds")
                               ? integer_check(args["ttl_seconds"], "ttl_seconds", 1, kMaxTtlSeconds)
                               : kDefaultTtlSeconds;
  check_frame(frame_id, actor_id);
  const Json context = read_context();
  if (member(context, "foreground_hwnd") != hwnd) {
    throw InputControlError("INPUT_FOCUS_MISMATCH",
                            "The requested window is not the current foreground window.");
  }
  Lease lease;
  lease.lease_id = new_url_safe_id32();
  lease.actor_id = actor_id;
  lease.task_id = task_id;
  lease.hwnd = hwnd;
  lease.session_id = member(context, "session_id");
  lease.topology_hash = member(context, "topology_hash");
  lease.last_input_tick = member(context, "last_input_tick");
  lease.expires_at = clock_->monotonic() + static_cast<double>(ttl);
  lease.foreground_pid = member(context, "foreground_pid");
  lease.foreground_rect = member(context, "foreground_rect");
  lease_ = std::move(lease);
  return Json{{"lease_id", lease_->lease_id},
              {"task_id", task_id},
              {"hwnd", hwnd},
              {"ttl_seconds", ttl},
              {"lease_active", true}};
}

InputEvent InputController::mapped_move(const std::string& actor_id, const std::string& frame_id,
                                        const Json& args) {
  number_check(args["x"], "x");
  number_check(args["y"], "y");
  Json mapped;
  bool ok = false;
  try {
    mapped = point_(frame_id, args["x"], args["y"], actor_id);
    ok = mapped.is_object() && fits_int32(member(mapped, "desktop_x")) &&
         fits_int32(member(mapped, "desktop_y"));
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) deny("INPUT_POINT_INVALID", "The point could not be mapped to the current frame.");
  return InputEvent::move_to(*json_as_int64(mapped["desktop_x"]), *json_as_int64(mapped["desktop_y"]));
}

std::vector<InputEvent> InputController::build_events(const std::string& actor_id,
                                                      const std::string& action,
                                                      const std::string& frame_id,
                                                      const Json& args) {
  std::vector<InputEvent> events;
  if (action == "input.move" || action == "input.click" || action == "input.scroll") {
    events.push_back(mapped_move(actor_id, frame_id, args));
  }
  if (action == "input.click") {
    const std::int64_t count = args.contains("count") ? integer_check(args["count"], "count", 1, 2) : 1;
    const Json button = args.contains("button") ? args["button"] : Json("left");
    if (!button.is_string() || (button != "left" && button != "right" && button != "middle")) {
      invalid("Only left, right and middle mouse buttons are supported.");
    }
    for (std::int64_t i = 0; i < count; ++i) {
      events.push_back(InputEvent::button(button.get<std::string>(), false));
      events.push_back(InputEvent::button(button.get<std::string>(), true));
    }
  } else if (action == "input.scroll") {
    const std::int64_t dx = args.contains("delta_x") ? integer_check(args["delta_x"], "delta_x", -10, 10) : 0;
    const std::int64_t dy = args.contains("delta_y") ? integer_check(args["delta_y"], "delta_y", -10, 10) : 0;
    if (dx == 0 && dy == 0) invalid("At least one wheel step is required.");
    if (dy != 0) events.push_back(InputEvent::wheel(false, static_cast<std::int32_t>(dy * 120)));
    if (dx != 0) events.push_back(InputEvent::wheel(true, static_cast<std::int32_t>(dx * 120)));
  } else if (action == "input.type") {
    const Json& text = args["text"];
    std::optional<std::u32string> points;
    if (text.is_string()) points = decode_utf8(text.get_ref<const std::string&>());
    const bool ok = points && !points->empty() && points->size() <= kTextLimit &&
                    std::none_of(points->begin(), points->end(), [](char32_t cp) {
                      return cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF);
                    });
    if (!ok) invalid("Text must contain 1..2000 Unicode characters without NUL or unpaired surrogates.");
    for (char32_t cp : *points) {
      std::array<char16_t, 2> units{};
      std::size_t n = 1;
      if (cp >= 0x10000) {
        units = {static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)),
                 static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))};
        n = 2;
      } else {
        units[0] = static_cast<char16_t>(cp);
      }
      for (std::size_t i = 0; i < n; ++i) {
        events.push_back(InputEvent::unicode(units[i], false));
        events.push_back(InputEvent::unicode(units[i], true));
      }
    }
  } else if (action == "input.press") {
    const Json& keys = args["keys"];
    std::vector<std::string> names;
    bool ok = keys.is_array() && !keys.empty() && keys.size() <= 4;
    for (std::size_t i = 0; ok && i < keys.size(); ++i) {
      ok = keys[i].is_string() && key_code(keys[i].get<std::string>()).has_value();
      if (ok) names.push_back(keys[i].get<std::string>());
    }
    if (ok) {
      std::set<std::string> distinct(names.begin(), names.end());
      const auto ordinary = std::count_if(names.begin(), names.end(),
                                          [](const std::string& n) { return !is_modifier_key(n); });
      ok = distinct.size() == names.size() && ordinary == 1;
    }
    if (!ok) invalid("Use allowed key names with modifiers and exactly one ordinary key.");
    const auto has = [&](const char* name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    if ((has("ALT") && has("CTRL") && has("DELETE")) || (has("WIN") && has("L"))) {
      throw InputControlError("INPUT_UNSUPPORTED_CHORD",
                              "Secure-attention and Windows-lock shortcuts are not supported.");
    }
    std::vector<std::string> order;
    for (const KeyEntry& k : kModifiers) {
      if (has(k.name)) order.push_back(k.name);
    }
    for (const std::string& n : names) {
      if (!is_modifier_key(n)) order.push_back(n);
    }
    for (const std::string& n : order) events.push_back(InputEvent::key(n, false));
    for (auto it = order.rbegin(); it != order.rend(); ++it) events.push_back(InputEvent::key(*it, true));
  }
  return events;
}

Json InputController::inject(const std::string& actor_id, const std::string& action, const Json& args) {
  const std::string frame_id = text_check(args["frame_id"], "frame_id");
  guard(read_context());
  check_frame(frame_id, actor_id);
  const std::vector<InputEvent> events = build_events(actor_id, action, frame_id, args);
  guard(read_context());

  const auto requested = static_cast<std::int64_t>(events.size());
  std::optional<std::int64_t> sent;
  try {
    sent = native_->send(events);
  } catch (const std::exception&) {
    sent.reset();
  }
  if (!sent || *sent != requested) {
    const bool complete = drop();
    const Json reported = sent && *sent >= 0 && *sent <= requested ? Json(*sent) : Json(nullptr);
    throw InputControlError("INPUT_DELIVERY_UNCERTAIN",
                            "Input delivery was not fully confirmed. Do not automatically repeat this action.",
                            Json{{"input_events_requested", requested},
                                 {"input_events_sent", reported},
                                 {"target_effect_verified", false},
                                 {"automatic_retry_allowed", false},
                                 {"lease_active", false},
                                 {"cleanup_complete", complete}});
  }

  // The input is out: from here on a failed check only ends the lease, it never turns the
  // dispatched action into an error.
  const std::string dispatched_lease = lease_->lease_id;
  bool verified = true;
  try {
    const Json after = read_context();
    const bool same =
        member(after, "foreground_hwnd") == lease_->hwnd &&
        member(after, "session_id") == lease_->session_id &&
        member(after, "topology_hash") == lease_->topology_hash &&
        member(after, "foreground_pid") == lease_->foreground_pid &&
        member(after, "foreground_rect") == lease_->foreground_rect;
    if (!same) {
      drop();
      verified = false;
    } else if (lease_expired()) {
      drop();
    } else {
      // Our own input is the new baseline for noticing the user's.
      lease_->last_input_tick = member(after, "last_input_tick");
    }
  } catch (const InputControlError&) {
    verified = false;  // read_context already ended the lease
  }
  return Json{{"dispatched", true},
              {"input_events_requested", requested},
              {"input_events_sent", *sent},
              {"target_effect_verified", false},
              {"automatic_retry_allowed", false},
              {"lease_active", lease_.has_value() && lease_->lease_id == dispatched_lease},
              {"post_context_verified", verified}};
}

bool InputController::release_actor(const std::string& actor_id) {
  std::lock_guard lock(mutex_);
  if (!lease_ || lease_->actor_id != actor_id) return true;
  return drop();
}

bool InputController::release_task(const std::string& actor_id, const std::string& task_id) {
  std::lock_guard lock(mutex_);
  if (!lease_ || lease_->actor_id != actor_id || lease_->task_id != task_id) return true;
  return drop();
}

}  // namespace talvex::desktop
