/*
 * Runs the power request functions against a simulated PC and checks both the records they return
 * and the native calls written to the simulation's journal. Rig bundles the in-memory PC state, a
 * manual clock, the simulated power API and the error text, and gives faults, requests and journal
 * lookups. The tests cover argument normalisation, the shutdown, restart and cancel records and
 * their sent parameters, how Windows errors map to codes, how the privilege scope enables,
 * restores and closes on each path, sleep, and a pending shutdown that expires. Most tests end by
 * checking that no token is left open.
 */
#include "desktop/power_requests.h"

#include <gtest/gtest.h>

#include "desktop/adapter_error.h"
#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_system_power.h"

namespace talvex::desktop {
namespace {

using sim::SimulatedPc;

// Each test or loop pass builds a fresh Rig, so faults, pending shutdowns and journal entries
// never carry over from one case to the next.
struct Rig {
  std::shared_ptr<SimulatedPc> pc = SimulatedPc::in_memory();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  sim::SimulatedPowerApi api{pc, clock};
  std::shared_ptr<platform::ErrorText> errors = sim::simulated_display_services(pc).errors;

  // Adds a fault to the simulated PC state so that the named native call fails with the given
  // Windows error number; the tests then check the code and message that result.
  void fault(const char* call, std::uint32_t error) {
    pc->update([&](Json& s) {
      s["faults"].push_back(Json{{"call", call}, {"at", 1}, {"error", error}, {"times", 1}, {"seen", 0}});
    });
  }
  // Enters the privilege scope the way the production path does, then dispatches inside it, so the
  // scope's destructor closes the token even when dispatch throws.
  Json request(const std::string& action, const Json& args = Json::object()) {
    ShutdownPrivilegeScope scope(api, *errors);
    return dispatch(api, action, args);
  }
  // The names of all journaled calls in order, used to assert an exact call sequence.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const Json& e : pc->journal_entries()) out.push_back(e["call"].get<std::string>());
    return out;
  }
  // Keeps overwriting with each match, so it returns the most recent entry for the call, or a null
  // Json if the call never happened.
  Json last(const char* call) {
    Json found;
    for (const Json& e : pc->journal_entries()) {
      if (e["call"] == call) found = e;
    }
    return found;
  }
};

// Returns the code, message and details of the expected error type; when nothing is thrown it
// returns a "no failure" tuple so EXPECT_EQ prints a readable mismatch. Any other exception type
// propagates and fails the test.
template <typename Error>
std::tuple<std::string, std::string, Json> failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return {error.code(), error.message(), error.details()};
  }
  return {"no failure", "", nullptr};
}

TEST(PowerArguments, NormalisesOrRefuses) {
  const std::string range = "delay_seconds must be an integer 0..3600; force must be boolean.";
  const std::string line = "comment must be a single line of at most 200 characters.";
  const std::string unexpected = "Unexpected power arguments.";
  struct Case {
    const char* action;
    Json args;
    std::string message;
  };
  // A wrong type shares the range message with an out-of-range value: 1.5 or true for
  // delay_seconds, or 1 for force. Keys that are not allowed for the action, and arguments that
  // are not an object, give the unexpected-arguments message.
  const Case refused[] = {
      {"power.shutdown", Json{{"delay_seconds", 3601}}, range},
      {"power.shutdown", Json{{"delay_seconds", -1}}, range},
      {"power.shutdown", Json{{"delay_seconds", 1.5}}, range},
      {"power.restart", Json{{"delay_seconds", true}}, range},
      {"power.restart", Json{{"force", 1}}, range},
      {"power.shutdown", Json{{"comment", std::string(201, 'c')}}, line},
      {"power.shutdown", Json{{"comment", "two\nlines"}}, line},
      {"power.shutdown", Json{{"comment", 5}}, line},
      {"power.shutdown", Json{{"comment", std::string("\xed\xa0\x80")}}, "Invalid comment encoding."},
      {"power.shutdown", Json{{"reason", 1}}, unexpected},
      {"power.sleep", Json{{"force", false}}, unexpected},
      {"power.cancel", Json{{"delay_seconds", 0}}, unexpected},
      {"power.shutdown", Json::array(), unexpected},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(failure<PowerRequestError>([&] { validate_power_args(c.action, c.args); }),
              std::make_tuple(std::string("INVALID_ARGUMENT"), c.message, Json(nullptr)))
        << c.action << " " << c.args;
  }
  // The top of the range is accepted, and a non-ASCII comment comes back unchanged.
  EXPECT_EQ(validate_power_args("power.restart", Json{{"delay_seconds", 3600}, {"force", true}, {"comment", "한국어 설명"}}),
            (Json{{"delay_seconds", 3600}, {"force", true}, {"comment", "한국어 설명"}}));
  // 200 Hangul syllables take 600 UTF-8 bytes and are still accepted, so the 200 limit counts
  // characters, not bytes.
  std::string hangul;
  for (int i = 0; i < 200; ++i) hangul += "가";
  EXPECT_NO_THROW(validate_power_args("power.shutdown", Json{{"comment", hangul}}));
  EXPECT_EQ(validate_power_args("power.cancel", Json::object()), Json::object());
}

