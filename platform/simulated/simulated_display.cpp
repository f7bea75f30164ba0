/*
 * Simulates the display and GDI calls a screen capture makes, over the shared SimulatedPc state.
 * This covers monitor enumeration and info in physical or DPI-scaled coordinates, display device
 * queries, the thread DPI context, and a handle table of screen DCs, memory DCs and bitmaps. A
 * capture goes GetDC, CreateCompatibleDC, CreateCompatibleBitmap, SelectObject, then BitBlt (which
 * renders the desktop with fill_desktop_row), then GetDIBits once the bitmap is deselected. Most
 * calls first consult the PC's fault list, and errors are kept per thread. A deleted bitmap's
 * buffer can be kept as a spare and reused, and content tracking lets a repeated identical
 * whole-bitmap blit skip redrawing.
 */
#include "platform/simulated/simulated_display.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/simulated/framebuffer.h"
#include "platform/simulated/simulated_display_config.h"

namespace talvex::sim {

using platform::Handle;

// Each thread sees only the error it last set; get returns 0 for a thread that has set none.
void ThreadLastError::set(std::uint32_t error) {
  std::lock_guard guard(mutex_);
  errors_[std::this_thread::get_id()] = error;
}

std::uint32_t ThreadLastError::get() {
  std::lock_guard guard(mutex_);
  auto it = errors_.find(std::this_thread::get_id());
  return it == errors_.end() ? 0 : it->second;
}

namespace {

// Converts a physical coordinate to a DPI-unaware one by dividing by scale/100 and rounding to
// nearest: 3840 at scale 150 gives 2560.
std::int32_t scaled(std::int64_t value, std::int64_t scale) {
  return static_cast<std::int32_t>(std::llround(static_cast<double>(value) * 100.0 /
                                                static_cast<double>(scale)));
}

}  // namespace

// Derives a stable handle from the device name by folding each byte into a 64-bit hash with xor
// and multiply. The low 32 bits are shifted left 4 and bit 16 is set, so the same name always maps
// to the same non-zero handle. That is how GetMonitorInfoW finds the monitor again.
Handle SimulatedDisplay::monitor_handle(const std::string& device) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : device) h = (h ^ c) * 1099511628211ULL;
  return static_cast<Handle>(0x10000 | ((h & 0xFFFFFFFFULL) << 4));
}

// Returns true and sets the thread's error when the PC has a fault for this call name.
bool SimulatedDisplay::fail(std::string_view call) {
  if (auto error = pc_->fault_for(call)) {
    last_error_.set(*error);
    return true;
  }
  return false;
}

// A per-monitor-aware thread sees physical pixels; any other context sees every edge scaled by the
// monitor's scale.
platform::Rect SimulatedDisplay::visible_rect(const SimMonitor& m) {
  if (per_monitor(pc_->thread_dpi_context())) {
    return {static_cast<std::int32_t>(m.x), static_cast<std::int32_t>(m.y),
            static_cast<std::int32_t>(m.x + m.width), static_cast<std::int32_t>(m.y + m.height)};
  }
  return {scaled(m.x, m.scale), scaled(m.y, m.scale), scaled(m.x + m.width, m.scale),
          scaled(m.y + m.height, m.scale)};
}

// Stops when the callback returns false but still reports success.
bool SimulatedDisplay::EnumDisplayMonitors(const platform::MonitorEnumProc& proc) {
  if (fail("EnumDisplayMonitors")) return false;
  for (const SimMonitor& m : pc_->monitors()) {
    if (!proc(monitor_handle(m.device), visible_rect(m))) break;
  }
  return true;
}

