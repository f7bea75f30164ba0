/*
 * Serves the broker's monitor actions and monitor lists, built on a preference store and the
 * virtual display controller. Adapter lists are joined with the controller's outputs and the saved
 * preferences, so every row and window carries its virtual status, alias and mode. Mode queries
 * and changes pass through a gate that holds the controller lock and refuses while a driver job is
 * busy, and each change drops the display frames when the display may have moved. A worker thread
 * shares State through a shared pointer, wakes every interval and, only when the broker lock is
 * free, re-applies at most one saved mode per pass, limited by topology, failure pauses and a rate
 * window.
 */
#include "virtual_displays/monitor_service.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "common/text.h"
#include "desktop/native_monitors.h"
#include "virtual_displays/display_modes.h"
#include "virtual_displays/driver_job.h"
#include "virtual_displays/mode_change.h"
#include "virtual_displays/native_backend.h"
#include "virtual_displays/virtual_display.h"

namespace talvex::vdd {

namespace {

// Message of both NOT_SUPPORTED refusals: no VirtualDisplayController behind the broker, or a back
// end that is not a NativeWindowsBackend.
constexpr const char* kNoController = "가상 모니터 제어가 없는 환경입니다.";

// Every argument refusal leaves through here as INVALID_ARGUMENT, so callers of validate see one
// error code with differing messages.
[[noreturn]] void refuse(const std::string& message) { throw DisplayModeError("INVALID_ARGUMENT", message); }

// True when every key of args is one of allowed, so an empty object always passes; for
// monitor.modes, {"id":"x"} fails because "id" is not "monitor_id".
bool keys_within(const Json& args, std::initializer_list<const char*> allowed) {
  for (const auto& [key, value] : args.items()) {
    if (std::none_of(allowed.begin(), allowed.end(), [&key = key](const char* name) { return key == name; })) return false;
  }
  return true;
}

// Linear search by the id field; the returned pointer points into monitors and is valid only while
// that Json lives unchanged, or it is nullptr when no row matches.
const Json* row_of(const Json& monitors, const std::string& id) {
  for (const Json& monitor : monitors) {
    if (member(monitor, "id") == id) return &monitor;
  }
  return nullptr;
}

// The topology hash as a Json string, or Json null when display_topology_hash yields no value for
// these rows.
Json hash_of(const Json& rows) {
  const std::optional<std::string> hash = desktop::display_topology_hash(rows);
  return hash ? Json(*hash) : Json(nullptr);
}

// Keeps only rows whose enabled field is exactly true; the hash stored in mode results is taken
// over these rows, so switched-off outputs do not affect it.
Json enabled_rows(const Json& monitors) {
  Json rows = Json::array();
  for (const Json& monitor : monitors) {
    if (member(monitor, "enabled") == true) rows.push_back(monitor);
  }
  return rows;
}

// Key of one saved mode on one device; the single space after identity_key is the prefix separator
// that forget matches, so it must stay the first separator.
std::string restore_key(const std::string& identity_key, const Json& mode) {
  return identity_key + " " + canonical_json(mode);
}

// Copies at most 15 bytes and always terminates, so kMonitorWorkerName, 23 characters long, is set
// as "TVX-monitor-pre".
void name_thread(const char* name) {
  // Linux keeps at most 15 bytes of a thread name.
  char shortened[16];
  std::strncpy(shortened, name, sizeof shortened - 1);
  shortened[sizeof shortened - 1] = '\0';
  ::pthread_setname_np(::pthread_self(), shortened);
}

}  // namespace

// Everything the worker thread and the service share; held through shared_ptr so a detached worker
// keeps it alive after the MonitorService is gone.
struct MonitorService::State {
  // The preference store lives at data_dir / kPreferencesFileName; a missing clock falls back to
  // SystemClock::instance().
  State(std::weak_ptr<MonitorHost> host_in, const std::filesystem::path& data_dir, MonitorServiceOptions options)
      : host(std::move(host_in)),
        preferences(data_dir / kPreferencesFileName),
        clock(options.clock ? options.clock : SystemClock::instance()),
        interval(options.interval),
        sleep(std::move(options.sleep)) {}

