// Validators, schema and migrations, sending with the AI recipient snapshot, and the archive.
#include "service/chat/chat_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/crypto.h"
#include "common/sqlite.h"
#include "service/chat/chat_test_support.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using namespace chat_test;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "chat-store-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::unique_ptr<SqliteDatabase> open_raw(const fs::path& path) {
  SqliteDatabase::OpenOptions options;
  options.foreign_keys = true;
  return SqliteDatabase::open(path, options);
}

// Seeds `count` messages created at `created_at` directly into the database of a closed store.
void seed(const fs::path& db_path, int count, double created_at, const std::string& sender = "user",
          const std::string& recipient = "all") {
  auto db = open_raw(db_path);
  SqliteTransaction tx(*db);
  for (int i = 0; i < count; ++i) {
    db->run("INSERT INTO messages (sender_id, recipient, text, created_at) VALUES (?, ?, ?, ?)",
            {sender, recipient, "seeded " + std::to_string(i), created_at});
  }
  tx.commit();
}

std::int64_t count_rows(const fs::path& db_path, const std::string& table) {
  return open_raw(db_path)->query_one("SELECT COUNT(*) AS n FROM " + table)->integer("n");
}

const std::string kC = "cccccccccccccccccccccccccccccccc";

// ----- validators -------------------------------------------------------------------------

constexpr char kPlain[] = "Chat accepts 1 to 32000 characters of plain text.";
constexpr char kUnicode[] = "Chat text must contain valid Unicode.";
constexpr char kSensitiveMsg[] =
    "Credentials or encoded images are not accepted in chat. Remove them before sending.";

struct TextCase {
  const char* name;
  std::string text;
  std::string code;  // empty: accepted
  std::string message;
};

TEST(ValidateText, PlainTextRule) {
  const std::vector<TextCase> cases = {
      {"astral at limit", repeat("😀", 32000), "", ""},
      {"astral over limit", repeat("😀", 32001), "invalid_argument", kPlain},
      {"only spaces and line ends", "  \r\n \n\t", "invalid_argument", kPlain},
      {"empty", "", "invalid_argument", kPlain},
      {"ideographic space only", "\u3000", "invalid_argument", kPlain},
      {"tab and crlf", "a\tb\r\nc", "", ""},
      {"delete character", "a\x7f", "invalid_argument", kPlain},
      {"nul", std::string("a\0b", 3), "invalid_argument", kPlain},
      {"escape character", "a\x1b", "invalid_argument", kPlain},
      {"encoded surrogate", "a\xED\xA0\x80", "invalid_argument", kUnicode},
      {"stray byte", "a\xff", "invalid_argument", kUnicode},
      {"control wins over unicode", "\x01\xED\xA0\x80", "invalid_argument", kPlain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.code.empty()) {
      EXPECT_EQ(validate_text(Json(c.text)), c.text);
    } else {
      expect_chat_error([&] { validate_text(Json(c.text)); }, c.code, c.message);
    }
  }
  expect_chat_error([] { validate_text(Json(5)); }, "invalid_argument", kPlain);
  expect_chat_error([] { validate_text(Json(nullptr)); }, "invalid_argument", kPlain);
}

