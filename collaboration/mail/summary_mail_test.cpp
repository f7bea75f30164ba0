/*
 * Tests SummaryMail by wiring it to an ArchiveMail mailer, a recording SMTP client and a fake
 * in-memory summary listing, then checking what was mailed, the outbox rows and the reported
 * status. The fixture's SMTP factory can refuse to connect or run a hook just before connecting,
 * so a test can change configuration in the middle of a delivery. Tests open the SQLite database
 * directly to read outbox status and the room generation, or to plant rows. A standalone test
 * checks summary_notice's header order and its decoded body.
 */
#include "collaboration/mail/summary_mail.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "common/crypto.h"
#include "common/test_temp_folder.h"

namespace talvex::collaboration {
namespace {

namespace fs = std::filesystem;

// A chat store that does nothing; archive_batches returns an empty array, so the mailer never sees
// chat archives.
class NullChat : public ChatStoreComponent {
 public:
  void wake_waiters() override {}
  void close() override {}
  Json archive_batches(std::int64_t, std::int64_t) override { return Json::array(); }
};

// The library's summary listing as "user" sees it: the cursor also passes hidden summaries.
class FakeSummaries {
 public:
  struct Entry {
    Json record;
    bool visible = true;
  };

  // Sequences come from one counter shared by all rooms, so room-b's numbers continue after
  // room-a's. The id is "s" followed by the sequence. An entry saved with visible false still
  // occupies its sequence, but list never returns it.
  std::string save(const std::string& room, bool visible = true) {
    const std::int64_t sequence = ++sequence_;
    const std::string id = "s" + std::to_string(sequence);
    rooms_[room].push_back(
        {{{"id", id}, {"sequence", sequence}, {"author", "agent-a"}, {"created_at", "2026-12-01T10:00:00Z"},
          {"source_status", "current"}, {"sources", {{{"source_message_id", 7}, {"revision", 2}}}},
          {"text", "요약 " + std::to_string(sequence)}, {"decisions", Json::array()}, {"open_tasks", Json::array()}},
         visible});
    return id;
  }

  // Walks the room's entries with a sequence above after, in save order. The page limit counts
  // only visible entries, while the cursor also moves past hidden ones. Example: with s1 hidden
  // and s2, s3, s4 visible, after 0 and limit 2, s1 is skipped but moves the cursor to 1. s2 and
  // s3 are listed and the cursor becomes 3. s4 then finds the page full, so the result is
  // next_after_sequence 3 with has_more true.
  Json list(const Json& room_id, std::int64_t after, std::int64_t limit) {
    ++calls;
    // A non-string id gives invalid_argument; an unknown room gives a 404 coded error, which
    // configure passes on for "room-missing".
    if (!room_id.is_string()) throw CodedError("invalid_argument", "room_id must be a room id.");
    auto it = rooms_.find(room_id.get<std::string>());
    if (it == rooms_.end()) throw CodedError("LIBRARY_ROOM_NOT_FOUND", "Room was not found.", 404);
    Json summaries = Json::array();
    std::int64_t cursor = after;
    bool has_more = false;
    for (const Entry& e : it->second) {
      const std::int64_t sequence = e.record["sequence"].get<std::int64_t>();
      if (sequence <= after) continue;
      if (static_cast<std::int64_t>(summaries.size()) == limit) {
        has_more = true;
        break;
      }
      cursor = sequence;
      if (e.visible) summaries.push_back(e.record);
    }
    return {{"summaries", summaries}, {"next_after_sequence", cursor}, {"has_more", has_more}};
  }

  // Creates an empty entry list so that list finds the room instead of throwing not found.
  void add_room(const std::string& room) { rooms_[room]; }
  // Requires at least one saved entry in the room; the reference stays usable until the next save
  // to that room.
  Entry& last(const std::string& room) { return rooms_[room].back(); }
  // Counts every list call, including the ones that throw.
  int calls = 0;

 private:
  std::int64_t sequence_ = 0;
  std::map<std::string, std::vector<Entry>> rooms_;
};

// Chooses what the fixture's SMTP factory does on each connection attempt.
enum class Server { kAccepts, kRefusesConnection };

// Appends every message to the fixture's sent vector and answers 250 for every recipient, so each
// delivery counts as sent.
class RecordingClient : public smtp::SmtpClient {
 public:
  explicit RecordingClient(std::vector<std::string>& sent) : sent_(sent) {}
  void ehlo() override {}
  void starttls() override {}
  void login(const std::string&, const std::string&) override {}
  std::vector<smtp::RecipientReply> send(const std::string&, const std::vector<std::string>& recipients,
                                         std::string_view message) override {
    sent_.emplace_back(message);
    std::vector<smtp::RecipientReply> replies;
    for (const auto& r : recipients) replies.push_back({r, {250, {"ok"}}});
    return replies;
  }
  void close() noexcept override {}