  // Weak so the service never keeps the broker alive; every use locks it first and fails or skips
  // when it has expired.
  std::weak_ptr<MonitorHost> host;
  MonitorPreferences preferences;
  std::shared_ptr<Clock> clock;
  // Seconds the worker waits between turns; only setting stop ends the wait early.
  double interval;
  // Passed unchanged to set_mode for its pauses between observations.
  std::function<void(double)> sleep;

  // Touched only under the broker lock (explicit actions and the worker's pass).
  std::set<std::string> attempted;
  // Restore keys whose automatic re-application failed; a key here is skipped on every pass until
  // forget drops its device, which is what pauses automatic restore.
  std::set<std::string> failed;
  // Monotonic times of the restore attempts still inside the window, oldest first; its size is
  // compared with kRestoreAttemptLimit.
  std::deque<double> attempt_times;
  // Reported by restore_status; null until a pass records an outcome.
  Json last_result = nullptr;

  // The worker's stop event and its end.
  std::mutex stop_lock;
  // Signalled both when stop is set and when the worker sets finished, so the waits in run and
  // close share it under stop_lock.
  std::condition_variable stop_changed;
  // Set by close and never cleared; start also reads it, so a closed service never launches a
  // worker.
  bool stop = false;
  // Set by run just before it returns; close joins only after seeing it.
  bool finished = false;

  // Strong reference for one call; throws CONTROLLER_CLOSED once the broker is gone instead of
  // handing back null.
  std::shared_ptr<MonitorHost> broker() {
    auto held = host.lock();
    if (!held) throw DisplayModeError("CONTROLLER_CLOSED", "The controller is stopping.");
    return held;
  }

  // The controller's status, or, without a controller, a record with installed false and no
  // outputs, so decorate and list treat every monitor as not virtual.
  Json driver_record(MonitorHost& broker) {
    const auto& controller = broker.virtual_display();
    return controller ? controller->status() : Json{{"installed", false}, {"outputs", Json::array()}};
  }

  // Joins adapter rows with the driver's virtual outputs by id: a matching row gets is_virtual
  // true and that output's current_mode, every row gets enabled true, and the preference store
  // then adds its fields. Only outputs flagged is_virtual enter the map, so a non-string or
  // unmatched id ends as is_virtual false.
  Json decorate(const Json& monitors, const Json& status) {
    std::map<std::string, Json> outputs;
    for (const Json& output : member(status, "outputs")) {
      if (member(output, "is_virtual") == true) outputs.emplace(member(output, "id").get<std::string>(), output);
    }
    Json rows = Json::array();
    for (const Json& monitor : monitors) {
      Json row = monitor;
      const Json id = member(monitor, "id");
      const auto found = id.is_string() ? outputs.find(id.get<std::string>()) : outputs.end();
      row["is_virtual"] = found != outputs.end();
      row["enabled"] = true;
      if (found != outputs.end() && found->second.contains("current_mode")) {
        row["current_mode"] = found->second["current_mode"];
      }
      rows.push_back(std::move(row));
    }
    return preferences.decorate(rows);
  }

  // With monitors given, windows are matched against those rows; with null, the snapshot's own
  // monitor rows are decorated afresh using the current driver record.
  Json decorate_windows(MonitorHost& broker, Json snapshot, const Json* monitors) {
    const Json decorated = monitors ? *monitors : decorate(member(snapshot, "monitors"), driver_record(broker));
    snapshot["monitors"] = decorated;
    // Each window gets its monitor's alias, display name and enumeration index, or nulls when its
    // monitor_id is not a string or names no row.
    if (snapshot.contains("windows") && snapshot["windows"].is_array()) {
      for (Json& window : snapshot["windows"]) {
        const Json id = member(window, "monitor_id");
        const Json* monitor = id.is_string() ? row_of(decorated, id.get<std::string>()) : nullptr;
        window["monitor_alias"] = monitor ? member(*monitor, "alias") : Json(nullptr);
        window["monitor_display_name"] = monitor ? member(*monitor, "display_name") : Json(nullptr);
        window["monitor_index"] = monitor ? member(*monitor, "enumeration_index") : Json(nullptr);
      }
    }
    return snapshot;
  }

