/*
 * Tests the broker's start, restart and close against a data directory: the order in which create
 * builds its components, the admin token and request fingerprint key files it makes or checks, the
 * directory lock that refuses a second broker in this or another process, the recovery of
 * interrupted requests and elapsed grants, the loading of global settings and of the driver job
 * marker, and the order of close. Recording subclasses of the placeholder components push one text
 * entry per call into a log vector owned by the test. recording_factories wires them into
 * BrokerComponentFactories, so a test compares the log with the sequence it expects. Tests that
 * add checks to a factory keep the recording factories in `base` and call through to them, and the
 * recording tests close their broker while the log vector still exists.
 */
#include "service/broker/core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/fifo_test_support.h"
#include "common/sqlite.h"
#include "service/broker/test_support.h"
#include "service/broker/placeholders.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Runs `start` and returns the text of any std::exception it throws, or "(started)" when it
// returns, so one table can mix BrokerStartupError messages such as kInvalidAdminToken, a
// factory's own error and successful starts in a single string comparison.
std::string start_failure(const std::function<void()>& start) {
  try {
    start();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(started)";
}

// Logs "chat.wake" and "chat.close" before forwarding to the placeholder, so the close test can
// place the chat store's wake and close among the workers' closes.
class RecordingChatStore : public PlaceholderChatStore {
 public:
  explicit RecordingChatStore(std::vector<std::string>* log) : log_(log) {}
  void wake_waiters() override {
    log_->push_back("chat.wake");
    PlaceholderChatStore::wake_waiters();
  }
  void close() override {
    log_->push_back("chat.close");
    PlaceholderChatStore::close();
  }

 private:
  std::vector<std::string>* log_;
};

// Stands in for any of the three worker bases: start logs "<name>.start" and close logs
// "<name>.close <timeout>", then returns true without forwarding to Base.
template <class Base>
class RecordingWorker : public Base {
 public:
  RecordingWorker(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  void start() override { log_->push_back(name_ + ".start"); }
  bool close(double timeout) override {
    // The timeout is cut to an int so the log text is exact: a close given 2 seconds logs
    // "schedule_manager.close 2", and 2.5 would also log 2.
    log_->push_back(name_ + ".close " + std::to_string(static_cast<int>(timeout)));
    return true;
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

// Logs "adapter.close" and, when fail_close is set, throws after logging, so a test can check that
// close goes on past a failing adapter.
class RecordingAdapter : public PlaceholderAdapter {
 public:
  explicit RecordingAdapter(std::vector<std::string>* log, bool fail_close = false)
      : log_(log), fail_close_(fail_close) {}
  void close() override {
    log_->push_back("adapter.close");
    if (fail_close_) throw std::runtime_error("adapter close failed");
  }

 private:
  std::vector<std::string>* log_;
  bool fail_close_;
};

// Only the two calls close can make are recorded; the close test expects "input.stop" as the first
// entry.
class RecordingInput : public InputControllerComponent {
 public:
  explicit RecordingInput(std::vector<std::string>* log) : log_(log) {}
  void release_lease_of(const std::string& holder) override { log_->push_back("input.release " + holder); }
  void stop_as_operator() override { log_->push_back("input.stop"); }

 private:
  std::vector<std::string>* log_;
};

// Records close so its place, after the input stop and before the chat wake, shows in the close
// order.
class RecordingCollaboration : public CollaborationComponent {
 public:
  explicit RecordingCollaboration(std::vector<std::string>* log) : log_(log) {}
  void close() override { log_->push_back("collaboration.close"); }

 private:
  std::vector<std::string>* log_;
};

// Factories that log each construction in `log`.
BrokerComponentFactories recording_factories(std::vector<std::string>* log) {
  // Each factory logs its name when called, so the log order is the construction order;
  // diagnostics and signin_settings return components that log nothing more, while the chat store
  // and the three workers go on logging their later calls.
  BrokerComponentFactories f;
  f.diagnostics = [log](const fs::path&, std::shared_ptr<Clock>) {
    log->push_back("diagnostics");
    return std::make_shared<PlaceholderDiagnostics>();
  };
  f.signin_settings = [log](const fs::path&) {
    log->push_back("signin_settings");
    return std::make_shared<SigninSettingsComponent>();
  };
  f.chat_store = [log](const fs::path&, std::shared_ptr<Clock>) {
    log->push_back("chat_store");
    return std::make_shared<RecordingChatStore>(log);
  };
  f.archive_mail = [log](std::shared_ptr<ChatStoreComponent>, const fs::path&, std::shared_ptr<Clock>) {
    log->push_back("archive_mail");
    return std::make_shared<RecordingWorker<ArchiveMailComponent>>(log, "archive_mail");
  };
  f.monitor_service = [log](Broker&) {
    log->push_back("monitor_service");
    return std::make_shared<RecordingWorker<MonitorServiceComponent>>(log, "monitor_service");
  };
  f.schedule_manager = [log](Broker&, const fs::path&, std::shared_ptr<Clock>) {
    log->push_back("schedule_manager");
    return std::make_shared<RecordingWorker<ScheduleManagerComponent>>(log, "schedule_manager");
  };
  return f;
}

// Every wrapped factory checks which files exist when it runs: diagnostics and signin_settings run
// after the lock but before the token, key and state files, and the chat store runs after all of
// them.
TEST_F(BrokerTest, ConstructionRunsItsStepsInOrderAndStartsNoWorker) {
  std::vector<std::string> log;
  BrokerOptions o = options();
  o.components = recording_factories(&log);
  o.virtual_display = std::make_shared<VirtualDisplayComponent>();
  o.enable_system_actions = true;
  // The lock file must exist at every step, so it is taken first; token_expected covers both
  // admin-token.txt and request-hmac.key because this sequence always shows them created together.
  auto check = [&](const char* step, bool token_expected, bool state_expected) {
    EXPECT_TRUE(fs::exists(dir_ / ".instance.lock")) << step;
    EXPECT_EQ(fs::exists(dir_ / "admin-token.txt"), token_expected) << step;
    EXPECT_EQ(fs::exists(dir_ / "request-hmac.key"), token_expected) << step;
    EXPECT_EQ(fs::exists(dir_ / "state.sqlite3"), state_expected) << step;
  };
  fs::path diagnostics_dir, signin_folder, chat_file, mail_dir, schedule_dir;
  std::shared_ptr<ChatStoreComponent> chat_made, chat_given_to_mail;
  Broker* broker_given_to_monitors = nullptr;
  // A copy of the recording factories, so the wrappers below can check their arguments and still
  // log and build through them.
  auto base = o.components;
  o.components.diagnostics = [&](const fs::path& d, std::shared_ptr<Clock> c) {
    check("diagnostics", false, false);
    EXPECT_EQ(c, clock_);
    diagnostics_dir = d;
    return base.diagnostics(d, c);
  };
  o.components.signin_settings = [&](const fs::path& folder) {
    check("signin_settings", false, false);
    signin_folder = folder;
    return base.signin_settings(folder);
  };
  o.components.chat_store = [&](const fs::path& file, std::shared_ptr<Clock> c) {
    // By the chat store step the token, key and state database all exist.
    check("chat_store", true, true);
    // Settings are loaded before the chat store opens.
    EXPECT_TRUE(adapter_->enable_system_actions());
    chat_file = file;
    chat_made = base.chat_store(file, c);
    return chat_made;
  };
  o.components.archive_mail = [&](std::shared_ptr<ChatStoreComponent> chat, const fs::path& d,
                                  std::shared_ptr<Clock> c) {
    chat_given_to_mail = chat;
    mail_dir = d;
    return base.archive_mail(chat, d, c);
  };
  o.components.monitor_service = [&](Broker& b) {
    broker_given_to_monitors = &b;
    return base.monitor_service(b);
  };
  o.components.schedule_manager = [&](Broker& b, const fs::path& d, std::shared_ptr<Clock> c) {
    schedule_dir = d;
    return base.schedule_manager(b, d, c);
  };

  // The broker is created through the fixture; the wrappers above have all run by the time it
  // returns.
  auto broker = start(std::move(o));
  EXPECT_THAT(log, ElementsAre("diagnostics", "signin_settings", "chat_store", "archive_mail",
                               "monitor_service", "schedule_manager"));
  EXPECT_EQ(diagnostics_dir, dir_);
  EXPECT_EQ(signin_folder, dir_ / "signin-settings-backup");
  EXPECT_EQ(chat_file, dir_ / "chat.sqlite3");
  EXPECT_EQ(chat_given_to_mail, chat_made);
  EXPECT_EQ(mail_dir, dir_);
  EXPECT_EQ(schedule_dir, dir_);
  // The monitor service is given the broker itself, not a copy.
  EXPECT_EQ(broker_given_to_monitors, broker.get());
  EXPECT_EQ(broker->chat(), chat_made);
  EXPECT_NE(broker->archive_mail(), nullptr);
  EXPECT_NE(broker->monitors(), nullptr);
  EXPECT_NE(broker->scheduler(), nullptr);
  // No worker was started by the constructor.
  for (const auto& entry : log) EXPECT_EQ(entry.find(".start"), std::string::npos) << entry;
  broker->close();  // before `log` goes
}

// A first start writes a 64-character token from the URL-safe alphabet plus a newline and a
// 32-byte key, both mode 0600; a second start reads them back and leaves both files byte for byte
// as they were.
TEST_F(BrokerTest, FirstStartCreatesTokenAndKeyFilesThatLaterStartsReuse) {
  auto first = start();
  const std::string token_file = read_bytes(dir_ / "admin-token.txt");
  const std::string key_file = read_bytes(dir_ / "request-hmac.key");
  // 65 bytes is the 64-character token plus '\n'; admin_token() holds the 64 characters without
  // the newline.
  ASSERT_EQ(token_file.size(), 65u);
  EXPECT_EQ(token_file.back(), '\n');
  EXPECT_EQ(token_file.substr(0, 64), first->admin_token());
  EXPECT_EQ(first->admin_token().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  ASSERT_EQ(key_file.size(), 32u);
  EXPECT_EQ(first->request_fingerprint_key(), key_file);
  for (const char* name : {"admin-token.txt", "request-hmac.key"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &info), 0);
    // Only the permission bits are compared; 0600 lets the owner read and write and nobody else.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  // The lock file's text is checked after the first start and again after the reuse.
  EXPECT_EQ(read_bytes(dir_ / ".instance.lock"), "0");
  first->close();

  auto second = start();
  EXPECT_EQ(second->admin_token(), token_file.substr(0, 64));
  EXPECT_EQ(second->request_fingerprint_key(), key_file);
  EXPECT_EQ(read_bytes(dir_ / "admin-token.txt"), token_file);
  EXPECT_EQ(read_bytes(dir_ / "request-hmac.key"), key_file);
  EXPECT_EQ(read_bytes(dir_ / ".instance.lock"), "0");
}

// Leading spaces and tab and the trailing CR, LF and blank line are stripped; 32 characters start,
// while the table below shows 31 refused.
TEST_F(BrokerTest, StoredTokenWithSurroundingWhiteSpaceIsAccepted) {
  fs::create_directories(dir_);
  const std::string token(32, 'a');
  write_bytes(dir_ / "admin-token.txt", "  \t" + token + "\r\n\n");
  auto broker = start();
  EXPECT_EQ(broker->admin_token(), token);
  EXPECT_EQ(broker->authenticate(token), Actor::admin());
}

// Each content is refused with kInvalidAdminToken: empty or blank files, 31 and 129 characters, a
// character outside the URL-safe set, an inner blank, bytes that are not UTF-8 and a very large
// file.
TEST_F(BrokerTest, InvalidStoredTokenStopsTheStartAndKeepsTheFile) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty file", ""},
      {"only white space", " \n"},
      {"31 characters", std::string(31, 'a') + "\n"},
      {"129 characters", std::string(129, 'a') + "\n"},
      {"outside the URL-safe alphabet", std::string(40, 'a') + "!\n"},
      {"inner blank", std::string(20, 'a') + " " + std::string(20, 'b')},
      {"not UTF-8", std::string(40, 'a') + "\xff"},
      {"huge", std::string(100000, 'a')},
  };
  fs::create_directories(dir_);
  // All cases share one directory, so each refusal must also release the instance lock, or the
  // next case would answer kDataDirectoryInUse instead; the file must also be left unchanged.
  for (const auto& [label, content] : cases) {
    write_bytes(dir_ / "admin-token.txt", content);
    EXPECT_EQ(start_failure([&] { start(); }), kInvalidAdminToken) << label;
    EXPECT_EQ(read_bytes(dir_ / "admin-token.txt"), content) << label;
  }
  // The refusals released the lock: a valid token starts.
  write_bytes(dir_ / "admin-token.txt", std::string(32, 'Z'));
  EXPECT_NO_THROW(start());
}

// Only the key's length is judged here: 0, 31, 33 and 5000 bytes are refused with the file kept as
// written, and 32 bytes start.
TEST_F(BrokerTest, FingerprintKeyThatIsNotThirtyTwoBytesStopsTheStart) {
  fs::create_directories(dir_);
  for (std::size_t size : {0u, 31u, 33u, 5000u}) {
    write_bytes(dir_ / "request-hmac.key", std::string(size, 'k'));
    EXPECT_EQ(start_failure([&] { start(); }), kInvalidFingerprintKey) << size;
    EXPECT_EQ(read_bytes(dir_ / "request-hmac.key").size(), size);
  }
  write_bytes(dir_ / "request-hmac.key", std::string(32, '\0'));
  auto broker = start();
  EXPECT_EQ(broker->request_fingerprint_key(), std::string(32, '\0'));
}

// A FIFO, a device or a folder under a file's name is met at once, never waited on.
TEST_F(BrokerTest, StartFilesThatAreNoRegularFilesAreAnsweredAtOnce) {
  // A virtual display makes the start read driver-job.json, which the driver job test shows is
  // skipped without one.
  BrokerOptions with_controller = options();
  with_controller.virtual_display = std::make_shared<VirtualDisplayComponent>();
  struct Case {
    const char* file;
    const char* kind;
    const char* failure;  // what the start answers; the job file only gives no marker
  };
  // A token or key file that is no regular file refuses the start with its own message; a driver
  // job file of the same kind is passed over and the start succeeds with no marker.
  const std::vector<Case> cases = {
      {"admin-token.txt", "fifo", kInvalidAdminToken},
      {"admin-token.txt", "link to /dev/zero", kInvalidAdminToken},
      {"admin-token.txt", "folder", kInvalidAdminToken},
      {"request-hmac.key", "fifo", kInvalidFingerprintKey},
      {"request-hmac.key", "link to /dev/null", kInvalidFingerprintKey},
      {"driver-job.json", "fifo", "(started)"},
      {"driver-job.json", "link to /dev/zero", "(started)"},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.file) + " as " + c.kind;
    // Each case begins from an empty directory, so files left by the previous case cannot change
    // its outcome.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path file = dir_ / c.file;
    const std::string kind = c.kind;
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << label;
    } else if (kind == "folder") {
      fs::create_directory(file);
    } else {
      // The link target is the text after "link to ", e.g. "/dev/zero".
      fs::create_symlink(kind.substr(std::string("link to ").size()), file);
    }
    std::string failure;
    // returns_unaided runs the start with the odd file given to it and reports whether it returned
    // by itself; false fails the case as a start that waited for a writer.
    const bool unaided = returns_unaided(
        [&] {
          failure = start_failure([&] {
            auto broker = start(with_controller);
            // Checked only when the start succeeds, that is for the driver job cases.
            EXPECT_FALSE(broker->last_driver_job().has_value()) << label;
            broker->close();
          });
        },
        {file});
    EXPECT_TRUE(unaided) << label << ": waited for a writer";
    EXPECT_EQ(failure, c.failure) << label;
    // The start must neither replace nor remove the odd file; symlink_status reads the link itself
    // rather than its target.
    EXPECT_EQ(fs::symlink_status(file).type(), kind == "fifo"     ? fs::file_type::fifo
                                               : kind == "folder" ? fs::file_type::directory
                                                                  : fs::file_type::symlink)
        << label;
  }
}

TEST_F(BrokerTest, SecondBrokerOnTheSameDirectoryIsRefusedUntilTheFirstCloses) {
  auto first = start();
  EXPECT_EQ(start_failure([&] { start(); }), kDataDirectoryInUse);
  // The first keeps working.
  EXPECT_EQ(first->authenticate(first->admin_token()), Actor::admin());
  // A refused second start leaves the first broker's lock and database untouched, so it still
  // authenticates and enrols an agent.
  EXPECT_NO_THROW(first->create_agent(Actor::admin(), {{"name", "A"}, {"provider", "p"}}));
  first->close();
  auto next = start();
  EXPECT_EQ(next->authenticate(next->admin_token()), Actor::admin());
}

// A folder under the lock file's name cannot be locked; the start stops with kDataDirectoryInUse
// before the token file is made, as the lock is taken first.
TEST_F(BrokerTest, LockFileThatCannotBeLockedRefusesTheStart) {
  fs::create_directories(dir_ / ".instance.lock");
  EXPECT_EQ(start_failure([&] { start(); }), kDataDirectoryInUse);
  EXPECT_FALSE(fs::exists(dir_ / "admin-token.txt"));
}

TEST_F(BrokerTest, AnotherProcessIsRefusedWhileTheDirectoryIsHeld) {
  auto first = start();
  auto child_result = [&] {
    // The child's exit code carries its outcome: 0 started and closed, 1 refused with
    // kDataDirectoryInUse, 2 another BrokerStartupError, 3 any other exception.
    pid_t pid = fork();
    if (pid == 0) {
      int code = 3;
      try {
        BrokerOptions o;
        o.data_dir = dir_;
        o.adapter = std::make_shared<PlaceholderAdapter>();
        Broker::create(o)->close();
        code = 0;
      } catch (const BrokerStartupError& error) {
        code = std::string(error.what()) == kDataDirectoryInUse ? 1 : 2;
      } catch (...) {
      }
      // _exit leaves the child without running the parent's exit handlers or flushing its copied
      // buffers.
      _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 when the child did not exit normally, e.g. ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // The lock holds across processes, and after the first closes a new process starts.
  EXPECT_EQ(child_result(), 1);
  first->close();
  EXPECT_EQ(child_result(), 0);
}

// The diagnostics factory throws on its first two calls; each retry must see that error rather
// than kDataDirectoryInUse, which shows a failed start released the lock.
TEST_F(BrokerTest, FailedStepReleasesWhatWasOpenedSoRetriesSeeTheirOwnError) {
  std::vector<std::string> log;
  int diagnostics_failures = 2;
  BrokerOptions o = options();
  o.components = recording_factories(&log);
  auto base = o.components;
  o.components.diagnostics = [&](const fs::path& d, std::shared_ptr<Clock> c) {
    // Post-decrement: the counter reads 2 and then 1, both above 0, so two calls throw; at 0 the
    // broker is built.
    if (diagnostics_failures-- > 0) throw std::runtime_error("diagnostics file unreadable");
    return base.diagnostics(d, c);
  };
  EXPECT_EQ(start_failure([&] { start(o); }), "diagnostics file unreadable");
  EXPECT_EQ(start_failure([&] { start(o); }), "diagnostics file unreadable");
  EXPECT_NO_THROW(start(o)->close());

  // A failure late in the start closes the components and files opened before it.
  log.clear();
  o.components = recording_factories(&log);
  // The last construction step fails, after everything else is open.
  o.components.schedule_manager = [&](Broker&, const fs::path&, std::shared_ptr<Clock>)
      -> std::shared_ptr<ScheduleManagerComponent> { throw std::runtime_error("schedules locked"); };
  EXPECT_EQ(start_failure([&] { start(o); }), "schedules locked");
  // Whatever was built is closed in reverse order, the monitor service with 3 and the mailer with
  // 2 seconds, then the chat store; no start entry appears because no worker had started.
  EXPECT_THAT(log, ElementsAre("diagnostics", "signin_settings", "chat_store", "archive_mail",
                               "monitor_service", "monitor_service.close 3",
                               "archive_mail.close 2", "chat.close"));
  // The state database was closed with the lock: a fresh broker opens it.
  auto broker = start();
  // The state database was released as well: a new broker opens and queries it.
  EXPECT_EQ(broker->db().query_one("SELECT COUNT(*) AS n FROM agents")->integer("n"), 0);
}

TEST_F(BrokerTest, ArchiveMailerStorageFailureLeavesTheBrokerWithoutAMailer) {
  BrokerOptions o = options();
  std::vector<std::string> log;
  o.components.monitor_service = recording_factories(&log).monitor_service;
  o.components.archive_mail = [](std::shared_ptr<ChatStoreComponent>, const fs::path&,
                                 std::shared_ptr<Clock>) -> std::shared_ptr<ArchiveMailComponent> {
    // This coded 503 storage error from the mailer's factory is absorbed: the broker starts with
    // no mailer and goes on to build the monitor service.
    throw CodedError("MAIL_STORAGE_INVALID", "Mail settings or delivery state could not be read safely.", 503);
  };
  auto broker = start(o);
  EXPECT_EQ(broker->archive_mail(), nullptr);
  EXPECT_NE(broker->monitors(), nullptr) << "the start went on past the mailer";
  broker->close();

  // A programming fault is not a storage failure: it stops the start.
  o.components.archive_mail = [](std::shared_ptr<ChatStoreComponent>, const fs::path&,
                                 std::shared_ptr<Clock>) -> std::shared_ptr<ArchiveMailComponent> {
    // A logic_error is not absorbed and becomes the start's error; the plain start after it shows
    // that failure also released the directory.
    throw std::logic_error("mailer bug");
  };
  EXPECT_EQ(start_failure([&] { start(o); }), "mailer bug");
  EXPECT_NO_THROW(start());
}

TEST_F(BrokerTest, StateDatabaseHasEveryTableWithItsColumnsInOrder) {
  auto broker = start();
  const std::vector<std::pair<const char*, std::vector<std::string>>> tables = {
      {"agents", {"id", "name", "provider", "token_hash", "status", "created_at"}},
      {"grants",
       {"id", "agent_id", "actions", "resource", "duration_mode", "created_at", "expires_at", "status",
        "task_id", "bound_request"}},
      {"requests",
       {"id", "caller", "request_id", "payload", "agent_id", "action", "args", "task_id", "status",
        "created_at", "response"}},
      {"request_namespaces", {"caller", "request_id", "namespace"}},
      {"tasks", {"caller", "task_id", "ended_at"}},
      {"request_permissions", {"request_id", "grant_id"}},
      {"settings", {"key", "value"}},
      {"events", {"id", "time", "kind", "message", "agent_id"}},
  };
  for (const auto& [table, columns] : tables) {
    EXPECT_EQ(broker->db().table_columns(table), columns) << table;
  }
  auto& db = broker->db();
  EXPECT_EQ(db.query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
  EXPECT_EQ(db.query_one("PRAGMA synchronous")->integer("synchronous"), 2);
  EXPECT_EQ(db.query_one("PRAGMA secure_delete")->integer("secure_delete"), 1);
  // One row per caller and request id.
  db.run("INSERT INTO requests VALUES ('r1','admin','x','p',NULL,'screen.on','{}',NULL,'pending',1,NULL)");
  EXPECT_THROW(
      db.run("INSERT INTO requests VALUES ('r2','admin','x','p',NULL,'screen.on','{}',NULL,'pending',1,NULL)"),
      SqliteError);
}

// Adds a requests row with payload 'fp', args '{}', no task and created_at 1.0; response and
// agent_id default to NULL and caller to "admin", and the bound values follow the SQL
// placeholders' order.
void insert_request(SqliteDatabase& db, const std::string& row_id, const std::string& request_id,
                    const std::string& action, const std::string& status, const SqlValue& response = nullptr,
                    const SqlValue& agent_id = nullptr, const std::string& caller = "admin") {
  db.run("INSERT INTO requests (id, caller, request_id, payload, agent_id, action, args, task_id, status, "
         "created_at, response) VALUES (?, ?, ?, 'fp', ?, ?, '{}', NULL, ?, 1.0, ?)",
         {row_id, caller, request_id, agent_id, action, status, response});
}

// A first broker seeds rows of each state and closes; the restart 100 seconds later must fail the
// executing row with execution_uncertain, fail the pending input.type, frame.handoff and
// window.find rows with input_expired, keep the pending screen.on row and the completed rows, and
// move the stored capture image out of its response.
TEST_F(BrokerTest, RestartRecoversInterruptedRequests) {
  const std::string old_capture =
      R"({"request_id":"cap","result":{"height":2,"image_base64":"iVBORw0KGgo=","width":3},"status":"completed"})";
  {
    auto broker = start();
    auto& db = broker->db();
    insert_request(db, "row-exec", "run-1", "screen.on", "executing");
    insert_request(db, "row-type", "type-1", "input.type", "pending");
    insert_request(db, "row-hand", "hand-1", "frame.handoff", "pending");
    insert_request(db, "row-find", "find-1", "window.find", "pending");
    insert_request(db, "row-on", "on-1", "screen.on", "pending");
    insert_request(db, "row-cap", "cap", "screen.capture", "completed", old_capture);
    insert_request(db, "row-done", "done", "screen.on", "completed", R"({"request_id":"done","result":{},"status":"completed"})");
    // An id another component already claimed keeps its claim.
    db.run("INSERT INTO request_namespaces VALUES ('admin', 'done', 'collaboration')");
    // g-old elapsed one second ago, g-new has 600 seconds left (500 after the advance) and g-ever
    // is persistent with no expiry, so only g-old turns expired.
    db.run("INSERT INTO grants VALUES ('g-old','a','[]','local','minutes',1,?, 'active',NULL,NULL)",
           {clock_->now() - 1});
    db.run("INSERT INTO grants VALUES ('g-new','a','[]','local','minutes',1,?, 'active',NULL,NULL)",
           {clock_->now() + 600});
    db.run("INSERT INTO grants VALUES ('g-ever','a','[]','local','persistent',1,NULL,'active',NULL,NULL)");
    // With the viewer row removed, the restart must write the default layout back.
    db.run("DELETE FROM settings WHERE key = 'viewer'");
    broker->close();
  }
  clock_->advance(100);
  auto broker = start();
  auto& db = broker->db();
  auto row = [&](const char* id) { return *db.query_one("SELECT * FROM requests WHERE id = ?", {std::string(id)}); };

  EXPECT_EQ(row("row-exec").text("status"), "failed");
  EXPECT_EQ(row("row-exec").text("response"),
            R"({"error":{"code":"execution_uncertain","message":"The previous process stopped during execution. )"
            R"(This request will not be executed again."},"request_id":"run-1","status":"failed"})");
  for (auto [id, request_id] : {std::pair{"row-type", "type-1"}, {"row-hand", "hand-1"}, {"row-find", "find-1"}}) {
    EXPECT_EQ(row(id).text("status"), "failed") << id;
    EXPECT_EQ(row(id).text("response"),
              std::string(R"({"error":{"code":"input_expired","message":"Pending handoff content was lost when )"
                          R"(the service restarted; submit a new request explicitly."},"request_id":")") +
                  request_id + R"(","status":"failed"})")
        << id;
  }
  EXPECT_EQ(row("row-on").text("status"), "pending");
  EXPECT_TRUE(row("row-on").is_null("response"));
  EXPECT_EQ(row("row-done").text("status"), "completed");

  // The inline image_base64 is replaced by an _image_ref UUID and an image_expires_at equal to the
  // restart's clock, while the other result fields such as width stay.
  Json capture = parse_strict(row("row-cap").text("response"));
  EXPECT_FALSE(capture["result"].contains("image_base64"));
  EXPECT_TRUE(is_uuid_hex(capture["result"]["_image_ref"].get<std::string>()));
  EXPECT_EQ(capture["result"]["image_expires_at"].get<double>(), clock_->now());
  EXPECT_EQ(capture["result"]["width"], 3);
  // The image bytes left the database files.
  EXPECT_EQ(read_bytes(dir_ / "state.sqlite3").find("iVBORw0KGgo"), std::string::npos);

  auto grant = [&](const char* id) {
    return db.query_one("SELECT status FROM grants WHERE id = ?", {std::string(id)})->text("status");
  };
  EXPECT_EQ(grant("g-old"), "expired");
  EXPECT_EQ(grant("g-new"), "active");
  EXPECT_EQ(grant("g-ever"), "active");

  auto claim = [&](const char* request_id) {
    auto r = db.query_one("SELECT namespace FROM request_namespaces WHERE caller = 'admin' AND request_id = ?",
                          {std::string(request_id)});
    return r ? r->text("namespace") : std::string("(none)");
  };
  // Recovery gives "core" claims to the kept request ids run-1 and on-1, while 'done' keeps its
  // collaboration claim.
  EXPECT_EQ(claim("run-1"), "core");
  EXPECT_EQ(claim("on-1"), "core");
  EXPECT_EQ(claim("done"), "collaboration");

  EXPECT_EQ(db.query_one("SELECT value FROM settings WHERE key = 'viewer'")->text("value"),
            R"({"count":4,"demo":true,"enabled":[true,true,true,true],"focused":null})");
}

