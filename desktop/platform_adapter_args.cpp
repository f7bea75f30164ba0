// Argument checks of the adapter's actions: everything malformed is refused before any
// native call.
#include <algorithm>
#include <set>
#include <vector>

#include "common/text.h"
#include "desktop/platform_adapter.h"
#include "desktop/power_requests.h"
#include "desktop/png_encoder.h"

namespace talvex::desktop {
namespace {

const std::set<std::string, std::less<>>& action_table() {
  static const std::set<std::string, std::less<>> table = {
      "system.status", "monitor.list",  "window.list",    "window.find",   "cursor.position",
      "screen.capture", "wol.send",     "screen.on",      "power.cancel",  "screen.off",
      "screen.keep_on", "power.sleep",  "power.restart",  "power.shutdown"};
  return table;
}

void exact_keys(const Json& args, std::vector<std::string> expected) {
  std::sort(expected.begin(), expected.end());
  bool ok = args.is_object() && args.size() == expected.size();
  for (const std::string& key : expected) ok = ok && args.contains(key);
  if (ok) return;
  std::string names;
  for (const std::string& key : expected) names += (names.empty() ? "" : ", ") + key;
  invalid_argument("Expected exactly these argument keys: " + (names.empty() ? std::string("none") : names));
}

bool bounded_text(const Json& value, std::size_t maximum) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return is_valid_utf8(text) && !is_blank(text) && code_point_length(text) <= maximum;
}

void check_window_args(const std::string& action, const Json& args) {
  static const std::set<std::string> allowed = {"app", "limit", "title", "monitor_id"};
  bool keys_ok = args.is_object();
  if (keys_ok) {
    for (const auto& [key, value] : args.items()) keys_ok = keys_ok && allowed.contains(key);
  }
  if (!keys_ok) invalid_argument("Window discovery accepts app, title, monitor_id and limit only.");
  for (const char* key : {"app", "title", "monitor_id"}) {
    if (args.contains(key) &&
        !bounded_text(args[key], std::string_view(key) == "title" ? 1024 : 256)) {
      invalid_argument("Window discovery filters must be bounded nonempty strings.");
    }
  }
  if (args.contains("limit")) {
    const Json& limit = args["limit"];
    const auto n = json_as_int64(limit);
    if (!limit.is_number_integer() || !n || *n < 1 || *n > 200) {
      invalid_argument("limit must be an integer from 1 to 200.");
    }
  }
  if (action == "window.find" && !args.contains("app") && !args.contains("title") &&
      !args.contains("monitor_id")) {
    invalid_argument("window.find requires app, title or monitor_id.");
  }
}

}  // namespace

void validate_platform_args(const Json& action, const Json& args) {
  if (!action.is_string() || !action_table().contains(action.get<std::string>())) {
    throw AdapterError("UNKNOWN_ACTION", "Unknown platform action.");
  }
  const std::string name = action.get<std::string>();
  if (name == "screen.capture") {
    if (args.is_object() && args.contains("region")) {
      exact_keys(args, {"monitor_id", "region"});
      if (args["region"].is_null()) invalid_argument("region must be a physical-pixel rectangle.");
      // Against the largest monitor a capture allows, so that a malformed or oversized
      // region fails before any native call.
      capture_region(args["region"], kMaxCaptureSide, kMaxCaptureSide);
    } else {
      exact_keys(args, {"monitor_id"});
    }
    const Json& id = args["monitor_id"];
    if (!id.is_string() || id.get_ref<const std::string&>().empty() ||
        !is_valid_utf8(id.get_ref<const std::string&>()) ||
        code_point_length(id.get_ref<const std::string&>()) > 256) {
      invalid_argument("monitor_id must be a nonempty display ID string.");
    }
  } else if (name == "wol.send") {
    exact_keys(args, {"broadcast", "mac", "port"});
  } else if (name == "power.cancel" || name == "power.restart" || name == "power.shutdown") {
    try {
      validate_power_args(name, args);
    } catch (const PowerRequestError& error) {
      throw AdapterError(error.code(), error.message());
    }
  } else if (name == "window.list" || name == "window.find") {
    check_window_args(name, args);
  } else if (name == "monitor.list") {
    const bool ok = args.is_object() &&
                    (args.empty() || (args.size() == 1 && args.contains("include_windows") &&
                                      args["include_windows"].is_boolean()));
    if (!ok) invalid_argument("monitor.list accepts an optional boolean include_windows.");
  } else {
    exact_keys(args, {});
  }
}

}  // namespace talvex::desktop
