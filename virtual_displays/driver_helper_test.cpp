/*
 * Tests drive helper_main, create_root_device and signature_command against Machine, which plays
 * the whole platform: it is the display back end and, through nested adapters, every HelperSystem
 * seam. Each adapter calls back into the owning Machine, so a test changes the platform's
 * behaviour by setting one field before a run. A driver restart is modelled on a manual clock:
 * devices and outputs vanish until back_at, and sleeping advances that clock. Tests usually run
 * installed() first to lay down the device, files and VDDPATH, then run one action and check the
 * exit code, the result record, the journal, the files on disk and the open-handle counters.
 */
#include "virtual_displays/driver_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <tuple>

#include "common/files.h"
#include "platform/simulated/simulated_driver_setup.h"

#include "virtual_displays/driver_modes.h"
#include "virtual_displays/test_fixtures.h"

namespace talvex::vdd {
namespace {

using testing::read_text;
using testing::Scratch;
using testing::write_text;

// A PC whose pnputil, PowerShell, device list, device creation and registry value behave as
// Windows does for the helper; every tool run is journalled. The management mutex is the
// simulated PC's, a flock in its folder.
class Machine : public VirtualDisplayBackend {
 public:
  // pc_ is declared after scratch, so the scratch folder exists when the simulated PC opens its
  // folder inside it.
  Machine() : pc_(sim::SimulatedPc::open_folder(scratch / "pc")) {
    fs::create_directories(jobs());
    fs::create_directories(scratch / "Windows");
    fs::create_directories(resources() / "drivers");
    // The Scratch fixture's package becomes the carried package under resources/drivers/mttvdd;
    // installs are compared file by file against this copy.
    fs::copy(scratch.package(), resources() / "drivers" / "mttvdd");
    system.shell = std::make_shared<Shell>(*this);
    system.tools = std::make_shared<Tools>(*this);
    // The mutex seam is the simulated PC's own, so a real flock on lock_file() collides with the
    // helper's lock, as the lock test needs.
    system.mutexes = std::make_shared<sim::SimulatedNamedMutex>(pc_);
    system.devices = std::make_shared<Devices>(*this);
    system.registry = std::make_shared<Keys>(*this);
    system.clock = &clock_;
    system.sleeper = &sleeper_;
  }

  // result_path accepts only a file directly in this folder, so every default result path is built
  // here.
  fs::path jobs() const { return scratch / "LocalAppData" / "Talvex" / "driver-jobs"; }
  fs::path install() const { return scratch / "ProgramFiles" / "Talvex" / "VirtualDisplayDriver"; }
  fs::path resources() const { return scratch / "resources"; }
  fs::path lock_file() const { return sim::simulated_mutex_file(scratch / "pc", kManagementMutexName); }
  // The name is 32 lower-case hex digits plus ".json", the only form result_path accepts.
  fs::path result() const { return jobs() / "0123456789abcdef0123456789abcdef.json"; }

  struct Shell : testing::FakeShell {
    explicit Shell(Machine& m) : FakeShell(m.scratch.root()), m(m) {}
    // Tests clear `admin` to get ADMIN_REQUIRED before any tool runs.
    bool IsUserAnAdmin() override { return m.admin; }
    Machine& m;
  };

  struct Tools : platform::DriverTools {
    explicit Tools(Machine& m) : m(m) {}
    ToolRun run(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds limit) override {
      return m.run_tool(program, args, limit);
    }
    Machine& m;
  };

  // SetupDi creation: `fail_call` names the call that fails; the instance id is `created_id`.
  struct Devices : platform::DeviceCreationApi {
    explicit Devices(Machine& m) : m(m) {}
    platform::Handle SetupDiCreateDeviceInfoList(const platform::Guid& guid) override {
      // Any class GUID other than the display class also fails; each successful open bumps
      // open_lists, so a test can check that every list was destroyed, failure paths included.
      if (m.fail_call == "SetupDiCreateDeviceInfoList" || !(guid == platform::kGuidDevClassDisplay)) {
        return platform::kInvalidHandleValue;
      }
      ++m.open_lists;
      return 0x51;
    }
    bool SetupDiCreateDeviceInfoW(platform::Handle, const std::u16string& name, const platform::Guid&,
                                  const std::u16string& description, std::uint32_t flags,
                                  platform::DevInfoData* data) override {
      // The name, description and flags are recorded before the failure check, so the success case
      // can compare them exactly.
      m.creation = {platform::utf16_to_utf8(name), platform::utf16_to_utf8(description), flags};
      data->DevInst = 1;
      return m.fail_call != "SetupDiCreateDeviceInfoW";
    }
    bool SetupDiSetDeviceRegistryPropertyW(platform::Handle, platform::DevInfoData*, std::uint32_t property,
                                           const std::uint8_t* buffer, std::uint32_t size) override {
      // The raw property bytes are kept so the test can compare them with the expected UTF-16
      // multi-string byte for byte.
      m.hardware_property = {property, std::string(reinterpret_cast<const char*>(buffer), size)};
      return m.fail_call != "SetupDiSetDeviceRegistryPropertyW";
    }
    bool SetupDiCallClassInstaller(std::uint32_t function, platform::Handle, platform::DevInfoData*) override {
      // Only the register-device function succeeds; the "create" journal entry lets the install
      // test place device creation between the two pnputil runs.
      if (m.fail_call == "SetupDiCallClassInstaller" || function != platform::kDifRegisterDevice) return false;
      m.journal.push_back("create " + m.created_id);
      return true;
    }
    bool SetupDiGetDeviceInstanceIdW(platform::Handle, const platform::DevInfoData&, char16_t* buffer,
                                     std::uint32_t size, std::uint32_t* required) override {
      // Follows the size protocol: required counts the terminator. For "ROOT\\DISPLAY\\0000" (17
      // units) required is 18, and a 17-unit buffer fails.
      const std::u16string id = platform::utf8_to_utf16(m.created_id);
      *required = static_cast<std::uint32_t>(id.size() + 1);
      if (size <= id.size()) return false;
      std::copy(id.begin(), id.end(), buffer);
      buffer[id.size()] = 0;
      return true;
    }
    bool SetupDiDestroyDeviceInfoList(platform::Handle) override {
      --m.open_lists;
      return true;
    }
    // Always reports no error code, so failures are told apart only by the step that failed.
    std::uint32_t last_error() override { return 0; }
    Machine& m;
  };