bool SimulatedDisplay::GetMonitorInfoW(Handle monitor, platform::MonitorInfoEx* info) {
  if (fail("GetMonitorInfoW")) return false;
  // Both the extended size and a 40-byte cbSize are accepted; only the extended form receives the
  // device name.
  if (info == nullptr || (info->cbSize != platform::kMonitorInfoExSize && info->cbSize != 40)) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  for (const SimMonitor& m : pc_->monitors()) {
    if (monitor_handle(m.device) != monitor) continue;
    info->rcMonitor = visible_rect(m);
    info->rcWork = info->rcMonitor;
    if (m.primary) info->rcWork.bottom -= 48;  // the taskbar
    info->dwFlags = m.primary ? platform::kMonitorInfoPrimary : 0;
    // The device name is cut to 31 UTF-16 units.
    info->szDevice = info->cbSize == platform::kMonitorInfoExSize
                         ? platform::utf8_to_utf16(m.device).substr(0, 31)
                         : std::u16string();
    return true;
  }
  // No monitor's device name hashes to this handle.
  last_error_.set(kErrorInvalidMonitorHandle);
  return false;
}

bool SimulatedDisplay::EnumDisplayDevicesW(const std::u16string& device, std::uint32_t dev_num,
                                           platform::DisplayDevice* dd, std::uint32_t flags) {
  if (fail("EnumDisplayDevicesW")) return false;
  if (dd == nullptr || dd->cb != platform::kDisplayDeviceSize) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  const auto monitors = pc_->monitors();
  if (device.empty()) {  // adapters
    // The virtual display driver's sources carry its device's id; detached ones follow the
    // attached displays.
    const auto vdd = vdd_outputs_of(pc_->state());
    std::vector<const SimVddOutput*> detached;
    for (const SimVddOutput& output : vdd) {
      bool attached = false;
      for (const SimMonitor& m : monitors) attached = attached || m.device == output.device;
      if (!attached) detached.push_back(&output);
    }
    // Adapter indices list the monitors in order, then the detached outputs. With two monitors and
    // one detached output, dev_num 0 and 1 are monitors, 2 is the output, and 3 ends the
    // enumeration with false and no error set.
    if (dev_num >= monitors.size() + detached.size()) return false;
    if (dev_num >= monitors.size()) {
      const SimVddOutput& output = *detached[dev_num - monitors.size()];
      dd->DeviceName = platform::utf8_to_utf16(output.device);
      dd->DeviceString = u"Virtual Display Driver";
      dd->StateFlags = 0;
      dd->DeviceID = platform::utf8_to_utf16(output.instance_id);
      dd->DeviceKey.clear();
      return true;
    }
    const SimMonitor& m = monitors[dev_num];
    dd->DeviceName = platform::utf8_to_utf16(m.device);
    dd->DeviceString = u"Simulated Display Adapter";
    dd->StateFlags = 1 | (m.primary ? 4u : 0u);  // attached to desktop, primary
    dd->DeviceID = u"PCI\\VEN_0000&DEV_0000";
    // A monitor driven by a virtual display driver output reports that output's instance id
    // instead of the generic one.
    for (const SimVddOutput& output : vdd) {
      if (output.device == m.device) dd->DeviceID = platform::utf8_to_utf16(output.instance_id);
    }
    dd->DeviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\{sim}\\" +
                    platform::utf8_to_utf16(std::to_string(dev_num));
    return true;
  }
  if ((flags & platform::kEddGetDeviceInterfaceName) != 0) {
    // The monitor device's interface name is its display configuration path.
    for (const auto& [source, targets] : display_targets_of(pc_->state())) {
      if (platform::utf8_to_utf16(source) != device) continue;
      // A source reports only index 0, describing its first target.
      if (dev_num != 0 || targets.empty()) return false;
      dd->DeviceName = device + u"\\Monitor0";
      dd->DeviceString = platform::utf8_to_utf16(targets.front().name);
      dd->StateFlags = 3;
      dd->DeviceID = platform::utf8_to_utf16(targets.front().path);
      dd->DeviceKey.clear();
      return true;
    }
    return false;
  }
  // Without the flag, a device lists its monitor only if that monitor has a description. The 1000
  // + index in the id keeps the ids distinct per monitor.
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const SimMonitor& m = monitors[i];
    if (platform::utf8_to_utf16(m.device) != device) continue;
    if (dev_num != 0 || !m.description) return false;
    dd->DeviceName = device + u"\\Monitor0";
    dd->DeviceString = platform::utf8_to_utf16(*m.description);
    dd->StateFlags = 3;  // active, attached
    dd->DeviceID = u"MONITOR\\SIM" + platform::utf8_to_utf16(std::to_string(1000 + i)) +
                   u"\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0000";
    dd->DeviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                    u"{4d36e96e-e325-11ce-bfc1-08002be10318}\\0000";
    return true;
  }
  return false;
}

