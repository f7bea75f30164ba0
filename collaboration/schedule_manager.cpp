/*
 * Keeps schedule rows in a SQLite table and runs each due row once through the dispatcher, either
 * on a worker thread that start() creates or in the caller's thread through run_due_once().
 * create, list and cancel validate their input, then touch the table under Impl::lock. run_pass
 * takes the oldest due pending row and marks it missed if it is too late; otherwise it claims the
 * row and hands it to process. process calls the dispatcher outside the lock and lets record write
 * the outcome, guarded on status and run_at_epoch. A repeating runner.start row is first checked
 * by classify against its previous job, and advance moves it to its next grid point. in_flight
 * counts running dispatches, so the connection is closed only once closing is set and nothing is
 * in flight.
 */
#include "collaboration/schedule_manager.h"

#include <pthread.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "collaboration/agent_runner.h"
#include "common/crypto.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "desktop/platform_adapter.h"
#include "desktop/power_requests.h"

namespace talvex {

namespace fs = std::filesystem;

namespace {

// The only actions create, check_args and stored_args accept; anything else is refused with
// INVALID_ARGUMENT.
constexpr std::array<std::string_view, 6> ALLOWED_ACTIONS = {
    "screen.on", "screen.off", "power.sleep", "power.restart", "power.shutdown", "runner.start"};
// The job statuses in a runner.start result that count as accepted. Any other status, or a missing
// id, gives SCHEDULE_JOB_NOT_ACCEPTED.
constexpr std::array<std::string_view, 4> kAcceptedJobStatuses = {"queued", "starting", "running",
                                                                  "response_received"};
constexpr const char* kThreadName = "Talvex-schedules";
constexpr const char* kClosedMessage = "The scheduler is stopping.";
constexpr const char* kRunnerArgsMessage = "Choose a configured runner and explicit work text.";
constexpr const char* kArgsInvalidMessage =
    "Stored schedule arguments are invalid; no power action was dispatched.";
constexpr int kListLimit = 100;

// args_json is cut at 80,001 characters, one more than MAX_STORED_ARGS_CHARACTERS. A longer stored
// value therefore still reads as too long in stored_args, without the whole value being loaded.
constexpr const char* kColumns =
    "id, owner_id, action, run_at, run_at_epoch, status, created_at, updated_at, claimed_at, "
    "finished_at, execution_status, error_code, substr(args_json, 1, 80001) AS args_json, "
    "repeat_seconds, last_job_id, last_status, last_run_at";

[[noreturn]] void refuse(const char* code, const std::string& message) { throw ScheduleError(code, message); }

bool allowed_action(std::string_view action) {
  for (auto name : ALLOWED_ACTIONS) {
    if (name == action) return true;
  }
  return false;
}

// Accepts 1 to 200 code points of valid UTF-8 with none below 32, so tab and newline are refused.
// An empty or undecodable owner is refused as well.
void check_owner(const std::string& owner) {
  const auto points = decode_utf8(owner);
  bool ok = points && !points->empty() && points->size() <= 200;
  if (ok) {
    for (char32_t cp : *points) ok = ok && cp >= 32;
  }
  if (!ok) refuse("INVALID_ARGUMENT", "A valid schedule owner is required.");
}

// A code is 1 to 100 characters taken from letters, digits and "_.:-". Codes from dispatcher
// responses and from exceptions pass through this check before they are stored.
bool is_code(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 100) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Anything that is not code-shaped, including null or a number, becomes fallback.
std::string code_or(const Json& value, const char* fallback) {
  return is_code(value) ? value.get<std::string>() : std::string(fallback);
}

// ASCII-only output makes every character one byte. The byte length checked in create therefore
// equals the code-point length that stored_args measures.
std::string encode_args(const Json& args) {
  JsonWriteOptions options;
  options.ensure_ascii = true;
  return dump_json(args, options);
}

// Returns days since 1970-01-01 in the proleptic Gregorian calendar, with years counted from
// March. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4*146097 +
// 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Returns false when the span runs past the end, so callers can probe positions beyond a short
// string without reading out of range.
bool digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Assumes digits() already checked the span. Callers pass at most six digits.
unsigned number(std::string_view text, std::size_t at, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
  return value;
}

Json nullable_text(const SqliteRow& row, std::string_view column) {
  auto value = row.text_or_null(column);
  return value ? Json(*value) : Json(nullptr);
}

Json nullable_real(const SqliteRow& row, std::string_view column) {
  auto value = row.real_or_null(column);
  return value ? Json(*value) : Json(nullptr);
}

// One entry as the worker and the record builder read it.
struct Entry {
  std::string id;
  std::string owner_id;
  std::string action;
  std::string run_at;
  double run_at_epoch = 0.0;
  std::string status;
  std::int64_t repeat_seconds = 0;
  std::optional<std::string> last_job_id;
  std::optional<std::string> last_run_at;
  std::string args_json;
};

Entry entry_of(const SqliteRow& row) {
  Entry e;
  e.id = row.text("id");
  e.owner_id = row.text("owner_id");
  e.action = row.text("action");
  e.run_at = row.text("run_at");
  e.run_at_epoch = row.real("run_at_epoch");
  e.status = row.text("status");
  e.repeat_seconds = row.integer("repeat_seconds");
  e.last_job_id = row.text_or_null("last_job_id");
  e.last_run_at = row.text_or_null("last_run_at");
  e.args_json = row.text("args_json");
  return e;
}

// The stored arguments, read back and checked again; nullopt when they no longer pass.
std::optional<Json> stored_args(const std::string& action, const std::string& text) {
  // The length is counted in code points to match MAX_STORED_ARGS_CHARACTERS; a value cut to
  // 80,001 characters fails here.
  if (code_point_length(text) > MAX_STORED_ARGS_CHARACTERS) return std::nullopt;
  auto parsed = try_parse_strict(text);
  if (!parsed) return std::nullopt;
  try {
    // Runs the same checks as create, so a stored text that no longer satisfies check_args is
    // treated as invalid and is never dispatched.
    return ScheduleManager::check_args(action, *parsed);
  } catch (const CodedError&) {
    return std::nullopt;
  }
}

// If the stored args fail stored_args, args is null and args_error is set. request_id is
// "schedule:" + id, without the occurrence suffix that schedule_request_id adds.
Json record_of(const SqliteRow& row) {
  Json r = Json::object();
  r["id"] = row.text("id");
  r["owner_id"] = row.text("owner_id");
  r["action"] = row.text("action");
  r["run_at"] = row.text("run_at");
  r["status"] = row.text("status");
  r["created_at"] = row.real("created_at");
  r["updated_at"] = row.real("updated_at");
  r["claimed_at"] = nullable_real(row, "claimed_at");
  r["finished_at"] = nullable_real(row, "finished_at");
  r["execution_status"] = nullable_text(row, "execution_status");
  r["error_code"] = nullable_text(row, "error_code");
  r["repeat_seconds"] = row.integer("repeat_seconds");
  r["last_job_id"] = nullable_text(row, "last_job_id");
  r["last_status"] = nullable_text(row, "last_status");
  r["last_run_at"] = nullable_text(row, "last_run_at");
  auto args = stored_args(row.text("action"), row.text("args_json"));
  r["args"] = args ? *args : Json(nullptr);
  if (!args) r["args_error"] = "SCHEDULE_ARGS_INVALID";
  r["request_id"] = "schedule:" + row.text("id");
  return r;
}

// What one occurrence came to.
struct Outcome {
  // The row status written, which is also copied into last_status.
  std::string status;
  std::string execution_status;
  std::optional<std::string> error_code;
};

}  // namespace

RunTime parse_run_at(const std::string& text) {
  const std::string_view t = text;
  // The required shape is YYYY-MM-DDTHH:MM:SS, then an optional dot with 1 to 6 digits, then
  // exactly Z or +00:00. The minimum of 20 characters is the 19 fixed ones plus Z.
  bool ok = t.size() >= 20 && digits(t, 0, 4) && t[4] == '-' && digits(t, 5, 2) && t[7] == '-' &&
            digits(t, 8, 2) && t[10] == 'T' && digits(t, 11, 2) && t[13] == ':' && digits(t, 14, 2) &&
            t[16] == ':' && digits(t, 17, 2);
  std::size_t at = 19;
  std::size_t fraction_digits = 0;
  if (ok && at < t.size() && t[at] == '.') {
    ++at;
    while (at + fraction_digits < t.size() && digits(t, at + fraction_digits, 1)) ++fraction_digits;
    ok = fraction_digits >= 1 && fraction_digits <= 6;
  }
  const std::size_t suffix = at + fraction_digits;
  // std::min keeps substr in range. Nothing may follow the suffix, so +01:00 or a trailing space
  // is refused.
  ok = ok && (t.substr(std::min(suffix, t.size())) == "Z" || t.substr(std::min(suffix, t.size())) == "+00:00");
  if (!ok) refuse("INVALID_ARGUMENT", "run_at must be an ISO UTC timestamp ending in Z or +00:00.");

  const unsigned year = number(t, 0, 4), month = number(t, 5, 2), day = number(t, 8, 2);
  const unsigned hour = number(t, 11, 2), minute = number(t, 14, 2), second = number(t, 17, 2);
  std::string fraction(t.substr(at, fraction_digits));
  // Pads the fraction to microseconds: ".5" becomes "500000", and an absent fraction becomes
  // "000000".
  fraction.append(6 - fraction.size(), '0');
  constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A year divisible by 100 but not by 400 has no February 29. Seconds must be below 60, so a leap
  // second is refused.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const bool valid = year >= 1 && month >= 1 && month <= 12 && day >= 1 &&
                     day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0) && hour < 24 &&
                     minute < 60 && second < 60;
  if (!valid) refuse("INVALID_ARGUMENT", "run_at is not a valid UTC date and time.");

