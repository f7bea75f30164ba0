/*
 * Tests the archive digest mailer against an in-memory chat archive, a scripted SMTP client, a
 * manual clock and a temporary data folder. Each test opens an ArchiveMail over these fakes,
 * drives it through settings_update, run_once, preview, status and close, and checks the mailer's
 * files on disk. The SMTP script's during_send hook runs inside the data step, so tests can read
 * or break the outbox at the moment a message goes out. Together they cover the daily timing,
 * pre-send pauses and retries, crash and storage recovery, the digest text and headers, settings
 * rules and the worker thread.
 */
#include "collaboration/mail/archive_mail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <mutex>

#include "common/crypto.h"
#include "common/files.h"
#include "common/test_temp_folder.h"

namespace talvex::collaboration {
namespace {

namespace fs = std::filesystem;

// One chat message as the fake archive stores it; the sender and recipient strings go straight
// into sender_id and recipient.
struct FakeMessage {
  std::int64_t id;
  std::string sender;
  std::string recipient;
  std::string text;
  // When true, the stored record gets one read_by entry for the actor "user"; otherwise read_by
  // stays empty.
  bool read_by_user = false;
};

// The chat archive as the mailer reads it.
class FakeArchive : public ChatStoreComponent {
 public:
  void wake_waiters() override {}
  void close() override {}

  // Appends one batch and returns its id. Sequences start at 1 and follow insertion order, so the
  // first batch is sequence 1 and the id is derived from that number.
  std::string add(const std::vector<FakeMessage>& messages) {
    std::lock_guard guard(mutex_);
    const std::int64_t sequence = static_cast<std::int64_t>(batches_.size()) + 1;
    const std::string id = sha256_hex("batch" + std::to_string(sequence));
    Json records = Json::array();
    for (const auto& m : messages) {
      Json read_by = Json::array();
      if (m.read_by_user) read_by.push_back({{"actor_id", "user"}, {"read_at", "2026-01-01T00:00:00Z"}});
      // The seconds field is 10 plus the id modulo 50, which always gives two digits (10 to 59);
      // message id 22 gives 32.
      records.push_back({{"id", m.id}, {"sender_id", m.sender}, {"recipient", m.recipient}, {"text", m.text},
                         {"created_at", "2026-01-01T00:00:" + std::to_string(10 + m.id % 50) + "Z"},
                         {"read_by", read_by}});
    }
    // The batch meta carries a fixed size_bytes of 1234, which the digest test expects to see
    // printed as the batch size.
    batches_.push_back({{{"batch_id", id}, {"sequence", sequence}, {"backup_filename", id + ".jsonl"},
                         {"sha256", sha256_hex(id)}, {"size_bytes", 1234}},
                        records});
    return id;
  }

  // Returns batch metadata with a sequence greater than `after`, in sequence order, stopping at
  // `limit` entries. With fail_reads set it throws before taking the lock, which is how the worker
  // test makes a step fail.
  Json archive_batches(std::int64_t limit, std::int64_t after) override {
    if (fail_reads) throw std::runtime_error("archive unavailable");
    std::lock_guard guard(mutex_);
    Json out = Json::array();
    for (const auto& b : batches_) {
      if (b.meta["sequence"].get<std::int64_t>() > after && static_cast<std::int64_t>(out.size()) < limit) {
        out.push_back(b.meta);
      }
    }
    return out;
  }

  // Returns the messages of the named batch that `identity` sends, receives or gets through the
  // "all" recipient. A batch where only agents talk to each other therefore yields nothing for the
  // user.
  Json archive_batch_messages(const std::string& batch_id, const std::string& identity) override {
    std::lock_guard guard(mutex_);
    Json out = Json::array();
    for (const auto& b : batches_) {
      if (b.meta["batch_id"] != batch_id) continue;
      for (const auto& m : b.messages) {
        if (m["sender_id"] == identity || m["recipient"] == identity || m["recipient"] == "all") out.push_back(m);
      }
    }
    return out;
  }

 // Set from the test thread while the worker thread reads it, hence atomic.
 std::atomic<bool> fail_reads{false};

