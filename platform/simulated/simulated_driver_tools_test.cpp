/*
 * Tests for the simulated Windows driver tools. Each test builds a fresh simulated PC in a
 * temporary folder, then runs pnputil.exe and powershell.exe through SimulatedDriverTools. It
 * checks the exit codes and output they give, the files they leave under the simulated Windows
 * folder and the devices in the PC's state. Faults and overrides are injected by editing the state
 * with SimulatedPc::update before a call, and the journal is read back at the end to see what the
 * calls recorded.
 */
#include "platform/simulated/simulated_driver_tools.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/test_temp_folder.h"
#include "platform/simulated/simulated_driver.h"

namespace talvex::sim {
namespace {

using namespace std::chrono_literals;

// Members are built in declaration order, so dir exists before pc opens its folder inside it, and
// pc exists before tools binds to it; windows and package are set in the body once both exist.
struct Tools {
  Tools() : pc(SimulatedPc::open_folder(dir.path() / "pc")), tools(pc) {
    windows = simulated_windows_folder(*pc);
    package = fs::path(TALVEX_SOURCE_DIR) / "drivers" / "mttvdd";
  }
  // Runs the pnputil.exe found under the simulated System32, allowing 120 seconds before the run
  // counts as timed out.
  platform::ToolRun pnputil(const std::vector<std::string>& args) {
    return tools.run((windows / "System32" / "pnputil.exe").string(), args, 120s);
  }
  // Asks powershell.exe for the Authenticode status of cat and then dll, printed as one compact
  // JSON array such as ["Valid","Valid"] followed by CRLF.
  platform::ToolRun signatures(const fs::path& cat, const fs::path& dll) {
    const std::string command = "$ErrorActionPreference='Stop'; @('" + cat.string() + "','" + dll.string() +
                                "') | ForEach-Object { (Get-AuthenticodeSignature -LiteralPath $_).Status."
                                "ToString() } | ConvertTo-Json -Compress";
    return tools.run((windows / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe").string(),
                     {"-NoProfile", "-NonInteractive", "-Command", command}, 60s);
  }
  // Reads a fresh copy of the state and returns the device whose instance_id matches, or a JSON
  // null when none does or the state has no devices list.
  Json device(const std::string& id) {
    const Json state = pc->state();
    for (const Json& d : state.value("devices", Json::array())) {
      if (d["instance_id"] == id) return d;
    }
    return nullptr;
  }

  TestTempFolder dir;  // first: the machine lives in it
  std::shared_ptr<SimulatedPc> pc;
  SimulatedDriverTools tools;
  fs::path windows;
  fs::path package;
};

TEST(SimulatedDriverTools, SignatureStatusesFollowTheFilesDigests) {
  Tools t;
  EXPECT_EQ(t.signatures(t.package / "mttvdd.cat", t.package / "MttVDD.dll").output, "[\"Valid\",\"Valid\"]\r\n");
  EXPECT_EQ(t.signatures(t.package / "MttVDD.inf", t.package / "MttVDD.dll").output,
            "[\"NotSigned\",\"Valid\"]\r\n");
  // A "signatures" override replaces the status answered for the dll, while the catalog still
  // reads Valid.
  t.pc->update([](Json& state) { state["signatures"] = {{"dll", "HashMismatch"}}; });
  EXPECT_EQ(t.signatures(t.package / "mttvdd.cat", t.package / "MttVDD.dll").output,
            "[\"Valid\",\"HashMismatch\"]\r\n");
  // A program outside the simulated Windows folder is not run at all, so started is false.
  EXPECT_FALSE(t.tools.run("/bin/sh", {"-c", "true"}, 1s).started);
}

TEST(SimulatedDriverTools, PnputilStagesBindsRemovesAndDeletes) {
  Tools t;
  t.pc->update([](Json& state) {
    Json device = Json::object();
    device["instance_id"] = "ROOT\\DISPLAY\\0000";
    device["hardware_ids"] = Json::array({"Root\\MttVDD"});
    device["driver_key"] = nullptr;
    state["devices"] = Json::array({device});
  });
  const std::string inf = (t.package / "MttVDD.inf").string();
  // Staging without /install copies the INF in as oem1.inf but binds no device, so driver_key
  // stays null until the next call.
  EXPECT_EQ(t.pnputil({"/add-driver", inf}).exit_code, 0);
  EXPECT_EQ(read_file_capped(t.windows / "INF" / "oem1.inf", 1 << 20), read_file_capped(inf, 1 << 20));
  ASSERT_TRUE(t.device("ROOT\\DISPLAY\\0000").is_object());
  EXPECT_TRUE(t.device("ROOT\\DISPLAY\\0000")["driver_key"].is_null());
  EXPECT_EQ(t.pnputil({"/add-driver", inf, "/install"}).exit_code, 0);
  EXPECT_TRUE(t.device("ROOT\\DISPLAY\\0000")["driver_key"].is_string());
  EXPECT_FALSE(fs::exists(t.windows / "INF" / "oem2.inf"));  // the same package is reused

  t.pc->update([](Json& state) {
    // Per-command overrides: /restart-device answers exit code 3010, and /remove-device hangs
    // until the 120-second limit.
    state["pnputil"] = {{"/restart-device", {{"exit", 3010}}}, {"/remove-device", {{"hang", true}}}};
  });
  EXPECT_EQ(t.pnputil({"/restart-device", "ROOT\\DISPLAY\\0000"}).exit_code, 3010);
  const platform::ToolRun hung = t.pnputil({"/remove-device", "ROOT\\DISPLAY\\0000"});
  EXPECT_TRUE(hung.started && hung.timed_out);
  // A removal that timed out leaves the device in the state.
  EXPECT_FALSE(t.device("ROOT\\DISPLAY\\0000").is_null());

  t.pc->update([](Json& state) { state.erase("pnputil"); });
  EXPECT_EQ(t.pnputil({"/remove-device", "ROOT\\DISPLAY\\0000"}).exit_code, 0);
  EXPECT_TRUE(t.device("ROOT\\DISPLAY\\0000").is_null());
  EXPECT_EQ(t.pnputil({"/delete-driver", "oem1.inf"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(t.windows / "INF" / "oem1.inf"));
  // Deleting a package that is already gone fails with a nonzero exit code.
  EXPECT_NE(t.pnputil({"/delete-driver", "oem1.inf"}).exit_code, 0);

  // The journal keeps call order, so its first entry is the first /add-driver.
  const std::vector<Json> journal = t.pc->journal_entries();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.front()["call"], "pnputil");
  EXPECT_EQ(journal.front()["args"], Json::array({"/add-driver", inf}));
  EXPECT_EQ(journal.front()["exit_code"], 0);
}

}  // namespace
}  // namespace talvex::sim
