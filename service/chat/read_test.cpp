// Reads, budgets, edits with difference spans, receipts, status and waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/sqlite.h"
#include "common/text.h"
#include "service/chat/chat_store.h"
#include "service/chat/chat_test_support.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using namespace chat_test;

// Agent roster handed to most store calls; kA and kB are the only AI identities, and "user" is the
// human operator in every test.
const std::vector<std::string> kAgents = {kA, kB};

// Returns the ids of page["messages"] in page order, so comparing against a vector also checks
// ordering.
std::vector<std::int64_t> ids_of(const Json& page) {
  std::vector<std::int64_t> out;
  for (const Json& m : page["messages"]) out.push_back(m["id"].get<std::int64_t>());
  return out;
}

// Inclusive on both ends: range(51, 150) yields 100 ids, and from > to yields an empty vector.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// Each test gets a fresh temporary directory and a store bound to a manual clock, so time moves
// only when a test advances it.
class ChatReadTest : public ::testing::Test {
 protected:
  ChatReadTest() {
    // mkdtemp rewrites the XXXXXX in the buffer in place, which is why the mutable string's data()
    // is passed.
    std::string pattern = (fs::temp_directory_path() / "chat-read-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    // clock_ is initialized by its member initializer before this body runs, so the store receives
    // the same clock that tests later advance.
    store_ = std::make_unique<ChatStore>(dir_ / "chat.sqlite3", clock_);
  }
  ~ChatReadTest() override {
    // The store is released before the directory is removed, so its database is closed first;
    // removal errors are swallowed through the error_code.
    store_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::int64_t send(const std::string& from, const std::string& to, const std::string& text = "hello") {
    // Sends with no attachments and returns only the new message id.
    return store_->send(from, to, text, Json::array(), kAgents)["id"].get<std::int64_t>();
  }
  // Opens a separate connection on every call, so it sees only what the store has already written.
  // The SQL must alias its single integer result as n.
  std::int64_t count(const std::string& sql) {
    SqliteDatabase::OpenOptions options;
    return SqliteDatabase::open(dir_ / "chat.sqlite3", options)->query_one(sql)->integer("n");
  }
  // With default options this reads the newest page for the caller.
  Json read(const std::string& who, ChatReadOptions options = {}) { return store_->read(who, options, kAgents); }

  fs::path dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart);
  std::unique_ptr<ChatStore> store_;
};

// With nothing visible the cursors fall back to 0 and oldest_id to null. The default receipt mode
// and the 524288-byte budget are reported even on an empty page, and a read that returns nothing
// writes no activity row.
TEST_F(ChatReadTest, EmptyMailboxReadRecordsNothing) {
  const Json page = read("user");
  EXPECT_EQ(page["messages"], Json::array());
  EXPECT_EQ(page["cursor"], 0);
  EXPECT_EQ(page["next_since_id"], 0);
  EXPECT_TRUE(page["oldest_id"].is_null());
  EXPECT_EQ(page["has_older"], false);
  EXPECT_EQ(page["has_more"], false);
  EXPECT_EQ(page["read_receipt_mode"], "explicit_only");
  EXPECT_EQ(page["message_byte_budget"], 524288);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_activity"), 0);
}

TEST_F(ChatReadTest, PagesNewestFirstAndAscendingFromACursor) {
  // Ids 1 to 150, all broadcasts.
  for (int i = 0; i < 150; ++i) send("user", "all");
  // The default read returns the newest 100 in ascending order (51 to 150). has_more is false on a
  // newest-first page, while has_older is true because ids 1 to 50 remain.
  const Json newest = read(kA);
  EXPECT_EQ(ids_of(newest), range(51, 150));
  EXPECT_EQ(newest["has_more"], false);
  EXPECT_EQ(newest["has_older"], true);
  EXPECT_EQ(newest["oldest_id"], 51);
  EXPECT_EQ(newest["cursor"], 150);

  ChatReadOptions after;
  // A cursor read returns the 100 ids after 40 (41 to 140). has_more is true because 141 to 150
  // remain, and since_id moves to the last returned id, 140.
  after.since_id = 40;
  const Json ascending = read(kA, after);
  EXPECT_EQ(ids_of(ascending), range(41, 140));
  EXPECT_EQ(ascending["has_more"], true);
  EXPECT_EQ(ascending["has_older"], true);
  EXPECT_EQ(ascending["since_id"], 140);

  ChatReadOptions before;
  // before_id takes the limit ids just below it: 15 to 19.
  before.before_id = 20;
  before.limit = 5;
  EXPECT_EQ(ids_of(read(kA, before)), range(15, 19));

  // Fetch receipts for every returned message and one activity time.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_fetches"), 115);  // ids 15-19 and 41-150
  // The 115 fetch rows come from 100 + 10 + 5. Only 41 to 50 are new in the cursor read, so
  // fetching a message twice adds no row. Three reads still leave one activity row for kA, and
  // without mark_read no read receipt is written.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_activity"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_reads"), 0);
}

TEST_F(ChatReadTest, FiltersSelfRemoteUnreadAndNotifiedRevisions) {
  // In send order these are ids 1, 2 and 3; remote stays a Json value taken straight from the send
  // result.
  const auto own = send(kA, "all", "mine");
  // A sender id prefixed remote-peer: counts as remote for exclude_remote and for the
  // remote_available summary.
  const auto remote = store_->send("remote-peer:incoming-1", "all", "from pc", Json::array(), kAgents)["id"];
  const auto other = send("user", "all", "yours");

  ChatReadOptions o;
  o.exclude_self = true;
  o.exclude_remote = true;
  // exclude_self drops kA's own message and exclude_remote drops the remote one, leaving only the
  // operator's.
  EXPECT_EQ(ids_of(read(kA, o)), std::vector<std::int64_t>{other});
  const Json page = read(kA, o);
  // Even when excluded, the remote message is reported by count and latest id, so the caller knows
  // something was left out.
  EXPECT_EQ(page["remote_available"], Json({{"count", 1}, {"latest_id", remote}, {"excluded_from_this_read", true}}));

  // The operator edits the agent's own message: it is pending for the agent, so a cursor read
  // past it and exclude_self still return it, until the agent is told of that revision.
  store_->edit("user", own, "mine, corrected", 0, kAgents, true);
  ChatReadOptions cont;
  cont.since_id = other;
  cont.exclude_self = true;
  Json pending = read(kA, cont);
  ASSERT_EQ(ids_of(pending), std::vector<std::int64_t>{own});
  EXPECT_EQ(pending["messages"][0]["revision_pending"], true);
  // The pending message is returned although its id is behind the cursor, and the cursor stays at
  // other instead of moving back to own.
  EXPECT_EQ(pending["cursor"], other);
  // Keys are decimal id strings. Telling the store that kA already knows revision 1 of own removes
  // the pending message from the page.
  cont.exclude_revisions = {{std::to_string(own), 1}};
  EXPECT_EQ(ids_of(read(kA, cont)), std::vector<std::int64_t>{});

  ChatReadOptions unread;
  unread.unread_only = true;
  unread.mark_read = true;
  // unread_only returns all three, including kA's own message, which is unread for kA because of
  // its pending revision. mark_read then clears them, so the repeat read comes back empty.
  EXPECT_EQ(ids_of(read(kA, unread)), (std::vector<std::int64_t>{own, remote, other}));
  EXPECT_EQ(ids_of(read(kA, unread)), std::vector<std::int64_t>{});
}

TEST_F(ChatReadTest, ExplicitMarksCheckRevisionsAndFailAtomically) {
  // Ids 1 and 2; the name seventh is only a label.
  const auto first = send("user", kA, "first");
  const auto seventh = send("user", kA, "to edit");
  // seventh is now at revision 1.
  store_->edit("user", seventh, "edited", 0, kAgents, true);

  ChatReadOptions stale;
  stale.mark_read_ids = {first, seventh};
  // Acknowledging revision 0 of a message now at revision 1 fails the whole request with 409.
  stale.mark_read_revisions = {{std::to_string(seventh), 0}};
  expect_chat_error([&] { read(kA, stale); }, "CHAT_EDIT_CONFLICT",
                    "The acknowledged revision is stale. Fetch the current full message or supply its revision.", 409);
  // No receipt is written even for first, which was valid, so a failing mark leaves nothing half
  // applied.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_reads"), 0);

  ChatReadOptions unknown;
  // An unknown id in the list also fails the whole request.
  unknown.mark_read_ids = {first, 999};
  expect_chat_error([&] { read(kA, unknown); }, "CHAT_MESSAGE_UNAVAILABLE",
                    "A selected message is unavailable to this caller.", 404);
  ChatReadOptions invisible;
  // first was sent to kA only, so kB gets the same 404 text as for a missing id and cannot tell
  // the two cases apart.
  invisible.mark_read_ids = {first};
  expect_chat_error([&] { read(kB, invisible); }, "CHAT_MESSAGE_UNAVAILABLE",
                    "A selected message is unavailable to this caller.", 404);

  ChatReadOptions good;
  // Out-of-order and duplicate ids are accepted. marked_read_ids comes back deduplicated and
  // ascending.
  good.mark_read_ids = {seventh, first, first};
  good.mark_read_revisions = {{std::to_string(seventh), 1}};
  // limit 1 narrows the returned page but not the marking: both messages are marked, so
  // unread_count is 0.
  good.limit = 1;
  const Json page = read(kA, good);
  EXPECT_EQ(page["marked_read_ids"], Json::array({first, seventh}));
  EXPECT_EQ(page["unread_count"], 0);
  EXPECT_EQ(page["messages"][0]["read_ai_ids"], Json::array({kA}));
  // kA is the only receiving agent of these direct messages, so its receipt alone makes
  // all_ai_read true.
  EXPECT_EQ(page["messages"][0]["all_ai_read"], true);
}

TEST_F(ChatReadTest, OptionChecks) {
  struct Case {
    const char* name;
    ChatReadOptions options;
    std::string message;
  };
  // Each case starts from default options and sets one field. exclude_remote and compact take Json
  // values, so a non-boolean type reaches the store's checks.
  std::vector<Case> cases(7);
  cases[0] = {"exclude_remote", {}, "exclude_remote must be boolean."};
  cases[0].options.exclude_remote = 1;
  cases[1] = {"compact", {}, "compact must be boolean."};
  cases[1].options.compact = "yes";
  cases[2] = {"revision key not selected", {}, "mark_read_revisions keys must be included in mark_read_ids."};
  // "3" is not listed in the empty mark_read_ids.
  cases[2].options.mark_read_revisions = {{"3", 0}};
  cases[3] = {"leading zero", {}, "exclude_revisions must map at most 500 message ids to nonnegative revisions."};
  // "03" is rejected although it names id 3, so keys must be canonical decimal without a leading
  // zero.
  cases[3].options.exclude_revisions = {{"03", 0}};
  cases[4] = {"loaded without scope", {}, "Loaded private revisions require the internal operator display scope."};
  cases[4].options.operator_loaded_revisions = Json::object();
  cases[5] = {"scope with marks", {}, "Invalid internal operator display scope."};
  // Operator display scope cannot be combined with mark_read.
  cases[5].options.operator_ai_ids = std::vector<std::string>{kA};
  cases[5].options.mark_read = true;
  cases[6] = {"preview marks", {}, "A preview cannot mark messages read. Use a separate full read or explicit acknowledgement."};
  cases[6].options.preview_chars = 10;
  // A preview with explicit mark ids is an error, whereas mark_read=true with a preview is
  // accepted without marking anything (see PreviewAndCompactViews).
  cases[6].options.mark_read_ids = {1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_chat_error([&] { read("user", c.options); }, "invalid_argument", c.message, 400);
  }

  // The store builds this message from the name passed as the second argument.
  const std::string kMap = "m must map at most 500 message ids to nonnegative revisions.";
  Json big = Json::object();
  for (int i = 1; i <= 501; ++i) big[std::to_string(i)] = 0;
  // Rejected in order: an array instead of an object, id 0, a negative revision, a boolean, a
  // fraction, 2^63 (one past the int64 maximum), a larger overflow, and 501 keys against the 500
  // limit.
  for (const Json& bad : {Json::array(), Json{{"0", 1}}, Json{{"1", -1}}, Json{{"1", true}}, Json{{"1", 1.5}},
                          Json{{"9223372036854775808", 1}}, Json{{"12345678901234567890", 1}}, big}) {
    expect_chat_error([&] { ChatStore::revision_map(bad, "m"); }, "invalid_argument", kMap, 400);
  }
  // The int64 maximum itself is accepted as a key and parsed exactly, so the range check is
  // inclusive.
  EXPECT_EQ(ChatStore::revision_map(Json{{"9223372036854775807", 9}}, "m").begin()->first,
            std::numeric_limits<std::int64_t>::max());
}

TEST_F(ChatReadTest, OperatorDisplayWidensScopeAndRecordsNothing) {
  // Id 1, from the operator to kA.
  send("user", kA, "to a");
  // Id 2, agent to agent, normally invisible to the operator.
  const auto private_id = send(kA, kB, "between agents");
  // Id 3, a remote message addressed to kA.
  store_->send("remote-peer:incoming-1", kA, "remote direct", Json::array(), kAgents, std::string("PC"));
  ChatReadOptions display;
  display.operator_ai_ids = std::vector<std::string>{kA, kB};
  // This call passes no roster; operator_ai_ids widens the operator's view to what kA and kB
  // exchanged, and the page holds ids 1 and 2 but not the remote id 3.
  const Json page = store_->read("user", display);
  ASSERT_EQ(ids_of(page), (std::vector<std::int64_t>{1, private_id}));
  // The widened message is flagged read-only and not editable, while the operator's own message
  // carries no flag at all.
  EXPECT_EQ(page["messages"][1]["operator_read_only"], true);
  EXPECT_EQ(page["messages"][1]["editable"], false);
  EXPECT_FALSE(page["messages"][0].contains("operator_read_only"));
  // Operator display records neither fetch receipts nor activity.
  EXPECT_EQ(page["read_receipt_mode"], "operator_no_receipt");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_fetches"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_activity"), 0);

  // A private message whose loaded revision is outdated comes back behind the cursor.
  store_->edit(kA, private_id, "between agents, edited", 0, kAgents);
  // since_id 3 is past both visible ids, so only a stale loaded revision can bring a message back:
  // revision 0 returns it, revision 1 does not.
  display.since_id = 3;
  display.operator_loaded_revisions = {{std::to_string(private_id), 0}};
  EXPECT_EQ(ids_of(store_->read("user", display)), std::vector<std::int64_t>{private_id});
  display.operator_loaded_revisions = {{std::to_string(private_id), 1}};
  EXPECT_EQ(ids_of(store_->read("user", display)), std::vector<std::int64_t>{});
}