 private:
  struct Batch {
    Json meta;
    Json messages;
  };
  std::mutex mutex_;
  std::vector<Batch> batches_;
};

// How the scripted server behaves: refuse the connection in the factory, refuse the login, or drop
// the connection during the data step.
enum class Server { kAccepts, kRefusesConnection, kRefusesLogin, kDropsDuringData };

struct SmtpScript {
  Server mode = Server::kAccepts;
  std::vector<std::string> sent;
  // Runs at the start of each send, before the drop check, while the mailer's outbox already
  // records the batch as being attempted.
  std::function<void()> during_send;
};

class ScriptedClient : public smtp::SmtpClient {
 public:
  explicit ScriptedClient(SmtpScript& script) : script_(script) {}
  void ehlo() override {}
  void starttls() override {}
  // Any password except "secret" fails like a refused login, so a password that did not come back
  // through unseal is refused as well.
  void login(const std::string&, const std::string& password) override {
    if (script_.mode == Server::kRefusesLogin || password != "secret") {
      throw smtp::SmtpError(smtp::FailureKind::kReply, "535", 535, true);
    }
  }
  std::vector<smtp::RecipientReply> send(const std::string&, const std::vector<std::string>& recipients,
                                         std::string_view message) override {
    if (script_.during_send) script_.during_send();
    if (script_.mode == Server::kDropsDuringData) {
      throw smtp::SmtpError(smtp::FailureKind::kConnectionClosed, "closed");
    }
    // Only a message that reaches this point counts as sent; the drop mode throws before it.
    script_.sent.emplace_back(message);
    std::vector<smtp::RecipientReply> replies;
    for (const auto& r : recipients) replies.push_back({r, {250, {"ok"}}});
    return replies;
  }
  void close() noexcept override {}

 private:
  SmtpScript& script_;
};

// Reads a whole file as bytes; a missing file yields an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ArchiveMailTest : public ::testing::Test {
 protected:
  // The data directory sits one level below the temporary folder, so tests can see whether the
  // mailer creates it or its files.
  void SetUp() override { dir_ = temp_.path() / "data"; }

  ArchiveMailOptions options() {
    ArchiveMailOptions o;
    o.clock = clock_;
    // The test seal is reversible and readable: "secret" is stored as "sealed:secret", so the
    // stored ciphertext can be checked exactly.
    o.seal = [](std::string_view plain) { return "sealed:" + std::string(plain); };
    o.unseal = [](std::string_view sealed) {
      // Anything without the seal prefix fails as an unavailable credential, like data sealed for
      // another user.
      if (sealed.substr(0, 7) != "sealed:") throw ArchiveMailError("MAIL_CREDENTIAL_UNAVAILABLE", "no");
      return std::string(sealed.substr(7));
    };
    // The factory reads script_.mode on every call, so a test can change the server's behaviour
    // between steps.
    o.smtp_factory = [this](const MailDeliverySettings&, const smtp::TlsContext&) -> std::unique_ptr<smtp::SmtpClient> {
      if (script_.mode == Server::kRefusesConnection) {
        throw smtp::SmtpError(smtp::FailureKind::kConnectionRefused, "refused");
      }
      return std::make_unique<ScriptedClient>(script_);
    };
    return o;
  }

  // Each call opens a new mailer over the same archive, directory and clock, which is how tests
  // simulate a restart.
  std::shared_ptr<ArchiveMail> open() { return std::make_shared<ArchiveMail>(archive_, dir_, options()); }

  // The smallest change set that passes validation with enabled set: host, username, password,
  // sender and one recipient.
  static Json enable_changes() {
    return {{"enabled", true}, {"host", "smtp.example.test"}, {"username", "me"}, {"password", "secret"},
            {"from_address", "me@example.test"}, {"recipients", {"op@example.test"}}};
  }

  Json outbox() { return parse_strict(read_all(dir_ / MAIL_OUTBOX_FILE)); }

  // One batch holding one message from agent-a to the user; ids grow by one per call, so each
  // message text is distinct.
  std::string user_batch() { return archive_->add({{++next_id_, "agent-a", "user", "hello " + std::to_string(next_id_)}}); }

