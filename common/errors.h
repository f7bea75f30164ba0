// Error values that cross layers: a component throws, the broker maps, the HTTP layer writes
// the envelope. Every component error carries `code` and `message`; most a status, some a
// `details` record.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "common/json.h"

namespace talvex {

class CodedError : public std::runtime_error {
 public:
  CodedError(std::string code, std::string message, int status = 400, Json details = nullptr)
      : std::runtime_error(message), code_(std::move(code)), message_(std::move(message)),
        status_(status), details_(std::move(details)) {}

  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  int status() const noexcept { return status_; }
  // null when the error has no details record.
  const Json& details() const noexcept { return details_; }

 private:
  std::string code_;
  std::string message_;
  int status_;
  Json details_;
};

// The error of every operation the local API exposes.
class BrokerError : public CodedError {
 public:
  using CodedError::CodedError;
};

}  // namespace talvex
