/*
 * Keeps a SQLite ledger of one-shot jobs of an external command-line tool, runs each job on its
 * own background thread, and answers profile, configure, start, read, list, cancel and close
 * requests against that ledger. Public methods validate their JSON arguments first, then take the
 * recursive lock and work inside SQLite transactions. start inserts a queued row stamped with this
 * object's instance_id and hands run_worker to the thread factory. Outside the bulk updates of
 * open_database and close, status changes go through change(), which only touches rows carrying
 * this instance's stamp that are still in an expected status. Workers, cancel and close share the
 * workers set and the running map, and the database closes only once close has run and no worker
 * is left.
 */
#include "collaboration/agent_runner.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/files.h"
#include "common/sqlite.h"
#include "common/text.h"

namespace talvex {

namespace fs = std::filesystem;

namespace {

// The statuses that keep a profile blocked: they decide profile_blocked in public_job and which
// jobs cancel may terminate, and they match the IN list in blocking_job.
const std::vector<std::string> kBusyStates = {"queued", "starting", "running", "uncertain"};
constexpr const char* kClosedMessage = "Controller is stopping.";
constexpr const char* kUnsupportedMessage =
    "A native Codex executable is required; shell scripts are not launched.";
constexpr const char* kSandboxMessage =
    "Choose read-only or workspace-write; approval bypass is unavailable.";
// The columns public_job reads; prompt and attempt_owner are never selected, so neither leaves the
// runner in a reply.
constexpr const char* kJobColumns =
    "id, owner, request_id, fingerprint, profile_id, status, result, reason, created, updated, "
    "process_id, exit_code, result_characters";

// Every refusal in this file is a RunnerError with an upper-case code; [[noreturn]] lets callers
// use it as a guard with no return after it.
[[noreturn]] void refuse(const char* code, const std::string& message) {
  throw RunnerError(code, message);
}


// A non-boolean admin value, such as the string "true" or the number 1, is refused rather than
// coerced.
bool admin_flag(const Json& admin) {
  if (!admin.is_boolean()) refuse("INVALID_ARGUMENT", "Invalid actor role.");
  return admin.get<bool>();
}

// An empty optional is bound as SQL NULL; in change() that clears result or reason.
SqlValue optional_text(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}

// In change() an empty integer reaches a COALESCE, which keeps the stored column.
SqlValue optional_integer(const std::optional<std::int64_t>& value) {
  if (value) return *value;
  return nullptr;
}

// Gives each stored value the matching JSON kind, so a NULL result or exit code reaches the reply
// as null rather than as an empty string or zero.
Json nullable(const SqliteRow& row, std::string_view column) {
  const SqlValue& value = row.value(column);
  if (std::holds_alternative<std::nullptr_t>(value)) return nullptr;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  return std::get<double>(value);
}

Json public_job(const SqliteRow& row) {
  const std::string status = row.text("status");
  const auto reason = row.text_or_null("reason");
  const auto result = row.text_or_null("result");
  // An uncertain job counts as busy too, so its profile stays blocked until the job is dealt with.
  const bool busy = std::find(kBusyStates.begin(), kBusyStates.end(), status) != kBusyStates.end();
  // Example: a 25,000-code-point answer is stored cut to 20,000 with reason RESULT_TRUNCATED; the
  // status stays response_received, yet result_complete is false and partial_result_received is
  // true.
  const bool truncated = reason && *reason == "RESULT_TRUNCATED";
  Json job = {
      {"id", row.text("id")},
      {"owner", row.text("owner")},
      {"profile_id", row.text("profile_id")},
      {"status", status},
      {"result", nullable(row, "result")},
      {"reason", nullable(row, "reason")},
      {"created", row.real("created")},
      {"updated", row.real("updated")},
      {"process_id", nullable(row, "process_id")},
      {"exit_code", nullable(row, "exit_code")},
      {"result_characters", nullable(row, "result_characters")},
      {"desktop_chat_resumed", false},
      {"task_success_verified", false},
      {"result_is_untrusted_data", true},
      {"automatic_retry", false},
      {"profile_blocked", busy},
      {"process_exit_observed", !row.is_null("exit_code")},
      {"result_complete", status == "response_received" && !truncated},
      {"partial_result_received",
       result && !result->empty() && (status != "response_received" || truncated)},
  };
  return job;
}

// Case-insensitive: "C:/bin/tool.EXE" passes, and any path shorter than four characters fails.
bool ends_with_exe(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".exe";
}

// Both fields empty means the tool was not found; start reports that as RUNNER_NOT_INSTALLED,
// while a set error means a path was found but refused.
struct ToolLookup {
  std::optional<std::string> path;   // accepted absolute path
  std::optional<std::string> error;  // "RUNNER_EXECUTABLE_UNSUPPORTED"
};

// What a job's result file held once the tool ended.
struct ReadBack {
  std::optional<std::string> text;
  std::optional<std::string> reason;
  std::optional<std::int64_t> characters;
};

// Reasons are tried in order: too many bytes, nothing read, invalid UTF-8, blank text, then
// truncation. characters is set once the bytes are valid UTF-8, even for a blank answer.
ReadBack read_result(const fs::path& file) {
  std::optional<std::string> bytes;
  try {
    // A std::length_error from the capped read is the only exception turned into a reason here;
    // any other exception reaches the caller.
    bytes = read_file_capped(file, MAX_RESULT_BYTES);
  } catch (const std::length_error&) {
    return {std::nullopt, "RESULT_TOO_LARGE", std::nullopt};
  }
  if (!bytes) return {std::nullopt, "NO_RESPONSE", std::nullopt};
  if (!is_valid_utf8(*bytes)) return {std::nullopt, "RESULT_INVALID_UTF8", std::nullopt};
  const auto characters = static_cast<std::int64_t>(code_point_length(*bytes));
  if (is_blank(*bytes)) return {std::nullopt, "NO_RESPONSE", characters};
  // The cut counts code points: an answer of 25,000 characters keeps its first 20,000.
  if (static_cast<std::size_t>(characters) > MAX_RESULT_CHARACTERS) {
    return {utf8_prefix(*bytes, MAX_RESULT_CHARACTERS), "RESULT_TRUNCATED", characters};
  }
  return {std::move(*bytes), std::nullopt, characters};
}

// A change of one job: the new status, result and reason, and the details that only ever
// replace a stored value with a non-null one.
struct JobChange {
  // Must hold one to three statuses, because change() pads from the first one and binds exactly
  // three.
  std::vector<std::string> from;
  std::string status;
  // Unlike the three fields below, an empty result or reason is written as NULL and clears the
  // stored value.
  std::optional<std::string> result;
  std::optional<std::string> reason;
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> characters;
  std::optional<std::int64_t> process_id;
};

// Thrown only inside run_worker, so a step that fails without an exception still lands in its
// shared catch block.
class WorkerFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// Text rule: a string, not blank, at most `maximum` code points, no control character other
// than tab, carriage return and line feed, and valid UTF-8.
std::string runner_text(const Json& value, const std::string& name, std::size_t maximum) {
  // The checks run in order: type, control characters, UTF-8, then blank and length. A string with
  // a stray control byte therefore gets the plain message even when it is also invalid UTF-8.
  const std::string invalid = "Invalid " + name + ".";
  if (!value.is_string()) refuse("INVALID_ARGUMENT", invalid);
  const auto& text = value.get_ref<const std::string&>();
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes of 128 and above pass here and are judged by the UTF-8 check below; 127 is DEL.
    if ((b < 32 && b != '\t' && b != '\r' && b != '\n') || b == 127) refuse("INVALID_ARGUMENT", invalid);
  }
  if (!is_valid_utf8(text)) refuse("INVALID_ARGUMENT", "Invalid " + name + " Unicode.");
  // The limit counts code points, not bytes: ten three-byte characters count as 10.
  if (is_blank(text) || code_point_length(text) > maximum) refuse("INVALID_ARGUMENT", invalid);
  return text;
}

std::string runner_identifier(const Json& value, const std::string& name, std::size_t maximum) {
  std::string text = runner_text(value, name, maximum);
  for (char c : text) {
    // The cast keeps bytes above 127 from reaching isalnum as negative values. In the default C
    // locale such bytes are not alphanumeric, so they are refused.
    const bool allowed = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' ||
                         c == ':' || c == '@' || c == '-';
    if (!allowed) refuse("INVALID_ARGUMENT", "Invalid " + name + ".");
  }
  return text;
}

// Each worker lambda holds a shared_ptr copy of this object, so it outlives the AgentRunner while
// any worker still runs.
struct AgentRunner::Impl : std::enable_shared_from_this<AgentRunner::Impl> {
  fs::path folder;
  std::shared_ptr<platform::ProcessApi> processes;
  std::shared_ptr<Clock> clock;
  RunnerThreadFactory thread_factory;
  // New for every object and written into attempt_owner at insert; change() and close() only touch
  // rows that carry it.
  std::string instance_id = new_uuid_hex();