  const std::int64_t micros = number(fraction, 0, 6);
  const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  RunTime result;
  // The stored text is normalized: an input ending ".5+00:00" is stored ending ".500000Z".
  result.text = std::string(t.substr(0, 19)) + "." + fraction + "Z";
  result.epoch = static_cast<double>(seconds) + static_cast<double>(micros) / 1e6;
  return result;
}

RunTime next_grid_point(double r, std::int64_t interval, double now) {
  const auto i = static_cast<double>(interval);
  // Counts whole intervals from r to now, clamped at 0. Example: r=1000, interval 60, now=1130
  // gives floor(130/60)=2, so the next point is 1000+3*60=1180. now=1120 also gives 1180, because
  // the result must be strictly after now. Any now before r gives r+60.
  const double skipped = std::max(0.0, std::floor((now - r) / i));
  RunTime next;
  next.epoch = r + (skipped + 1.0) * i;
  next.text = iso_utc_micros_z(next.epoch);
  const std::string zero = ".000000Z";
  // Drops an all-zero fraction so a whole second reads "...SSZ"; any other fraction keeps all six
  // digits.
  if (next.text.ends_with(zero)) next.text = next.text.substr(0, next.text.size() - zero.size()) + "Z";
  return next;
}

std::string schedule_request_id(const std::string& id, std::int64_t repeat_seconds, double run_at_epoch) {
  std::string request_id = "schedule:" + id;
  // A one-off entry uses the same id for every attempt. A repeating entry adds its run time in
  // whole microseconds, so each occurrence is a distinct request: id abc at 1000.25 gives
  // "schedule:abc:1000250000".
  if (repeat_seconds == 0) return request_id;
  const double micros = std::trunc(run_at_epoch * 1e6);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.0f", micros);
  return request_id + ":" + buffer;
}