TEST(PowerRequests, ShutdownIsSentWithItsArgumentsAndADuplicateIsRefusedWhilePending) {
  Rig rig;
  const Json record = rig.request("power.shutdown", Json{{"delay_seconds", 60}, {"force", true}, {"comment", "점검"}});
  EXPECT_EQ(record, (Json{{"action", "power.shutdown"},
                          {"request_accepted", true},
                          {"dispatched", true},
                          {"state_verified", false},
                          {"delay_seconds", 60},
                          {"force", true},
                          {"cancellation_window_seconds", 60},
                          {"native_api", "InitiateSystemShutdownExW"},
                          {"summary_ko", "Windows가 60초 뒤 전원 요청을 접수했습니다. 강제 종료: 사용. 실제 종료 완료는 확인하지 않았습니다."}}));
  // The journal holds the parameters exactly as sent: the comment becomes message, delay_seconds
  // becomes timeout, and reboot is false for a shutdown.
  const Json sent = rig.last("InitiateSystemShutdownExW");
  EXPECT_EQ(sent["message"], "점검");
  EXPECT_EQ(sent["timeout"], 60);
  EXPECT_EQ(sent["force"], true);
  EXPECT_EQ(sent["reboot"], false);
  EXPECT_EQ(sent["reason"], 0x80040000u);

  // While the first shutdown is pending, even a different action is refused with Windows error
  // 1115 and os_dispatched false.
  EXPECT_EQ(failure<PowerRequestError>([&] { rig.request("power.restart"); }),
            std::make_tuple(std::string("POWER_ALREADY_PENDING"),
                            std::string("Windows에서 이미 종료 요청을 처리 중입니다. 중복 요청하지 말고 상태 또는 취소를 확인하세요."),
                            Json{{"win32_error", 1115}, {"os_dispatched", false}}));

  // The first cancel clears the pending shutdown and reports win32_error 0.
  Json cancel = rig.request("power.cancel");
  EXPECT_EQ(cancel["cancelled"], true);
  EXPECT_EQ(cancel["dispatched"], true);
  EXPECT_EQ(cancel["nothing_pending"], false);
  EXPECT_EQ(cancel["win32_error"], 0);
  EXPECT_EQ(cancel["summary_ko"], "Windows가 종료 취소를 처리했습니다.");
  // With nothing pending, Windows error 1116 becomes a normal record with nothing_pending true
  // rather than a thrown error.
  cancel = rig.request("power.cancel");
  EXPECT_EQ(cancel, (Json{{"action", "power.cancel"},
                          {"dispatched", false},
                          {"cancelled", false},
                          {"nothing_pending", true},
                          {"win32_error", 1116},
                          {"scope", "windows_system_shutdown"},
                          {"state_verified", false},
                          {"summary_ko", "Windows에 취소할 종료 요청이 없습니다."}}));

  // A restart without arguments: immediate, unforced, the default comment.
  const Json restart = rig.request("power.restart");
  // With no arguments the delay is 0, so the cancellation window is 0 as well. Force is off, the
  // default comment is sent, and reboot is true.
  EXPECT_EQ(restart["delay_seconds"], 0);
  EXPECT_EQ(restart["cancellation_window_seconds"], 0);
  EXPECT_EQ(restart["summary_ko"], "Windows가 0초 뒤 전원 요청을 접수했습니다. 강제 종료: 사용 안 함. 실제 종료 완료는 확인하지 않았습니다.");
  EXPECT_EQ(rig.last("InitiateSystemShutdownExW")["message"], "Talvex 전원 요청");
  EXPECT_EQ(rig.last("InitiateSystemShutdownExW")["reboot"], true);
  // After every request above, the scope has closed each token it opened.
  EXPECT_EQ(rig.api.open_tokens(), 0u);
}