  TestTempFolder temp_{"archive-mail"};
  fs::path dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeArchive> archive_ = std::make_shared<FakeArchive>();
  SmtpScript script_;
  std::int64_t next_id_ = 0;
};

// Enabling takes the existing archive as a baseline: after_sequence becomes 1, so the first batch
// is never mailed. The first digest is due exactly one day after enabling; one second earlier
// nothing goes out.
TEST_F(ArchiveMailTest, FirstDigestComes24HoursAfterEnablingAndSkipsExistingArchives) {
  const std::string old_batch = user_batch();
  auto mail = open();
  mail->settings_update(enable_changes());
  EXPECT_EQ(outbox()["after_sequence"], 1);
  const std::string new_batch = user_batch();
  EXPECT_EQ(mail->run_once(), 0);
  clock_->advance(MAIL_DAILY_INTERVAL - 1);
  EXPECT_EQ(mail->run_once(), 0);
  clock_->advance(1);
  EXPECT_EQ(mail->run_once(), 1);
  ASSERT_EQ(script_.sent.size(), 1u);
  const Json box = outbox();
  EXPECT_FALSE(box["batches"].contains(old_batch));
  EXPECT_EQ(box["batches"][new_batch]["status"], "sent");
  EXPECT_EQ(box["batches"][new_batch]["automatic_retry"], false);

  // The next digest waits a full day after the last attempt.
  user_batch();
  // One hour after the first send a new batch exists, but the next digest must wait a full day
  // from the last attempt.
  clock_->advance(3600);
  EXPECT_EQ(mail->run_once(), 0);
  // Now the clock stands at one day plus one hour after the first send, so the second digest goes
  // out.
  clock_->advance(MAIL_DAILY_INTERVAL);
  EXPECT_EQ(mail->run_once(), 1);
  EXPECT_EQ(script_.sent.size(), 2u);
  EXPECT_EQ(mail->status()["data_attempt_count"], 2);
  // Nothing new: nothing sent.
  clock_->advance(MAIL_DAILY_INTERVAL);
  EXPECT_EQ(mail->run_once(), 0);
}

// Rewrites the outbox by hand so that next_due_at has passed but the last data attempt was only an
// hour ago. The one-day gap since the last attempt wins over the due time.
TEST_F(ArchiveMailTest, AttemptWithinADayOfTheLastIsDeferredEvenWhenDue) {
  auto mail = open();
  mail->settings_update(enable_changes());
  // Releases the first mailer before the outbox is edited and reopened, so only the second one
  // reads the edited file.
  mail.reset();
  Json box = outbox();
  box["next_due_at"] = clock_->now() - 10;  // due, but data went out an hour ago
  box["last_data_attempt_at"] = clock_->now() - 3600;
  atomic_write(dir_ / MAIL_OUTBOX_FILE, compact_json(box));
  mail = open();
  user_batch();
  EXPECT_EQ(mail->run_once(), 0);
  EXPECT_TRUE(script_.sent.empty());
  // After 86400 - 3600 more seconds exactly one day has passed since the recorded attempt, and the
  // send happens.
  clock_->advance(MAIL_DAILY_INTERVAL - 3600);
  EXPECT_EQ(mail->run_once(), 1);
  EXPECT_EQ(script_.sent.size(), 1u);
}

// Changing the recipients while the SMTP connection is being opened must stop the send. Nothing is
// marked for the batch, and the prepared digest is cleared, so the batch stays open for a later
// digest.
TEST_F(ArchiveMailTest, SettingsChangedDuringTheConnectionDefersTheSend) {
  auto mail = open();
  mail->settings_update(enable_changes());
  const std::string batch = user_batch();
  ArchiveMailOptions o = options();
  auto inner = o.smtp_factory;
  // The lambda captures `mail` by reference, so it calls settings_update on the new mailer built
  // below, on the same thread as its running step.
  o.smtp_factory = [&](const MailDeliverySettings& s, const smtp::TlsContext& tls) {
    mail->settings_update({{"recipients", {"other@example.test"}}});
    return inner(s, tls);
  };
  mail = std::make_shared<ArchiveMail>(archive_, dir_, o);
  clock_->advance(MAIL_DAILY_INTERVAL);
  EXPECT_EQ(mail->run_once(), 0);
  EXPECT_TRUE(script_.sent.empty());
  EXPECT_FALSE(outbox()["batches"].contains(batch));
  EXPECT_TRUE(outbox()["prepared_digest"].is_null());
}

// A batch whose messages pass only between agents holds nothing visible to the user. It is
// recorded as skipped_private without a data attempt, and no mail is sent.
TEST_F(ArchiveMailTest, AgentOnlyBatchesAreSkippedWithoutAMail) {
  auto mail = open();
  mail->settings_update(enable_changes());
  const std::string private_batch = archive_->add({{1, "agent-a", "agent-b", "between agents"}});
  clock_->advance(MAIL_DAILY_INTERVAL);
  EXPECT_EQ(mail->run_once(), 0);
  EXPECT_TRUE(script_.sent.empty());
  EXPECT_EQ(outbox()["batches"][private_batch]["status"], "skipped_private");
  EXPECT_EQ(mail->status()["counts"]["skipped_private"], 1);
  EXPECT_EQ(mail->status()["data_attempt_count"], 0);
}

// Each refused connection counts one transient failure and postpones the retry by a day. Retrying
// stays automatic for failures 1 to 6; after the seventh the mailer waits for a configuration
// change.
TEST_F(ArchiveMailTest, TransientPreSendFailuresRetryDailyUntilTheSeventhInARow) {
  auto mail = open();
  mail->settings_update(enable_changes());
  const std::string batch = user_batch();
  script_.mode = Server::kRefusesConnection;
  clock_->advance(MAIL_DAILY_INTERVAL);
  for (int failure = 1; failure <= MAIL_PRE_SEND_RETRY_LIMIT; ++failure) {
    EXPECT_EQ(mail->run_once(), 1) << failure;
    // A second step right after the failure must not retry, because a day has not yet passed.
    EXPECT_EQ(mail->run_once(), 0) << "no retry before a day has passed";
    const Json status = mail->status();
    EXPECT_EQ(status["pause_reason_code"], "MAIL_CONNECTION_FAILED");
    EXPECT_EQ(status["consecutive_transient_failures"], failure);
    EXPECT_EQ(status["pre_send_auto_retry"], failure < MAIL_PRE_SEND_RETRY_LIMIT);
    clock_->advance(MAIL_DAILY_INTERVAL);
  }
  // One day after the seventh failure the step does nothing, and status reports the wait for a
  // configuration change.
  EXPECT_EQ(mail->run_once(), 0);
  EXPECT_EQ(mail->status()["retry_after_configuration_change"], true);
  EXPECT_EQ(outbox()["pre_send_failure_count"], 7);
  // Connection failures happen before the data stage, so the batch never gets an outbox entry and
  // can still be mailed later.
  EXPECT_FALSE(outbox()["batches"].contains(batch)) << "nothing settles before the data stage";

  // A changed configuration clears the pause; the same batch is offered again.
  script_.mode = Server::kAccepts;
  // Changing only the port clears the counter and the pause, and the next step sends at once
  // without waiting another day.
  mail->settings_update({{"port", 587}});
  EXPECT_EQ(mail->status()["consecutive_transient_failures"], 0);
  EXPECT_EQ(mail->run_once(), 1);
  EXPECT_EQ(outbox()["batches"][batch]["status"], "sent");
}

// A refused login is not retryable: the pause has no retry time, and even ten days later no step
// tries again.
TEST_F(ArchiveMailTest, AuthenticationFailurePausesUntilTheConfigurationChanges) {
  auto mail = open();
  mail->settings_update(enable_changes());
  user_batch();
  script_.mode = Server::kRefusesLogin;
  clock_->advance(MAIL_DAILY_INTERVAL);
  EXPECT_EQ(mail->run_once(), 1);
  Json pause = outbox()["paused_pre_send"];
  EXPECT_EQ(pause["error_code"], "MAIL_AUTH_FAILED");
  EXPECT_EQ(pause["retryable"], false);
  EXPECT_TRUE(pause["retry_not_before"].is_null());
  clock_->advance(10 * MAIL_DAILY_INTERVAL);
  EXPECT_EQ(mail->run_once(), 0);
  EXPECT_EQ(mail->status()["retry_after_configuration_change"], true);
}

// The outbox captured inside send holds the batch as "attempting". Writing that file back, as a
// crash mid-send would leave it, makes the next mailer mark the batch uncertain with
// MAIL_INTERRUPTED instead of sending it again.
TEST_F(ArchiveMailTest, RestartDuringAttemptLeavesTheBatchUncertainAndNeverMailedAgain) {
  std::string during;
  std::string batch;
  {
    auto mail = open();
    mail->settings_update(enable_changes());
    batch = user_batch();
    // Copies the outbox file at the moment the message goes out, before the mailer records the
    // result.
    script_.during_send = [&] { during = read_all(dir_ / MAIL_OUTBOX_FILE); };
    clock_->advance(MAIL_DAILY_INTERVAL);
    EXPECT_EQ(mail->run_once(), 1);
    script_.during_send = nullptr;
  }
  EXPECT_EQ(parse_strict(during)["batches"][batch]["status"], "attempting");
  atomic_write(dir_ / MAIL_OUTBOX_FILE, during);  // as a crash mid-send leaves it
  script_.sent.clear();
  auto again = open();
  const Json entry = outbox()["batches"][batch];
  EXPECT_EQ(entry["status"], "uncertain");
  EXPECT_EQ(entry["error_code"], "MAIL_INTERRUPTED");
  // Two days later a step still sends nothing, because uncertain batches are never offered again.
  clock_->advance(2 * MAIL_DAILY_INTERVAL);
  EXPECT_EQ(again->run_once(), 0);
  EXPECT_TRUE(script_.sent.empty());
}

// A prepared_digest left in the outbox at start means a preparation that never finished. The
// mailer clears it and pauses with MAIL_PREPARATION_INTERRUPTED, so even a due new batch is not
// sent.
TEST_F(ArchiveMailTest, PreparedDigestFoundAtStartBecomesAPause) {
  auto mail = open();
  mail->settings_update(enable_changes());
  Json box = outbox();
  // The record needs all four members and the current configuration key to pass the load checks;
  // an empty record is refused as invalid storage, as the storage test shows.
  box["prepared_digest"] = {{"digest_id", std::string(64, 'a')}, {"through_sequence", 0},
                            {"at", "2026-01-01T00:00:00Z"}, {"config_key", mail_config_key(mail->settings())}};
  atomic_write(dir_ / MAIL_OUTBOX_FILE, compact_json(box));
  mail.reset();
  auto again = open();
  const Json after = outbox();
  EXPECT_TRUE(after["prepared_digest"].is_null());
  EXPECT_EQ(after["paused_pre_send"]["error_code"], "MAIL_PREPARATION_INTERRUPTED");
  user_batch();
  clock_->advance(MAIL_DAILY_INTERVAL);
  EXPECT_EQ(again->run_once(), 0);
}

// The outbox write that settles the batch fails after the data went out. The step raises
// MAIL_STORAGE_FAILED, status still shows the batch as uncertain from memory, and once the folder
// is removed the pending state is written without a second send.
TEST_F(ArchiveMailTest, OutboxWriteFailureAfterASendIsHeldAsUncertain) {
  auto mail = open();
  mail->settings_update(enable_changes());
  const std::string batch = user_batch();
  const fs::path target = dir_ / MAIL_OUTBOX_FILE;
  // A folder in the outbox's place makes the settling write fail after the data went out.
  script_.during_send = [&] {
    fs::remove(target);
    fs::create_directory(target);
  };
  clock_->advance(MAIL_DAILY_INTERVAL);
  try {
    mail->run_once();
    FAIL() << "the write failure must be raised";
  } catch (const ArchiveMailError& e) {
    EXPECT_EQ(e.code(), "MAIL_STORAGE_FAILED");
  }
  const Json shown = mail->status()["last_deliveries"][0];
  EXPECT_EQ(shown["batch_id"], batch);
  EXPECT_EQ(shown["status"], "uncertain");
  EXPECT_EQ(shown["error_code"], "MAIL_RESULT_NOT_SAVED");
  EXPECT_EQ(shown["manual_review_required"], true);

  script_.during_send = nullptr;
  fs::remove(target);
  // The next step first writes the held outbox state; the saved entry keeps MAIL_RESULT_NOT_SAVED,
  // and the count of sent messages stays 1.
  clock_->advance(2 * MAIL_DAILY_INTERVAL);
  EXPECT_EQ(mail->run_once(), 0);
  EXPECT_EQ(outbox()["batches"][batch]["error_code"], "MAIL_RESULT_NOT_SAVED");
  EXPECT_EQ(script_.sent.size(), 1u);
}

// Twenty agent senders plus the user make 21 senders, one more than the list holds. The expected
// line counts the 22 messages as visible and 20 as unread, leaving out the user's own message and
// the one marked read.
TEST_F(ArchiveMailTest, DigestOfTwentyOneSendersListsTwentyThenTheOneMore) {
  std::vector<FakeMessage> messages;
  // The double space in "agent  101" and the single space in message 22's sender are counted
  // together as "agent 101 2", so runs of whitespace in sender names collapse.
  for (int i = 1; i <= 20; ++i) messages.push_back({i, "agent  " + std::to_string(100 + i), "user", "line\nsecond"});
  messages.push_back({21, "user", "agent 101", "  mine  "});
  messages.push_back({22, "agent 101", "user", "read", true});
  const std::string id = archive_->add(messages);
  auto mail = open();
  // Digests are built directly from the batch metadata, without settings or an enabled mailer.
  const MailDigest digest = mail->build_digest(archive_->archive_batches(500, 0));
  ASSERT_TRUE(digest.body);
  EXPECT_EQ(digest.digest_id, sha256_hex(id));
  std::vector<std::string> lines;
  std::string line;
  // Splits the body on '\n' and adds a final newline, so the last line is kept even without a
  // trailing one.
  for (char c : *digest.body + "\n") {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[0], "Talvex 일일 대화 보관 요약");
  EXPECT_EQ(lines[3], "사용자에게 보이는 메시지: 22개");
  EXPECT_EQ(lines[4], "사용자 미확인 메시지: 20개");
  EXPECT_EQ(lines[5], "사용자에게 보이는 보관 묶음: 1개");
  EXPECT_EQ(lines[6].rfind("발신자별: agent 101 2개, agent 102 1개", 0), 0u) << lines[6];
  EXPECT_EQ(lines[7], "추가 발신자 1명은 로컬 보관함에서 확인하세요.");
  EXPECT_EQ(lines[9], "최근 메시지 첫 줄 (각 80자, 최대 20개)");
  EXPECT_EQ(lines[10].rfind("#3 · ", 0), 0u) << "the 20 newest, ascending";
  EXPECT_NE(lines[10].find("agent 103: line"), std::string::npos) << lines[10];
  EXPECT_NE(lines[28].find("user: mine"), std::string::npos) << lines[28];
  // The digest names the local backup file under the data directory's chat-archives folder, using
  // the batch's backup_filename.
  EXPECT_EQ(lines[32], (dir_ / "chat-archives" / (id + ".jsonl")).string());
  EXPECT_EQ(lines[34], "크기: 1234 bytes");
  EXPECT_EQ(lines.back(), "이 메일은 보관 안내이며 AI 작업의 승인이나 완료 확인이 아닙니다.");
}

// A string that names no batch is refused, and null with an empty archive gives MAIL_NO_ARCHIVE.
// With one batch, null selects that batch, and the preview file's hash matches the reported
// sha256.
TEST_F(ArchiveMailTest, PreviewWritesTheMessageAndLeavesTheOutboxAlone) {
  auto mail = open();
  EXPECT_THROW(mail->preview(Json("nope")), ArchiveMailError);
  try {
    mail->preview(nullptr);
    FAIL();
  } catch (const ArchiveMailError& e) {
    EXPECT_EQ(e.code(), "MAIL_NO_ARCHIVE");
  }
  const std::string id = user_batch();
  const Json result = mail->preview(nullptr);
  const std::string bytes = read_all(dir_ / MAIL_PREVIEW_FILE);
  EXPECT_EQ(result["sha256"], sha256_hex(bytes));
  EXPECT_EQ(result["batch_id"], id);
  EXPECT_EQ(result["sent"], false);
  // The message uses CRLF line endings, and preview never creates the outbox.
  EXPECT_NE(bytes.find("\r\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / MAIL_OUTBOX_FILE));
}

// Header names in order, and the lines of one header unfolded, from the raw message bytes.
std::vector<std::pair<std::string, std::string>> raw_headers(const std::string& message) {
  // Keeps the header block through the CRLF that ends its last header. Lines starting with a space
  // or tab are appended to the previous header with their CRLF, so the second value is the
  // header's full raw text.
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string block = message.substr(0, message.find("\r\n\r\n") + 2);
  for (std::size_t start = 0, end; (end = block.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = block.substr(start, end - start);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
      headers.back().second += "\r\n" + line;
    } else {
      headers.emplace_back(line.substr(0, line.find(':')), line);
    }
  }
  return headers;
}

// The sent mail and the preview carry the same seven headers in the same order. Message-ID carries
// the SHA-256 of the batch id as plain ASCII, and From and To are not encoded.
TEST_F(ArchiveMailTest, DigestHeadersGoSubjectFromToMessageIdWithTheIdUnencoded) {
  auto mail = open();
  mail->settings_update(enable_changes());
  const std::string batch = user_batch();
  clock_->advance(MAIL_DAILY_INTERVAL);
  ASSERT_EQ(mail->run_once(), 1);
  ASSERT_EQ(script_.sent.size(), 1u);
  mail->preview(nullptr);
  const std::string id_line = "Message-ID: <talvex-digest-" + sha256_hex(batch) + "@talvex.localdomain>";
  // Previewing after the send selects the same batch, so both messages must carry the same
  // Message-ID.
  for (const std::string& message : {script_.sent[0], read_all(dir_ / MAIL_PREVIEW_FILE)}) {
    const auto headers = raw_headers(message);
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Subject", "From", "To", "Message-ID", "MIME-Version",
                                               "Content-Type", "Content-Transfer-Encoding"}));
    ASSERT_EQ(headers.size(), 7u);
    EXPECT_EQ(headers[1].second, "From: me@example.test");
    EXPECT_EQ(headers[2].second, "To: op@example.test");
    EXPECT_EQ(headers[3].second, id_line);
  }
}

