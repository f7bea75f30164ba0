/*
 * Exercises the broker's in-memory caches through its public request path: capture images kept for
 * 300 seconds, window snapshots kept for 30, capture frames, and the maintenance purge that also
 * drives chat eviction. A fake desktop adapter answers monitor, capture and window actions, counts
 * real captures and records input points, while the test clock is advanced to cross each expiry.
 * Replays reuse a request_id. The database holds only a reference and metadata, and the reply is
 * rebuilt from the live cache entry, or answered with an expiry error once the entry is gone. Each
 * test opens its own broker over the fixture's fresh adapter.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "desktop/native_monitors.h"
#include "service/chat/chat_store.h"
#include "service/broker/test_support.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;

// Expected text of the image_expired error; a failed replay must carry exactly this message next
// to the capture metadata it keeps.
constexpr const char* kImageExpired =
    "The capture is no longer in memory (expired, evicted, or service restarted). It will not be "
    "captured again automatically; request a new capture with a new request_id.";

// A desktop of one or more monitors whose captures carry the foreground window in their
// window context; each capture has its own image so replays can be told apart.
class DesktopAdapter : public PlaceholderAdapter {
 public:
  // One primary 8 by 4 monitor at the origin, and an input context that allows input with the
  // foreground window at the same 4 by 2 rectangle the captures report as their crop.
  DesktopAdapter() {
    monitors = Json::array({{{"id", "m1"}, {"x", 0}, {"y", 0}, {"width", 8}, {"height", 4}, {"primary", true}}});
    context = {{"allowed", true},
               {"foreground_hwnd", kForeground},
               {"foreground_pid", 77},
               {"foreground_rect", rect(0, 0, 4, 2)}};
  }

  Json execute(const std::string& action, const Json& args) override {
    if (action == "monitor.list") {
      // Set by the verify test so that a frame.verify replay cannot observe the display topology.
      if (monitor_list_fails) throw CodedError("NOT_SUPPORTED", "monitor list unavailable");
      return {{"monitors", monitors}, {"virtual_driver_managed", false}};
    }
    if (action == "screen.capture") {
      // An override is returned as is and does not count as a capture, so malformed and oversized
      // records reach the broker's checks unchanged.
      if (capture_override) return *capture_override;
      // Counted before the image is built, so the first capture carries image(1) and the second
      // image(2); replays can then be shown to reuse the cached image rather than capture again.
      ++captures;
      // The topology hash is computed from the current monitors, so adding a monitor later makes a
      // fresh hash differ from the frame's. The window_context is merged back into replies but
      // never reaches the database.
      return {{"monitor_id", "m1"},
              {"width", 4},
              {"height", 2},
              {"mime_type", "image/png"},
              {"image_base64", image(captures)},
              {"display_topology_hash", *desktop::display_topology_hash(monitors)},
              {"monitor_bounds", rect(0, 0, 8, 4)},
              {"crop", rect(0, 0, 4, 2)},
              {"window_context",
               {{"windows", Json::array({{{"hwnd", "0x1a2b"}, {"pid", 77}, {"title", "editor"},
                                          {"rect_desktop", {{"y", 0}, {"x", 0}, {"height", 2}, {"width", 4}}}}})}}}};
    }
    if (action == "window.list") {
      return {{"windows", Json::array({{{"hwnd", "0x1a2b"}, {"title", "editor"}}})}, {"total", 1}};
    }
    return PlaceholderAdapter::execute(action, args);
  }
  bool reads_input_context() override { return true; }
  Json input_context() override { return context; }
  // Records every point the broker asks about and answers with target; a test changes target to
  // make the point land on another window.
  std::int64_t input_target_at(double x, double y) override {
    points.emplace_back(x, y);
    return target;
  }

  // Distinct base64 text per capture number, so each capture's image can be told from every other.
  static std::string image(int n) { return base64_encode("PNG bytes of capture " + std::to_string(n)); }

  Json monitors;
  Json context;
  std::int64_t target = kForeground;
  bool monitor_list_fails = false;
  // When set, screen.capture answers this record instead of building one.
  std::optional<Json> capture_override;
  int captures = 0;
  // Desktop points passed to input_target_at, in call order.
  std::vector<std::pair<double, double>> points;
};

// Gives every test a fresh DesktopAdapter, plus helpers to send requests as the operator and to
// inspect what the broker persisted.
class CachesTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    desktop_ = std::make_shared<DesktopAdapter>();
  }

  // Starts a broker over the fixture's options with the fake adapter. The restart case calls it
  // again after close and still finds the stored request row, so the database outlives the broker.
  std::shared_ptr<Broker> open_broker() {
    BrokerOptions o = options();
    o.adapter = desktop_;
    return start(std::move(o));
  }

  static Json request(const std::string& action, Json args, const std::string& id) {
    return {{"action", action}, {"args", std::move(args)}, {"request_id", id}};
  }

  Json capture(Broker& broker, const std::string& id) {
    return broker.execute(admin_, request("screen.capture", {{"monitor_id", "m1"}}, id));
  }

  // Reads the persisted response text for a request_id, or an empty string when there is no row;
  // tests search it to prove that images and window text are not written.
  static std::string stored_response(Broker& broker, const std::string& request_id) {
    auto row = broker.db().query_one("SELECT response FROM requests WHERE request_id = ?", {request_id});
    return row ? row->text("response") : std::string();
  }

  // The state document's entry of this request.
  static Json state_entry(Broker& broker, const std::string& request_id) {
    const Json state = broker.state(Actor::admin());
    for (const Json& entry : state["requests"]) {
      if (entry["request_id"] == request_id) return entry;
    }
    // Null when the state document lists no such request, so the comparisons on a missing entry
    // fail rather than throw.
    return nullptr;
  }

  // Replays are parsed from the stored canonical text, so only the members count, not their order.
  static std::string same(const Json& value) { return canonical_json(value); }

  std::shared_ptr<DesktopAdapter> desktop_;
  Actor admin_ = Actor::admin();
};

TEST_F(CachesTest, CaptureReplayReturnsTheImageWhileItLives) {
  auto broker = open_broker();
  const Json first = capture(*broker, "c1");
  ASSERT_EQ(first["status"], "completed") << first.dump();
  const Json& result = first["result"];
  EXPECT_EQ(result["image_base64"], DesktopAdapter::image(1));
  // Expiry is reported as an absolute time, 300 seconds after the capture.
  EXPECT_EQ(result["image_expires_at"], clock_->now() + 300);
  EXPECT_EQ(result["width"], 4);
  EXPECT_TRUE(result["frame_id"].is_string());
  EXPECT_EQ(result["window_context"]["windows"][0]["hwnd"], "0x1a2b");  // merged from the live frame
  EXPECT_FALSE(result.contains("_image_ref"));

  // At 299 seconds the image is one second from expiry and must still replay unchanged; the
  // counter staying at 1 shows the image came from the cache.
  clock_->advance(299);
  EXPECT_EQ(same(capture(*broker, "c1")), same(first));
  EXPECT_EQ(desktop_->captures, 1);  // a replay never captures again
  EXPECT_EQ(state_entry(*broker, "c1")["capture_available"], true);

  // Only the reference and the metadata reach the database.
  const std::string stored = stored_response(*broker, "c1");
  // Neither the image text nor the window handle from window_context may be persisted; only the
  // _image_ref member that points at the cache entry is.
  EXPECT_EQ(stored.find(DesktopAdapter::image(1)), std::string::npos);
  EXPECT_EQ(stored.find("0x1a2b"), std::string::npos);
  EXPECT_NE(stored.find("_image_ref"), std::string::npos);
}

// The three ways an image leaves the cache answer alike: failed, image_expired, metadata kept.
TEST_F(CachesTest, CaptureReplayAfterTheImageLeftAnswersImageExpiredWithItsMetadata) {
  // Each case removes the cached image of c1 in its own way; leave may replace the broker, hence
  // the reference parameter.
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<Broker>&)> leave;
  };
  const std::vector<Case> cases = {
      {"expired", [this](std::shared_ptr<Broker>&) { clock_->advance(300); }},
      {"evicted by eight newer captures",
       [this](std::shared_ptr<Broker>& broker) {
         // Eight newer captures push c1 out, while seven keep it (next test), so the image cache
         // holds at most eight images.
         for (int i = 0; i < 8; ++i) capture(*broker, "newer-" + std::to_string(i));
       }},
      {"restart",
       [this](std::shared_ptr<Broker>& broker) {
         // Closing and reopening drops everything held in memory, while the request row stays on
         // disk.
         broker->close();
         broker = open_broker();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown and SetUp reset the fixture for each case, so every case starts with an empty cache
    // and a new adapter whose counter begins at zero.
    TearDown();
    SetUp();
    auto broker = open_broker();
    const Json first = capture(*broker, "c1");
    ASSERT_EQ(first["status"], "completed");
    c.leave(broker);

    // The replay fails but keeps the stored metadata (frame_id, monitor_id, expiry), carries no
    // image and no internal reference, and the state document reports the capture as unavailable.
    const Json replay = capture(*broker, "c1");
    EXPECT_EQ(replay["status"], "failed");
    EXPECT_EQ(replay["error"], (Json{{"code", "image_expired"}, {"message", kImageExpired}}));
    EXPECT_EQ(replay["result"]["frame_id"], first["result"]["frame_id"]);
    EXPECT_EQ(replay["result"]["monitor_id"], "m1");
    EXPECT_EQ(replay["result"]["image_expires_at"], first["result"]["image_expires_at"]);
    EXPECT_FALSE(replay["result"].contains("image_base64"));
    EXPECT_FALSE(replay["result"].contains("_image_ref"));
    EXPECT_EQ(state_entry(*broker, "c1")["capture_available"], false);
  }
}

// Together with the eviction case above, this fixes the image cache's count bound at eight: c1
// plus seven newer captures still fit.
TEST_F(CachesTest, SevenNewerCapturesKeepTheImage) {
  auto broker = open_broker();
  capture(*broker, "c1");
  for (int i = 0; i < 7; ++i) capture(*broker, "newer-" + std::to_string(i));
  EXPECT_EQ(capture(*broker, "c1")["result"]["image_base64"], DesktopAdapter::image(1));
}

TEST_F(CachesTest, ImageAtTheCacheBoundEvictsEveryOtherImageAndOneMoreCharacterIsRefused) {
  auto broker = open_broker();
  ASSERT_EQ(capture(*broker, "small")["status"], "completed");
  // Without dimensions the capture is cached but not kept as a frame.
  desktop_->capture_override = Json{{"monitor_id", "m1"}, {"image_base64", std::string(67'108'864, 'A')}};
  // 67,108,864 characters is exactly the size bound. The image is accepted, pushes out the earlier
  // small image, and stays replayable at full length.
  const Json big = capture(*broker, "big");
  ASSERT_EQ(big["status"], "completed");
  EXPECT_FALSE(big["result"].contains("frame_id"));
  EXPECT_EQ(capture(*broker, "small")["error"]["code"], "image_expired");
  EXPECT_EQ(capture(*broker, "big")["result"]["image_base64"].get_ref<const std::string&>().size(), 67'108'864u);

  // One character over the bound is refused with image_too_large before anything is evicted, so
  // big is still served afterwards.
  desktop_->capture_override = Json{{"monitor_id", "m1"}, {"image_base64", std::string(67'108'865, 'A')}};
  const Json too_large = capture(*broker, "bigger");
  EXPECT_EQ(too_large["status"], "failed");
  EXPECT_EQ(too_large["error"], (Json{{"code", "image_too_large"},
                                      {"message", "This image exceeds the bounded capture cache size limit."}}));
  EXPECT_EQ(capture(*broker, "big")["status"], "completed");  // a refused image evicts nothing
}

TEST_F(CachesTest, CaptureWithoutAUsableImageFails) {
  auto broker = open_broker();
  const char* missing = "The adapter did not return a capture image.";
  const char* invalid = "The adapter returned an invalid encoded image.";
  // The first three records have no string image_base64 (not an object, key absent, a number) and
  // are reported as missing. The last two carry a string the broker cannot decode and are reported
  // as invalid.
  const std::vector<std::pair<Json, const char*>> cases = {
      {Json::array({1, 2}), missing},
      {Json{{"monitor_id", "m1"}}, missing},
      {Json{{"monitor_id", "m1"}, {"image_base64", 5}}, missing},
      {Json{{"monitor_id", "m1"}, {"image_base64", ""}}, invalid},
      {Json{{"monitor_id", "m1"}, {"image_base64", "QUJD\xc3\xa9"}}, invalid},
  };
  int n = 0;
  for (const auto& [record, message] : cases) {
    SCOPED_TRACE(record.dump());
    desktop_->capture_override = record;
    const Json reply = capture(*broker, "bad-" + std::to_string(n++));
    EXPECT_EQ(reply["status"], "failed");
    EXPECT_EQ(reply["error"], (Json{{"code", "invalid_capture"}, {"message", message}}));
  }
}

TEST_F(CachesTest, CaptureTheFrameStoreRefusesCachesNothing) {
  auto broker = open_broker();
  // With dimensions given, the image goes to the frame store, which refuses this one. The failure
  // is INVALID_ARGUMENT and the image cache stays empty, so a refused frame leaves no image
  // behind.
  desktop_->capture_override = Json{{"monitor_id", "m1"}, {"width", 4}, {"height", 2}, {"image_base64", "QUJD!!"}};
  const Json reply = capture(*broker, "c1");
  EXPECT_EQ(reply["status"], "failed");
  EXPECT_EQ(reply["error"]["code"], "INVALID_ARGUMENT");
  EXPECT_EQ(BrokerTestAccess::cached_images(*broker), 0u);
}

// Window snapshots live 30 seconds. The stored response leaves out window titles, which replays
// take from the snapshot.
TEST_F(CachesTest, WindowSnapshotReplaysForThirtySeconds) {
  auto broker = open_broker();
  const Json first = broker->execute(admin_, request("window.list", Json::object(), "w1"));
  ASSERT_EQ(first["status"], "completed") << first.dump();
  EXPECT_EQ(first["result"]["windows"][0]["title"], "editor");
  EXPECT_EQ(first["result"]["snapshot_expires_at"], clock_->now() + 30);
  EXPECT_EQ(first["result"]["persistent_window_content"], false);
  EXPECT_EQ(stored_response(*broker, "w1").find("editor"), std::string::npos);

  // At 29 seconds the replay matches the first reply. Two seconds later, at 31, the snapshot is
  // gone and the replay answers SNAPSHOT_EXPIRED with no result.
  clock_->advance(29);
  EXPECT_EQ(same(broker->execute(admin_, request("window.list", Json::object(), "w1"))), same(first));
  EXPECT_EQ(state_entry(*broker, "w1")["snapshot_available"], true);

  clock_->advance(2);
  const Json late = broker->execute(admin_, request("window.list", Json::object(), "w1"));
  EXPECT_EQ(same(late), same(Json{{"status", "failed"},
                        {"request_id", "w1"},
                        {"error",
                         {{"code", "SNAPSHOT_EXPIRED"},
                          {"message", "Window snapshot expired or the service restarted. Query again with a new "
                                      "request_id."}}}}));
  EXPECT_EQ(state_entry(*broker, "w1")["snapshot_available"], false);
}

// Seventeen snapshots exceed a bound of sixteen by one: the oldest, w0, is evicted, and the next,
// w1, still replays.
TEST_F(CachesTest, SeventeenthSnapshotEvictsTheOldest) {
  auto broker = open_broker();
  for (int i = 0; i < 17; ++i) {
    broker->execute(admin_, request("window.list", Json::object(), "w" + std::to_string(i)));
  }
  EXPECT_EQ(broker->execute(admin_, request("window.list", Json::object(), "w0"))["error"]["code"],
            "SNAPSHOT_EXPIRED");
  EXPECT_EQ(broker->execute(admin_, request("window.list", Json::object(), "w1"))["status"], "completed");
}

// Runs frame.get, frame.handoff, frame.list and frame.point against a live frame, then repeats the
// same request_ids and sends new ones after the frame expires.
TEST_F(CachesTest, FrameActionsAreRebuiltFromTheLiveFrame) {
  auto broker = open_broker();
  const std::string frame_id = capture(*broker, "c1")["result"]["frame_id"].get<std::string>();
  const Json get_args = {{"frame_id", frame_id}};

  const Json got = broker->execute(admin_, request("frame.get", get_args, "g1"));
  ASSERT_EQ(got["status"], "completed") << got.dump();
  EXPECT_EQ(got["result"]["image_base64"], DesktopAdapter::image(1));
  EXPECT_EQ(got["result"]["context"], Json::object());
  const std::string stored = stored_response(*broker, "g1");
  EXPECT_EQ(stored.find(DesktopAdapter::image(1)), std::string::npos);
  // The stored result of frame.get is only a reference to the frame; image and context are filled
  // in from the live frame on every reply.
  EXPECT_EQ(same(parse_strict(stored)["result"]),
            same(Json{{"_frame_ref", {{"kind", "frame"}, {"frame_id", frame_id}}}}));

  // The handoff attaches a context note to the frame; its text is returned but not persisted.
  const Json handed = broker->execute(
      admin_, request("frame.handoff", {{"frame_id", frame_id}, {"context", {{"task", "fill the form"}}}}, "h1"));
  ASSERT_EQ(handed["status"], "completed") << handed.dump();
  EXPECT_EQ(handed["result"]["context"], (Json{{"task", "fill the form"}}));
  EXPECT_FALSE(handed["result"].contains("image_base64"));
  EXPECT_EQ(stored_response(*broker, "h1").find("fill the form"), std::string::npos);

  // The replay shows the note left after the first reply.
  EXPECT_EQ(broker->execute(admin_, request("frame.get", get_args, "g1"))["result"]["context"],
            (Json{{"task", "fill the form"}}));
  const Json listed = broker->execute(admin_, request("frame.list", Json::object(), "l1"));
  ASSERT_EQ(listed["result"]["frames"].size(), 1u);
  EXPECT_EQ(listed["result"]["frames"][0]["frame_id"], frame_id);

  // The crop starts at the monitor origin, so frame point (3, 1) maps to desktop (3, 1).
  const Json point = broker->execute(admin_, request("frame.point", {{"frame_id", frame_id}, {"x", 3}, {"y", 1}}, "p1"));
  EXPECT_EQ(point["result"]["desktop_x"], 3);
  EXPECT_EQ(point["result"]["desktop_y"], 1);

  // 300 seconds after capture the frame has expired. Replays of g1 and h1 then answer
  // FRAME_EXPIRED with the replay message and no result, and frame.list shows no frames.
  clock_->advance(300);
  EXPECT_EQ(same(broker->execute(admin_, request("frame.get", get_args, "g1"))),
            same(Json{{"status", "failed"},
                  {"request_id", "g1"},
                  {"error", {{"code", "FRAME_EXPIRED"}, {"message", "The capture frame has expired. Capture again explicitly."}}}}));
  const Json handoff_replay = broker->execute(
      admin_, request("frame.handoff", {{"frame_id", frame_id}, {"context", {{"task", "fill the form"}}}}, "h1"));
  EXPECT_EQ(handoff_replay["error"]["code"], "FRAME_EXPIRED");
  EXPECT_FALSE(handoff_replay.contains("result"));
  EXPECT_EQ(broker->execute(admin_, request("frame.list", Json::object(), "l1"))["result"]["frames"], Json::array());

  // New requests for the gone frame run and fail as the frame store says.
  const Json late_get = broker->execute(admin_, request("frame.get", get_args, "g2"));
  // New request_ids are executed rather than replayed, so the frame store's own message comes
  // back. Only frame.verify completes, reporting the frame as expired.
  EXPECT_EQ(late_get["error"],
            (Json{{"code", "FRAME_EXPIRED"},
                  {"message", "Frame is missing or expired. Capture a new frame; coordinates were not executed."}}));
  const Json late_handoff = broker->execute(
      admin_, request("frame.handoff", {{"frame_id", frame_id}, {"context", {{"goal", "g"}}}}, "h2"));
  EXPECT_EQ(late_handoff["error"]["code"], "FRAME_EXPIRED");
  const Json late_point =
      broker->execute(admin_, request("frame.point", {{"frame_id", frame_id}, {"x", 3}, {"y", 1}}, "p2"));
  EXPECT_EQ(late_point["error"]["code"], "FRAME_EXPIRED");
  const Json late_verify = broker->execute(admin_, request("frame.verify", get_args, "v2"));
  EXPECT_EQ(late_verify["status"], "completed");
  EXPECT_EQ(late_verify["result"]["status"], "expired");
  EXPECT_EQ(late_verify["result"]["reason"], "cache_expired");
}

// frame.verify is evaluated when each reply is built, so replays of v1 under the same request_id
// follow changes to the desktop.
TEST_F(CachesTest, FrameVerifyReportsTheFrameAtTheMomentOfTheReply) {
  auto broker = open_broker();
  const std::string frame_id = capture(*broker, "c1")["result"]["frame_id"].get<std::string>();
  const Json args = {{"frame_id", frame_id}};

  const Json first = broker->execute(admin_, request("frame.verify", args, "v1"));
  EXPECT_EQ(first["result"]["valid"], true) << first.dump();
  EXPECT_EQ(first["result"]["reason"], "fresh_capture_with_matching_display_topology");
  EXPECT_EQ(first["result"]["lock_checked"], false);

  // A monitor added since the capture changes the topology hash.
  desktop_->monitors.push_back({{"id", "m2"}, {"x", 8}, {"y", 0}, {"width", 8}, {"height", 4}, {"primary", false}});
  // The replay of v1 recomputes the topology hash from the two monitors, which no longer matches
  // the frame's.
  const Json replay = broker->execute(admin_, request("frame.verify", args, "v1"));
  EXPECT_EQ(replay["result"]["valid"], false);
  EXPECT_EQ(replay["result"]["status"], "topology_changed");
  EXPECT_EQ(replay["result"]["reason"], "display_geometry_changed");

  // With the monitor list failing, the topology cannot be observed, and the verdict becomes
  // verification_unavailable instead of valid or invalid.
  desktop_->monitor_list_fails = true;
  const Json unobserved = broker->execute(admin_, request("frame.verify", args, "v1"));
  EXPECT_EQ(unobserved["result"]["status"], "verification_unavailable");
  EXPECT_EQ(unobserved["result"]["reason"], "topology_not_observed");
}

// invalidate_display_frames marks only frames that exist when it is called: a and b were captured
// before it, c after.
TEST_F(CachesTest, DisplayModeChangeInvalidatesEveryKeptFrame) {
  auto broker = open_broker();
  broker->invalidate_display_frames();  // before any frame store exists: nothing to mark
  const std::string a = capture(*broker, "c1")["result"]["frame_id"].get<std::string>();
  const std::string b = capture(*broker, "c2")["result"]["frame_id"].get<std::string>();
  broker->invalidate_display_frames();
  const std::string c = capture(*broker, "c3")["result"]["frame_id"].get<std::string>();

  // Each verify uses its own request_id, so no answer is a replay of another frame's.
  int n = 0;
  for (const auto& [frame_id, reason] : std::vector<std::pair<std::string, std::string>>{
           {a, "display_mode_changed"}, {b, "display_mode_changed"}, {c, "fresh_capture_with_matching_display_topology"}}) {
    const Json verified = broker->execute(admin_, request("frame.verify", {{"frame_id", frame_id}}, "v" + std::to_string(n++)));
    EXPECT_EQ(verified["result"]["reason"], reason) << frame_id;
  }
  // frame.get also exposes the mark on an invalidated frame.
  EXPECT_EQ(broker->execute(admin_, request("frame.get", {{"frame_id", a}}, "g1"))["result"]["display_mode_invalidated"], true);
}

// verify_input_frame checks the live input context against the frame: the foreground window must
// be the one captured, in the same place and the same process, and input must be allowed.
TEST_F(CachesTest, InputFrameCheckRequiresTheForegroundWindowOfTheFrame) {
  auto broker = open_broker();
  const std::string frame_id = capture(*broker, "c1")["result"]["frame_id"].get<std::string>();
  const Json allowed = desktop_->context;
  struct Case {
    const char* name;
    Json context;
    bool valid;
  };
  Json moved = allowed;
  // Moved to x 10, outside the 4 by 2 area the window occupied in the frame.
  moved["foreground_rect"] = rect(10, 0, 4, 2);
  Json other_window = allowed;
  other_window["foreground_hwnd"] = 0x9999;
  Json other_process = allowed;
  other_process["foreground_pid"] = 78;
  Json refused = allowed;
  refused["allowed"] = false;
  const std::vector<Case> cases = {
      {"same window", allowed, true},
      {"window moved", moved, false},
      {"window not in frame", other_window, false},
      {"other process", other_process, false},
      {"input not allowed", refused, false},
  };
  // Each case replaces the adapter's context, so the broker reads a new input context on every
  // check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_->context = c.context;
    const Json record = broker->verify_input_frame(frame_id, "admin");
    EXPECT_EQ(record["valid"], c.valid);
    EXPECT_EQ(record["reason"], c.valid ? "fresh_capture_with_matching_display_topology"
                                        : "target_window_changed_or_not_in_frame");
    EXPECT_EQ(record["frame_id"], frame_id);
  }

  // A frame that already fails verification is answered as it is.
  desktop_->context = allowed;
  // Three seconds later the frame is too old for input, and verify_input_frame passes that
  // freshness failure through as is.
  clock_->advance(3);
  EXPECT_EQ(broker->verify_input_frame(frame_id, "admin")["reason"], "freshness_expired");
}

// input_point maps a frame point to the desktop and asks the adapter which window is there; the
// answer must be the verified foreground window.
TEST_F(CachesTest, InputPointMustLandOnTheForegroundWindow) {
  auto broker = open_broker();
  const std::string frame_id = capture(*broker, "c1")["result"]["frame_id"].get<std::string>();
  // The mapping yields whole desktop coordinates: x 2.5 becomes 2, and that is the point the
  // adapter is asked about.
  const Json mapping = broker->input_point(frame_id, Json(2.5), Json(1), "admin");
  EXPECT_EQ(mapping["desktop_x"], 2);
  EXPECT_EQ(mapping["desktop_y"], 1);
  ASSERT_EQ(desktop_->points.size(), 1u);
  EXPECT_EQ(desktop_->points[0], (std::pair<double, double>(2, 1)));

  const char* message = "The point is outside the verified foreground window or is covered by another window.";
  // The adapter now reports another window at the point. The same 400 error follows when input is
  // no longer allowed, even with the right target.
  desktop_->target = 0x4444;  // covered by another window
  expect_broker_error([&] { broker->input_point(frame_id, Json(2), Json(1), "admin"); }, "INPUT_TARGET_CHANGED",
                      message, 400);
  desktop_->target = kForeground;
  desktop_->context["allowed"] = false;
  expect_broker_error([&] { broker->input_point(frame_id, Json(2), Json(1), "admin"); }, "INPUT_TARGET_CHANGED",
                      message, 400);
}

// purge_expired_frames drops entries past their expiry. At 31 seconds the 30-second snapshot goes
// and the 300-second image stays; at 301 seconds the image goes and its frame is no longer listed.
TEST_F(CachesTest, MaintenanceDropsExpiredEntries) {
  auto broker = open_broker();
  capture(*broker, "c1");
  broker->execute(admin_, request("window.list", Json::object(), "w1"));
  clock_->advance(31);
  broker->purge_expired_frames();
  EXPECT_EQ(BrokerTestAccess::cached_snapshots(*broker), 0u);
  EXPECT_EQ(BrokerTestAccess::cached_images(*broker), 1u);
  clock_->advance(270);
  broker->purge_expired_frames();
  EXPECT_EQ(BrokerTestAccess::cached_images(*broker), 0u);
  EXPECT_EQ(broker->execute(admin_, request("frame.list", Json::object(), "l1"))["result"]["frames"], Json::array());
}

// Chat eviction runs during the purge. One failed eviction pauses eviction for 30 seconds, without
// stopping the cache purge and without throwing.
TEST_F(CachesTest, FailedChatEvictionPausesOnlyEvictionForThirtySeconds) {
  auto broker = open_broker();
  ChatStore& chat = *broker->chat()->store();
  chat.send("user", "all", "an old message");
  // Eight days exceed the mailbox retention, so the next successful eviction must archive this
  // message.
  clock_->advance(8 * 24 * 3600.0);  // past the mailbox's retention

  // A file where the archive folder belongs makes every backup fail.
  const fs::path archives = chat.archive_dir();
  fs::remove_all(archives);
  write_bytes(archives, "not a folder");

  // A snapshot made now expires at 30 seconds, so the purge at 31 seconds below shows the caches
  // being purged while eviction still waits.
  broker->execute(admin_, request("window.list", Json::object(), "w1"));
  // The first purge, at 29 seconds, tries eviction, fails on the file and records no batch.
  clock_->advance(29);
  EXPECT_NO_THROW(broker->purge_expired_frames());
  EXPECT_EQ(chat.archive_batches(), Json::array());

  fs::remove(archives);
  // Two seconds after the failure, with the archive folder free again, eviction is still paused.
  clock_->advance(2);
  // Eviction still waits; the caches are purged all the same.
  EXPECT_NO_THROW(broker->purge_expired_frames());
  EXPECT_EQ(BrokerTestAccess::cached_snapshots(*broker), 0u);
  EXPECT_EQ(chat.archive_batches(), Json::array());

  // Thirty seconds after the failure, eviction runs again and archives the old message as one
  // batch.
  clock_->advance(28);
  broker->purge_expired_frames();
  const Json batches = chat.archive_batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["message_count"], 1);
}

}  // namespace
}  // namespace talvex