  // Recursive because locked paths call change(), which takes the lock again.
  std::recursive_mutex lock;
  std::unique_ptr<SqliteDatabase> db;
  bool closing = false;
  // Job ids whose worker has not yet reached its cleanup; close() leaves the database open while
  // this set is not empty.
  std::set<std::string> workers;
  // Child processes by job id. An entry stays after its worker ends unless the exit code shows the
  // process has exited, so cancel can still terminate it.
  std::map<std::string, std::shared_ptr<platform::ChildProcess>> running;

  void open_database();
  // Reads and cancels need only an open database; starting a job or configuring a profile also
  // needs close() not to have run.
  void require_open() {
    if (!db || !db->is_open()) refuse("RUNNER_CLOSED", kClosedMessage);
  }
  void require_accepting() {
    require_open();
    if (closing) refuse("RUNNER_CLOSED", kClosedMessage);
  }
  ToolLookup lookup_tool();
  std::optional<SqliteRow> job_row(const std::string& id);
  std::optional<SqliteRow> blocking_job(const std::string& profile_id);
  Json read_job(const std::string& owner, const std::string& id, bool admin);
  bool change(const std::string& id, const JobChange& change);
  void run_worker(const std::string& job_id, const std::string& cwd, const std::string& sandbox,
                  const std::string& tool, const std::string& text);
  void finish(const std::string& job_id, const fs::path& result_file, std::string status,
              std::optional<std::string> reason, std::optional<std::int64_t> exit_code);
};

void AgentRunner::Impl::open_database() {
  SqliteDatabase::OpenOptions options;
  // With FULL synchronous mode, SQLite syncs each committed status change to disk before the
  // commit returns.
  options.synchronous = "FULL";
  db = SqliteDatabase::open(folder / "agent-jobs.sqlite3", options);
  db->exec(
      "CREATE TABLE IF NOT EXISTS profiles (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
      "provider TEXT NOT NULL, cwd TEXT NOT NULL, sandbox TEXT NOT NULL, enabled INTEGER NOT NULL)");
  db->exec(
      "CREATE TABLE IF NOT EXISTS jobs (id TEXT PRIMARY KEY, owner TEXT NOT NULL, "
      "request_id TEXT NOT NULL, fingerprint TEXT NOT NULL, profile_id TEXT NOT NULL, "
      "prompt TEXT NOT NULL, status TEXT NOT NULL, result TEXT, reason TEXT, created REAL NOT NULL, "
      "updated REAL NOT NULL, UNIQUE(owner, request_id))");
  // A jobs table that lacks these columns gains them when it is opened.
  db->add_column_if_missing("jobs", "attempt_owner", "TEXT");
  db->add_column_if_missing("jobs", "process_id", "INTEGER");
  db->add_column_if_missing("jobs", "exit_code", "INTEGER");
  db->add_column_if_missing("jobs", "result_characters", "INTEGER");
  db->exec("CREATE INDEX IF NOT EXISTS jobs_profile_status ON jobs (profile_id, status)");

  // Nothing of an earlier run is resumed: its unfinished jobs become "uncertain" and no
  // runner object may change them again.
  SqliteTransaction transaction(*db);
  const double now = clock->now();
  db->run(
      "UPDATE jobs SET status = 'uncertain', result = NULL, reason = 'CONTROLLER_RESTARTED', "
      "attempt_owner = NULL, updated = ? WHERE status IN ('queued', 'starting', 'running')",
      {now});
  // This clears the owner of every uncertain row, including those from the statement above.
  // change() requires attempt_owner to equal instance_id, so no later update can match these rows.
  db->run("UPDATE jobs SET attempt_owner = NULL WHERE status = 'uncertain'");
  transaction.commit();
}

ToolLookup AgentRunner::Impl::lookup_tool() {
  const auto found = processes->SearchPath("codex");
  if (!found) return {};
  // A relative hit, or one without .exe where the platform needs that suffix, is refused instead
  // of launched.
  if (!fs::path(*found).is_absolute() || (processes->native_needs_exe_suffix() && !ends_with_exe(*found))) {
    return {std::nullopt, "RUNNER_EXECUTABLE_UNSUPPORTED"};
  }
  return {*found, std::nullopt};
}

std::optional<SqliteRow> AgentRunner::Impl::job_row(const std::string& id) {
  return db->query_one(std::string("SELECT ") + kJobColumns + " FROM jobs WHERE id = ?", {id});
}

// When several jobs block, the oldest by created and then id is reported, and its reason becomes
// the profile's block_reason.
std::optional<SqliteRow> AgentRunner::Impl::blocking_job(const std::string& profile_id) {
  return db->query_one(
      "SELECT id, reason FROM jobs WHERE profile_id = ? AND status IN "
      "('queued', 'starting', 'running', 'uncertain') ORDER BY created, id LIMIT 1",
      {profile_id});
}

Json AgentRunner::Impl::read_job(const std::string& owner, const std::string& id, bool admin) {
  require_open();
  const auto row = job_row(id);
  // An unknown id and another owner's job get the same refusal, so a caller cannot tell the two
  // apart.
  if (!row || (!admin && row->text("owner") != owner)) {
    refuse("NOT_FOUND", "Job not found for this actor.");
  }
  return public_job(*row);
}

// Returns true only when exactly one row changed. false means the job is gone, is owned by another
// instance, is in a status outside `from`, or the database is closed.
bool AgentRunner::Impl::change(const std::string& id, const JobChange& c) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  if (!db || !db->is_open()) return false;
  // Up to three expected statuses, padded by repetition so the statement stays one constant.
  std::vector<std::string> from = c.from;
  while (from.size() < 3) from.push_back(from.front());
  return db->run(
             "UPDATE jobs SET status = ?, result = ?, reason = ?, updated = ?, "
             "exit_code = COALESCE(?, exit_code), result_characters = COALESCE(?, result_characters), "
             "process_id = COALESCE(?, process_id) "
             "WHERE id = ? AND attempt_owner = ? AND status IN (?, ?, ?)",
             {c.status, optional_text(c.result), optional_text(c.reason), clock->now(),
              optional_integer(c.exit_code), optional_integer(c.characters),
              optional_integer(c.process_id), id, instance_id, from[0], from[1], from[2]}) == 1;
}

