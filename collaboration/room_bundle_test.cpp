// Room bundles between two PCs: each side is a library over its own real chat store.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "collaboration/library_store.h"
#include "collaboration/library_test_support.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/sqlite.h"
#include "service/chat/chat_store.h"

namespace talvex {
namespace {

// A test PC: the shared library fixture over its own directory and clock, with shortcuts for
// posting chat messages and saving summaries.
struct Pc : LibraryPc {
  Pc(const std::filesystem::path& dir, std::shared_ptr<ManualClock> clock) : LibraryPc(dir, std::move(clock), kAgents) {}
  // Posts as kAgent by default to "user" with no attachments, and returns the id the chat store
  // gave the new message; tests compare it with source_message_id values in bundles.
  std::int64_t send(const std::string& text, const std::string& from = kAgent) {
    return chat->send(from, "user", text, Json::array(), kAgents)["id"].get<std::int64_t>();
  }
  // Every cited message is pinned at revision 0, matching bundle messages that were never edited;
  // the returned Json carries the summary's id and sequence, which later serve as export cursors.
  Json summarise(const std::vector<std::int64_t>& ids, const std::string& room = "common") {
    Json sources = Json::array();
    for (std::int64_t id : ids) sources.push_back({{"id", id}, {"revision", 0}});
    return library->save_summary(kAgent, Json(room), Json("Agreed plan."), sources);
  }
};

class RoomBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh UUID per test keeps runs from sharing a directory, and the two PCs sit in sibling
    // subdirectories, so each has its own store and device id.
    dir_ = std::filesystem::temp_directory_path() / ("tvx-bundle-" + new_uuid_hex());
    // Both PCs read one manual clock, so neither side's time moves unless a test moves it.
    clock_ = std::make_shared<ManualClock>();
    source_ = std::make_unique<Pc>(dir_ / "source", clock_);
    target_ = std::make_unique<Pc>(dir_ / "target", clock_);
  }
  void TearDown() override {
    // The PCs are destroyed before their directory is removed, so the removal never runs under
    // live stores.
    source_.reset();
    target_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Two messages of the common room and a summary citing the first.
  Json exported() {
    // Only the first message is cited; the second rides along as an ordinary page message, which
    // is why importing this bundle counts two messages and one summary.
    const std::int64_t first = source_->send("first point");
    source_->send("second point");
    source_->summarise({first});
    return source_->library->export_room(kAgent, Json("common"));
  }

  std::filesystem::path dir_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<Pc> source_;
  std::unique_ptr<Pc> target_;
};

// Prose without long unbroken runs, so the chat's credential and image checks let it through.
std::string long_text(std::size_t characters, int seed) {
  std::string text;
  // Words cycle through seed to seed+6; for example, seed 3 gives "note 3 note 4 … note 9 note 3
  // ". No token grows long, and different seeds give different text.
  for (int word = 0; text.size() < characters; ++word) text += "note " + std::to_string(seed + word % 7) + " ";
  // Cuts to exactly the requested length, so 32,000 yields 32,000 characters whatever word came
  // last.
  return text.substr(0, characters);
}

TEST_F(RoomBundleTest, EmptyRoomKeepsTheRequestedCursors) {
  // A fresh room has no messages or summaries, so every section of its export is empty.
  const std::string room = source_->library->create_room(kAgent, Json("Quiet"))["id"].get<std::string>();
  // The 5, 3 and 2 come back unchanged as next_since_id, next_imported_after and
  // next_summary_after because nothing was paged past them; 20 is the message page size.
  const Json bundle = source_->library->export_room(kAgent, Json(room), Json(5), Json(20), Json(3), Json(2));
  EXPECT_EQ(bundle["messages"], Json::array());
  EXPECT_EQ(bundle["summaries"], Json::array());
  const Json expected_page = {{"next_since_id", 5},      {"has_more", false},
                              {"next_imported_after", 3}, {"imported_has_more", false},
                              {"next_summary_after", 2},  {"summaries_has_more", false}};
  EXPECT_EQ(bundle["page"], expected_page);
  // The room member holds exactly id, name, description and summary_interval, with 300 as the
  // interval for a newly created room.
  EXPECT_EQ(bundle["room"], Json({{"id", room}, {"name", "Quiet"}, {"description", ""}, {"summary_interval", 300}}));
  // Exactly ten top-level members; the validation test refuses a bundle with an eleventh.
  EXPECT_EQ(bundle.size(), 10u);
  EXPECT_EQ(bundle["origin_device_id"], source_->device);
  // An unknown room id gets the same ROOM_UNAVAILABLE code and 404 that an actor outside a copy's
  // readers gets.
  expect_refusal([&] { source_->library->export_room(kOther, Json(new_uuid_hyphenated())); }, "ROOM_UNAVAILABLE",
                 "", 404);
}

TEST_F(RoomBundleTest, EvidenceComesFirstAndOnlyOnce) {
  const std::int64_t a = source_->send("alpha");
  const std::int64_t b = source_->send("beta");
  const std::int64_t c = source_->send("gamma");
  // The sources are given as b then a, yet the bundle lists that evidence as a then b.
  const Json saved = source_->summarise({b, a});
  const Json bundle = source_->library->export_room(kAgent, Json("common"));
  ASSERT_EQ(bundle["summaries"].size(), 1u);
  ASSERT_EQ(bundle["messages"].size(), 3u);
  // The evidence in source order, then the rest of the page; a and b are not repeated.
  EXPECT_EQ(bundle["messages"][0]["source_message_id"], a);
  EXPECT_EQ(bundle["messages"][1]["source_message_id"], b);
  EXPECT_EQ(bundle["messages"][2]["source_message_id"], c);
  // Each message entry has exactly eight members and each summary twelve; the validation cases
  // show extra members are refused on import.
  EXPECT_EQ(bundle["messages"][0].size(), 8u);
  EXPECT_EQ(bundle["summaries"][0]["source_summary_id"], saved["id"]);
  EXPECT_EQ(bundle["summaries"][0].size(), 12u);
  // All three messages fit one page, so the message cursor ends on c and the summary cursor on the
  // only saved summary.
  EXPECT_EQ(bundle["page"]["next_since_id"], c);
  EXPECT_EQ(bundle["page"]["next_summary_after"], saved["sequence"]);
  EXPECT_EQ(bundle["page"]["has_more"], false);
  EXPECT_EQ(bundle["page"]["summaries_has_more"], false);
}

TEST_F(RoomBundleTest, SummariesStopAtTheByteLimitAndOversizedEvidenceFails) {
  // 80 messages of 32,000 characters are about 2.6 MB: two such summaries cannot share a page.
  std::vector<std::int64_t> first, second, both;
  // Seeds 0–79 and 100–179 keep the texts of the two batches distinct.
  for (int i = 0; i < 80; ++i) first.push_back(source_->send(long_text(32000, i)));
  for (int i = 0; i < 80; ++i) second.push_back(source_->send(long_text(32000, 100 + i)));
  const Json one = source_->summarise(first);
  source_->summarise(second);
  // The message page size is one; the summary section fills first, with the first summary and its
  // 80 evidence messages.
  const Json bundle = source_->library->export_room(kAgent, Json("common"), nullptr, Json(1));
  // The second summary's 80 messages would push the page past 4 MiB (4,194,304 bytes), so it waits
  // and summaries_has_more is set.
  ASSERT_EQ(bundle["summaries"].size(), 1u);
  EXPECT_EQ(bundle["messages"].size(), 80u);
  EXPECT_EQ(bundle["page"]["summaries_has_more"], true);
  EXPECT_EQ(bundle["page"]["next_summary_after"], one["sequence"]);
  // The one-message page holds a message already taken as evidence: it costs nothing, is not
  // repeated, and the cursor moves past it.
  EXPECT_EQ(bundle["page"]["has_more"], true);
  EXPECT_EQ(bundle["page"]["next_since_id"], first[0]);

  // 160 messages of 32,000 characters come to about 5.1 MB, over the limit on their own, so no
  // page can hold this summary.
  both = first;
  both.insert(both.end(), second.begin(), second.end());
  const Json huge = source_->summarise(both);
  expect_refusal(
      [&] {
        // The summary cursor sits one below huge's sequence, so huge is the first summary
        // considered; the refusal is 413 and advances nothing.
        source_->library->export_room(kAgent, Json("common"), nullptr, Json(1), nullptr,
                                      Json(huge["sequence"].get<std::int64_t>() - 1));
      },
      "SUMMARY_EVIDENCE_TOO_LARGE",
      "One summary and its exact evidence exceed the 4 MiB atomic bundle limit; no cursor was advanced. Split the "
      "summary's source range.",
      413);
}

TEST_F(RoomBundleTest, ImportTwiceDeduplicatesEverything) {
  const Json bundle = exported();
  // With no reader list and no share flag, the copy is visible only to the importing actor, as
  // local_readers shows.
  const Json report = target_->library->import_room(kAgent, bundle, nullptr, Json(false));
  EXPECT_EQ(report["inserted_messages"], 2);
  EXPECT_EQ(report["inserted_summaries"], 1);
  EXPECT_EQ(report["outcome"], "completed");
  EXPECT_EQ(report["local_readers"], Json::array({kAgent}));
  EXPECT_EQ(report["foreign_identity_authenticated"], false);
  const std::string copy = report["room_id"].get<std::string>();
  // The copy gets its own local room id instead of reusing the source room's "common".
  EXPECT_NE(copy, "common");

  // Importing the same bundle by the same actor lands in the same copy, and every message and
  // summary matches a stored one instead of being inserted.
  const Json again = target_->library->import_room(kAgent, bundle, nullptr, Json(false));
  EXPECT_EQ(again["room_id"], copy);
  EXPECT_EQ(again["inserted_messages"], 0);
  EXPECT_EQ(again["deduplicated_messages"], 2);
  EXPECT_EQ(again["inserted_summaries"], 0);
  EXPECT_EQ(again["deduplicated_summaries"], 1);
  EXPECT_EQ(again["conflicts"], Json::array());

  // The copy reads back, is invisible to others and exports again under its origin.
  const Json read = target_->library->read_room(kAgent, Json(copy));
  EXPECT_EQ(read["imported_messages"].size(), 2u);
  expect_refusal([&] { target_->library->read_room(kOther, Json(copy)); }, "ROOM_UNAVAILABLE", "", 404);
  const Json re_exported = target_->library->export_room(kAgent, Json(copy));
  // The re-export names the source PC's device and room id as its origin, not the copy's, so it
  // carries the keys the import deduplicated on.
  EXPECT_EQ(re_exported["origin_device_id"], source_->device);
  EXPECT_EQ(re_exported["room"]["id"], "common");
  EXPECT_EQ(re_exported["messages"].size(), 2u);
  EXPECT_EQ(re_exported["summaries"].size(), 1u);
  // The re-export's imported cursor matches the one read_room reports for the copy.
  EXPECT_EQ(re_exported["page"]["next_imported_after"], read["next_imported_after"]);
  // Its own origin's copy back home is refused as local evidence.
  expect_refusal([&] { source_->library->import_room(kAgent, re_exported, nullptr, Json(false)); },
                 "BUNDLE_SAME_DEVICE", "Do not import this device's own room as a foreign copy.", 409);
}

TEST_F(RoomBundleTest, ChangedRevisionConflictsAndSkipsCitingSummary) {
  Json bundle = exported();
  // A first import, so the next one meets stored copies.
  target_->library->import_room(kAgent, bundle, nullptr, Json(false));
  Json changed = bundle;
  // Same source id and revision 0 but new text: a changed revision that must not replace the
  // stored one.
  changed["messages"][0]["text"] = "rewritten first point";
  // A new summary id makes this a new summary, not a duplicate. It still cites the conflicting
  // first message, so it is skipped as summary_sources_unavailable.
  changed["summaries"][0]["source_summary_id"] = new_uuid_hyphenated();
  Json fresh = bundle["messages"][1];
  // An unseen source id with otherwise identical content is a new message and accounts for the one
  // insertion.
  fresh["source_message_id"] = 999;
  changed["messages"].push_back(fresh);
  // The rename is reported as a room_metadata conflict; the copy keeps its stored name, as the
  // read below checks.
  changed["room"]["name"] = "Renamed";
  const Json report = target_->library->import_room(kAgent, changed, nullptr, Json(false));
  EXPECT_EQ(report["outcome"], "conflicts");
  EXPECT_EQ(report["inserted_messages"], 1);
  // The second message is unchanged and deduplicates.
  EXPECT_EQ(report["deduplicated_messages"], 1);
  EXPECT_EQ(report["inserted_summaries"], 0);
  const Json expected = Json::array(
      {{{"kind", "room_metadata"}, {"source_room_id", "common"}},
       {{"kind", "message"},
        {"origin_device_id", source_->device},
        {"source_message_id", bundle["messages"][0]["source_message_id"]},
        {"revision", 0}},
       {{"kind", "summary_sources_unavailable"}, {"source_summary_id", changed["summaries"][0]["source_summary_id"]}}});
  EXPECT_EQ(report["conflicts"], expected);
  const Json read = target_->library->read_room(kAgent, report["room_id"]);
  EXPECT_EQ(read["room"]["name"], "전체 공통");
  // Two messages from the first import plus the fresh one; the rewritten text was not added as
  // another message.
  EXPECT_EQ(read["imported_messages"].size(), 3u);
}

TEST_F(RoomBundleTest, AudienceIsCheckedAndFixedOnFirstImport) {
  const Json bundle = exported();
  // Naming another reader without the share flag is refused with 403 before anything is stored.
  expect_refusal([&] { target_->library->import_room(kAgent, bundle, Json::array({kOther}), Json(false)); },
                 "IMPORT_SHARE_REQUIRES_OPERATOR", "Sharing an import requires an explicit local operator audience.",
                 403);
  // A reader list that is not an array, or that holds a malformed id, is refused with 400 even
  // when sharing.
  for (const Json& readers : {Json("agent-b"), Json::array({"bad id!"})}) {
    expect_refusal([&] { target_->library->import_room("user", bundle, readers, Json(true)); }, "invalid_argument",
                   "Import audience is invalid.", 400);
  }
  // The share flag must be a real boolean; a string is refused.
  expect_refusal([&] { target_->library->import_room("user", bundle, nullptr, Json("yes")); }, "invalid_argument",
                 "Import audience is invalid.", 400);
  // The sharing actor is added to the listed readers, so the copy's audience becomes kAgent and
  // "user".
  const Json first = target_->library->import_room("user", bundle, Json::array({kAgent}), Json(true));
  EXPECT_EQ(first["local_readers"], Json::array({kAgent, "user"}));
  // A different list for the existing copy is refused rather than widening its audience.
  expect_refusal([&] { target_->library->import_room("user", bundle, Json::array({kOther}), Json(true)); },
                 "IMPORT_AUDIENCE_CONFLICT", "An existing import's audience is fixed; it was not silently broadened.",
                 409);
  // Without a list the stored readers stand; an actor outside them does not see the copy.
  EXPECT_EQ(target_->library->import_room(kAgent, bundle, nullptr, Json(false))["local_readers"],
            Json::array({kAgent, "user"}));
  // kOther is outside the fixed readers and is refused just as for a room that does not exist.
  expect_refusal([&] { target_->library->import_room(kOther, bundle, nullptr, Json(false)); }, "ROOM_UNAVAILABLE",
                 "", 404);
}

TEST_F(RoomBundleTest, ValidationRefusesInOrderAndNormalises) {
  const Json valid = exported();
  // One refusal case: a trace label, an edit applied to a copy of the valid bundle, and the
  // expected code and message.
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string code;
    std::string message;
  };
  // Each case breaks a single rule of an otherwise valid bundle, so the refusal seen is the one
  // for that rule.
  const std::vector<Case> cases = {
      {"eleventh member", [](Json& b) { b["settings"] = Json::object(); }, "invalid_argument",
       "Bundle contains unsupported fields; settings and credentials are never imported."},
      {"version true", [](Json& b) { b["version"] = true; }, "invalid_argument", "Unsupported bundle format."},
      {"untrusted false", [](Json& b) { b["untrusted"] = false; }, "invalid_argument", "Unsupported bundle format."},
      {"same device", [this](Json& b) { b["origin_device_id"] = target_->device; }, "BUNDLE_SAME_DEVICE",
       "Do not import this device's own room as a foreign copy."},
      {"room member", [](Json& b) { b["room"]["readers"] = Json::array(); }, "invalid_argument",
       "Room fields are invalid."},
      {"too many summaries", [](Json& b) { b["summaries"] = Json::array(); for (int i = 0; i < 51; ++i) b["summaries"].push_back(1); },
       "invalid_argument", "Bundle page limits exceeded."},
      {"message member", [](Json& b) { b["messages"][0]["id"] = 1; }, "invalid_argument",
       "Message fields are invalid."},
      {"attachment path", [](Json& b) {
         // Adding a path member makes the attachment more than inert metadata, so it is refused
         // despite a well-formed digest.
         b["messages"][0]["attachments"] = Json::array({{{"name", "a.txt"}, {"sha256", std::string(64, 'a')},
                                                         {"size_bytes", 1}, {"path", "/etc/passwd"}}});
       },
       "invalid_argument", "Imported attachments require inert metadata only."},
      {"label on a local sender", [](Json& b) {
         // Both remote-label fields set on this message are refused as an invalid display source.
         b["messages"][0]["origin_peer_label"] = "Desk";
         b["messages"][0]["origin_peer_label_source"] = "local_pairing_at_receive";
       },
       "invalid_argument", "Remote display metadata has an invalid source."},
      {"local-origin message", [this](Json& b) { b["messages"][1]["origin_device_id"] = target_->device; },
       "BUNDLE_LOCAL_SOURCE", "Foreign imports cannot overwrite or impersonate local message evidence."},
      {"summary grants authority", [](Json& b) { b["summaries"][0]["grants_authority"] = true; }, "invalid_argument",
       "Summary trust or attribution fields are invalid."},
      {"half a check", [](Json& b) { b["summaries"][0]["checked_by"] = "agent-a"; }, "invalid_argument",
       "Summary trust or attribution fields are invalid."},
      {"summary cites a local source", [this](Json& b) {
         // A summary source naming the importing device would pose as local evidence, and is
         // refused with 409.
         b["summaries"][0]["sources"][0]["origin_device_id"] = target_->device;
       },
       "BUNDLE_LOCAL_SOURCE", "Foreign summary evidence cannot impersonate local sources."},
      {"page member", [](Json& b) { b["page"]["extra"] = 0; }, "invalid_argument",
       "Bundle pagination fields are invalid."},
      {"page flag", [](Json& b) { b["page"]["has_more"] = 0; }, "invalid_argument",
       "Bundle page flags must be boolean."},
  };
  // Each case starts from a fresh copy of the valid bundle, so edits never pile up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json bundle = valid;
    c.change(bundle);
    // Generic argument errors map to 400; the same-device and local-source codes map to 409.
    expect_refusal([&] { target_->library->import_room(kAgent, bundle, nullptr, Json(false)); }, c.code, c.message,
                   c.code == "invalid_argument" ? 400 : 409);
  }
  // Nothing above created a copy.
  EXPECT_EQ(target_->library->list_rooms(kAgent)["rooms"].size(), 1u);

  // Upper-case identifiers and digests are stored lower-case, so the normal form deduplicates.
  Json shouted = valid;
  // The bundle origin, message 1's origin and its attachment digest are all upper-cased to
  // exercise normalisation.
  std::string origin = source_->device;
  std::transform(origin.begin(), origin.end(), origin.begin(), ::toupper);
  shouted["origin_device_id"] = origin;
  shouted["messages"][1]["origin_device_id"] = origin;
  shouted["messages"][1]["attachments"] =
      Json::array({{{"name", "a.txt"}, {"sha256", std::string(64, 'A')}, {"size_bytes", 1}}});
  // No earlier case stored anything, so both messages insert.
  const Json report = target_->library->import_room(kAgent, shouted, nullptr, Json(false));
  EXPECT_EQ(report["inserted_messages"], 2);
  const Json read = target_->library->read_room(kAgent, report["room_id"]);
  // Both the origin and the digest read back in lower case.
  EXPECT_EQ(read["room"]["origin_device_id"], source_->device);
  EXPECT_EQ(read["imported_messages"][1]["attachments"][0]["sha256"], std::string(64, 'a'));
}