TEST(ValidateText, SensitivePatterns) {
  const std::string tok16 = "abcdefghij.-_~+/";
  const std::string tok15 = tok16.substr(0, 15);
  const std::string key20 = "abcdefghij_-KLMNOPQR";
  const std::string b64 = repeat("A", 40);
  const std::vector<std::pair<std::string, bool>> cases = {  // text, refused
      {"-----BEGIN PRIVATE KEY-----", true},
      {"x -----BEGIN RSA PRIVATE KEY-----", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
      {"-----BEGIN PUBLIC KEY-----", false},
      {"-----BEGIN CERTIFICATE-----", false},
      {"Bearer " + tok15, false},
      {"Bearer " + tok16, true},
      {"Authorization: Bearer\t" + tok16 + "xyz", true},
      {"bearer " + tok16, false},
      {"xBearer " + tok16, false},
      // Non-ASCII letters are word characters: no boundary between them and "Bearer".
      {"éBearer " + tok16, false},
      {"토큰Bearer " + tok16, false},
      {"토큰 Bearer " + tok16, true},
      {"(Bearer " + tok16 + ")", true},
      {"_Bearer " + tok16, false},
      {"٣Bearer " + tok16, false},  // Arabic-Indic digit is a word character too
      {"sk-" + key20, true},
      {"sk-proj-" + key20, true},
      {"sk-ant-" + key20, true},
      {"sk-" + key20.substr(0, 19), false},
      {"ask-" + key20, false},
      {"키sk-" + key20, false},
      {"키 sk-" + key20, true},
      {"SK-" + key20, false},
      {"password: hunter22", true},
      {"PassWord=abcd", true},
      {"my passwd =  abcd", true},
      {"api key: abcd", true},
      {"API_KEY=abcd", true},
      {"apikey:abcd", true},
      {"Access-Token : abcd", true},
      {"access token=abcd", true},
      {"password: abc", false},
      {"mypassword: abcd", false},
      {"비밀password: abcd", false},
      {"비밀 password: abcd", true},
      {"password is abcd", false},
      {"metadata: image/png", true},
      {"data:image/png;base64,AAAA", true},
      {"DATA : application/octet-stream", true},
      {"data: text/plain", false},
      {"iVBORw0KGgo" + b64, true},
      {"iVBORw0KGgo" + b64.substr(0, 39), false},
      {"/9j/" + b64, true},
      {"x=/9j/" + b64, true},
      {"x/9j/" + b64, false},
      {"+iVBORw0KGgo" + b64, false},
  };
  for (const auto& [text, refused] : cases) {
    SCOPED_TRACE(text);
    if (refused) {
      expect_chat_error([&text = text] { validate_text(Json(text)); }, "CHAT_SENSITIVE_CONTENT", kSensitiveMsg);
    } else {
      EXPECT_NO_THROW(validate_text(Json(text)));
    }
  }
}

TEST(ValidateRemotePeerLabel, Rules) {
  constexpr char kLabel[] = "Remote PC display name must be 1..128 plain characters.";
  EXPECT_EQ(validate_remote_peer_label(Json(repeat("가", 128))), repeat("가", 128));
  for (const std::string& bad : {repeat("a", 129), std::string("a\tb"), std::string("a\nb"), std::string(" "),
                                 std::string("a\x7f")}) {
    expect_chat_error([&] { validate_remote_peer_label(Json(bad)); }, "invalid_argument", kLabel);
  }
  expect_chat_error([] { validate_remote_peer_label(Json(1)); }, "invalid_argument", kLabel);
  expect_chat_error([] { validate_remote_peer_label(Json("pc\xED\xB0\x80")); }, "invalid_argument",
                    "Remote PC display name must be valid Unicode.");
}

TEST(ValidateAttachments, NormalisesAndRefuses) {
  const std::string sha = repeat("AbCdEf01", 8);
  const Json ok = validate_attachments(
      Json::array({Json{{"size_bytes", MAX_ATTACHMENT_SIZE}, {"sha256", sha}, {"path", repeat("p", 1024)}}}));
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(spaced_json(ok), "[{\"path\": \"" + repeat("p", 1024) + "\", \"sha256\": \"" + repeat("abcdef01", 8) +
                                 "\", \"size_bytes\": 9007199254740991}]");

  auto item = [&](Json path, Json digest, Json size) {
    return Json::array({Json{{"path", path}, {"sha256", digest}, {"size_bytes", size}}});
  };
  struct Case {
    const char* name;
    Json value;
    std::string code;
    std::string message;
  };
  const std::string kPath = "Attachment paths require 1 to 1024 plain characters.";
  const std::string kSha = "Attachment sha256 must be 64 hexadecimal characters.";
  const std::string kSize = "Attachment size_bytes must be an integer from 0 to 9007199254740991.";
  const std::string kKeys = "Attachments require path, sha256 and size_bytes only.";
  Json nine = Json::array();
  for (int i = 0; i < 9; ++i) nine.push_back(item("f", sha, 1)[0]);
  Json extra = item("f", sha, 1);
  extra[0]["mime"] = "text/plain";
  const std::vector<Case> cases = {
      {"nine items", nine, "invalid_argument", "Attach at most 8 file metadata references."},
      {"not a list", Json::object(), "invalid_argument", "Attach at most 8 file metadata references."},
      {"extra key", extra, "invalid_argument", kKeys},
      {"missing key", Json::array({Json{{"path", "f"}, {"sha256", sha}}}), "invalid_argument", kKeys},
      {"item not object", Json::array({"f"}), "invalid_argument", kKeys},
      {"path too long", item(repeat("p", 1025), sha, 1), "invalid_argument", kPath},
      {"path line end", item("a\nb", sha, 1), "invalid_argument", kPath},
      {"path tab", item("a\tb", sha, 1), "invalid_argument", kPath},
      {"path blank", item("  ", sha, 1), "invalid_argument", kPath},
      {"path not text", item(7, sha, 1), "invalid_argument", kPath},
      {"path sensitive", item("C:/password=abcd.txt", sha, 1), "CHAT_SENSITIVE_CONTENT", kSensitiveMsg},
      {"sha short", item("f", sha.substr(1), 1), "invalid_argument", kSha},
      {"sha not hex", item("f", repeat("g", 64), 1), "invalid_argument", kSha},
      {"size bool", item("f", sha, true), "invalid_argument", kSize},
      {"size fraction", item("f", sha, 1.5), "invalid_argument", kSize},
      {"size negative", item("f", sha, -1), "invalid_argument", kSize},
      {"size 2^53", item("f", sha, MAX_ATTACHMENT_SIZE + 1), "invalid_argument", kSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_chat_error([&] { validate_attachments(c.value); }, c.code, c.message);
  }
  EXPECT_EQ(validate_attachments(item("f", sha, 0))[0]["size_bytes"], 0);
}

// ----- store: schema, sending, snapshot ---------------------------------------------------

class ChatStoreTest : public ::testing::Test {
 protected:
  fs::path db_path() const { return dir_.path() / "chat.sqlite3"; }
  std::unique_ptr<ChatStore> open() { return std::make_unique<ChatStore>(db_path(), clock_); }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart);
};

TEST_F(ChatStoreTest, CreatesEveryTableWithoutSecondaryIndexes) {
  open();
  auto db = open_raw(db_path());
  std::vector<std::string> tables;
  for (const auto& row :
       db->query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    tables.push_back(row.text("name"));
  }
  const std::vector<std::string> expected = {
      "chat_activity", "chat_ai_recipients", "chat_archive_ai_recipients", "chat_archive_batches",
      "chat_archive_edit_history", "chat_archive_edits", "chat_archive_fetches", "chat_archive_messages",
      "chat_archive_pending_revisions", "chat_archive_read_activity", "chat_archive_reads",
      "chat_archive_remote_origins", "chat_archive_revision_reads", "chat_edit_history", "chat_edits",
      "chat_fetches", "chat_pending_revisions", "chat_read_activity", "chat_reads", "chat_remote_origins",
      "chat_revision_reads", "messages"};
  EXPECT_EQ(tables, expected);
  EXPECT_EQ(db->query("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%'")
                .size(),
            0u);
  EXPECT_EQ(db->query_one("PRAGMA journal_mode")->text("journal_mode"), "delete");
}

TEST_F(ChatStoreTest, MigratesOlderSchemaOnce) {
  {
    auto db = open_raw(db_path());
    db->exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, sender_id TEXT NOT NULL,"
        " recipient TEXT NOT NULL, text TEXT NOT NULL, created_at REAL NOT NULL)");
    db->exec("CREATE TABLE chat_reads (message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,"
             " actor_id TEXT NOT NULL, read_at REAL NOT NULL, PRIMARY KEY (message_id, actor_id))");
    db->exec("CREATE TABLE chat_read_activity (message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE"
             " CASCADE, actor_id TEXT NOT NULL, last_read_at REAL NOT NULL, PRIMARY KEY (message_id, actor_id))");
    db->exec("CREATE TABLE chat_edits (message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,"
             " revision INTEGER NOT NULL, edited_at REAL NOT NULL)");
    db->exec("CREATE TABLE chat_archive_batches (batch_id TEXT PRIMARY KEY, created_at REAL NOT NULL,"
             " backup_filename TEXT NOT NULL, sha256 TEXT NOT NULL, first_id INTEGER NOT NULL,"
             " last_id INTEGER NOT NULL, message_count INTEGER NOT NULL, message_ids TEXT NOT NULL)");
    db->run("INSERT INTO messages (sender_id, recipient, text, created_at) VALUES ('user', 'all', 'old one', ?)",
            {kStart - 10});
    db->run("INSERT INTO messages (sender_id, recipient, text, created_at) VALUES (?, 'user', 'old two', ?)",
            {kA, kStart - 5});
    db->run("INSERT INTO chat_edits VALUES (2, 2, ?)", {kStart - 4});
    db->run("INSERT INTO chat_reads VALUES (1, ?, ?)", {kA, kStart - 9});
    db->run("INSERT INTO chat_read_activity VALUES (1, ?, ?)", {kA, kStart - 3});
    db->run("INSERT INTO chat_reads VALUES (2, 'user', ?)", {kStart - 2});
    db->run("INSERT INTO chat_archive_batches VALUES (?, ?, 'x.jsonl', ?, 1, 1, 1, '[1]')",
            {repeat("0", 64), kStart - 100, repeat("0", 64)});
  }
  for (int open_count = 0; open_count < 2; ++open_count) {
    auto store = open();
    const Json page = store->export_messages("user");
    ASSERT_EQ(page["messages"].size(), 2u);
    EXPECT_EQ(page["messages"][0]["attachments"], Json::array());
    // The legacy receipt became a read of the revision current at migration time.
    EXPECT_EQ(page["messages"][0]["read_by"],
              Json::array({{{"actor_id", kA},
                            {"read_at", chat_detail::iso(kStart - 9)},
                            {"last_read_at", chat_detail::iso(kStart - 3)}}}));
    EXPECT_EQ(page["messages"][1]["read_by"].size(), 1u);
    EXPECT_EQ(page["messages"][1]["legacy_edit_history_unavailable"], true);
    EXPECT_EQ(page["messages"][1]["last_editor_id"], kA);
    const Json batches = store->archive_batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(batches[0]["size_bytes"].is_null());
    store->close();
    auto db = open_raw(db_path());
    EXPECT_EQ(count_rows(db_path(), "chat_revision_reads"), 2);
    EXPECT_EQ(db->query_one("SELECT revision FROM chat_revision_reads WHERE message_id = 2")->integer("revision"), 2);
  }
}

