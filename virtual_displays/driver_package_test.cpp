/*
 * Checks the package against the shipped folder and against damaged copies, with a fresh Scratch
 * copy for each case. It also covers the link refusal on any path component, the device identity
 * test, the three folder lookups through FakeShell, and the custom-mode bounds, with refusal
 * giving each exact error text.
 */
#include <fstream>

#include "common/crypto.h"
#include "virtual_displays/driver_modes.h"
#include "virtual_displays/driver_package.h"
#include "virtual_displays/test_fixtures.h"

namespace talvex::vdd {
namespace {

using testing::read_text;
using testing::refusal;
using testing::Scratch;
using testing::write_text;

// Each pinned digest must match the file in the source tree, and a full read returns all four
// files, including a template whose count is 1.
TEST(PackageHashes, EqualTheDigestsOfTheShippedPackage) {
  const fs::path shipped = fs::path(TALVEX_SOURCE_DIR) / "drivers" / "mttvdd";
  for (const PinnedFile& pinned : PACKAGE_HASHES) {
    EXPECT_EQ(sha256_hex(read_text(shipped / pinned.name)), pinned.sha256) << pinned.name;
  }
  const auto contents = package_contents(shipped);
  EXPECT_EQ(contents.size(), 4u);
  EXPECT_NE(contents.at("vdd_settings.xml").find("<count>1</count>"), std::string::npos);
}

TEST(PackageContents, RefusesMissingTamperedOversizedAndLinkedFiles) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> damage;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"missing library", [](const fs::path& p) { fs::remove(p / "MttVDD.dll"); },
       "PACKAGE_INVALID: 드라이버 패키지 파일이 없거나 올바르지 않습니다."},
      {"folder instead of a file",
       [](const fs::path& p) {
         fs::remove(p / "MttVDD.inf");
         fs::create_directory(p / "MttVDD.inf");
       },
       "PACKAGE_INVALID: 드라이버 패키지 파일이 없거나 올바르지 않습니다."},
      {"one byte changed",
       [](const fs::path& p) {
         std::string bytes = read_text(p / "mttvdd.cat");
         // Flipping the lowest bit of the first byte keeps the size the same, so only the digest
         // comparison can catch it.
         bytes[0] ^= 1;
         write_text(p / "mttvdd.cat", bytes);
       },
       "PACKAGE_INVALID: 동봉 드라이버 무결성 검증에 실패했습니다."},
      {"larger than 16 MiB",
       [](const fs::path& p) { fs::resize_file(p / "MttVDD.dll", kMaxPackageFileBytes + 1); },
       "PACKAGE_INVALID: 드라이버 패키지 파일이 없거나 올바르지 않습니다."},
      {"linked file",
       [](const fs::path& p) {
         // The link points at a real, unchanged copy, yet it is refused as UNSAFE_PATH before its
         // type or digest is examined.
         fs::rename(p / "MttVDD.dll", p / "real.dll");
         fs::create_symlink(p / "real.dll", p / "MttVDD.dll");
       },
       "UNSAFE_PATH: 연결된 폴더 경로에는 드라이버 파일을 쓰지 않습니다."},
  };
  for (const Case& c : cases) {
    // A new Scratch for each case keeps one case's damage from reaching the next.
    Scratch scratch;
    const fs::path package = scratch.package();
    c.damage(package);
    EXPECT_EQ(refusal([&] { package_contents(package); }), c.expected) << c.label;
  }
}

TEST(PackageContents, TheInstalledCopyMayCarryAnEditedSettingsFile) {
  Scratch scratch;
  const fs::path package = scratch.package();
  // An edited settings file only fails the digest when the template is included. With
  // include_template false it is skipped, and it is absent from the result.
  write_text(package / "vdd_settings.xml", "<vdd_settings/>");
  EXPECT_EQ(package_contents(package, false).count("vdd_settings.xml"), 0u);
  EXPECT_THAT(refusal([&] { package_contents(package); }), ::testing::HasSubstr("무결성"));
  fs::remove(package / "vdd_settings.xml");
  // Once the settings file is removed, the presence test fails, since it covers all four names,
  // while the read without the template still succeeds.
  EXPECT_FALSE(package_available(package));
  EXPECT_NO_THROW(package_contents(package, false));
}

TEST(RejectReparse, RefusesALinkAnywhereOnThePath) {
  Scratch scratch;
  fs::create_directories(scratch / "real" / "inner");
  // The real path is returned as the same absolute path even though its file does not exist. The
  // same place reached through the link is refused, and so is a package folder behind it.
  fs::create_directory_symlink(scratch / "real", scratch / "link");
  EXPECT_EQ(reject_reparse(scratch / "real" / "inner" / "missing.json"),
            scratch / "real" / "inner" / "missing.json");
  EXPECT_EQ(refusal([&] { reject_reparse(scratch / "link" / "inner" / "x.json"); }),
            "UNSAFE_PATH: 연결된 폴더 경로에는 드라이버 파일을 쓰지 않습니다.");
  EXPECT_EQ(refusal([&] { package_contents(scratch / "link"); }),
            "UNSAFE_PATH: 연결된 폴더 경로에는 드라이버 파일을 쓰지 않습니다.");
}

