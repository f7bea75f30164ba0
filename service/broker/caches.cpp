// The broker's volatile caches: captured images, window snapshots and the real arguments of
// hand-off and input requests live only in memory, bounded and expiring on the broker's clock,
// while the request rows keep references. Every stored response is rebuilt from them (or from
// the capture frame store) each time it is returned, so a replay answers from what was
// recorded without anything of the screen ever reaching the database.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "service/broker/shared.h"
#include "common/crypto.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "desktop/capture_context.h"
#include "desktop/native_monitors.h"
#include "service/actions/actions.h"
#include "service/chat/chat_store.h"
#include "service/broker/core.h"

namespace talvex {

namespace {

namespace act = actions;

// Image cache limits are 8 entries, 67,108,864 base64 characters in total, and 300 seconds per
// entry. frames() gives the frame store the same lifetime and entry count.
constexpr std::size_t kImageCacheMaxEntries = 8;
constexpr std::size_t kImageCacheMaxCharacters = 67'108'864;
constexpr double kImageCacheSeconds = 300;

// Snapshot cache limits are 16 entries, 4,194,304 bytes in total, 1,048,576 bytes for one
// canonical snapshot, and 30 seconds per entry.
constexpr std::size_t kSnapshotCacheMaxEntries = 16;
constexpr std::size_t kSnapshotCacheMaxBytes = 4'194'304;
constexpr std::size_t kSnapshotMaxBytes = 1'048'576;
constexpr double kSnapshotSeconds = 30;

// Transient input limits are 128 entries and 16,777,216 bytes of canonical JSON in total, with 300
// seconds per entry.
constexpr std::size_t kTransientInputMaxEntries = 128;
constexpr std::size_t kTransientInputMaxBytes = 16'777'216;
constexpr double kTransientInputSeconds = 300;

// After a chat prune fails with a recognised error, pruning is skipped for this many seconds of
// monotonic time.
constexpr double kChatPruneBackoffSeconds = 30;

constexpr const char* kInputEvicted =
    "Pending handoff content expired or was evicted from memory; submit a new request explicitly.";
constexpr const char* kImageExpired =
    "The capture is no longer in memory (expired, evicted, or service restarted). It will not be "
    "captured again automatically; request a new capture with a new request_id.";
constexpr const char* kSnapshotExpired =
    "Window snapshot expired or the service restarted. Query again with a new request_id.";
constexpr const char* kFrameExpired = "The capture frame has expired. Capture again explicitly.";

using broker_detail::member;
using broker_detail::is_true;
// A value as a condition reads it: null, false, zero and empty texts or containers say no.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  // Strings count only by emptiness, so "0" and "false" are true, while an integer 0 is false.
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Checks that every byte is below 0x80. Base64 text always passes, while any multibyte UTF-8
// character fails.
bool is_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Builds a failure response from scratch, for a request row that has no stored response to adapt.
Json failed_row_response(const std::string& request_id, const std::string& code, const std::string& message) {
  Json response = Json::object();
  response["status"] = "failed";
  response["request_id"] = request_id;
  response["error"] = {{"code", code}, {"message", message}};
  return response;
}

// The stored response turned into a failure: no `result`, the error instead.
Json failed_from(const Json& stored, const char* code, const char* message) {
  // Fields other than result, status and error, such as request_id, carry over from the stored
  // response.
  Json response = stored;
  response.erase("result");
  response["status"] = "failed";
  response["error"] = {{"code", code}, {"message", message}};
  return response;
}

// Replaces only result and leaves the stored status and other fields as they were.
Json with_result(const Json& stored, Json result) {
  Json response = stored;
  response["result"] = std::move(result);
  return response;
}

// Formats a handle as lower-case hex with a 0x prefix, so 4660 becomes "0x1234". This is the form
// compared with the frame's window hwnd texts.
std::string hwnd_text(std::int64_t handle) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(handle));
  return buffer;
}