TEST_F(ChatStoreTest, SendStoresAndReturnsRecord) {
  auto store = open();
  const Json attachments = validate_attachments(
      Json::array({Json{{"path", "C:/보고서.pdf"}, {"sha256", repeat("ab", 32)}, {"size_bytes", 10}}}));
  const Json record = store->send("user", kA, "안녕 😀", attachments, std::vector<std::string>{kA, kB});
  EXPECT_EQ(record["id"], 1);
  EXPECT_EQ(record["sequence"], 1);
  EXPECT_EQ(record["to"], kA);
  EXPECT_EQ(record["text_characters"], 4);
  EXPECT_EQ(record["attachments"], attachments);
  EXPECT_EQ(record["created_at"], "2023-11-14T22:13:20.000+00:00");
  EXPECT_EQ(record["required_ai_ids"], Json::array({kA}));
  EXPECT_EQ(record["editable"], true);
  EXPECT_FALSE(record.contains("remote"));
  auto db = open_raw(db_path());
  EXPECT_EQ(db->query_one("SELECT attachments FROM messages")->text("attachments"),
            "[{\"path\": \"C:/보고서.pdf\", \"sha256\": \"" + repeat("ab", 32) + "\", \"size_bytes\": 10}]");
}

TEST_F(ChatStoreTest, RemoteOriginNeedsRemoteSender) {
  auto store = open();
  for (const std::string& sender : {std::string("user"), std::string("remote-peer:")}) {
    expect_chat_error([&] { store->send(sender, "all", "hi", Json::array(), std::nullopt, "PC"); },
                      "invalid_argument", "Remote PC metadata requires a remote-peer sender.");
  }
  expect_chat_error([&] { store->send("remote-peer:incoming-1", "all", "hi", Json::array(), std::nullopt, "a\tb"); },
                    "invalid_argument", "Remote PC display name must be 1..128 plain characters.");
  const Json record =
      store->send("remote-peer:incoming-1", "all", "hi", Json::array(), std::vector<std::string>{kA}, "거실 PC");
  EXPECT_EQ(record["remote"], true);
  EXPECT_EQ(record["origin_peer_id"], "incoming-1");
  EXPECT_EQ(record["grants_authority"], false);
  EXPECT_EQ(record["editable"], false);
  EXPECT_EQ(record["source_kind"], "remote_peer");
  EXPECT_EQ(record["origin_peer_label"], "거실 PC");
  EXPECT_EQ(record["origin_peer_label_source"], "local_pairing_at_receive");
  EXPECT_EQ(record["required_ai_ids"], Json::array());
  EXPECT_EQ(count_rows(db_path(), "messages"), 1);
}

