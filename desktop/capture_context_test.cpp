/*
 * Tests CaptureContext through its public calls: frame records from add, get and list, refusal of
 * malformed captures and notes, eviction by frame count and by image budget, wall-clock expiry,
 * the ordered verification rules, and exact mapping of points and regions into frame, monitor and
 * desktop pixels. Each fixture drives a ManualClock whose wall and monotonic times the tests set
 * or advance, and the failure helper turns a CaptureContextError into "code: message" text for
 * comparison. Separate suites cover the ExactDecimal scaling routines, the configuration ranges
 * and the window-context rules.
 */
#include "desktop/capture_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "desktop/capture_context_scaling.h"

namespace talvex::desktop {
namespace {

// kWall has a quarter-second fraction so the UTC text shows milliseconds; kMono is the monotonic
// start. The two hashes only need to differ: one stands for the current topology, the other for a
// changed one.
constexpr double kWall = 1'700'000'000.25;
constexpr double kMono = 1000.0;
const char kMonitor[] = "\\\\.\\DISPLAY1";
const char kHashA[] = "aaaa";
const char kHashB[] = "bbbb";

Json rect(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

// A capture as the adapter hands it over: the right half of a 200x100 monitor that sits
// left of the primary.
Json capture_record(std::int64_t width = 100, std::int64_t height = 100,
                    std::string image = base64_encode("png-bytes")) {
  // The crop starts at (200, 100) on a monitor of (200 + width) x (100 + height), so it ends
  // exactly on the right and bottom edges: 200 + 100 = 300 and 100 + 100 = 200. The tick is given,
  // which makes the tick source "capture_adapter".
  return Json{{"width", width},
              {"height", height},
              {"captured_at", kWall},
              {"tick_monotonic", kMono},
              {"monitor_id", kMonitor},
              {"monitor_bounds", rect(-200, -50, 200 + width, 100 + height)},
              {"source_width", 200 + width},
              {"source_height", 100 + height},
              {"crop", rect(200, 100, width, height)},
              {"window_context", nullptr},
              {"display_topology_hash", kHashA},
              {"coordinate_unit", "physical_pixel"},
              {"mime_type", "image/png"},
              {"image_base64", std::move(image)}};
}

class CaptureContextTest : public ::testing::Test {
 protected:
  // The fixture store uses the default configuration: 300 s lifetime, 8 frames, 3000 ms freshness.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kWall, kMono);
  CaptureContext store{clock};

  std::string add(const Json& capture = capture_record()) {
    return store.add(capture)["frame_id"].get<std::string>();
  }
};

// Runs `action` and answers the CaptureContextError's "code: message".
std::string failure(const std::function<void()>& action) {
  // Only CaptureContextError is caught; any other exception leaves the test and fails it.
  try {
    action();
  } catch (const CaptureContextError& e) {
    return e.code() + ": " + e.message();
  }
  return "no error";
}

std::string id_of(const Json& record) { return record.at("frame_id").get<std::string>(); }

std::string invalid(const std::string& message) { return "INVALID_ARGUMENT: " + message; }

// The one message for a frame that is gone, whether evicted, expired or never stored, shared by
// get, point and handoff.
const std::string kExpired =
    "FRAME_EXPIRED: Frame is missing or expired. Capture a new frame; coordinates were not "
    "executed.";

TEST_F(CaptureContextTest, AddAnswersTheFrameRecordAndGetAddsTheImage) {
  // An empty goal is allowed in a note.
  const Json added = store.add(capture_record(), Json{{"task", "t"}, {"goal", ""}});
  EXPECT_TRUE(is_uuid_hyphenated(added["frame_id"].get<std::string>()));
  EXPECT_TRUE(is_uuid_hyphenated(store.session_id()));
  EXPECT_EQ(added["session_id"], store.session_id());
  EXPECT_EQ(added["monitor_id"], kMonitor);
  EXPECT_EQ(added["width"], 100);
  EXPECT_EQ(added["source_width"], 300);
  EXPECT_EQ(added["source_height"], 200);
  EXPECT_EQ(added["captured_at"], kWall);
  // expires_at is captured_at plus the 300 s lifetime; fresh_until_monotonic is the tick plus 3 s
  // of freshness.
  EXPECT_EQ(added["expires_at"], kWall + 300);
  EXPECT_EQ(added["captured_at_utc"], "2023-11-14T22:13:20.250Z");
  EXPECT_EQ(added["frame_sha256"], sha256_hex("png-bytes"));
  EXPECT_EQ(added["tick_monotonic"], kMono);
  EXPECT_EQ(added["tick_unit"], "seconds");
  EXPECT_EQ(added["tick_source"], "capture_adapter");
  EXPECT_EQ(added["freshness_ms"], 3000);
  EXPECT_EQ(added["fresh_until_monotonic"], kMono + 3.0);
  EXPECT_EQ(added["display_topology_hash"], kHashA);
  EXPECT_EQ(added["monitor_bounds"], rect(-200, -50, 300, 200));
  EXPECT_EQ(added["crop"], rect(200, 100, 100, 100));
  EXPECT_EQ(added["coordinate_unit"], "physical_pixel");
  EXPECT_EQ(added["mime_type"], "image/png");
  EXPECT_EQ(added["window_context"], nullptr);
  EXPECT_EQ(added["context"], (Json{{"task", "t"}, {"goal", ""}}));
  EXPECT_EQ(added["snapshot_only"], true);
  EXPECT_EQ(added["input_execution"], false);
  EXPECT_FALSE(added.contains("image_base64"));
  // display_mode_invalidated appears only on frames that were marked.
  EXPECT_FALSE(added.contains("display_mode_invalidated"));

  const Json full = store.get(added["frame_id"]);
  EXPECT_EQ(full["image_base64"], base64_encode("png-bytes"));
  // The record from get is the record from add plus the image text, key for key.
  Json without_image = full;
  without_image.erase("image_base64");
  EXPECT_EQ(without_image, added);
  EXPECT_EQ(store.list(), Json::array({added}));
}

TEST_F(CaptureContextTest, ImageHandedOverApartKeepsItsTextAndDigest) {
  Json capture = capture_record();
  capture.erase("image_base64");
  const auto text = std::make_shared<const std::string>(base64_encode("other-png"));
  // The digest is the maker's: the store does not decode the text to hash it again.
  const Json added = store.add(capture, CaptureImage{text, sha256_hex("png-bytes")});
  EXPECT_EQ(added["frame_sha256"], sha256_hex("png-bytes"));
  EXPECT_EQ(store.get(added["frame_id"])["image_base64"], *text);
  EXPECT_FALSE(store.get(added["frame_id"], false).contains("image_base64"));
  EXPECT_EQ(store.stored_image_characters(), text->size());
  // Without a digest the text is decoded and hashed, as for a record carrying its image.
  const Json hashed = store.add(capture, CaptureImage{text, ""});
  EXPECT_EQ(hashed["frame_sha256"], sha256_hex("other-png"));
}

TEST_F(CaptureContextTest, DefaultsFillMissingGeometryTimesAndTick) {
  // A capture of only size, monitor and image: bounds and crop default to the whole frame at the
  // origin, captured_at to the wall now, the tick to the monotonic now.
  Json capture{{"width", 4}, {"height", 2}, {"monitor_id", "m"}, {"image_base64", "AAAA"}};
  Json added = store.add(capture);
  EXPECT_EQ(added["monitor_bounds"], rect(0, 0, 4, 2));
  EXPECT_EQ(added["crop"], rect(0, 0, 4, 2));
  EXPECT_EQ(added["captured_at"], kWall);
  EXPECT_EQ(added["tick_monotonic"], kMono);
  EXPECT_EQ(added["tick_source"], "estimated_from_capture_age");
  EXPECT_EQ(added["display_topology_hash"], nullptr);
  EXPECT_EQ(added["context"], Json::object());

  // Without a tick, the capture's age on the wall clock is taken off the monotonic now; a
  // capture time in the future counts as age zero.
  capture["captured_at"] = kWall - 2.5;
  // A capture 2.5 s old on the wall clock gets tick 1000 - 2.5 = 997.5.
  EXPECT_EQ(store.add(capture)["tick_monotonic"], kMono - 2.5);
  capture["captured_at"] = kWall + 10;
  EXPECT_EQ(store.add(capture)["tick_monotonic"], kMono);
}

TEST_F(CaptureContextTest, AddRefusesMalformedCapturesAndStoresNothing) {
  using Mutation = std::function<void(Json&)>;
  struct Case {
    const char* label;
    Mutation mutate;
    std::string expected;
  };
  const std::string dims = invalid("Capture dimensions are invalid.");
  const std::string image = invalid("Capture image is missing or exceeds the memory limit.");
  const std::string base64 = invalid("Capture image must contain valid nonempty Base64 data.");
  // The crop must have the image's size and lie inside the monitor bounds.
  const std::string crop = invalid("Crop must match the captured pixels and fit the monitor.");
  // Each case is tried twice: with the image inside the record, then with the image handed over
  // apart, and both must fail with the same message.
  const std::vector<Case> cases = {
      {"width zero", [](Json& c) { c["width"] = 0; }, dims},
      {"width too large", [](Json& c) { c["width"] = 16385; }, dims},
      {"width boolean", [](Json& c) { c["width"] = true; }, dims},
      {"height fraction", [](Json& c) { c["height"] = 100.0; }, dims},
      {"height missing", [](Json& c) { c.erase("height"); }, dims},
      {"image missing", [](Json& c) { c.erase("image_base64"); }, image},
      {"image empty", [](Json& c) { c["image_base64"] = ""; }, image},
      {"image not text", [](Json& c) { c["image_base64"] = 5; }, image},
      {"image not ASCII", [](Json& c) { c["image_base64"] = "AAA\xc3\xa9"; }, image},
      {"image line break", [](Json& c) { c["image_base64"] = "AAAA\nAAAA"; }, base64},
      {"image url alphabet", [](Json& c) { c["image_base64"] = "AA-_"; }, base64},
      {"image missing padding", [](Json& c) { c["image_base64"] = "AAA"; }, base64},
      {"image only padding", [](Json& c) { c["image_base64"] = "===="; }, base64},
      {"monitor empty", [](Json& c) { c["monitor_id"] = ""; }, invalid("Capture monitor ID is invalid.")},
      {"monitor too long", [](Json& c) { c["monitor_id"] = std::string(257, 'm'); },
       invalid("Capture monitor ID is invalid.")},
      {"captured_at text", [](Json& c) { c["captured_at"] = "now"; },
       invalid("captured_at must be a finite number.")},
      {"captured_at boolean", [](Json& c) { c["captured_at"] = true; },
       invalid("captured_at must be a finite number.")},
      {"captured_at past year 9999", [](Json& c) { c["captured_at"] = 1e12; },
       invalid("Capture timestamp is outside the supported date range.")},
      {"tick text", [](Json& c) { c["tick_monotonic"] = "1"; },
       invalid("tick_monotonic must be a finite number.")},
      {"hash blank", [](Json& c) { c["display_topology_hash"] = " \t"; },
       invalid("Display topology hash is invalid.")},
      {"hash too long", [](Json& c) { c["display_topology_hash"] = std::string(257, 'a'); },
       invalid("Display topology hash is invalid.")},
      {"hash number", [](Json& c) { c["display_topology_hash"] = 7; },
       invalid("Display topology hash is invalid.")},
      {"bounds extra key", [](Json& c) { c["monitor_bounds"]["z"] = 1; },
       invalid("monitor_bounds must contain x, y, width, height.")},
      {"bounds fraction", [](Json& c) { c["monitor_bounds"]["x"] = 0.5; },
       invalid("monitor_bounds must use integer physical pixels.")},
      {"bounds boolean", [](Json& c) { c["monitor_bounds"]["y"] = false; },
       invalid("monitor_bounds must use integer physical pixels.")},
      {"bounds too wide", [](Json& c) { c["monitor_bounds"]["width"] = 16385; },
       invalid("monitor_bounds dimensions are out of range.")},
      {"bounds origin beyond 64 bits",
       [](Json& c) { c["monitor_bounds"]["x"] = make_big_integer("-99999999999999999999"); },
       invalid("monitor_bounds origin is out of range.")},
      {"crop negative origin", [](Json& c) { c["crop"]["x"] = -1; },
       invalid("crop origin is out of range.")},
      {"crop not a rectangle", [](Json& c) { c["crop"] = Json::array({0, 0, 100, 100}); },
       invalid("crop must contain x, y, width, height.")},
      {"crop narrower than image", [](Json& c) { c["crop"]["width"] = 99; }, crop},
      {"crop past monitor edge", [](Json& c) { c["crop"]["x"] = 201; }, crop},
      {"crop past monitor bottom", [](Json& c) { c["crop"]["y"] = 101; }, crop},
      {"crop x near the 64-bit limit", [](Json& c) { c["crop"]["x"] = INT64_MAX - 10; }, crop},
      {"crop y near the 64-bit limit", [](Json& c) { c["crop"]["y"] = INT64_MAX - 10; }, crop},
      {"window context key", [](Json& c) { c["window_context"] = Json{{"windowz", 1}}; },
       invalid("Window context is invalid.")},
  };
  for (const Case& c : cases) {
    Json capture = capture_record();
    c.mutate(capture);
    EXPECT_EQ(failure([&] { store.add(capture); }), c.expected) << c.label;
    // Handed over apart from the record with its PNG digest, the image is checked alike.
    const auto text = capture.find("image_base64");
    // When the mutated record has no string image, the apart image has no text; the digest is
    // given so the store need not hash.
    const CaptureImage apart{text != capture.end() && text->is_string()
                                 ? std::make_shared<const std::string>(text->get<std::string>())
                                 : nullptr,
                             sha256_hex("png-bytes")};
    Json without_image = capture;
    without_image.erase("image_base64");
    EXPECT_EQ(failure([&] { store.add(without_image, apart); }), c.expected) << c.label;
  }
  EXPECT_EQ(failure([&] { store.add(Json::array()); }), invalid("Capture must be an object."));
  EXPECT_EQ(failure([&] { store.add(capture_record(), Json{{"notes", "x"}}); }),
            invalid("Context supports task, goal and next_step only."));
  // After all these refusals nothing is stored and the image count is zero, so a refused add
  // leaves no partial frame.
  EXPECT_EQ(store.list(), Json::array());
  EXPECT_EQ(store.stored_image_characters(), 0u);
}

TEST_F(CaptureContextTest, NinthFrameEvictsTheOldest) {
  std::vector<std::string> ids;
  // Nine adds into the default store of 8 frames: the first is evicted.
  for (int i = 0; i < 9; ++i) ids.push_back(add());
  const Json frames = store.list();
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames.front()["frame_id"], ids.back());  // newest first
  // Oldest first in storage, newest first in list, so ids[1] is now the oldest survivor.
  EXPECT_EQ(frames.back()["frame_id"], ids[1]);
  EXPECT_EQ(store.stored_image_characters(), 8 * base64_encode("png-bytes").size());

  // An evicted frame verifies as missing with reason cache_evicted and no frame facts, while get
  // gives the same FRAME_EXPIRED as expiry.
  const Json evicted = store.verify(ids[0], kHashA);
  EXPECT_EQ(evicted["status"], "missing");
  EXPECT_EQ(evicted["reason"], "cache_evicted");
  EXPECT_EQ(evicted["valid"], false);
  EXPECT_EQ(evicted["age_ms"], nullptr);
  EXPECT_FALSE(evicted.contains("captured_at"));
  EXPECT_EQ(failure([&] { store.get(ids[0]); }), kExpired);
  EXPECT_EQ(store.verify(ids[1], kHashA)["status"], "valid");
}

TEST_F(CaptureContextTest, ConfiguredFrameCountBoundsTheStore) {
  // A store of 2 frames: the third add evicts the first.
  CaptureContext small(clock, CaptureContextConfig{300.0, 2, 3000});
  const std::string first = id_of(small.add(capture_record()));
  small.add(capture_record());
  small.add(capture_record());
  EXPECT_EQ(small.list().size(), 2u);
  EXPECT_EQ(small.verify(first)["reason"], "cache_evicted");
}

TEST_F(CaptureContextTest, ImageBudgetEvictsUntilTheNewImageFits) {
  const std::size_t mib = 1024 * 1024;
  const std::string twenty_mib(20 * mib, 'A');
  std::vector<std::string> ids;
  // Three 20 MiB images fill 60 MiB of the 64 MiB budget.
  for (int i = 0; i < 3; ++i) ids.push_back(add(capture_record(100, 100, twenty_mib)));
  EXPECT_EQ(store.stored_image_characters(), 60 * mib);

  // 60 MiB held plus 20 MiB would pass 64 MiB: only the oldest has to go.
  ids.push_back(add(capture_record(100, 100, twenty_mib)));
  EXPECT_EQ(store.list().size(), 3u);
  EXPECT_EQ(store.verify(ids[0])["reason"], "cache_evicted");
  EXPECT_EQ(store.stored_image_characters(), 60 * mib);

  // An image of exactly the budget is stored after evicting every other frame.
  const std::string exact(CaptureContext::kMaxImageCharacters, 'A');
  const std::string big = add(capture_record(100, 100, exact));
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.list()[0]["frame_id"], big);
  EXPECT_EQ(store.stored_image_characters(), CaptureContext::kMaxImageCharacters);