// Rectangles compared by their members, whatever order they were written in.
bool same_rect(const Json& a, const Json& b) {
  // Two values that are not both objects match only when both are null. A rectangle missing on
  // both sides counts as the same, but one missing on a single side does not.
  if (!a.is_object() || !b.is_object()) return a.is_null() && b.is_null();
  // Equal sizes, together with every key of a being found in b with an equal value, mean the two
  // key sets are identical.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a.items()) {
    auto other = b.find(key);
    if (other == b.end() || *other != value) return false;
  }
  return true;
}

template <class Entries>
auto find_entry(Entries& entries, const std::string& key) {
  return std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == key; });
}

// A database, file-system or archive failure of the chat store's eviction.
bool is_chat_prune_failure(const std::exception& error) {
  // Only these three error types pause chat pruning. Any other exception is rethrown by
  // purge_expired_frames.
  return dynamic_cast<const ChatError*>(&error) != nullptr ||
         dynamic_cast<const SqliteError*>(&error) != nullptr ||
         dynamic_cast<const std::system_error*>(&error) != nullptr;
}

}  // namespace

// --- lazily built members and the frame checks ---

std::shared_ptr<desktop::CaptureContext> Broker::frames() {
  // The frame store is built on first use, after ensure_open. Once clear_caches resets it, the
  // next call builds a new, empty store.
  std::lock_guard guard(lock_);
  ensure_open();
  if (!frame_store_) {
    desktop::CaptureContextConfig config;
    config.ttl_seconds = kImageCacheSeconds;
    config.max_frames = static_cast<int>(kImageCacheMaxEntries);
    frame_store_ = std::make_shared<desktop::CaptureContext>(clock_, config, clock_);
  }
  return frame_store_;
}

Json Broker::verify_frame(const std::string& frame_id) {
  // frames() takes lock_ again while it is held here, and verify_input_frame calls this while
  // holding it, so lock_ must allow re-entry by the same thread.
  std::lock_guard guard(lock_);
  Json current = nullptr;
  try {
    const Json listed = adapter_->execute("monitor.list", Json::object());
    // current stays null when the monitor list yields no topology hash, and the frame store
    // receives that null.
    if (auto hash = desktop::display_topology_hash(member(listed, "monitors"))) current = *hash;
  } catch (const std::exception&) {
    current = nullptr;  // the present topology is unknown, so the frame cannot verify
  }
  return frames()->verify(Json(frame_id), current);
}

// Input may use a frame only if the frame verifies, input is allowed, and the foreground window
// appears in the frame's window list with the same hwnd text, pid and desktop rectangle. Otherwise
// valid becomes false and a reason is added to the record.
Json Broker::verify_input_frame(const std::string& frame_id, const std::string& /*actor_id*/) {
  std::lock_guard guard(lock_);
  Json record = verify_frame(frame_id);
  if (!is_true(member(record, "valid"))) return record;
  const Json context = adapter_->input_context();
  const Json frame = frames()->get(Json(frame_id));
  // A missing foreground handle becomes 0, which is written as "0x0".
  const std::int64_t foreground = json_as_int64(member(context, "foreground_hwnd")).value_or(0);
  const std::string wanted = hwnd_text(foreground);
  const Json* window = nullptr;
  const Json& windows = member(member(frame, "window_context"), "windows");
  if (windows.is_array()) {
    for (const Json& candidate : windows) {
      if (member(candidate, "hwnd") == wanted) {
        window = &candidate;
        break;
      }
    }
  }
  const bool valid = is_true(member(context, "allowed")) && window != nullptr &&
                     member(*window, "pid") == member(context, "foreground_pid") &&
                     same_rect(member(*window, "rect_desktop"), member(context, "foreground_rect"));
  record["valid"] = valid;
  if (!valid) record["reason"] = "target_window_changed_or_not_in_frame";
  return record;
}