 private:
  std::vector<std::string>& sent_;
};

// The notice body, decoded from its Base64 part.
std::string body_of(const std::string& message) {
  // Headers end at the first blank line; everything after it is taken as Base64 text, and its line
  // breaks are dropped before decoding.
  const std::size_t split = message.find("\r\n\r\n");
  std::string encoded;
  for (char c : message.substr(split + 4)) {
    if (c != '\r' && c != '\n') encoded += c;
  }
  // A failed decode yields a marker text, so a comparison against the expected body fails and
  // shows it.
  std::string body = base64_decode(encoded).value_or("<not base64>");
  // Erases the CR of each CRLF, leaving LF. The search resumes at the same position because the
  // erase shifts the rest left, so "a\r\nb\r\n" becomes "a\nb\n".
  for (std::size_t at = body.find("\r\n"); at != std::string::npos; at = body.find("\r\n", at)) body.erase(at, 1);
  return body;
}

// Everything before the first blank line; the whole message if there is none.
std::string header_block(const std::string& message) { return message.substr(0, message.find("\r\n\r\n")); }

class SummaryMailTest : public ::testing::Test {
 protected:
  // Builds a fresh mailer per test on a manual clock. It stores its data under the temporary
  // folder's "data" directory, which SummaryMail's folder also uses.
  void SetUp() override {
    ArchiveMailOptions o;
    o.clock = clock_;
    o.seal = [](std::string_view plain) { return "sealed:" + std::string(plain); };
    // Removes the 7 characters of "sealed:", exactly undoing the seal lambda.
    o.unseal = [](std::string_view sealed) { return std::string(sealed.substr(7)); };
    // The hook runs before the refusal check, so a test can change settings at the moment a
    // delivery is about to connect, whether or not the connection then succeeds.
    o.smtp_factory = [this](const MailDeliverySettings&, const smtp::TlsContext&) -> std::unique_ptr<smtp::SmtpClient> {
      if (before_connect) before_connect();
      if (server == Server::kRefusesConnection) throw smtp::SmtpError(smtp::FailureKind::kConnectionRefused, "refused");
      return std::make_unique<RecordingClient>(sent);
    };
    mailer_ = std::make_shared<ArchiveMail>(std::make_shared<NullChat>(), temp_.path() / "data", o);
    library_.add_room("room-a");
    library_.add_room("room-b");
  }

  // Defaults to one recipient; passing two lets a test show that mailing pauses.
  void enable_mail(Json recipients = Json::array({"op@example.test"})) {
    mailer_->settings_update({{"enabled", true}, {"host", "smtp.example.test"}, {"username", "me"},
                              {"password", "secret"}, {"from_address", "me@example.test"},
                              {"recipients", std::move(recipients)}});
  }

  // The listing lambda forwards to library_, so summaries saved after opening are visible to later
  // configure and tick calls. Passing nullptr opens SummaryMail without a mailer.
  std::unique_ptr<SummaryMail> open(std::shared_ptr<ArchiveMail> mailer) {
    return std::make_unique<SummaryMail>(
        folder(), [this](const Json& room, std::int64_t after, std::int64_t limit) { return library_.list(room, after, limit); },
        std::move(mailer), clock_);
  }
  std::unique_ptr<SummaryMail> open() { return open(mailer_); }

  fs::path folder() const { return temp_.path() / "data" / SUMMARY_MAIL_FOLDER; }

  std::unique_ptr<SqliteDatabase> database() {
    // Opens a second connection on the same file for direct reads and writes.
    return SqliteDatabase::open(folder() / SUMMARY_MAIL_DATABASE, {});
  }

  // Reports "none" when the summary never got an outbox row.
  std::string outbox_status(const std::string& id) {
    const auto row = database()->query_one("SELECT status FROM outbox WHERE id = ?", {id});
    return row ? row->text("status") : "none";
  }

  static Json configure_args(const std::string& room, bool enabled) { return {{"room_id", room}, {"enabled", enabled}}; }