// Held through shared_ptr so the worker thread, which captures its own copy, keeps it alive.
struct ScheduleManager::Impl {
  ScheduleDispatcher dispatcher;
  ScheduleJobInspector inspector;
  std::shared_ptr<Clock> clock;
  double poll_interval = 1.0;
  // The seconds after run_at_epoch within which an entry may still be dispatched. It is also added
  // to run_at_epoch to form the dispatch expiry.
  double max_lateness = 60.0;

  // Recursive because process holds it while calling record, which takes it again. Wherever both
  // locks are held, this one is taken before stop_mutex.
  std::recursive_mutex lock;  // the connection, `closing` and `in_flight`
  std::unique_ptr<SqliteDatabase> db;
  bool closing = false;
  int in_flight = 0;

  // run_pass takes it with try_to_lock, so a second concurrent pass returns 0 at once instead of
  // racing for the same rows.
  std::mutex pass_lock;  // single flight

  // Guards stop_requested, worker_started and worker_done. stop_cv wakes both the worker's sleep
  // and the closers' waits.
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stop_requested = false;
  bool worker_started = false;
  bool worker_done = false;
  std::thread worker;

  bool stopping() {
    std::lock_guard guard(stop_mutex);
    return stop_requested;
  }

  // A non-finite clock value aborts the operation with SCHEDULE_CLOCK_INVALID instead of reaching
  // the SQL comparisons.
  double now() {
    const double value = clock->now();
    if (!std::isfinite(value)) refuse("SCHEDULE_CLOCK_INVALID", "The current time is unavailable.");
    return value;
  }

  // Refuses new work once closing is set, even while the connection stays open for dispatches
  // still in flight.
  void require_open() {
    if (closing || !db || !db->is_open()) refuse("SCHEDULE_CLOSED", kClosedMessage);
  }

  // Called by finish_in_flight, by the worker on exit and by close_manager. Whichever finds
  // closing set with nothing in flight closes the connection, so a running dispatch never loses
  // it.
  void close_db_if_idle() {
    if (closing && in_flight == 0 && db) db->close();
  }

  std::optional<SqliteRow> row(const std::string& id) {
    return db->query_one(std::string("SELECT ") + kColumns + " FROM schedules WHERE id = ?", {id});
  }

  void open(const fs::path& data_dir);
  void recover();
  // Moves a repeating entry to its next grid point after `now`; the caller checked its state.
  void advance(const Entry& e, double now, const std::string& last_status, const std::optional<std::string>& run_at,
               const std::optional<std::string>& job_id);
  std::pair<std::string, std::optional<std::string>> classify(const Entry& e);
  void process(Entry e, bool gated);
  void record(const Entry& e, const std::string& expected, const Outcome& outcome, bool called,
              const std::optional<std::string>& job_id);
  // Undoes run_pass's ++in_flight on every path out of process, exceptions included.
  void finish_in_flight() {
    std::lock_guard guard(lock);
    --in_flight;
    close_db_if_idle();
  }
  int run_pass();
  void run_worker();
};

