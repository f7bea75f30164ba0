// The system power requests: the argument rule of the power actions, the shutdown privilege
// scope, sleep, and the Windows shutdown, restart and cancel requests.
#pragma once

#include <memory>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "platform/display.h"
#include "platform/system_power.h"

namespace talvex::desktop {

class PowerRequestError : public CodedError {
 public:
  PowerRequestError(std::string code, std::string message, Json details = nullptr)
      : CodedError(std::move(code), std::move(message), 400, std::move(details)) {}
};

// The normalised power arguments: {delay_seconds, force, comment} for power.shutdown and
// power.restart, an empty object for every other action; PowerRequestError INVALID_ARGUMENT.
Json validate_power_args(const std::string& action, const Json& args);

// A scope in which the process token holds SeShutdownPrivilege enabled; the previous state is
// restored and the token closed when it ends. AdapterError PERMISSION_DENIED when the account
// lacks the privilege, PLATFORM_ERROR naming the failed call otherwise.
class ShutdownPrivilegeScope {
 public:
  ShutdownPrivilegeScope(platform::PowerApi& api, platform::ErrorText& errors);
  ~ShutdownPrivilegeScope();
  ShutdownPrivilegeScope(const ShutdownPrivilegeScope&) = delete;
  ShutdownPrivilegeScope& operator=(const ShutdownPrivilegeScope&) = delete;

 private:
  platform::PowerApi& api_;
  platform::Handle token_ = 0;
  bool enabled_ = false;
  platform::TokenPrivilege previous_;
  std::uint32_t previous_count_ = 0;
};

// power.shutdown, power.restart or power.cancel: the shutdown request record or the cancel
// record; PowerRequestError for a Windows refusal. Called inside the privilege scope, one
// request at a time.
Json dispatch(platform::PowerApi& advapi, const std::string& action, const Json& args);

// SetSuspendState(false, false, false) inside the privilege scope; the sleep record.
Json suspend(platform::PowerApi& api, platform::ErrorText& errors);

}  // namespace talvex::desktop