void AgentRunner::Impl::finish(const std::string& job_id, const fs::path& result_file,
                               std::string status, std::optional<std::string> reason,
                               std::optional<std::int64_t> exit_code) {
  // The result file is read before the lock is taken, so a slow read does not hold up other
  // callers.
  ReadBack read = read_result(result_file);
  // Only a clean exit takes its reason from the read-back. A nonzero exit keeps
  // EXECUTOR_NONZERO_EXIT but still stores any text found. Example: exit code 0 with a blank file
  // becomes failed with NO_RESPONSE.
  if (status == "response_received") {
    reason = read.reason;
    if (!read.text) status = "failed";
  }
  std::lock_guard<std::recursive_mutex> hold(lock);
  if (!db || !db->is_open()) return;
  const auto row = db->query_one("SELECT status, reason, attempt_owner FROM jobs WHERE id = ?", {job_id});
  // A missing row, or one owned by another instance, is left untouched.
  if (!row || row->text_or_null("attempt_owner") != instance_id) return;
  if (row->text("status") == "uncertain") {
    // Cancelled or closed meanwhile: the job keeps that outcome and gains only the details.
    status = "uncertain";
    reason = row->text_or_null("reason");
  }
  // uncertain is among the expected statuses, so a cancelled or closed job still gains its exit
  // code, text and character count.
  change(job_id, {{"starting", "running", "uncertain"}, status, read.text, reason, exit_code,
                  read.characters, std::nullopt});
}

