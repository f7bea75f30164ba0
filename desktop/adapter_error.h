// The one error the platform adapter and its Windows layer raise toward their callers.
#pragma once

#include "common/errors.h"

namespace talvex::desktop {

class AdapterError : public CodedError {
 public:
  AdapterError(std::string code, std::string message, Json details = nullptr)
      : CodedError(std::move(code), std::move(message), 400, std::move(details)) {}
};

[[noreturn]] inline void invalid_argument(const std::string& message) {
  throw AdapterError("INVALID_ARGUMENT", message);
}

}  // namespace talvex::desktop
