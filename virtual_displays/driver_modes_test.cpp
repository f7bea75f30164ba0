/*
 * Tests the two settings-file edits and the mode bounds against the shipped template and against
 * small documents built from settings, entry and entries. The count edit and settings_count are
 * checked together: each edit is read back to confirm the count it set. Case tables compare the
 * exact refusal text that refusal returns, where "none" marks a call that returns normally.
 * add_mode_xml is checked for returning the input bytes when a mode is already offered, for adding
 * a rate or a whole entry, for the 64-entry limit and for refusing malformed structure.
 */
#include "virtual_displays/driver_modes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "virtual_displays/test_fixtures.h"

namespace talvex::vdd {
namespace {

using testing::refusal;

std::string shipped_template() {
  // Binary mode keeps the template's bytes and line endings as they are, so the equality checks
  // against the original compare exact bytes.
  std::ifstream in(std::string(TALVEX_SOURCE_DIR) + "/drivers/mttvdd/vdd_settings.xml", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A minimal settings document with an XML declaration, one comment, count 1, the given resolution
// entries, a global refresh rate of 30, and optional extra text placed just before the closing
// root tag.
std::string settings(const std::string& resolutions, const std::string& extra = "") {
  return "<?xml version=\"1.0\"?>\n<vdd_settings>\n  <!-- kept? -->\n  <monitors><count>1</count></monitors>\n"
         "  <resolutions>" +
         resolutions + "</resolutions>\n  <global><g_refresh_rate>30</g_refresh_rate></global>" + extra +
         "\n</vdd_settings>\n";
}

std::string entry(int width, int height, int rate) {
  return "<resolution><width>" + std::to_string(width) + "</width><height>" + std::to_string(height) +
         "</height><refresh_rate>" + std::to_string(rate) + "</refresh_rate></resolution>";
}

std::string entries(int n) {
  std::string text;
  // Widths run 640, 641, 642 and so on at 480 and 60 Hz, so no entry repeats another; entries(64)
  // fills the list exactly to kMaxResolutionEntries.
  for (int i = 0; i < n; ++i) text += entry(640 + i, 480, 60);
  return text;
}

const Json k1080p60 = {{"width", 1920}, {"height", 1080}, {"refresh_hz", 60}};

TEST(CountXml, ReplacesOnlyTheCountAndDropsComments) {
  const std::string original = shipped_template();
  const std::string edited = count_xml(original, 3);
  // rfind with position 0 is a prefix test: the count edit writes its own declaration with single
  // quotes and an encoding.
  EXPECT_EQ(edited.rfind("<?xml version='1.0' encoding='utf-8'?>", 0), 0u);
  EXPECT_NE(edited.find("<count>3</count>"), std::string::npos);
  EXPECT_EQ(edited.find("<!--"), std::string::npos);
  // Indentation and every other element stay as they were.
  EXPECT_NE(edited.find("\n            <refresh_rate>120</refresh_rate>\n"), std::string::npos);
  EXPECT_EQ(settings_count(edited), Json(3));
  // The original still reads as 1, so count_xml leaves its input untouched and returns a new text.
  EXPECT_EQ(settings_count(original), Json(1));
}

TEST(CountXml, RefusesFilesThatAreNotUsableSettings) {
  const std::string format = "CONFIG_INVALID: 드라이버 설정 형식이 올바르지 않습니다.";
  const std::string unreadable = "CONFIG_INVALID: 드라이버 설정을 읽을 수 없습니다.";
  const std::string missing = "CONFIG_INVALID: 모니터 수 설정을 찾을 수 없습니다.";
  // The smallest document that every count case starts from; the "none" case shows it is accepted
  // with count 2.
  const std::string base = "<vdd_settings><monitors><count>1</count></monitors></vdd_settings>";
  struct Case {
    std::string bytes;
    Json count;
    std::string expected;
  } cases[] = {
      {base, 2, "none"},
      {base, 5, "COUNT_OUT_OF_RANGE: 가상 모니터 수는 1~4여야 합니다."},
      {base, true, "INVALID_ARGUMENT: 가상 모니터 수는 1~4여야 합니다."},
      {"<!doctype vdd_settings>" + base, 2, format},
      {"<vdd_settings><!ENTITY x 'y'></vdd_settings>", 2, format},
      {base + std::string(kMaxSettingsBytes, ' '), 2, format},
      {"<vdd_settings><monitors><count>1</monitors>", 2, unreadable},
      {base + base, 2, unreadable},
      {"<vdd_settings><monitors><count>\xff</count></monitors></vdd_settings>", 2, unreadable},
      {"<vdd_settings><monitors><count>1</count><count>2</count></monitors></vdd_settings>", 2, missing},
      {"<vdd_settings><monitors><count>1</count></monitors><monitors><count>1</count></monitors></vdd_settings>", 2,
       missing},
      {"<settings><monitors><count>1</count></monitors></settings>", 2, missing},
      {"<vdd_settings xmlns='urn:x'><monitors><count>1</count></monitors></vdd_settings>", 2, missing},
  };
  // The cases sort refusals into four groups. Out-of-range counts and non-integer counts fail
  // first. A doctype, an entity declaration or a file over kMaxSettingsBytes is a format error. An
  // unclosed element, two roots or an invalid UTF-8 byte is unreadable. A duplicate count,
  // duplicate monitors, a different root name or a namespaced root means no single count was
  // found.
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { count_xml(c.bytes, c.count); }), c.expected) << c.bytes.substr(0, 80);
  }
}

TEST(SettingsCount, IsNullForAnUnusableFileOrACountOutsideTheRule) {
  // Whitespace around the number is accepted. A count of 5, a word, or a missing count all give
  // null rather than an error.
  EXPECT_EQ(settings_count("<vdd_settings><monitors><count> 4 </count></monitors></vdd_settings>"), Json(4));
  EXPECT_TRUE(settings_count("<vdd_settings><monitors><count>5</count></monitors></vdd_settings>").is_null());
  EXPECT_TRUE(settings_count("<vdd_settings><monitors><count>two</count></monitors></vdd_settings>").is_null());
  EXPECT_TRUE(settings_count("<vdd_settings/>").is_null());
}

TEST(AddModeXml, OfferedModesReturnTheOriginalBytes) {
  const std::string original = shipped_template();
  // 1920x1080 lists 60 itself; 1280x720 at 30 comes only from the global rates.
  for (const Json& mode : {k1080p60, Json{{"width", 1280}, {"height", 720}, {"refresh_hz", 30}}}) {
    const std::string result = add_mode_xml(original, mode);
    EXPECT_EQ(result, original) << mode.dump();
  }
}

TEST(AddModeXml, AddsARateOrAnEntryAndKeepsComments) {
  const std::string original = shipped_template();
  // 1280x720 at 75 is not offered, so 75 is appended as one more refresh_rate inside the existing
  // entry, taking the indentation of the rate before it. Comments survive this edit, unlike the
  // count edit.
  const std::string rate = add_mode_xml(original, {{"width", 1280}, {"height", 720}, {"refresh_hz", 75}});
  EXPECT_NE(rate.find("<refresh_rate>60</refresh_rate>\n        <refresh_rate>75</refresh_rate></resolution>"),
            std::string::npos)
      << rate;
  EXPECT_NE(rate.find("<!-- Talvex stand-in settings template"), std::string::npos);
  // Adding the same mode again returns the edited text unchanged, so the edit is idempotent.
  EXPECT_EQ(add_mode_xml(rate, {{"width", 1280}, {"height", 720}, {"refresh_hz", 75}}), rate);

  // 7680x4320 at 240 sits at the top of all three bounds and has no entry yet, so a whole new
  // entry is appended.
  const std::string size = add_mode_xml(original, {{"width", 7680}, {"height", 4320}, {"refresh_hz", 240}});
  // Appended last, after the indentation that closed the list, and without any of its own.
  EXPECT_NE(size.find("</resolution>\n    <resolution><width>7680</width><height>4320</height>"
                      "<refresh_rate>240</refresh_rate></resolution></resolutions>"),
            std::string::npos)
      << size;
  // The count stays 1 after a mode edit.
  EXPECT_EQ(settings_count(size), Json(1));
}

TEST(AddModeXml, SixtyFourEntriesAreTheLimit) {
  const std::string limit = "MODE_LIMIT_REACHED: 사용자 지정 해상도 목록은 최대 64개입니다.";
  const std::string full = settings(entries(64));
  // With 64 entries, a new rate for an existing size (640x480 at 75) is refused. A mode already
  // offered (640x480 at 60) still returns the input, so the offered check comes before the limit.
  EXPECT_EQ(refusal([&] { add_mode_xml(full, {{"width", 640}, {"height", 480}, {"refresh_hz", 75}}); }), limit);
  EXPECT_EQ(add_mode_xml(full, {{"width", 640}, {"height", 480}, {"refresh_hz", 60}}), full);

  // 63 entries plus one new size makes 64 and is accepted; the next new size is then refused.
  const std::string added = add_mode_xml(settings(entries(63)), k1080p60);
  EXPECT_NE(added.find("<width>1920</width>"), std::string::npos);
  EXPECT_EQ(refusal([&] { add_mode_xml(added, {{"width", 2560}, {"height", 1440}, {"refresh_hz", 60}}); }), limit);
}

TEST(AddModeXml, RefusesBadStructureNumbersAndDeclarations) {
  const std::string invalid = "CONFIG_INVALID: 드라이버 설정 XML을 확인할 수 없습니다.";
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {settings(entry(800, 600, 60)), "none"},
      {"<!DocType x>" + settings(""), invalid},
      {settings("", "<!-- <!doctype inside a comment --> "), invalid},
      {settings("<resolution><width>800</width><height>600</height><height>600</height></resolution>"), invalid},
      {settings("<resolution><width>800</width></resolution>"), invalid},
      {settings("<resolution><width>800</width><height>600</height><refresh_rate>60.0</refresh_rate></resolution>"),
       invalid},
      {settings("", "<global><g_refresh_rate>fast</g_refresh_rate></global>"), invalid},
      {"<vdd_settings><resolutions/><resolutions/></vdd_settings>", invalid},
      {"<vdd_settings><monitors/></vdd_settings>", invalid},
      {"<vdd_settings><resolutions>", invalid},
  };
  // Every case gives the same CONFIG_INVALID text. A doctype in any letter case is refused, even
  // inside a comment. So are a repeated or missing height, a rate of 60.0, a non-integer global
  // rate, two resolutions lists, no resolutions list, and a truncated file.
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { add_mode_xml(c.bytes, k1080p60); }), c.expected) << c.bytes;
  }
  // The mode itself is validated: a boolean rate gets the range message, not a structure error.
  EXPECT_EQ(refusal([&] {
              add_mode_xml(settings(""), {{"width", 1920}, {"height", 1080}, {"refresh_hz", true}});
            }),
            "INVALID_ARGUMENT: 사용자 지정 해상도 또는 주사율 범위를 확인하세요.");
}

}  // namespace
}  // namespace talvex::vdd