  // Runs the adapter's monitor.list, replaces its monitors with decorated rows and adds the driver
  // flag and topology hash; a window snapshot reuses the same decorated rows instead of reading
  // the driver again.
  Json list(MonitorHost& broker, AdapterComponent& adapter, const Json& args) {
    Json listed = adapter.execute("monitor.list", args);
    const Json status = driver_record(broker);
    const Json monitors = decorate(member(listed, "monitors"), status);
    listed["monitors"] = monitors;
    // Managed only when the driver record reports both installed and compatible as true; a missing
    // field counts as false.
    listed["virtual_driver_managed"] = member(status, "installed") == true && member(status, "compatible") == true;
    listed["display_topology_hash"] = hash_of(monitors);
    if (listed.contains("window_snapshot")) {
      listed["window_snapshot"] = decorate_windows(broker, listed["window_snapshot"], &monitors);
    }
    return listed;
  }

  // The decorated active monitors followed by the switched-off virtual outputs.
  Json all_monitors(MonitorHost& broker) {
    // Starts from the adapter listing with empty arguments, so only monitors the adapter reports,
    // each marked enabled by decorate.
    Json monitors = list(broker, *broker.adapter(), Json::object())["monitors"];
    const Json status = driver_record(broker);
    // Driver outputs whose id is not among those rows are appended as the driver reports them;
    // this is how a switched-off output, with its own enabled field, stays reachable by id.
    for (const Json& output : member(status, "outputs")) {
      if (!row_of(monitors, member(output, "id").is_string() ? member(output, "id").get<std::string>() : "")) {
        monitors.push_back(output);
      }
    }
    // The appended outputs have not been through the preference store, so the whole array is
    // decorated again.
    return preferences.decorate(monitors);
  }

  // Drops every failed and attempted key of one device, so a later pass may try its saved mode
  // again; the trailing space keeps an identity that is a prefix of another from matching it.
  void forget(const std::string& identity_key) {
    const std::string prefix = identity_key + " ";
    std::erase_if(failed, [&](const std::string& key) { return key.rfind(prefix, 0) == 0; });
    std::erase_if(attempted, [&](const std::string& key) { return key.rfind(prefix, 0) == 0; });
  }

  // Runs `work` with the controller and its back end while the controller lock is held and
  // no driver job is busy.
  template <typename Work>
  auto gate(MonitorHost& broker, Work&& work) {
    // Returns whatever work returns; the controller lock is taken before reconcile and held until
    // work ends, and a busy job refuses with DRIVER_BUSY before work runs.
    const auto component = broker.virtual_display();
    auto* controller = dynamic_cast<VirtualDisplayController*>(component.get());
    if (!controller) throw DisplayModeError("NOT_SUPPORTED", kNoController);
    std::lock_guard guard(controller->lock());
    // Reconciled before the job is read, so the busy check looks at the job record as reconcile
    // leaves it.
    controller->reconcile();
    const std::optional<Json> job = controller->job();
    if (job && job_is_busy(*job)) {
      throw DisplayModeError("DRIVER_BUSY", "가상 드라이버 작업이 끝난 뒤 다시 시도하세요.");
    }
    return work(controller->backend());
  }

  // The guarded change; every display frame goes whenever the display may have changed.
  Json change(MonitorHost& broker, VirtualDisplayBackend& backend, const std::string& id, const Json& mode) {
    // set_mode needs the native back end; any other back end is refused as NOT_SUPPORTED before
    // anything is applied.
    auto* native = dynamic_cast<NativeWindowsBackend*>(&backend);
    if (!native) throw DisplayModeError("NOT_SUPPORTED", kNoController);
    try {
      Json result = set_mode(*native, id, mode["width"], mode["height"], mode["refresh_hz"], mode["orientation"],
                             sleep);
      // Frames are dropped only when the result asks for a new capture; a refusal raised before
      // any apply carries no such flag and leaves them.
      if (member(result, "requires_new_capture") == true) broker.invalidate_display_frames();
      return result;
    } catch (const CodedError& e) {
      // A failed change may already have moved the display, so its details are checked as well
      // before the error is rethrown unchanged.
      if (member(e.details(), "requires_new_capture") == true) broker.invalidate_display_frames();
      throw;
    }
  }

