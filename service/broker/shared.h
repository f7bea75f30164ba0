// Small pieces the broker's own source files share; not part of the broker's interface.
#pragma once

#include <optional>
#include <string>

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

// A nullable text column's parameter.
inline SqlValue optional_text(const std::optional<std::string>& value) {
  return value ? SqlValue(*value) : SqlValue(nullptr);
}

}  // namespace talvex::broker_detail