  // One Base64 quantum more is refused before anything is evicted.
  EXPECT_EQ(failure([&] { add(capture_record(100, 100, exact + "AAAA")); }),
            invalid("Capture image is missing or exceeds the memory limit."));
  EXPECT_EQ(store.list().size(), 1u);
}

TEST_F(CaptureContextTest, FramesExpireOnTheWallClock) {
  const std::string id = add();
  // 299.5 s is before the 300 s lifetime ends.
  clock->set_wall(kWall + 299.5);
  EXPECT_EQ(store.purge(), 0u);
  EXPECT_EQ(store.get(id)["frame_id"], id);

  // A frame whose expiry is now counts as gone.
  clock->set_wall(kWall + 300);
  EXPECT_EQ(failure([&] { store.get(id); }), kExpired);
  EXPECT_EQ(failure([&] { store.point(id, 1, 1); }), kExpired);
  EXPECT_EQ(failure([&] { store.handoff(id, nullptr); }), kExpired);
  const Json verified = store.verify(id, kHashA);
  EXPECT_EQ(verified["status"], "expired");
  EXPECT_EQ(verified["reason"], "cache_expired");
  EXPECT_EQ(store.list(), Json::array());
  EXPECT_EQ(store.stored_image_characters(), 0u);
}

TEST_F(CaptureContextTest, PurgeCountsTheFramesItDrops) {
  add();
  // The first frame expires at kWall + 300, the young one at kWall + 400, so a purge at kWall +
  // 300 drops one.
  clock->set_wall(kWall + 100);
  const std::string young = add();
  clock->set_wall(kWall + 300);
  EXPECT_EQ(store.purge(), 1u);
  EXPECT_EQ(store.purge(), 0u);
  EXPECT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.list()[0]["frame_id"], young);
}