  // Expects validate's normalised arguments and runs inside the gate: it checks the desktop,
  // resolves the driver mode, applies it through change, and saves it only when remember is on and
  // the same device still holds this id afterwards.
  Json set_mode_action(MonitorHost& broker, VirtualDisplayBackend& backend, const Json& args) {
    const std::string id = args["monitor_id"];
    if (!backend.desktop_unlocked()) {
      throw DisplayModeError("DESKTOP_UNAVAILABLE", "잠금이 해제된 사용자 화면에서 해상도를 변경하세요.");
    }
    // Absent remember counts as true, since only an explicit false turns saving off; this is why
    // validate accepts auto_restore true without remember.
    const bool remember = member(args, "remember") != false;
    const Json before = all_monitors(broker);
    const Json* target = row_of(before, id);
    const Json row = target ? *target : Json::object();
    // When saving is wanted, a device whose identity the store cannot verify is refused before any
    // change is made.
    if (remember && member(row, "preferences_supported") != true) {
      throw DisplayModeError("MONITOR_IDENTITY_UNVERIFIED",
                             "고유 장치 경로를 확인할 수 없습니다. 모드 저장 없이 적용하거나 다시 조회하세요.");
    }
    // Captured before the change and compared afterwards, so a save never lands on a different
    // device that took over the id.
    const Json identity_key = member(row, "identity_key");

    // display_pixels takes the size as seen on screen, and resolve_display_mode picks an offered
    // driver mode and orientation, so 1080 x 1920 can become the offered 1920 x 1080 turned to
    // portrait; the other basis takes width and height as the unrotated driver mode.
    const bool display_pixels = member(args, "resolution_basis") == "display_pixels";
    const Json refresh_hz = args.value("refresh_hz", Json(60));
    Json mode;
    if (display_pixels) {
      list_modes(backend, id);  // the target must be a verified virtual output
      mode = resolve_display_mode(args["width"], args["height"], refresh_hz, offered_modes(backend, id),
                                  args.value("orientation", Json("auto")));
    } else {
      mode = normalize_mode(args["width"], args["height"], refresh_hz, args.value("orientation", Json("landscape")));
    }

    // From here the display may have changed; the result records the basis used and the mode
    // actually sent.
    Json result = change(broker, backend, id, mode);
    result["resolution_basis"] = display_pixels ? "display_pixels" : "unrotated_driver_mode";
    result["resolved_driver_mode"] = mode;
    if (display_pixels) result["requested_display_size"] = Json{{"width", args["width"]}, {"height", args["height"]}};

    // Read again after the change so the hash and the identity check reflect the new layout.
    const Json after = all_monitors(broker);
    result["display_topology_hash"] = hash_of(enabled_rows(after));
    result["preference_saved"] = false;
    const Json* now = row_of(after, id);
    // All four conditions must hold to save; otherwise preference_saved stays false and no
    // preference_error is set.
    if (remember && now && identity_key.is_string() && member(*now, "identity_key") == identity_key) {
      // A failed save does not undo the applied mode: the result is still returned with the error
      // code in preference_error, or PREFERENCE_SAVE_FAILED when the error gives none.
      try {
        result["preference"] =
            preferences.save_verified_mode(after, id, result, args.value("auto_restore", Json(false)));
        result["preference_saved"] = true;
        // A fresh save clears this device's failure pause and attempt record, so the worker may
        // restore the new mode.
        forget(identity_key.get<std::string>());
      } catch (const CodedError& e) {
        result["preference_error"] = Json{{"code", e.code().empty() ? "PREFERENCE_SAVE_FAILED" : e.code()}};
      } catch (const std::exception&) {
        result["preference_error"] = Json{{"code", "PREFERENCE_SAVE_FAILED"}};
      }
    }
    return result;
  }

