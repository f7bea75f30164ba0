/*
 * Tests WindowsSigninSettings against one simulated PC whose JSON state backs the identity,
 * registry and power-scheme simulations that Machine hands to the layer's test constructor. A test
 * changes that state through Machine's helpers (identity fields, registry values or call faults),
 * then calls the layer and compares the result or the error's code and status. The guard table
 * starts each case from a fresh Windows 11 machine that passes, changes one thing, and also checks
 * that no buffer, token or registry key is left open afterwards. Separate tests cover the context
 * string that guard returns and the rules for reading and writing the delay and resume values.
 */
#include "desktop/signin_settings_windows.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/simulated/simulated_identity.h"
#include "platform/simulated/simulated_power.h"
#include "platform/simulated/simulated_system.h"

namespace talvex::desktop {
namespace {

using sim::SimulatedPc;

// kMachinePolicy is the key that holds AllowDomainDelayLock, and kDesktop is the key that holds
// DelayLockInterval.
constexpr const char* kMachinePolicy = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows\\System";
constexpr const char* kDesktop = "HKEY_CURRENT_USER\\Control Panel\\Desktop";

// Builds registry values in the {type, data} shape that set_registry_value stores, so a test can
// plant a DWORD or a string and see how the layer treats a value of the wrong type.
Json dword(std::uint32_t n) { return Json{{"type", platform::kRegDword}, {"data", n}}; }
Json text(const std::string& t) { return Json{{"type", platform::kRegSz}, {"data", t}}; }

// The default state with build 22631 passes the guard. The "Windows 10 build" case changes only
// the build, to 19045, and is refused, so the build number decides this check while the major
// version stays 10.
Json windows11() {
  Json state = SimulatedPc::default_state();
  state["os_version"] = Json{{"major", 10}, {"minor", 0}, {"build", 22631}};
  return state;
}

// All four members share one SimulatedPc, so any update made through the helpers is seen on the
// layer's next call. The layer is built with the test constructor and never loads the machine's
// libraries.
struct Machine {
  std::shared_ptr<SimulatedPc> pc;
  std::shared_ptr<sim::SimulatedIdentity> identity;
  std::shared_ptr<sim::SimulatedRegistry> registry;
  std::shared_ptr<WindowsSigninSettings> layer;

  explicit Machine(Json state = windows11())
      : pc(SimulatedPc::in_memory(std::move(state))),
        identity(std::make_shared<sim::SimulatedIdentity>(pc)),
        registry(std::make_shared<sim::SimulatedRegistry>(pc)),
        layer(std::make_shared<WindowsSigninSettings>(
            identity, registry, std::make_shared<WindowsDisplayIdle>(std::make_shared<sim::SimulatedPowerScheme>(pc)))) {}