  TestTempFolder temp_{"summary-mail"};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<ArchiveMail> mailer_;
  FakeSummaries library_;
  Server server = Server::kAccepts;
  std::vector<std::string> sent;
  std::function<void()> before_connect;
};

// Ten summaries saved before enabling become baseline 10 and are never mailed. Only the eleventh
// is mailed, once across two ticks, with its id in the Message-ID, after which the baseline reads
// 11.
TEST_F(SummaryMailTest, OnlySummariesSavedAfterEnablingAreMailedOnce) {
  enable_mail();
  for (int i = 0; i < 10; ++i) library_.save("room-a");
  auto mail = open();
  const Json status = mail->configure(configure_args("room-a", true));
  EXPECT_EQ(status["rooms"][0]["baseline"], 10);
  EXPECT_EQ(status["rooms"][0]["state"], "ready");
  mail->tick();
  EXPECT_TRUE(sent.empty());
  const std::string eleventh = library_.save("room-a");
  mail->tick();
  mail->tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("tvx-summary-" + eleventh + "@talvex.localdomain"), std::string::npos);
  EXPECT_EQ(outbox_status(eleventh), "sent");
  const Json after = mail->status(Json("room-a"));
  EXPECT_EQ(after["rooms"][0]["baseline"], 11);
  EXPECT_EQ(after["rooms"][0]["last_delivery"]["status"], "sent");
  EXPECT_EQ(parse_strict(after["rooms"][0]["last_delivery"]["outcome"].get<std::string>())["status"], "sent");
  EXPECT_EQ(after["automatic_retry"], false);
  EXPECT_EQ(after["transport_configured"], true);
}

// Three configure calls (enable, disable, enable) leave generation 3. Re-enabling moves the
// baseline past the summary saved while disabled, so the tick sends nothing.
TEST_F(SummaryMailTest, EveryConfigurationMovesTheBaselineAndRaisesTheGeneration) {
  enable_mail();
  auto mail = open();
  mail->configure(configure_args("room-a", true));
  library_.save("room-a");
  // Disabling and enabling again passes the summary saved in between.
  EXPECT_EQ(mail->configure(configure_args("room-a", false))["rooms"][0]["state"], "disabled");
  mail->configure(configure_args("room-a", true));
  mail->tick();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(database()->query_one("SELECT generation FROM rooms WHERE id = 'room-a'")->integer("generation"), 3);
}

// Null, an array, a missing or non-boolean enabled, and an unknown member all give the same code
// and message. A missing room passes the library's CodedError through, and no room row is left
// behind.
TEST_F(SummaryMailTest, ConfigureRefusesMisshapenArgumentsAndPassesLibraryRefusals) {
  auto mail = open();
  for (const Json& args : {Json(nullptr), Json::array(), Json{{"room_id", "room-a"}},
                           Json{{"room_id", "room-a"}, {"enabled", 1}},
                           Json{{"room_id", "room-a"}, {"enabled", true}, {"extra", 1}}}) {
    try {
      mail->configure(args);
      ADD_FAILURE() << args.dump();
    } catch (const SummaryMailError& e) {
      EXPECT_EQ(e.code(), "INVALID_ARGUMENT");
      EXPECT_EQ(e.message(), "Use room_id and enabled boolean.");
    }
  }
  EXPECT_THROW(mail->configure(configure_args("room-missing", true)), CodedError);
  EXPECT_TRUE(mail->status()["rooms"].empty());
}

// The fake's 51 * 200 = 10200 summaries are accepted as the baseline. One more summary makes the
// next configure fail with SUMMARY_HISTORY_LIMIT, which is what the test name calls going beyond
// fifty-one pages.
TEST_F(SummaryMailTest, HistoryBeyondFiftyOnePagesIsRefused) {
  auto mail = open();
  for (int i = 0; i < 51 * 200; ++i) library_.save("room-a");
  EXPECT_EQ(mail->configure(configure_args("room-a", true))["rooms"][0]["baseline"], 51 * 200);
  library_.save("room-a");
  try {
    mail->configure(configure_args("room-a", true));
    ADD_FAILURE();
  } catch (const SummaryMailError& e) {
    EXPECT_EQ(e.code(), "SUMMARY_HISTORY_LIMIT");
  }
}

// room-b is configured first. Its summary goes out on the first tick even though room-a's was
// saved earlier; each tick sends one mail, and the third tick finds nothing left.
TEST_F(SummaryMailTest, TwoRoomsGetOneMailPerTickInStorageOrder) {
  enable_mail();
  auto mail = open();
  mail->configure(configure_args("room-b", true));
  mail->configure(configure_args("room-a", true));
  const std::string in_a = library_.save("room-a");
  const std::string in_b = library_.save("room-b");
  mail->tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("tvx-summary-" + in_b + "@"), std::string::npos);
  mail->tick();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].find("tvx-summary-" + in_a + "@"), std::string::npos);
  mail->tick();
  EXPECT_EQ(sent.size(), 2u);
}