TEST_F(ChatStoreTest, RecipientSnapshot) {
  auto store = open();
  const std::vector<std::string> three = {kC, kA, kB};  // enrolment order, not sorted
  struct Case {
    std::string sender, recipient;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"user", kB, Json::array({kB})},
      {kA, kA, Json::array()},
      {kA, "all", Json::array({kB, kC})},
      {"user", "all", Json::array({kA, kB, kC})},
      {kA, "user", Json::array()},
      {"remote-peer:incoming-1", "all", Json::array()},
      {"user", "dddddddddddddddddddddddddddddddd", Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender + " -> " + c.recipient);
    EXPECT_EQ(store->send(c.sender, c.recipient, "x", Json::array(), three)["required_ai_ids"], c.expected);
  }
  // The identities that never read as agents are dropped from the given list.
  EXPECT_EQ(store->send("user", "all", "x", Json::array(), std::vector<std::string>{"all", "user", "controller", kA})
                ["required_ai_ids"],
            Json::array({kA}));

  // A notice sent without a list takes its snapshot from the next operation that passes one;
  // later enrolments never change an existing snapshot.
  const std::int64_t notice = store->send("controller", "all", "전원 알림")["id"];
  EXPECT_EQ(open_raw(db_path())->query("SELECT 1 FROM chat_ai_recipients WHERE message_id = ?", {notice}).size(), 0u);
  store->status("user", std::vector<std::string>{kA, kB});
  store->status("user", three);
  EXPECT_EQ(store->get("user", notice)->at("required_ai_ids"), Json::array({kA, kB}));

  // A paired PC's post passes an empty list: everything still without a row requires nobody.
  const std::int64_t late = store->send("controller", "all", "x")["id"];
  store->send("remote-peer:incoming-1", "all", "y", Json::array(), std::vector<std::string>{});
  EXPECT_EQ(store->get("user", late)->at("required_ai_ids"), Json::array());

  expect_chat_error([&] { store->send("user", "all", "x", Json::array(), std::vector<std::string>{kA, ""}); },
                    "invalid_argument", "AI recipients must be actor identifiers.");
}