  // Appends a fault record for the named call to the shared state. `at` defaults to 1, and the
  // cases that pass 2 aim past an earlier call of the same name.
  void fault(const std::string& call, std::uint32_t error, int at = 1) {
    pc->update([&](Json& doc) {
      doc["faults"].push_back(Json{{"call", call}, {"at", at}, {"error", error}, {"times", 1}, {"seen", 0}});
    });
  }
  void identity_set(const std::string& key, Json value) { pc->update([&](Json& doc) { doc["identity"][key] = value; }); }
  void value(const std::string& key, const std::string& name, Json v) {
    pc->update([&](Json& doc) { sim::set_registry_value(doc, key, name, v); });
  }
};

// Turns the outcome of guard into one comparable string: "ok", or code and status such as
// "SIGNIN_MANAGED/409". Any other exception type escapes and fails the test.
std::string guard_code(Machine& m) {
  try {
    m.layer->guard();
    return "ok";
  } catch (const SigninSettingsError& e) {
    return e.code() + "/" + std::to_string(e.status());
  }
}

// Each case starts from the passing machine. Note the edges: a null console session and session 0
// are both refused, a workgroup join passes where a domain join does not, and AllowDomainDelayLock
// 1 passes, 0 is refused as managed, and 2 is a guard failure, not a refusal.
TEST(WindowsSigninGuard, EachStepRefusesWithItsCodeAndStatus) {
  const std::string lm = "HKEY_LOCAL_MACHINE\\SOFTWARE\\";
  const std::string cu = "HKEY_CURRENT_USER\\SOFTWARE\\";
  // The same policy path is used under both the machine prefix and the user prefix. A present
  // index counts as managed even when its value is 0.
  const std::string power = "Policies\\Microsoft\\Power\\PowerSettings\\0e796bdb-100d-47d6-a2d5-f7d2daa51f51";
  struct Case {
    const char* name;
    std::function<void(Machine&)> set;
    std::string expected;
  } cases[] = {
      {"Windows 11 workstation, unjoined, console user", [](Machine&) {}, "ok"},
      {"Windows 10 build", [](Machine& m) { m.pc->update([](Json& d) { d["os_version"]["build"] = 19045; }); },
       "SIGNIN_UNSUPPORTED/501"},
      {"server edition", [](Machine& m) { m.identity_set("product", "server"); }, "SIGNIN_UNSUPPORTED/501"},
      {"version unreadable", [](Machine& m) { m.fault("RtlGetVersion", 1); }, "SIGNIN_GUARD_FAILED/503"},
      {"no console session", [](Machine& m) { m.identity_set("console_session", nullptr); }, "SIGNIN_SESSION_UNAVAILABLE/409"},
      {"console session 0", [](Machine& m) { m.identity_set("console_session", 0); }, "SIGNIN_SESSION_UNAVAILABLE/409"},
      {"running in a remote session", [](Machine& m) { m.identity_set("process_session", 2); },
       "SIGNIN_SESSION_UNAVAILABLE/409"},
      {"own session unreadable", [](Machine& m) { m.fault("ProcessIdToSessionId", 5); }, "SIGNIN_SESSION_UNAVAILABLE/409"},
      {"user name unreadable", [](Machine& m) { m.fault("WTSQuerySessionInformationW", 5, 2); },
       "SIGNIN_SESSION_UNAVAILABLE/409"},
      {"empty user name", [](Machine& m) { m.identity_set("user", ""); }, "SIGNIN_SESSION_UNAVAILABLE/409"},
      {"token not opened", [](Machine& m) { m.fault("OpenProcessToken", 5); }, "SIGNIN_GUARD_FAILED/503"},
      {"token user unreadable", [](Machine& m) { m.fault("GetTokenInformation", 5, 2); }, "SIGNIN_GUARD_FAILED/503"},
      {"console account unknown", [](Machine& m) { m.fault("LookupAccountNameW", 1332); }, "SIGNIN_GUARD_FAILED/503"},
      {"another user holds the console", [](Machine& m) { m.identity_set("token_user", "TALVEX-SIM\\helper"); },
       "SIGNIN_SESSION_UNAVAILABLE/409"},
      {"domain joined", [](Machine& m) { m.identity_set("join", "domain"); }, "SIGNIN_MANAGED/409"},
      {"workgroup", [](Machine& m) { m.identity_set("join", "workgroup"); }, "ok"},
      {"join unreadable", [](Machine& m) { m.fault("NetGetJoinInformation", 5); }, "SIGNIN_GUARD_FAILED/503"},
      {"cloud joined", [](Machine& m) { m.identity_set("cloud_join", true); }, "SIGNIN_MANAGED/409"},
      {"cloud join unreadable", [](Machine& m) { m.fault("NetGetAadJoinInformation", 0x80070005u); }, "SIGNIN_GUARD_FAILED/503"},
      {"management enrolled", [](Machine& m) { m.identity_set("mdm", true); }, "SIGNIN_MANAGED/409"},
      {"management unreadable", [](Machine& m) { m.fault("IsDeviceRegisteredWithManagement", 0x80070005u); },
       "SIGNIN_GUARD_FAILED/503"},
      {"machine CONSOLELOCK policy", [&](Machine& m) { m.value(lm + power, "DCSettingIndex", dword(1)); }, "SIGNIN_MANAGED/409"},
      {"user CONSOLELOCK policy", [&](Machine& m) { m.value(cu + power, "ACSettingIndex", dword(0)); }, "SIGNIN_MANAGED/409"},
      {"screen saver policy as text", [&](Machine& m) {
         // A string-typed screen saver policy is still reported as managed, while a string
         // InactivityTimeoutSecs below is a guard failure, so type handling differs from value to
         // value.
         m.value(cu + "Policies\\Microsoft\\Windows\\Control Panel\\Desktop", "ScreenSaveActive", text("1"));
       }, "SIGNIN_MANAGED/409"},
      {"device power policy", [&](Machine& m) {
         m.value(lm + "Microsoft\\PolicyManager\\current\\device\\Power", "RequirePasswordWhenComputerWakesPluggedIn", dword(0));
       }, "SIGNIN_MANAGED/409"},
      {"inactivity timeout 0", [&](Machine& m) {
         // A timeout of 0 passes and 600 is refused, so only a nonzero timeout counts as a managed
         // lock.
         m.value(lm + "Microsoft\\Windows\\CurrentVersion\\Policies\\System", "InactivityTimeoutSecs", dword(0));
       }, "ok"},
      {"inactivity timeout 600", [&](Machine& m) {
         m.value(lm + "Microsoft\\Windows\\CurrentVersion\\Policies\\System", "InactivityTimeoutSecs", dword(600));
       }, "SIGNIN_MANAGED/409"},
      {"inactivity timeout as text", [&](Machine& m) {
         m.value(lm + "Microsoft\\Windows\\CurrentVersion\\Policies\\System", "InactivityTimeoutSecs", text("600"));
       }, "SIGNIN_GUARD_FAILED/503"},
      {"device lock timeout", [&](Machine& m) {
         m.value(lm + "Microsoft\\PolicyManager\\current\\device\\DeviceLock", "MaxInactivityTimeDeviceLock", dword(5));
       }, "SIGNIN_MANAGED/409"},
      {"domain delay lock allowed", [](Machine& m) { m.value(kMachinePolicy, "AllowDomainDelayLock", dword(1)); }, "ok"},
      {"domain delay lock refused", [](Machine& m) { m.value(kMachinePolicy, "AllowDomainDelayLock", dword(0)); },
       "SIGNIN_MANAGED/409"},
      {"domain delay lock 2", [](Machine& m) { m.value(kMachinePolicy, "AllowDomainDelayLock", dword(2)); },
       "SIGNIN_GUARD_FAILED/503"},
      {"registry unreadable", [](Machine& m) { m.fault("RegOpenKeyExW", 5); }, "SIGNIN_GUARD_FAILED/503"},
  };
  // A fresh Machine for each case keeps faults and values from leaking between cases. The three
  // live counts must be zero whether guard returned or threw, which checks that every exit path
  // releases what it opened.
  for (const auto& c : cases) {
    Machine m;
    c.set(m);
    EXPECT_EQ(guard_code(m), c.expected) << c.name;
    EXPECT_EQ(m.identity->live_buffers(), 0u) << c.name;
    EXPECT_EQ(m.identity->live_tokens(), 0u) << c.name;
    EXPECT_EQ(m.registry->live_keys(), 0u) << c.name;
  }
}

// The context is built from the SID of the token user and the console session id. Changing both
// sessions to 3 must change the result, so each call to guard reads the sessions again.
TEST(WindowsSigninGuard, TheContextNamesTheTokenUserAndTheConsoleSession) {
  Machine m;
  EXPECT_EQ(m.layer->guard(), signin_user_context(sim::simulated_sid("TALVEX-SIM\\operator"), 1));
  m.identity_set("console_session", 3);
  m.identity_set("process_session", 3);
  EXPECT_EQ(m.layer->guard(), signin_user_context(sim::simulated_sid("TALVEX-SIM\\operator"), 3));
}

// The default state holds a delay of 900 and an AC resume value of 1. Writing the largest 32-bit
// value must read back unchanged, and writing DC must leave AC untouched.
TEST(WindowsSigninValues, TheDelayMustExistAsANumberAndIsNeverCreated) {
  Machine m;
  EXPECT_EQ(m.layer->read_delay(), 900);
  m.layer->write_delay(4294967295u);
  EXPECT_EQ(m.layer->read_delay(), 4294967295u);
  EXPECT_EQ(m.layer->read_resume(sim::kBalancedScheme, "ac"), 1);
  m.layer->write_resume(sim::kBalancedScheme, "dc", 0);
  EXPECT_EQ(m.layer->read_resume(sim::kBalancedScheme, "dc"), 0);
  EXPECT_EQ(m.layer->read_resume(sim::kBalancedScheme, "ac"), 1);

  // Separates the layer's refusals (code and status) from native failures (the raw error number),
  // so each can be checked on its own.
  auto code = [](const std::function<void()>& f) {
    try {
      f();
      return std::string("ok");
    } catch (const SigninSettingsError& e) {
      return e.code() + "/" + std::to_string(e.status());
    } catch (const SigninNativeError& e) {
      return "native/" + std::to_string(e.error());
    }
  };
  // A string DelayLockInterval makes both read and write refuse with SIGNIN_UNSUPPORTED/409, so
  // the value must already be a DWORD.
  m.value(kDesktop, "DelayLockInterval", text("900"));
  EXPECT_EQ(code([&] { m.layer->read_delay(); }), "SIGNIN_UNSUPPORTED/409");
  EXPECT_EQ(code([&] { m.layer->write_delay(1); }), "SIGNIN_UNSUPPORTED/409");
  // When the value is removed, both calls refuse the same way, and the next check proves that
  // write_delay did not create the value.
  m.value(kDesktop, "DelayLockInterval", nullptr);
  EXPECT_EQ(code([&] { m.layer->read_delay(); }), "SIGNIN_UNSUPPORTED/409");
  EXPECT_EQ(code([&] { m.layer->write_delay(1); }), "SIGNIN_UNSUPPORTED/409");
  EXPECT_FALSE(sim::registry_section(m.pc->state())[kDesktop].contains("DelayLockInterval"));
  m.value(kDesktop, "DelayLockInterval", dword(60));
  // A failed set surfaces as native/5, the earlier value of 60 stays readable, and no key is left
  // open.
  m.fault("RegSetValueExW", 5);
  EXPECT_EQ(code([&] { m.layer->write_delay(1); }), "native/5");
  EXPECT_EQ(m.layer->read_delay(), 60);
  EXPECT_EQ(m.registry->live_keys(), 0u);
  // The scheme is confirmed, never re-activated.
  EXPECT_EQ(code([&] { m.layer->apply_scheme(sim::kBalancedScheme); }), "ok");
  // A scheme other than the active one is refused as SIGNIN_STALE, not applied.
  EXPECT_EQ(code([&] { m.layer->apply_scheme("8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c"); }), "SIGNIN_STALE/409");
}

}  // namespace
}  // namespace talvex::desktop