bool SimulatedDisplay::HasSetThreadDpiAwarenessContext() {
  return pc_->exports("SetThreadDpiAwarenessContext");
}

platform::DpiAwarenessContext SimulatedDisplay::SetThreadDpiAwarenessContext(
    platform::DpiAwarenessContext context) {
  // Without the export, the call fails with error 127 before any fault is consulted.
  if (!HasSetThreadDpiAwarenessContext()) {
    last_error_.set(127);  // ERROR_PROC_NOT_FOUND
    return 0;
  }
  if (fail("SetThreadDpiAwarenessContext")) return 0;
  // Only contexts -1 through -5 are accepted; every failure returns 0.
  if (context > -1 || context < -5) {
    last_error_.set(kErrorInvalidParameter);
    return 0;
  }
  const platform::DpiAwarenessContext previous = pc_->thread_dpi_context();
  pc_->set_thread_dpi_context(context);
  pc_->journal({{"call", "SetThreadDpiAwarenessContext"},
                {"context", context},
                {"previous", previous}});
  return previous;
}

bool SimulatedGdi::fail(std::string_view call) {
  if (auto error = pc_->fault_for(call)) {
    last_error_.set(*error);
    return true;
  }
  return false;
}

// Handles come from one counter stepping by 4, shared by DCs and bitmaps.
Handle SimulatedGdi::next_handle() {
  counter_ += 4;
  return counter_;
}

// Only the desktop (window 0) gets a screen DC. Screen DCs hold no bitmap and serve only as BitBlt
// sources.
Handle SimulatedGdi::GetDC(Handle window) {
  if (fail("GetDC")) return 0;
  if (window != 0) {
    last_error_.set(1400);  // ERROR_INVALID_WINDOW_HANDLE: the simulated desktop has no windows
    return 0;
  }
  pc_->journal({{"call", "GetDC"}, {"dpi_context", pc_->thread_dpi_context()}});
  std::lock_guard guard(mutex_);
  Handle dc = next_handle();
  dcs_[dc] = Dc{true, 0};
  return dc;
}

// Releases only screen DCs and returns 0 without setting an error for anything else; memory DCs go
// through DeleteDC.
int SimulatedGdi::ReleaseDC(Handle /*window*/, Handle dc) {
  if (fail("ReleaseDC")) return 0;
  std::lock_guard guard(mutex_);
  auto it = dcs_.find(dc);
  if (it == dcs_.end() || !it->second.screen) return 0;
  dcs_.erase(it);
  return 1;
}

// A null dc is allowed; the new memory DC starts with the stock bitmap selected.
Handle SimulatedGdi::CreateCompatibleDC(Handle dc) {
  if (fail("CreateCompatibleDC")) return 0;
  std::lock_guard guard(mutex_);
  if (dc != 0 && !dcs_.contains(dc)) {
    last_error_.set(kErrorInvalidHandle);
    return 0;
  }
  Handle memory = next_handle();
  dcs_[memory] = Dc{false, kStockBitmap};
  return memory;
}