TEST_F(ChatStoreTest, IdsAreNeverReused) {
  {
    auto store = open();
    store->send("user", "all", "one");
    store->send("user", "all", "two");
    clock_->advance(RETENTION_SECONDS + 1);
    store->prune();
    EXPECT_EQ(count_rows(db_path(), "messages"), 0);
  }
  auto store = open();
  EXPECT_EQ(store->send("user", "all", "three")["id"], 3);
}

TEST_F(ChatStoreTest, ClosedStoreRefusesOperations) {
  auto store = open();
  store->close();
  store->close();
  EXPECT_ANY_THROW(store->send("user", "all", "x"));
  EXPECT_ANY_THROW(store->status("user"));
}

// ----- archive ----------------------------------------------------------------------------

class ChatArchiveTest : public ChatStoreTest {
 protected:
  fs::path archive() const { return dir_.path() / "chat-archives"; }
  std::vector<fs::path> backup_files() const {
    std::vector<fs::path> out;
    if (!fs::exists(archive())) return out;
    for (const auto& entry : fs::directory_iterator(archive())) out.push_back(entry.path());
    return out;
  }
  // Archive reasons by id, ascending.
  std::vector<std::pair<std::int64_t, std::string>> archived() const {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& row : open_raw(db_path())->query("SELECT id, archive_reason FROM chat_archive_messages ORDER BY id")) {
      out.emplace_back(row.integer("id"), row.text("archive_reason"));
    }
    return out;
  }
};

TEST_F(ChatArchiveTest, CapacityEvictionCutsBackByAtLeastOneBatch) {
  struct Case {
    int unexpired;
    std::int64_t archived, left;
  };
  for (const Case& c : {Case{501, 100, 401}, Case{650, 150, 500}, Case{500, 0, 500}}) {
    SCOPED_TRACE(c.unexpired);
    TempDir dir;
    const fs::path path = dir.path() / "chat.sqlite3";
    ChatStore(path, clock_).close();
    seed(path, c.unexpired, kStart);
    ChatStore store(path, clock_);
    EXPECT_EQ(count_rows(path, "messages"), c.left);
    const auto rows = open_raw(path)->query("SELECT id, archive_reason FROM chat_archive_messages ORDER BY id");
    ASSERT_EQ(static_cast<std::int64_t>(rows.size()), c.archived);
    if (!rows.empty()) {
      EXPECT_EQ(rows.front().integer("id"), 1);
      EXPECT_EQ(rows.back().integer("id"), c.archived);
      EXPECT_EQ(rows.back().text("archive_reason"), "capacity_limit");
    }
  }
}

