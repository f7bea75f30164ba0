/*
 * Exercises the simulated PC, then the display, GDI and framebuffer built on it, and finally the
 * talvex-sim tool run as a child process. The folder tests open two SimulatedPc objects on one
 * temporary folder to act as two processes, so what one stores the other must pick up through its
 * stat-based reload. Expected pixels are rebuilt with fill_desktop_row, which lets any row segment
 * of the seeded desktop be compared byte for byte with what GetDIBits returns.
 */
#include "platform/simulated/simulated_pc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "platform/simulated/framebuffer.h"
#include "platform/simulated/simulated_display.h"

namespace talvex::sim {
namespace {

// A unique folder made with mkdtemp and removed with everything in it when the test ends.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "talvex-sim-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Gives every monitor the description "Sim", which the EnumDisplayDevicesW test reads back as
// DeviceString.
Json monitor(const std::string& device, int x, int y, int w, int h, int scale, bool primary) {
  return Json{{"device", device}, {"x", x},         {"y", y},           {"width", w},
              {"height", h},      {"scale", scale}, {"primary", primary}, {"description", "Sim"}};
}

TEST(SimulatedPcFolder, StartsWithTheDefaultDesktopAndSharesChangesAcrossInstances) {
  TempFolder dir;
  // Two objects on one folder. Each change made through one must be visible through the other,
  // because every read re-stats state.json.
  auto first = SimulatedPc::open_folder(dir.path() / "pc");
  auto second = SimulatedPc::open_folder(dir.path() / "pc");
  const auto monitors = first->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].device, "\\\\.\\DISPLAY1");
  EXPECT_EQ(monitors[0].width, 1920);
  EXPECT_EQ(monitors[0].height, 1080);
  EXPECT_EQ(monitors[0].scale, 100);
  EXPECT_TRUE(monitors[0].primary);

  first->update([](Json& s) { s["monitors"].push_back(monitor("\\\\.\\DISPLAY2", -1280, 0, 1280, 720, 125, false)); });
  ASSERT_EQ(second->monitors().size(), 2u);
  EXPECT_EQ(second->monitors()[1].x, -1280);
  // The edit goes through the second object but lands in the shared file, so the first object
  // reads x = 1920 afterwards.
  second->update([](Json& s) { s["monitors"][1]["x"] = 1920; });
  EXPECT_EQ(first->monitors()[1].x, 1920);
  // Sections this layer does not know survive every change.
  first->update([](Json& s) { s["windows"] = Json::array({Json{{"title", "Notepad"}}}); });
  second->update([](Json& s) { s["seed"] = 9; });
  EXPECT_EQ(first->state()["windows"][0]["title"], "Notepad");
  EXPECT_EQ(first->seed(), 9u);
}