TEST_F(CaptureContextTest, RemovalReasonsAreForgottenAfter128FurtherRemovals) {
  // With one frame allowed, each add evicts the previous frame and records one removal reason.
  CaptureContext one(clock, CaptureContextConfig{300.0, 1, 3000});
  const std::string first = id_of(one.add(capture_record()));
  // An id that was never stored reports frame_not_found, the same reason a forgotten removal
  // reports later.
  EXPECT_EQ(one.verify(std::string(36, 'x'))["reason"], "frame_not_found");
  one.add(capture_record());  // evicts `first`: its reason is the oldest on record
  // The first eviction plus 127 more makes 128 reasons, exactly kMaxRemovalReasons, so the first
  // is still on record.
  for (int i = 0; i < 127; ++i) one.add(capture_record());
  EXPECT_EQ(one.verify(first)["reason"], "cache_evicted");
  // The 129th removal pushes out the oldest reason, so the first frame now looks never stored.
  one.add(capture_record());
  const Json forgotten = one.verify(first);
  EXPECT_EQ(forgotten["status"], "missing");
  EXPECT_EQ(forgotten["reason"], "frame_not_found");
}

TEST_F(CaptureContextTest, VerifyDecidesByTheFirstRuleThatApplies) {
  struct Case {
    const char* label;
    double age_seconds;            // monotonic time since the tick
    Json frame_hash;
    Json current_hash;
    Json lock;
    bool invalidate;
    const char* status;
    const char* reason;
  };
  // The cases fix the order of rules: freshness before the lock, the lock before a display mode
  // change, a mode change before the topology hashes, and a false lock observation blocks nothing.
  const std::vector<Case> cases = {
      {"fresh, same topology", 2.999, kHashA, kHashA, nullptr, false, "valid",
       "fresh_capture_with_matching_display_topology"},
      {"unlocked observation", 0.5, kHashA, kHashA, false, false, "valid",
       "fresh_capture_with_matching_display_topology"},
      {"age equals freshness", 3.0, kHashA, kHashA, nullptr, false, "expired", "freshness_expired"},
      {"stale and locked", 4.0, kHashA, kHashA, true, false, "expired", "freshness_expired"},
      {"tick ahead of now", -0.001, kHashA, kHashA, nullptr, false, "verification_unavailable",
       "monotonic_clock_inconsistent"},
      {"locked", 0.5, kHashA, kHashA, true, true, "locked", "desktop_locked"},
      {"mode change, same hash", 0.5, kHashA, kHashA, nullptr, true, "topology_changed",
       "display_mode_changed"},
      {"mode change, no hash", 0.5, nullptr, nullptr, nullptr, true, "topology_changed",
       "display_mode_changed"},
      {"frame without hash", 0.5, nullptr, kHashA, nullptr, false, "verification_unavailable",
       "topology_not_observed"},
      {"current hash unknown", 0.5, kHashA, nullptr, nullptr, false, "verification_unavailable",
       "topology_not_observed"},
      {"topology moved", 0.5, kHashA, kHashB, nullptr, false, "topology_changed",
       "display_geometry_changed"},
  };
  for (const Case& c : cases) {
    CaptureContext fresh(clock);
    Json capture = capture_record();
    // The tick is set so the monotonic age equals age_seconds; a negative age puts the tick in the
    // future.
    capture["tick_monotonic"] = clock->monotonic() - c.age_seconds;
    capture["display_topology_hash"] = c.frame_hash;
    const std::string id = id_of(fresh.add(capture));
    if (c.invalidate) fresh.invalidate_display_mode();
    const Json record = fresh.verify(id, c.current_hash, c.lock);
    EXPECT_EQ(record["status"], c.status) << c.label;
    EXPECT_EQ(record["reason"], c.reason) << c.label;
    const bool valid = std::string(c.status) == "valid";
    EXPECT_EQ(record["valid"], valid) << c.label;
    EXPECT_EQ(record["topology_verified"], valid) << c.label;
    // lock_checked is true exactly when a lock observation was passed, and locked echoes it, null
    // included.
    EXPECT_EQ(record["lock_checked"], !c.lock.is_null()) << c.label;
    EXPECT_EQ(record["locked"], c.lock) << c.label;
  }
}