TEST_F(ChatArchiveTest, SendKeepsActiveMailboxBounded) {
  open()->close();
  seed(db_path(), 500, kStart);
  auto store = open();
  const Json record = store->send("user", "all", "the 501st");
  EXPECT_EQ(record["id"], 501);
  EXPECT_EQ(count_rows(db_path(), "messages"), 401);
  EXPECT_EQ(store->status("user")["retention"]["archived_visible_count"], 100);
  ASSERT_EQ(backup_files().size(), 1u);
}

TEST_F(ChatArchiveTest, AgeAndCapacityInOneBatch) {
  open()->close();
  seed(db_path(), 10, kStart - RETENTION_SECONDS - 1);
  seed(db_path(), 550, kStart);
  auto store = open();
  const auto rows = archived();
  ASSERT_EQ(rows.size(), 110u);
  EXPECT_EQ(rows[9], std::make_pair(std::int64_t{10}, std::string("age_limit")));
  EXPECT_EQ(rows[10], std::make_pair(std::int64_t{11}, std::string("capacity_limit")));
  EXPECT_EQ(rows[109].first, 110);
  const Json batches = store->archive_batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["message_count"], 110);
  EXPECT_EQ(batches[0]["first_id"], 1);
  EXPECT_EQ(batches[0]["last_id"], 110);
  EXPECT_EQ(count_rows(db_path(), "messages"), 450);
}

TEST_F(ChatArchiveTest, NothingToEvictWritesNothing) {
  auto store = open();
  store->send("user", "all", "x");
  store->prune();
  store->prune();
  EXPECT_TRUE(backup_files().empty());
  EXPECT_EQ(store->archive_batches().size(), 0u);
}