TEST_F(ChatReadTest, PreviewAndCompactViews) {
  // The operator's override edit replaces "c" with "X", which is code point range 2 to 3 of the
  // new text.
  const auto id = send("user", kA, "abcdefgh");
  store_->edit("user", id, "abXdefgh", 0, kAgents, true);
  ChatReadOptions preview;
  preview.preview_chars = 3;
  // mark_read is accepted here but ignored: the mode is preview_no_receipt and nothing is marked.
  preview.mark_read = true;
  const Json p = read(kA, preview);
  const Json& pm = p["messages"][0];
  // Only 3 of the 8 code points are returned, and both counts are reported along with a truncation
  // flag.
  EXPECT_EQ(pm["text"], "abX");
  EXPECT_EQ(pm["text_characters"], 8);
  EXPECT_EQ(pm["returned_text_characters"], 3);
  EXPECT_EQ(pm["text_truncated"], true);
  // Spans and history come back empty, with edit_metadata_omitted saying so, rather than absent.
  EXPECT_EQ(pm["user_edit_spans"], Json::array());
  EXPECT_EQ(pm["edit_history"], Json::array());
  EXPECT_EQ(pm["edit_metadata_omitted"], true);
  EXPECT_EQ(p["read_receipt_mode"], "preview_no_receipt");
  EXPECT_EQ(p["marked_read_ids"], Json::array());

  ChatReadOptions compact;
  compact.compact = true;
  // Compact keeps the full current text and the span positions, but drops span text and history
  // entries while reporting their count and that more exists.
  const Json compact_page = read(kA, compact);
  const Json& cm = compact_page["messages"][0];
  EXPECT_EQ(cm["text"], "abXdefgh");
  EXPECT_EQ(cm["edit_history"], Json::array());
  EXPECT_EQ(cm["edit_history_count"], 1);
  EXPECT_EQ(cm["edit_history_has_more"], true);
  EXPECT_EQ(cm["compact"], true);
  EXPECT_EQ(cm["edit_history_fetch"], "read compact=false for retained detail");
  EXPECT_EQ(cm["user_edit_spans"],
            Json::array({{{"start", 2}, {"end", 3}, {"kind", "replace"}, {"revision", 1}, {"marker", USER_EDIT_MARKER}}}));

  // get returns an optional. The full record carries span texts and the whole previous text in
  // edit_history.
  const Json full = *store_->get(kA, id, kAgents);
  EXPECT_EQ(full["user_edit_spans"][0]["before_text"], "c");
  EXPECT_EQ(full["user_edit_spans"][0]["text"], "X");
  EXPECT_EQ(full["has_user_edits"], true);
  EXPECT_EQ(full["last_editor_id"], "user");
  EXPECT_EQ(full["edit_history"][0]["before_text"], "abcdefgh");
}

