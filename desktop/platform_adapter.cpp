/*
 * Runs named desktop actions on a lazily created WindowsLayer and a set of power components, after
 * their arguments are validated. execute, capture, input_context and input_target_at route every
 * failure through rethrow_mapped, so callers receive an AdapterError. Actions that shut down,
 * restart, sleep or wake machines run only while the system-actions switch is on; the switch is
 * read and written under its own mutex. The status queries (capabilities, idle, session) return
 * records that carry the error instead of throwing.
 */
#include "desktop/platform_adapter.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/crypto.h"
#include "desktop/png_encoder.h"
#include "desktop/windows_power.h"

namespace talvex::desktop {
namespace {

constexpr std::array<std::string_view, 7> kPowerActions = {
    "screen.on",   "screen.off",    "screen.keep_on", "power.sleep",
    "power.restart", "power.shutdown", "power.cancel"};

bool is_power_action(std::string_view action) {
  return std::find(kPowerActions.begin(), kPowerActions.end(), action) != kPowerActions.end();
}

// Every power action and wol.send needs the switch, except screen.on and power.cancel. For
// example, screen.off needs it and screen.on does not.
bool requires_system_actions(std::string_view action) {
  return (is_power_action(action) || action == "wol.send") && action != "screen.on" &&
         action != "power.cancel";
}

// An absent key gives nullopt, so that filter stays unset.
std::optional<std::string> text_member(const Json& args, const char* key) {
  if (!args.contains(key)) return std::nullopt;
  return args[key].get<std::string>();
}

// The outward form of every failure: components' coded errors keep their code, message and
// details; operating-system, value and overflow failures name the action.
[[noreturn]] void rethrow_mapped(const std::string& action) {
  try {
    throw;
  } catch (const AdapterError&) {
    throw;
  } catch (const CodedError& error) {
    throw AdapterError(error.code(), error.message(), error.details());
  } catch (const std::system_error& error) {
    throw AdapterError("PLATFORM_ERROR", action + " failed: " + error.what());
  } catch (const std::invalid_argument& error) {
    throw AdapterError("PLATFORM_ERROR", action + " failed: " + error.what());
  } catch (const std::out_of_range& error) {
    throw AdapterError("PLATFORM_ERROR", action + " failed: " + error.what());
  } catch (const std::overflow_error& error) {
    throw AdapterError("PLATFORM_ERROR", action + " failed: " + error.what());
  }
}

std::string system_name() {
  utsname u{};
  // If uname fails, the platform name is empty.
  return ::uname(&u) == 0 ? std::string(u.sysname) : std::string();
}

}  // namespace

// The adapter counts as on Windows exactly when open_native was supplied. A missing clock or
// missing power components fall back to defaults.
PlatformAdapter::PlatformAdapter(PlatformAdapterOptions options)
    : options_(std::move(options)),
      on_windows_(static_cast<bool>(options_.open_native)),
      clock_(options_.clock ? options_.clock : SystemClock::instance()),
      power_(options_.power ? options_.power : std::make_shared<PowerComponents>()),
      enable_system_actions_(options_.enable_system_actions) {}

void PlatformAdapter::set_enable_system_actions(bool enabled) {
  std::lock_guard guard(switch_mutex_);
  enable_system_actions_ = enabled;
}

bool PlatformAdapter::enable_system_actions() const {
  std::lock_guard guard(switch_mutex_);
  return enable_system_actions_;
}

// Without open_native, this throws NOT_SUPPORTED. Otherwise open_native runs only once, under
// native_lock_, so concurrent first callers share one layer.
std::shared_ptr<WindowsLayer> PlatformAdapter::layer() {
  if (!on_windows_) throw AdapterError("NOT_SUPPORTED", kNeedsWindowsDesktop);
  std::lock_guard guard(native_lock_);
  if (!layer_) layer_ = std::make_shared<WindowsLayer>(options_.open_native(), clock_);
  return layer_;
}

// Never creates the layer. The status and close paths use it so they do not open Windows services
// that no action has needed yet.
std::shared_ptr<WindowsLayer> PlatformAdapter::existing_layer() {
  std::lock_guard guard(native_lock_);
  return layer_;
}

Json PlatformAdapter::execute(const std::string& action, const Json& args) {
  return execute_json(Json(action), args);
}

Json PlatformAdapter::execute_json(const Json& action, const Json& args) {
  // Validation and the name extraction run before the try. Their exceptions therefore reach the
  // caller without being mapped.
  validate_platform_args(action, args);
  const std::string name = action.get<std::string>();
  try {
    return run(name, args);
  } catch (...) {
    rethrow_mapped(name);
  }
}

// Unlike run's screen.capture, the image goes into `image` as a shared base64 string plus the
// SHA-256 of the PNG bytes, and the record carries no image_base64.
Json PlatformAdapter::capture(const Json& args, CaptureImage& image) {
  const Json action("screen.capture");
  validate_platform_args(action, args);
  try {
    std::string png;
    Json record = capture_png(args, png);
    image.png_sha256 = sha256_hex(png);
    image.base64 = std::make_shared<const std::string>(base64_encode(png));
    return record;
  } catch (...) {
    rethrow_mapped("screen.capture");
  }
}

Json PlatformAdapter::capture_png(const Json& args, std::string& png) {
  const Json region = args.contains("region") ? args["region"] : Json(nullptr);
  std::shared_ptr<WindowsLayer> windows = layer();
  CaptureRecord capture = windows->capture(args["monitor_id"].get<std::string>(), region);
  // The pixels are handed back only after encoding, so the next capture can reuse the buffer.
  // metadata() leaves out pixels, so reading it after the move is unaffected.
  png = encode_bgra_png(capture.width, capture.height, capture.pixels);
  windows->recycle_pixels(std::move(capture.pixels));
  Json record = capture.metadata();
  record["mime_type"] = "image/png";
  return record;
}

Json PlatformAdapter::run(const std::string& action, const Json& args) {
  if (action == "system.status") return status();
  if (action == "monitor.list") {
    Json result = Json::object();
    // With include_windows set, the monitors are taken from the window snapshot, so both come from
    // one query. A snapshot without monitors yields an empty list.
    if (args.value("include_windows", false)) {
      WindowFilters filters;
      filters.limit = MAX_WINDOWS;
      Json snapshot = layer()->window_query(filters);
      result["monitors"] = snapshot.value("monitors", Json::array());
      result["virtual_driver_managed"] = false;
      result["window_snapshot"] = std::move(snapshot);
    } else {
      result["monitors"] = layer()->monitors(true);
      result["virtual_driver_managed"] = false;
    }
    return result;
  }
  if (action == "window.list" || action == "window.find") {
    WindowFilters filters;
    filters.app = text_member(args, "app");
    filters.title = text_member(args, "title");
    filters.monitor_id = text_member(args, "monitor_id");
    if (args.contains("limit")) filters.limit = *json_as_int64(args["limit"]);
    return layer()->window_query(filters);
  }
  if (action == "cursor.position") return layer()->cursor_sample();
  if (action == "screen.capture") {
    std::string png;
    Json record = capture_png(args, png);
    record["image_base64"] = base64_encode(png);
    return record;
  }

  // This check comes after every read-only action, so those never depend on the switch. wol.send
  // is sent without opening the Windows layer.
  if (requires_system_actions(action) && !enable_system_actions()) {
    throw AdapterError("SYSTEM_ACTIONS_DISABLED", kSystemActionsDisabled);
  }
  if (action == "wol.send") return send_wake_on_lan(args["mac"], args["broadcast"], args["port"]);
  // layer() is called here to require a Windows layer (NOT_SUPPORTED otherwise) before any power
  // action. power_lock_ then keeps power actions from overlapping each other and close().
  std::shared_ptr<WindowsLayer> windows = layer();
  std::lock_guard guard(power_lock_);
  return power_->power(action, args);
}

Json PlatformAdapter::capabilities() {
  CapabilityParts parts;
  parts.on_windows = on_windows_;
  parts.system_actions_enabled = enable_system_actions();
  parts.platform = on_windows_ ? std::string("Windows") : system_name();
  parts.screen_power = screen_power_status();
  parts.screen_idle_status = screen_idle_status();
  parts.session = session_status();
  return capabilities_record(std::move(parts));
}

// The controller state is queried only when a layer already exists. A throwing query, or an answer
// that is not an object, becomes null in the record.
Json PlatformAdapter::screen_power_status() {
  std::optional<Json> controller;
  if (existing_layer()) {
    try {
      controller = power_->screen_on_state();
    } catch (const std::exception&) {
      controller.reset();
    }
  }
  return screen_power_record(controller && controller->is_object() ? *controller : Json(nullptr),
                             power_->session_display_snapshot(),
                             power_->console_display_snapshot());
}

Json PlatformAdapter::screen_idle_status() {
  // On other systems this reports unsupported. On Windows, failures become a record with
  // configuration_verified false, and an empty error code becomes PLATFORM_ERROR.
  if (!on_windows_) return Json{{"supported", false}, {"mode", "windows_idle"}};
  auto failed = [](const std::string& code, const std::string& message) {
    return Json{{"supported", true},
                {"mode", "windows_idle"},
                {"configuration_verified", false},
                {"error", Json{{"code", code}, {"message", message}}}};
  };
  try {
    layer();
    Json status = power_->display_idle_status();
    status["supported"] = true;
    return status;
  } catch (const CodedError& error) {
    return failed(error.code().empty() ? "PLATFORM_ERROR" : error.code(), error.message());
  } catch (const std::exception& error) {
    return failed("PLATFORM_ERROR", error.what());
  }
}

Json PlatformAdapter::session_status() {
  // Starts from an unread session record stamped with the current time, then copies every key of
  // the desktop state over it. Any failure, including a state that is not an object, only adds
  // error_code DESKTOP_UNAVAILABLE, and supported stays true.
  Json record = unread_session(clock_->now());
  if (!on_windows_) {
    record["supported"] = false;
    return record;
  }
  try {
    const Json state = layer()->desktop_state();
    if (!state.is_object()) throw std::invalid_argument("desktop state is not a record");
    for (const auto& [key, value] : state.items()) record[key] = value;
  } catch (const std::exception&) {
    record["error_code"] = "DESKTOP_UNAVAILABLE";
  }
  record["supported"] = true;
  return record;
}

Json PlatformAdapter::input_context() {
  std::shared_ptr<WindowsLayer> windows = layer();
  try {
    return windows->input_context().input_context();
  } catch (...) {
    rethrow_mapped("input_context");
  }
}

std::int64_t PlatformAdapter::input_target_at(double x, double y) {
  std::shared_ptr<WindowsLayer> windows = layer();
  try {
    return static_cast<std::int64_t>(windows->input_context().input_target_at(x, y));
  } catch (...) {
    rethrow_mapped("input_target_at");
  }
}

void PlatformAdapter::close() {
  // Power components are closed only if a layer was ever opened. Holding power_lock_ keeps close()
  // from running in the middle of a power action.
  std::lock_guard guard(power_lock_);
  if (existing_layer()) power_->close();
}

std::shared_ptr<PlatformAdapter> make_platform_adapter(bool enable_system_actions) {
  // The switch starts at the given value and can be changed later through
  // set_enable_system_actions.
  PlatformAdapterOptions options;
  options.enable_system_actions = enable_system_actions;
  // The simulated PC stands in for Windows on every other system, so a layer always exists.
  options.open_native = open_native_services;
  options.power = std::make_shared<WindowsPowerComponents>();
  return std::make_shared<PlatformAdapter>(std::move(options));
}

}  // namespace talvex::desktop