// An existing viewer row, unlike a missing one, survives the restart unchanged.
TEST_F(BrokerTest, StoredViewerLayoutIsKept) {
  {
    auto broker = start();
    broker->db().run("UPDATE settings SET value = ? WHERE key = 'viewer'",
                     {std::string(R"({"count":2,"demo":false,"enabled":[true,false,true,true],"focused":1})")});
    broker->close();
  }
  auto broker = start();
  EXPECT_EQ(broker->db().query_one("SELECT value FROM settings WHERE key = 'viewer'")->text("value"),
            R"({"count":2,"demo":false,"enabled":[true,false,true,true],"focused":1})");
}

// Defaults are system actions off, chat notifications on, private AI shown and forced power off;
// stored text counts as true only when it is exactly 'true', so '1' reads as false.
TEST_F(BrokerTest, GlobalSettingsLoadWithTheCommandLineSwitchWinning) {
  {
    auto broker = start();
    EXPECT_FALSE(broker->enable_system_actions());
    EXPECT_TRUE(broker->chat_notifications_enabled());
    EXPECT_TRUE(broker->chat_show_private_ai());
    EXPECT_FALSE(broker->allow_force_power());
    auto& db = broker->db();
    db.run("INSERT INTO settings VALUES ('system_actions', 'false')");
    db.run("INSERT INTO settings VALUES ('chat_notifications', 'false')");
    db.run("INSERT INTO settings VALUES ('chat_show_private_ai', '1')");  // not exactly true
    db.run("INSERT INTO settings VALUES ('allow_force_power', 'true')");
    broker->close();
  }
  {
    BrokerOptions o = options();
    o.enable_system_actions = true;
    auto broker = start(o);
    EXPECT_TRUE(broker->enable_system_actions());
    // The adapter is told the effective switch, not the stored one.
    EXPECT_TRUE(adapter_->enable_system_actions());
    EXPECT_FALSE(broker->chat_notifications_enabled());
    EXPECT_FALSE(broker->chat_show_private_ai());
    EXPECT_TRUE(broker->allow_force_power());
    // The switch is not written.
    EXPECT_EQ(broker->db().query_one("SELECT value FROM settings WHERE key = 'system_actions'")->text("value"),
              "false");
    // Without the command-line switch, the third start takes the stored 'true'.
    broker->db().run("UPDATE settings SET value = 'true' WHERE key = 'system_actions'");
    broker->close();
  }
  auto broker = start();
  EXPECT_TRUE(broker->enable_system_actions());
  EXPECT_TRUE(adapter_->enable_system_actions());
}