// Runs on a worker thread. It claims the job from queued, creates the result file, starts the
// process, feeds in the task text, waits and records the outcome. At the end it always clears its
// bookkeeping and removes the result file it created.
void AgentRunner::Impl::run_worker(const std::string& job_id, const std::string& cwd,
                                   const std::string& sandbox, const std::string& tool,
                                   const std::string& text) {
  // Named by job id in the runner's folder and passed to the tool after --output-last-message.
  const fs::path result_file = folder / ("result-" + job_id + ".txt");
  std::shared_ptr<platform::ChildProcess> child;
  bool created_file = false;
  try {
    bool started = false;
    {
      std::lock_guard<std::recursive_mutex> hold(lock);
      // If close() has run, or cancel already moved the job out of queued, nothing starts and the
      // worker goes straight to cleanup.
      if (!closing && db && db->is_open() && change(job_id, {{"queued"}, "starting", {}, {}, {}, {}, {}})) {
        try {
          // Exclusive creation fails on an existing file instead of reusing it; only a file that
          // this worker created is removed at the end.
          create_exclusive(result_file, "", 0600);
          created_file = true;
        } catch (const std::system_error& error) {
          if (error.code() != std::errc::file_exists) throw;
          // Not ours: it stays where it is.
          change(job_id, {{"starting"}, "failed", {}, "RESULT_PATH_ALREADY_EXISTS", {}, {}, {}});
        }
        if (created_file) {
          platform::ProcessStart request;
          // The task text is not in the argument vector; it is written to the child's input after
          // the lock is released.
          request.argv = {tool,       "--ask-for-approval", "on-request",   "exec",
                          "--sandbox", sandbox,             "--skip-git-repo-check",
                          "--ephemeral", "--color",         "never",        "--json",
                          "--output-last-message", result_file.string(), "-"};
          request.cwd = cwd;
          // The process starts while the lock is held, so cancel and close never see a started
          // process that is missing from running.
          child = processes->CreateProcess(request);
          if (!child) throw WorkerFailure("process start failed");
          running[job_id] = child;
          change(job_id, {{"starting"}, "running", {}, {}, {}, {}, child->process_id()});
          started = true;
        }
      }
    }
    if (started) {
      // Writing and waiting happen outside the lock, so other calls can proceed during a run of up
      // to 30 minutes.
      const auto wrote = child->WriteFile(text);
      // A tool that exits without reading its input has closed the pipe: go on waiting.
      if (!wrote && !platform::is_broken_pipe_error(child->last_error())) throw WorkerFailure("input write failed");
      // A failed close matters only if the write succeeded; after a broken pipe the input is
      // already gone.
      if (!child->CloseInput() && wrote) throw WorkerFailure("input close failed");
      const auto waited =
          child->WaitForSingleObject(static_cast<std::uint32_t>(EXECUTION_TIMEOUT * 1000));
      if (waited == platform::kWaitObject0) {
        const auto code = child->GetExitCodeProcess();
        if (!code) throw WorkerFailure("exit code unreadable");
        if (*code == 0) finish(job_id, result_file, "response_received", std::nullopt, code);
        else finish(job_id, result_file, "failed", "EXECUTOR_NONZERO_EXIT", code);
      } else if (waited == platform::kWaitTimeout) {
        // The process is ended with exit code 1 and then given TERMINATED_EXIT_WAIT, 5,000
        // milliseconds, to report an exit code; otherwise code stays empty.
        child->TerminateProcess(1);
        std::optional<std::int64_t> code;
        if (child->WaitForSingleObject(static_cast<std::uint32_t>(TERMINATED_EXIT_WAIT * 1000)) ==
            platform::kWaitObject0) {
          code = child->GetExitCodeProcess();
        }
        try {
          // If finish throws, the fallback below still records the timeout, without result text.
          finish(job_id, result_file, "uncertain", "EXECUTION_TIMEOUT_NO_AUTO_RETRY", code);
        } catch (const std::exception&) {
          change(job_id, {{"starting", "running"}, "uncertain", {}, "EXECUTION_TIMEOUT_NO_AUTO_RETRY",
                          code, {}, {}});
        }
      } else {
        throw WorkerFailure("wait failed");
      }
    }
  } catch (const std::exception&) {
    try {
      // No child means the failure came before or during process creation, so the job can only be
      // in starting.
      if (!child) {
        change(job_id, {{"starting"}, "failed", {}, "EXECUTOR_START_OR_IO_FAILED", {}, {}, {}});
      } else {
        std::optional<std::int64_t> code = child->GetExitCodeProcess();
        // A still-active code means the process has not exited, so no exit code is recorded.
        if (code && *code == platform::kStillActive) code.reset();
        // The stored result is carried over, because change() would otherwise write NULL over it.
        const auto row = [&]() -> std::optional<SqliteRow> {
          std::lock_guard<std::recursive_mutex> hold(lock);
          if (!db || !db->is_open()) return std::nullopt;
          return job_row(job_id);
        }();
        // uncertain is not an expected status here, so a job already cancelled or closed keeps its
        // reason.
        change(job_id, {{"starting", "running"}, "uncertain",
                        row ? row->text_or_null("result") : std::nullopt,
                        "EXECUTOR_IO_FAILED_EFFECT_UNVERIFIED", code, {}, {}});
      }
    } catch (const std::exception&) {
      // The ledger itself failed; the job keeps whatever state it reached.
    }
  }
  {
    std::lock_guard<std::recursive_mutex> hold(lock);
    if (child) {
      const auto code = child->GetExitCodeProcess();
      if (code && *code != platform::kStillActive) running.erase(job_id);
    }
    workers.erase(job_id);
    // After close(), the last worker to finish closes the database that close() left open.
    if (closing && workers.empty() && db && db->is_open()) db->close();
  }
  if (created_file) {
    std::error_code ignored;
    fs::remove(result_file, ignored);
  }
}