  // The driver's settings key holding `vddpath` as a value of `vddpath_type`.
  struct Keys : platform::Registry {
    explicit Keys(Machine& m) : m(m) {}
    std::int32_t RegOpenKeyExW(platform::Handle root, const std::u16string& sub_key, std::uint32_t,
                               std::uint32_t sam, platform::Handle* result) override {
      *result = 0;
      // Opening succeeds only for HKLM, this exact key, with the 64-bit view flag, and only while
      // key_exists; each open is counted so tests can see every key closed.
      if (root != platform::kHkeyLocalMachine || sub_key != REGISTRY_KEY ||
          (sam & platform::kKeyWow6464Key) == 0 || !m.key_exists) {
        return platform::kErrorFileNotFound;
      }
      *result = 0x61;
      ++m.open_keys;
      return platform::kErrorSuccess;
    }
    std::int32_t RegQueryValueExW(platform::Handle, const std::u16string& name, std::uint32_t* type,
                                  std::uint8_t* data, std::uint32_t* size) override {
      // A missing value reports not found. The type returned is vddpath_type, so a test can make
      // the value look like a DWORD.
      if (name != kVddPathValue || !m.vddpath) return platform::kErrorFileNotFound;
      const std::u16string text = platform::utf8_to_utf16(*m.vddpath);
      // The needed size is bytes including the terminator: a 10-character path needs (10 + 1) * 2
      // = 22.
      const auto needed = static_cast<std::uint32_t>((text.size() + 1) * 2);
      *type = m.vddpath_type;
      // A null buffer is a size query; a buffer too small gets the more-data answer, as the real
      // call does.
      if (data == nullptr) {
        *size = needed;
        return platform::kErrorSuccess;
      }
      if (*size < needed) return platform::kErrorMoreData;
      std::memcpy(data, text.c_str(), needed);
      *size = needed;
      return platform::kErrorSuccess;
    }
    std::int32_t RegCloseKey(platform::Handle) override {
      --m.open_keys;
      return platform::kErrorSuccess;
    }
    std::int32_t RegSetValueExW(platform::Handle, const std::u16string& name, std::uint32_t type,
                                const std::uint8_t* data, std::uint32_t size) override {
      // Only a REG_SZ VDDPATH with an even byte count and room for at least a terminator is
      // accepted.
      if (name != kVddPathValue || type != platform::kRegSz || size % 2 != 0 || size < 2) return 87;
      std::u16string text(reinterpret_cast<const char16_t*>(data), size / 2);
      // The helper must count the terminator in the size; it is dropped before storing, and the
      // write is journalled.
      EXPECT_EQ(text.back(), u'\0');
      text.pop_back();
      m.vddpath = platform::utf16_to_utf8(text);
      m.vddpath_type = type;
      m.journal.push_back("VDDPATH " + *m.vddpath);
      return platform::kErrorSuccess;
    }
    std::int32_t RegCreateKeyExW(platform::Handle root, const std::u16string& sub_key, std::uint32_t,
                                 std::uint32_t sam, platform::Handle* result, std::uint32_t* disposition) override {
      if (root != platform::kHkeyLocalMachine || sub_key != REGISTRY_KEY ||
          (sam & platform::kKeyWow6464Key) == 0) {
        return 5;
      }
      *disposition = m.key_exists ? platform::kRegOpenedExistingKey : platform::kRegCreatedNewKey;
      m.key_exists = true;
      *result = 0x62;
      ++m.open_keys;
      return platform::kErrorSuccess;
    }
    Machine& m;
  };