TEST_F(BrokerTest, DriverJobMarkerIsReadOnlyFromAFinishedSavedJob) {
  const std::string id(32, 'a');
  // Builds the job file text from an id, an action and a status.
  auto job = [&](const std::string& job_id, const std::string& action, const std::string& status) {
    return R"({"id":")" + job_id + R"(","action":")" + action + R"(","status":")" + status + R"("})";
  };
  const std::string valid = job(id, "driver.install", "succeeded");
  // Each is refused: an unfinished status, an unknown action, an id in upper case or one short of
  // 32 characters, a non-object, broken JSON, a duplicated key and a file over 16384 bytes.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"running job", job(id, "driver.install", "running")},
      {"unknown action", job(id, "driver.reboot", "failed")},
      {"upper-case id", job(std::string(32, 'A'), "driver.install", "failed")},
      {"short id", job(std::string(31, 'a'), "driver.install", "failed")},
      {"not an object", "[1]"},
      {"invalid JSON", "{"},
      {"duplicate key", R"({"id":"x","id":")" + id + R"(","action":"driver.uninstall","status":"failed"})"},
      {"over 16384 bytes", valid.substr(0, valid.size() - 1) + R"(,"pad":")" + std::string(16400, ' ') + R"("})"},
  };
  fs::create_directories(dir_);
  BrokerOptions with_controller = options();
  with_controller.virtual_display = std::make_shared<VirtualDisplayComponent>();

  write_bytes(dir_ / "driver-job.json", valid);
  {
    auto broker = start(with_controller);
    ASSERT_TRUE(broker->last_driver_job().has_value());
    EXPECT_EQ(*broker->last_driver_job(), (DriverJobMarker{id, "succeeded"}));
    broker->close();
  }
  {
    // Without a virtual display the job file is not read at all.
    auto broker = start();  // no controller: nothing is read
    EXPECT_FALSE(broker->last_driver_job().has_value());
    broker->close();
  }
  for (const auto& [label, content] : refused) {
    write_bytes(dir_ / "driver-job.json", content);
    auto broker = start(with_controller);
    EXPECT_FALSE(broker->last_driver_job().has_value()) << label;
    broker->close();
  }
}