// With two recipients the summary stays pending with no outbox row and the room reports the
// one-recipient state. Once settings name a single recipient, the next tick sends it, so the pause
// loses nothing.
TEST_F(SummaryMailTest, TwoRecipientsOnlyPauseMailing) {
  enable_mail({"op@example.test", "other@example.test"});
  auto mail = open();
  mail->configure(configure_args("room-a", true));
  const std::string pending = library_.save("room-a");
  mail->tick();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(outbox_status(pending), "none");
  const Json status = mail->status();
  EXPECT_EQ(status["rooms"][0]["state"], "mail_not_configured_for_one_recipient");
  EXPECT_EQ(status["transport_configured"], false);
  mailer_->settings_update({{"recipients", {"op@example.test"}}});
  mail->tick();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(outbox_status(pending), "sent");
}

// Each case changes state from inside the connection hook. The pending summary ends as "deferred",
// and a later configure and tick still never send it.
TEST_F(SummaryMailTest, ChangesDuringTheConnectionDeferForGood) {
  struct Case {
    const char* name;
    std::function<void(SummaryMail&)> change;
  };
  const std::vector<Case> cases = {
      {"room disabled", [](SummaryMail& m) { m.configure(configure_args("room-a", false)); }},
      {"room reconfigured", [](SummaryMail& m) { m.configure(configure_args("room-a", true)); }},
      {"mail settings changed", [this](SummaryMail&) { mailer_->settings_update({{"from_address", "x@example.test"}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the folder gives each case a fresh database. library_ is kept, so sequences keep
    // rising across cases.
    fs::remove_all(folder());
    sent.clear();
    enable_mail();
    auto mail = open();
    mail->configure(configure_args("room-a", true));
    const std::string id = library_.save("room-a");
    bool changed = false;
    // The flag makes the change run on the first connection attempt only.
    before_connect = [&] {
      if (!changed) {
        changed = true;
        if (c.change) c.change(*mail);
      }
    };
    mail->tick();
    // Clears the hook, because it captures this iteration's mail and c.
    before_connect = nullptr;
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(outbox_status(id), "deferred");
    // Reconfiguring moves the baseline past the deferred summary, so this tick has nothing new to
    // send.
    mail->configure(configure_args("room-a", true));
    mail->tick();
    EXPECT_TRUE(sent.empty());
  }
}

// A refused connection leaves the outbox row at paused_pre_send with MAIL_CONNECTION_FAILED in its
// outcome. The second tick, with the server accepting, does not retry it.
TEST_F(SummaryMailTest, AConnectionFailureSettlesThePreSendPauseAndIsNotRetried) {
  enable_mail();
  server = Server::kRefusesConnection;
  auto mail = open();
  mail->configure(configure_args("room-a", true));
  const std::string id = library_.save("room-a");
  mail->tick();
  server = Server::kAccepts;
  mail->tick();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(outbox_status(id), "paused_pre_send");
  const Json last = mail->status()["rooms"][0]["last_delivery"];
  EXPECT_EQ(parse_strict(last["outcome"].get<std::string>())["error_code"], "MAIL_CONNECTION_FAILED");
}

TEST_F(SummaryMailTest, ARestartTurnsSendingIntoUncertainAndHiddenSummariesAreNeverMailed) {
  enable_mail();
  auto mail = open();
  mail->configure(configure_args("room-a", true));
  // Saved hidden: it advances the listing cursor but is never listed, so the tick sends nothing.
  library_.save("room-a", false);
  mail->tick();
  EXPECT_TRUE(sent.empty());
  // Closes SummaryMail before rows are planted directly in its database.
  mail.reset();
  auto db = database();
  db->run("INSERT INTO outbox (id, room_id, status, at, outcome) VALUES ('sx', 'room-a', 'sending', 1.0, NULL)");
  db->run("INSERT INTO outbox (id, room_id, status, at, outcome) VALUES ('sp', 'room-a', 'preparing', 2.0, NULL)");
  db.reset();
  // Reopening turns the planted 'sending' row into 'uncertain' and leaves 'preparing' as it was.
  mail = open();
  EXPECT_EQ(outbox_status("sx"), "uncertain");
  EXPECT_EQ(outbox_status("sp"), "preparing");
}

// A rooms table created without the generation column must still open. After one configure the
// column exists and reads 1.
TEST_F(SummaryMailTest, AnOlderTableGainsTheGenerationColumn) {
  fs::create_directories(folder());
  {
    auto db = database();
    db->exec("CREATE TABLE rooms (id TEXT PRIMARY KEY, enabled INTEGER, baseline INTEGER)");
    db->run("INSERT INTO rooms VALUES ('room-a', 1, 0)");
  }
  auto mail = open();
  mail->configure(configure_args("room-a", true));
  EXPECT_EQ(database()->query_one("SELECT generation FROM rooms")->integer("generation"), 1);
}

// With no mailer, ticks send nothing and the room reports the same state as an unsupported
// recipient list.
TEST_F(SummaryMailTest, WithoutAMailerNothingIsMailedAndMailIsUnavailable) {
  auto mail = open(nullptr);
  mail->configure(configure_args("room-a", true));
  library_.save("room-a");
  mail->tick();
  EXPECT_EQ(mail->status()["rooms"][0]["state"], "mail_not_configured_for_one_recipient");
  EXPECT_TRUE(sent.empty());
}

// Checks the header order: From first, then To, an encoded Subject, and a plain Message-ID last of
// the four. There must be no Date header.
TEST(SummaryNotice, HeadersInOrderAndTheBodyLines) {
  // A library summary id is a UUID: long enough to push the Message-ID line past 78 characters.
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const Json summary = {{"id", id}, {"sequence", 3}, {"author", "agent-a"}, {"created_at", "2026-12-01T10:00:00Z"},
                        {"source_status", "changed"},
                        {"sources", {{{"source_message_id", 7}, {"revision", 2}}, {{"source_message_id", 9}, {"revision", 0}}}},
                        {"text", "본문"}, {"decisions", {"결정 1", "결정 2"}}, {"open_tasks", {"할 일"}}};
  const Json settings = {{"from_address", "me@example.test"}, {"recipients", {"op@example.test"}}};
  const std::string message = summary_notice("room-a", summary, settings);
  const std::string headers = header_block(message);
  const std::size_t from = headers.find("From: me@example.test");
  const std::size_t to = headers.find("To: op@example.test");
  const std::size_t subject = headers.find("Subject: =?utf-8?b?");
  // The id on one line of its own, unencoded and unfolded, the last of the four.
  const std::string id_line = "\r\nMessage-ID: <tvx-summary-" + id + "@talvex.localdomain>\r\nMIME-Version: 1.0";
  // The leading CRLF in id_line makes sure Message-ID starts its own line, and the MIME-Version
  // tail shows that the line was not folded.
  const std::size_t id_at = (headers + "\r\n").find(id_line);
  ASSERT_NE(subject, std::string::npos) << headers;
  EXPECT_EQ(from, 0u) << headers;
  EXPECT_TRUE(from < to && to < subject && subject < id_at && id_at != std::string::npos) << headers;
  EXPECT_EQ(headers.find("Date:"), std::string::npos);
  // Fixed lead line, then room id, summary id, author and creation time, source status, and
  // sources written as #message-id r revision. Next comes the text between blank lines, the
  // labelled decision and task lists, and a fixed closing line.
  EXPECT_EQ(body_of(message),
            "라이브러리에 저장된 업무 요약입니다. 작업 승인이나 완료 보증이 아닙니다.\n"
            "방 ID: room-a\n"
            "요약 ID: 0f8fad5b-d9cb-469f-a165-70867728950e\n"
            "작성: agent-a · 2026-12-01T10:00:00Z\n"
            "원문 상태: changed\n"
            "근거: #7 r2, #9 r0\n"
            "\n본문\n\n"
            "결정 사항\n결정 1\n결정 2\n"
            "남은 작업\n할 일\n"
            "\n원문과 요약은 TVX AI 라이브러리에 보관되어 있습니다.");
}

}  // namespace
}  // namespace talvex::collaboration