AgentRunner::AgentRunner(const fs::path& folder, AgentRunnerOptions options)
    : impl_(std::make_shared<Impl>()) {
  // Each empty option falls back to the platform process API, the system clock, or a detached
  // std::thread.
  impl_->processes = options.processes ? options.processes : platform::open_process_api();
  impl_->clock = options.clock ? options.clock : SystemClock::instance();
  impl_->thread_factory = options.thread_factory ? std::move(options.thread_factory)
                                                 : [](std::function<void()> body) {
                                                     std::thread(std::move(body)).detach();
                                                   };
  // Created first because std::filesystem::canonical needs the path to exist.
  fs::create_directories(folder);
  impl_->folder = fs::canonical(fs::absolute(folder));
  impl_->open_database();
}

AgentRunner::~AgentRunner() = default;

const fs::path& AgentRunner::folder() const { return impl_->folder; }

Json AgentRunner::profiles() {
  Impl& s = *impl_;
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  s.require_open();
  // The tool is looked up once per call, and the result applies to every profile listed.
  const ToolLookup tool = s.lookup_tool();
  Json list = Json::array();
  for (const auto& row : s.db->query(
           "SELECT id, name, provider, cwd, sandbox, enabled FROM profiles ORDER BY name, id")) {
    const auto blocking = s.blocking_job(row.text("id"));
    const bool enabled = row.integer("enabled") != 0;
    Json block_reason = nullptr;
    // A blocking job's stored reason comes first, with RUNNER_BUSY when it has none. With no
    // blocking job, only a refused tool path gives a reason, so a missing tool shows installed
    // false and a null reason.
    if (blocking) block_reason = blocking->text_or_null("reason").value_or("RUNNER_BUSY");
    else if (tool.error) block_reason = *tool.error;
    list.push_back({
        {"id", row.text("id")},
        {"name", row.text("name")},
        {"provider", row.text("provider")},
        {"cwd", row.text("cwd")},
        {"sandbox", row.text("sandbox")},
        {"enabled", enabled},
        {"installed", tool.path.has_value()},
        {"can_start", enabled && tool.path && !blocking && !s.closing},
        {"blocked_job_id", blocking ? Json(blocking->text("id")) : Json(nullptr)},
        {"block_reason", block_reason},
        {"starts_existing_desktop_chat", false},
    });
  }
  return {
      {"profiles", list},
      {"ordinary_messages_auto_executed", false},
      {"desktop_mcp_can_wake", false},
      {"supported_providers", {"codex_cli"}},
      {"note",
       "Configured Codex CLI jobs start new work; idle Claude Desktop MCP conversations are not "
       "automatically invoked."},
  };
}