TEST_F(ChatReadTest, ByteBudgetBoundaries) {
  send("user", "all", "budget");
  // Measure the exact cost of the one record, then read with the reserve that leaves exactly
  // that much, and one byte less.
  std::size_t cost = 0;
  ChatReadOptions measure;
  // The enricher receives each record before it is sized. The test takes that record's compact
  // JSON size plus 2048 as the exact charge and returns the record unchanged.
  measure.message_enricher = [&](const Json& record) {
    cost = spaced_json(record).size() + 2048;
    return record;
  };
  read(kA, measure);
  // cost stays 0 unless the enricher actually ran.
  ASSERT_GT(cost, 2048u);
  ChatReadOptions fits;
  // A reserve that leaves exactly cost bytes still fits the one message; one byte more gives 413.
  fits.response_reserve = static_cast<std::int64_t>(MAX_READ_MESSAGE_BYTES - cost);
  EXPECT_EQ(read(kA, fits)["messages"].size(), 1u);
  ChatReadOptions over = fits;
  over.response_reserve += 1;
  expect_chat_error([&] { read(kA, over); }, "CHAT_READ_TOO_LARGE",
                    "One message with edit history exceeds the read budget. Use compact=true for the full current text.",
                    413);

  ChatReadOptions reserve_only;
  // Reserving the whole budget fails before any message is considered, with the
  // participant-metadata error instead of the per-message one.
  reserve_only.response_reserve = MAX_READ_MESSAGE_BYTES;
  reserve_only.mark_read = true;
  // Both marking paths are requested, so the checks below show that a failed read applies neither.
  reserve_only.mark_read_ids = {1};
  const std::int64_t fetches = count("SELECT COUNT(*) AS n FROM chat_fetches");
  expect_chat_error([&] { read(kB, reserve_only); }, "CHAT_READ_TOO_LARGE",
                    "Participant metadata exceeds the read budget. Use compact=true for full message text with reduced "
                    "metadata.",
                    413);
  // The failure writes no read receipts, no fetch rows and no activity for kB.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_reads"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_fetches"), fetches);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_activity WHERE actor_id = '" + kB + "'"), 0);
}

