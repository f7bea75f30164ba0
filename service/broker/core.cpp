// Broker construction, start-up recovery, settings and the orderly close.
#include "service/broker/core.h"

#include <array>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/crypto.h"
#include "common/text.h"
#include "service/actions/actions.h"
#include "service/broker/shared.h"
#include "service/broker/placeholders.h"

namespace talvex {

namespace {

using broker_detail::failed_response;

// The only actions a driver-job marker may name; a marker with any other action is treated as
// absent.
constexpr std::array<std::string_view, 4> kDriverJobActions = {
    "driver.install", "driver.add_mode", "driver.set_count", "driver.uninstall"};
// Only finished jobs are kept: a marker whose status is anything else, such as a job still
// running, reads as no marker.
constexpr std::array<std::string_view, 3> kDriverJobTerminalStatuses = {"failed", "cancelled",
                                                                        "succeeded"};
// Size cap for the marker file; a larger file makes read_driver_job_marker return no marker
// instead of failing start-up.
constexpr std::size_t kDriverJobMaxBytes = 16384;

// Far above any valid token, so an oversized file is refused without reading it whole.
constexpr std::size_t kAdminTokenMaxBytes = 4096;
// Exact length of the fingerprint key; it is also the read cap, so a longer stored key is refused
// as oversized and a shorter one fails the size check in open.
constexpr std::size_t kFingerprintKeyBytes = 32;

// Applied at every open; IF NOT EXISTS leaves existing tables and their rows as they are. The
// UNIQUE (caller, request_id) pair lets one request id be reused by different callers but not by
// the same one.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS agents (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  provider TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL,
  created_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS grants (
  id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL,
  actions TEXT NOT NULL,
  resource TEXT NOT NULL,
  duration_mode TEXT NOT NULL,
  created_at REAL NOT NULL,
  expires_at REAL,
  status TEXT NOT NULL,
  task_id TEXT,
  bound_request TEXT
);
CREATE TABLE IF NOT EXISTS requests (
  id TEXT PRIMARY KEY,
  caller TEXT NOT NULL,
  request_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  agent_id TEXT,
  action TEXT NOT NULL,
  args TEXT NOT NULL,
  task_id TEXT,
  status TEXT NOT NULL,
  created_at REAL NOT NULL,
  response TEXT,
  UNIQUE (caller, request_id)
);
CREATE TABLE IF NOT EXISTS request_namespaces (
  caller TEXT NOT NULL,
  request_id TEXT NOT NULL,
  namespace TEXT NOT NULL,
  PRIMARY KEY (caller, request_id)
);
CREATE TABLE IF NOT EXISTS tasks (
  caller TEXT NOT NULL,
  task_id TEXT NOT NULL,
  ended_at REAL NOT NULL,
  PRIMARY KEY (caller, task_id)
);
CREATE TABLE IF NOT EXISTS request_permissions (
  request_id TEXT PRIMARY KEY,
  grant_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time REAL NOT NULL,
  kind TEXT NOT NULL,
  message TEXT NOT NULL,
  agent_id TEXT
);
)sql";

// Linear scan; the arrays are a few entries long.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view value) {
  for (auto name : names) {
    if (name == value) return true;
  }
  return false;
}