TEST_F(CaptureContextTest, VerificationRecordCarriesTheFrameFacts) {
  const std::string id = add();
  // 1.5 s on the monotonic clock gives age_ms 1500.0, inside the 3000 ms freshness.
  clock->advance(1.5);
  const Json record = store.verify(id, kHashA);
  const Json expected{{"frame_id", id},
                      {"session_id", store.session_id()},
                      {"status", "valid"},
                      {"valid", true},
                      {"reason", "fresh_capture_with_matching_display_topology"},
                      {"age_ms", 1500.0},
                      {"freshness_ms", 3000},
                      {"verification_scope", "freshness_and_display_topology_only"},
                      {"input_executed", false},
                      {"window_verified", false},
                      {"content_verified", false},
                      {"lock_checked", false},
                      {"locked", nullptr},
                      {"topology_verified", true},
                      {"captured_at", kWall},
                      {"captured_at_utc", "2023-11-14T22:13:20.250Z"},
                      {"frame_sha256", sha256_hex("png-bytes")},
                      {"display_topology_hash", kHashA},
                      {"current_topology_hash", kHashA}};
  // Compared as whole objects, so the verification record has exactly these keys and no more.
  EXPECT_EQ(compact_json(record), compact_json(expected));
}

TEST(CaptureContextAge, AgeIsReportedCorrectlyRoundedToThreeDecimals) {
  // 1.2345 and 1.0015 lie just below and just above the halfway point as doubles; a naive
  // multiply-add-half rounding gets the first one wrong.
  struct Case {
    double monotonic_now;
    double age_ms;
  };
  // 0.0012345 s is 1.2345 ms, which must round to 1.234; 0.0010015 s is 1.0015 ms, which must
  // round to 1.002.
  for (const Case& c : {Case{0.0012345, 1.234}, Case{0.0010015, 1.002}}) {
    auto clock = std::make_shared<ManualClock>(kWall, c.monotonic_now);
    CaptureContext store(clock);
    Json capture = capture_record();
    capture["tick_monotonic"] = 0.0;
    const Json record = store.verify(id_of(store.add(capture)), kHashA);
    EXPECT_EQ(record["age_ms"], c.age_ms) << c.monotonic_now;
  }
}