TEST_F(ChatReadTest, DecoratedRecordsFillThePageAndSetHasMore) {
  for (int i = 0; i < 4; ++i) send("user", "all");
  ChatReadOptions o;
  // Each record grows by 200000 bytes for sizing. The returned message does not carry the padding,
  // as the check on messages[0] shows.
  o.message_enricher = [](const Json& record) {
    Json out = record;
    out["padding"] = repeat("x", 200000);
    return out;
  };
  const Json newest = read(kA, o);
  // Only two padded records fit, so the newest-first page keeps ids 3 and 4.
  EXPECT_EQ(ids_of(newest), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(newest["has_more"], false);  // newest-first pages never report more
  EXPECT_FALSE(newest["messages"][0].contains("padding"));
  ChatReadOptions cursor = o;
  cursor.since_id = 1;
  const Json page = read(kA, cursor);
  // From the cursor the page keeps 2 and 3, and has_more is true because 4 was cut by the budget
  // rather than by the limit.
  EXPECT_EQ(ids_of(page), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(page["has_more"], true);
}

TEST_F(ChatReadTest, OversizedHistoryNeedsCompact) {
  // Each Hangul syllable is 3 bytes in UTF-8, so every version is 96000 bytes; after two edits the
  // full record holds the current text plus two before texts.
  const std::string big1 = repeat("가", 32000);
  const std::string big2 = repeat("나", 32000);
  const auto id = send("user", kA, big1);
  store_->edit("user", id, big2, 0, kAgents, true);
  // The expected revision is 1 because the first edit made revision 1; the text returns to big1.
  store_->edit("user", id, big1, 1, kAgents, true);
  expect_chat_error([&] { read(kA); }, "CHAT_READ_TOO_LARGE",
                    "One message with edit history exceeds the read budget. Use compact=true for the full current text.",
                    413);
  // Export applies the same rule, with its own wording.
  expect_chat_error([&] { store_->export_messages(kA, {}, kAgents); }, "CHAT_READ_TOO_LARGE",
                    "One message with edit history exceeds the export budget. Use compact=true for full current text.",
                    413);
  ChatReadOptions compact;
  compact.compact = true;
  // Compact drops the history, so the full current text fits.
  EXPECT_EQ(read(kA, compact)["messages"][0]["text"], big1);
  ChatExportOptions export_compact;
  export_compact.compact = true;
  EXPECT_EQ(store_->export_messages(kA, export_compact, kAgents)["messages"].size(), 1u);
}

TEST_F(ChatReadTest, EditRules) {
  // Ids 1 to 4 in order.
  const auto id = send(kA, "all", "draft");
  // Messages from controller and remote-peer senders are both refused as system messages, even
  // with the override.
  const auto notice = store_->send("controller", "all", "notice", Json::array(), kAgents)["id"].get<std::int64_t>();
  const auto remote = store_->send("remote-peer:incoming-1", "all", "pc", Json::array(), kAgents)["id"].get<std::int64_t>();
  // kB to the operator, so kA cannot see it.
  const auto hidden = send(kB, "user", "private");
  struct Case {
    const char* name;
    std::string who;
    std::int64_t id;
    std::int64_t expected;
    bool override_;
    std::string code, message;
    int status;
  };
  // Visibility is checked before permissions, so an invisible id reads as missing (404). A wrong
  // expected_revision gives 409, and id 0 or a negative revision gives 400.
  const std::vector<Case> cases = {
      {"invisible", kA, hidden, 0, false, "CHAT_MESSAGE_UNAVAILABLE", "The message is unavailable to this caller.", 404},
      {"missing", kA, 999, 0, false, "CHAT_MESSAGE_UNAVAILABLE", "The message is unavailable to this caller.", 404},
      {"notice", "user", notice, 0, true, "CHAT_EDIT_NOT_ALLOWED", "System messages cannot be edited.", 403},
      {"remote", "user", remote, 0, true, "CHAT_EDIT_NOT_ALLOWED", "System messages cannot be edited.", 403},
      {"other agent", kB, id, 0, false, "CHAT_EDIT_NOT_ALLOWED",
       "Only the sender or the authorized human board user can edit this message.", 403},
      {"operator without override", "user", id, 0, false, "CHAT_EDIT_NOT_ALLOWED",
       "Only the sender or the authorized human board user can edit this message.", 403},
      {"wrong revision", kA, id, 1, false, "CHAT_EDIT_CONFLICT", "The message changed. Refresh it before editing again.", 409},
      {"bad id", kA, 0, 0, false, "invalid_argument", "Editing requires a message id and a nonnegative expected_revision.", 400},
      {"bad revision", kA, id, -1, false, "invalid_argument",
       "Editing requires a message id and a nonnegative expected_revision.", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_chat_error([&] { store_->edit(c.who, c.id, "changed", c.expected, kAgents, c.override_); }, c.code,
                      c.message, c.status);
  }
  // Edits pass the same content screen as sends.
  expect_chat_error([&] { store_->edit(kA, id, "password: hunter2", 0, kAgents); }, "CHAT_SENSITIVE_CONTENT",
                    "Credentials or encoded images are not accepted in chat. Remove them before sending.", 400);

  // Identical text returns revision 0 and writes no history, as the single history row counted
  // below shows.
  EXPECT_EQ(store_->edit(kA, id, "draft", 0, kAgents)["revision"], 0);  // unchanged text: no revision
  const Json edited = store_->edit(kA, id, "final", 0, kAgents);
  EXPECT_EQ(edited["revision"], 1);
  EXPECT_EQ(edited["edit_history"].size(), 1u);
  EXPECT_EQ(edited["edit_history"][0]["editor_id"], kA);
  // When an agent edits its own message the change carries a null marker and no user edit spans,
  // so has_user_edits stays false.
  EXPECT_EQ(edited["edit_history"][0]["changes"][0]["marker"], nullptr);
  EXPECT_EQ(edited["user_edit_spans"], Json::array());
  EXPECT_EQ(edited["has_user_edits"], false);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_edit_history"), 1);
}

TEST_F(ChatReadTest, AlreadyViewedAndRetriedEdit) {
  const auto id = send("user", "all", "v0");
  // Revision 1, made by the operator.
  store_->edit("user", id, "v1", 0, kAgents, true);
  ChatReadOptions mark;
  mark.mark_read = true;
  read(kA, mark);
  // Both receiving agents have now read revision 1.
  read(kB, mark);
  // Once every receiving AI has read the current revision, further edits are refused with 409.
  expect_chat_error([&] { store_->edit("user", id, "v2", 1, kAgents, true); }, "CHAT_ALREADY_VIEWED",
                    "All receiving AI have read this revision. It can no longer be edited.", 409);
  // Repeating the edit that made revision 1 answers the record unchanged, even now.
  const Json again = store_->edit("user", id, "v1", 0, kAgents, true);
  // The retried edit writes nothing new: the history stays at one row and the record reports
  // all_ai_read and not editable.
  EXPECT_EQ(again["revision"], 1);
  EXPECT_EQ(again["all_ai_read"], true);
  EXPECT_EQ(again["editable"], false);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_edit_history"), 1);
  // Another identity repeating it is a conflict, not a retry.
  const auto mine = send(kA, "user", "x0");
  store_->edit(kA, mine, "x1", 0, kAgents);
  // x1 already exists as revision 1, but it was made by kA, so the same text and base revision
  // from the operator count as a conflict.
  expect_chat_error([&] { store_->edit("user", mine, "x1", 0, kAgents, true); }, "CHAT_EDIT_CONFLICT",
                    "The message changed. Refresh it before editing again.", 409);

  // A message that requires no agent stays editable after it was read.
  const auto to_user = send(kA, "user", "no agents required");
  ChatReadOptions user_mark;
  user_mark.mark_read = true;
  read("user", user_mark);
  // The operator's read does not lock a message whose recipients include no agent, so kA can still
  // edit it to revision 1.
  EXPECT_EQ(store_->edit(kA, to_user, "still editable", 0, kAgents)["revision"], 1);
}

TEST_F(ChatReadTest, EditSetsPendingReReads) {
  const auto to_all = send(kA, "all", "hello all");
  ChatReadOptions mark;
  mark.mark_read = true;
  // The operator marks the broadcast read at revision 0.
  read("user", mark);
  EXPECT_EQ(store_->status("user", kAgents)["unread_count"], 0);

  // kA's edit makes revision 1 and re-creates pending rows for those who had to see it.
  store_->edit(kA, to_all, "hello everyone", 0, kAgents);
  // Required agent kB and the operator must re-read; the editor does not.
  SqliteDatabase::OpenOptions options;
  // This connection stays open for the rest of the test; later queries on it see rows the store
  // commits in between.
  auto db = SqliteDatabase::open(dir_ / "chat.sqlite3", options);
  std::vector<std::string> who;
  for (const auto& row : db->query("SELECT actor_id FROM chat_pending_revisions WHERE revision = 1 ORDER BY actor_id")) {
    who.push_back(row.text("actor_id"));
  }
  // Sorted by actor id. kA, as the editor, gets no pending row.
  EXPECT_EQ(who, (std::vector<std::string>{kB, "user"}));
  EXPECT_EQ(store_->status("user", kAgents)["unread_count"], 1);
  const Json record = *store_->get(kB, to_all, kAgents);
  // read_by is empty because the operator's receipt was for revision 0.
  EXPECT_EQ(record["read_by"], Json::array());  // nobody read revision 1 yet
  EXPECT_EQ(record["unread_ai_ids"], Json::array({kB}));
  EXPECT_EQ(record["revision_pending"], true);

  // The operator's edit of an agent's message makes it pending for that agent.
  const auto agent_msg = send(kA, "user", "report");
  // The operator's override edit makes kA's own message pending for kA, so it counts as one
  // visible unread for kA.
  store_->edit("user", agent_msg, "report (fixed)", 0, kAgents, true);
  EXPECT_EQ(store_->participant_activity("user", {kA}, kAgents)[kA]["visible_unread_count"], 1);
  read(kA, mark);
  EXPECT_EQ(store_->participant_activity("user", {kA}, kAgents)[kA]["visible_unread_count"], 0);
  // kA's mark read clears its unread count and deletes its pending rows.
  EXPECT_EQ(db->query("SELECT 1 FROM chat_pending_revisions WHERE actor_id = '" + kA + "'").size(), 0u);
}

TEST_F(ChatReadTest, ReceiptsByOperation) {
  // Id 1 to kA and id 2 from kA; the clock then stands at kStart + 2.
  const auto id = send("user", kA, "one");
  const auto own = send(kA, "user", "two");
  clock_->advance(2);
  // get writes a fetch row only for a message from someone else. kB cannot see id 1 and gets no
  // value, and get writes neither activity nor read rows.
  EXPECT_EQ(store_->get(kA, own, kAgents)->at("id"), own);  // own message: no fetch receipt
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_fetches"), 0);
  EXPECT_EQ(store_->get(kA, id, kAgents)->at("id"), id);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_fetches"), 1);
  EXPECT_FALSE(store_->get(kB, id, kAgents).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_activity"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_reads"), 0);

  // Clock at kStart + 5.
  clock_->advance(3);
  ChatReadOptions mark;
  mark.mark_read = true;
  const Json page = read(kA, mark);
  EXPECT_EQ(page["read_receipt_mode"], "returned_messages");
  // Mark read covers kA's own message too, so both ids are marked; the first read sets read_at and
  // last_read_at to the same time.
  EXPECT_EQ(page["marked_read_ids"], Json::array({id, own}));
  EXPECT_EQ(page["messages"][0]["read_by"],
            Json::array({{{"actor_id", kA},
                          {"read_at", chat_detail::iso(kStart + 5)},
                          {"last_read_at", chat_detail::iso(kStart + 5)}}}));
  // Clock at kStart + 9.
  clock_->advance(4);
  read(kA, mark);  // first read is kept, the latest moves
  const Json again = *store_->get(kA, id, kAgents);
  EXPECT_EQ(again["read_by"][0]["read_at"], chat_detail::iso(kStart + 5));
  EXPECT_EQ(again["read_by"][0]["last_read_at"], chat_detail::iso(kStart + 9));

  const Json status = store_->status(kA, kAgents);
  // Status reports the latest fetch and read times, from the second read.
  EXPECT_EQ(status["last_fetched_at"], chat_detail::iso(kStart + 9));
  EXPECT_EQ(status["last_read_at"], chat_detail::iso(kStart + 9));
  const Json activity = store_->participant_activity("user", {kA, "user"}, kAgents);
  EXPECT_EQ(activity[kA]["last_read_at"], chat_detail::iso(kStart + 9));
  EXPECT_EQ(activity[kA]["last_fetched_at"], chat_detail::iso(kStart + 9));
  EXPECT_EQ(activity[kA]["activity_scope"], "caller_visible_messages");
  // The operator never fetched, so its time is null. Its one visible unread is kA's message to it,
  // id 2.
  EXPECT_TRUE(activity["user"]["last_fetched_at"].is_null());
  EXPECT_EQ(activity["user"]["visible_unread_count"], 1);
}

TEST_F(ChatReadTest, ExportPageRecordsMatchPagesOfOneMessage) {
  // Messages with different edits, histories, receipts and pending revisions, half of them
  // archived: a page built at once must give each message exactly its own page-of-one record.
  const auto plain = send("user", "all", "plain");
  const auto edited = send("user", "all", "to be edited");
  const auto own = send(kA, "user", "agent note");
  ChatReadOptions marking;
  marking.mark_read = true;
  read(kA, marking);
  store_->edit("user", edited, "edited once", 0, kAgents, true);
  store_->edit(kA, own, "agent note, fixed", 0, kAgents);
  read(kB, marking);
  // Pruning after retention archives ids 1 to 3.
  clock_->advance(RETENTION_SECONDS + 1);
  store_->prune();
  // fresh and twice are ids 4 and 5, still active.
  const auto fresh = send("user", kA, "fresh");
  const auto twice = send("user", "all", "twice");
  // kA reads twice at revision 0; the two edits below take it to revision 2, which only kB then
  // reads.
  read(kA, marking);
  store_->edit("user", twice, "twice, first", 0, kAgents, true);
  clock_->advance(5);
  store_->edit("user", twice, "twice, second", 1, kAgents, true);
  read(kB, marking);
  // Id 6 is hidden from kA and must not appear in any export.
  send(kB, "user", "not visible to A");

  // Both views are checked. Each one-message export starts from the previous id (0 for the first),
  // so it must return exactly that record.
  for (const bool compact : {false, true}) {
    ChatExportOptions all;
    all.compact = compact;
    const Json page = store_->export_messages(kA, all, kAgents);
    ASSERT_EQ(ids_of(page), (std::vector<std::int64_t>{plain, edited, own, fresh, twice}));
    std::int64_t previous = 0;
    for (const Json& record : page["messages"]) {
      ChatExportOptions one;
      one.since_id = previous;
      one.limit = 1;
      one.compact = compact;
      const Json single = store_->export_messages(kA, one, kAgents);
      ASSERT_EQ(single["messages"].size(), 1u);
      EXPECT_EQ(single["messages"][0], record) << "message " << record["id"];
      previous = record["id"].get<std::int64_t>();
    }
  }
  const Json page = store_->export_messages(kA, {}, kAgents);
  // The archived message keeps its revision.
  EXPECT_EQ(page["messages"][1]["archived"], true);
  EXPECT_EQ(page["messages"][1]["revision"], 1);
  EXPECT_EQ(page["messages"][4]["revision"], 2);
  EXPECT_EQ(page["messages"][4]["edit_history_count"], 2);
  EXPECT_EQ(page["messages"][3]["read_by"].size(), 1u);  // fresh: A only
  EXPECT_EQ(page["messages"][4]["read_by"].size(), 1u);  // twice: B read the second revision
  EXPECT_EQ(page["messages"][4]["read_by"][0]["actor_id"], kB);
  // twice is pending for kA because kA's receipt was for revision 0.
  EXPECT_EQ(page["messages"][4]["revision_pending"], true);  // A read only the first one
}

TEST_F(ChatReadTest, ExportSpansActiveAndArchive) {
  // Ids 1 and 2 are visible to kA; id 3 is not. All three are archived by the prune.
  const auto old_public = send("user", "all", "old");
  const auto old_own = send(kA, "user", "old own");
  send(kB, "user", "not visible to A");
  clock_->advance(RETENTION_SECONDS + 1);
  store_->prune();
  // Ids 4 and 5 stay active.
  const auto fresh = send("user", "all", "fresh");
  const auto fresh_own = send(kA, "all", "fresh own");
  // Archived and active messages come back in one ascending id sequence, each with its own archive
  // fields.
  const Json page = store_->export_messages(kA, {}, kAgents);
  EXPECT_EQ(ids_of(page), (std::vector<std::int64_t>{old_public, old_own, fresh, fresh_own}));
  EXPECT_EQ(page["messages"][0]["archived"], true);
  EXPECT_EQ(page["messages"][0]["archive_reason"], "age_limit");
  EXPECT_FALSE(page["messages"][0]["archived_at"].is_null());
  EXPECT_EQ(page["messages"][2]["archived"], false);
  EXPECT_TRUE(page["messages"][2]["archived_at"].is_null());
  // next_since_id is the last returned id.
  EXPECT_EQ(page["next_since_id"], fresh_own);
  EXPECT_EQ(page["scope"], "caller_visible_active_and_archive");
  // The only fetch row is for fresh, the active message from another sender. fresh_own is kA's
  // own, archived messages get no archive fetch rows, and export marks nothing read.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_fetches"), 1);  // only the active message of another
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_archive_fetches"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_reads"), 0);

  ChatExportOptions paged;
  paged.since_id = old_public;
  // A page can cross from archive to active: after id 1 it returns 2 and 4. has_more is true
  // because 5 remains.
  paged.limit = 2;
  const Json second = store_->export_messages(kA, paged, kAgents);
  EXPECT_EQ(ids_of(second), (std::vector<std::int64_t>{old_own, fresh}));
  EXPECT_EQ(second["has_more"], true);
  ChatExportOptions before;
  before.before_id = fresh;
  EXPECT_EQ(ids_of(store_->export_messages(kA, before, kAgents)), (std::vector<std::int64_t>{old_public, old_own}));
  ChatExportOptions empty;
  empty.since_id = 100;
  // An empty page keeps the caller's since_id as its next cursor.
  EXPECT_EQ(store_->export_messages(kA, empty, kAgents)["next_since_id"], 100);

  const std::string kExport = "Export requires since_id >= 0, limit 1..500 and optional before_id >= 1.";
  for (const auto& [since, limit, before_id] : std::vector<std::tuple<Json, Json, Json>>{
           {-1, 100, nullptr}, {0, 0, nullptr}, {0, 501, nullptr}, {0, 100, 0}, {true, 100, nullptr}, {0, 1.0, nullptr}}) {
    ChatExportOptions bad;
    bad.since_id = since;
    bad.limit = limit;
    bad.before_id = before_id;
    expect_chat_error([&] { store_->export_messages(kA, bad, kAgents); }, "invalid_argument", kExport, 400);
  }
  ChatExportOptions bad_compact;
  // The integer 0 is not accepted as a boolean.
  bad_compact.compact = 0;
  expect_chat_error([&] { store_->export_messages(kA, bad_compact, kAgents); }, "invalid_argument",
                    "compact must be boolean.", 400);
}