TEST_F(RoomBundleTest, MessageTimesNeedTheIsoFormWithAnOffset) {
  const Json valid = exported();
  // Each time is paired with whether import accepts it, covering offsets, fraction lengths,
  // separators, trailing text, non-ASCII digits and impossible calendar values.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2026-01-02T03:04:05Z", true},
      {"2026-01-02T03:04:05+09:00", true},
      {"2026-01-02T03:04:05-00:30", true},
      {"2026-01-02T03:04:05.1Z", true},
      {"2026-01-02T03:04:05.123456+00:00", true},
      {"2026-01-02T03:04:05", false},          // no offset
      {"2026-01-02T03:04:05.Z", false},        // empty fraction
      {"2026-01-02T03:04:05.1234567Z", false},  // seven fraction digits
      {"2026-01-02 03:04:05Z", false},
      {"2026-1-02T03:04:05Z", false},
      {"2026-01-02T03:04:05+0900", false},
      {"2026-01-02T03:04:05Zx", false},
      {"2026-01-02T03:04:05+09:00 ", false},
      {"2026-01-02T03:04:0５Z", false},  // a full-width digit
      {"", false},
      // The date and time must exist: every clock rule is checked below the library.
      {"2024-02-29T00:00:00+14:00", true},
      {"2016-12-31T23:59:60Z", true},
      {"2024-02-30T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T00:00:00+24:00", false},
  };
  // Accepted times all go into the same copy, one import after another.
  for (const auto& [time, accepted] : cases) {
    SCOPED_TRACE(time);
    Json bundle = valid;
    // Only the first message's time changes; the rest of the bundle stays valid.
    bundle["messages"][0]["created_at"] = time;
    // A refused time fails before anything is stored; an accepted one imports (a later case may
    // report the same revision as a conflict, which is no refusal).
    if (accepted) {
      EXPECT_NO_THROW(target_->library->import_room(kAgent, bundle, nullptr, Json(false)));
    } else {
      expect_refusal([&] { target_->library->import_room(kAgent, bundle, nullptr, Json(false)); }, "invalid_argument",
                     "created_at must be an ISO 8601 time with offset.", 400);
    }
  }
}