// The password is kept only as base64 of its sealed form, never as plain text. Resubmitting the
// same password keeps the ciphertext and the configuration key. Changing the host clears the
// password and turns mailing off.
TEST_F(ArchiveMailTest, SettingsChangesKeepTheirCredentialRules) {
  auto mail = open();
  Json pub = mail->settings_update(enable_changes());
  EXPECT_EQ(pub["password_configured"], true);
  EXPECT_FALSE(pub.contains("password_ciphertext"));
  const Json stored = parse_strict(read_all(dir_ / MAIL_SETTINGS_FILE));
  EXPECT_EQ(stored["password_ciphertext"], base64_encode("sealed:secret"));
  EXPECT_EQ(read_all(dir_ / MAIL_SETTINGS_FILE).find("\"secret\""), std::string::npos);

  // The same password again keeps the ciphertext, so the configuration key stays.
  const std::string key = mail_config_key(mail->settings());
  mail->settings_update({{"password", "secret"}});
  EXPECT_EQ(mail_config_key(mail->settings()), key);

  pub = mail->settings_update({{"host", "other.example.test"}});
  EXPECT_EQ(pub["password_configured"], false);
  EXPECT_EQ(pub["enabled"], false);

  struct Case {
    Json changes;
    const char* message;
  };
  // Each refused change leaves the settings file byte for byte as it was. The last case fails
  // because the host change above cleared the password, so enabling has no credential.
  const std::vector<Case> refused = {
      {Json::object(), "Unsupported mail settings fields."},
      {{{"password_ciphertext", "AA=="}}, "Unsupported mail settings fields."},
      {{{"colour", 1}}, "Unsupported mail settings fields."},
      {{{"password", 5}}, "Mail password must be a string of at most 2048 characters."},
      {{{"port", 0}}, "Check mail host, TLS, port, sender and up to five recipient addresses."},
      {{{"tls", "none"}}, "Check mail host, TLS, port, sender and up to five recipient addresses."},
      {{{"host", "bad host"}}, "Check mail host, TLS, port, sender and up to five recipient addresses."},
      {{{"recipients", {"a@x.test", "A@X.test"}}}, "Check mail host, TLS, port, sender and up to five recipient addresses."},
      {{{"from_address", "no-at-sign"}}, "Check mail host, TLS, port, sender and up to five recipient addresses."},
      {{{"enabled", true}}, "Check mail host, TLS, port, sender and up to five recipient addresses."},
  };
  const std::string before = read_all(dir_ / MAIL_SETTINGS_FILE);
  for (const auto& c : refused) {
    try {
      mail->settings_update(c.changes);
      ADD_FAILURE() << c.changes.dump();
    } catch (const ArchiveMailError& e) {
      EXPECT_EQ(e.code(), "MAIL_INVALID_ARGUMENT") << c.changes.dump();
      EXPECT_EQ(e.message(), c.message) << c.changes.dump();
    }
  }
  EXPECT_EQ(read_all(dir_ / MAIL_SETTINGS_FILE), before);
}