TEST(ExactDevice, NeedsTheInstanceFormAndTheHardwareId) {
  struct Case {
    Json device;
    bool expected;
  };
  // Rejected cases: an empty last segment, a prefix other than ROOT, a space, Root\MttVDD2
  // (equality, not prefix), hardware_ids given as a string, a numeric instance_id, and a device
  // that is an array.
  const std::vector<Case> cases = {
      {{{"instance_id", "ROOT\\DISPLAY\\0000"}, {"hardware_ids", {"Root\\MttVDD"}}}, true},
      {{{"instance_id", "root\\mttvdd\\a&b.c-d_1"}, {"hardware_ids", {1, "ROOT\\MTTVDD"}}}, true},
      {{{"instance_id", "ROOT\\DISPLAY\\"}, {"hardware_ids", {"Root\\MttVDD"}}}, false},
      {{{"instance_id", "PCI\\DISPLAY\\0000"}, {"hardware_ids", {"Root\\MttVDD"}}}, false},
      {{{"instance_id", "ROOT\\DISPLAY\\00 00"}, {"hardware_ids", {"Root\\MttVDD"}}}, false},
      {{{"instance_id", "ROOT\\DISPLAY\\0000"}, {"hardware_ids", {"Root\\MttVDD2"}}}, false},
      {{{"instance_id", "ROOT\\DISPLAY\\0000"}, {"hardware_ids", "Root\\MttVDD"}}, false},
      {{{"instance_id", 7}, {"hardware_ids", {"Root\\MttVDD"}}}, false},
      {Json::array(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(exact_device(c.device), c.expected) << c.device.dump();
}

TEST(Folders, JoinTheKnownFoldersAndFreeTheirText) {
  Scratch scratch;
  testing::FakeShell shell(scratch.root());
  EXPECT_EQ(job_directory(shell), scratch / "LocalAppData" / "Talvex" / "driver-jobs");
  EXPECT_EQ(install_directory(shell), scratch / "ProgramFiles" / "Talvex" / "VirtualDisplayDriver");
  EXPECT_EQ(windows_directory(shell), scratch / "Windows");
  // allocated back at 0 shows each known-folder text was freed by CoTaskMemFree. folder_fails then
  // makes the lookup fail, giving WINDOWS_ERROR.
  EXPECT_EQ(shell.allocated, 0);
  shell.folder_fails = true;
  EXPECT_EQ(refusal([&] { job_directory(shell); }), "WINDOWS_ERROR: Windows 기본 폴더를 확인하지 못했습니다.");
}

TEST(CustomMode, AcceptsExactIntegersWithinTheBounds) {
  const char* kMissing = "INVALID_ARGUMENT: 가로·세로·주사율을 모두 입력하세요.";
  const char* kRange = "INVALID_ARGUMENT: 사용자 지정 해상도 또는 주사율 범위를 확인하세요.";
  struct Case {
    const char* text;
    const char* expected;
  };
  // Bounds are inclusive at both ends. Booleans, 60.0 and numbers too large for an integer get the
  // range message; a missing field, an extra field or an array gets the missing-fields message.
  const std::vector<Case> cases = {
      {R"({"width":7680,"height":4320,"refresh_hz":240})", "none"},
      {R"({"width":640,"height":480,"refresh_hz":24})", "none"},
      {R"({"width":1920,"height":1080,"refresh_hz":true})", kRange},
      {R"({"width":1920,"height":1080,"refresh_hz":60.0})", kRange},
      {R"({"width":639,"height":1080,"refresh_hz":60})", kRange},
      {R"({"width":1920,"height":4321,"refresh_hz":60})", kRange},
      {R"({"width":1920,"height":1080,"refresh_hz":241})", kRange},
      {R"({"width":1920,"height":1080,"refresh_hz":99999999999999999999999})", kRange},
      {R"({"width":1920,"height":1080})", kMissing},
      {R"({"width":1920,"height":1080,"refresh_hz":60,"extra":1})", kMissing},
      {R"([1920,1080,60])", kMissing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { validate_custom_mode(parse_strict(c.text)); }), c.expected) << c.text;
  }
  // The copy returned compares equal to the same three fields given in another key order.
  EXPECT_EQ(validate_custom_mode(parse_strict(R"({"refresh_hz":60,"height":1080,"width":1920})")),
            parse_strict(R"({"width":1920,"height":1080,"refresh_hz":60})"));
}

}  // namespace
}  // namespace talvex::vdd