Json AgentRunner::configure(const Json& settings) {
  static const std::vector<std::string> kKeys = {"id", "name", "provider", "cwd", "sandbox", "enabled"};
  // A key outside kKeys is refused, so a misspelled key is never silently ignored.
  if (!settings.is_object()) refuse("INVALID_ARGUMENT", "Unexpected runner setting.");
  for (const auto& item : settings.items()) {
    if (std::find(kKeys.begin(), kKeys.end(), item.key()) == kKeys.end()) {
      refuse("INVALID_ARGUMENT", "Unexpected runner setting.");
    }
  }
  const std::string id =
      settings.contains("id") ? runner_identifier(settings["id"], "profile ID") : new_uuid_hex();
  // A missing name becomes null and fails the text rule, so name is required; the same holds for
  // cwd.
  const std::string name = runner_text(settings.contains("name") ? settings["name"] : Json(nullptr), "name", 60);
  if (settings.contains("provider") && settings["provider"] != "codex_cli") {
    refuse("NOT_SUPPORTED",
           "Only Codex CLI jobs are supported; Claude Desktop MCP is not an execution trigger.");
  }
  const std::string given_cwd =
      runner_text(settings.contains("cwd") ? settings["cwd"] : Json(nullptr), "working directory", 1024);
  // Paths that begin with two backslashes or two slashes are refused before they are resolved.
  if (given_cwd.rfind("\\\\", 0) == 0 || given_cwd.rfind("//", 0) == 0 ||
      !fs::path(given_cwd).is_absolute()) {
    refuse("WORKSPACE_NOT_FOUND", "Choose an absolute local work folder.");
  }
  std::error_code error;
  // canonical needs the folder to exist and resolves links, so the resolved path is stored and
  // later checked by start.
  const fs::path cwd = fs::canonical(given_cwd, error);
  if (error || !fs::is_directory(cwd, error) || error) {
    refuse("WORKSPACE_NOT_FOUND", "Choose an existing work folder.");
  }
  const Json sandbox = settings.contains("sandbox") ? settings["sandbox"] : Json("read-only");
  if (sandbox != "read-only" && sandbox != "workspace-write") refuse("INVALID_ARGUMENT", kSandboxMessage);
  const Json enabled = settings.contains("enabled") ? settings["enabled"] : Json(true);
  if (!enabled.is_boolean()) refuse("INVALID_ARGUMENT", kSandboxMessage);

  Impl& s = *impl_;
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  s.require_accepting();
  SqliteTransaction transaction(*s.db);
  const auto stored = s.db->query_one("SELECT cwd, sandbox FROM profiles WHERE id = ?", {id});
  // A profile with a blocking job may still be renamed, enabled or disabled, but it cannot move to
  // another folder or sandbox.
  if (stored && s.blocking_job(id) &&
      (stored->text("cwd") != cwd.string() || stored->text("sandbox") != sandbox.get<std::string>())) {
    refuse("RUNNER_BUSY", "Do not change the workspace or sandbox of an active or uncertain job.");
  }
  // INSERT OR REPLACE overwrites a stored profile with the same id; the provider column always
  // gets the literal codex_cli.
  s.db->run(
      "INSERT OR REPLACE INTO profiles (id, name, provider, cwd, sandbox, enabled) "
      "VALUES (?, ?, 'codex_cli', ?, ?, ?)",
      {id, name, cwd.string(), sandbox.get<std::string>(), std::int64_t{enabled.get<bool>() ? 1 : 0}});
  transaction.commit();
  return {{"profile_id", id}, {"configured", true}, {"started", false}};
}

std::string runner_start_fingerprint(const Json& args, bool require_read_only) {
  // When the flag is set, the arguments are wrapped, so the same {profile_id, text} fingerprints
  // differently with and without the read-only requirement, and a replay must repeat both.
  const Json contract = require_read_only ? Json{{"args", args}, {"require_read_only", true}} : args;
  return sha256_hex(sorted_spaced_json(contract, false));
}