TEST(PowerRequests, WindowsRefusalsCarryTheirErrorNumber) {
  struct Case {
    std::uint32_t error;
    const char* code;
    const char* message;
  };
  // 5 and 1314 both map to PERMISSION_DENIED but with different messages; 1117 gets the generic
  // POWER_NATIVE_ERROR.
  const Case cases[] = {
      {1271, "POWER_SESSION_LOCKED", "잠금 상태에서 Windows가 종료를 거부했습니다. 잠금을 해제하거나, 사용자가 강제 종료를 허용한 뒤 별도로 요청하세요."},
      {5, "PERMISSION_DENIED", "Windows 전원 작업 권한이 없습니다."},
      {1314, "PERMISSION_DENIED", "Windows 종료 권한이 없습니다."},
      {1115, "POWER_ALREADY_PENDING", "Windows에서 이미 종료 요청을 처리 중입니다. 중복 요청하지 말고 상태 또는 취소를 확인하세요."},
      {21, "POWER_NOT_READY", "Windows가 현재 종료 요청을 받을 수 없습니다. 실행 상태를 확인하세요."},
      {1117, "POWER_NATIVE_ERROR", "Windows 전원 요청이 거부되었습니다."},
  };
  for (const Case& c : cases) {
    // The same table is checked for both native calls. A fault on the abort call is reached
    // through power.cancel.
    for (const char* call : {"InitiateSystemShutdownExW", "AbortSystemShutdownW"}) {
      Rig rig;
      rig.fault(call, c.error);
      const std::string action = std::string(call) == "AbortSystemShutdownW" ? "power.cancel" : "power.shutdown";
      EXPECT_EQ(failure<PowerRequestError>([&] { rig.request(action); }),
                std::make_tuple(std::string(c.code), std::string(c.message),
                                Json{{"win32_error", c.error}, {"os_dispatched", false}}))
          << call << " " << c.error;
      // A refusal inside the scope still closes the token and leaves the privilege disabled.
      EXPECT_EQ(rig.api.open_tokens(), 0u);
      EXPECT_FALSE(rig.api.privilege_enabled());
    }
  }
}