void ScheduleManager::Impl::open(const fs::path& data_dir) {
  fs::create_directories(data_dir);
  const fs::path file = data_dir / "schedules.sqlite3";
  struct stat info {};
  // lstat examines the path itself, so a symbolic link is refused rather than followed; a regular
  // or missing file proceeds.
  if (::lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    refuse("SCHEDULE_STORAGE_INVALID", "Schedule storage cannot be a link.");
  }
  SqliteDatabase::OpenOptions options;
  // WAL with FULL sync keeps each committed status change durable. The busy timeout waits up to 5
  // s for another connection's lock.
  options.journal_mode = "WAL";
  options.synchronous = "FULL";
  options.busy_timeout_ms = 5000;
  db = SqliteDatabase::open(file, options);
  db->exec(
      "CREATE TABLE IF NOT EXISTS schedules (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, "
      "action TEXT NOT NULL, run_at TEXT NOT NULL, run_at_epoch REAL NOT NULL, status TEXT NOT NULL, "
      "created_at REAL NOT NULL, updated_at REAL NOT NULL, claimed_at REAL, finished_at REAL, "
      "execution_status TEXT, error_code TEXT)");
  // Adds any of these columns that the table lacks. Existing rows take the defaults and so read as
  // one-off entries with empty arguments.
  db->add_column_if_missing("schedules", "args_json", "TEXT NOT NULL DEFAULT '{}'");
  db->add_column_if_missing("schedules", "repeat_seconds", "INTEGER NOT NULL DEFAULT 0");
  db->add_column_if_missing("schedules", "last_job_id", "TEXT");
  db->add_column_if_missing("schedules", "last_status", "TEXT");
  db->add_column_if_missing("schedules", "last_run_at", "TEXT");
  db->exec("CREATE INDEX IF NOT EXISTS schedules_due ON schedules (status, run_at_epoch)");
}

void ScheduleManager::Impl::recover() {
  const double t = now();
  SqliteTransaction tx(*db);
  // A row still claimed was mid-dispatch when the process stopped. Whether its action happened
  // cannot be known, so it becomes unknown and is never re-run.
  db->run(
      "UPDATE schedules SET status = 'unknown', error_code = 'SCHEDULE_INTERRUPTED', updated_at = ?, "
      "finished_at = ? WHERE status = 'claimed'",
      {t, t});
  // Every pending row that is already due is skipped, whatever its lateness; nothing is caught up.
  const auto due = db->query(std::string("SELECT ") + kColumns +
                                 " FROM schedules WHERE status = 'pending' AND run_at_epoch <= ?",
                             {t});
  for (const auto& r : due) {
    const Entry e = entry_of(r);
    db->run(
        "UPDATE schedules SET status = 'missed', error_code = 'SCHEDULE_PASSED_WHILE_STOPPED', "
        "updated_at = ?, finished_at = ? WHERE id = ?",
        {t, t, e.id});
    // A repeating row goes back to pending at its first grid point after now, with last_status
    // missed. This overwrites the missed status just written.
    if (e.repeat_seconds > 0) advance(e, t, "missed", std::nullopt, std::nullopt);
  }
  tx.commit();
}

void ScheduleManager::Impl::advance(const Entry& e, double t, const std::string& last_status,
                                    const std::optional<std::string>& run_at,
                                    const std::optional<std::string>& job_id) {
  // The grid stays anchored to the row's current run_at_epoch, so repeats keep the phase of the
  // first run time.
  const RunTime next = next_grid_point(e.run_at_epoch, e.repeat_seconds, t);
  db->run(
      "UPDATE schedules SET status = 'pending', run_at = ?, run_at_epoch = ?, updated_at = ?, "
      "claimed_at = NULL, last_status = ?, last_run_at = coalesce(?, last_run_at), "
      "last_job_id = coalesce(?, last_job_id) WHERE id = ?",
      {next.text, next.epoch, t, last_status, run_at ? SqlValue(*run_at) : SqlValue(nullptr),
       job_id ? SqlValue(*job_id) : SqlValue(nullptr), e.id});
}

// Reads the previous job of a repeating runner.start. The class is ready, waiting, failed or
// unknown, and every class except ready comes with an error code.
std::pair<std::string, std::optional<std::string>> ScheduleManager::Impl::classify(const Entry& e) {
  using Class = std::pair<std::string, std::optional<std::string>>;
  // A row gated only by last_run_at, with no job id recorded, ends here.
  if (!e.last_job_id) return Class{"unknown", "SCHEDULE_PREVIOUS_JOB_MISSING"};
  if (!inspector) return Class{"unknown", "SCHEDULE_JOB_INSPECTOR_UNAVAILABLE"};
  Json job;
  std::optional<Json> args;
  // Both the stored-args recheck and the inspector may throw; any exception means the previous job
  // cannot be verified.
  try {
    args = stored_args(e.action, e.args_json);
    if (!args) return Class{"unknown", "SCHEDULE_PREVIOUS_JOB_UNVERIFIED"};
    job = inspector(e.owner_id, *e.last_job_id);
  } catch (const std::exception&) {
    return Class{"unknown", "SCHEDULE_PREVIOUS_JOB_UNVERIFIED"};
  }
  // A job owned by admin is compared against owner user; every other owner must match itself.
  const std::string owner = e.owner_id == "admin" ? "user" : e.owner_id;
  auto field = [&](const char* key) { return job.contains(key) ? job[key] : Json(nullptr); };
  // The job must be the recorded one, belong to this owner and use the stored profile_id. Any
  // difference counts as a mismatch.
  if (!job.is_object() || field("id") != Json(*e.last_job_id) || field("owner") != Json(owner) ||
      field("profile_id") != (*args)["profile_id"]) {
    return Class{"unknown", "SCHEDULE_PREVIOUS_JOB_MISMATCH"};
  }
  const Json status = field("status");
  // While the previous job is still running, record skips this occurrence and advances the row, so
  // the schedule keeps repeating.
  if (status == "queued" || status == "starting" || status == "running") {
    return Class{"waiting", "SCHEDULE_PREVIOUS_JOB_RUNNING"};
  }
  // A failed or cancelled previous job ends the repetition: record writes failed and does not
  // advance.
  if (status == "failed" || status == "cancelled") return Class{"failed", "SCHEDULE_PREVIOUS_JOB_FAILED"};
  const Json exit_code = field("exit_code");
  // Each flag must have its exact JSON value. A missing field reads as null and fails, as does an
  // exit code given as a string or a non-null reason.
  const bool ready = status == "response_received" && field("result_complete") == Json(true) &&
                     field("process_exit_observed") == Json(true) && json_is_integer(exit_code) &&
                     json_as_int64(exit_code) == 0 && field("partial_result_received") == Json(false) &&
                     field("profile_blocked") == Json(false) && field("reason").is_null();
  if (ready) return Class{"ready", std::nullopt};
  return Class{"unknown", "SCHEDULE_PREVIOUS_JOB_UNVERIFIED"};
}

