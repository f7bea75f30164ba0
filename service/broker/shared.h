// Small pieces the broker's own source files share; not part of the broker's interface.
#pragma once

#include <optional>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "common/sqlite.h"

namespace talvex::broker_detail {

// A failed response: status "failed", the request id and the error's code and message, with
// `details` when it is an object.
inline Json failed_response(const std::string& request_id, const std::string& code, const std::string& message,
                            const Json& details = nullptr) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  if (details.is_object()) error["details"] = details;
  Json response = Json::object();
  response["status"] = "failed";
  response["request_id"] = request_id;
  response["error"] = std::move(error);
  return response;
}

// `object[key]`, or null when `object` is no object or lacks the key.
inline const Json& member(const Json& object, const char* key) {
  static const Json null_value = nullptr;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

inline BrokerError invalid(const std::string& message) { return BrokerError("invalid_argument", message, 400); }

inline bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// The viewer layout before the operator stored one.
inline Json default_viewer() {
  return {{"count", 4}, {"demo", true}, {"enabled", {true, true, true, true}}, {"focused", nullptr}};
}

// A nullable text column's parameter.
inline SqlValue optional_text(const std::optional<std::string>& value) {
  return value ? SqlValue(*value) : SqlValue(nullptr);
}

}  // namespace talvex::broker_detail