TEST(ShutdownPrivilegeScope, EnablesForTheScopeRestoresAndClosesOnEveryPath) {
  {
    Rig rig;
    {
      // While the scope is alive, the journal shows the access requested, the privilege name
      // looked up and the attributes set.
      ShutdownPrivilegeScope scope(rig.api, *rig.errors);
      EXPECT_TRUE(rig.api.privilege_enabled());
      EXPECT_EQ(rig.last("OpenProcessToken")["access"], 40);
      EXPECT_EQ(rig.last("LookupPrivilegeValueW")["name"], "SeShutdownPrivilege");
      EXPECT_EQ(rig.last("AdjustTokenPrivileges")["attributes"], 2);
    }
    // When the scope ends, the privilege is disabled again and the token is closed.
    EXPECT_FALSE(rig.api.privilege_enabled());
    EXPECT_EQ(rig.api.open_tokens(), 0u);
  }
  {
    // Already enabled before: it stays enabled afterwards.
    Rig rig;
    // The inner scope restores the state it found, which the outer scope had enabled, so the
    // privilege stays enabled.
    ShutdownPrivilegeScope outer(rig.api, *rig.errors);
    { ShutdownPrivilegeScope inner(rig.api, *rig.errors); }
    EXPECT_TRUE(rig.api.privilege_enabled());
  }
  {
    Rig rig;
    // With the privilege missing, AdjustTokenPrivileges is followed only by CloseHandle. No
    // shutdown call is made, and the error is AdapterError PERMISSION_DENIED with null details.
    rig.pc->update([](Json& s) { s["system_power"] = Json{{"privilege", "missing"}}; });
    EXPECT_EQ(failure<AdapterError>([&] { rig.request("power.shutdown"); }),
              std::make_tuple(std::string("PERMISSION_DENIED"),
                              std::string("The current Windows account does not have the shutdown privilege."), Json(nullptr)));
    EXPECT_EQ(rig.calls(), (std::vector<std::string>{"OpenProcessToken", "LookupPrivilegeValueW", "AdjustTokenPrivileges", "CloseHandle"}));
    EXPECT_EQ(rig.api.open_tokens(), 0u);
  }
  // A failure in any of the three setup calls gives PLATFORM_ERROR with a message that starts with
  // the call name and error number. The abort call is never reached, and no token stays open.
  for (const char* call : {"OpenProcessToken", "LookupPrivilegeValueW", "AdjustTokenPrivileges"}) {
    Rig rig;
    rig.fault(call, 5);
    const auto [code, message, details] = failure<AdapterError>([&] { rig.request("power.cancel"); });
    EXPECT_EQ(code, "PLATFORM_ERROR") << call;
    EXPECT_EQ(message.rfind(std::string(call) + " failed (5): ", 0), 0u) << message;
    EXPECT_EQ(rig.last("AbortSystemShutdownW"), Json()) << call;
    EXPECT_EQ(rig.api.open_tokens(), 0u) << call;
    EXPECT_FALSE(rig.api.privilege_enabled()) << call;
  }
}

TEST(PowerRequests, SleepAsksForSuspendInsideTheScope) {
  Rig rig;
  EXPECT_EQ(suspend(rig.api, *rig.errors), (Json{{"action", "power.sleep"}, {"dispatched", true}, {"state_verified", false}}));
  const Json call = rig.last("SetSuspendState");
  EXPECT_EQ(call["hibernate"], false);
  EXPECT_EQ(call["force"], false);
  EXPECT_EQ(call["wakeup_events_disabled"], false);
  // CloseHandle comes after SetSuspendState, so the suspend request happened inside a scope that
  // closed afterwards.
  EXPECT_EQ(rig.calls().back(), "CloseHandle");

  // The same rig is reused; the injected fault turns the call into PLATFORM_ERROR, and the token
  // is still closed.
  rig.fault("SetSuspendState", 50);
  const auto [code, message, details] = failure<AdapterError>([&] { suspend(rig.api, *rig.errors); });
  EXPECT_EQ(code, "PLATFORM_ERROR");
  EXPECT_EQ(message.rfind("SetSuspendState failed (50): ", 0), 0u) << message;
  EXPECT_EQ(rig.api.open_tokens(), 0u);
}

TEST(PowerRequests, APendingShutdownEndsAtItsDeadline) {
  Rig rig;
  rig.request("power.shutdown", Json{{"delay_seconds", 30}});
  // The manual clock moves 31 seconds past a 30-second delay, so the simulated shutdown is no
  // longer pending: cancel finds nothing, and a new shutdown is accepted.
  rig.clock->advance(31);
  EXPECT_EQ(rig.request("power.cancel")["nothing_pending"], true);
  EXPECT_EQ(rig.request("power.shutdown")["dispatched"], true);
}

}  // namespace
}  // namespace talvex::desktop