// Writes only if the row still has status expected and the same run_at_epoch, so an occurrence
// that changed in the meantime is left alone.
void ScheduleManager::Impl::record(const Entry& e, const std::string& expected, const Outcome& outcome,
                                   bool called, const std::optional<std::string>& job_id) {
  std::lock_guard guard(lock);
  if (!db || !db->is_open()) return;
  const double t = now();
  SqliteTransaction tx(*db);
  // last_run_at is replaced only when the dispatcher was actually called; coalesce keeps the
  // earlier value otherwise.
  const std::optional<std::string> run_at = called ? std::optional(e.run_at) : std::nullopt;
  const int changed = db->run(
      "UPDATE schedules SET status = ?, execution_status = ?, error_code = ?, updated_at = ?, "
      "finished_at = ?, last_status = ?, last_run_at = coalesce(?, last_run_at), "
      "last_job_id = coalesce(?, last_job_id) WHERE id = ? AND status = ? AND run_at_epoch = ?",
      {outcome.status, outcome.execution_status,
       outcome.error_code ? SqlValue(*outcome.error_code) : SqlValue(nullptr), t, t, outcome.status,
       run_at ? SqlValue(*run_at) : SqlValue(nullptr), job_id ? SqlValue(*job_id) : SqlValue(nullptr), e.id,
       expected, e.run_at_epoch});
  // Only dispatched and waiting occurrences move on to the next run. Failed, unknown, missed and
  // completed ones end the schedule in that status, in the same transaction.
  if (changed == 1 && e.repeat_seconds > 0 && (outcome.status == "dispatched" || outcome.status == "waiting")) {
    advance(e, t, outcome.status, run_at, job_id);
  }
  tx.commit();
}

// For a gated entry, process verifies the previous job and claims the row itself; for any other
// entry, run_pass has already claimed it.
void ScheduleManager::Impl::process(Entry e, bool gated) {
  if (gated) {
    // classify runs before the lock is taken, since the inspector may be slow. The row is then
    // re-read to catch any change made during the call.
    const auto [klass, code] = classify(e);
    std::lock_guard guard(lock);
    // Returning here leaves the row pending, for a later pass or for the next start-up recovery.
    if (closing || stopping() || !db || !db->is_open()) return;
    const auto current = row(e.id);
    if (!current || current->text("status") != "pending" || current->real("run_at_epoch") != e.run_at_epoch) {
      return;
    }
    if (klass != "ready") {
      // Not ready: nothing is dispatched. A waiting row advances, while a failed or unknown row
      // ends the schedule.
      record(e, "pending", Outcome{klass, "not_dispatched", code}, false, std::nullopt);
      return;
    }
    const double t = now();
    const int claimed = db->run(
        "UPDATE schedules SET status = 'claimed', claimed_at = ?, updated_at = ? "
        "WHERE id = ? AND status = 'pending' AND run_at_epoch = ?",
        {t, t, e.id, e.run_at_epoch});
    if (claimed != 1) return;
  }

  Outcome outcome;
  bool called = false;
  std::optional<std::string> job_id;
  try {
    const auto args = stored_args(e.action, e.args_json);
    // Invalid stored args fail before called is set, so last_run_at stays as it was.
    if (!args) refuse("SCHEDULE_ARGS_INVALID", kArgsInvalidMessage);
    called = true;
    // Runs with no lock held. expires_at is run time plus max_lateness: run time 1000 with
    // lateness 60 gives 1060.
    const Json response = dispatcher(e.owner_id, e.action, *args,
                                     schedule_request_id(e.id, e.repeat_seconds, e.run_at_epoch),
                                     e.run_at_epoch + max_lateness);
    const Json status = response.is_object() && response.contains("status") ? response["status"] : Json(nullptr);
    // A completed power or screen action is finished. A completed runner.start only reports a job,
    // so its result is checked.
    if (status == "completed" && e.action != "runner.start") {
      outcome = {"completed", "completed", std::nullopt};
    } else if (status == "completed") {
      const Json result = response.contains("result") ? response["result"] : Json(nullptr);
      const Json id = result.is_object() && result.contains("id") ? result["id"] : Json(nullptr);
      const Json job_status = result.is_object() && result.contains("status") ? result["status"] : Json(nullptr);
      if (id.is_string() && !id.get_ref<const std::string&>().empty()) job_id = id.get<std::string>();
      bool accepted = false;
      for (auto name : kAcceptedJobStatuses) accepted = accepted || job_status == Json(std::string(name));
      // Both a job id and an accepted status give dispatched, which lets a repeat advance;
      // anything else fails.
      outcome = job_id && accepted ? Outcome{"dispatched", "completed", std::nullopt}
                                   : Outcome{"failed", "completed", "SCHEDULE_JOB_NOT_ACCEPTED"};
    } else {
      // The error code and the response status are kept only if code-shaped. SCHEDULE_MISSED
      // becomes status missed; every other error becomes failed.
      const Json error = response.is_object() && response.contains("error") ? response["error"] : Json(nullptr);
      const Json code = error.is_object() && error.contains("code") ? error["code"] : Json(nullptr);
      outcome.error_code = code_or(code, "SCHEDULE_EXECUTION_FAILED");
      outcome.execution_status = code_or(status, "failed");
      outcome.status = *outcome.error_code == "SCHEDULE_MISSED" ? "missed" : "failed";
    }
  } catch (const CodedError& error) {
    outcome = {"failed", "failed", code_or(Json(error.code()), "SCHEDULE_EXECUTION_FAILED")};
  } catch (const std::exception&) {
    outcome = {"failed", "failed", "SCHEDULE_EXECUTION_FAILED"};
  }
  // Both paths reach this point only after claiming the row, so the write expects claimed.
  record(e, "claimed", outcome, called, job_id);
}

