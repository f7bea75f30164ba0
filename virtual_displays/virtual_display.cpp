/*
 * Runs the virtual display driver's jobs and output switches and reports its status. The
 * controller and every job thread share one State: a recursive lock, the current job record, the
 * job file path, the clock and a shell built on first use. execute checks the request and the
 * package, then under the lock reconciles, refuses while a job is busy, saves a new "pending_uac"
 * job and hands run_job to start_thread. run_job calls the launcher, whose on_started callback
 * marks the job "running", and finish records the outcome only while that job is still current. A
 * job left "uncertain" is settled by reconcile from its helper's result file; status and execute
 * both reconcile before they decide anything.
 */
#include "virtual_displays/virtual_display.h"

#include <thread>

#include "common/crypto.h"
#include "common/files.h"
#include "virtual_displays/display_modes.h"
#include "virtual_displays/driver_modes.h"
#include "virtual_displays/native_backend.h"

namespace talvex::vdd {

// Held through a shared_ptr, so a detached job thread that copied it can still save its outcome
// after the controller is destroyed.
struct VirtualDisplayController::State {
  // Recursive because finish takes the lock again while execute may already hold it, as on the
  // path where start_thread throws.
  std::recursive_mutex lock;
  std::optional<Json> job;
  fs::path job_file;
  std::shared_ptr<Clock> clock;
  std::function<std::shared_ptr<platform::DriverShell>()> make_shell;
  // Kept once built; the default launcher copies this pointer so the shell outlives the lock it
  // was fetched under.
  std::shared_ptr<platform::DriverShell> shell_instance;

  // Under the lock.
  platform::DriverShell& shell() {
    // A null answer from make_shell leaves shell_instance empty, so the next call tries make_shell
    // again before refusing again.
    if (!shell_instance) shell_instance = make_shell();
    if (!shell_instance) throw VirtualDisplayError("NOT_SUPPORTED", "Windows에서만 사용할 수 있습니다.");
    return *shell_instance;
  }

  // Under the lock. A failed write keeps the job going and shows in the record.
  void save() {
    // The flag lands only on the in-memory record; a caller still gets a job record that shows its
    // state was not stored.
    try {
      write_job_file(job_file, *job);
    } catch (const std::exception&) {
      (*job)["persistence_error"] = true;
    }
  }

  // Under the lock: settles an uncertain job from its helper's result file, if there is one.
  void reconcile() {
    // Only "uncertain" jobs are looked at; no job, or any other status, returns at once and leaves
    // the file untouched.
    if (!job || job->value("status", "") != "uncertain") return;
    try {
      const fs::path folder = job_directory(shell());
      // The result file is named after the job id inside the job folder; anything that yields no
      // file (absent, a link, a FIFO, too large) leaves the job uncertain.
      const std::optional<CappedFile> file = read_result_file(folder / (job->at("id").get<std::string>() + ".json"));
      if (!file) return;
      const std::optional<Json> record = try_parse_strict(file->bytes);
      if (!record || !record->is_object()) return;
      const Json status = record->value("status", Json());
      // Any other status, such as "running", keeps the job uncertain, so it goes on counting as
      // busy until the helper writes a final answer.
      if (status != "succeeded" && status != "failed") return;
      Json& current = *job;
      current["status"] = status;
      // The result file's modification time, not the clock, becomes completed_at; the tests
      // compare it with the file's stat time.
      current["completed_at"] = file->modified_at;
      if (status == "succeeded") {
        current.erase("error");
        // Only known keys survive: a result of {"changed":true,"extra":1,"configured_count":5} is
        // kept as {"changed":true}.
        current["result"] = sanitise_helper_result(record->value("result", Json()));
      } else {
        // The helper's own error is not copied; a settled failure always carries this fixed
        // PREVIOUS_JOB_FAILED error.
        current["error"] = Json{{"code", "PREVIOUS_JOB_FAILED"},
                                {"message", "이전 관리자 작업 결과가 실패로 확인되었습니다."}};
      }
      // Written only once the job is settled, so an unfinished job is loaded and checked again
      // without rewriting the file.
      save();
    } catch (const std::exception&) {
      // The job stays uncertain until its result can be read.
    }
  }