TEST_F(ChatReadTest, StatusOfEmptyAndFillingMailbox) {
  // Id 1 is private between agents, so the operator's status shows an empty mailbox.
  send(kA, kB, "private");
  const Json empty = store_->status("user", kAgents);
  EXPECT_EQ(empty["latest_id"], 0);
  EXPECT_EQ(empty["latest_incoming_id"], 0);
  EXPECT_TRUE(empty["oldest_available_id"].is_null());
  EXPECT_EQ(empty["retention"]["capacity_percent"], 0.0);
  // capacity_percent serializes as a float even when zero.
  EXPECT_EQ(spaced_json(empty["retention"]["capacity_percent"]), "0.0");
  EXPECT_TRUE(empty["retention"]["last_backup_at"].is_null());
  EXPECT_EQ(empty["retention_warning"],
            "This active mailbox retains at most 500 messages for 7 days. Older messages are archived locally before "
            "removal and remain available through export. Archive retention is unlimited until explicit local "
            "cleanup; previously deleted history cannot be recovered and message ID gaps do not prove missing "
            "history.");

  // Ids 2 to 399. Together with the private message, 399 messages exist, none of them past the
  // warning threshold yet.
  for (int i = 0; i < 398; ++i) send("user", "all");
  Json s = store_->status("user", kAgents);
  EXPECT_EQ(s["retention"]["capacity_warning"], false);
  EXPECT_EQ(s["retention"]["shared_capacity_warning"], false);
  // Id 400. The operator sees 399 messages, and 399 of 500 is 79.8 percent, so there is no
  // personal warning yet. All identities together now hold 400, which raises the shared warning.
  send("user", "all");
  s = store_->status("user", kAgents);
  EXPECT_EQ(s["retention"]["active_visible_count"], 399);
  EXPECT_EQ(s["retention"]["capacity_percent"], 79.8);
  EXPECT_EQ(s["retention"]["capacity_warning"], false);
  EXPECT_EQ(s["retention"]["shared_capacity_warning"], true);  // 400 messages of all identities
  // Id 401, from kA to the operator, brings the visible count to 400 and raises capacity_warning.
  // The oldest available id for the operator is 2, because it cannot see id 1. The one unread
  // message is kA's.
  send(kA, "user");
  s = store_->status("user", kAgents);
  EXPECT_EQ(s["retention"]["capacity_warning"], true);
  EXPECT_EQ(s["message_count"], 400);
  EXPECT_EQ(s["latest_id"], 401);
  EXPECT_EQ(s["latest_incoming_id"], 401);
  EXPECT_EQ(s["oldest_available_id"], 2);
  EXPECT_EQ(s["unread_count"], 1);
}