// Maps a frame point to desktop coordinates, then asks the adapter which window lies at that spot.
// That window must be the foreground window and input must be allowed, otherwise the call fails
// with INPUT_TARGET_CHANGED 400.
Json Broker::input_point(const std::string& frame_id, const Json& x, const Json& y,
                         const std::string& /*actor_id*/) {
  std::lock_guard guard(lock_);
  Json mapping = frames()->point(Json(frame_id), x, y);
  const Json context = adapter_->input_context();
  // A mapping without numeric desktop_x and desktop_y makes get<double> throw here.
  const std::int64_t target = adapter_->input_target_at(mapping["desktop_x"].get<double>(),
                                                        mapping["desktop_y"].get<double>());
  const auto foreground = json_as_int64(member(context, "foreground_hwnd"));
  if (!is_true(member(context, "allowed")) || !foreground || *foreground != target) {
    throw BrokerError("INPUT_TARGET_CHANGED",
                      "The point is outside the verified foreground window or is covered by another window.",
                      400);
  }
  return mapping;
}

// Does nothing when no frame store has been built yet.
void Broker::invalidate_display_frames() {
  std::lock_guard guard(lock_);
  if (frame_store_) frame_store_->invalidate_display_mode();
}

// frame.verify goes through verify_frame so the current topology is included. frame.list needs no
// frame_id, and get<std::string> is applied to the id only for verify.
Json Broker::perform_frame(const std::string& action, const Json& args) {
  auto store = frames();
  const Json& frame_id = member(args, "frame_id");
  if (action == "frame.verify") return verify_frame(frame_id.get<std::string>());
  if (action == "frame.list") {
    Json result = Json::object();
    result["frames"] = store->list();
    return result;
  }
  if (action == "frame.get") return store->get(frame_id);
  if (action == "frame.handoff") return store->handoff(frame_id, member(args, "context"));
  if (action == "frame.point") {
    return store->point(frame_id, member(args, "x"), member(args, "y"), member(args, "display_width"),
                        member(args, "display_height"));
  }
  // Every action name not matched above reaches region.
  return store->region(frame_id, member(args, "x"), member(args, "y"), member(args, "width"),
                       member(args, "height"), member(args, "display_width"), member(args, "display_height"));
}

// --- packing results ---

Json Broker::capture(const Json& args) {
  // The adapter fills the image separately from the JSON record, so the base64 text never becomes
  // part of the record.
  CaptureImage image;
  Json record = adapter_->capture(args, image);
  return pack_capture(std::move(record), std::move(image));
}

Json Broker::pack_capture(Json capture, CaptureImage captured) {
  // The checks run in this order: an object with an image, then non-empty ASCII text, then a size
  // within the whole cache budget. An image larger than the entire cache could never be stored.
  if (!capture.is_object() || !captured.base64) {
    throw CodedError("invalid_capture", "The adapter did not return a capture image.");
  }
  const std::shared_ptr<const std::string> image = captured.base64;
  if (image->empty() || !is_ascii(*image)) {
    throw CodedError("invalid_capture", "The adapter returned an invalid encoded image.");
  }
  if (image->size() > kImageCacheMaxCharacters) {
    throw CodedError("image_too_large", "This image exceeds the bounded capture cache size limit.");
  }
  // Expired entries go first, so the eviction loop below removes live entries only when room is
  // still short.
  purge_caches();

  Json frame;
  // A missing or zero width or height skips the frame store entirely.
  if (truthy(member(capture, "width")) && truthy(member(capture, "height"))) {
    // Added before any image is evicted: a capture the frame store refuses changes nothing.
    // The store keeps the same text as the image cache.
    frame = frames()->add(capture, captured);
  }
  Json result = std::move(capture);
  // The returned metadata never holds the image text, context or window context. public_response
  // reattaches the image from the cache.
  for (const char* hidden : {"context", "image_base64", "window_context"}) result.erase(hidden);
  if (frame.is_object()) {
    for (const char* hidden : {"context", "image_base64", "window_context"}) frame.erase(hidden);
    // Frame fields overwrite capture fields with the same name.
    for (auto& [key, value] : frame.items()) result[key] = std::move(value);
  }

  // Evicts the oldest entries until one more entry and the new size both fit. With 8 entries, the
  // front one goes even when the byte total would fit. The emptiness guard ends the loop, since
  // the new image alone was already checked against the limit.
  while (!images_.empty() && (images_.size() >= kImageCacheMaxEntries ||
                              image_characters_ + image->size() > kImageCacheMaxCharacters)) {
    image_characters_ -= images_.front().second.size;
    images_.erase(images_.begin());
  }

  CacheEntry entry;
  entry.expires_at = clock_->now() + kImageCacheSeconds;
  entry.size = image->size();
  entry.text = image;
  // A fresh UUID is the only key under which the request row's stored response can find this image
  // again.
  const std::string reference = new_uuid_hex();
  result["_image_ref"] = reference;
  result["image_expires_at"] = entry.expires_at;
  image_characters_ += entry.size;
  images_.emplace_back(reference, std::move(entry));
  return result;
}