  // Every program must lie under scratch/Windows/System32. Each run is journalled as its file name
  // plus arguments, and its time limit is kept so tests can check both limits.
  ToolRun run_tool(const fs::path& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    EXPECT_EQ(program.string().rfind((scratch / "Windows" / "System32").string(), 0), 0u);
    std::string line = program.filename().string();
    for (const std::string& arg : args) line += " " + arg;
    journal.push_back(line);
    limits.push_back(limit);
    ToolRun run;
    run.started = true;
    // PowerShell is only used for the signature query; it always exits 0 and prints
    // signature_output.
    if (program.filename() == "powershell.exe") {
      run.exit_code = 0;
      run.output = signature_output;
      return run;
    }
    // "pnputil /add-driver inf /install" is keyed "/install", the plain "/add-driver inf" is keyed
    // "/add-driver", and other runs are keyed by their first argument, so exit_codes can fail each
    // step on its own.
    const std::string& verb = args.back() == "/install" ? args.back() : args.front();
    run.exit_code = exit_codes.count(verb) ? exit_codes[verb] : 0;
    // Codes other than 0 and 3010 end the run before any effect, so 3010 still installs, restarts
    // or removes.
    if (run.exit_code != 0 && run.exit_code != 3010) return run;
    // A restart snapshots the settings file, decides whether the custom 3440 mode will be offered,
    // hides the device for restart_delay seconds, and may change the device id or the physical
    // display row.
    if (verb == "/restart-device") {
      // The driver re-reads its settings and is gone for a while.
      const std::string catalogue = read_text(install() / "vdd_settings.xml");
      restarts.push_back(catalogue);
      offered_custom = offer_after_restart && catalogue.find("<width>3440</width>") != std::string::npos;
      back_at = clock_.monotonic() + restart_delay;
      if (!restart_id.empty()) devices_[0]["instance_id"] = restart_id;
      if (physical_after_restart) physical_row = *physical_after_restart;
    }
    // The bound device takes bound_id when set, otherwise created_id; its inf name "oem7.inf" is
    // what uninstall later hands to /delete-driver.
    if (verb == "/install") {
      devices_.push_back({{"instance_id", bound_id.empty() ? created_id : bound_id},
                          {"hardware_ids", {"Root\\MttVDD"}}, {"pinned_driver", true}, {"inf_name", "oem7.inf"}});
    } else if (verb == "/remove-device") {
      // Only the first device whose id matches the last argument is removed.
      for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if ((*it)["instance_id"] == args.back()) {
          devices_.erase(it);
          break;
        }
      }
    }
    return run;
  }

  // The device counts as away while the manual clock is short of back_at; devices() and outputs()
  // are empty meanwhile.
  bool away() { return clock_.monotonic() < back_at; }
  bool supported() override { return true; }
  Json devices() override { return away() ? Json::array() : devices_; }
  // One virtual output per configured count, named DISPLAY11 onward; outputs_enabled sets all of
  // them on or off together.
  Json outputs(const Json&) override {
    Json list = Json::array();
    if (away() || devices_.empty()) return list;
    const Json count = config_count();
    for (int i = 0; i < count.get<int>(); ++i) {
      list.push_back({{"id", "\\\\.\\DISPLAY" + std::to_string(11 + i)}, {"enabled", outputs_enabled},
                      {"is_virtual", true}});
    }
    return list;
  }
  // The physical row always comes first, each enabled virtual output after it at x 1920; the
  // helper compares the physical row across the restart.
  Json display_layout() override {
    Json rows = Json::array({physical_row});
    for (const Json& output : outputs(nullptr)) {
      if (output["enabled"] == true) rows.push_back({{"id", output["id"]}, {"x", 1920}, {"y", 0}});
    }
    return rows;
  }
  // The standard mode is always offered; the custom mode appears only after a restart that picked
  // it up.
  Json modes(const std::string& id) override {
    Json modes = Json::array({{{"width", 1920}, {"height", 1080}, {"refresh_hz", 60}}});
    if (offered_custom) modes.push_back(custom);
    return {{"monitor_id", id}, {"modes", modes}};
  }
  // The count comes from the installed settings file read under kMaxSettingsBytes; a null Json
  // when that read yields nothing.
  Json config_count() override {
    const std::optional<std::string> bytes = read_file_capped(install() / "vdd_settings.xml", kMaxSettingsBytes);
    return bytes ? settings_count(*bytes) : Json();
  }
  Json set_output(const std::string&, bool) override { return Json::object(); }