// The input controller and collaboration services are put in through BrokerTestAccess because the
// pipeline builds them only on first use; the log is cleared so only close's calls remain.
TEST_F(BrokerTest, CloseStopsComponentsInOrderAndReleasesTheDirectory) {
  std::vector<std::string> log;
  BrokerOptions o = options();
  o.components = recording_factories(&log);
  o.adapter = std::make_shared<RecordingAdapter>(&log);
  auto broker = start(o);
  BrokerTestAccess::set_input_controller(*broker, std::make_shared<RecordingInput>(&log));
  BrokerTestAccess::set_collaboration(*broker, std::make_shared<RecordingCollaboration>(&log));
  log.clear();

  broker->close();
  // Order: stop input, close collaboration, wake chat waiters, close the scheduler (2 s), monitors
  // (3 s) and mailer (2 s), then the adapter, and finally the chat store.
  EXPECT_THAT(log, ElementsAre("input.stop", "collaboration.close", "chat.wake", "schedule_manager.close 2",
                               "monitor_service.close 3", "archive_mail.close 2", "adapter.close",
                               "chat.close"));
  EXPECT_TRUE(broker->stopping());
  EXPECT_TRUE(broker->closed());

  // A second close repeats the harmless stops and touches nothing closed.
  log.clear();
  EXPECT_NO_THROW(broker->close());
  EXPECT_THAT(log, ElementsAre("input.stop", "collaboration.close", "schedule_manager.close 2",
                               "monitor_service.close 3", "archive_mail.close 2"));
  // The directory lock was released by the first close.
  EXPECT_NO_THROW(start());
}