// Checks the precedence: the explicit variable wins, and XDG_STATE_HOME is used only once that
// variable is unset.
TEST(SimulatedPcFolder, IsNamedByTheEnvironment) {
  ::setenv("TALVEX_SIMULATED_PC", "/tmp/named-pc", 1);
  EXPECT_EQ(SimulatedPc::folder_from_environment(), fs::path("/tmp/named-pc"));
  ::unsetenv("TALVEX_SIMULATED_PC");
  const char* old_state = std::getenv("XDG_STATE_HOME");
  const std::string saved = old_state ? old_state : "";
  ::setenv("XDG_STATE_HOME", "/tmp/xdg-state", 1);
  EXPECT_EQ(SimulatedPc::folder_from_environment(), fs::path("/tmp/xdg-state/simulated-pc"));
  // Restores XDG_STATE_HOME as it was, so later tests that read the environment are not affected.
  if (old_state) {
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
}

TEST(SimulatedPcState, RefusesMalformedChangesAndKeepsTheLastGoodDocument) {
  TempFolder dir;
  auto pc = SimulatedPc::open_folder(dir.path());
  // Each change breaks exactly one validate rule: a duplicate device, a scale under 100, a zero
  // width, primary given as an integer, a missing y, and a fault with at 0.
  const std::vector<std::function<void(Json&)>> bad = {
      [](Json& s) { s["monitors"].push_back(s["monitors"][0]); },  // duplicate device
      [](Json& s) { s["monitors"][0]["scale"] = 99; },
      [](Json& s) { s["monitors"][0]["width"] = 0; },
      [](Json& s) { s["monitors"][0]["primary"] = 1; },
      [](Json& s) { s["monitors"][0].erase("y"); },
      [](Json& s) { s["faults"].push_back(Json{{"call", "BitBlt"}, {"at", 0}, {"error", 5}, {"times", 1}, {"seen", 0}}); },
  };
  const Json before = pc->state();
  for (const auto& change : bad) {
    EXPECT_THROW(pc->update(change), SimulatedStateError);
    // After every refused change the stored document must still equal the one read before any
    // change was tried.
    EXPECT_EQ(pc->state(), before);
  }
}

// Builds a fault entry with seen 0, as validate requires a "seen" count on every fault.
Json fault(const std::string& call, int at, int error, int times) {
  return Json{{"call", call}, {"at", at}, {"error", error}, {"times", times}, {"seen", 0}};
}

TEST(SimulatedPcFaults, FireAtTheNthCallForTheGivenNumberOfTimes) {
  auto pc = SimulatedPc::in_memory();
  pc->update([](Json& s) {
    // BitBlt fails only on its 2nd call (times 1), while GetDC fails on every call from the 1st
    // onward (times 0).
    s["faults"].push_back(fault("BitBlt", 2, 5, 1));
    s["faults"].push_back(fault("GetDC", 1, 8, 0));
  });
  std::vector<std::optional<std::uint32_t>> blits;
  for (int i = 0; i < 4; ++i) blits.push_back(pc->fault_for("BitBlt"));
  // The four BitBlt calls have seen 1 to 4, and only seen 2 satisfies at <= seen < at + times.
  EXPECT_EQ(blits, (std::vector<std::optional<std::uint32_t>>{std::nullopt, 5u, std::nullopt, std::nullopt}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pc->fault_for("GetDC"), 8u);
  // DeleteDC is named by no fault, so this returns early and never writes the document.
  EXPECT_EQ(pc->fault_for("DeleteDC"), std::nullopt);
}

TEST(SimulatedPcFaults, CountCallsOfEveryProcessSharingTheFolder) {
  TempFolder dir;
  auto a = SimulatedPc::open_folder(dir.path());
  auto b = SimulatedPc::open_folder(dir.path());
  a->update([](Json& s) { s["faults"].push_back(fault("GetDIBits", 3, 87, 1)); });
  // Calls alternate between the two objects: a counts 1, b counts 2, and a's third call reaches at
  // = 3 and fires. This works only because the count lives in the shared file.
  EXPECT_EQ(a->fault_for("GetDIBits"), std::nullopt);
  EXPECT_EQ(b->fault_for("GetDIBits"), std::nullopt);
  EXPECT_EQ(a->fault_for("GetDIBits"), 87u);
  EXPECT_EQ(b->state()["faults"][0]["seen"], 3);
}

TEST(SimulatedPcJournal, AppendsFromEveryInstanceAndClears) {
  TempFolder dir;
  auto a = SimulatedPc::open_folder(dir.path());
  auto b = SimulatedPc::open_folder(dir.path());
  // Appends from two objects must come back in order, each stamped with a pid.
  a->journal({{"call", "GetDC"}});
  b->journal({{"call", "BitBlt"}, {"x", -5}});
  const auto entries = a->journal_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["call"], "GetDC");
  EXPECT_EQ(entries[1]["x"], -5);
  EXPECT_TRUE(entries[1].contains("pid"));
  // Clearing through one object empties the file that the other one reads.
  b->clear_journal();
  EXPECT_TRUE(a->journal_entries().empty());
}

// Scaled monitors for the DPI tests: DISPLAY1 is 3840x2160 at 150%, and DISPLAY2 is 1920x1200 at
// 125%, placed left of and above the primary.
Json scaled_desktop() {
  Json s = SimulatedPc::default_state();
  s["monitors"] = Json::array({monitor("\\\\.\\DISPLAY1", 0, 0, 3840, 2160, 150, true),
                               monitor("\\\\.\\DISPLAY2", -1920, -300, 1920, 1200, 125, false)});
  return s;
}

// Collects rcMonitor for every monitor in enumeration order, asking GetMonitorInfoW with each
// handle that EnumDisplayMonitors gives.
std::vector<platform::Rect> enumerate(SimulatedDisplay& display) {
  std::vector<platform::Rect> rects;
  display.EnumDisplayMonitors([&](platform::Handle h, const platform::Rect&) {
    platform::MonitorInfoEx info;
    info.cbSize = platform::kMonitorInfoExSize;
    EXPECT_TRUE(display.GetMonitorInfoW(h, &info));
    rects.push_back(info.rcMonitor);
    return true;
  });
  return rects;
}

// An unaware thread sees sizes divided by the scale: 3840 / 1.5 = 2560 and 2160 / 1.5 = 1440,
// -1920 / 1.25 = -1536 and -300 / 1.25 = -240.
TEST(SimulatedDisplayDpi, UnawareThreadsSeeLogicalPixelsAndAwareThreadsPhysical) {
  auto pc = SimulatedPc::in_memory(scaled_desktop());
  SimulatedDisplay display(pc);
  auto logical = enumerate(display);
  ASSERT_EQ(logical.size(), 2u);
  EXPECT_EQ(logical[0].right, 2560);
  EXPECT_EQ(logical[0].bottom, 1440);
  EXPECT_EQ(logical[1].left, -1536);
  EXPECT_EQ(logical[1].top, -240);

  // Setting the context answers the previous one, which for a fresh thread is unaware.
  EXPECT_EQ(display.SetThreadDpiAwarenessContext(platform::kDpiContextPerMonitorAwareV2),
            platform::kDpiContextUnaware);
  auto physical = enumerate(display);
  EXPECT_EQ(physical[0].right, 3840);
  EXPECT_EQ(physical[1].left, -1920);
  EXPECT_EQ(physical[1].top, -300);
  // Awareness belongs to the thread that set it.
  std::thread other([&] { EXPECT_EQ(enumerate(display)[0].right, 2560); });
  other.join();
}

// DISPLAY2 has its description removed, so it has no attached monitor device, and DISPLAY1 has
// exactly one, at index 0.
TEST(SimulatedDisplayDevices, DescribeTheAttachedMonitorOrFail) {
  Json s = scaled_desktop();
  s["monitors"][1].erase("description");
  auto pc = SimulatedPc::in_memory(s);
  SimulatedDisplay display(pc);
  platform::DisplayDevice dd;
  dd.cb = platform::kDisplayDeviceSize;
  ASSERT_TRUE(display.EnumDisplayDevicesW(u"\\\\.\\DISPLAY1", 0, &dd, 0));
  EXPECT_EQ(dd.DeviceString, u"Sim");
  EXPECT_FALSE(display.EnumDisplayDevicesW(u"\\\\.\\DISPLAY1", 1, &dd, 0));
  EXPECT_FALSE(display.EnumDisplayDevicesW(u"\\\\.\\DISPLAY2", 0, &dd, 0));
}

// Follows one screen copy through the GDI life cycle: two DCs and one bitmap are live, the bitmap
// is selected into the memory DC, the blit is made, the bitmap is read back in both row orders,
// and everything is released.
TEST(SimulatedGdiObjects, FollowWindowsSelectionRules) {
  auto pc = SimulatedPc::in_memory();
  SimulatedGdi gdi(pc);
  const platform::Handle screen = gdi.GetDC(0);
  const platform::Handle memory = gdi.CreateCompatibleDC(screen);
  const platform::Handle bitmap = gdi.CreateCompatibleBitmap(screen, 4, 2);
  EXPECT_EQ(gdi.live_dcs(), 2u);
  EXPECT_EQ(gdi.live_bitmaps(), 1u);
  const platform::Handle stock = gdi.SelectObject(memory, bitmap);
  // Selecting a bitmap answers the object it replaced. Here that is the stock bitmap, which must
  // be selected back before the DC's own bitmap can be read or deleted.
  EXPECT_EQ(stock, kStockBitmap);
  ASSERT_TRUE(gdi.BitBlt(memory, 0, 0, 4, 2, screen, 100, 200, 0x40CC0020));

  platform::BitmapInfoHeader header;
  header.biSize = 40;
  header.biWidth = 4;
  header.biHeight = -2;
  header.biPlanes = 1;
  header.biBitCount = 32;
  // Each buffer holds 4 x 2 pixels of 4 bytes each: 32 bytes, 16 per row.
  std::vector<std::uint8_t> top_down(32), bottom_up(32);
  // A selected bitmap can be neither read nor deleted.
  EXPECT_EQ(gdi.GetDIBits(screen, bitmap, 0, 2, top_down.data(), &header, 0), 0);
  EXPECT_FALSE(gdi.DeleteObject(bitmap));
  EXPECT_EQ(gdi.live_bitmaps(), 1u);

  EXPECT_EQ(gdi.SelectObject(memory, stock), bitmap);
  EXPECT_EQ(gdi.GetDIBits(screen, bitmap, 0, 2, top_down.data(), &header, 0), 2);
  // A positive biHeight asks for bottom-up rows, so the first 16 bytes must be desktop row 201,
  // the second row of the copy.
  header.biHeight = 2;
  EXPECT_EQ(gdi.GetDIBits(screen, bitmap, 0, 2, bottom_up.data(), &header, 0), 2);
  std::vector<std::uint8_t> expected(32);
  fill_desktop_row(1, 100, 200, 4, expected.data());
  fill_desktop_row(1, 100, 201, 4, expected.data() + 16);
  EXPECT_EQ(top_down, expected);
  EXPECT_TRUE(std::equal(bottom_up.begin(), bottom_up.begin() + 16, expected.begin() + 16));

  EXPECT_TRUE(gdi.DeleteDC(memory));
  EXPECT_TRUE(gdi.DeleteObject(bitmap));
  EXPECT_EQ(gdi.ReleaseDC(0, screen), 1);
  EXPECT_EQ(gdi.live_dcs(), 0u);
  EXPECT_EQ(gdi.live_bitmaps(), 0u);
}

// The default monitor is 1920 wide, so a copy from x 1918 takes columns 1918 and 1919 from it,
// while 1920 and 1921 are on no monitor.
TEST(SimulatedGdiObjects, AreasOutsideEveryMonitorAreBlack) {
  auto pc = SimulatedPc::in_memory();
  SimulatedGdi gdi(pc);
  const auto screen = gdi.GetDC(0);
  const auto memory = gdi.CreateCompatibleDC(screen);
  const auto bitmap = gdi.CreateCompatibleBitmap(screen, 4, 1);
  const auto stock = gdi.SelectObject(memory, bitmap);
  ASSERT_TRUE(gdi.BitBlt(memory, 0, 0, 4, 1, screen, 1918, 0, 0x00CC0020));  // 2 on, 2 off
  gdi.SelectObject(memory, stock);
  platform::BitmapInfoHeader header;
  header.biSize = 40;
  header.biWidth = 4;
  header.biHeight = -1;
  header.biPlanes = 1;
  header.biBitCount = 32;
  // The 0xAA fill shows that the off-monitor bytes were really written as zero and not just left
  // untouched.
  std::vector<std::uint8_t> px(16, 0xAA);
  ASSERT_EQ(gdi.GetDIBits(screen, bitmap, 0, 1, px.data(), &header, 0), 1);
  std::vector<std::uint8_t> on(8);
  fill_desktop_row(1, 1918, 0, 2, on.data());
  EXPECT_TRUE(std::equal(on.begin(), on.end(), px.begin()));
  EXPECT_TRUE(std::all_of(px.begin() + 8, px.end(), [](std::uint8_t b) { return b == 0; }));
  gdi.DeleteDC(memory);
  gdi.DeleteObject(bitmap);
  gdi.ReleaseDC(0, screen);
}

// Screen copies reuse the storage of the last deleted bitmap and skip redrawing an
// unchanged screen; what a copy reads back must still be exactly what a fresh bitmap shows.
TEST(SimulatedGdiObjects, ReusedBitmapsShowOnlyWhatTheirOwnCopyDrew) {
  // The expected image is recomputed from scratch at each step, so leftovers from a reused bitmap
  // or a skipped redraw would show up as a difference. The default source x 1916 puts columns
  // 1916..1919 on the monitor and 1920..1923 off it.
  constexpr int kW = 8, kH = 3;
  struct Blit {
    bool done = true;
    int x = 0, y = 0, width = kW, height = kH;
    int src_x = 1916, src_y = 10;  // four columns on the 1920-wide monitor, four off
  };
  // What a fresh black bitmap shows after the blit, from the monitor as it is now.
  const auto expected = [](std::uint64_t seed, std::int64_t monitor_width, const Blit& b) {
    std::vector<std::uint8_t> px(kW * kH * 4, 0);
    if (!b.done) return px;
    for (int row = 0; row < kH; ++row) {
      for (int col = 0; col < kW; ++col) {
        const bool copied = col >= b.x && col < b.x + b.width && row >= b.y && row < b.y + b.height;
        const std::int64_t dx = b.src_x + col - b.x;
        const std::int64_t dy = b.src_y + row - b.y;
        if (copied && dx >= 0 && dx < monitor_width && dy >= 0 && dy < 1080) {
          fill_desktop_row(seed, dx, dy, 1, &px[(row * kW + col) * 4]);
        }
      }
    }
    return px;
  };
  struct Step {
    const char* name;
    std::uint64_t seed;
    std::int64_t monitor_width;
    Blit blit;
  };
  const Blit whole;
  Blit left_half;
  left_half.width = kW / 2;
  Blit moved_source;
  moved_source.src_y = 11;
  Blit shifted;
  // With x = -1 and width 9, destination column c reads desktop column 1916 + c + 1; for example
  // column 0 shows x 1917.
  shifted.x = -1;  // the same desktop pixels land one column further left
  shifted.width = kW + 1;
  Blit none;
  // With no blit at all, the bitmap must read back all black, even if its storage last held a full
  // copy.
  none.done = false;
  const Step steps[] = {
      {"first copy", 1, 1920, whole},
      {"same screen again", 1, 1920, whole},
      {"copy of half the bitmap", 1, 1920, left_half},
      {"whole copy after a partial one", 1, 1920, whole},
      {"no copy at all", 1, 1920, none},
      {"whole copy after none", 1, 1920, whole},
      {"other source row", 1, 1920, moved_source},
      {"destination shifted", 1, 1920, shifted},
      {"new seed", 2, 1920, whole},
      {"wider monitor", 2, 1922, whole},
  };
  auto pc = SimulatedPc::in_memory();
  SimulatedGdi gdi(pc);
  for (const Step& step : steps) {
    // Seed and monitor width change before each step. The last two steps check that a new seed and
    // a 1922-wide monitor, which adds two more visible columns, redraw the copy.
    pc->update([&](Json& state) {
      state["seed"] = step.seed;
      state["monitors"][0]["width"] = step.monitor_width;
    });
    const auto screen = gdi.GetDC(0);
    const auto memory = gdi.CreateCompatibleDC(screen);
    const auto bitmap = gdi.CreateCompatibleBitmap(screen, kW, kH);
    const auto stock = gdi.SelectObject(memory, bitmap);
    const Blit& b = step.blit;
    if (b.done) {
      ASSERT_TRUE(gdi.BitBlt(memory, b.x, b.y, b.width, b.height, screen, b.src_x, b.src_y,
                             0x40CC0020))
          << step.name;
    }
    gdi.SelectObject(memory, stock);
    platform::BitmapInfoHeader header = platform::top_down_bgra_header(kW, kH);
    std::vector<std::uint8_t> px(kW * kH * 4, 0xAA);
    ASSERT_EQ(gdi.GetDIBits(screen, bitmap, 0, kH, px.data(), &header, 0), kH) << step.name;
    EXPECT_EQ(px, expected(step.seed, step.monitor_width, b)) << step.name;
    EXPECT_TRUE(gdi.DeleteDC(memory));
    EXPECT_TRUE(gdi.DeleteObject(bitmap));
    EXPECT_EQ(gdi.ReleaseDC(0, screen), 1);
  }
}

// The whole seeded desktop of w x h pixels, one fill_desktop_row call per row.
std::vector<std::uint8_t> frame(std::uint64_t seed, int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) fill_desktop_row(seed, 0, y, w, &px[static_cast<std::size_t>(y) * w * 4]);
  return px;
}