void ScheduleManager::Impl::run_worker() {
  // Linux keeps 15 characters of a thread's name.
  ::pthread_setname_np(::pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
  const auto interval = std::chrono::duration<double>(poll_interval);
  // Sleeps before each pass, so the first pass comes one poll interval after start; a stop request
  // cuts the sleep short.
  while (true) {
    {
      std::unique_lock stop(stop_mutex);
      if (stop_cv.wait_for(stop, interval, [this] { return stop_requested; })) break;
    }
    try {
      run_pass();
    } catch (const ScheduleError&) {
      // A ScheduleError such as SCHEDULE_CLOSED ends the loop only after a stop was requested;
      // otherwise the next pass tries again.
      if (stopping()) break;
    } catch (const std::exception&) {
      // The pass is abandoned; the next one runs a poll interval later.
    }
  }
  // Takes lock before stop_mutex, then sets worker_done for the waiters in close_manager and the
  // destructor.
  std::lock_guard guard(lock);
  close_db_if_idle();
  std::lock_guard stop(stop_mutex);
  worker_done = true;
  stop_cv.notify_all();
}

// Handles one due row per transaction, the lowest run_at_epoch first with id breaking ties, until
// nothing is due or a stop is requested. The count returned includes rows marked missed.
int ScheduleManager::Impl::run_pass() {
  std::unique_lock pass(pass_lock, std::try_to_lock);
  if (!pass.owns_lock()) return 0;
  int attempted = 0;
  while (!stopping()) {
    Entry e;
    bool gated = false;
    {
      std::lock_guard guard(lock);
      require_open();
      const double t = now();
      SqliteTransaction tx(*db);
      const auto due = db->query_one(std::string("SELECT ") + kColumns +
                                         " FROM schedules WHERE status = 'pending' AND run_at_epoch <= ? "
                                         "ORDER BY run_at_epoch, id LIMIT 1",
                                     {t});
      if (!due) {
        tx.commit();
        break;
      }
      ++attempted;
      e = entry_of(*due);
      // Lateness is strict: with max_lateness 60, run time 1000 is dispatched at now=1060 and
      // missed at now=1061.
      if (t - e.run_at_epoch > max_lateness) {
        db->run(
            "UPDATE schedules SET status = 'missed', error_code = 'SCHEDULE_TOO_LATE', updated_at = ?, "
            "finished_at = ? WHERE id = ? AND status = 'pending' AND run_at_epoch = ?",
            {t, t, e.id, e.run_at_epoch});
        if (e.repeat_seconds > 0) advance(e, t, "missed", std::nullopt, std::nullopt);
        tx.commit();
        continue;
      }
      // A repeating runner.start row that has run before stays pending here and is claimed by
      // process after classify; a first run goes straight through.
      gated = e.repeat_seconds > 0 && e.action == "runner.start" && (e.last_job_id || e.last_run_at);
      if (!gated) {
        db->run(
            "UPDATE schedules SET status = 'claimed', claimed_at = ?, updated_at = ? "
            "WHERE id = ? AND status = 'pending' AND run_at_epoch = ?",
            {t, t, e.id, e.run_at_epoch});
      }
      tx.commit();
      // Counted before the lock is released, so close cannot close the connection while process
      // runs.
      ++in_flight;
    }
    try {
      process(e, gated);
    } catch (...) {
      finish_in_flight();
      throw;
    }
    finish_in_flight();
  }
  return attempted;
}

ScheduleManager::ScheduleManager(const fs::path& data_dir, ScheduleDispatcher dispatcher,
                                 ScheduleManagerOptions options)
    : impl_(std::make_shared<Impl>()) {
  if (!dispatcher) throw std::invalid_argument("the schedule dispatcher is required");
  // Written as negated comparisons so that NaN is refused as well.
  if (!(options.poll_interval > 0.0 && options.poll_interval <= 60.0)) {
    throw std::invalid_argument("the poll interval must be above 0 and at most 60 seconds");
  }
  if (!(options.max_lateness_seconds >= 0.0 && options.max_lateness_seconds <= 3600.0)) {
    throw std::invalid_argument("the maximum lateness must be 0 to 3600 seconds");
  }
  impl_->dispatcher = std::move(dispatcher);
  impl_->inspector = std::move(options.job_inspector);
  impl_->clock = options.clock ? std::move(options.clock) : SystemClock::instance();
  impl_->poll_interval = options.poll_interval;
  impl_->max_lateness = options.max_lateness_seconds;
  impl_->open(data_dir);
  // Runs before start can create the worker, so no pass can see rows that recovery has not yet
  // settled.
  impl_->recover();
}

ScheduleManager::~ScheduleManager() {
  // Nothing to stop if no thread was started or close already joined it.
  if (!impl_->worker.joinable()) return;
  {
    std::lock_guard stop(impl_->stop_mutex);
    impl_->stop_requested = true;
    impl_->stop_cv.notify_all();
  }
  // A worker still inside a dispatch keeps the shared state alive on its own.
  if (impl_->worker.get_id() == std::this_thread::get_id()) {
    impl_->worker.detach();
    return;
  }
  std::unique_lock stop(impl_->stop_mutex);
  // Waits at most 2 seconds for worker_done; a worker still busy after that is detached.
  const bool done = impl_->stop_cv.wait_for(stop, std::chrono::seconds(2), [&] { return impl_->worker_done; });
  stop.unlock();
  if (done) {
    impl_->worker.join();
  } else {
    impl_->worker.detach();
  }
}

std::int64_t ScheduleManager::validate_repeat(const std::string& action, const Json& interval) {
  const auto value = json_as_int64(interval);
  // Accepts only integer JSON. 0 means once; otherwise the value must be 60 to 2,678,400 seconds.
  // A value of 30 is refused, and 3600 is refused for any action other than runner.start.
  if (!json_is_integer(interval) || !value || !(*value == 0 || (*value >= 60 && *value <= 2'678'400))) {
    refuse("INVALID_ARGUMENT", "Repeat interval must be 60..2678400 seconds, or 0 for once.");
  }
  if (*value != 0 && action != "runner.start") refuse("INVALID_ARGUMENT", "Only explicit AI work can repeat.");
  return *value;
}

Json ScheduleManager::check_args(const std::string& action, const Json& args) {
  if (!allowed_action(action)) refuse("INVALID_ARGUMENT", "This action cannot be scheduled.");
  if (action == "runner.start") {
    // runner.start takes exactly the keys profile_id and text; every other allowed action goes to
    // desktop::validate_power_args.
    if (!args.is_object() || args.size() != 2 || !args.contains("profile_id") || !args.contains("text")) {
      refuse("INVALID_ARGUMENT", kRunnerArgsMessage);
    }
    runner_identifier(args["profile_id"], "profile ID", 64);
    runner_text(args["text"], "work text", MAX_TASK_CHARACTERS);
  } else {
    desktop::validate_power_args(action, args);
  }
  return args;
}

Json ScheduleManager::create(const std::string& owner, const std::string& action, const std::string& run_at,
                             const Json& args, const Json& repeat_seconds) {
  // Every check that needs no database runs before the lock. The future-time test, the cap and the
  // insert then share one transaction.
  check_owner(owner);
  if (!allowed_action(action)) refuse("INVALID_ARGUMENT", "This action cannot be scheduled.");
  const std::int64_t repeat = validate_repeat(action, repeat_seconds);
  // Null args stand for an empty object, which the checks may still refuse.
  const Json checked = check_args(action, args.is_null() ? Json::object() : args);
  const std::string encoded = encode_args(checked);
  // Escaped astral text can outgrow what the worker reads back; refuse it now rather than
  // failing at its time.
  if (encoded.size() > MAX_STORED_ARGS_CHARACTERS) refuse("INVALID_ARGUMENT", kRunnerArgsMessage);
  const RunTime when = parse_run_at(run_at);

  std::lock_guard guard(impl_->lock);
  impl_->require_open();
  const double t = impl_->now();
  // The time must be strictly after now; a run time equal to the clock is refused.
  if (!(when.epoch > t)) refuse("INVALID_ARGUMENT", "The schedule time must be in the future.");
  auto& db = *impl_->db;
  SqliteTransaction tx(db);
  // Counts pending and claimed rows of every owner against MAX_PENDING.
  const auto active = db.query_one("SELECT count(*) AS n FROM schedules WHERE status IN ('pending', 'claimed')");
  if (active->integer("n") >= MAX_PENDING) {
    refuse("SCHEDULE_LIMIT", "At most 100 pending or running schedules are allowed.");
  }
  const std::string id = new_uuid_hex();
  db.run(
      "INSERT INTO schedules (id, owner_id, action, run_at, run_at_epoch, status, created_at, updated_at, "
      "args_json, repeat_seconds) VALUES (?, ?, ?, ?, ?, 'pending', ?, ?, ?, ?)",
      {id, owner, action, when.text, when.epoch, t, t, encoded, repeat});
  // Built from the re-read row before commit, so the answer shows the normalized run_at.
  Json record = record_of(*impl_->row(id));
  tx.commit();
  return record;
}

Json ScheduleManager::list(const std::optional<std::string>& owner) {
  if (owner) check_owner(*owner);
  std::lock_guard guard(impl_->lock);
  impl_->require_open();
  // Active rows come first, soonest run first. Finished rows follow, most recently updated first,
  // with id breaking ties.
  const std::string order =
      " ORDER BY CASE WHEN status IN ('pending', 'claimed') THEN 0 ELSE 1 END, "
      "CASE WHEN status IN ('pending', 'claimed') THEN run_at_epoch ELSE -updated_at END, id LIMIT ?";
  const auto rows =
      owner ? impl_->db->query(std::string("SELECT ") + kColumns + " FROM schedules WHERE owner_id = ?" + order,
                               {*owner, std::int64_t{kListLimit}})
            : impl_->db->query(std::string("SELECT ") + kColumns + " FROM schedules" + order,
                               {std::int64_t{kListLimit}});
  Json records = Json::array();
  for (const auto& r : rows) records.push_back(record_of(r));
  return records;
}

Json ScheduleManager::cancel(const std::string& id, const std::optional<std::string>& owner) {
  // The id must be exactly 32 lowercase hex characters before any lookup is made.
  bool hex = id.size() == 32;
  for (char c : id) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) refuse("INVALID_ARGUMENT", "A valid schedule id is required.");
  if (owner) check_owner(*owner);
  std::lock_guard guard(impl_->lock);
  impl_->require_open();
  auto& db = *impl_->db;
  SqliteTransaction tx(db);
  const auto current = impl_->row(id);
  // Another owner's row is reported as not found, the same as a missing id.
  if (!current || (owner && current->text("owner_id") != *owner)) {
    refuse("SCHEDULE_NOT_FOUND", "The schedule was not found.");
  }
  // Claimed rows are mid-dispatch and cannot be cancelled, and finished rows are refused too.
  if (current->text("status") != "pending") refuse("SCHEDULE_NOT_PENDING", "Only a pending schedule can be cancelled.");
  const double t = impl_->now();
  db.run("UPDATE schedules SET status = 'cancelled', updated_at = ?, finished_at = ? WHERE id = ? AND status = 'pending'",
         {t, t, id});
  Json record = record_of(*impl_->row(id));
  tx.commit();
  return record;
}