  // Under the lock: records an outcome of the job `id`, if it is still the current one.
  void finish(const std::string& id, const std::function<void(Json&)>& change) {
    // Takes the lock itself, so the job thread and execute can both call it.
    std::lock_guard guard(lock);
    // An outcome for a job that is no longer the current one is dropped rather than overwriting
    // the newer record.
    if (!job || job->value("id", "") != id) return;
    change(*job);
    (*job)["completed_at"] = clock->now();
    save();
  }
};

namespace {

constexpr const char* kBusy = "진행 중인 드라이버 작업이 있습니다.";
constexpr const char* kArgumentsInvalid = "드라이버 요청 인자가 올바르지 않습니다.";

// Maps a job action to the helper's action word, e.g. "driver.set_count" to "set-count"; nullptr
// marks every other action as unsupported.
const char* helper_word(const std::string& action) {
  if (action == "driver.install") return "install";
  if (action == "driver.uninstall") return "uninstall";
  if (action == "driver.set_count") return "set-count";
  if (action == "driver.add_mode") return "add-mode";
  return nullptr;
}

fs::path default_package_folder() { return default_helper_program().resource_folder / "drivers" / "mttvdd"; }

// Runs on the job's own thread: it fetches the job folder, calls the launcher and turns the helper
// record or any thrown error into the job's final state through finish.
void run_job(const std::shared_ptr<VirtualDisplayController::State>& state, const HelperLauncher& launcher,
             const std::string& id, const std::string& word, const fs::path& package_folder, std::int64_t count,
             const std::optional<Json>& mode) {
  try {
    fs::path folder;
    {
      // The lock is held only to reach the shell; it is released before the helper runs, so status
      // and execute are answered meanwhile.
      std::lock_guard guard(state->lock);
      folder = job_directory(state->shell());
    }
    // Any throw from here down ends the job through the catch blocks below rather than leaving it
    // pending.
    folder = reject_reparse(folder);
    fs::create_directories(folder);
    // Called by the launcher once the helper has started: moves the job from "pending_uac" to
    // "running" and saves it, but only if the job is still this one.
    auto on_started = [state, id] {
      std::lock_guard guard(state->lock);
      if (!state->job || state->job->value("id", "") != id) return;
      (*state->job)["status"] = "running";
      state->save();
    };
    const Json record = launcher(word, package_folder, folder / (id + ".json"), count, on_started, mode);
    state->finish(id, [&](Json& job) {
      // A record without a status counts as "failed"; any status other than "succeeded" gets an
      // error below.
      const std::string status = record.value("status", "failed");
      job["status"] = status;
      if (status == "succeeded") {
        job.erase("error");
        job["result"] = sanitise_helper_result(record.value("result", Json::object()));
      } else {
        // When helper_error yields nothing usable, for instance an error whose code is the number
        // 5, the generic HELPER_FAILED error is stored.
        job["error"] = helper_error(record).value_or(
            Json{{"code", "HELPER_FAILED"}, {"message", "드라이버 작업이 실패했습니다."}});
      }
    });
  } catch (const VirtualDisplayError& error) {
    state->finish(id, [&](Json& job) {
      // A declined elevation (UAC_CANCELLED) becomes "cancelled"; every other code becomes
      // "failed", keeping the error's code and message.
      job["status"] = error.code() == "UAC_CANCELLED" ? "cancelled" : "failed";
      job["error"] = Json{{"code", error.code()}, {"message", error.message()}};
    });
  } catch (...) {
    // Any exception that is not a VirtualDisplayError, such as std::runtime_error, becomes the
    // generic HELPER_FAILED failure.
    state->finish(id, [](Json& job) {
      job["status"] = "failed";
      job["error"] = Json{{"code", "HELPER_FAILED"}, {"message", "드라이버 작업을 완료하지 못했습니다."}};
    });
  }
}

}  // namespace

Json VirtualDisplayBackend::modes(const std::string& monitor_id) { return list_modes(*this, monitor_id); }

VirtualDisplayController::VirtualDisplayController(VirtualDisplayOptions options)
    : state_(std::make_shared<State>()),
      backend_(options.backend ? std::move(options.backend) : std::make_shared<NativeWindowsBackend>()),
      package_folder_(options.package_folder ? *options.package_folder : default_package_folder()),
      launcher_(std::move(options.helper_launcher)),
      start_thread_(std::move(options.start_thread)) {
  state_->job_file = options.data_dir / kJobFileName;
  state_->clock = options.clock ? std::move(options.clock) : SystemClock::instance();
  state_->make_shell = options.shell ? std::move(options.shell)
                                     : std::function<std::shared_ptr<platform::DriverShell>()>(
                                           [] { return platform::open_driver_shell(); });
  // The default launcher holds only a weak_ptr, so it keeps no State alive by itself.
  if (!launcher_) {
    // The launcher keeps the state's shell alive for as long as a job thread needs it.
    std::weak_ptr<State> weak = state_;
    const HelperProgram program = default_helper_program();
    launcher_ = [weak, program](const std::string& word, const fs::path& package, const fs::path& result,
                                std::int64_t count, const std::function<void()>& on_started,
                                const std::optional<Json>& mode) {
      std::shared_ptr<platform::DriverShell> shell;
      if (auto state = weak.lock()) {
        std::lock_guard guard(state->lock);
        // Builds the shell if needed; the local shared_ptr copy keeps it alive for the whole
        // helper run after the lock is released.
        state->shell();
        shell = state->shell_instance;
      }
      // Reached only when the State no longer exists; a missing shell already threw from
      // state->shell().
      if (!shell) throw VirtualDisplayError("HELPER_START_FAILED", "드라이버 설치 도우미를 시작하지 못했습니다.");
      return launch_helper(*shell, program, word, package, result, count, on_started, mode);
    };
  }
  if (!start_thread_) {
    // Default: a detached thread, so execute returns at once while the helper waits for elevation.
    start_thread_ = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  }
  // The file is read before the lock is taken; only a loaded job that needs settling is
  // reconciled, so loading alone writes nothing.
  LoadedJob loaded = load_job_file(state_->job_file);
  std::lock_guard guard(state_->lock);
  state_->job = std::move(loaded.job);
  if (loaded.settle) state_->reconcile();
}

// Exposed so another service can hold this lock across its own reconcile, busy check and back end
// use.
std::recursive_mutex& VirtualDisplayController::lock() { return state_->lock; }

void VirtualDisplayController::reconcile() {
  std::lock_guard guard(state_->lock);
  state_->reconcile();
}

std::optional<Json> VirtualDisplayController::job() {
  std::lock_guard guard(state_->lock);
  return state_->job;
}

Json VirtualDisplayController::status() {
  // package_contents throws when a file is missing or differs from its pinned digest, which shows
  // up here as integrity_verified false.
  bool integrity = false;
  try {
    package_contents(package_folder_);
    integrity = true;
  } catch (const std::exception&) {
    integrity = false;
  }
  const bool supported = backend_->supported();
  Json record = Json{{"supported", supported},
                     {"installed", false},
                     {"state", "unsupported"},
                     {"release", RELEASE},
                     {"hardware_id", HARDWARE_ID},
                     {"configured_count", nullptr},
                     {"outputs", Json::array()},
                     {"package", Json{{"available", package_available(package_folder_)},
                                      {"integrity_verified", integrity}}}};
  // An unsupported back end skips every device query and leaves the defaults, with the job still
  // added below.
  if (supported) {
    try {
      Json devices = Json::array();
      for (const Json& device : backend_->devices()) {
        if (exact_device(device)) devices.push_back(device);
      }
      Json outputs = backend_->outputs(devices);
      Json count = backend_->config_count();
      bool active = false;
      // Counts only outputs whose "enabled" is exactly true; one such output makes the state
      // "active".
      for (const Json& output : outputs) active = active || output.value("enabled", false) == true;
      // Starts false when no device passed, so a machine without the device reports compatible
      // false; one device without pinned_driver true also makes it false.
      bool compatible = !devices.empty();
      for (const Json& device : devices) compatible = compatible && device.value("pinned_driver", false) == true;
      record["installed"] = !devices.empty();
      // Devices with no enabled output give "detected", no devices "none"; an incompatible device
      // then overrides either with "unsupported".
      record["state"] = active ? "active" : (devices.empty() ? "none" : "detected");
      record["configured_count"] = std::move(count);
      record["outputs"] = std::move(outputs);
      record["compatible"] = compatible;
      if (!devices.empty() && !compatible) {
        record["state"] = "unsupported";
        record["reason"] = "different_driver_version";
      }
    } catch (const std::exception&) {
      // Any back end failure discards what was gathered: the record reports "unknown", drops
      // compatible and gives device_query_failed as the reason.
      record["installed"] = false;
      record["state"] = "unknown";
      record["configured_count"] = nullptr;
      record["outputs"] = Json::array();
      record.erase("compatible");
      record["reason"] = "device_query_failed";
    }
  }
  // The lock covers only the reconcile and the job snapshot; the slow device and package checks
  // above run without it.
  std::lock_guard guard(state_->lock);
  state_->reconcile();
  record["job"] = state_->job ? *state_->job : Json(nullptr);
  return record;
}

Json VirtualDisplayController::execute(const std::string& action, const Json& given) {
  // A null params value is treated as an empty object; arrays and other non-objects are refused
  // next.
  const Json params = given.is_null() ? Json::object() : given;
  if (!params.is_object()) throw VirtualDisplayError("INVALID_ARGUMENT", "드라이버 요청 형식이 올바르지 않습니다.");
  // Only an empty driver.status is answered here, even on an unsupported back end; with any
  // parameter it falls through to the NOT_SUPPORTED refusal below.
  if (action == "driver.status" && params.empty()) return status();
  if (!backend_->supported()) throw VirtualDisplayError("NOT_SUPPORTED", "현재 동봉 드라이버는 Windows x64용입니다.");

  if (action == "monitor.enable" || action == "monitor.disable") {
    const auto id = params.find("monitor_id");
    // Exactly one key, monitor_id, holding a string that is_gdi_source_name accepts; "DISPLAY1" or
    // an extra key is refused.
    if (params.size() != 1 || id == params.end() || !id->is_string() || !is_gdi_source_name(id->get<std::string>())) {
      throw VirtualDisplayError("INVALID_ARGUMENT", "가상 모니터 ID가 올바르지 않습니다.");
    }
    // Held for the whole switch, so no job starts in the middle of it.
    std::lock_guard guard(state_->lock);
    // Reconciling first lets an uncertain job whose result has since appeared stop blocking the
    // switch.
    state_->reconcile();
    if (state_->job && job_is_busy(*state_->job)) throw VirtualDisplayError("DRIVER_BUSY", kBusy);
    return backend_->set_output(id->get<std::string>(), action == "monitor.enable");
  }

  const char* word = helper_word(action);
  if (word == nullptr) throw VirtualDisplayError("NOT_SUPPORTED", "지원하지 않는 드라이버 작업입니다.");
  std::optional<Json> mode;
  // validate_custom_mode throws for a missing width, height or refresh_hz before the key check
  // runs.
  if (action == "driver.add_mode") mode = validate_custom_mode(params);
  // Allowed keys: width, height and refresh_hz for add_mode, none for uninstall, only count for
  // install and set_count.
  for (const auto& [key, value] : params.items()) {
    const bool allowed = action == "driver.add_mode"
                             ? (key == "width" || key == "height" || key == "refresh_hz")
                             : (action != "driver.uninstall" && key == "count");
    if (!allowed) throw VirtualDisplayError("INVALID_ARGUMENT", kArgumentsInvalid);
  }
  if (action == "driver.set_count" && !params.contains("count")) {
    throw VirtualDisplayError("INVALID_ARGUMENT", kArgumentsInvalid);
  }
  // Uninstall always sends 1. Otherwise an explicit count wins; else the installed count is used,
  // and a count count_rule refuses falls back to 1, e.g. an installed 9 becomes 1.
  std::int64_t count = 1;
  if (params.contains("count")) {
    count = count_rule(params["count"]);
  } else if (action != "driver.uninstall") {
    try {
      count = count_rule(backend_->config_count());
    } catch (const std::exception&) {
      count = 1;
    }
  }
  // Hashing the package takes time and needs no lock; it runs before the busy check.
  package_contents(package_folder_);

  std::lock_guard guard(state_->lock);
  state_->reconcile();
  // Checked after reconcile, so an uncertain job still lacking its result refuses the new job with
  // DRIVER_BUSY.
  if (state_->job && job_is_busy(*state_->job)) throw VirtualDisplayError("DRIVER_BUSY", kBusy);
  const std::string id = new_uuid_hex();
  // Saved before the thread starts, so a restart finds the job even if the process ends before the
  // helper runs.
  state_->job = Json{{"id", id},
                     {"action", action},
                     {"status", "pending_uac"},
                     {"started_at", state_->clock->now()},
                     {"completed_at", nullptr}};
  state_->save();
  // A copy taken now; the caller gets the "pending_uac" record whatever the job thread later does
  // to the stored one.
  Json answer = Json{{"accepted", true}, {"job", *state_->job}};
  auto state = state_;
  // The work captures copies of the launcher, word, package folder, count and mode, so it never
  // touches the controller.
  auto work = [state, launcher = launcher_, id, word = std::string(word), package = package_folder_, count,
               mode] { run_job(state, launcher, id, word, package, count, mode); };
  try {
    // With a start_thread that runs work inline, the job may already be finished when this
    // returns; the answer stays the earlier copy.
    start_thread_(std::move(work));
  } catch (const std::exception&) {
    // Without its thread the job would wait for ever; it ends here instead.
    state_->finish(id, [](Json& job) {
      job["status"] = "failed";
      job["error"] = Json{{"code", "HELPER_FAILED"}, {"message", "드라이버 작업을 완료하지 못했습니다."}};
    });
  }
  return answer;
}

// Leaves every option but data_dir at its default: native back end, system clock, real shell and
// detached threads.
std::shared_ptr<VirtualDisplayComponent> make_virtual_display_controller(const fs::path& data_dir) {
  VirtualDisplayOptions options;
  options.data_dir = data_dir;
  return std::make_shared<VirtualDisplayController>(std::move(options));
}

}  // namespace talvex::vdd