TEST_F(RoomBundleTest, SummaryLimitRollsTheWholeImportBack) {
  // The first import creates the copy with one summary and two messages.
  const Json first = target_->library->import_room(kAgent, exported(), nullptr, Json(false));
  const std::string copy = first["room_id"].get<std::string>();
  // Fill the copy to one below its limit directly: 10,000 imports would prove nothing more.
  SqliteDatabase& db = target_->library->connection();
  {
    // Raw inserts bypass the library; the rows only count toward the room's summary total.
    SqliteTransaction tx(db);
    // i runs from 1 to 9,998, so 9,998 rows plus the imported summary make 9,999.
    for (int i = 1; i < 9999; ++i) {
      // Reusing the id as source_summary_id keeps every row distinct.
      const std::string id = new_uuid_hyphenated();
      db.run("INSERT INTO library_summaries (id, room_id, origin_device_id, source_summary_id, body, digest)"
             " VALUES (?, ?, ?, ?, '{}', '')",
             {id, copy, source_->device, id});
    }
    tx.commit();
  }
  // Counts both tables for the copy, to show the failed import left nothing in either.
  const auto counts = [&] {
    return std::make_pair(
        db.query_one("SELECT COUNT(*) AS n FROM library_summaries WHERE room_id = ?", {copy})->integer("n"),
        db.query_one("SELECT COUNT(*) AS n FROM imported_messages WHERE room_id = ?", {copy})->integer("n"));
  };
  ASSERT_EQ(counts(), std::make_pair(std::int64_t{9999}, std::int64_t{2}));

  // The next page brings two new messages and two new summaries: the first fits, the second
  // does not, and nothing of the page may stay behind.
  const std::int64_t third = source_->send("third point");
  // Third and fourth are each cited by their own summary.
  const std::int64_t fourth = source_->send("fourth point");
  source_->summarise({third});
  source_->summarise({fourth});
  const Json bundle = source_->library->export_room(kAgent, Json("common"));
  // The page holds the summary already imported plus two new ones: the first new one brings the
  // room to 10,000, and the second would make 10,001.
  ASSERT_EQ(bundle["summaries"].size(), 3u);
  expect_refusal([&] { target_->library->import_room(kAgent, bundle, nullptr, Json(false)); }, "SUMMARY_LIMIT",
                 "Import exceeded the summary limit; this import was rolled back.", 409);
  // Neither the new messages nor the summary that fitted remain.
  EXPECT_EQ(counts(), std::make_pair(std::int64_t{9999}, std::int64_t{2}));
  // The failed import also leaves no transaction open.
  EXPECT_FALSE(db.in_transaction());
  const Json read = target_->library->read_room(kAgent, Json(copy));
  EXPECT_EQ(read["imported_messages"].size(), 2u);
  // Only the target's own common room and the copy exist; the failed import made no second copy.
  EXPECT_EQ(target_->library->list_rooms(kAgent)["rooms"].size(), 2u);
}