  // --package names a scratch path that is never created, yet installs succeed and match
  // resources(), the folder passed to helper_main. Extra arguments are appended after the
  // defaults.
  int run(std::vector<std::string> extra, const std::string& action = "install") {
    std::vector<std::string> args = {"--action", action, "--package", (scratch / "elsewhere").string(), "--result",
                                     result().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Cleared so each run's usage text is checked alone.
    errors.str("");
    return helper_main(args, system, *this, resources(), errors);
  }
  // Parsed strictly, so a malformed record fails the test.
  Json record() const { return parse_strict(read_text(result())); }

  // Sleeping advances the manual clock, so restart waits end at once while their lengths stay
  // measurable through `slept` and the clock.
  struct ClockSleeper : Sleeper {
    explicit ClockSleeper(ManualClock& clock) : clock(clock) {}
    void sleep(double seconds) override {
      slept.push_back(seconds);
      clock.advance(seconds);
    }
    ManualClock& clock;
    std::vector<double> slept;
  };

  Scratch scratch;
  ManualClock clock_;
  ClockSleeper sleeper_{clock_};
  // Restart model: back_at is when a restarted device returns, restart_delay how long it is away.
  double back_at = 0;
  double restart_delay = 2;
  std::string restart_id;
  bool outputs_enabled = true;
  bool offer_after_restart = true;
  bool offered_custom = false;
  Json custom = {{"width", 3440}, {"height", 1440}, {"refresh_hz", 100}};
  Json physical_row = {{"id", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080},
                       {"primary", true}};
  // When set, the physical display row takes this value at the next restart.
  std::optional<Json> physical_after_restart;
  std::vector<std::string> restarts;
  bool admin = true;
  std::string signature_output = "[\"Valid\",\"Valid\"]";
  // Exit codes by pnputil verb; verbs not listed exit 0.
  std::map<std::string, int> exit_codes;
  // The id create_root_device accepts; "ROOT\\MTTVDD" is rejected as a mismatch.
  std::string created_id = "ROOT\\DISPLAY\\0000";
  std::string bound_id;
  std::optional<std::string> vddpath;
  Json devices_ = Json::array();
  std::vector<std::string> journal;
  std::vector<std::chrono::milliseconds> limits;
  // Names the SetupDi call to fail; empty lets every call succeed.
  std::string fail_call;
  std::tuple<std::string, std::string, std::uint32_t> creation;
  std::pair<std::uint32_t, std::string> hardware_property;
  // Both counters must be back at 0 after a run, or a list or key was left open.
  int open_lists = 0;
  int open_keys = 0;
  // Clearing this makes opening the driver key fail; RegCreateKeyExW sets it again.
  bool key_exists = true;
  std::uint32_t vddpath_type = platform::kRegSz;
  std::ostringstream errors;
  std::shared_ptr<sim::SimulatedPc> pc_;
  HelperSystem system;
};

// Installs once so the device, files and VDDPATH exist, and forgets the journal.
void installed(Machine& pc, int count = 1) {
  ASSERT_EQ(pc.run({"--count", std::to_string(count)}), 0) << pc.errors.str();
  fs::remove(pc.result());
  pc.journal.clear();
}

TEST(DriverHelperTest, RunsEndInTheRightExitCodeAndFile) {
  struct Case {
    std::string name;
    std::function<void(Machine&)> setup;
    std::vector<std::string> args;  // replaces the default when not empty
    int exit_code;
    std::string code;  // "" = no result file; "succeeded" for success
  };
  // A valid job-file name, used here only in a path outside the job folder.
  const std::string other = "0123456789abcdef0123456789abcdef.json";
  // Usage errors and a failed write exit 2 with no record; a refused result path exits 1 with no
  // record; refusals after the path is accepted exit 1 with a failed record. A count of 5 is out
  // of range, and install takes no mode.
  const std::vector<Case> cases = {
      {"install", nullptr, {}, 0, "succeeded"},
      {"missing result", nullptr, {"--action", "install", "--package", "x"}, 2, ""},
      {"unknown option", nullptr, {"--action", "install", "--package", "x", "--result", "r", "--device", "d"}, 2, ""},
      {"bad action word", nullptr, {"--action", "format", "--package", "x", "--result", "r"}, 2, ""},
      {"outside the job folder", nullptr, {"--action", "install", "--package", "x", "--result", "/tmp/" + other}, 1,
       ""},
      {"upper-case name", nullptr,
       {"--action", "install", "--package", "x", "--result", "JOBS/0123456789ABCDEF0123456789ABCDEF.json"}, 1, ""},
      {"tmp sibling exists",
       [](Machine& pc) { write_text(pc.jobs() / "0123456789abcdef0123456789abcdef.tmp", ""); }, {}, 1, ""},
      {"result exists", [](Machine& pc) { write_text(pc.result(), "{}"); }, {}, 1, ""},
      {"job folder missing: the write fails", [](Machine& pc) { fs::remove_all(pc.jobs()); }, {}, 2, ""},
      {"not administrator", [](Machine& pc) { pc.admin = false; }, {}, 1, "ADMIN_REQUIRED"},
      {"count out of range", nullptr, {"COUNT", "5"}, 1, "COUNT_OUT_OF_RANGE"},
      {"mode given to install", nullptr, {"MODE", "--width", "1920"}, 1, "INVALID_ARGUMENT"},
      {"job folder linked",
       [](Machine& pc) {
         // The job folder becomes a symlink to a real folder, which result_path must refuse.
         fs::rename(pc.jobs(), pc.scratch / "real-jobs");
         fs::create_directory_symlink(pc.scratch / "real-jobs", pc.jobs());
       },
       {}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine pc;
    if (c.setup) c.setup(pc);
    // A record that setup wrote itself must not be taken as the helper's output.
    const bool existed = fs::exists(pc.result());
    std::vector<std::string> args = c.args;
    int code;
    if (args.empty()) {
      code = pc.run({});
    } else if (args[0] == "COUNT") {
      code = pc.run({"--count", args[1]});
    } else if (args[0] == "MODE") {
      code = pc.run(std::vector<std::string>(args.begin() + 1, args.end()));
    } else {
      for (std::string& arg : args) {
        // "JOBS/" is replaced by this Machine's job folder, which is known only once the Machine
        // exists.
        if (arg.rfind("JOBS/", 0) == 0) arg = (pc.jobs() / arg.substr(5)).string();
      }
      pc.errors.str("");
      code = helper_main(args, pc.system, pc, pc.resources(), pc.errors);
    }
    EXPECT_EQ(code, c.exit_code);
    // Only explicit argument lists get the usage check; the write-failure case keeps the default
    // arguments.
    if (c.exit_code == 2 && !c.args.empty()) {
      EXPECT_NE(pc.errors.str().find("usage: "), std::string::npos);
    }
    if (c.code.empty()) {
      if (!existed) {
        EXPECT_FALSE(fs::exists(pc.result()));
      }
      // No .tmp may be left behind, except in the case that created one.
      EXPECT_FALSE(fs::exists(pc.jobs() / "0123456789abcdef0123456789abcdef.tmp") && c.name != "tmp sibling exists");
      if (c.exit_code == 1) {
        // Exit 1 with no record means the path was refused, so no tool may have run.
        EXPECT_TRUE(pc.journal.empty());  // refused before any tool ran
      }
    } else {
      const Json record = pc.record();
      if (c.code == "succeeded") {
        EXPECT_EQ(record["status"], "succeeded");
      } else {
        EXPECT_EQ(record["status"], "failed");
        EXPECT_EQ(record["error"]["code"], c.code);
      }
      EXPECT_FALSE(fs::exists(pc.jobs() / "0123456789abcdef0123456789abcdef.tmp"));
    }
  }
}

// Both refusals come at once with no retry, the journal stays empty, and once the holder lets go
// the helper's own lock is released after each run, so two runs in a row both succeed.
TEST(DriverHelperTest, AHeldManagementLockRefusesWithoutWaiting) {
  Machine pc;
  fs::create_directories(pc.lock_file().parent_path());
  const int fd = ::open(pc.lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Holding the flock with LOCK_NB plays another helper owning the management mutex.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(pc.run({}), 1);
  EXPECT_EQ(pc.record()["error"], Json({{"code", "DRIVER_BUSY"}, {"message", "다른 드라이버 작업이 진행 중입니다."}}));
  EXPECT_TRUE(pc.journal.empty());
  ::close(fd);

  // No handle at all: the other message, still no wait.
  fs::remove(pc.result());
  pc.pc_->update([](Json& state) {
    // A fault entry makes the simulated PC fail CreateMutexW, so no handle is made and the other
    // DRIVER_BUSY message is expected.
    state["faults"] = Json::array({{{"call", "CreateMutexW"}, {"at", 1}, {"error", 5}, {"times", 1}, {"seen", 0}}});
  });
  EXPECT_EQ(pc.run({}), 1);
  EXPECT_EQ(pc.record()["error"], Json({{"code", "DRIVER_BUSY"}, {"message", "드라이버 작업 잠금을 얻지 못했습니다."}}));

  // Released after the job: the next helper takes it.
  fs::remove(pc.result());
  EXPECT_EQ(pc.run({}), 0);
  fs::remove(pc.result());
  EXPECT_EQ(pc.run({}), 0);
}

// refusal() yields "none" when nothing is thrown, otherwise "CODE: message"; each failing SetupDi
// step has its own message, and open_lists returns to 0 in every case.
TEST(DriverHelperTest, RootDeviceCreationNamesTheFailedStepAndAlwaysDestroysItsList) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "none"},
      {"SetupDiCreateDeviceInfoList", "DEVICE_CREATE_FAILED: 가상 장치 목록을 만들지 못했습니다."},
      {"SetupDiCreateDeviceInfoW", "DEVICE_CREATE_FAILED: 가상 디스플레이 장치를 만들지 못했습니다."},
      {"SetupDiSetDeviceRegistryPropertyW", "DEVICE_CREATE_FAILED: 가상 장치 식별자를 설정하지 못했습니다."},
      {"SetupDiCallClassInstaller", "DEVICE_CREATE_FAILED: 가상 장치를 등록하지 못했습니다."},
      {"bad id", "DEVICE_ID_MISMATCH: 생성된 장치 ID가 예상과 다릅니다."},
  };
  for (const auto& [call, expected] : cases) {
    SCOPED_TRACE(call);
    Machine pc;
    pc.fail_call = call;
    // The creation succeeds but yields an id of a different form, which must be refused.
    if (call == "bad id") pc.created_id = "ROOT\\MTTVDD";
    EXPECT_EQ(testing::refusal([&] { create_root_device(*pc.system.devices); }), expected);
    EXPECT_EQ(pc.open_lists, 0);
    if (call.empty()) {
      EXPECT_EQ(pc.creation, std::make_tuple(std::string("MttVDD"), std::string("Virtual Display Driver"),
                                             platform::kDicdGenerateId));
      // "Root\\MttVDD" plus two terminators is 13 UTF-16 units, so the property must be exactly 26
      // bytes.
      const std::u16string hardware(u"Root\\MttVDD\0\0", 13);
      EXPECT_EQ(pc.hardware_property,
                std::make_pair(platform::kSpdrpHardwareId,
                               std::string(reinterpret_cast<const char*>(hardware.data()), hardware.size() * 2)));
    }
  }
}

// A missing key or value gives one message and a non-text or foreign VDDPATH the other, both as
// FOREIGN_CONFIGURATION; in each case every opened key is closed.
TEST(DriverHelperTest, VddPathMustBeOurTextValue) {
  const std::vector<std::pair<std::function<void(Machine&)>, std::string>> cases = {
      {[](Machine& pc) { pc.key_exists = false; }, "이 프로그램의 드라이버 설정 위치를 확인하지 못했습니다."},
      {[](Machine& pc) { pc.vddpath.reset(); }, "이 프로그램의 드라이버 설정 위치를 확인하지 못했습니다."},
      {[](Machine& pc) { pc.vddpath_type = platform::kRegDword; }, "다른 프로그램이 관리하는 드라이버 설정은 변경하지 않습니다."},
      {[](Machine& pc) { pc.vddpath = (pc.scratch / "Other").string(); },
       "다른 프로그램이 관리하는 드라이버 설정은 변경하지 않습니다."},
  };
  for (const auto& [setup, message] : cases) {
    Machine pc;
    installed(pc, 1);
    setup(pc);
    SCOPED_TRACE(message);
    EXPECT_EQ(pc.run({"--count", "2"}, "set-count"), 1);
    EXPECT_EQ(pc.record()["error"], Json({{"code", "FOREIGN_CONFIGURATION"}, {"message", message}}));
    EXPECT_EQ(pc.open_keys, 0);
  }
}

// A first install copies the package, writes a count of 2, sets VDDPATH to the install folder, and
// runs pnputil in the order add-driver, device creation, add-driver /install; the signature query
// runs first under its 60 s limit.
TEST(DriverHelperTest, InstallWritesTheInstalledCopyAndBindsTheCreatedDevice) {
  Machine pc;
  ASSERT_EQ(pc.run({"--count", "2"}), 0) << pc.errors.str();
  EXPECT_EQ(pc.record()["result"], Json({{"installed", true},
                                         {"changed", true},
                                         {"requires_reboot", false},
                                         {"configured_count", 2},
                                         {"configuration_applied", true},
                                         {"output_count_verified", false}}));
  for (const char* name : {"mttvdd.cat", "MttVDD.dll", "MttVDD.inf"}) {
    EXPECT_EQ(read_text(pc.install() / name), read_text(pc.resources() / "drivers" / "mttvdd" / name));
  }
  EXPECT_EQ(settings_count(read_text(pc.install() / "vdd_settings.xml")), 2);
  // No earlier settings existed, so no backup is made.
  EXPECT_FALSE(fs::exists(pc.install() / "vdd_settings.xml.bak"));
  const std::string inf = (pc.install() / "MttVDD.inf").string();
  const std::vector<std::string> tools(pc.journal.begin(), pc.journal.end());
  EXPECT_EQ(tools.back(), "pnputil.exe /add-driver " + inf + " /install");
  EXPECT_EQ(tools[tools.size() - 2], "create ROOT\\DISPLAY\\0000");
  EXPECT_EQ(tools[tools.size() - 3], "pnputil.exe /add-driver " + inf);
  EXPECT_EQ(pc.vddpath, pc.install().string());
  EXPECT_EQ(pc.limits.front(), kSignatureLimit);
  EXPECT_EQ(pc.limits.back(), kPnputilLimit);

  // The second install finds the device and writes nothing.
  fs::remove(pc.result());
  pc.journal.clear();
  const auto written = fs::last_write_time(pc.install() / "vdd_settings.xml");
  // The second install finds the bound device and keeps the configured count of 2 despite --count
  // 3.
  ASSERT_EQ(pc.run({"--count", "3"}), 0);
  EXPECT_EQ(pc.record()["result"], Json({{"installed", true},
                                         {"changed", false},
                                         {"requires_reboot", false},
                                         {"configured_count", 2}}));
  EXPECT_EQ(pc.journal.size(), 1u);  // only the package's signature query
  EXPECT_EQ(fs::last_write_time(pc.install() / "vdd_settings.xml"), written);
}

TEST(DriverHelperTest, InstallFailuresAndRestartAnswers) {
  {  // 3010 from the first /add-driver
    Machine pc;
    // 3010 from /add-driver is still success, reported as requires_reboot.
    pc.exit_codes["/add-driver"] = 3010;
    ASSERT_EQ(pc.run({}), 0);
    EXPECT_EQ(pc.record()["result"]["requires_reboot"], true);
  }
  {  // binding fails: the created device is removed again, the failure reported
    Machine pc;
    // A failed binding removes the device just created, so no bare root device stays behind.
    pc.exit_codes["/install"] = 1;
    EXPECT_EQ(pc.run({}), 1);
    EXPECT_EQ(pc.record()["error"]["code"], "DEVICE_COMMAND_FAILED");
    EXPECT_EQ(pc.journal.back(), "pnputil.exe /remove-device ROOT\\DISPLAY\\0000");
  }
  {  // the bound device is another one
    Machine pc;
    pc.bound_id = "ROOT\\DISPLAY\\0001";
    EXPECT_EQ(pc.run({}), 1);
    EXPECT_EQ(pc.record()["error"]["code"], "DEVICE_ID_MISMATCH");
  }
  {  // settings left by another program: refused before anything is written
    Machine pc;
    // Settings whose VDDPATH points elsewhere stop the install before the driver files are copied
    // or a backup is made.
    write_text(pc.install() / "vdd_settings.xml", read_text(pc.resources() / "drivers/mttvdd/vdd_settings.xml"));
    pc.vddpath = (pc.scratch / "Other").string();
    EXPECT_EQ(pc.run({}), 1);
    EXPECT_EQ(pc.record()["error"]["code"], "FOREIGN_CONFIGURATION");
    EXPECT_FALSE(fs::exists(pc.install() / "MttVDD.inf"));
    EXPECT_FALSE(fs::exists(pc.install() / "vdd_settings.xml.bak"));
  }
  {  // existing own settings with another count: backed up, then replaced
    Machine pc;
    // Own settings with count 3 are backed up as they were before the new count is written.
    const std::string original = count_xml(read_text(pc.resources() / "drivers/mttvdd/vdd_settings.xml"), 3);
    write_text(pc.install() / "vdd_settings.xml", original);
    pc.vddpath = pc.install().string();
    ASSERT_EQ(pc.run({"--count", "1"}), 0);
    EXPECT_EQ(read_text(pc.install() / "vdd_settings.xml.bak"), original);
    EXPECT_EQ(settings_count(read_text(pc.install() / "vdd_settings.xml")), 1);
  }
}

// Only a JSON array of exactly two "Valid" statuses passes, a leading UTF-8 byte-order mark
// allowed. Other well-formed JSON means not trusted; output that cannot be read as JSON means the
// check failed.
TEST(DriverHelperTest, SignatureQueryAcceptsOnlyTwoValidStatuses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xEF\xBB\xBF[\"Valid\",\"Valid\"]", "succeeded"},
      {"[\"Valid\",\"NotSigned\"]", "Windows에서 신뢰하는 드라이버 서명이 아닙니다."},
      {"\"Valid\"", "Windows에서 신뢰하는 드라이버 서명이 아닙니다."},
      {"[\"Valid\",\"Valid\",\"Valid\"]", "Windows에서 신뢰하는 드라이버 서명이 아닙니다."},
      {"[\"Valid\",\"Val\xFF\"]", "Windows 드라이버 서명을 확인하지 못했습니다."},
      {"Valid Valid", "Windows 드라이버 서명을 확인하지 못했습니다."},
  };
  for (const auto& [output, expected] : cases) {
    SCOPED_TRACE(output);
    Machine pc;
    pc.signature_output = output;
    pc.run({});
    const Json record = pc.record();
    if (expected == "succeeded") {
      EXPECT_EQ(record["status"], "succeeded");
    } else {
      EXPECT_EQ(record["error"], Json({{"code", "SIGNATURE_INVALID"}, {"message", expected}}));
    }
  }
  // The expected command doubles both the ASCII apostrophe and the U+2019 quote inside the
  // single-quoted path.
  EXPECT_EQ(signature_command("C:\\a'b\xE2\x80\x99" "c\\mttvdd.cat", "C:\\d\\MttVDD.dll"),
            "$ErrorActionPreference='Stop'; @('C:\\a''b\xE2\x80\x99\xE2\x80\x99" "c\\mttvdd.cat','C:\\d\\MttVDD.dll') | "
            "ForEach-Object { (Get-AuthenticodeSignature -LiteralPath $_).Status.ToString() } | ConvertTo-Json "
            "-Compress");
}