TEST_F(BrokerTest, AdapterCloseFailureStillClosesTheRestAndIsReported) {
  std::vector<std::string> log;
  BrokerOptions o = options();
  o.components = recording_factories(&log);
  o.adapter = std::make_shared<RecordingAdapter>(&log, /*fail_close=*/true);
  auto broker = start(o);
  log.clear();
  // The adapter's error comes out of close only after the rest is closed, and the broker still
  // counts as closed.
  EXPECT_EQ(start_failure([&] { broker->close(); }), "adapter close failed");
  EXPECT_THAT(log, ::testing::Contains("chat.close"));
  EXPECT_TRUE(broker->closed());
  EXPECT_NO_THROW(start());
}

TEST_F(BrokerTest, OperationsAfterCloseAnswerTheStoppingError) {
  auto broker = start();
  const std::string token = broker->admin_token();
  Json agent = broker->create_agent(Actor::admin(), {{"name", "A"}, {"provider", "p"}});
  const std::string agent_id = agent["id"];
  broker->close();
  const std::string message = "The controller is stopping.";
  // After close each of these, including db(), must throw BrokerError CONTROLLER_CLOSED with
  // status 503 and the stopping message.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"authenticate", [&] { broker->authenticate(token); }},
      {"check_actor", [&] { broker->check_actor(Actor::admin(), true); }},
      {"agent", [&] { broker->agent(agent_id); }},
      {"create_agent", [&] { broker->create_agent(Actor::admin(), {{"name", "B"}, {"provider", "p"}}); }},
      {"rename_agent",
       [&] { broker->rename_agent(Actor::admin(), agent_id, {{"name", "C"}, {"expected_name", "A"}}); }},
      {"revoke_agent", [&] { broker->revoke_agent(Actor::admin(), agent_id); }},
      {"event", [&] { broker->event("agent_created", "An agent was enrolled."); }},
      {"expire", [&] { broker->expire(); }},
      {"db", [&] { broker->db(); }},
  };
  for (const auto& [label, operation] : operations) {
    SCOPED_TRACE(label);
    expect_broker_error(operation, "CONTROLLER_CLOSED", message, 503);
  }
}

TEST_F(BrokerTest, ThreadsHoldingTheBrokerKeepItAliveAfterClose) {
  auto broker = start();
  const std::string token = broker->admin_token();
  std::weak_ptr<Broker> weak = broker;
  std::string outcome;
  std::mutex gate;
  // The test holds the gate, so the thread blocks until the broker has been closed and the test's
  // own references dropped.
  gate.lock();
  // The lambda captures its own shared_ptr copy, which keeps the broker object alive after the
  // test lets go.
  std::thread connection([held = broker, token, &outcome, &gate] {
    std::lock_guard wait(gate);
    try {
      held->authenticate(token);
      outcome = "authenticated";
    } catch (const BrokerError& error) {
      outcome = error.code();
    }
  });
  broker->close();
  // After opened_ is cleared and the local pointer reset, the weak pointer staying unexpired shows
  // the thread's copy is the only owner left.
  opened_.clear();
  broker.reset();
  EXPECT_FALSE(weak.expired());
  gate.unlock();
  connection.join();
  // The closed broker answers the late call with CONTROLLER_CLOSED; once the thread ends, its copy
  // was the last owner, so the weak pointer expires.
  EXPECT_EQ(outcome, "CONTROLLER_CLOSED");
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace talvex