TEST_F(RoomBundleTest, ThousandEvidenceMessagesEndThePageSections) {
  // Two summaries of 500 sources fill the page's 1,000 messages; a third summary and every
  // message that is not evidence wait for the next page.
  std::vector<std::int64_t> ids;
  // 1,010 messages: 1,000 cited by the first two summaries, one by the third, and nine uncited.
  for (int i = 0; i < 1010; ++i) ids.push_back(source_->send("point " + std::to_string(i)));
  source_->summarise(std::vector<std::int64_t>(ids.begin(), ids.begin() + 500));
  const Json two = source_->summarise(std::vector<std::int64_t>(ids.begin() + 500, ids.begin() + 1000));
  source_->summarise({ids[1000]});

  const Json head = source_->library->export_room(kAgent, Json("common"));
  // Evidence alone reaches 1,000 messages, so the third summary cannot join.
  ASSERT_EQ(head["messages"].size(), 1000u);
  EXPECT_EQ(head["summaries"].size(), 2u);
  EXPECT_EQ(head["page"]["summaries_has_more"], true);
  EXPECT_EQ(head["page"]["next_summary_after"], two["sequence"]);
  // The page's first 200 messages are all evidence already taken: they cost nothing, so the
  // cursor passes them.
  EXPECT_EQ(head["page"]["next_since_id"], ids[199]);
  EXPECT_EQ(head["page"]["has_more"], true);
  // Evidence follows message order, ids[0] to ids[999].
  for (std::size_t i = 0; i < 1000; ++i) EXPECT_EQ(head["messages"][i]["source_message_id"], ids[i]);

  // Past the evidence the first message costs something while 1,000 are held: the section stops
  // with its cursor where the reader asked.
  const Json tail = source_->library->export_room(kAgent, Json("common"), Json(ids[999]), Json(200), nullptr,
                                                  Json(0));
  EXPECT_EQ(tail["messages"].size(), 1000u);
  EXPECT_EQ(tail["page"]["has_more"], true);
  // ids[1000] was not sent, so the cursor stays on ids[999] and a later page starts there.
  EXPECT_EQ(tail["page"]["next_since_id"], ids[999]);

  // The same bound on an imported copy exported again, whose evidence is its stored copies.
  const Json rest = source_->library->export_room(kAgent, Json("common"), Json(ids[999]), Json(200), nullptr,
                                                  two["sequence"]);
  EXPECT_EQ(rest["summaries"].size(), 1u);
  EXPECT_EQ(rest["messages"].size(), 10u);
  const std::string copy =
      target_->library->import_room(kAgent, head, nullptr, Json(false))["room_id"].get<std::string>();
  EXPECT_EQ(target_->library->import_room(kAgent, rest, nullptr, Json(false))["inserted_messages"], 10);
  // With no summary cursor and imported_after at 1,000, the evidence of the first two summaries,
  // read from the stored copies, fills the page again.
  const Json again = target_->library->export_room(kAgent, Json(copy), nullptr, Json(200), Json(1000));
  ASSERT_EQ(again["messages"].size(), 1000u);
  // Equal to head, so a re-export reproduces the source PC's messages and summaries.
  EXPECT_EQ(again["messages"], head["messages"]);
  EXPECT_EQ(again["summaries"], head["summaries"]);
  EXPECT_EQ(again["page"]["summaries_has_more"], true);
  EXPECT_EQ(again["page"]["imported_has_more"], true);
  // The imported section returned nothing, so its cursor stays at 1,000 with more waiting.
  EXPECT_EQ(again["page"]["next_imported_after"], 1000);
}