Json Broker::pack_window_snapshot(const Json& snapshot) {
  if (!snapshot.is_object()) {
    throw CodedError("invalid_capture", "The adapter did not return a window snapshot object.");
  }
  // The size is measured on canonical JSON, and that same text is parsed back in public_response.
  auto text = std::make_shared<const std::string>(canonical_json(snapshot));
  if (text->size() > kSnapshotMaxBytes) {
    throw CodedError("SNAPSHOT_TOO_LARGE", "Request fewer windows with the limit argument.");
  }
  purge_caches();
  // Evicts the oldest snapshots first, using the same rule as the image cache.
  while (!snapshots_.empty() && (snapshots_.size() >= kSnapshotCacheMaxEntries ||
                                 snapshot_bytes_ + text->size() > kSnapshotCacheMaxBytes)) {
    snapshot_bytes_ -= snapshots_.front().second.size;
    snapshots_.erase(snapshots_.begin());
  }
  CacheEntry entry;
  entry.expires_at = clock_->now() + kSnapshotSeconds;
  entry.size = text->size();
  entry.text = std::move(text);
  const std::string reference = new_uuid_hex();
  Json result = Json::object();
  result["_window_ref"] = reference;
  result["snapshot_expires_at"] = entry.expires_at;
  result["persistent_window_content"] = false;
  snapshot_bytes_ += entry.size;
  snapshots_.emplace_back(reference, std::move(entry));
  return result;
}

// Replaces results with references before they are stored. Window listings go into the snapshot
// cache, and frame reads keep only a kind and a frame_id, so public_response rebuilds both each
// time it answers. Other results pass through unchanged.
Json Broker::shape_result(const std::string& action, const Json& args, Json result) {
  if (act::WINDOW_ACTIONS.contains(action) ||
      (action == "monitor.list" && is_true(member(args, "include_windows")))) {
    return pack_window_snapshot(result);
  }
  if (action == "frame.get" || action == "frame.list" || action == "frame.verify" ||
      action == "frame.handoff") {
    Json frame_ref = Json::object();
    // The kind is "frame" for frame.get, otherwise the text after the six-character "frame."
    // prefix. For example, "frame.handoff" becomes "handoff".
    frame_ref["kind"] = action == "frame.get" ? "frame" : action.substr(6);
    frame_ref["frame_id"] = action == "frame.list" ? Json(nullptr) : member(args, "frame_id");
    Json reference = Json::object();
    reference["_frame_ref"] = std::move(frame_ref);
    return reference;
  }
  return result;
}

// --- rebuilding stored responses ---