  // The driver's mode listing, which may throw for the id, extended with this monitor's preference
  // fields; a monitor absent from all_monitors gets false and null for them.
  Json modes_action(MonitorHost& broker, VirtualDisplayBackend& backend, const std::string& id) {
    Json listing = list_modes(backend, id);
    const Json monitors = all_monitors(broker);
    const Json* row = row_of(monitors, id);
    listing["preferences_supported"] = row ? member(*row, "preferences_supported") == true : false;
    listing["desired_mode"] = row ? member(*row, "desired_mode") : Json(nullptr);
    listing["auto_restore"] = row ? member(*row, "auto_restore") == true : false;
    listing["automatic_restore_supported"] = true;
    listing["set_mode_resolution_bases"] = Json::array({"unrotated_driver_mode", "display_pixels"});
    listing["display_pixel_orientation_values"] = Json::array({"auto", "landscape", "portrait"});
    return listing;
  }

  // state is always idle and the limits are the header constants; only last_result varies.
  Json restore_status() {
    return Json{{"supported", true},
                {"opt_in_required", true},
                {"state", "idle"},
                {"attempt_limit", kRestoreAttemptLimit},
                {"window_seconds", static_cast<std::int64_t>(kRestoreWindowSeconds)},
                {"last_result", last_result},
                {"no_slot_fallback", true}};
  }

  void result(const char* status, const std::string& reason) { last_result = Json{{"status", status}, {"reason", reason}}; }

  // One pass under the broker lock: at most one display mode changes.
  void restore_tick(MonitorHost& broker) {
    // Returns at once without any auto-restore preference. A candidate is skipped when its key
    // failed before, was already tried in this topology, already shows the saved mode, or is no
    // longer offered. The first candidate that survives ends the pass: rate-limited, taken over by
    // another device, or changed.
    if (!preferences.has_auto_restore()) return;
    gate(broker, [&](VirtualDisplayBackend& backend) {
      // A locked desktop skips the whole pass and leaves last_result as it was.
      if (!backend.desktop_unlocked()) return;
      const Json monitors = all_monitors(broker);
      // One hash for the pass, taken before any change; it is part of every attempt key.
      const Json topology = hash_of(enabled_rows(monitors));
      for (const Json& plan : preferences.restore_candidates(monitors)) {
        const std::string id = plan["monitor_id"], identity_key = plan["identity_key"];
        const Json saved = {{"width", plan["width"]},
                            {"height", plan["height"]},
                            {"refresh_hz", plan["refresh_hz"]},
                            {"orientation", plan["orientation"]}};
        const std::string key = restore_key(identity_key, saved);
        // With identity K and saved mode M the key is "K <canonical M>" and the attempt key adds
        // the topology dump, so a saved mode may be tried once in each topology but not twice in
        // one.
        const std::string attempt_key = key + " " + topology.dump();
        if (failed.count(key) || attempted.count(attempt_key)) continue;

        const Json listing = list_modes(backend, id);
        const Json current = member(listing, "current_mode");
        if (current.is_object()) {
          bool same = true;
          // Equal only when every saved field matches; when rotation_degrees is also reported it
          // must be 90 for portrait and 0 otherwise.
          for (const auto& [field, value] : saved.items()) same = same && member(current, field.c_str()) == value;
          if (current.contains("rotation_degrees")) {
            same = same && current["rotation_degrees"] == (saved["orientation"] == "portrait" ? 90 : 0);
          }
          if (same) continue;
        }
        const Json offered = {{"width", saved["width"]}, {"height", saved["height"]}, {"refresh_hz", saved["refresh_hz"]}};
        const Json& modes = listing["modes"];
        // The saved width, height and refresh must equal one listed mode; if the output no longer
        // offers it the candidate is skipped without counting an attempt.
        if (std::find(modes.begin(), modes.end(), offered) == modes.end()) continue;

        // Attempts older than the window leave from the front. With limit 3 and window 300,
        // attempts at 0, 5 and 10 block a pass at 15; at 315 the cutoff is 15 and all three are
        // strictly older, so the next attempt runs, while one exactly 300 s old would still count.
        const double now = clock->monotonic();
        while (!attempt_times.empty() && attempt_times.front() < now - kRestoreWindowSeconds) attempt_times.pop_front();
        // The limit ends the whole pass, not only this candidate, with a deferred rate_limit
        // result.
        if (attempt_times.size() >= static_cast<std::size_t>(kRestoreAttemptLimit)) {
          result("deferred", "rate_limit");
          return;
        }
        // Counted before the change, so a change that throws still uses up its attempt and its
        // topology slot.
        attempted.insert(attempt_key);
        // Past kMaxRestoreAttemptKeys the set restarts with only this key, keeping its size
        // bounded; earlier attempt keys may then be tried again.
        if (attempted.size() > kMaxRestoreAttemptKeys) attempted = {attempt_key};
        attempt_times.push_back(now);

        // Re-read just before applying: if the id vanished or now belongs to another identity, the
        // pass ends with no change and no new result, though the attempt stays counted.
        const Json again = all_monitors(broker);
        const Json* row = row_of(again, id);
        if (!row || member(*row, "identity_key") != identity_key) return;

        std::string failure;
        try {
          const Json changed = change(broker, backend, id, saved);
          // A change that returns without verified true counts as a failure just like one that
          // throws.
          if (member(changed, "verified") != true) failure = "MODE_NOT_VERIFIED";
        } catch (const CodedError& e) {
          failure = e.code().empty() ? "MODE_RESTORE_FAILED" : e.code();
        } catch (const std::exception&) {
          failure = "MODE_RESTORE_FAILED";
        }
        // Success and failure each write one audit event and one result; a failure also adds the
        // key to failed, pausing this saved mode until forget.
        if (failure.empty()) {
          broker.record_event_now("preferred_mode_reapplied", "monitor.set_mode: preferred_mode_reapplied");
          result("completed", "preferred_mode_reapplied");
        } else {
          failed.insert(key);
          result("failed", failure);
          broker.record_event_now("preferred_mode_failed", "monitor.set_mode: automatic restore paused");
        }
        // At most one change per pass, whatever its outcome.
        return;
      }
    });
  }