TEST(SimulatedFramebuffer, IsDeterministicPerSeedAndCompressesLikeAScreen) {
  const auto a = frame(1, 1920, 1080);
  EXPECT_EQ(a, frame(1, 1920, 1080));
  EXPECT_NE(a, frame(2, 1920, 1080));
  // Any row segment equals the same pixels of a longer row.
  std::vector<std::uint8_t> part(40);
  fill_desktop_row(1, 700, 300, 10, part.data());
  // A 10-pixel segment starting at (700, 300) must match the full frame at byte offset (300 * 1920
  // + 700) * 4.
  EXPECT_TRUE(std::equal(part.begin(), part.end(), a.begin() + (300 * 1920 + 700) * 4));

  std::set<std::uint32_t> colours;
  // Counts distinct colours from the first three bytes of each pixel; the fourth byte is left out.
  for (std::size_t i = 0; i < a.size(); i += 4) colours.insert(a[i] | a[i + 1] << 8 | a[i + 2] << 16);
  EXPECT_GT(colours.size(), 100u);
  uLongf size = compressBound(a.size());
  std::vector<Bytef> out(size);
  ASSERT_EQ(compress2(out.data(), &size, a.data(), a.size(), 3), Z_OK);
  // Neither a flat fill nor noise: real desktops deflate to a few percent up to a third.
  EXPECT_GT(size, a.size() / 200);
  EXPECT_LT(size, a.size() / 3);
}

