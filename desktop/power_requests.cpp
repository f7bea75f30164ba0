/*
 * Validates the arguments of power actions and turns power.shutdown, power.restart, power.cancel
 * and power.sleep into calls through platform::PowerApi, mapping failures to coded errors.
 * dispatch always runs validate_power_args before any Windows call, then either aborts a pending
 * shutdown or starts one. suspend holds a ShutdownPrivilegeScope around SetSuspendState; the scope
 * enables the shutdown privilege on the process token and puts back the previous state when it is
 * destroyed. Each API call is preceded by SetLastError(0), so last_error reflects that call alone.
 * Results report that a request was dispatched, never that the state was verified.
 */
#include "desktop/power_requests.h"

#include "common/text.h"
#include "desktop/adapter_error.h"
#include "desktop/native_monitors.h"

namespace talvex::desktop {
namespace {

constexpr std::uint32_t kShutdownReason = 0x80040000;  // PLANNED | MAJOR_APPLICATION
constexpr const char* kDefaultComment = "Talvex 전원 요청";

// Argument faults raise PowerRequestError, while windows_error below raises AdapterError
// PLATFORM_ERROR.
[[noreturn]] void invalid(const char* message) {
  throw PowerRequestError("INVALID_ARGUMENT", message);
}

[[noreturn]] void windows_error(platform::ErrorText& errors, const char* operation,
                                std::uint32_t code) {
  throw AdapterError("PLATFORM_ERROR", windows_error_message(errors, operation, code));
}

// The first table entry with a matching error supplies the code and message. An unlisted error
// gives POWER_NATIVE_ERROR. Every refusal carries the raw error and os_dispatched false.
[[noreturn]] void refusal(std::uint32_t error) {
  struct Entry {
    std::uint32_t error;
    const char* code;
    const char* message;
  };
  static const Entry kRefusals[] = {
      {1271, "POWER_SESSION_LOCKED",
       "잠금 상태에서 Windows가 종료를 거부했습니다. 잠금을 해제하거나, 사용자가 강제 종료를 "
       "허용한 뒤 별도로 요청하세요."},
      {5, "PERMISSION_DENIED", "Windows 전원 작업 권한이 없습니다."},
      {1314, "PERMISSION_DENIED", "Windows 종료 권한이 없습니다."},
      {platform::kErrorShutdownInProgress, "POWER_ALREADY_PENDING",
       "Windows에서 이미 종료 요청을 처리 중입니다. 중복 요청하지 말고 상태 또는 취소를 "
       "확인하세요."},
      {21, "POWER_NOT_READY", "Windows가 현재 종료 요청을 받을 수 없습니다. 실행 상태를 확인하세요."},
  };
  const Json details{{"win32_error", error}, {"os_dispatched", false}};
  for (const Entry& entry : kRefusals) {
    if (entry.error == error) throw PowerRequestError(entry.code, entry.message, details);
  }
  throw PowerRequestError("POWER_NATIVE_ERROR", "Windows 전원 요청이 거부되었습니다.", details);
}

}  // namespace

// args must be an object. For actions other than shutdown and restart, any key fails, so only {}
// passes and {} is returned. Example: power.restart with {"delay_seconds": 30} returns
// delay_seconds 30, force false and the default comment.
Json validate_power_args(const std::string& action, const Json& args) {
  const bool with_options = action == "power.shutdown" || action == "power.restart";
  bool keys_ok = args.is_object();
  if (keys_ok) {
    for (const auto& [key, value] : args.items()) {
      keys_ok = keys_ok && with_options &&
                (key == "force" || key == "comment" || key == "delay_seconds");
    }
  }
  if (!keys_ok) invalid("Unexpected power arguments.");
  if (!with_options) return Json::object();

  const Json delay = args.contains("delay_seconds") ? args["delay_seconds"] : Json(0);
  const Json force = args.contains("force") ? args["force"] : Json(false);
  const auto delay_value = json_as_int64(delay);
  // is_number_integer rejects values such as 30.0, and the range check keeps the delay within
  // 0..3600.
  if (!delay.is_number_integer() || !delay_value || *delay_value < 0 || *delay_value > 3600 ||
      !force.is_boolean()) {
    invalid("delay_seconds must be an integer 0..3600; force must be boolean.");
  }
  const Json comment = args.contains("comment") ? args["comment"] : Json(kDefaultComment);
  if (!comment.is_string()) invalid("comment must be a single line of at most 200 characters.");
  const std::string& text = comment.get_ref<const std::string&>();
  // The strict reader never lets a lone surrogate through, so invalid UTF-8 here means text
  // that cannot be encoded.
  if (!is_valid_utf8(text)) invalid("Invalid comment encoding.");
  const auto code_points = decode_utf8(text);
  // The 200 limit counts code points, not bytes. The cp >= 32 test rejects every control character
  // below space, including newline and tab.
  bool single_line = code_points && code_points->size() <= 200;
  if (single_line) {
    for (char32_t cp : *code_points) single_line = single_line && cp >= 32;
  }
  if (!single_line) invalid("comment must be a single line of at most 200 characters.");
  // The result always holds all three keys, so dispatch can read them without checks.
  Json normalised = Json::object();
  normalised["delay_seconds"] = *delay_value;
  normalised["force"] = force;
  normalised["comment"] = comment;
  return normalised;
}

ShutdownPrivilegeScope::ShutdownPrivilegeScope(platform::PowerApi& api, platform::ErrorText& errors)
    : api_(api) {
  api_.SetLastError(0);
  if (!api_.OpenProcessToken(api_.GetCurrentProcess(),
                             platform::kTokenAdjustPrivileges | platform::kTokenQuery, &token_)) {
    token_ = 0;
    windows_error(errors, "OpenProcessToken", api_.last_error());
  }
  // A constructor that throws never runs the destructor, so this block closes the token itself
  // before rethrowing.
  try {
    platform::TokenPrivilege wanted;
    api_.SetLastError(0);
    if (!api_.LookupPrivilegeValueW(u"SeShutdownPrivilege", &wanted.luid)) {
      windows_error(errors, "LookupPrivilegeValueW", api_.last_error());
    }
    wanted.attributes = platform::kSePrivilegeEnabled;
    api_.SetLastError(0);
    if (!api_.AdjustTokenPrivileges(token_, false, wanted, 1, &previous_, &previous_count_)) {
      windows_error(errors, "AdjustTokenPrivileges", api_.last_error());
    }
    // The call can succeed yet report kErrorNotAllAssigned, which means the privilege was not
    // granted.
    if (api_.last_error() == platform::kErrorNotAllAssigned) {
      throw AdapterError("PERMISSION_DENIED",
                         "The current Windows account does not have the shutdown privilege.");
    }
    // enabled_ is set only after full success, so the destructor restores privileges only when
    // they were changed.
    enabled_ = true;
  } catch (...) {
    api_.CloseHandle(token_);
    throw;
  }
}

// Reapplies the saved previous_ state, ignoring its result, then closes the token.
ShutdownPrivilegeScope::~ShutdownPrivilegeScope() {
  if (enabled_) api_.AdjustTokenPrivileges(token_, false, previous_, previous_count_, nullptr, nullptr);
  api_.CloseHandle(token_);
}

// Validation runs first. Actions such as power.sleep pass it with {} and then reach the
// invalid_argument throw below.
Json dispatch(platform::PowerApi& advapi, const std::string& action, const Json& args) {
  const Json normalised = validate_power_args(action, args);
  if (action == "power.cancel") {
    advapi.SetLastError(0);
    const bool cancelled = advapi.AbortSystemShutdownW();
    std::uint32_t error = 0;
    // kErrorNoShutdownInProgress counts as a normal answer with nothing_pending true; any other
    // error is refused.
    if (!cancelled) {
      error = advapi.last_error();
      if (error != platform::kErrorNoShutdownInProgress) refusal(error);
    }
    return Json{{"action", action},
                {"dispatched", cancelled},
                {"cancelled", cancelled},
                {"nothing_pending", !cancelled},
                {"win32_error", error},
                {"scope", "windows_system_shutdown"},
                {"state_verified", false},
                {"summary_ko", cancelled ? "Windows가 종료 취소를 처리했습니다."
                                         : "Windows에 취소할 종료 요청이 없습니다."}};
  }
  if (action != "power.shutdown" && action != "power.restart") {
    throw std::invalid_argument("dispatch takes power.shutdown, power.restart or power.cancel");
  }
  const std::int64_t delay = normalised["delay_seconds"].get<std::int64_t>();
  const bool force = normalised["force"].get<bool>();
  advapi.SetLastError(0);
  // The restart flag is true only for power.restart, and the delay is also reported as the
  // cancellation window.
  if (!advapi.InitiateSystemShutdownExW(
          platform::utf8_to_utf16(normalised["comment"].get<std::string>()),
          static_cast<std::uint32_t>(delay), force, action == "power.restart", kShutdownReason)) {
    refusal(advapi.last_error());
  }
  return Json{{"action", action},
              {"request_accepted", true},
              {"dispatched", true},
              {"state_verified", false},
              {"delay_seconds", delay},
              {"force", force},
              {"cancellation_window_seconds", delay},
              {"native_api", "InitiateSystemShutdownExW"},
              {"summary_ko", "Windows가 " + std::to_string(delay) +
                                 "초 뒤 전원 요청을 접수했습니다. 강제 종료: " +
                                 (force ? "사용" : "사용 안 함") +
                                 ". 실제 종료 완료는 확인하지 않았습니다."}};
}

Json suspend(platform::PowerApi& api, platform::ErrorText& errors) {
  // The scope stays alive until the function returns or throws, so the privilege is restored after
  // SetSuspendState in both cases.
  ShutdownPrivilegeScope scope(api, errors);
  api.SetLastError(0);
  if (!api.SetSuspendState(false, false, false)) {
    windows_error(errors, "SetSuspendState", api.last_error());
  }
  return Json{{"action", "power.sleep"}, {"dispatched", true}, {"state_verified", false}};
}

}  // namespace talvex::desktop