TEST_F(CaptureContextTest, VerifyRefusesMalformedArguments) {
  const std::string id = add();
  // A frame id must be non-empty text of at most 256 characters; a number is refused too.
  EXPECT_EQ(failure([&] { store.verify(""); }), invalid("Frame ID is invalid."));
  EXPECT_EQ(failure([&] { store.verify(std::string(257, 'f')); }), invalid("Frame ID is invalid."));
  EXPECT_EQ(failure([&] { store.verify(7); }), invalid("Frame ID is invalid."));
  EXPECT_EQ(failure([&] { store.verify(id, " "); }),
            invalid("Current display topology hash is invalid."));
  EXPECT_EQ(failure([&] { store.verify(id, kHashA, "yes"); }),
            invalid("Lock observation must be true, false or null."));
}

TEST_F(CaptureContextTest, InvalidationMarksOnlyTheFramesStoredThen) {
  const std::string before = add();
  store.invalidate_display_mode();
  const std::string after = add();
  // Only the frame stored before the call is marked; the later one stays valid.
  EXPECT_EQ(store.get(before)["display_mode_invalidated"], true);
  EXPECT_EQ(store.verify(before, kHashA)["reason"], "display_mode_changed");
  EXPECT_FALSE(store.get(after).contains("display_mode_invalidated"));
  EXPECT_EQ(store.verify(after, kHashA)["status"], "valid");
  // An invalidated frame can still be read and mapped.
  EXPECT_EQ(store.point(before, 0, 0)["capture_x"], 0);
}

TEST_F(CaptureContextTest, HandoffReplacesOrEmptiesTheNote) {
  const std::string id = id_of(store.add(capture_record(), Json{{"task", "old"}}));
  // A next_step of exactly 2000 characters is at the limit and accepted.
  const Json note{{"goal", "g"}, {"next_step", std::string(2000, 'n')}};
  const Json answered = store.handoff(id, note);
  EXPECT_EQ(answered["context"], note);
  EXPECT_FALSE(answered.contains("image_base64"));
  EXPECT_EQ(store.get(id)["context"], note);

  EXPECT_EQ(failure([&] { store.handoff(id, Json{{"notes", "x"}}); }),
            invalid("Context supports task, goal and next_step only."));
  EXPECT_EQ(failure([&] { store.handoff(id, "task"); }),
            invalid("Context supports task, goal and next_step only."));
  EXPECT_EQ(failure([&] { store.handoff(id, Json{{"task", std::string(2001, 't')}}); }),
            invalid("Context fields must be strings up to 2000 characters."));
  EXPECT_EQ(failure([&] { store.handoff(id, Json{{"task", 5}}); }),
            invalid("Context fields must be strings up to 2000 characters."));
  // A limit in characters, not bytes: 2000 Hangul syllables pass.
  std::string hangul;
  // Each appended sequence is three bytes and one code point: 6000 bytes, 2000 characters.
  for (int i = 0; i < 2000; ++i) hangul += "\xea\xb0\x80";
  EXPECT_EQ(store.handoff(id, Json{{"task", hangul}})["context"]["task"], hangul);

  // A null note empties the stored note to an empty object.
  EXPECT_EQ(store.handoff(id, nullptr)["context"], Json::object());
  EXPECT_EQ(store.get(id)["context"], Json::object());
  // An unknown id is treated as a gone frame, not as a malformed argument.
  EXPECT_EQ(failure([&] { store.handoff("unknown", nullptr); }), kExpired);
}

TEST_F(CaptureContextTest, PointMapsThroughCropAndMonitorOrigin) {
  const std::string id = add();  // 100x100 frame at crop (200, 100) of a monitor at (-200, -50)
  // Frame (10, 20) plus crop origin (200, 100) gives monitor (210, 120); plus monitor origin
  // (-200, -50) gives desktop (10, 70); 10 of 100 pixels normalizes to 0.1.
  const Json mapped = store.point(id, 10, 20);
  const Json expected{{"frame_id", id},
                      {"session_id", store.session_id()},
                      {"captured_at", kWall},
                      {"monitor_id", kMonitor},
                      {"capture_x", 10},
                      {"capture_y", 20},
                      {"monitor_x", 210},
                      {"monitor_y", 120},
                      {"desktop_x", 10},
                      {"desktop_y", 70},
                      {"normalized_x", 0.1},
                      {"normalized_y", 0.2},
                      {"coordinate_unit", "physical_pixel"},
                      {"snapshot_only", true},
                      {"input_executed", false}};
  EXPECT_EQ(compact_json(mapped), compact_json(expected));

  // A monitor placed at the very end of the signed range does not wrap around.
  Json far = capture_record();
  // Desktop x is INT64_MAX + 200 + 10, which only an unsigned value can hold.
  far["monitor_bounds"]["x"] = INT64_MAX;
  const Json edge = store.point(id_of(store.add(far)), 10, 20);
  EXPECT_EQ(edge["desktop_x"], static_cast<std::uint64_t>(INT64_MAX) + 210);
}