// --- talvex-sim ---

struct ToolRun {
  // The tool's exit code, or -1 when it did not exit normally; out holds stdout and stderr merged.
  int status;
  std::string out;
};

// Runs the built talvex-sim through the shell with TALVEX_SIMULATED_PC set to the folder. The args
// are pasted in unquoted, so callers quote arguments such as device names themselves.
ToolRun talvex_sim(const fs::path& folder, const std::string& args) {
  const std::string command = "TALVEX_SIMULATED_PC='" + folder.string() + "' '" +
                              std::string(TALVEX_BINARY_DIR) + "/bin/talvex-sim' " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen");
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(TalvexSimTool, ChangesMonitorsAndFaultsThatTheModelThenReads) {
  TempFolder dir;
  // The tool creates the folder with the default DISPLAY1, so the added monitor is named DISPLAY2.
  // Because it is added as --primary, DISPLAY1 loses its primary flag.
  ASSERT_EQ(talvex_sim(dir.path(), "monitor add --x -2560 --y -400 --width 2560 --height 1440 --scale 150 --primary").status, 0);
  auto pc = SimulatedPc::open_folder(dir.path());
  auto monitors = pc->monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[1].device, "\\\\.\\DISPLAY2");
  EXPECT_EQ(monitors[1].x, -2560);
  EXPECT_EQ(monitors[1].scale, 150);
  EXPECT_TRUE(monitors[1].primary);
  EXPECT_FALSE(monitors[0].primary);

  ASSERT_EQ(talvex_sim(dir.path(), "monitor set 2 --width 1920 --no-description").status, 0);
  EXPECT_EQ(pc->monitors()[1].width, 1920);
  EXPECT_EQ(pc->monitors()[1].description, std::nullopt);
  // Once DISPLAY2 is removed, the remaining DISPLAY1 must be primary again.
  ASSERT_EQ(talvex_sim(dir.path(), "monitor remove '\\\\.\\DISPLAY2'").status, 0);
  ASSERT_EQ(pc->monitors().size(), 1u);
  EXPECT_TRUE(pc->monitors()[0].primary);

  ASSERT_EQ(talvex_sim(dir.path(), "fault set BitBlt --at 2 --error 5").status, 0);
  // The fault set by the tool is counted by this process: the first BitBlt call passes and the
  // second fails with 5.
  EXPECT_EQ(pc->fault_for("BitBlt"), std::nullopt);
  EXPECT_EQ(pc->fault_for("BitBlt"), 5u);
  ASSERT_EQ(talvex_sim(dir.path(), "fault set GetDC --at 1 --error 8 --times 0").status, 0);
  ASSERT_EQ(talvex_sim(dir.path(), "fault clear GetDC").status, 0);
  EXPECT_EQ(pc->fault_for("GetDC"), std::nullopt);

  pc->journal({{"call", "GetDC"}});
  const ToolRun journal = talvex_sim(dir.path(), "journal");
  EXPECT_EQ(journal.status, 0);
  EXPECT_NE(journal.out.find("\"call\":\"GetDC\""), std::string::npos);
  ASSERT_EQ(talvex_sim(dir.path(), "journal --clear").status, 0);
  EXPECT_TRUE(pc->journal_entries().empty());

  const ToolRun shown = talvex_sim(dir.path(), "show");
  EXPECT_EQ(shown.status, 0);
  // show prints the whole document, which must parse to exactly the state this process reads.
  EXPECT_EQ(parse_strict(shown.out), pc->state());
}