Json AgentRunner::start(const Json& owner_value, const Json& args, const Json& request_value,
                        const Json& require_read_only) {
  // Limits: an owner of up to 128 code points, a profile id of 64, task text of
  // MAX_TASK_CHARACTERS (10,000) and a request id of 200.
  const std::string owner = runner_identifier(owner_value, "actor", 128);
  if (!require_read_only.is_boolean()) {
    refuse("INVALID_ARGUMENT", "Invalid internal sandbox requirement.");
  }
  const bool read_only = require_read_only.get<bool>();
  // Exactly these two keys; any extra key, even one holding null, is refused.
  if (!args.is_object() || args.size() != 2 || !args.contains("profile_id") || !args.contains("text")) {
    refuse("INVALID_ARGUMENT", "Use profile_id and explicit task text.");
  }
  const std::string profile_id = runner_identifier(args["profile_id"], "profile ID");
  const std::string text = runner_text(args["text"], "task text", MAX_TASK_CHARACTERS);
  const std::string request_id = runner_text(request_value, "request_id", 200);
  const std::string fingerprint = runner_start_fingerprint(args, read_only);

  Impl& s = *impl_;
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  s.require_accepting();
  std::string job_id = new_uuid_hex();
  std::string cwd, sandbox, tool;
  {
    SqliteTransaction transaction(*s.db);
    // A replay is answered before anything about the profile or the tool is checked again.
    const auto existing = s.db->query_one(
        std::string("SELECT ") + kJobColumns + " FROM jobs WHERE owner = ? AND request_id = ?",
        {owner, request_id});
    if (existing) {
      // The same owner and request id with different arguments or a different read-only flag is
      // refused. A matching replay returns the stored job, whatever its status is now.
      if (existing->text("fingerprint") != fingerprint) {
        refuse("IDEMPOTENCY_CONFLICT", "Request ID belongs to another task.");
      }
      return public_job(*existing);
    }
    const auto profile =
        s.db->query_one("SELECT cwd, sandbox, enabled FROM profiles WHERE id = ?", {profile_id});
    if (!profile || profile->integer("enabled") == 0) {
      refuse("RUNNER_NOT_CONFIGURED", "Set up a local AI runner first.");
    }
    cwd = profile->text("cwd");
    sandbox = profile->text("sandbox");
    // A read-only requirement is met only by a profile stored as read-only, never by
    // workspace-write.
    if (read_only && sandbox != "read-only") {
      refuse("RUNNER_READ_ONLY_REQUIRED", "Automatic summaries require a read-only runner profile.");
    }
    if (s.blocking_job(profile_id)) {
      refuse("RUNNER_BUSY", "This runner has an active or uncertain job; inspect it before starting another.");
    }
    const ToolLookup lookup = s.lookup_tool();
    if (lookup.error) refuse("RUNNER_EXECUTABLE_UNSUPPORTED", kUnsupportedMessage);
    if (!lookup.path) refuse("RUNNER_NOT_INSTALLED", "Codex CLI is not installed on this PC.");
    tool = *lookup.path;
    std::error_code error;
    // The folder was resolved when the profile was configured but may have been removed since.
    if (!fs::is_directory(cwd, error) || error) {
      refuse("WORKSPACE_NOT_FOUND", "The configured work folder no longer exists.");
    }
    const double now = s.clock->now();
    // Inserted as queued and stamped with this instance's id, so only this object's worker, cancel
    // and close can move it.
    s.db->run(
        "INSERT INTO jobs (id, owner, request_id, fingerprint, profile_id, prompt, status, result, "
        "reason, created, updated, attempt_owner) VALUES (?, ?, ?, ?, ?, ?, 'queued', NULL, NULL, ?, ?, ?)",
        {job_id, owner, request_id, fingerprint, profile_id, text, now, now, s.instance_id});
    transaction.commit();
  }
  try {
    auto self = impl_;
    // The lambda holds a copy of the shared Impl and its own copies of the strings, so they stay
    // valid after start returns.
    s.thread_factory([self, job_id, cwd, sandbox, tool, text] {
      self->run_worker(job_id, cwd, sandbox, tool, text);
    });
    // Added after the thread starts; the worker cannot erase it first, because its cleanup needs
    // this lock and start holds the lock until it returns.
    s.workers.insert(job_id);
  } catch (const std::exception&) {
    // Only a thrown factory error is caught; the queued job then fails instead of staying queued
    // with no worker.
    s.change(job_id, {{"queued"}, "failed", {}, "WORKER_START_FAILED", {}, {}, {}});
  }
  return public_job(*s.job_row(job_id));
}