TEST_F(RoomBundleTest, ReaderReplacementNeedsTheCallersTransactionAndKeepsTheOperator) {
  // "user" shares with kAgent, so the current readers are kAgent and "user".
  const Json report = target_->library->import_room("user", exported(), Json::array({kAgent}), Json(true));
  const std::string copy = report["room_id"].get<std::string>();
  LibraryStore& library = *target_->library;
  const Json current = Json::array({kAgent, "user"});
  // Outside a transaction the call is refused; reader changes must join the caller's transaction.
  expect_refusal([&] { library.replace_import_readers(copy, source_->device, "common", current, Json::array({"user"})); },
                 "IMPORT_READERS_TRANSACTION_REQUIRED", "A coordinated reader transaction is required.", 409);
  {
    SqliteTransaction tx(library.connection());
    // Dropping "user", the local operator, from the readers is refused.
    expect_refusal([&] { library.replace_import_readers(copy, source_->device, "common", current, Json::array({kOther})); },
                   "IMPORT_READERS_SCOPE_MISMATCH", "The local operator must retain access.", 409);
    // Pointing at the target's own common room instead of the foreign copy is refused.
    expect_refusal([&] { library.replace_import_readers("common", target_->device, "common", current, current); },
                   "IMPORT_READERS_SCOPE_MISMATCH", "Only the subscription's existing foreign copy may be changed.", 409);
    // The expected current readers must match the stored ones exactly.
    expect_refusal(
        [&] { library.replace_import_readers(copy, source_->device, "common", Json::array({"user"}), current); },
        "IMPORT_AUDIENCE_CONFLICT", "Saved library and subscription readers do not match; nothing was changed.", 409);
  }
  // The transaction above was never committed and every call in it was refused, so kAgent still
  // reads the copy.
  EXPECT_EQ(library.read_room(kAgent, Json(copy))["room"]["id"], copy);
  {
    SqliteTransaction tx(library.connection());
    // The new list replaces the old one entirely: kAgent drops out while the operator stays.
    library.replace_import_readers(copy, source_->device, "common", current, Json::array({"user", kOther}));
    // Only the commit makes the change stand.
    tx.commit();
  }
  expect_refusal([&] { library.read_room(kAgent, Json(copy)); }, "ROOM_UNAVAILABLE", "", 404);
  EXPECT_EQ(library.read_room(kOther, Json(copy))["room"]["id"], copy);
}

}  // namespace
}  // namespace talvex