  // Skips rather than waits when another thread holds the broker lock or the broker is stopping,
  // so explicit actions never queue behind the worker. Any exception from the pass, such as
  // DRIVER_BUSY from the gate, becomes a deferred observation_unavailable result; true means a
  // pass was entered, not that a mode changed.
  bool worker_turn() {
    const auto broker = host.lock();
    if (!broker) return false;
    std::unique_lock held(broker->lock(), std::try_to_lock);
    if (!held.owns_lock() || broker->stopping()) return false;
    try {
      restore_tick(*broker);
    } catch (const std::exception&) {
      result("deferred", "observation_unavailable");
    }
    return true;
  }

  // Waits first, so the first pass comes one interval after start; a stop during the wait ends the
  // loop, then finished is set and broadcast under stop_lock for close to see.
  void run() {
    name_thread(kMonitorWorkerName);
    for (;;) {
      {
        std::unique_lock guard(stop_lock);
        if (stop_changed.wait_for(guard, std::chrono::duration<double>(interval), [&] { return stop; })) break;
      }
      try {
        worker_turn();
      } catch (...) {
        // Nothing escapes the loop; a pass that cannot even start is tried again next turn.
      }
    }
    std::lock_guard guard(stop_lock);
    finished = true;
    stop_changed.notify_all();
  }
};

// Creates the shared State only; start launches the worker later.
MonitorService::MonitorService(std::weak_ptr<MonitorHost> host, const std::filesystem::path& data_dir,
                               MonitorServiceOptions options)
    : state_(std::make_shared<State>(std::move(host), data_dir, std::move(options))) {}

// close(0.0) does not wait: a worker that already finished is joined and a busy one is detached.
MonitorService::~MonitorService() {
  // Never destroyed joinable: a pass still running keeps the shared state alive on its own.
  close(0.0);
}

// Checks the action's key set first, then monitor_id, then the action's own fields, so an unknown
// key is reported before a missing id; an action outside the six has no allowed keys and is
// refused. Neither the broker nor the preference file is touched.
Json MonitorService::validate(const std::string& action, const Json& args) {
  if (!args.is_object()) refuse("모니터 요청 형식이 올바르지 않습니다.");
  bool keys_ok = false;
  if (action == "monitor.preferences") {
    // monitor.preferences takes no arguments at all and is returned as given.
    keys_ok = args.empty();
  } else if (action == "monitor.modes") {
    keys_ok = keys_within(args, {"monitor_id"});
  } else if (action == "monitor.rename") {
    keys_ok = keys_within(args, {"monitor_id", "alias"});
  } else if (action == "monitor.rebind") {
    keys_ok = keys_within(args, {"monitor_id", "old_identity_key"});
  } else if (action == "monitor.set_auto_restore") {
    keys_ok = keys_within(args, {"monitor_id", "enabled"});
  } else if (action == "monitor.set_mode") {
    keys_ok = keys_within(args, {"monitor_id", "width", "height", "refresh_hz", "orientation", "resolution_basis",
                                 "remember", "auto_restore"});
  }
  if (!keys_ok) refuse("지원하지 않는 모니터 요청 인자입니다.");
  if (action == "monitor.preferences") return args;

  const Json id = member(args, "monitor_id");
  // A non-empty string of at most 256 code points, counted in characters, not bytes: 256 passes
  // and 257 fails.
  if (!id.is_string() || id.get_ref<const std::string&>().empty() ||
      code_point_length(id.get_ref<const std::string&>()) > 256) {
    refuse("현재 목록의 모니터 ID를 지정하세요.");
  }
  if (action == "monitor.rename") {
    // A missing alias is refused with the same message as an over-long one.
    if (!args.contains("alias")) refuse("별칭은 40자 이내의 짧은 이름이어야 합니다.");
    validate_alias(args["alias"]);
  } else if (action == "monitor.rebind") {
    const Json key = member(args, "old_identity_key");
    // Any string of up to 100 code points passes here; whether it names a saved entry is the
    // store's check.
    if (!key.is_string() || code_point_length(key.get_ref<const std::string&>()) > 100) {
      refuse("다시 연결할 저장 이름을 지정하세요.");
    }
  } else if (action == "monitor.set_auto_restore") {
    if (!member(args, "enabled").is_boolean()) refuse("자동 복원 여부를 지정하세요.");
  } else if (action == "monitor.set_mode") {
    // Only set_mode returns a rewritten copy, with basis, orientation and refresh_hz filled in;
    // remember and auto_restore stay as given, absence included.
    Json normalised = args;
    const Json basis = args.value("resolution_basis", Json("unrotated_driver_mode"));
    // The basis is checked before the mode, so a bad basis is reported even when width and height
    // are missing.
    if (basis != "unrotated_driver_mode" && basis != "display_pixels") refuse("해상도 기준이 올바르지 않습니다.");
    const bool display_pixels = basis == "display_pixels";
    const Json orientation = args.value("orientation", Json(display_pixels ? "auto" : "landscape"));
    // "auto" is settled against the offered modes when the change runs, so it is checked as
    // landscape here.
    const Json checked = display_pixels && orientation == "auto" ? Json("landscape") : orientation;
    // The normalize_mode call below runs only for its refusals; its result is discarded, and the
    // caller's orientation, auto included, is what gets returned.
    const Json refresh_hz = args.value("refresh_hz", Json(60));
    // The mode rule reads a null orientation as its default; a caller's null is refused.
    normalize_mode(member(args, "width"), member(args, "height"), refresh_hz, checked.is_null() ? Json(0) : checked);
    const Json remember = member(args, "remember"), auto_restore = member(args, "auto_restore");
    if ((!remember.is_null() && !remember.is_boolean()) || (!auto_restore.is_null() && !auto_restore.is_boolean())) {
      refuse("설정 저장과 자동 복원은 참 또는 거짓으로 지정하세요.");
    }
    // Refused only with remember explicitly false; with remember absent it passes, because
    // set_mode_action then saves.
    if (auto_restore == true && remember == false) refuse("자동 복원에는 선호 모드 저장이 필요합니다.");
    normalised["resolution_basis"] = basis;
    normalised["orientation"] = orientation;
    normalised["refresh_hz"] = refresh_hz;
    return normalised;
  }
  return args;
}

// Takes a strong broker reference for the call, throwing CONTROLLER_CLOSED when the broker is
// gone.
Json MonitorService::list(AdapterComponent& adapter, const Json& args) {
  const auto broker = state_->broker();
  return state_->list(*broker, adapter, args);
}

// Passes no monitor rows, so the snapshot's own monitors are decorated with the current driver
// record.
Json MonitorService::decorate_windows(Json snapshot) {
  const auto broker = state_->broker();
  return state_->decorate_windows(*broker, std::move(snapshot), nullptr);
}

// Decorates only an outputs array; other fields, and a status without one, pass through unchanged,
// and the broker is not needed.
Json MonitorService::driver_status(Json status) {
  Json decorated = std::move(status);
  if (decorated.contains("outputs") && decorated["outputs"].is_array()) {
    decorated["outputs"] = state_->preferences.decorate(decorated["outputs"]);
  }
  return decorated;
}

// Validates first, refuses monitor.rebind from a non-admin caller, then reads all monitors once
// for every action. Preference actions work on that list outside the gate, so they answer while a
// job is busy or without a controller; monitor.modes and monitor.set_mode run inside the gate.
Json MonitorService::perform(const std::string& action, const Json& given, const Actor& caller) {
  const Json args = validate(action, given);
  if (action == "monitor.rebind" && !caller.is_admin()) {
    throw DisplayModeError("LOCAL_UI_REQUIRED", "별칭 재연결은 프로그램 화면에서 직접 선택하세요.");
  }
  const auto broker = state_->broker();
  State& s = *state_;
  const Json monitors = s.all_monitors(*broker);
  if (action == "monitor.preferences") {
    Json answer = s.preferences.status(monitors);
    answer["automatic_restore"] = s.restore_status();
    return answer;
  }
  const std::string id = args["monitor_id"];
  if (action == "monitor.rename") return s.preferences.rename(monitors, id, args["alias"]);
  if (action == "monitor.rebind") return s.preferences.rebind(monitors, args["old_identity_key"], id);
  if (action == "monitor.set_auto_restore") {
    Json answer = s.preferences.set_auto_restore(monitors, id, args["enabled"]);
    // Switching auto-restore either way clears the device's failure pause and attempt record.
    if (member(answer, "identity_key").is_string()) s.forget(answer["identity_key"].get<std::string>());
    return answer;
  }
  return s.gate(*broker, [&](VirtualDisplayBackend& backend) {
    if (action == "monitor.modes") return s.modes_action(*broker, backend, id);
    return s.set_mode_action(*broker, backend, args);
  });
}

// Starts at most one worker, and none without a live broker that has a virtual display component,
// or after close set stop; the thread holds its own copy of the State pointer.
void MonitorService::start() {
  if (started_) return;
  const auto broker = state_->host.lock();
  if (!broker || !broker->virtual_display()) return;
  {
    std::lock_guard guard(state_->stop_lock);
    if (state_->stop) return;
  }
  started_ = true;
  thread_ = std::thread([state = state_] { state->run(); });
}

// Sets stop, wakes a waiting worker and waits up to timeout_seconds for finished; a finished
// worker is joined, one still in a pass is detached and keeps its State alive. Returns true when
// no worker was ever started.
bool MonitorService::close(double timeout_seconds) {
  std::unique_lock guard(state_->stop_lock);
  state_->stop = true;
  state_->stop_changed.notify_all();
  if (!thread_.joinable()) return true;
  const bool ended = state_->stop_changed.wait_for(guard, std::chrono::duration<double>(timeout_seconds),
                                                   [&] { return state_->finished; });
  guard.unlock();
  // A pass still running finishes on its own with the state it shares.
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return ended;
}

// Runs one pass with a broker reference taken for the call; holding the broker lock is left to the
// caller.
void MonitorService::restore_tick() {
  const auto broker = state_->broker();
  state_->restore_tick(*broker);
}

// The same turn the worker runs, callable without the thread.
bool MonitorService::worker_turn() { return state_->worker_turn(); }

Json MonitorService::restore_status() { return state_->restore_status(); }

// Default options: the system clock, the standard interval and no injected sleep.
std::shared_ptr<MonitorServiceComponent> make_monitor_service(std::weak_ptr<MonitorHost> host,
                                                              const std::filesystem::path& data_dir) {
  return std::make_shared<MonitorService>(std::move(host), data_dir);
}

}  // namespace talvex::vdd
