// The simulated PC's user32 display calls and gdi32 screen copy.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/display.h"
#include "platform/simulated/simulated_pc.h"

namespace talvex::sim {

// Windows error numbers the simulated calls answer.
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidMonitorHandle = 1461;

// Last error per thread, as Windows keeps it.
class ThreadLastError {
 public:
  void set(std::uint32_t error);
  std::uint32_t get();

 private:
  std::mutex mutex_;
  std::unordered_map<std::thread::id, std::uint32_t> errors_;
};

// Monitors answer in physical pixels only to a thread whose DPI awareness is per-monitor;
// other threads see them scaled to logical pixels.
class SimulatedDisplay : public platform::Display {
 public:
  explicit SimulatedDisplay(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  bool EnumDisplayMonitors(const platform::MonitorEnumProc& proc) override;
  bool GetMonitorInfoW(platform::Handle monitor, platform::MonitorInfoEx* info) override;
  bool EnumDisplayDevicesW(const std::u16string& device, std::uint32_t dev_num,
                           platform::DisplayDevice* display_device, std::uint32_t flags) override;
  bool HasSetThreadDpiAwarenessContext() override;
  platform::DpiAwarenessContext SetThreadDpiAwarenessContext(
      platform::DpiAwarenessContext context) override;
  std::uint32_t last_error() override { return last_error_.get(); }

  // Handle of the monitor with this device name (stable while the device exists).
  static platform::Handle monitor_handle(const std::string& device);

 private:
  bool fail(std::string_view call);
  platform::Rect visible_rect(const SimMonitor& m);

  std::shared_ptr<SimulatedPc> pc_;
  ThreadLastError last_error_;
};

// Device contexts and bitmaps of this process, counted while they live. A bitmap selected
// into a DC cannot be deleted or read with GetDIBits, as on Windows.
class SimulatedGdi : public platform::Gdi {
 public:
  explicit SimulatedGdi(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  platform::Handle GetDC(platform::Handle window) override;
  int ReleaseDC(platform::Handle window, platform::Handle dc) override;
  platform::Handle CreateCompatibleDC(platform::Handle dc) override;
  platform::Handle CreateCompatibleBitmap(platform::Handle dc, int width, int height) override;
  platform::Handle SelectObject(platform::Handle dc, platform::Handle object) override;
  bool BitBlt(platform::Handle dest, int x, int y, int width, int height, platform::Handle src,
              int src_x, int src_y, std::uint32_t rop) override;
  int GetDIBits(platform::Handle dc, platform::Handle bitmap, std::uint32_t start,
                std::uint32_t lines, void* bits, platform::BitmapInfoHeader* header,
                std::uint32_t usage) override;
  bool DeleteObject(platform::Handle object) override;
  bool DeleteDC(platform::Handle dc) override;
  std::uint32_t last_error() override { return last_error_.get(); }

  std::size_t live_dcs();
  std::size_t live_bitmaps();

  // Largest bitmap the simulated driver allocates, in bytes.
  static constexpr std::size_t kMaxBitmapBytes = 512u * 1024u * 1024u;

 private:
  struct Dc {
    bool screen = false;
    platform::Handle selected = 0;
  };
  // What a bitmap's storage holds: the screen (seed and monitor rectangles) copied over
  // the whole of it with its top-left pixel at desktop (left, top). Equal keys mean equal
  // pixels, so copying an unchanged screen again draws nothing.
  struct Content {
    std::uint64_t seed = 0;
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::vector<std::int64_t> monitors;  // x, y, width, height of each
    bool operator==(const Content&) const = default;
  };
  struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // top-down BGRA
    platform::Handle selected_in = 0;
    // Storage taken over from a deleted bitmap still holds its pixels; a new bitmap is
    // black, so they are cleared before anything but a whole copy can see them.
    bool black_pending = false;
    std::optional<Content> content;
  };
  bool fail(std::string_view call);
  platform::Handle next_handle();
  static void clear_pending(Bitmap& bitmap);

  std::shared_ptr<SimulatedPc> pc_;
  ThreadLastError last_error_;
  std::mutex mutex_;
  platform::Handle counter_ = 0x1000;
  std::unordered_map<platform::Handle, Dc> dcs_;
  std::unordered_map<platform::Handle, Bitmap> bitmaps_;
  // The storage of the last deleted bitmap, for the next of the same size: screen copies
  // make one of the same size every time, and fresh pages cost more than the copy itself.
  std::vector<std::uint8_t> spare_pixels_;
  std::optional<Content> spare_content_;
};

class SimulatedErrorText : public platform::ErrorText {
 public:
  std::u16string FormatMessageW(std::uint32_t error) override;
};

// The handle every memory DC starts with selected (never counted, never deleted).
inline constexpr platform::Handle kStockBitmap = 0x0F00;

platform::DisplayServices simulated_display_services(std::shared_ptr<SimulatedPc> pc);

}  // namespace talvex::sim