// Usage errors exit with 2: no command, a missing --height, a width that is not a number, and a
// missing --at. Refused changes exit with 1: an unknown monitor 7 and a scale of 50. Neither kind
// may alter the machine.
TEST(TalvexSimTool, RefusesBadUsageWithStatusTwoAndBadChangesWithOne) {
  TempFolder dir;
  EXPECT_EQ(talvex_sim(dir.path(), "--help").status, 0);
  EXPECT_EQ(talvex_sim(dir.path(), "").status, 2);
  EXPECT_EQ(talvex_sim(dir.path(), "monitor add --x 0 --y 0 --width 10").status, 2);
  EXPECT_EQ(talvex_sim(dir.path(), "monitor add --x 0 --y 0 --width ten --height 10").status, 2);
  EXPECT_EQ(talvex_sim(dir.path(), "fault set BitBlt --error 5").status, 2);
  EXPECT_EQ(talvex_sim(dir.path(), "monitor set 7 --x 1").status, 1);
  EXPECT_EQ(talvex_sim(dir.path(), "monitor add --x 0 --y 0 --width 10 --height 10 --scale 50").status, 1);
  EXPECT_EQ(SimulatedPc::open_folder(dir.path())->monitors().size(), 1u);
}

}  // namespace
}  // namespace talvex::sim