TEST(CaptureContextScaling, PointScalesExactlyFromTheDecimalText) {
  struct Case {
    Json x;
    Json display_width;
    std::int64_t frame_width;
    std::int64_t capture_x;
  };
  // capture_x is the floor of x * frame_width / display_width taken exactly: 1919.5 * 960 / 1920 =
  // 959.75 floors to 959, and 12.5 * 2 / 25 = 1 exactly.
  const std::vector<Case> cases = {
      {0, 1, 100, 0},
      {0.29, 1, 100, 29},      // binary arithmetic gives 28.999...
      {0.57, 1, 100, 57},      // likewise 56.999...
      {0.3, 0.9, 3, 1},        // 0.3 * 3 / 0.9 is 0.999... in binary
      {1919.5, 1920, 960, 959},
      {99.999, 100, 100, 99},  // just inside the last pixel
      {12.5, 25, 2, 1},        // exactly halfway lands on the next pixel
      {50, 100, 100, 50},
  };
  auto clock = std::make_shared<ManualClock>(kWall, kMono);
  for (const Case& c : cases) {
    CaptureContext store(clock);
    // The frame width varies per case; the height of 10 matches the display height of 10, so y
    // stays 0.
    Json capture = capture_record(c.frame_width, 10);
    const std::string id = id_of(store.add(capture));
    const Json mapped = store.point(id, c.x, 0, c.display_width, 10);
    EXPECT_EQ(mapped["capture_x"], c.capture_x) << c.x << " on " << c.display_width;
  }
}

TEST_F(CaptureContextTest, PointRefusesWhatLiesOutsideOrIsNotANumber) {
  const std::string id = add();
  const std::string outside = invalid("Point is outside the captured image.");
  // The image spans x from 0 up to but not including 100, so 100 is outside and 99.5 floors to 99.
  EXPECT_EQ(failure([&] { store.point(id, 100, 0); }), outside);
  EXPECT_EQ(failure([&] { store.point(id, 0, 100); }), outside);
  EXPECT_EQ(failure([&] { store.point(id, -0.5, 0); }), outside);
  // 1920 on a 1920-wide display is the right edge itself, outside the image.
  EXPECT_EQ(failure([&] { store.point(id, 1920, 0, 1920, 1080); }), outside);
  EXPECT_EQ(store.point(id, 99.5, 99.5)["capture_x"], 99);
  EXPECT_EQ(failure([&] { store.point(id, true, 0); }), invalid("x must be a finite number."));
  EXPECT_EQ(failure([&] { store.point(id, 0, "1"); }), invalid("y must be a finite number."));
  // Display width and height go together; one without the other is refused.
  EXPECT_EQ(failure([&] { store.point(id, 0, 0, 1920); }),
            invalid("Both display dimensions are required when scaling coordinates."));
  EXPECT_EQ(failure([&] { store.point(id, 0, 0, nullptr, 1080); }),
            invalid("Both display dimensions are required when scaling coordinates."));
  EXPECT_EQ(failure([&] { store.point(id, 0, 0, 0, 1080); }),
            invalid("Display dimensions must be positive."));
  EXPECT_EQ(failure([&] { store.point(id, 0, 0, 1920, false); }),
            invalid("display_height must be a finite number."));
  EXPECT_EQ(failure([&] { store.point("nope", 0, 0); }), kExpired);
}

TEST_F(CaptureContextTest, RegionMapsToWholePixels) {
  const std::string id = add();
  // The whole 1920x1080 display maps to all 100x100 frame pixels; adding the crop origin gives
  // (200, 100) and adding the monitor origin gives desktop (0, 50).
  const Json whole = store.region(id, 0, 0, 1920, 1080, 1920, 1080);
  EXPECT_EQ(whole["capture_region"], rect(0, 0, 100, 100));
  EXPECT_EQ(whole["region"], rect(200, 100, 100, 100));
  EXPECT_EQ(whole["desktop_region"], rect(0, 50, 100, 100));
  EXPECT_EQ(whole["normalized_region"], (Json{{"x", 0.0}, {"y", 0.0}, {"width", 1.0}, {"height", 1.0}}));
  EXPECT_EQ(whole["monitor_id"], kMonitor);
  EXPECT_EQ(whole["input_executed"], false);

  // Smaller than one frame pixel: still one pixel wide and high.
  EXPECT_EQ(store.region(id, 19.3, 19.3, 0.1, 0.1, 1920, 1080)["capture_region"], rect(1, 1, 1, 1));
  // Edges not on the pixel grid widen outwards.
  EXPECT_EQ(store.region(id, 10.5, 20.25, 5, 5)["capture_region"], rect(10, 20, 6, 6));
}

TEST(CaptureContextScaling, RegionEdgesScaleExactly) {
  struct Case {
    Json x, width, display;
    std::int64_t left, extent;
  };
  // On a 3-pixel frame: 0.1 of 0.3 is exactly 1 pixel, 0.1 + 0.1 = 0.2 of 0.3 is exactly 2, and
  // 0.29 + 0.29 = 0.58 gives edges 0.87 and 1.74, so left 0 and right 2.
  const std::vector<Case> cases = {
      {0, 0.1, 0.3, 0, 1},    // binary arithmetic puts the right edge at 1.0000000000000002
      {0.1, 0.1, 0.3, 1, 1},  // and this one at 2.0000000000000004
      {0, 1e-300, 1, 0, 1},   // far below a pixel, still one pixel
      {0.29, 0.29, 1, 0, 2},  // on a 3-pixel frame: 0.87 .. 1.74
  };
  auto clock = std::make_shared<ManualClock>(kWall, kMono);
  for (const Case& c : cases) {
    CaptureContext store(clock);
    const std::string id = id_of(store.add(capture_record(3, 3)));
    const Json mapped = store.region(id, c.x, 0, c.width, 1, c.display, 1);
    EXPECT_EQ(mapped["capture_region"]["x"], c.left) << c.x << "+" << c.width;
    EXPECT_EQ(mapped["capture_region"]["width"], c.extent) << c.x << "+" << c.width;
  }
}

TEST_F(CaptureContextTest, RegionBoundsAreCheckedInFloatingPoint) {
  const std::string id = add();
  const std::string outside = invalid("Region is outside the captured image.");
  // 0.1 + 0.2 is above 0.3 as doubles, although not as decimals.
  EXPECT_EQ(failure([&] { store.region(id, 0.1, 0, 0.2, 1, 0.3, 1); }), outside);
  // A zero width, a negative height, 95 + 6 = 101 past a 100-pixel frame, and an origin on the
  // edge are each refused.
  EXPECT_EQ(failure([&] { store.region(id, 0, 0, 0, 10); }), outside);
  EXPECT_EQ(failure([&] { store.region(id, 0, 0, 10, -1); }), outside);
  EXPECT_EQ(failure([&] { store.region(id, 95, 0, 6, 10); }), outside);
  EXPECT_EQ(failure([&] { store.region(id, 100, 0, 1, 1); }), outside);
  EXPECT_EQ(failure([&] { store.region(id, 0, 0, 1, 1, 50); }),
            invalid("Both display dimensions are required when scaling coordinates."));
  EXPECT_EQ(failure([&] { store.region(id, 0, 0, nullptr, 1); }),
            invalid("width must be a finite number."));
}