Json Broker::public_response(const Json& stored, const RequestRow& row) {
  const Json& result = member(stored, "result");
  if (!result.is_object()) return stored;
  // Chat, window, frame and image references are tried in that order, and the first one present
  // decides how the response is rebuilt.
  if (result.contains("_chat_ref")) return chat_send_response(stored, row);

  if (result.contains("_window_ref")) {
    purge_caches();
    const Json& reference = result["_window_ref"];
    auto it = reference.is_string() ? find_entry(snapshots_, reference.get<std::string>()) : snapshots_.end();
    if (it == snapshots_.end()) return failed_from(stored, "SNAPSHOT_EXPIRED", kSnapshotExpired);
    // parse_strict reads back the canonical text written by pack_window_snapshot. The expiry and
    // the persistence flag are added again because they are not part of that text.
    Json snapshot = parse_strict(*it->second.text);
    snapshot["snapshot_expires_at"] = it->second.expires_at;
    snapshot["persistent_window_content"] = false;
    return with_result(stored, std::move(snapshot));
  }

  if (result.contains("_frame_ref")) {
    const Json& frame_ref = result["_frame_ref"];
    const Json& kind = member(frame_ref, "kind");
    const Json& frame_id = member(frame_ref, "frame_id");
    try {
      // Frame answers are computed again at return time rather than recorded: verify reflects the
      // present topology and list reflects the present frames. get is called with false only for
      // the handoff kind.
      if (kind == "verify") return with_result(stored, verify_frame(frame_id.get<std::string>()));
      if (kind == "list") {
        Json listed = Json::object();
        listed["frames"] = frames()->list();
        return with_result(stored, std::move(listed));
      }
      return with_result(stored, frames()->get(frame_id, kind != "handoff"));
    } catch (const desktop::CaptureContextError&) {
      return failed_from(stored, "FRAME_EXPIRED", kFrameExpired);
    }
  }

  if (result.contains("_image_ref")) {
    purge_caches();
    const Json& reference = result["_image_ref"];
    Json metadata = result;
    metadata.erase("_image_ref");
    auto it = reference.is_string() ? find_entry(images_, reference.get<std::string>()) : images_.end();
    if (it == images_.end()) {
      // On expiry, the image-free metadata is still returned as result, next to the error.
      Json response = failed_from(stored, "image_expired", kImageExpired);
      response["result"] = std::move(metadata);
      return response;
    }
    metadata["image_base64"] = *it->second.text;
    const Json& frame_id = member(metadata, "frame_id");
    if (frame_id.is_string()) {
      try {
        Json frame = frames()->get(frame_id, false);
        // Frame fields overwrite image metadata with the same name.
        for (auto& [key, value] : frame.items()) metadata[key] = std::move(value);
      } catch (const desktop::CaptureContextError&) {
        // The frame has expired meanwhile; the image alone still answers.
      }
    }
    return with_result(stored, std::move(metadata));
  }
  return stored;
}

// Unlike public_response, this does not purge, so it also checks the expiry itself. An expired
// entry still in the list reports false.
bool Broker::image_cached(const std::string& reference) {
  auto it = find_entry(images_, reference);
  return it != images_.end() && it->second.expires_at > clock_->now();
}

bool Broker::snapshot_cached(const std::string& reference) {
  auto it = find_entry(snapshots_, reference);
  return it != snapshots_.end() && it->second.expires_at > clock_->now();
}

// --- expiry ---

void Broker::purge_caches() {
  if (frame_store_) frame_store_->purge();
  const double now = clock_->now();
  auto drop_expired = [now](auto& entries, std::size_t& total) {
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second.expires_at <= now) {
        total -= it->second.size;
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  };
  drop_expired(images_, image_characters_);
  drop_expired(snapshots_, snapshot_bytes_);
}

// Clearing does not mark pending input rows as failed. A later execution of such a row finds no
// entry in execution_args and throws input_expired.
void Broker::clear_caches() {
  images_.clear();
  image_characters_ = 0;
  snapshots_.clear();
  snapshot_bytes_ = 0;
  transient_inputs_.clear();
  transient_input_bytes_ = 0;
  frame_store_.reset();
}