TEST(DriverHelperTest, SetCountRestartsTheDeviceAndRestoresOnFailure) {
  Machine pc;
  installed(pc, 1);
  const std::string original = read_text(pc.install() / "vdd_settings.xml");
  // The same count is no change and reports changed false.
  ASSERT_EQ(pc.run({"--count", "1"}, "set-count"), 0);
  EXPECT_EQ(pc.record()["result"]["changed"], false);
  fs::remove(pc.result());

  // A failed restart puts the original settings back, and the backup still holds them.
  pc.exit_codes["/restart-device"] = 5;
  EXPECT_EQ(pc.run({"--count", "3"}, "set-count"), 1);
  EXPECT_EQ(pc.record()["error"]["code"], "DEVICE_COMMAND_FAILED");
  EXPECT_EQ(read_text(pc.install() / "vdd_settings.xml"), original);
  EXPECT_EQ(read_text(pc.install() / "vdd_settings.xml.bak"), original);
  fs::remove(pc.result());

  // 3010 from the restart is success with requires_reboot, and the output count is left
  // unverified.
  pc.exit_codes["/restart-device"] = 3010;
  ASSERT_EQ(pc.run({"--count", "3"}, "set-count"), 0);
  EXPECT_EQ(pc.record()["result"], Json({{"installed", true},
                                         {"changed", true},
                                         {"requires_reboot", true},
                                         {"configured_count", 3},
                                         {"configuration_applied", true},
                                         {"output_count_verified", false},
                                         {"topology_changed", true}}));
  EXPECT_EQ(pc.journal.back(), "pnputil.exe /restart-device ROOT\\DISPLAY\\0000");
}