TEST(CaptureContextExactDecimal, NumbersTakeTheValueOfTheirShortestText) {
  // 1e-300 of a 1e300-wide display is zero pixels; its ceiling is one.
  const ExactDecimal tiny = *exact_decimal(1e-300);
  const ExactDecimal huge = *exact_decimal(1e300);
  EXPECT_EQ(scaled_floor(tiny, 16384, huge, 16384), 0);
  EXPECT_EQ(scaled_ceil(tiny, 16384, huge, 16384), 1);
  EXPECT_EQ(scaled_floor(huge, 16384, tiny, 16384), 16384);  // capped
  // 1e-05 / 2e-05 * 10000 is exactly 5000, so floor and ceil agree.
  const ExactDecimal third = *exact_decimal(1e-05);
  EXPECT_EQ(scaled_floor(third, 10000, *exact_decimal(2e-05), 10000), 5000);
  EXPECT_EQ(scaled_ceil(third, 10000, *exact_decimal(2e-05), 10000), 5000);
  // Integers beyond 64 bits keep every digit.
  const ExactDecimal big = *exact_decimal(make_big_integer("100000000000000000000"));
  const ExactDecimal big_plus = *exact_decimal(make_big_integer("100000000000000000001"));
  EXPECT_EQ(scaled_floor(big, 100, big_plus, 100), 99);
  EXPECT_EQ(scaled_ceil(big, 100, big_plus, 100), 100);

  // Negative zero counts as zero; -1 and -0.5 are refused, and booleans and strings are not
  // numbers.
  EXPECT_TRUE(exact_decimal(-0.0).has_value());
  EXPECT_FALSE(exact_decimal(-1).has_value());
  EXPECT_FALSE(exact_decimal(-0.5).has_value());
  EXPECT_FALSE(exact_decimal(true).has_value());
  EXPECT_FALSE(exact_decimal("1").has_value());
  EXPECT_FALSE(parse_exact_decimal("1e").has_value());
  EXPECT_FALSE(parse_exact_decimal(".").has_value());
  EXPECT_FALSE(parse_exact_decimal("1e999999").has_value());
}