void Broker::purge_expired_frames() {
  std::lock_guard guard(lock_);
  // Once the broker is closed, this does nothing.
  if (closed_.load()) return;
  {
    SqliteTransaction tx(*db_);
    purge_caches();
    purge_transient_inputs();
    tx.commit();
  }

  // Chat eviction has its own pause, so a broken archive folder cannot stop the purge above.
  const double now = clock_->monotonic();
  if (chat_prune_paused_until_ && now < *chat_prune_paused_until_) return;
  ChatStore* store = chat_ ? chat_->store() : nullptr;
  if (!store) return;
  try {
    store->prune();
    // A successful prune lifts any earlier pause.
    chat_prune_paused_until_.reset();
  } catch (const std::exception& error) {
    if (!is_chat_prune_failure(error)) throw;
    // For example, a failure at monotonic time 100 skips pruning until 130.
    chat_prune_paused_until_ = now + kChatPruneBackoffSeconds;
  }
}

// --- transient input cache ---

void Broker::cache_transient_input(const std::string& row_id, const Json& args) {
  // The size is measured on canonical JSON. Input over the total limit is refused before anything
  // is evicted.
  const std::size_t size = canonical_json(args).size();
  if (size > kTransientInputMaxBytes) {
    throw BrokerError("input_expired", "Handoff input exceeds the volatile memory limit.");
  }
  purge_transient_inputs();
  while (!transient_inputs_.empty() && (transient_inputs_.size() >= kTransientInputMaxEntries ||
                                        transient_input_bytes_ + size > kTransientInputMaxBytes)) {
    // Eviction goes through expire_transient_input, so an evicted handoff's row, if still pending,
    // fails with input_expired. Each pass removes the front entry, which guarantees the loop ends.
    expire_transient_input(transient_inputs_.front().first);
  }
  TransientInput entry;
  entry.expires_at = clock_->now() + kTransientInputSeconds;
  entry.size = size;
  entry.args = args;
  transient_inputs_.emplace_back(row_id, std::move(entry));
  transient_input_bytes_ += size;
}

void Broker::discard_transient_input(const std::string& row_id) {
  auto it = find_entry(transient_inputs_, row_id);
  if (it == transient_inputs_.end()) return;
  transient_input_bytes_ -= it->second.size;
  transient_inputs_.erase(it);
}

void Broker::expire_transient_input(const std::string& row_id) {
  discard_transient_input(row_id);
  // Only a row that is still pending is rewritten, and completed or already failed rows keep their
  // response.
  if (auto row = db_->query_one("SELECT request_id FROM requests WHERE id = ? AND status = 'pending'", {row_id})) {
    db_->run("UPDATE requests SET status = 'failed', response = ? WHERE id = ?",
             {canonical_json(failed_row_response(row->text("request_id"), "input_expired", kInputEvicted)), row_id});
  }
}

// Ids are collected first because expire_transient_input erases from the same container, which
// would break a loop iterating over it. All of the row updates share one transaction.
void Broker::purge_transient_inputs() {
  const double now = clock_->now();
  std::vector<std::string> expired;
  for (const auto& [row_id, entry] : transient_inputs_) {
    if (entry.expires_at <= now) expired.push_back(row_id);
  }
  if (expired.empty()) return;
  SqliteTransaction tx(*db_);
  for (const auto& row_id : expired) expire_transient_input(row_id);
  tx.commit();
}

Json Broker::execution_args(const RequestRow& row) {
  // Non-input actions take their arguments from the row, while input actions take them only from
  // memory. After expiry, eviction or a restart they cannot run.
  if (!act::INPUT_ACTIONS.contains(row.action)) return parse_strict(row.args);
  auto it = find_entry(transient_inputs_, row.id);
  // The expiry is checked here as well, because an elapsed entry may not have been purged yet.
  if (it == transient_inputs_.end() || it->second.expires_at <= clock_->now()) {
    throw CodedError("input_expired", "Pending handoff content is unavailable; submit a new request explicitly.");
  }
  return it->second.args;
}

}  // namespace talvex