// With no device, uninstall succeeds and changes nothing. An installed device is removed and its
// package deleted by the inf name Windows gave it, while the settings file stays. An inf name not
// in that form is refused as DRIVER_PACKAGE_UNKNOWN, but only after the device is gone.
TEST(DriverHelperTest, UninstallRemovesTheDeviceAndItsPackage) {
  {
    Machine pc;
    ASSERT_EQ(pc.run({}, "uninstall"), 0);
    EXPECT_EQ(pc.record()["result"], Json({{"installed", false}, {"changed", false}, {"requires_reboot", false}}));
  }
  {
    Machine pc;
    installed(pc);
    pc.exit_codes["/delete-driver"] = 3010;
    ASSERT_EQ(pc.run({}, "uninstall"), 0);
    EXPECT_EQ(pc.record()["result"], Json({{"installed", false},
                                           {"changed", true},
                                           {"requires_reboot", true},
                                           {"topology_changed", true}}));
    EXPECT_EQ(pc.journal.back(), "pnputil.exe /delete-driver oem7.inf");
    EXPECT_TRUE(fs::exists(pc.install() / "vdd_settings.xml"));
  }
  {
    Machine pc;
    installed(pc);
    pc.devices_[0]["inf_name"] = "MttVDD.inf";
    EXPECT_EQ(pc.run({}, "uninstall"), 1);
    EXPECT_EQ(pc.record()["error"]["code"], "DRIVER_PACKAGE_UNKNOWN");
    EXPECT_TRUE(pc.devices_.empty());
  }
}