// Expected spans produced by Python's difflib.SequenceMatcher(None, a, b, autojunk=False).
struct DiffCase {
  std::string before, after;
  struct Span {
    // start and end are code point positions in the after text, as the emoji and Hangul cases
    // show. A delete span has start equal to end.
    std::int64_t start, end;
    std::string kind, before_text, text;
  };
  std::vector<Span> spans;
};

TEST(ChatEditChanges, MatchesLongestBlockMatcher) {
  // For "abcd" to "acbd", the matcher keeps a, then b, then d. The "c" before b is an insert at
  // positions 1 to 2, and the old "c" after b is a delete at position 3.
  const std::vector<DiffCase> cases = {
      {"abc", "abXc", {{2, 3, "insert", "", "X"}}},
      {"hello world", "hello there world", {{6, 12, "insert", "", "there "}}},
      {"abcd", "acbd", {{1, 2, "insert", "", "c"}, {3, 3, "delete", "c", ""}}},
      {"the cat sat", "the dog sat", {{4, 7, "replace", "cat", "dog"}}},
      {"aaa", "aa", {{2, 2, "delete", "a", ""}}},
      {"abxcd", "abcd", {{2, 2, "delete", "x", ""}}},
      {"회장님 안녕하세요", "회장님 반갑습니다", {{4, 9, "replace", "안녕하세요", "반갑습니다"}}},
      {"a😀b", "a😃b", {{1, 2, "replace", "😀", "😃"}}},
      {"abab", "baba", {{0, 1, "insert", "", "b"}, {4, 4, "delete", "b", ""}}},
      {"xaby", "abxy", {{0, 0, "delete", "x", ""}, {2, 3, "insert", "", "x"}}},
      {"one two three", "three two one",
       {{0, 4, "replace", "on", "thre"}, {10, 12, "replace", "thr", "on"}, {13, 13, "delete", "e", ""}}},
      {"abc", "xyz", {{0, 3, "replace", "abc", "xyz"}}},
      {"start", "start end", {{5, 9, "insert", "", " end"}}},
      {"prefix body", "body", {{0, 0, "delete", "prefix ", ""}}},
      {"aXbXc", "aYbYc", {{1, 2, "replace", "X", "Y"}, {3, 4, "replace", "X", "Y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + " -> " + c.after);
    // Revision 3 and the "user" editor are copied into every span, and the operator's edits get
    // the user marker.
    const Json spans = chat_edit_changes(c.before, c.after, 3, "user");
    ASSERT_EQ(spans.size(), c.spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const auto& e = c.spans[i];
      EXPECT_EQ(spans[i], Json({{"start", e.start}, {"end", e.end}, {"kind", e.kind}, {"before_text", e.before_text},
                                {"text", e.text}, {"revision", 3}, {"marker", USER_EDIT_MARKER}}));
    }
  }
  // An agent editor gets a null marker.
  EXPECT_EQ(chat_edit_changes("abc", "abXc", 1, kA)[0]["marker"], nullptr);
}

TEST(ChatEditChanges, LongTextsGetOnePrefixSuffixSpan) {
  // 2,000 x 600 = 1,200,000 is past the bound: one span between common prefix and suffix.
  const std::string before = repeat("ab", 1000);
  const std::string after = "ab" + repeat("x", 596) + "ab";
  const Json spans = chat_edit_changes(before, after, 1, kA);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["start"], 2);
  EXPECT_EQ(spans[0]["end"], 598);
  EXPECT_EQ(spans[0]["kind"], "replace");
  EXPECT_EQ(code_point_length(spans[0]["before_text"].get<std::string>()), 1996u);
  // The suffix is counted only after the prefix: "aaaa" -> "aaaaa" inserts at the end.
  const Json grow = chat_edit_changes(repeat("a", 1001), repeat("a", 1002), 1, kA);
  ASSERT_EQ(grow.size(), 1u);
  EXPECT_EQ(grow[0], Json({{"start", 1001}, {"end", 1002}, {"kind", "insert"}, {"before_text", ""}, {"text", "a"},
                           {"revision", 1}, {"marker", nullptr}}));
  // 1500 by 700 is past the bound. The prefix covers all 700 code points of the after text, so the
  // deletion starts at 700.
  const Json shrink = chat_edit_changes(repeat("가", 1500), repeat("가", 700), 1, kA);
  EXPECT_EQ(shrink[0]["kind"], "delete");
  EXPECT_EQ(shrink[0]["start"], 700);
  // Identical long texts give an empty array rather than a span.
  EXPECT_EQ(chat_edit_changes(repeat("a", 1001), repeat("a", 1001), 1, kA), Json::array());
  // At exactly the bound the block matcher still runs (two spans here).
  EXPECT_EQ(chat_edit_changes("x" + repeat("a", 998) + "x", "y" + repeat("a", 998) + "y", 1, kA).size(), 2u);
}

// ----- waiting ----------------------------------------------------------------------------

class ChatWaitTest : public ChatReadTest {
 protected:
  // Starts a waiter, lets `change` run once it waits, and answers whether it was woken.
  bool woken_by(const std::function<void()>& change) {
    // -1 means the waiter has not finished, 1 that it was woken, and 0 that it timed out. The
    // value is atomic because two threads touch it.
    std::atomic<int> result{-1};
    // The 30-second deadline is measured on the manual clock, so it passes only when the test
    // advances the clock.
    std::thread waiter([&] { result = store_->wait(30) ? 1 : 0; });
    while (store_->waiter_count() == 0) std::this_thread::yield();
    // The change runs only after the store counts the waiter, so it cannot happen before the wait
    // starts.
    change();
    // Not woken: end the wait by moving the store's clock past its deadline, once, so that the
    // clock moves by as much whatever the timing (a woken waiter checks the signal first).
    if (result == -1) clock_->advance(31);
    // join also makes the result final before it is read.
    waiter.join();
    return result == 1;
  }
};

TEST_F(ChatWaitTest, WokenByEveryChange) {
  const auto id = send("user", "all", "before");
  // A send, an edit and an explicit notify each wake a waiter.
  EXPECT_TRUE(woken_by([&] { send(kA, "all", "new"); }));
  EXPECT_TRUE(woken_by([&] { store_->edit("user", id, "edited", 0, kAgents, true); }));
  EXPECT_TRUE(woken_by([&] { store_->notify(); }));
  // Read marks do not notify, nor an eviction pass that evicts nothing; one that evicts does.
  ChatReadOptions mark;
  mark.mark_read = true;
  // mark_read writes receipts but does not wake waiters.
  EXPECT_FALSE(woken_by([&] { read(kA, mark); }));
  EXPECT_FALSE(woken_by([&] { store_->prune(); }));
  // The wall clock jumps past retention, so the next prune evicts every message.
  clock_->set_wall(clock_->now() + RETENTION_SECONDS + 1);
  EXPECT_TRUE(woken_by([&] { store_->prune(); }));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM messages"), 0);
  // Closing the store wakes its waiters too.
  EXPECT_TRUE(woken_by([&] { store_->close(); }));
}

// A zero wait with no change returns false at once, without needing the clock.
TEST_F(ChatWaitTest, ZeroWaitReturnsAtOnce) { EXPECT_FALSE(store_->wait(0)); }

TEST(ChatWaitSystemClock, WaitEndsAtItsDeadlineOrOnAChange) {
  std::string pattern = (fs::temp_directory_path() / "chat-wait-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  {
    // Without a clock argument the store uses real time; the braces destroy it before the
    // directory is removed.
    ChatStore store(dir / "chat.sqlite3");  // the system clock
    // A 50 ms wait with no change ends at its deadline and returns false.
    EXPECT_FALSE(store.wait(0.05));
    std::thread waiter([&] { EXPECT_TRUE(store.wait(30)); });
    while (store.waiter_count() == 0) std::this_thread::yield();
    store.notify();
    waiter.join();
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

TEST_F(ChatWaitTest, ChangeBeforeTheWaitBeginsIsNotLost) {
  // A waiter takes the signal before its read; a send between that read and its wait still
  // counts, even for a wait that does not wait at all.
  const std::uint64_t seen = store_->change_signal();
  // With no change since seen, a zero-length wait returns false.
  EXPECT_FALSE(store_->wait_for_change(seen, 0));
  send(kA, "all", "between the read and the wait");
  // The send moved the signal past seen, so even a zero-length wait reports the change.
  EXPECT_TRUE(store_->wait_for_change(seen, 0));
  // A freshly read signal already includes that send, so it reports nothing new.
  EXPECT_FALSE(store_->wait_for_change(store_->change_signal(), 0));
}

}  // namespace
}  // namespace talvex