// Every case gets its own folder with one unsafe or malformed file. Opening a mailer there must
// throw MAIL_STORAGE_INVALID with the case's message and must not change any file.
TEST_F(ArchiveMailTest, UnsafeOrBrokenStorageStopsTheMailerAndIsLeftUntouched) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"linked settings",
       [](const fs::path& d) {
         atomic_write(d / "elsewhere.json", "{}");
         fs::create_symlink(d / "elsewhere.json", d / MAIL_SETTINGS_FILE);
       },
       "Mail storage cannot be a link or reparse point."},
      {"oversized outbox",
       [](const fs::path& d) { atomic_write(d / MAIL_OUTBOX_FILE, std::string(MAIL_OUTBOX_MAX_BYTES + 1, ' ')); },
       "Mail settings or delivery state could not be read safely."},
      {"not JSON", [](const fs::path& d) { atomic_write(d / MAIL_SETTINGS_FILE, "{not json"); },
       "Mail settings or delivery state could not be read safely."},
      {"bad entry",
       [](const fs::path& d) {
         atomic_write(d / MAIL_OUTBOX_FILE, R"({"version":1,"after_sequence":0,"batches":{"x":{}}})");
       },
       "Mail delivery state is invalid; automatic sending stopped."},
      {"float version", [](const fs::path& d) { atomic_write(d / MAIL_OUTBOX_FILE, R"({"version":1.0})"); },
       "Mail delivery state is invalid; automatic sending stopped."},
      {"bad timing", [](const fs::path& d) { atomic_write(d / MAIL_OUTBOX_FILE, R"({"version":1,"next_due_at":-1})"); },
       "Mail delivery timing is invalid; automatic sending stopped."},
      {"bad preparation",
       [](const fs::path& d) { atomic_write(d / MAIL_OUTBOX_FILE, R"({"version":1,"prepared_digest":{}})"); },
       "Mail preparation state is invalid; automatic sending stopped."},
      {"bad retry",
       [](const fs::path& d) {
         // Eight consecutive failures exceed the limit of seven, so the stored retry state cannot
         // be valid.
         atomic_write(d / MAIL_OUTBOX_FILE, R"({"version":1,"consecutive_transient_failures":8})");
       },
       "Mail retry timing is invalid; automatic sending stopped."},
  };
  for (const auto& c : cases) {
    const fs::path d = dir_ / c.name;
    fs::create_directories(d);
    c.make(d);
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(d)) before[e.path().filename()] = read_all(e.path());
    try {
      ArchiveMail mail(archive_, d, options());
      ADD_FAILURE() << c.name;
    } catch (const ArchiveMailError& e) {
      EXPECT_EQ(e.code(), "MAIL_STORAGE_INVALID") << c.name;
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(d)) after[e.path().filename()] = read_all(e.path());
    EXPECT_EQ(before, after) << c.name;
  }
}