// 3440x1440 at 100 Hz is the mode run_tool looks for in the restarted settings.
std::vector<std::string> mode_args() { return {"--width", "3440", "--height", "1440", "--refresh-hz", "100"}; }

// Adding a mode backs up the settings, restarts the driver, and waits until the mode is offered,
// two outputs are back and the physical row is unchanged.
TEST(DriverHelperTest, AddModeRestartsTheDriverAndVerifiesTheCatalogue) {
  Machine pc;
  installed(pc, 2);
  const std::string original = read_text(pc.install() / "vdd_settings.xml");
  const double start = pc.clock_.monotonic();
  ASSERT_EQ(pc.run(mode_args(), "add-mode"), 0) << pc.errors.str();
  EXPECT_EQ(pc.record()["result"], Json({{"installed", true},
                                         {"changed", true},
                                         {"configured_count", 2},
                                         {"requires_reboot", false},
                                         {"configuration_applied", true},
                                         {"mode", pc.custom},
                                         {"mode_catalog_verified", true},
                                         {"requires_new_capture", true},
                                         {"output_count_verified", true},
                                         {"physical_layout_preserved", true},
                                         {"topology_changed", true}}));
  EXPECT_EQ(read_text(pc.install() / "vdd_settings.xml.bak"), original);
  // The device was away for 2 s: the streak restarted, the 0.5 s pauses went on.
  EXPECT_GE(pc.clock_.monotonic() - start, 2.0);
  for (double slept : pc.sleeper_.slept) EXPECT_LE(slept, kRestartPauseSeconds);

  // Registered already: nothing written, nothing restarted.
  fs::remove(pc.result());
  pc.journal.clear();
  // The mode is already in the settings, so no second restart happens and nothing is verified.
  ASSERT_EQ(pc.run(mode_args(), "add-mode"), 0);
  const Json unchanged = pc.record()["result"];
  EXPECT_EQ(unchanged["changed"], false);
  EXPECT_EQ(unchanged["mode_catalog_verified"], false);
  EXPECT_EQ(unchanged["requires_new_capture"], false);
  EXPECT_FALSE(unchanged.contains("topology_changed"));
  EXPECT_EQ(pc.restarts.size(), 1u);
}

