/*
 * Runs LibraryStore end to end against a real ChatStore in a fresh temporary directory per test.
 * The library reaches chat only through the visibility and text-rule callbacks the fixture builds.
 * Each test drives public store methods and checks either the returned JSON or the refusal code,
 * message and status through expect_refusal. Imported rooms and imported message copies are
 * planted by writing rows straight into library.sqlite3 through a second connection. A test can
 * set fixture_page_ to replace the chat export page with hand-built messages of exact byte size,
 * which the budget test depends on.
 */
#include "collaboration/library_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "collaboration/library_test_support.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/sqlite.h"
#include "service/chat/chat_store.h"

namespace talvex {
namespace {

// The library over the real chat store, as the hub wires it.
class LibraryTest : public ::testing::Test {
 protected:
  // A unique directory per test keeps each test's chat and library databases apart. Both stores
  // share the manual clock, so advancing it moves both. device_ is kept so a test can reopen the
  // library with the same id or a different one.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tvx-library-" + new_uuid_hex());
    std::filesystem::create_directories(dir_);
    clock_ = std::make_shared<ManualClock>();
    chat_ = std::make_unique<ChatStore>(dir_ / "chat.sqlite3", clock_);
    device_ = new_uuid_hyphenated();
    library_ = open(device_);
  }
  // Destroys the library, then the chat store, before removing the directory that holds their
  // database files.
  void TearDown() override {
    library_.reset();
    chat_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The visible callback captures this, so it sees whatever fixture_page_ and chat_ hold at call
  // time, not at construction.
  LibraryCallbacks callbacks() {
    LibraryCallbacks out;
    out.visible = [this](const std::string& actor, const Json& options) {
      // When a test installs fixture_page_, it answers every page request in place of the chat
      // store, and the actor is ignored.
      if (fixture_page_) return fixture_page_(options);
      ChatExportOptions export_options;
      export_options.since_id = options["since_id"];
      export_options.limit = options["limit"];
      // before_id is read with value() because a request may omit it. since_id, limit and compact
      // are read by subscript, so every request is expected to carry them.
      export_options.before_id = options.value("before_id", Json(nullptr));
      export_options.compact = options["compact"];
      return chat_->export_messages(actor, export_options, kAgents);
    };
    // Delegates to the chat store's own validator, so its refusals, such as
    // CHAT_SENSITIVE_CONTENT, reach the caller unchanged.
    out.chat_text = [](const std::string& text) { validate_text(Json(text)); };
    return out;
  }
  // Every open uses the same library.sqlite3 path, so reopening with another device id meets the
  // identity already stored there.
  std::unique_ptr<LibraryStore> open(const std::string& device) {
    return std::make_unique<LibraryStore>(dir_ / "library.sqlite3", device, callbacks(), clock_);
  }
  std::int64_t send(const std::string& from, const std::string& to, const std::string& text) {
    return chat_->send(from, to, text, Json::array(), kAgents)["id"].get<std::int64_t>();
  }
  std::string new_room(const std::string& name = "Work") {
    return library_->create_room(kAgent, Json(name))["id"].get<std::string>();
  }
  // A room of another PC, as an import leaves it.
  std::string imported_room() {
    SqliteDatabase::OpenOptions options;
    auto db = SqliteDatabase::open(dir_ / "library.sqlite3", options);
    const std::string id = new_uuid_hyphenated();
    // The row's origin device differs from device_, and its readers list names agent-a and user.
    // Later tests rely on kOther being outside that list.
    db->run(
        "INSERT INTO rooms (id, origin_device_id, source_room_id, name, description, summary_interval, archived,"
        " created_at, updated_at, readers) VALUES (?, ?, 'common', 'Theirs', '', 300, 0, 'x', 'x', ?)",
        {id, new_uuid_hyphenated(), std::string("[\"agent-a\",\"user\"]")});
    return id;
  }

  std::filesystem::path dir_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<ChatStore> chat_;
  std::string device_;
  std::unique_ptr<LibraryStore> library_;
  // When set, stands in for the chat export page. It receives only the options, so the test
  // decides each page's messages and cursor.
  std::function<Json(const Json&)> fixture_page_;
};

TEST_F(LibraryTest, FreshLibraryHoldsOnlyTheCommonRoomAndKeepsItsDeviceId) {
  const Json listed = library_->list_rooms("user");
  ASSERT_EQ(listed["rooms"].size(), 1u);
  const Json& common = listed["rooms"][0];
  EXPECT_EQ(common["id"], "common");
  EXPECT_EQ(common["name"], "전체 공통");
  EXPECT_EQ(common["description"], "기존 대화와 공통 업무");
  EXPECT_EQ(common["summary_interval"], 300);
  EXPECT_EQ(common["origin_device_id"], device_);
  EXPECT_EQ(listed["origin_device_id"], device_);
  EXPECT_FALSE(common.contains("readers"));
  EXPECT_EQ(common["created_at"], "2023-11-14T22:13:20.000+00:00");

  // The first store must be released before the file is reopened. A new random id must be refused
  // with 409 instead of replacing the stored identity.
  library_.reset();
  expect_refusal([&] { open(new_uuid_hyphenated()); }, "LIBRARY_DEVICE_MISMATCH",
                 "Use this library's saved device identity; do not silently replace it.", 409);
  // Reopening with the original id works, and the library still holds only the common room.
  library_ = open(device_);
  EXPECT_EQ(library_->list_rooms("user")["rooms"].size(), 1u);
}

// Each case changes one argument of an otherwise valid create_room call. Empty, blank,
// 81-character, control-character and non-string names all share one message. The credential-like
// name reaches the chat text rule and returns the chat store's code.
TEST_F(LibraryTest, ValueRulesRefuseWithTheirMessages) {
  const std::string long_name(81, 'n');
  const std::string credential = "api_key = abcdefgh1234";
  struct Case {
    std::string actor;
    Json name, description, interval;
    std::string code, message;
  } cases[] = {
      {kAgent, Json(""), nullptr, nullptr, "invalid_argument", "name requires plain text up to 80 characters."},
      {kAgent, Json("   "), nullptr, nullptr, "invalid_argument", "name requires plain text up to 80 characters."},
      {kAgent, Json(long_name), nullptr, nullptr, "invalid_argument", "name requires plain text up to 80 characters."},
      {kAgent, Json("a\x01b"), nullptr, nullptr, "invalid_argument", "name requires plain text up to 80 characters."},
      {kAgent, Json("a\x7f"), nullptr, nullptr, "invalid_argument", "name requires plain text up to 80 characters."},
      {kAgent, Json(7), nullptr, nullptr, "invalid_argument", "name requires plain text up to 80 characters."},
      {kAgent, Json(credential), nullptr, nullptr, "CHAT_SENSITIVE_CONTENT", ""},
      {kAgent, Json("ok"), Json(std::string(1001, 'd')), nullptr, "invalid_argument",
       "description requires plain text up to 1000 characters."},
      {kAgent, Json("ok"), nullptr, Json(199), "invalid_argument", "summary_interval must be 200..500."},
      {kAgent, Json("ok"), nullptr, Json(501), "invalid_argument", "summary_interval must be 200..500."},
      {kAgent, Json("ok"), nullptr, Json(true), "invalid_argument", "summary_interval must be 200..500."},
      {kAgent, Json("ok"), nullptr, Json(300.5), "invalid_argument", "summary_interval must be 200..500."},
      {"bad actor", Json("ok"), nullptr, nullptr, "invalid_argument", "Actor identifier is invalid."},
      {"", Json("ok"), nullptr, nullptr, "invalid_argument", "actor requires plain text up to 128 characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expect_refusal([&] { library_->create_room(c.actor, c.name, c.description, c.interval); }, c.code, c.message,
                   400);
  }
  // None of the refused calls created a room; only common remains.
  EXPECT_EQ(library_->list_rooms("user")["rooms"].size(), 1u);
  // The edges that pass: an empty description and the lowest interval, 200.
  const Json blank = library_->create_room(kAgent, Json("ok"), Json(""), Json(200));
  EXPECT_EQ(blank["description"], "");
  EXPECT_EQ(blank["summary_interval"], 200);
  // A locally created room is its own source, so source_room_id equals id.
  EXPECT_EQ(blank["source_room_id"], blank["id"]);
}

TEST_F(LibraryTest, RoomLookupAndArchiveRules) {
  const std::string room = new_room();
  std::string upper = room;
  // The upper-cased id differs from a stored room only in letter case. It is expected to get 404
  // ROOM_UNAVAILABLE rather than a 400 format refusal, so the lookup compares case-sensitively.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string imported = imported_room();
  struct Case {
    std::function<void()> call;
    std::string code;
    int status;
  } cases[] = {
      {[&] { library_->read_room(kAgent, Json(upper)); }, "ROOM_UNAVAILABLE", 404},
      {[&] { library_->read_room(kAgent, Json("not-a-uuid")); }, "invalid_argument", 400},
      {[&] { library_->read_room(kAgent, Json(new_uuid_hyphenated())); }, "ROOM_UNAVAILABLE", 404},
      {[&] { library_->read_room(kOther, Json(imported)); }, "ROOM_UNAVAILABLE", 404},
      {[&] { library_->archive_room(kAgent, Json("common")); }, "COMMON_ROOM_REQUIRED", 409},
      {[&] { library_->validate_room_for_send(kAgent, Json(imported)); }, "IMPORTED_ROOM_READ_ONLY", 409},
      {[&] { library_->read_room(kAgent, Json(room), nullptr, Json(0)); }, "invalid_argument", 400},
      {[&] { library_->read_room(kAgent, Json(room), nullptr, nullptr, nullptr, Json(1)); }, "invalid_argument", 400},
      {[&] { library_->list_rooms(kAgent, Json("yes")); }, "invalid_argument", 400},
  };
  for (const Case& c : cases) expect_refusal(c.call, c.code, "", c.status);

  // The clock advances so that restoring the already active common room visibly rewrites
  // updated_at. The comparison below then shows that nothing else changed.
  clock_->advance(5);
  const Json common_before = library_->list_rooms(kAgent)["rooms"][0];
  const Json common_after = library_->restore_room(kAgent, Json("common"));
  EXPECT_NE(common_after["updated_at"], common_before["updated_at"]);
  Json same = common_after;
  same["updated_at"] = common_before["updated_at"];
  EXPECT_EQ(same, common_before);

  EXPECT_TRUE(library_->archive_room(kAgent, Json(room))["archived"].get<bool>());
  expect_refusal([&] { library_->validate_room_for_send(kAgent, Json(room)); }, "ROOM_ARCHIVED",
                 "Restore the room before changing its contents.", 409);
  expect_refusal([&] { library_->update_room(kAgent, Json(room), Json("New")); }, "ROOM_ARCHIVED", "", 409);
  // Without include_archived, the archived room is hidden from kAgent.
  EXPECT_EQ(library_->list_rooms(kAgent)["rooms"].size(), 2u);  // common and the visible imported copy
  // kOther with archived rooms included also counts 2: common and the archived local room, but not
  // the imported copy whose readers exclude it.
  EXPECT_EQ(library_->list_rooms(kOther, Json(true))["rooms"].size(), 2u);
  EXPECT_FALSE(library_->restore_room(kAgent, Json(room))["archived"].get<bool>());
  EXPECT_EQ(library_->update_room(kAgent, Json(room), Json("New"))["name"], "New");
}

TEST_F(LibraryTest, TheFiveHundredAndFirstRoomIsRefusedCountingArchivedAndImported) {
  // Count: common, the imported room and the archived room make 3. The loop i = 3..499 adds 497
  // more, for 500 in all, so the next new_room is the 501st.
  imported_room();
  const std::string archived = new_room();
  library_->archive_room(kAgent, Json(archived));
  for (int i = 3; i < 500; ++i) new_room("Room " + std::to_string(i));
  expect_refusal([&] { new_room(); }, "LIBRARY_ROOM_LIMIT", "Room limit reached; no existing room was deleted.", 409);
  // user is a reader of the imported copy, so its listing shows all 500 rooms.
  EXPECT_EQ(library_->list_rooms("user", Json(true))["rooms"].size(), 500u);
}

TEST_F(LibraryTest, AssignMovesOnlyWhatTheCallerMay) {
  const std::string room = new_room();
  const std::int64_t from_user = send("user", kAgent, "hello agent");
  const std::int64_t from_agent = send(kAgent, "user", "hello user");
  const std::int64_t private_other = send(kOther, "user", "not for agent-a");
  const std::string imported = imported_room();
  struct Case {
    std::string actor;
    std::string room;
    Json message;
    Json flag;
    std::string code;
    int status;
  } cases[] = {
      {kAgent, room, Json(from_user), Json(false), "ROOM_ASSIGN_FORBIDDEN", 403},
      {kAgent, room, Json(private_other), Json(false), "CHAT_MESSAGE_UNAVAILABLE", 404},
      {kAgent, imported, Json(from_agent), Json(false), "IMPORTED_ROOM_READ_ONLY", 409},
      {kAgent, room, Json(0), Json(false), "invalid_argument", 400},
      {kAgent, room, Json(from_agent), Json("true"), "invalid_argument", 400},
  };
  // agent-a may not move a message the user sent to it, and a message it cannot see gets the chat
  // store's own 404. Imported rooms refuse assignment, and id 0 and a string flag are refused as
  // arguments.
  for (const Case& c : cases) {
    expect_refusal([&] { library_->assign_message(c.actor, Json(c.room), c.message, c.flag); }, c.code, "",
                   c.status);
  }
  const Json moved = library_->assign_message(kAgent, Json(room), Json(from_agent), Json(false));
  EXPECT_EQ(moved["previous_room_id"], "common");
  EXPECT_EQ(moved["recipient_unchanged"], true);
  // The user, passing local_operator true, moves the message agent-a was refused.
  EXPECT_EQ(library_->assign_message("user", Json(room), Json(from_user), Json(true))["room_id"], room);

  // Both assigned messages come back oldest first, each tagged with this device and its chat id.
  const Json page = library_->read_room(kAgent, Json(room));
  ASSERT_EQ(page["messages"].size(), 2u);
  EXPECT_EQ(page["messages"][0]["source_message_id"], from_user);
  EXPECT_EQ(page["messages"][0]["origin_device_id"], device_);
  const Json common = library_->read_room("user", Json("common"));
  // private_other stays in common; the other two messages were moved out.
  ASSERT_EQ(common["messages"].size(), 1u);  // never assigned: read under common
  EXPECT_EQ(common["messages"][0]["id"], private_other);
  EXPECT_EQ(common["read_receipt_mode"], "no_receipt");
}

// A fixture export page: the budget boundary needs exact byte sizes.
Json fixture_message(std::int64_t id, std::size_t text_bytes) {
  // Fixed fields and a text of exactly text_bytes 'x' characters make the canonical JSON size
  // predictable byte for byte.
  return {{"id", id}, {"sender_id", "user"}, {"to", "all"}, {"recipient", "all"},
          {"text", std::string(text_bytes, 'x')}, {"created_at", "2026-01-01T00:00:00.000+00:00"},
          {"revision", 0}};
}

TEST_F(LibraryTest, RoomPageStopsAtTheByteBudget) {
  // The test models the page's fixed cost as the common room record's canonical JSON plus 4096
  // bytes. item_size adds the fields a room page attaches and one separator byte.
  const std::size_t start = canonical_json(library_->list_rooms("user")["rooms"][0]).size() + 4096;
  auto item_size = [&](std::int64_t id, std::size_t text) {
    Json item = fixture_message(id, text);
    item["origin_device_id"] = device_;
    item["source_message_id"] = id;
    return canonical_json(item).size() + 1;
  };
  // Text that makes the item's cost exactly the room left in the budget.
  const std::size_t fitting = kRoomReadBudget - start - item_size(9, 0);
  for (const std::size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    fixture_page_ = [&](const Json&) {
      return Json{{"messages", Json::array({fixture_message(9, fitting + extra)})}, {"next_since_id", 9},
                  {"has_more", false}};
    };
    if (extra == 0) {
      const Json page = library_->read_room("user", Json("common"), nullptr, Json(1));
      EXPECT_EQ(page["messages"].size(), 1u);
      EXPECT_EQ(page["has_more"], false);
    } else {
      // One byte over with a single message is refused with 413 rather than returned as an empty
      // page.
      expect_refusal([&] { library_->read_room("user", Json("common"), nullptr, Json(1)); },
                     "LIBRARY_READ_TOO_LARGE",
                     "Use compact=true to read the full current text without edit history bodies.", 413);
    }
  }
  // A smaller message first: it is returned and the cursor stays before the large one.
  fixture_page_ = [&](const Json& options) {
    Json messages = Json::array();
    // Message 5 appears only while since_id is below 5, so a read from cursor 5 sees message 9
    // alone.
    if (options["since_id"] < 5) messages.push_back(fixture_message(5, 10));
    messages.push_back(fixture_message(9, fitting));
    return Json{{"messages", messages}, {"next_since_id", 9}, {"has_more", false}};
  };
  // Message 5 plus the fitting-size message 9 exceed the budget by message 5's cost. Only 5 is
  // returned, with has_more true and cursor 5, although the export reported 9.
  const Json page = library_->read_room("user", Json("common"), nullptr, Json(2));
  ASSERT_EQ(page["messages"].size(), 1u);
  EXPECT_EQ(page["messages"][0]["id"], 5);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["next_since_id"], 5);
  // From cursor 5, the large message is alone and fits exactly.
  EXPECT_EQ(library_->read_room("user", Json("common"), Json(5), Json(2))["messages"][0]["id"], 9);
}

TEST_F(LibraryTest, RoomPageWalksExportPagesAndCountsItsLimit) {
  const std::string room = new_room();
  std::vector<std::int64_t> mine;
  // Only indices 0, 50, 100, 150 and 200 are assigned, so the room's five messages are spread over
  // 250 chat ids that the page must scan past.
  for (int i = 0; i < 250; ++i) {
    const std::int64_t id = send(kAgent, "user", "note " + std::to_string(i));
    if (i % 50 == 0) {
      library_->assign_message(kAgent, Json(room), Json(id), Json(false));
      mine.push_back(id);
    }
  }
  const Json first = library_->read_room(kAgent, Json(room), nullptr, Json(3));
  ASSERT_EQ(first["messages"].size(), 3u);
  // The cursor is the third room message's id, not the last chat id scanned.
  EXPECT_EQ(first["next_since_id"], mine[2]);
  EXPECT_EQ(first["has_more"], true);
  const Json rest = library_->read_room(kAgent, Json(room), first["next_since_id"], Json(200));
  ASSERT_EQ(rest["messages"].size(), 2u);
  EXPECT_EQ(rest["has_more"], false);
}

TEST_F(LibraryTest, SummariesCiteExactRevisions) {
  const std::string room = new_room();
  const std::int64_t id = send(kAgent, "user", "the plan is A");
  library_->assign_message(kAgent, Json(room), Json(id), Json(false));
  const Json cite0 = Json::array({{{"id", id}, {"revision", 0}}});
  const Json saved = library_->save_summary(kAgent, Json(room), Json("Plan A agreed."), cite0, Json::array({"A"}),
                                            nullptr, Json(kAgent));
  EXPECT_EQ(saved["source_status"], "current");
  EXPECT_EQ(saved["sources"][0]["origin_device_id"], device_);
  EXPECT_EQ(saved["checked_by"], kAgent);
  // When checked_by is the author, the check is stamped at creation time.
  EXPECT_EQ(saved["checked_at"], saved["created_at"]);
  EXPECT_EQ(saved["sequence"], 1);
  EXPECT_EQ(saved["untrusted"], true);
  EXPECT_FALSE(saved.contains("changed_sources"));

  // The chat edit raises the revision to 1. The listing then marks the summary changed, and
  // room_changed stays false because the message never left the room.
  const Json edited = chat_->edit(kAgent, id, "the plan is B", 0, kAgents);
  ASSERT_EQ(edited["revision"], 1) << edited.dump();
  const Json listed = library_->list_summaries(kAgent, Json(room));
  ASSERT_EQ(listed["summaries"].size(), 1u);
  EXPECT_EQ(listed["summaries"][0]["source_status"], "changed");
  EXPECT_EQ(listed["summaries"][0]["changed_sources"][0]["current_revision"], 1);
  EXPECT_EQ(listed["summaries"][0]["changed_sources"][0]["room_changed"], false);
  // Re-citing the superseded revision 0 is refused.
  expect_refusal([&] { library_->save_summary(kAgent, Json(room), Json("Plan A."), cite0); },
                 "SUMMARY_SOURCE_CHANGED",
                 "Source revisions or room membership changed; read them again before saving.", 409);
  const Json cite1 = Json::array({{{"id", id}, {"revision", 1}}});
  EXPECT_EQ(library_->save_summary(kAgent, Json(room), Json("Plan B."), cite1)["source_status"], "current");

  struct Case {
    Json text, sources, checked_by;
    std::string code, message;
    int status;
  } cases[] = {
      {Json("x"), Json::array(), nullptr, "invalid_argument", "Summaries require 1..500 exact source references.", 400},
      {Json("x"), Json::array({1}), nullptr, "invalid_argument", "Source references must be objects.", 400},
      {Json("x"), Json::array({{{"id", id}}}), nullptr, "invalid_argument",
       "Source references require origin_device_id, source_message_id and revision.", 400},
      {Json("x"), Json::array({{{"id", id}, {"revision", 1}}, {{"id", id}, {"revision", 1}}}), nullptr,
       "invalid_argument", "Each source message may appear once in a summary.", 400},
      {Json("x"), cite1, Json(kOther), "invalid_argument",
       "A check can only be attributed to the authenticated author.", 400},
      {Json("x"), Json::array({{{"id", id + 100}, {"revision", 0}}}), nullptr, "SUMMARY_SOURCE_UNAVAILABLE",
       "Every source must be visible to the summary author.", 404},
      {Json(std::string(10001, 's')), cite1, nullptr, "invalid_argument",
       "summary requires plain text up to 10000 characters.", 400},
      // A credential beyond the first window is still found.
      {Json(std::string(4100, 's') + " password=hunter22 "), cite1, nullptr, "CHAT_SENSITIVE_CONTENT", "", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expect_refusal([&] { library_->save_summary(kAgent, Json(room), c.text, c.sources, nullptr, nullptr, c.checked_by); },
                   c.code, c.message, c.status);
  }
  // Only the two successful saves were stored; every refused case left nothing behind.
  EXPECT_EQ(library_->list_summaries(kAgent, Json(room))["summaries"].size(), 2u);
}

TEST_F(LibraryTest, ListingSkipsSummariesTheReaderCannotSeeWhileItsCursorMoves) {
  const std::int64_t shared = send("user", "all", "for everyone");
  const std::int64_t direct = send(kAgent, "user", "only agent-a and the user");
  // The first summary cites a direct message kOther cannot see, and the second cites a broadcast.
  library_->save_summary("user", Json("common"), Json("private"), Json::array({{{"id", direct}, {"revision", 0}}}));
  library_->save_summary("user", Json("common"), Json("shared"), Json::array({{{"id", shared}, {"revision", 0}}}));
  // With limit 1, kOther skips hidden sequence 1 without spending the limit. It gets "shared" with
  // cursor 2 and nothing left.
  const Json other = library_->list_summaries(kOther, Json("common"), nullptr, Json(1));
  ASSERT_EQ(other["summaries"].size(), 1u);
  EXPECT_EQ(other["summaries"][0]["text"], "shared");
  EXPECT_EQ(other["next_after_sequence"], 2);
  EXPECT_EQ(other["has_more"], false);
  // user sees both summaries, so limit 1 stops at sequence 1 with more to come.
  const Json first = library_->list_summaries("user", Json("common"), nullptr, Json(1));
  EXPECT_EQ(first["next_after_sequence"], 1);
  EXPECT_EQ(first["has_more"], true);
}

TEST_F(LibraryTest, ImportedCopiesReadAsUntrustedSnapshotsAndCiteAsSnapshots) {
  const std::string room = imported_room();
  const std::string origin = new_uuid_hyphenated();
  {
    SqliteDatabase::OpenOptions options;
    auto db = SqliteDatabase::open(dir_ / "library.sqlite3", options);
    // Two stored revisions of the same remote message 7 in the imported room.
    for (const std::int64_t revision : {0, 1}) {
      const Json body = {{"origin_device_id", origin}, {"source_message_id", 7}, {"revision", revision},
                         {"sender_id", "remote-peer:pc9"}, {"recipient", "all"}, {"text", "remote text"},
                         {"created_at", "2026-01-01T00:00:00+00:00"}, {"attachments", Json::array()},
                         {"origin_peer_label", "Desk"}, {"origin_peer_label_source", "local_pairing_at_receive"}};
      db->run(
          "INSERT INTO imported_messages (room_id, origin_device_id, source_message_id, revision, body, digest)"
          " VALUES (?, ?, 7, ?, ?, 'd')",
          {room, origin, revision, canonical_json(body)});
    }
  }
  // Limit 1 returns one of the two imported rows, leaving the imported cursor at 1 with more to
  // read.
  const Json page = library_->read_room(kAgent, Json(room), nullptr, Json(1));
  EXPECT_EQ(page["messages"].size(), 0u);
  ASSERT_EQ(page["imported_messages"].size(), 1u);
  const Json& copy = page["imported_messages"][0];
  // origin_peer_id is the part of sender_id after the remote-peer: prefix.
  EXPECT_EQ(copy["origin_peer_id"], "pc9");
  EXPECT_EQ(copy["origin_peer_label_scope"], "imported_snapshot");
  EXPECT_EQ(copy["grants_authority"], false);
  EXPECT_EQ(page["next_imported_after"], 1);
  EXPECT_EQ(page["imported_has_more"], true);

  const Json cite1 = Json::array({{{"origin_device_id", origin}, {"source_message_id", 7}, {"revision", 1}}});
  const Json saved = library_->save_summary(kAgent, Json(room), Json("Remote said so."), cite1);
  EXPECT_EQ(saved["source_status"], "snapshot");
  // Citations of imported copies are checked only against the stored snapshot.
  EXPECT_EQ(saved["source_verification_scope"], "imported_snapshot_only");
  // Revision 0 is stored but no longer the highest one of that message.
  const Json cite0 = Json::array({{{"origin_device_id", origin}, {"source_message_id", 7}, {"revision", 0}}});
  expect_refusal([&] { library_->save_summary(kAgent, Json(room), Json("Old."), cite0); }, "SUMMARY_SOURCE_CHANGED",
                 "", 409);
  // An actor outside the copy's readers cannot cite it.
  expect_refusal([&] { library_->save_summary(kOther, Json("common"), Json("x"), cite1); },
                 "SUMMARY_SOURCE_UNAVAILABLE", "", 404);
}

TEST_F(LibraryTest, SummaryStatusCountsMessagesAfterTheLatestSummary) {
  // 200 is the lowest interval the rules accept.
  const std::string room = library_->create_room(kAgent, Json("Count"), nullptr, Json(200))["id"].get<std::string>();
  std::int64_t last = 0;
  for (int i = 0; i < 205; ++i) {
    last = send(kAgent, "user", "m" + std::to_string(i));
    library_->assign_message(kAgent, Json(room), Json(last), Json(false));
  }
  // With 205 messages and no summary, 205 ≥ 200, so a summary is due.
  Json status = library_->summary_status(kAgent, Json(room));
  EXPECT_EQ(status["new_visible_messages"], 205);
  EXPECT_EQ(status["summary_due"], true);
  EXPECT_EQ(status["generation_state"], "awaiting_ai");
  EXPECT_EQ(status["count_complete"], true);
  EXPECT_EQ(status["latest_visible_summary_id"], nullptr);
  const Json saved =
      library_->save_summary(kAgent, Json(room), Json("up to m199"), Json::array({{{"id", last - 5}, {"revision", 0}}}));
  status = library_->summary_status(kAgent, Json(room));
  // The summary cites last - 5, so last - 4 through last count as new: 5, below 200, so not due.
  EXPECT_EQ(status["new_visible_messages"], 5);
  EXPECT_EQ(status["summary_due"], false);
  EXPECT_EQ(status["latest_visible_summary_id"], saved["id"]);
}

}  // namespace
}  // namespace talvex
