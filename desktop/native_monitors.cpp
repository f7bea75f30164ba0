#include "desktop/native_monitors.h"

#include <algorithm>
#include <exception>

#include "common/crypto.h"
#include "common/text.h"
#include "desktop/png_encoder.h"

namespace talvex::desktop {
namespace {

using platform::Handle;

constexpr const char* kUnknownMonitor =
    "monitor_id does not identify a connected display. Call monitor.list first.";
constexpr const char* kDesktopRefused = "Capture requires the current unlocked interactive desktop.";
constexpr const char* kSnapshotRefused =
    "Window discovery could not verify the current interactive desktop.";
constexpr std::uint32_t kCaptureRop = platform::kRopSrcCopy | platform::kRopCaptureBlt;

Json rect_json(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// Releases what a screen copy took, in reverse order, whatever happened on the way.
class ScreenCopyResources {
 public:
  explicit ScreenCopyResources(platform::Gdi& gdi) : gdi_(gdi) {}
  ScreenCopyResources(const ScreenCopyResources&) = delete;
  ScreenCopyResources& operator=(const ScreenCopyResources&) = delete;
  ~ScreenCopyResources() {
    if (selected_) gdi_.SelectObject(memory_dc, previous);
    if (memory_dc != 0) gdi_.DeleteDC(memory_dc);
    if (bitmap != 0) gdi_.DeleteObject(bitmap);
    if (screen_dc != 0) gdi_.ReleaseDC(0, screen_dc);
  }
  void mark_selected(Handle old) {
    previous = old;
    selected_ = true;
  }
  void mark_restored() { selected_ = false; }

  Handle screen_dc = 0;
  Handle memory_dc = 0;
  Handle bitmap = 0;
  Handle previous = 0;

 private:
  platform::Gdi& gdi_;
  bool selected_ = false;
};

std::string refusal_code(const Json& state) {
  auto it = state.find("error_code");
  if (it != state.end() && it->is_string() && !it->get<std::string>().empty()) {
    return it->get<std::string>();
  }
  return "DESKTOP_UNAVAILABLE";
}

bool is_available(const Json& state) {
  auto it = state.is_object() ? state.find("desktop_state") : state.end();
  return it != state.end() && it->is_string() && it->get<std::string>() == "available";
}

}  // namespace

Json CaptureRecord::metadata() const {
  return Json{{"width", width},
              {"height", height},
              {"captured_at", captured_at},
              {"tick_monotonic", tick_monotonic},
              {"monitor_id", monitor_id},
              {"monitor_bounds", monitor_bounds},
              {"source_width", source_width},
              {"source_height", source_height},
              {"crop", crop},
              {"window_context", window_context},
              {"display_topology_hash", display_topology_hash},
              {"coordinate_unit", coordinate_unit}};
}

DpiScope::DpiScope(platform::Display& display) : display_(display) {
  if (display_.HasSetThreadDpiAwarenessContext()) {
    previous_ = display_.SetThreadDpiAwarenessContext(platform::kDpiContextPerMonitorAwareV2);
  }
}

DpiScope::~DpiScope() {
  if (previous_ != 0) display_.SetThreadDpiAwarenessContext(previous_);
}

std::string windows_error_message(platform::ErrorText& text, const std::string& operation,
                                  std::uint32_t error) {
  std::string detail;
  if (error == 0) {
    detail = "Windows did not supply an error code.";
  } else {
    detail = strip_unicode(platform::utf16_to_utf8(text.FormatMessageW(error)));
    if (detail.empty()) detail = "<no description>";
  }
  return operation + " failed (" + std::to_string(error) + "): " + detail;
}

NativeMonitors::NativeMonitors(platform::DisplayServices services, std::shared_ptr<Clock> clock,
                               std::shared_ptr<CaptureWindows> windows, DisplayNamer namer)
    : services_(std::move(services)), clock_(std::move(clock)), windows_(std::move(windows)),
      namer_(std::move(namer)) {
  if (!services_.display || !services_.gdi || !services_.errors || !clock_) {
    throw std::invalid_argument("NativeMonitors needs display, GDI, error text and a clock");
  }
}

void NativeMonitors::windows_error(const std::string& operation, std::uint32_t error) {
  throw AdapterError("PLATFORM_ERROR", windows_error_message(*services_.errors, operation, error));
}

Json NativeMonitors::monitors(bool include_names) {
  platform::Display& display = *services_.display;
  DpiScope scope(display);
  Json list = Json::array();
  std::exception_ptr failure;
  const bool enumerated = display.EnumDisplayMonitors([&](Handle monitor, const platform::Rect&) {
    try {
      platform::MonitorInfoEx info;
      info.cbSize = platform::kMonitorInfoExSize;
      if (!display.GetMonitorInfoW(monitor, &info)) windows_error("GetMonitorInfoW", display.last_error());
      const std::string device = platform::utf16_to_utf8(info.szDevice);
      std::string name = device;
      std::string name_source = "gdi_device_name";
      if (include_names) {
        platform::DisplayDevice dd;
        dd.cb = platform::kDisplayDeviceSize;
        if (display.EnumDisplayDevicesW(info.szDevice, 0, &dd, 0) && !dd.DeviceString.empty()) {
          name = platform::utf16_to_utf8(dd.DeviceString);
          name_source = "enum_display_devices";
        }
      }
      const platform::Rect& r = info.rcMonitor;
      list.push_back(Json{{"id", device},
                          {"device_name", device},
                          {"name", name},
                          {"friendly_name", name},
                          {"friendly_name_source", name_source},
                          {"enumeration_index", static_cast<std::int64_t>(list.size()) + 1},
                          {"enumeration_source", "EnumDisplayMonitors"},
                          {"x", static_cast<std::int64_t>(r.left)},
                          {"y", static_cast<std::int64_t>(r.top)},
                          {"width", static_cast<std::int64_t>(r.right) - r.left},
                          {"height", static_cast<std::int64_t>(r.bottom) - r.top},
                          {"primary", (info.dwFlags & platform::kMonitorInfoPrimary) != 0},
                          {"source", "windows-desktop"}});
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  });
  const std::uint32_t enum_error = display.last_error();
  if (failure) std::rethrow_exception(failure);
  if (!enumerated) windows_error("EnumDisplayMonitors", enum_error);

  if (include_names && namer_) namer_(list);

  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    const bool pa = a["primary"].get<bool>();
    const bool pb = b["primary"].get<bool>();
    if (pa != pb) return pa;
    const auto ax = a["x"].get<std::int64_t>(), bx = b["x"].get<std::int64_t>();
    if (ax != bx) return ax < bx;
    const auto ay = a["y"].get<std::int64_t>(), by = b["y"].get<std::int64_t>();
    if (ay != by) return ay < by;
    return a["id"].get<std::string>() < b["id"].get<std::string>();
  });
  return list;
}

Json capture_region(const Json& region, std::int64_t monitor_width, std::int64_t monitor_height) {
  if (region.is_null()) return rect_json(0, 0, monitor_width, monitor_height);
  bool shaped = region.is_object() && region.size() == 4;
  for (const char* key : {"x", "y", "width", "height"}) {
    shaped = shaped && region.contains(key) && json_is_integer(region[key]);
  }
  if (!shaped) {
    throw AdapterError("INVALID_ARGUMENT",
                       "region must contain integer x, y, width and height in monitor physical pixels.");
  }
  const auto x = json_as_int64(region["x"]);
  const auto y = json_as_int64(region["y"]);
  const auto width = json_as_int64(region["width"]);
  const auto height = json_as_int64(region["height"]);
  // Integers beyond 64 bits can never lie inside a monitor; the subtractions cannot overflow
  // because the monitor's sides are small and width and height are positive.
  const bool inside = x && y && width && height && *x >= 0 && *y >= 0 && *width > 0 &&
                      *height > 0 && *x <= monitor_width - *width &&
                      *y <= monitor_height - *height;
  if (!inside) throw AdapterError("INVALID_ARGUMENT", "Capture region is outside the selected monitor.");
  return rect_json(*x, *y, *width, *height);
}

std::optional<std::string> display_topology_hash(const Json& monitors) {
  if (!monitors.is_array() || monitors.empty()) return std::nullopt;
  std::vector<Json> reduced;
  for (const Json& m : monitors) {
    if (!m.is_object()) return std::nullopt;
    Json r = Json::object();
    for (const char* key : {"id", "x", "y", "width", "height", "primary"}) {
      auto it = m.find(key);
      if (it == m.end()) return std::nullopt;
      r[key] = *it;
    }
    reduced.push_back(std::move(r));
  }
  // Identifiers are device names (text); anything else still orders deterministically by its
  // JSON text, so the hash stays defined for every complete record.
  const auto sort_key = [](const Json& r) {
    return r["id"].is_string() ? r["id"].get<std::string>() : canonical_json_ascii(r["id"]);
  };
  std::stable_sort(reduced.begin(), reduced.end(),
                   [&](const Json& a, const Json& b) { return sort_key(a) < sort_key(b); });
  Json sorted = Json::array();
  for (Json& r : reduced) sorted.push_back(std::move(r));
  return sha256_hex(canonical_json_ascii(sorted));
}

CaptureRecord NativeMonitors::capture(const std::string& monitor_id, const Json& region) {
  if (!windows_) throw std::logic_error("capture needs the window inventory");
  DpiScope scope(*services_.display);
  const Json list = monitors(true);
  const Json* monitor = nullptr;
  for (const Json& m : list) {
    if (m["id"].get<std::string>() == monitor_id) {
      monitor = &m;
      break;
    }
  }
  if (monitor == nullptr) throw AdapterError("INVALID_ARGUMENT", kUnknownMonitor);

  const std::int64_t mx = (*monitor)["x"].get<std::int64_t>();
  const std::int64_t my = (*monitor)["y"].get<std::int64_t>();
  const std::int64_t mw = (*monitor)["width"].get<std::int64_t>();
  const std::int64_t mh = (*monitor)["height"].get<std::int64_t>();
  const Json crop = capture_region(region, mw, mh);
  const std::int64_t width = crop["width"].get<std::int64_t>();
  const std::int64_t height = crop["height"].get<std::int64_t>();
  const std::int64_t left = mx + crop["x"].get<std::int64_t>();
  const std::int64_t top = my + crop["y"].get<std::int64_t>();
  if (width < 1 || width > kMaxCaptureSide || height < 1 || height > kMaxCaptureSide ||
      width * height > kMaxCapturePixels) {
    throw AdapterError("PLATFORM_ERROR", "Display dimensions exceed the capture size limit.");
  }

  const Json desktop = windows_->desktop_state();
  if (!is_available(desktop)) throw AdapterError(refusal_code(desktop), kDesktopRefused, desktop);
  const Json snapshot = windows_->snapshot(list, false, 200);
  if (!is_available(snapshot)) throw AdapterError(refusal_code(snapshot), kSnapshotRefused);
  const Json captured = rect_json(left, top, width, height);
  Json context = windows_->context_for_capture(snapshot, captured, monitor_id);

  CaptureRecord record;
  platform::Gdi& gdi = *services_.gdi;
  {
    ScreenCopyResources res(gdi);
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    res.screen_dc = gdi.GetDC(0);
    if (res.screen_dc == 0) windows_error("GetDC", gdi.last_error());
    res.memory_dc = gdi.CreateCompatibleDC(res.screen_dc);
    if (res.memory_dc == 0) windows_error("CreateCompatibleDC", gdi.last_error());
    res.bitmap = gdi.CreateCompatibleBitmap(res.screen_dc, w, h);
    if (res.bitmap == 0) windows_error("CreateCompatibleBitmap", gdi.last_error());
    const Handle previous = gdi.SelectObject(res.memory_dc, res.bitmap);
    if (previous == 0 || previous == platform::kHgdiError) {
      windows_error("SelectObject", gdi.last_error());
    }
    res.mark_selected(previous);
    if (!gdi.BitBlt(res.memory_dc, 0, 0, w, h, res.screen_dc, static_cast<int>(left),
                    static_cast<int>(top), kCaptureRop)) {
      windows_error("BitBlt", gdi.last_error());
    }
    record.captured_at = clock_->now();
    record.tick_monotonic = clock_->monotonic();
    const Handle restored = gdi.SelectObject(res.memory_dc, res.previous);
    if (restored == 0 || restored == platform::kHgdiError) {
      windows_error("SelectObject restore", gdi.last_error());
    }
    res.mark_restored();
    platform::BitmapInfoHeader header = platform::top_down_bgra_header(w, h);
    {
      std::lock_guard guard(spare_lock_);
      record.pixels.swap(spare_pixels_);
    }
    // GetDIBits overwrites every byte; only growth beyond the kept size is zero-filled.
    record.pixels.resize(static_cast<std::size_t>(width * height * 4));
    const int lines = gdi.GetDIBits(res.screen_dc, res.bitmap, 0, static_cast<std::uint32_t>(h),
                                    record.pixels.data(), &header, platform::kDibRgbColors);
    if (lines != h) windows_error("GetDIBits", gdi.last_error());
  }

  record.width = width;
  record.height = height;
  record.monitor_id = monitor_id;
  record.monitor_bounds = rect_json(mx, my, mw, mh);
  record.source_width = mw;
  record.source_height = mh;
  record.crop = crop;
  record.window_context = std::move(context);
  auto hash = display_topology_hash(list);
  record.display_topology_hash = hash ? Json(*hash) : Json(nullptr);
  return record;
}

void NativeMonitors::recycle_pixels(std::vector<std::uint8_t> pixels) {
  std::lock_guard guard(spare_lock_);
  if (pixels.capacity() >= spare_pixels_.capacity()) spare_pixels_ = std::move(pixels);
}

}  // namespace talvex::desktop