// Exactly 32 characters of lowercase hex: "0f…" of length 32 passes, while an uppercase "A" or a
// 31-character id fails.
bool is_lower_hex32(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The form the dashboard address builder and the running-instance check accept.
bool is_usable_admin_token(const std::string& token) {
  // Accepts 32 to 128 characters drawn only from letters, digits, '_' and '-'; a 31-character
  // token or one containing '+' or '=' is refused.
  if (token.size() < 32 || token.size() > 128) return false;
  for (char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Never throws for a bad file: a missing, oversized, unreadable, non-JSON or malformed marker all
// give nullopt, so a broken marker cannot stop the broker from starting.
std::optional<DriverJobMarker> read_driver_job_marker(const std::filesystem::path& file) {
  std::optional<std::string> text;
  try {
    text = read_file_capped(file, kDriverJobMaxBytes);
  } catch (const std::exception&) {
    return std::nullopt;  // oversized or unreadable: no marker
  }
  if (!text) return std::nullopt;
  auto job = try_parse_strict(*text);
  if (!job || !job->is_object()) return std::nullopt;
  // Yields nullopt when the key is missing or not a string, so {"id": 5} counts the same as no id.
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto it = job->find(key);
    if (it == job->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text_member("id");
  auto action = text_member("action");
  auto status = text_member("status");
  if (!id || !action || !status) return std::nullopt;
  // For example {"id":"<32 lowercase hex>","action":"driver.install","status":"succeeded"} is
  // kept, but the same marker with "status":"running" or "action":"driver.reset" is dropped.
  if (!is_lower_hex32(*id) || !one_of(kDriverJobActions, *action) ||
      !one_of(kDriverJobTerminalStatuses, *status)) {
    return std::nullopt;
  }
  return DriverJobMarker{*id, *status};
}

bool is_file_exists(const std::system_error& error) {
  return error.code() == std::errc::file_exists;
}

// A file of secret bytes made once: written new (owner-only) with `content`, or, when it
// exists already, read back as it stands. A file over `max_bytes` is refused with
// `invalid_message`.
struct SecretFile {
  bool created = false;
  std::optional<std::string> stored;  // what read_file_capped gave, when not created
};

// Creating first and reading only on file_exists means the first start writes `content` and later
// starts reuse the stored bytes. Any other system error from the create propagates and fails
// start-up. `stored` may be empty-optional, so callers must check it.
SecretFile create_or_read_secret(const std::filesystem::path& file, const std::string& content,
                                 std::size_t max_bytes, const char* invalid_message) {
  SecretFile result;
  try {
    create_exclusive(file, content, 0600);
    result.created = true;
  } catch (const std::system_error& error) {
    if (!is_file_exists(error)) throw;
  }
  if (!result.created) {
    try {
      result.stored = read_file_capped(file, max_bytes);
    } catch (const std::length_error&) {
      throw BrokerStartupError(invalid_message);
    } catch (const NotRegularFileError&) {
      // A device or FIFO under the name holds no valid secret, as an oversized file does not.
      throw BrokerStartupError(invalid_message);
    }
  }
  return result;
}

}  // namespace

// If open throws at any stage, release_after_failed_open undoes whatever was already set up before
// the error is rethrown, so no partly opened broker escapes.
std::shared_ptr<Broker> Broker::create(BrokerOptions options) {
  std::shared_ptr<Broker> broker(new Broker(std::move(options)));
  try {
    broker->open();
  } catch (...) {
    // Everything already opened goes, so a retry sees its own error and not a held lock.
    broker->release_after_failed_open();
    throw;
  }
  return broker;
}

// Without a supplied clock the system clock is used; adapter and data directory have no fallback
// and are checked in the body.
Broker::Broker(BrokerOptions options)
    : options_(std::move(options)),
      data_dir_(options_.data_dir),
      clock_(options_.clock ? options_.clock : SystemClock::instance()),
      adapter_(options_.adapter),
      virtual_display_(options_.virtual_display) {
  if (!adapter_) throw std::invalid_argument("Broker needs a platform adapter");
  if (data_dir_.empty()) throw std::invalid_argument("Broker needs a data directory");
  // The default chat store is filled in before with_placeholders, so that call sees it as already
  // set.
  if (!options_.components.chat_store) options_.components.chat_store = open_chat_store;
  options_.components = with_placeholders(std::move(options_.components));
}

Broker::~Broker() = default;

// Order matters: the instance lock comes first so a second broker on the same directory stops
// before touching files, and the database must be open before recover and load_settings.
void Broker::open() {
  const auto& make = options_.components;
  std::filesystem::create_directories(data_dir_);

  try {
    // A system_error while acquiring the lock is treated like a refused lock, so both cases report
    // kDataDirectoryInUse.
    instance_lock_ = DirectoryLock::acquire(data_dir_ / ".instance.lock");
  } catch (const std::system_error&) {
    instance_lock_.reset();
  }
  if (!instance_lock_) throw BrokerStartupError(kDataDirectoryInUse);

  enable_system_actions_ = options_.enable_system_actions;

  diagnostics_ = make.diagnostics(data_dir_, clock_);

  // The driver-job marker is only read when a virtual display is configured; otherwise
  // last_driver_job_ stays unset.
  if (virtual_display_) last_driver_job_ = read_driver_job_marker(data_dir_ / "driver-job.json");

  signin_settings_ = make.signin_settings(data_dir_ / "signin-settings-backup");

  // Operator token: created once, then read back unchanged at every start.
  const auto token_file = data_dir_ / "admin-token.txt";
  // A fresh token is made at every start but is written only when the file is absent; otherwise it
  // is replaced by the stored one.
  std::string token = new_token();
  const SecretFile token_read =
      create_or_read_secret(token_file, token + "\n", kAdminTokenMaxBytes, kInvalidAdminToken);
  if (!token_read.created) {
    const auto& stored = token_read.stored;
    if (!stored || !is_valid_utf8(*stored)) throw BrokerStartupError(kInvalidAdminToken);
    token = strip_unicode(*stored);
  }
  if (!is_usable_admin_token(token)) throw BrokerStartupError(kInvalidAdminToken);
  admin_token_ = token;
  // Only the SHA-256 hex of the token is kept alongside it for comparisons elsewhere.
  admin_digest_ = sha256_hex(admin_token_);

  const auto key_file = data_dir_ / "request-hmac.key";
  std::string key = random_bytes(kFingerprintKeyBytes);
  const SecretFile key_read = create_or_read_secret(key_file, key, kFingerprintKeyBytes, kInvalidFingerprintKey);
  if (!key_read.created) {
    const auto& stored = key_read.stored;
    if (!stored || stored->size() != kFingerprintKeyBytes) {
      throw BrokerStartupError(kInvalidFingerprintKey);
    }
    key = *stored;
  }
  fingerprint_key_ = key;

  // Runs after both secrets are settled, so a bad token or key fails start-up before the state
  // database is created or changed.
  open_state_database();
  recover();
  load_settings();

  chat_ = make.chat_store(data_dir_ / "chat.sqlite3", clock_);
  // The snapshot starts with no unread messages and reflects the notification flag that
  // load_settings just read.
  chat_snapshot_ = Json{{"enabled", chat_notifications_enabled_.load()}, {"unread_count", 0}, {"latest_incoming_id", 0}};

  // Mail is optional: no mailer factory, or a mailer that cannot open its storage, leaves the
  // broker without one.
  try {
    // The listed error types are swallowed and leave archive_mail_ null; any other exception still
    // fails the whole start-up.
    if (make.archive_mail) archive_mail_ = make.archive_mail(chat_, data_dir_, clock_);
  } catch (const CodedError&) {
  } catch (const std::system_error&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::length_error&) {
  } catch (const JsonParseError&) {
  }

  // Monitors and scheduler are built last because they receive the broker itself and may use
  // everything opened above.
  if (make.monitor_service) monitors_ = make.monitor_service(*this);
  if (make.schedule_manager) scheduler_ = make.schedule_manager(*this, data_dir_, clock_);
}

// Setting closed_ makes ensure_open refuse callers while teardown runs.
void Broker::release_after_failed_open() noexcept {
  std::lock_guard guard(lock_);
  closed_ = true;
  stopping_ = true;
  // Reverse order of opening; a failure here must not hide the error that stopped the start.
  auto quietly = [](auto&& step) {
    try {
      step();
    } catch (...) {
    }
  };
  if (scheduler_) quietly([&] { scheduler_->close(2.0); });
  if (monitors_) quietly([&] { monitors_->close(3.0); });
  if (archive_mail_) quietly([&] { archive_mail_->close(2.0); });
  if (chat_) quietly([&] { chat_->close(); });
  if (db_) quietly([&] { db_->close(); });
  // Resets follow the close calls so each object is released even when its close threw.
  scheduler_.reset();
  monitors_.reset();
  archive_mail_.reset();
  chat_.reset();
  db_.reset();
  signin_settings_.reset();
  diagnostics_.reset();
  if (instance_lock_) instance_lock_->release();
  instance_lock_.reset();
}

void Broker::open_state_database() {
  SqliteDatabase::OpenOptions open_options;
  open_options.journal_mode = "WAL";
  open_options.synchronous = "FULL";
  open_options.secure_delete = true;
  // WAL with FULL sync makes committed changes durable; secure_delete overwrites freed content.
  db_ = SqliteDatabase::open(data_dir_ / "state.sqlite3", open_options);
  db_->exec(kSchema);
  // Databases made before the namespace table existed: their request ids belong to "core".
  db_->run(
      "INSERT OR IGNORE INTO request_namespaces (caller, request_id, namespace) "
      "SELECT caller, request_id, 'core' FROM requests");
}

// All repairs run under the broker lock inside one transaction, so they either all apply or none
// do.
void Broker::recover() {
  std::lock_guard guard(lock_);
  bool capture_rows_changed = false;
  {
    SqliteTransaction tx(*db_);
    // The default viewer setting is inserted only when no 'viewer' row exists yet.
    Json viewer = {{"count", 4},
                   {"demo", true},
                   {"enabled", {true, true, true, true}},
                   {"focused", nullptr}};
    db_->run("INSERT OR IGNORE INTO settings (key, value) VALUES ('viewer', ?)",
             {canonical_json(viewer)});

    // Requests caught mid-execution are failed rather than retried, since whether they took effect
    // is unknown.
    for (const auto& row :
         db_->query("SELECT id, request_id FROM requests WHERE status = 'executing'")) {
      Json response = failed_response(
          row.text("request_id"), "execution_uncertain",
          "The previous process stopped during execution. This request will not be executed again.");
      db_->run("UPDATE requests SET status = 'failed', response = ? WHERE id = ?",
               {canonical_json(response), row.text("id")});
    }

    expire();

    // Only pending input actions are failed here; other pending requests stay pending.
    for (const auto& row :
         db_->query("SELECT id, request_id, action FROM requests WHERE status = 'pending'")) {
      // Their real arguments lived only in memory and are gone.
      if (!actions::INPUT_ACTIONS.contains(row.text("action"))) continue;
      Json response = failed_response(row.text("request_id"), "input_expired",
                                      "Pending handoff content was lost when the service "
                                      "restarted; submit a new request explicitly.");
      db_->run("UPDATE requests SET status = 'failed', response = ? WHERE id = ?",
               {canonical_json(response), row.text("id")});
    }

    // Earlier versions stored capture images in the row; drop them so the database holds none.
    for (const auto& row : db_->query(
             "SELECT id, response FROM requests WHERE action = 'screen.capture' AND "
             "status = 'completed' AND response LIKE '%image_base64%'")) {
      // Rows with a null, unparsable or non-object response, or without an image in result, are
      // left unchanged.
      auto stored = row.text_or_null("response");
      if (!stored) continue;
      auto response = try_parse_strict(*stored);
      if (!response || !response->is_object()) continue;
      auto result = response->find("result");
      if (result == response->end() || !result->is_object() || !result->contains("image_base64")) {
        continue;
      }
      result->erase("image_base64");
      (*result)["_image_ref"] = new_uuid_hex();
      (*result)["image_expires_at"] = clock_->now();
      db_->run("UPDATE requests SET response = ? WHERE id = ?",
               {canonical_json(*response), row.text("id")});
      capture_rows_changed = true;
    }
    tx.commit();
  }
  // Done after the commit because SQLite does not allow VACUUM inside a transaction.
  if (capture_rows_changed) {
    // Secure delete clears freed pages; the checkpoints and VACUUM make the old image bytes
    // leave the write-ahead log and the free list too.
    db_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    db_->exec("VACUUM");
    db_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
}

// A missing row gives `fallback`, but a stored value that is not a JSON boolean gives false: a
// stored "1" reads as false even when fallback is true.
bool Broker::stored_flag(const char* key, bool fallback) {
  auto row = db_->query_one("SELECT value FROM settings WHERE key = ?", {std::string(key)});
  if (!row) return fallback;
  auto value = try_parse_strict(row->text("value"));
  return value && value->is_boolean() && value->get<bool>();
}

void Broker::load_settings() {
  std::lock_guard guard(lock_);
  // The option, when set, wins; the stored flag can only switch system actions on when the option
  // left them off.
  if (!options_.enable_system_actions) {
    enable_system_actions_ = stored_flag("system_actions", false);
  }
  adapter_->set_enable_system_actions(enable_system_actions_);
  chat_notifications_enabled_ = stored_flag("chat_notifications", true);
  chat_show_private_ai_ = stored_flag("chat_show_private_ai", true);
  allow_force_power_ = stored_flag("allow_force_power", false);
}

// Throws CONTROLLER_CLOSED once close has begun, rather than handing out a closed database.
SqliteDatabase& Broker::db() {
  ensure_open();
  return *db_;
}

void Broker::ensure_open() const {
  if (closed_.load() || !db_) {
    throw BrokerError("CONTROLLER_CLOSED", "The controller is stopping.", 503);
  }
}

// Work that can still use the broker is stopped first, outside the lock; the adapter, chat,
// database and lock go afterwards under it.
void Broker::close() {
  stopping_ = true;
  // Every step runs even when an earlier one fails; the first failure is raised at the end.
  std::exception_ptr first_failure;
  auto step = [&](auto&& action) {
    try {
      action();
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  };

  if (auto input = input_controller_.load()) step([&] { input->stop_as_operator(); });
  if (auto collaboration = collaboration_.load()) step([&] { collaboration->close(); });
  // Waiters are woken only on the first close; a repeat call skips this.
  if (chat_ && !closed_.load()) step([&] { chat_->wake_waiters(); });
  if (scheduler_) step([&] { scheduler_->close(2.0); });
  if (monitors_) step([&] { monitors_->close(3.0); });
  if (archive_mail_) step([&] { archive_mail_->close(2.0); });

  {
    std::lock_guard guard(lock_);
    // A second close re-runs only the outer steps and returns here, reporting their first failure
    // if any.
    if (closed_.load()) {
      if (first_failure) std::rethrow_exception(first_failure);
      return;
    }
    closed_ = true;
    step([&] { adapter_->close(); });
    if (chat_) step([&] { chat_->close(); });
    if (db_) step([&] { db_->close(); });
    // Runs unwrapped, so an exception here leaves the lock held and overrides any earlier step
    // failure.
    clear_caches();
    if (instance_lock_) step([&] { instance_lock_->release(); });
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace talvex