Json AgentRunner::get(const Json& owner, const Json& job_id, const Json& admin) {
  const std::string who = runner_identifier(owner, "actor", 128);
  const std::string id = runner_identifier(job_id, "job ID");
  const bool is_admin = admin_flag(admin);
  std::lock_guard<std::recursive_mutex> hold(impl_->lock);
  return impl_->read_job(who, id, is_admin);
}

Json AgentRunner::list(const Json& owner, const Json& admin) {
  const std::string who = runner_identifier(owner, "actor", 128);
  const bool is_admin = admin_flag(admin);
  Impl& s = *impl_;
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  s.require_open();
  const std::string select = std::string("SELECT ") + kJobColumns + " FROM jobs ";
  const std::string order = " ORDER BY created DESC, id DESC LIMIT ?";
  // Admins see every owner's jobs and others see only their own; either way the newest come first,
  // at most JOBS_PER_LISTING (50).
  const auto rows = is_admin ? s.db->query(select + order, {std::int64_t{JOBS_PER_LISTING}})
                             : s.db->query(select + "WHERE owner = ?" + order,
                                           {who, std::int64_t{JOBS_PER_LISTING}});
  Json jobs = Json::array();
  for (const auto& row : rows) jobs.push_back(public_job(row));
  return {{"jobs", jobs}};
}

Json AgentRunner::cancel(const Json& owner, const Json& job_id, const Json& admin) {
  const std::string who = runner_identifier(owner, "actor", 128);
  const std::string id = runner_identifier(job_id, "job ID");
  const bool is_admin = admin_flag(admin);
  Impl& s = *impl_;
  std::shared_ptr<platform::ChildProcess> child;
  Json before;
  {
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    before = s.read_job(who, id, is_admin);
    const std::string status = before["status"];
    // The worker's own queued-to-starting step then matches no row, so the process is never
    // started.
    if (status == "queued" &&
        s.change(id, {{"queued"}, "cancelled", {}, "CANCELLED_BEFORE_START", {}, {}, {}})) {
      Json job = public_job(*s.job_row(id));
      job["cancel_requested"] = true;
      return job;
    }
    const auto tracked = s.running.find(id);
    const bool busy = std::find(kBusyStates.begin(), kBusyStates.end(), status) != kBusyStates.end();
    // There is nothing to terminate for a finished job or for a busy one whose process this object
    // does not hold, such as one left uncertain by a restart. Such a job is returned unchanged
    // with cancel_requested false.
    if (tracked == s.running.end() || !busy) {
      before["cancel_requested"] = false;
      return before;
    }
    child = tracked->second;
    const auto row = s.job_row(id);
    // Any result already stored is carried over, since change() writes NULL for an empty result.
    s.change(id, {{"starting", "running"}, "uncertain", row->text_or_null("result"),
                  "CANCEL_REQUESTED_EFFECT_UNVERIFIED", {}, {}, {}});
  }
  // Outside the lock; the runner neither waits for the process nor ends its descendants.
  child->TerminateProcess(1);
  // The lock is taken again to read the final row back, because close may have shut the database
  // in between.
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  if (s.db && s.db->is_open()) {
    if (const auto row = s.job_row(id)) {
      Json job = public_job(*row);
      job["cancel_requested"] = true;
      return job;
    }
  }
  // Without a readable row, the earlier reply is patched to show the state the cancel set.
  before["status"] = "uncertain";
  before["reason"] = "CANCEL_REQUESTED_EFFECT_UNVERIFIED";
  before["profile_blocked"] = true;
  before["result_complete"] = false;
  before["cancel_requested"] = true;
  return before;
}

void AgentRunner::close() {
  Impl& s = *impl_;
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  // Only the first call acts. From then on start and configure are refused, and workers no longer
  // claim queued jobs.
  if (s.closing) return;
  s.closing = true;
  if (!s.db || !s.db->is_open()) return;
  {
    SqliteTransaction transaction(*s.db);
    const double now = s.clock->now();
    // Only rows stamped with this instance change. Each queued job is cancelled, so its worker
    // finds nothing to claim.
    s.db->run(
        "UPDATE jobs SET status = 'cancelled', result = NULL, reason = 'CONTROLLER_CLOSED_BEFORE_START', "
        "updated = ? WHERE attempt_owner = ? AND status = 'queued'",
        {now, s.instance_id});
    // Started jobs become uncertain with their result cleared; their workers may still add exit
    // details later through finish.
    s.db->run(
        "UPDATE jobs SET status = 'uncertain', result = NULL, "
        "reason = 'CONTROLLER_CLOSED_EXECUTOR_MAY_REMAIN', updated = ? "
        "WHERE attempt_owner = ? AND status IN ('starting', 'running')",
        {now, s.instance_id});
    transaction.commit();
  }
  // While workers are still running, the database stays open until the last one closes it in
  // run_worker's cleanup.
  if (s.workers.empty()) s.db->close();
}

}  // namespace talvex