TEST(CaptureContextSettings, RefusesValuesOutsideTheirRanges) {
  auto clock = std::make_shared<ManualClock>();
  struct Case {
    CaptureContextConfig config;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{0.0, 8, 3000}, "ttl must be positive and finite"},
      {{std::numeric_limits<double>::infinity(), 8, 3000}, "ttl must be positive and finite"},
      {{std::numeric_limits<double>::quiet_NaN(), 8, 3000}, "ttl must be positive and finite"},
      {{300.0, 0, 3000}, "max_frames must be between 1 and 128"},
      {{300.0, 129, 3000}, "max_frames must be between 1 and 128"},
      {{300.0, 8, 0}, "freshness_ms must be an integer between 1 and 60000"},
      {{300.0, 8, 60001}, "freshness_ms must be an integer between 1 and 60000"},
  };
  for (const Case& c : cases) {
    try {
      // Constructing with a bad configuration must throw std::invalid_argument with exactly this
      // text.
      CaptureContext store(clock, c.config);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The extreme accepted values: a 10 s lifetime, 128 frames, 60000 ms freshness.
  CaptureContext custom(clock, CaptureContextConfig{10.0, 128, 60000});
  const Json added = custom.add(capture_record());
  EXPECT_EQ(added["expires_at"], clock->now() + 10.0);
  EXPECT_EQ(added["freshness_ms"], 60000);
}

TEST(CaptureContextClocks, FreshnessFollowsTheMonotonicClockAndLifetimeTheWallClock) {
  // The store reads wall time only from `wall` and monotonic time only from `mono`, so each
  // clock's other reading is never used.
  auto wall = std::make_shared<ManualClock>(kWall, 0.0);
  auto mono = std::make_shared<ManualClock>(0.0, 50.0);
  CaptureContext store(wall, {}, mono);
  Json capture = capture_record();
  capture.erase("tick_monotonic");
  const std::string id = id_of(store.add(capture));
  // The record has no tick and the capture is zero seconds old on the wall clock, so the tick is
  // mono's 50.
  EXPECT_EQ(store.get(id)["tick_monotonic"], 50.0);
  wall->set_wall(kWall + 200);  // the wall clock jumps; freshness does not care
  EXPECT_EQ(store.verify(id, kHashA)["status"], "valid");
  // 3 s on the monotonic clock is an age of 3000 ms, equal to freshness, which already counts as
  // expired.
  mono->advance(3.0);
  EXPECT_EQ(store.verify(id, kHashA)["reason"], "freshness_expired");
  EXPECT_EQ(store.get(id)["frame_id"], id);  // stale frames can still be read
}

// A window context as a capture carries it.
Json window_record() {
  // The window's single monitor intersection is 40x40 with area 1600, so it passes the area check.
  return Json{{"hwnd", "0x1a2b"},
              {"pid", 4242},
              {"process_name", "notepad.exe"},
              {"title", "메모장"},
              {"rect_desktop", rect(-10, 0, 50, 40)},
              {"bounds_source", "dwm_extended_frame_bounds"},
              {"coordinates_available", true},
              {"foreground", true},
              {"z_order", 0},
              {"cloaked_checked", true},
              {"identity_scope", "snapshot"},
              {"visible", true},
              {"minimized", false},
              {"cloaked", false},
              {"visibility", "visible"},
              {"informational_only", false},
              {"monitor_id", kMonitor},
              {"monitor_device_name", kMonitor},
              {"monitor_friendly_name", "Dell"},
              {"monitor_ids", Json::array({kMonitor})},
              {"monitor_intersections",
               Json::array({Json{{"monitor_id", kMonitor}, {"rect_desktop", rect(0, 0, 40, 40)}, {"area", 1600}}})},
              {"capture_intersection", rect(0, 0, 40, 40)},
              {"capture_coverage", 0.16},
              {"window_coverage", 0.8}};
}

Json window_context() {
  return Json{{"source", "windows_intersecting_capture"},
              {"title", "메모장"},
              {"monitor_id", kMonitor},
              {"coordinate_unit", "physical_pixel"},
              {"windows", Json::array({window_record()})},
              {"total", 1},
              {"truncated", false},
              {"global_foreground_window", window_record()},
              {"occlusion_checked", false},
              {"snapshot_only", true},
              {"desktop_state", "available"}};
}

TEST_F(CaptureContextTest, WindowContextIsValidatedAndKeptAsGiven) {
  Json capture = capture_record();
  capture["window_context"] = window_context();
  const std::string id = add(capture);
  EXPECT_EQ(store.get(id)["window_context"], window_context());

  // A window whose bounds are unavailable may carry null bounds only when it says so.
  Json unbounded = window_context();
  // A null rect_desktop passes only because coordinates_available is false; null cloaked and null
  // monitor_id pass by their own rules.
  unbounded["windows"][0]["rect_desktop"] = nullptr;
  unbounded["windows"][0]["coordinates_available"] = false;
  unbounded["windows"][0]["cloaked"] = nullptr;
  unbounded["windows"][0]["monitor_id"] = nullptr;
  unbounded["global_foreground_window"] = nullptr;
  capture["window_context"] = unbounded;
  EXPECT_NO_THROW(store.add(capture));
}

TEST_F(CaptureContextTest, WindowContextRefusals) {
  using Mutation = std::function<void(Json&)>;
  struct Case {
    const char* label;
    Mutation mutate;
    const char* message;
  };
  auto window = [](Json& context) -> Json& { return context["windows"][0]; };
  // Each case breaks one rule of the window context and expects that rule's message.
  const std::vector<Case> cases = {
      {"not an object", [](Json& c) { c = Json::array(); }, "Window context is invalid."},
      {"windows not a list", [](Json& c) { c["windows"] = Json::object(); },
       "Capture window list exceeds its limit."},
      {"33 windows", [](Json& c) { c["windows"] = Json::array(); for (int i = 0; i < 33; ++i) c["windows"].push_back(window_record()); },
       "Capture window list exceeds its limit."},
      {"truncated text", [](Json& c) { c["truncated"] = "no"; }, "Window context boolean is invalid."},
      {"total 201", [](Json& c) { c["total"] = 201; }, "Window context count is invalid."},
      {"total boolean", [](Json& c) { c["total"] = false; }, "Window context count is invalid."},
      {"title too long", [](Json& c) { c["title"] = std::string(1025, 't'); },
       "Window context string is invalid."},
      {"desktop state object", [](Json& c) { c["desktop_state"] = Json::object(); },
       "Window context string is invalid."},
      {"foreground window bad", [](Json& c) { c["global_foreground_window"]["pid"] = -1; },
       "Window record integer is invalid."},
      {"window extra key", [&](Json& c) { window(c)["style"] = 1; }, "Window record has unsupported fields."},
      {"window not object", [&](Json& c) { window(c) = "0x1"; }, "Window record has unsupported fields."},
      {"pid too large", [&](Json& c) { window(c)["pid"] = 4294967296LL; }, "Window record integer is invalid."},
      {"z_order boolean", [&](Json& c) { window(c)["z_order"] = true; }, "Window record integer is invalid."},
      {"visible text", [&](Json& c) { window(c)["visible"] = "yes"; }, "Window record boolean is invalid."},
      {"cloaked number", [&](Json& c) { window(c)["cloaked"] = 1; }, "Window cloak flag is invalid."},
      {"coverage above one", [&](Json& c) { window(c)["capture_coverage"] = 1.01; },
       "Window coverage must be between zero and one."},
      {"coverage boolean", [&](Json& c) { window(c)["window_coverage"] = true; },
       "Window coverage must be between zero and one."},
      {"rect null while available", [&](Json& c) { window(c)["rect_desktop"] = nullptr; },
       "rect_desktop must contain x, y, width, height."},
      {"intersection fraction", [&](Json& c) { window(c)["capture_intersection"]["x"] = 0.5; },
       "capture_intersection must use integer physical pixels."},
      {"monitor ids too many", [&](Json& c) { window(c)["monitor_ids"] = Json::array(); for (int i = 0; i < 33; ++i) window(c)["monitor_ids"].push_back("m"); },
       "Window monitor IDs are invalid."},
      {"monitor id not text", [&](Json& c) { window(c)["monitor_ids"] = Json::array({1}); },
       "Window monitor IDs are invalid."},
      {"intersection extra key", [&](Json& c) { window(c)["monitor_intersections"][0]["z"] = 0; },
       "Window intersection is invalid."},
      {"intersection area zero", [&](Json& c) { window(c)["monitor_intersections"][0]["area"] = 0; },
       "Window intersection ID or area is invalid."},
      {"intersection rect", [&](Json& c) { window(c)["monitor_intersections"][0]["rect_desktop"]["width"] = 0; },
       "window intersection dimensions are out of range."},
      {"intersection area mismatch", [&](Json& c) { window(c)["monitor_intersections"][0]["area"] = 1601; },
       "Window intersection area does not match its rectangle."},
      {"intersections not a list", [&](Json& c) { window(c)["monitor_intersections"] = 3; },
       "Window intersections exceed the limit."},
      {"title 1025", [&](Json& c) { window(c)["title"] = std::string(1025, 't'); }, "Window record string is invalid."},
      {"hwnd 261", [&](Json& c) { window(c)["hwnd"] = std::string(261, 'f'); }, "Window record string is invalid."},
      {"process null is fine, number is not", [&](Json& c) { window(c)["process_name"] = 5; },
       "Window record string is invalid."},
      {"hwnd null", [&](Json& c) { window(c)["hwnd"] = nullptr; }, "Window record string is invalid."},
  };
  for (const Case& c : cases) {
    Json capture = capture_record();
    capture["window_context"] = window_context();
    c.mutate(capture["window_context"]);
    // The case mutates only the window context; the rest of the capture stays valid, so the
    // message must come from the window rules.
    EXPECT_EQ(failure([&] { store.add(capture); }), invalid(c.message)) << c.label;
  }
  // No window-context refusal stored a frame.
  EXPECT_EQ(store.list(), Json::array());
}

}  // namespace
}  // namespace talvex::desktop