TEST_F(ChatArchiveTest, BackupFileIsContentAddressedJsonLines) {
  auto store = open();
  const std::vector<std::string> agents = {kA};
  store->send("user", "all", "héllo", Json::array(), agents);
  clock_->advance(1.5);
  store->send(kA, "user", "second", Json::array(), agents);
  ChatReadOptions read;
  read.mark_read = true;
  store->read(kA, read, agents);
  clock_->advance(RETENTION_SECONDS);
  store->prune();

  const auto files = backup_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string content = read_all(files[0]);
  EXPECT_EQ(files[0].filename().string(), sha256_hex(content) + ".jsonl");
  struct stat st{};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(archive().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  std::vector<std::string> lines;
  std::stringstream ss(content);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  const std::string t0 = "2023-11-14T22:13:20.000+00:00";
  const std::string t1 = "2023-11-14T22:13:21.500+00:00";
  EXPECT_EQ(lines[0],
            "{\"message\":{\"all_ai_read\":true,\"attachments\":[],\"compact\":false,\"created_at\":\"" + t0 +
                "\",\"edit_history\":[],\"edit_history_count\":0,\"edit_history_fetch\":null,"
                "\"edit_history_has_more\":false,\"edit_metadata_omitted\":false,\"editable\":false,"
                "\"edited_at\":null,\"fetch_receipts\":[{\"actor_id\":\"" + kA + "\",\"fetched_at\":\"" + t1 +
                "\"}],\"has_user_edits\":false,\"id\":1,\"last_editor_id\":null,"
                "\"legacy_edit_history_unavailable\":false,\"read_ai_ids\":[\"" + kA + "\"],\"read_by\":[{\"actor_id\":\"" +
                kA + "\",\"last_read_at\":\"" + t1 + "\",\"read_at\":\"" + t1 + "\"}],\"read_history\":[{\"actor_id\":\"" +
                kA + "\",\"last_read_at\":\"" + t1 + "\",\"read_at\":\"" + t1 + "\",\"revision\":0}],"
                "\"recipient\":\"all\",\"required_ai_ids\":[\"" + kA + "\"],\"returned_text_characters\":5,"
                "\"revision\":0,\"revision_pending\":false,\"sender_id\":\"user\",\"sequence\":1,\"text\":\"héllo\","
                "\"text_characters\":5,\"text_truncated\":false,\"to\":\"all\",\"unread_ai_ids\":[],\"untrusted\":true,"
                "\"user_edit_count\":0,\"user_edit_marker\":\"*** 사용자 수정 ***\",\"user_edit_spans\":[],"
                "\"user_edits\":[],\"user_edits_has_more\":false},\"schema\":\"talvex-chat-archive-v1\"}");
  const Json second = parse_strict(lines[1]);
  EXPECT_EQ(second["message"]["id"], 2);
  EXPECT_EQ(second["message"]["fetch_receipts"].size(), 1u);  // the agent's own message was fetched too

  const Json batch = store->archive_batches()[0];
  EXPECT_EQ(batch["batch_id"], sha256_hex(content));
  EXPECT_EQ(batch["sha256"], sha256_hex(content));
  EXPECT_EQ(batch["backup_filename"], files[0].filename().string());
  EXPECT_EQ(batch["size_bytes"], content.size());
  EXPECT_EQ(batch["sequence"], 1);
  EXPECT_EQ(open_raw(db_path())->query_one("SELECT message_ids FROM chat_archive_batches")->text("message_ids"),
            "[1, 2]");
  // Receipts and revisions moved with the messages.
  EXPECT_EQ(count_rows(db_path(), "chat_archive_revision_reads"), 2);
  EXPECT_EQ(count_rows(db_path(), "chat_archive_fetches"), 2);
  EXPECT_EQ(count_rows(db_path(), "chat_revision_reads"), 0);
}

TEST_F(ChatArchiveTest, FailedBackupRefusesSendAndKeepsMessages) {
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", archive());
  open()->close();
  seed(db_path(), 500, kStart);
  auto store = open();
  expect_chat_error([&] { store->send("user", "all", "one too many"); }, "CHAT_ARCHIVE_BACKUP_FAILED",
                    "The local archive backup could not be verified. Active messages were kept; check storage and "
                    "retry.",
                    503);
  EXPECT_EQ(count_rows(db_path(), "messages"), 500);
  EXPECT_EQ(count_rows(db_path(), "chat_archive_messages"), 0);
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
  const Json error = store->status("user")["retention"]["backup_error"];
  EXPECT_EQ(error["code"], "CHAT_ARCHIVE_BACKUP_FAILED");
  EXPECT_EQ(error["at"], "2023-11-14T22:13:20.000+00:00");
  // Reads still work while no eviction is due.
  EXPECT_EQ(store->read("user")["messages"].size(), 100u);

  fs::remove(archive());
  EXPECT_EQ(store->send("user", "all", "one too many")["id"], 501);
  EXPECT_TRUE(store->status("user")["retention"]["backup_error"].is_null());
  EXPECT_EQ(count_rows(db_path(), "messages"), 401);
}

TEST_F(ChatArchiveTest, OpenToleratesBackupFailure) {
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", archive());
  open()->close();
  seed(db_path(), 10, kStart - RETENTION_SECONDS - 5);
  auto store = open();
  EXPECT_EQ(count_rows(db_path(), "messages"), 10);
  EXPECT_FALSE(store->status("user")["retention"]["backup_error"].is_null());
  EXPECT_EQ(store->participant_activity("user", {"user"}).size(), 1u);
  EXPECT_THROW(store->read("user"), ChatError);
}

TEST_F(ChatArchiveTest, ExistingFileIsReusedOnlyWithTheSameBytes) {
  // A twin store with identical messages and clock produces the identical batch, which
  // tells the name and content the main store will use.
  TempDir twin;
  {
    ChatStore store(twin.path() / "chat.sqlite3", clock_);
    store.send("user", "all", "kept");
  }
  {
    auto store = open();
    store->send("user", "all", "kept");
  }
  clock_->advance(RETENTION_SECONDS + 1);
  {
    ChatStore store(twin.path() / "chat.sqlite3", clock_);
  }
  fs::path twin_file;
  for (const auto& entry : fs::directory_iterator(twin.path() / "chat-archives")) twin_file = entry.path();
  const std::string bytes = read_all(twin_file);
  fs::create_directories(archive());
  const fs::path target = archive() / twin_file.filename();

  {
    std::ofstream(target, std::ios::binary) << "other bytes";
    auto store = open();  // the opening pass fails and is tolerated
    EXPECT_EQ(count_rows(db_path(), "messages"), 1);
    EXPECT_THROW(store->prune(), ChatError);
    EXPECT_EQ(read_all(target), "other bytes");
    EXPECT_THROW(store->send("user", "all", "new"), ChatError);
    EXPECT_THROW(store->export_messages("user", {}), ChatError);
    // The message stays where it was; the operator display reads without a pass.
    ChatReadOptions display;
    display.operator_ai_ids = std::vector<std::string>{};
    EXPECT_EQ(store->read("user", display)["messages"].size(), 1u);
    EXPECT_EQ(count_rows(db_path(), "chat_archive_messages"), 0);
  }
}

TEST_F(ChatArchiveTest, ExistingIdenticalFileIsReused) {
  TempDir twin;
  {
    ChatStore store(twin.path() / "chat.sqlite3", clock_);
    store.send("user", "all", "kept");
  }
  open()->send("user", "all", "kept");
  clock_->advance(RETENTION_SECONDS + 1);
  { ChatStore store(twin.path() / "chat.sqlite3", clock_); }
  fs::path twin_file;
  for (const auto& entry : fs::directory_iterator(twin.path() / "chat-archives")) twin_file = entry.path();
  fs::create_directories(archive());
  fs::copy_file(twin_file, archive() / twin_file.filename());
  struct stat before{}, after{};
  ASSERT_EQ(::stat((archive() / twin_file.filename()).c_str(), &before), 0);
  auto store = open();
  EXPECT_EQ(count_rows(db_path(), "messages"), 0);
  EXPECT_EQ(count_rows(db_path(), "chat_archive_messages"), 1);
  EXPECT_EQ(backup_files().size(), 1u);
  ASSERT_EQ(::stat((archive() / twin_file.filename()).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced
  EXPECT_EQ(store->archive_batches()[0]["batch_id"], twin_file.stem().string());
}

TEST_F(ChatArchiveTest, LinkedBackupTargetIsRefused) {
  // Learn the name from a twin, then plant a link with that name.
  TempDir twin;
  { ChatStore(twin.path() / "chat.sqlite3", clock_).send("user", "all", "kept"); }
  open()->send("user", "all", "kept");
  clock_->advance(RETENTION_SECONDS + 1);
  { ChatStore store(twin.path() / "chat.sqlite3", clock_); }
  fs::path twin_file;
  for (const auto& entry : fs::directory_iterator(twin.path() / "chat-archives")) twin_file = entry.path();
  fs::create_directories(archive());
  fs::create_symlink(twin_file, archive() / twin_file.filename());
  auto store = open();
  EXPECT_EQ(count_rows(db_path(), "messages"), 1);
  EXPECT_FALSE(store->status("user")["retention"]["backup_error"].is_null());
}

TEST_F(ChatArchiveTest, BatchReads) {
  auto store = open();
  store->send("user", "all", "public");
  store->send(kA, kB, "private between agents");
  clock_->advance(RETENTION_SECONDS + 1);
  store->prune();
  store->send("user", "all", "later");
  clock_->advance(RETENTION_SECONDS + 1);
  store->prune();

  const Json batches = store->archive_batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0]["sequence"], 1);
  EXPECT_EQ(batches[1]["sequence"], 2);
  EXPECT_EQ(store->archive_batches(1, 1).size(), 1u);
  EXPECT_EQ(store->archive_batches(100, 2).size(), 0u);
  const std::string kLimits =
      "Archive batch limit must be from 1 to 500; after_sequence must be a nonnegative 64-bit integer.";
  for (const auto& [limit, after] : std::vector<std::pair<Json, Json>>{{501, 0}, {0, 0}, {true, 0}, {10, -1}, {10, 1.0}}) {
    expect_chat_error([&, &limit = limit, &after = after] { store->archive_batches(limit, after); }, "invalid_argument", kLimits);
  }

  const std::string first = batches[0]["batch_id"];
  const Json for_user = store->archive_batch_messages(first, "user");
  ASSERT_EQ(for_user.size(), 1u);
  EXPECT_EQ(for_user[0]["text"], "public");
  EXPECT_EQ(for_user[0]["archived"], true);
  EXPECT_EQ(for_user[0]["archive_reason"], "age_limit");
  EXPECT_EQ(store->archive_batch_messages(first, kA).size(), 2u);
  EXPECT_EQ(store->archive_batch_messages(repeat("0", 64), "user").size(), 0u);
  std::string upper = first;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Json& bad : {Json(upper), Json(first.substr(1)), Json(5)}) {
    expect_chat_error([&] { store->archive_batch_messages(bad, "user"); }, "invalid_argument",
                      "Archive batch id must be a SHA256 identifier.");
  }
}

}  // namespace
}  // namespace talvex