Handle SimulatedGdi::CreateCompatibleBitmap(Handle dc, int width, int height) {
  if (fail("CreateCompatibleBitmap")) return 0;
  std::lock_guard guard(mutex_);
  if (!dcs_.contains(dc)) {
    last_error_.set(kErrorInvalidHandle);
    return 0;
  }
  if (width <= 0 || height <= 0) {
    last_error_.set(kErrorInvalidParameter);
    return 0;
  }
  // The size is computed in size_t at four bytes a pixel before the kMaxBitmapBytes check; 1920 by
  // 1080 needs 8,294,400 bytes.
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  if (bytes > kMaxBitmapBytes) {
    last_error_.set(kErrorNotEnoughMemory);
    return 0;
  }
  Handle bitmap = next_handle();
  Bitmap& b = bitmaps_[bitmap];
  b.width = width;
  b.height = height;
  // A spare buffer of exactly this size is reused together with the content it last held.
  // black_pending marks that the bitmap must still read as black until a blit matches that content
  // or clear_pending zeroes it.
  if (spare_pixels_.size() == bytes) {
    b.pixels.swap(spare_pixels_);
    b.content = std::move(spare_content_);
    b.black_pending = true;
    spare_content_.reset();
  } else {
    b.pixels.assign(bytes, 0);
  }
  return bitmap;
}

Handle SimulatedGdi::SelectObject(Handle dc, Handle object) {
  if (fail("SelectObject")) return 0;
  std::lock_guard guard(mutex_);
  auto dc_it = dcs_.find(dc);
  if (dc_it == dcs_.end() || dc_it->second.screen) {
    last_error_.set(kErrorInvalidHandle);
    return 0;
  }
  // The stock bitmap needs no lookup. A bitmap already selected into another DC is refused with 0
  // and no error set.
  if (object != kStockBitmap) {
    auto bm = bitmaps_.find(object);
    if (bm == bitmaps_.end()) {
      last_error_.set(kErrorInvalidHandle);
      return 0;
    }
    if (bm->second.selected_in != 0 && bm->second.selected_in != dc) return 0;
  }
  // Moving the selection updates both bitmaps' selected_in, which GetDIBits and DeleteObject
  // check.
  const Handle previous = dc_it->second.selected;
  if (auto old = bitmaps_.find(previous); old != bitmaps_.end()) old->second.selected_in = 0;
  if (auto now = bitmaps_.find(object); now != bitmaps_.end()) now->second.selected_in = dc;
  dc_it->second.selected = object;
  return previous;
}