TEST(DriverHelperTest, AddModeFailuresRollBackWithARecord) {
  {  // every virtual output off: refused before anything is written
    Machine pc;
    installed(pc);
    const std::string original = read_text(pc.install() / "vdd_settings.xml");
    // With every virtual output off, the mode cannot be captured, so the run is refused before any
    // write.
    pc.outputs_enabled = false;
    EXPECT_EQ(pc.run(mode_args(), "add-mode"), 1);
    EXPECT_EQ(pc.record()["error"]["code"], "MODE_REGISTRATION_REQUIRES_ACTIVE_OUTPUT");
    EXPECT_FALSE(pc.record()["error"].contains("details"));
    EXPECT_EQ(read_text(pc.install() / "vdd_settings.xml"), original);
    EXPECT_FALSE(fs::exists(pc.install() / "vdd_settings.xml.bak"));
  }
  {  // the mode never shows up: 25 s, then the original catalogue restarted and verified
    Machine pc;
    installed(pc);
    const std::string original = read_text(pc.install() / "vdd_settings.xml");
    // The mode never appears: after the 25 s wait the original settings are written back,
    // restarted and verified, which stays under two waits in total.
    pc.offer_after_restart = false;
    const double start = pc.clock_.monotonic();
    EXPECT_EQ(pc.run(mode_args(), "add-mode"), 1);
    const Json error = pc.record()["error"];
    EXPECT_EQ(error["code"], "MODE_REGISTRATION_UNCONFIRMED");
    EXPECT_EQ(error["details"], Json({{"rollback",
                                       {{"xml_restored", true},
                                        {"restart_attempted", true},
                                        {"restart_completed", true},
                                        {"verified", true},
                                        {"requires_reboot", false},
                                        {"error_code", nullptr}}},
                                      {"requires_new_capture", true}}));
    EXPECT_EQ(read_text(pc.install() / "vdd_settings.xml"), original);
    ASSERT_EQ(pc.restarts.size(), 2u);
    EXPECT_EQ(pc.restarts[1], original);
    EXPECT_GE(pc.clock_.monotonic() - start, kRestartWaitSeconds);
    EXPECT_LT(pc.clock_.monotonic() - start, 2 * kRestartWaitSeconds);
  }
  {  // the device comes back under another id: the rollback records that code
    Machine pc;
    installed(pc);
    // The device returns under another id; the failure and the rollback both carry
    // DEVICE_ID_MISMATCH.
    pc.restart_id = "ROOT\\DISPLAY\\0009";
    EXPECT_EQ(pc.run(mode_args(), "add-mode"), 1);
    const Json error = pc.record()["error"];
    EXPECT_EQ(error["code"], "DEVICE_ID_MISMATCH");
    EXPECT_EQ(error["details"]["rollback"]["xml_restored"], true);
    EXPECT_EQ(error["details"]["rollback"]["error_code"], "DEVICE_ID_MISMATCH");
  }
  {  // a physical display moved: stopped at once, not after 25 s
    Machine pc;
    installed(pc);
    // Moving the physical display ends the wait at once and still rolls back with a completed
    // restart.
    pc.physical_after_restart = pc.physical_row;
    (*pc.physical_after_restart)["x"] = -1920;
    const double start = pc.clock_.monotonic();
    EXPECT_EQ(pc.run(mode_args(), "add-mode"), 1);
    const Json error = pc.record()["error"];
    EXPECT_EQ(error["code"], "PHYSICAL_LAYOUT_CHANGED");
    EXPECT_EQ(error["details"]["rollback"]["xml_restored"], true);
    EXPECT_EQ(error["details"]["rollback"]["restart_completed"], true);
    EXPECT_LT(pc.clock_.monotonic() - start, kRestartWaitSeconds);
  }
  {  // 3010 to the restart: success without verification
    Machine pc;
    installed(pc);
    // With a reboot pending, success is reported without any of the three checks.
    pc.exit_codes["/restart-device"] = 3010;
    ASSERT_EQ(pc.run(mode_args(), "add-mode"), 0);
    const Json result = pc.record()["result"];
    EXPECT_EQ(result["requires_reboot"], true);
    EXPECT_EQ(result["mode_catalog_verified"], false);
    EXPECT_EQ(result["output_count_verified"], false);
    EXPECT_EQ(result["physical_layout_preserved"], false);
  }
}

}  // namespace
}  // namespace talvex::vdd