void ScheduleManager::start() {
  std::lock_guard guard(impl_->lock);
  impl_->require_open();
  std::lock_guard stop(impl_->stop_mutex);
  // A repeated call, or a call after close began, starts nothing.
  if (impl_->worker_started || impl_->stop_requested) return;
  impl_->worker_started = true;
  impl_->worker = std::thread([impl = impl_] { impl->run_worker(); });
}

// Runs in the caller's thread. It returns 0 without waiting if the worker is mid-pass.
int ScheduleManager::run_due_once() { return impl_->run_pass(); }

Json ScheduleManager::close_manager(double timeout_seconds) {
  if (!(timeout_seconds >= 0.0 && timeout_seconds <= 30.0)) {
    throw std::invalid_argument("the close time-out must be 0 to 30 seconds");
  }
  {
    // stop_requested is set before closing, each under its own lock, so the locks are never held
    // together in the wrong order.
    std::lock_guard stop(impl_->stop_mutex);
    impl_->stop_requested = true;
    impl_->stop_cv.notify_all();
  }
  {
    std::lock_guard guard(impl_->lock);
    impl_->closing = true;
  }
  bool stopped = true;
  {
    std::unique_lock stop(impl_->stop_mutex);
    if (impl_->worker_started) {
      // Waiting on the worker's own thread would never end, so this reports not stopped.
      if (impl_->worker.get_id() == std::this_thread::get_id()) {
        stopped = false;
      } else {
        stopped = impl_->stop_cv.wait_for(stop, std::chrono::duration<double>(timeout_seconds),
                                          [&] { return impl_->worker_done; });
      }
    }
  }
  // The join happens only after worker_done was seen, so it does not block long.
  if (stopped && impl_->worker.joinable() && impl_->worker.get_id() != std::this_thread::get_id()) {
    impl_->worker.join();
  }
  std::lock_guard guard(impl_->lock);
  // With a dispatch still in flight, the connection stays open and the last finish_in_flight
  // closes it.
  impl_->close_db_if_idle();
  Json result = Json::object();
  result["worker_stopped"] = stopped;
  result["execution_in_progress"] = impl_->in_flight > 0;
  return result;
}

bool ScheduleManager::close(double timeout_seconds) { return close_manager(timeout_seconds)["worker_stopped"].get<bool>(); }

}  // namespace talvex