// Copies the desktop region at (src_x, src_y) into the memory DC's bitmap at (x, y). Parts of each
// row that lie on a monitor come from fill_desktop_row, and the rest is black.
bool SimulatedGdi::BitBlt(Handle dest, int x, int y, int width, int height, Handle src,
                          int src_x, int src_y, std::uint32_t rop) {
  if (fail("BitBlt")) return false;
  const auto monitors = pc_->monitors();
  const std::uint64_t seed = pc_->seed();
  pc_->journal({{"call", "BitBlt"},
                {"x", src_x},
                {"y", src_y},
                {"width", width},
                {"height", height},
                {"rop", rop},
                {"dpi_context", pc_->thread_dpi_context()}});
  std::lock_guard guard(mutex_);
  auto d = dcs_.find(dest);
  auto s = dcs_.find(src);
  // The destination must be a memory DC and the source a screen DC.
  if (d == dcs_.end() || s == dcs_.end() || d->second.screen || !s->second.screen) {
    last_error_.set(kErrorInvalidHandle);
    return false;
  }
  // Only the low 24 bits of the raster operation are compared, so higher flag bits pass.
  if ((rop & 0x00FFFFFF) != platform::kRopSrcCopy || width < 0 || height < 0) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  auto b = bitmaps_.find(d->second.selected);
  if (b == bitmaps_.end()) return true;  // the stock 1x1 bitmap: nothing visible changes
  Bitmap& bm = b->second;
  // A blit covering the whole bitmap is described by drawn: the desktop position of bitmap column
  // 0 and row 0, the seed and the monitor layout. With x = -10 and src_x = 100, left is 110.
  const bool whole = x <= 0 && y <= 0 && static_cast<std::int64_t>(x) + width >= bm.width &&
                     static_cast<std::int64_t>(y) + height >= bm.height;
  Content drawn;
  if (whole) {
    drawn.seed = seed;
    drawn.left = static_cast<std::int64_t>(src_x) - x;
    drawn.top = static_cast<std::int64_t>(src_y) - y;
    for (const SimMonitor& m : monitors) {
      drawn.monitors.insert(drawn.monitors.end(), {m.x, m.y, m.width, m.height});
    }
    // If the bitmap already holds exactly that content, from a recycled buffer or a repeat of the
    // last full blit, the pixels are kept and only the pending black is dropped.
    if (bm.content == drawn) {
      bm.black_pending = false;
      return true;
    }
  } else {
    // A partial blit leaves other pixels untouched, so a recycled bitmap is zeroed first.
    clear_pending(bm);
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (int row = 0; row < height; ++row) {
    const int dy = y + row;
    if (dy < 0 || dy >= bm.height) continue;
    const std::int64_t desktop_y = static_cast<std::int64_t>(src_y) + row;
    const int dx0 = std::max(x, 0);
    const int dx1 = std::min(x + width, bm.width);
    if (dx1 <= dx0) continue;
    std::uint8_t* out = bm.pixels.data() + (static_cast<std::size_t>(dy) * bm.width) * 4;
    spans.clear();
    for (const SimMonitor& m : monitors) {
      // A row that lies on no monitor gets no span and becomes wholly black.
      if (desktop_y < m.y || desktop_y >= m.y + m.height) continue;
      // Destination columns whose source lies on this monitor.
      const std::int64_t from = std::max<std::int64_t>(dx0, m.x - src_x + x);
      const std::int64_t to = std::min<std::int64_t>(dx1, m.x + m.width - src_x + x);
      if (to <= from) continue;
      // The source column of destination column from is from - x + src_x. With x = 0, src_x = 0,
      // monitors at 0 and 1920 each 1920 wide, and a 2560-wide bitmap, the spans are [0, 1920) and
      // [1920, 2560).
      fill_desktop_row(seed, from - x + src_x, desktop_y, to - from,
                       out + static_cast<std::size_t>(from) * 4);
      spans.emplace_back(from, to);
    }
    // Off every monitor the copy is black; only those columns are cleared.
    std::sort(spans.begin(), spans.end());
    std::int64_t at = dx0;
    for (const auto& [from, to] : spans) {
      if (from > at) std::memset(out + at * 4, 0, static_cast<std::size_t>(from - at) * 4);
      // Taking the maximum merges overlapping spans without clearing pixels already drawn.
      at = std::max(at, to);
    }
    if (at < dx1) std::memset(out + at * 4, 0, static_cast<std::size_t>(dx1 - at) * 4);
  }
  bm.black_pending = false;
  // Only a whole-bitmap blit leaves content that a later identical blit can match; after a partial
  // blit the content is unknown.
  if (whole) {
    bm.content = std::move(drawn);
  } else {
    bm.content.reset();
  }
  return true;
}

// Zeroes a recycled bitmap that is still pending black, so reads and partial blits see a new
// bitmap's black.
void SimulatedGdi::clear_pending(Bitmap& bitmap) {
  if (!bitmap.black_pending) return;
  std::fill(bitmap.pixels.begin(), bitmap.pixels.end(), std::uint8_t{0});
  bitmap.content.reset();
  bitmap.black_pending = false;
}

// Copies up to lines rows, starting at start, into bits. This works only for a bitmap not selected
// into any DC and a header matching its width, its height (either sign), 32 bits and uncompressed
// RGB.
int SimulatedGdi::GetDIBits(Handle dc, Handle bitmap, std::uint32_t start, std::uint32_t lines,
                            void* bits, platform::BitmapInfoHeader* header, std::uint32_t usage) {
  if (fail("GetDIBits")) return 0;
  std::lock_guard guard(mutex_);
  auto b = bitmaps_.find(bitmap);
  if (!dcs_.contains(dc) || b == bitmaps_.end()) {
    last_error_.set(kErrorInvalidHandle);
    return 0;
  }
  Bitmap& bm = b->second;
  if (bm.selected_in != 0 || bits == nullptr || header == nullptr || header->biSize != 40 ||
      header->biWidth != bm.width || header->biPlanes != 1 || header->biBitCount != 32 ||
      header->biCompression != platform::kBiRgb || usage != platform::kDibRgbColors ||
      (header->biHeight != bm.height && header->biHeight != -bm.height)) {
    last_error_.set(kErrorInvalidParameter);
    return 0;
  }
  clear_pending(bm);
  const bool top_down = header->biHeight < 0;
  const std::size_t stride = static_cast<std::size_t>(bm.width) * 4;
  auto* out = static_cast<std::uint8_t*>(bits);
  int copied = 0;
  for (std::uint32_t k = 0; k < lines; ++k) {
    const std::uint64_t line = static_cast<std::uint64_t>(start) + k;
    // Copying stops at the bitmap's last line, and the return value counts only rows copied.
    if (line >= static_cast<std::uint64_t>(bm.height)) break;
    const std::size_t row = top_down ? line : static_cast<std::size_t>(bm.height) - 1 - line;
    std::memcpy(out + stride * k, bm.pixels.data() + stride * row, stride);
    ++copied;
  }
  return copied;
}

// Deleting the stock bitmap always succeeds. A bitmap still selected into a DC fails with no error
// set.
bool SimulatedGdi::DeleteObject(Handle object) {
  if (fail("DeleteObject")) return false;
  std::lock_guard guard(mutex_);
  if (object == kStockBitmap) return true;
  auto b = bitmaps_.find(object);
  if (b == bitmaps_.end()) {
    last_error_.set(kErrorInvalidHandle);
    return false;
  }
  if (b->second.selected_in != 0) return false;  // still selected into a DC
  // The deleted buffer and its content become the spare when at least as large as the current
  // spare, for CreateCompatibleBitmap to reuse.
  if (b->second.pixels.size() >= spare_pixels_.size()) {
    spare_pixels_ = std::move(b->second.pixels);
    spare_content_ = std::move(b->second.content);
  }
  bitmaps_.erase(b);
  return true;
}

// Only memory DCs are deleted here; their selected bitmap is marked unselected so GetDIBits and
// DeleteObject accept it.
bool SimulatedGdi::DeleteDC(Handle dc) {
  if (fail("DeleteDC")) return false;
  std::lock_guard guard(mutex_);
  auto it = dcs_.find(dc);
  if (it == dcs_.end() || it->second.screen) {
    last_error_.set(kErrorInvalidHandle);
    return false;
  }
  if (auto b = bitmaps_.find(it->second.selected); b != bitmaps_.end()) b->second.selected_in = 0;
  dcs_.erase(it);
  return true;
}

std::size_t SimulatedGdi::live_dcs() {
  std::lock_guard guard(mutex_);
  return dcs_.size();
}

std::size_t SimulatedGdi::live_bitmaps() {
  std::lock_guard guard(mutex_);
  return bitmaps_.size();
}

// Returns the message text with its trailing CRLF for known codes; any other code gives an empty
// string.
std::u16string SimulatedErrorText::FormatMessageW(std::uint32_t error) {
  switch (error) {
    case 0: return u"The operation completed successfully.\r\n";
    case 5: return u"Access is denied.\r\n";
    case 6: return u"The handle is invalid.\r\n";
    case 8: return u"Not enough memory resources are available to process this command.\r\n";
    case 87: return u"The parameter is incorrect.\r\n";
    case 127: return u"The specified procedure could not be found.\r\n";
    case 1400: return u"Invalid window handle.\r\n";
    case 1461: return u"Invalid monitor handle.\r\n";
    default: return u"";
  }
}

// Builds the three services over one PC, so they share its monitors, faults and journal.
platform::DisplayServices simulated_display_services(std::shared_ptr<SimulatedPc> pc) {
  return {std::make_shared<SimulatedDisplay>(pc), std::make_shared<SimulatedGdi>(pc),
          std::make_shared<SimulatedErrorText>()};
}

}  // namespace talvex::sim

namespace talvex::platform {

// Uses the process-wide simulated PC.
DisplayServices open_display_services() {
  return sim::simulated_display_services(sim::SimulatedPc::shared());
}

}  // namespace talvex::platform