// Settings and outbox files are readable and writable only by their owner, and no temporary file
// named with ".tmp-" is left after the writes.
TEST_F(ArchiveMailTest, WritesAreOwnerOnlyAndLeaveNoTemporaries) {
  auto mail = open();
  mail->settings_update(enable_changes());
  for (const char* name : {MAIL_SETTINGS_FILE, MAIL_OUTBOX_FILE}) {
    EXPECT_EQ(fs::status(dir_ / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
  }
}

// A step that throws is recorded as MAIL_WORKER_FAILED instead of stopping the worker. The factory
// below then holds the next step inside the connection, so close can only time out; a worker
// period of 0 is refused by the constructor.
TEST_F(ArchiveMailTest, WorkerRecordsFailuresAndCloseWaitsOnlyItsTimeLimit) {
  ArchiveMailOptions o = options();
  o.worker_period = 0.01;
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool entered = false, released = false;
  auto inner = o.smtp_factory;
  // Blocks the worker inside the connection until the test releases it, and reports when a step
  // has entered.
  o.smtp_factory = [&](const MailDeliverySettings& s, const smtp::TlsContext& tls) {
    std::unique_lock lock(gate_mutex);
    entered = true;
    gate.notify_all();
    gate.wait(lock, [&] { return released; });
    return inner(s, tls);
  };
  auto mail = std::make_shared<ArchiveMail>(archive_, dir_, o);
  mail->settings_update(enable_changes());
  user_batch();
  clock_->advance(MAIL_DAILY_INTERVAL);

  // A step that fails leaves only the worker error.
  archive_->fail_reads = true;
  mail->start();
  // Polls for at most about 2.5 seconds (500 checks, 5 ms apart) for the worker to record its
  // failure.
  for (int i = 0; i < 500 && mail->status()["worker_error"].is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(mail->status()["worker_error"], "MAIL_WORKER_FAILED");
  archive_->fail_reads = false;

  // A step stuck in the SMTP connection: close gives up after its limit.
  {
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return entered; });
  }
  // The worker is stuck in the factory, so close returns false once its 0.05-second limit passes,
  // without waiting for the step.
  EXPECT_FALSE(mail->close(0.05));
  {
    std::lock_guard lock(gate_mutex);
    released = true;
  }
  gate.notify_all();
  // Destroying the mailer waits for the released step. The stop that is already requested makes
  // that step defer its send, so nothing is sent.
  mail.reset();  // waits for the step, which the stop then defers
  EXPECT_TRUE(script_.sent.empty());
  EXPECT_THROW(ArchiveMail(archive_, dir_, [&] {
                 ArchiveMailOptions bad = options();
                 bad.worker_period = 0;
                 return bad;
               }()),
               std::invalid_argument);
}

}  // namespace
}  // namespace talvex::collaboration
