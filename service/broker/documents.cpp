// The capabilities and state documents. Agents plan from the capabilities document and the
// dashboard and the running-instance check read the state document, so their keys, key order
// and texts are part of the interface.
#include <string>
#include <string_view>

#include "service/broker/shared.h"
#include "desktop/input_controller.h"
#include "service/actions/actions.h"
#include "service/broker/core.h"
#include "service/diagnostics/diagnostics.h"

namespace talvex {

namespace {

namespace act = actions;

constexpr const char* kDefaultNickname = "내 노트북";
constexpr int kStateRows = 100;

using broker_detail::member;
using broker_detail::is_true;
// Only numbers stored as integers pass, whether signed or unsigned, so a layout saved with a count
// of 2.0 is treated as malformed rather than truncated to 2.
bool is_exact_int(const Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// The argument schemas give readers a hint text or a default value for each argument, not
// machine-checked types, for example refresh_hz shows its default 60 and remember shows true. The
// policy object is rebuilt on every call, and capabilities_document stores it under
// monitor_preferences.
Json monitor_preference_policy() {
  Json schemas = Json::object();
  schemas["monitor.rename"] = {{"monitor_id", "current ID"}, {"alias", "up to 40 characters"}};
  schemas["monitor.preferences"] = Json::object();
  schemas["monitor.rebind"] = {{"old_identity_key", "saved key"}, {"monitor_id", "current ID"}};
  schemas["monitor.modes"] = {{"monitor_id", "current virtual ID"}};
  schemas["monitor.set_mode"] = {
      {"monitor_id", "current virtual ID"},
      {"width", "pixels in resolution_basis"},
      {"height", "pixels in resolution_basis"},
      {"resolution_basis", "unrotated_driver_mode (default) | display_pixels"},
      {"refresh_hz", 60},
      {"orientation", "landscape|portrait; auto allowed with display_pixels"},
      {"remember", true},
      {"auto_restore", false}};
  schemas["monitor.set_auto_restore"] = {{"monitor_id", "current virtual ID"}, {"enabled", "boolean"}};
  schemas["driver.add_mode"] = {{"width", "640..7680"}, {"height", "480..4320"}, {"refresh_hz", "24..240"}};

  Json policy = Json::object();
  policy["identity"] = "unique_ccd_monitor_device_path";
  policy["slot_fallback"] = false;
  policy["automatic_restore_opt_in"] = true;
  policy["automatic_restore_max_attempts_per_300_seconds"] = 3;
  policy["automatic_restore_failed_preference_paused"] = true;
  policy["set_mode_virtual_only"] = true;
  policy["orientation_values"] = {"landscape", "portrait"};
  policy["display_pixel_orientation_values"] = {"auto", "landscape", "portrait"};
  policy["default_refresh_hz"] = 60;
  policy["requires_new_capture_after_mode_change"] = true;
  policy["argument_schemas"] = std::move(schemas);
  return policy;
}

// The result is stored under the capabilities document's chat key, and capabilities_document then
// adds archive, export and wait_accepted_max_seconds keys to that same object. A key added there
// overrides one set here.
Json mailbox_policy() {
  Json attachments = Json::object();
  attachments["maximum_count"] = 8;
  attachments["maximum_path_characters"] = 1024;
  attachments["fields"] = {"path", "sha256", "size_bytes"};
  attachments["metadata_only"] = true;
  attachments["reads_files"] = false;
  attachments["verifies_file_content"] = false;
  // 9007199254740991 equals 2^53 − 1, the largest integer an IEEE double stores exactly.
  attachments["maximum_size_bytes"] = 9007199254740991LL;

  Json schemas = Json::object();
  // The empty attachments array stands for a list of entries with the fields path, sha256 and
  // size_bytes, capped at maximum_count.
  schemas["chat.send"] = {{"required", {"to", "text"}},
                          {"attachments", Json::array()},
                          {"request_id", "required on execute envelope or direct HTTP send"}};
  schemas["chat.edit"] = {
      {"required", {"message_id", "text", "expected_revision"}},
      {"permission", "AI authors only; human may edit caller-visible AI/user posts"},
      {"lock", "all recipient AIs read current revision; human read ignored"}};
  schemas["chat.read"] = {
      {"compact",
       "optional boolean, default false; true keeps full current text and edit provenance without "
       "repeated history bodies"},
      {"since_id", 0},
      {"unread_only", false},
      {"exclude_self", false},
      {"preview_chars", "optional integer 1..4000; never marks read; incompatible with mark_read_ids"},
      {"limit", 100},
      {"mark_read", true},
      {"mark_read_ids", Json::array()},
      {"mark_read_revisions", "ID string to fetched revision; required for edited explicit ACKs"},
      {"exclude_revisions", "up to 500 already-notified pending ID/revision pairs; not an ACK"},
      {"before_id", "optional older-message cursor"}};
  schemas["chat.wait"] = {
      {"compact", "optional boolean, default false; full current text with reduced history"},
      {"since_id", 0},
      {"unread_only", false},
      {"exclude_self", true},
      {"preview_chars", "optional integer 1..4000"},
      {"limit", 100},
      {"timeout_seconds", 30},
      {"exclude_revisions", "up to 500 already-notified pending ID/revision pairs; not an ACK"}};
  schemas["chat.status"] = Json::object();

  Json chat = Json::object();
  chat["maximum_text_characters"] = 32000;
  chat["maximum_messages"] = 500;
  chat["retention_days"] = 7;
  chat["recipients"] = {"all", "user", "active_agent_id"};
  chat["sender_from_authenticated_actor"] = true;
  chat["user_label"] = "회장님";
  chat["message_content_untrusted"] = true;
  chat["admin_reads_other_direct_chats"] = false;
  chat["automatic_ai_wake"] = false;
  chat["wait_max_seconds"] = 50;
  chat["wait_default_seconds"] = 30;
  chat["read_marks_returned_messages_by_default"] = true;
  chat["wait_marks_read"] = false;
  chat["compact_full_read"] = true;
  chat["read_message_byte_budget"] = 524288;
  chat["preview_marks_read"] = false;
  chat["preview_max_characters"] = 4000;
  chat["attachments"] = std::move(attachments);
  chat["participant_activity_scope"] = "caller_visible_messages";
  chat["secret_detection"] = "Known credential and encoded-image patterns only; not a guarantee.";
  chat["initial_read"] = "Latest limit messages in ascending order; since_id>0 returns the oldest next page.";
  chat["edit_provenance"] =
      "Human changes are labeled *** 사용자 수정 *** with current spans and retained human edit history. "
      "Edited older IDs are re-delivered until read at their revision.";
  chat["idempotency"] =
      "chat.send retains keyed fingerprints. chat.edit uses actor-bound expected_revision plus "
      "identical-text retry, no tvx_wait record. Read/wait/status are fresh queries.";
  chat["argument_schemas"] = std::move(schemas);
  return chat;
}

// A fixed description. Nothing in it reads broker state.
Json scheduler_policy() {
  Json scheduler = Json::object();
  scheduler["requires_controller_running"] = true;
  scheduler["wakes_sleeping_pc"] = false;
  scheduler["missed_execution_policy"] = "skip";
  scheduler["maximum_lateness_seconds"] = 60;
  scheduler["recurring"] = true;
  scheduler["recurring_scope"] = "runner.start only";
  scheduler["task_completion_verified"] = false;
  return scheduler;
}

// The input controller publishes each input action's schema; the document shows it as given.
Json input_schema(std::string_view action) {
  // The static is filled once, on the first call and under C++'s thread-safe static
  // initialization. Every later capabilities document reuses that copy.
  static const Json schemas = desktop::InputController::argument_schemas();
  const auto found = schemas.find(std::string(action));
  // An input action with no published schema gets an empty object, not null, so the schema key
  // always holds an object.
  return found == schemas.end() ? Json::object() : *found;
}

// What stands for the collaboration actions while their services cannot describe them.
Json unavailable_collaboration_capabilities() {
  // Each name in COLLAB_ACTIONS gets an entry with every flag false. These entries are put in
  // after the blanket requires_permission pass in capabilities_document, so only their own values
  // appear.
  Json entries = Json::object();
  for (std::string_view name : act::COLLAB_ACTIONS) {
    Json entry = Json::object();
    entry["supported"] = false;
    entry["enabled"] = false;
    entry["requires_permission"] = false;
    entry["requires_grant"] = false;
    entry["requires_system_actions"] = false;
    entry["reason"] = "Collaboration services are unavailable in this environment.";
    entries[std::string(name)] = std::move(entry);
  }
  return entries;
}

using broker_detail::default_viewer;
// The stored layout when it still has its shape, else the default the viewer actions use.
Json viewer_layout(SqliteDatabase& db) {
  // A missing settings row, text that does not parse strictly, or a non-object value all give the
  // default layout.
  auto row = db.query_one("SELECT value FROM settings WHERE key = 'viewer'");
  if (!row) return default_viewer();
  auto stored = try_parse_strict(row->text("value"));
  if (!stored || !stored->is_object()) return default_viewer();
  const Json& count = member(*stored, "count");
  const Json& enabled = member(*stored, "enabled");
  // count must be an integer from 1 to 4, demo a boolean, and enabled an array of exactly four
  // entries. Any failure replaces the whole stored layout with the default.
  if (!is_exact_int(count) || count.get<std::int64_t>() < 1 || count.get<std::int64_t>() > 4 ||
      !member(*stored, "demo").is_boolean() || !enabled.is_array() || enabled.size() != 4) {
    return default_viewer();
  }
  for (const auto& flag : enabled) {
    if (!flag.is_boolean()) return default_viewer();
  }
  // Past the checks the stored object is copied whole, so any extra keys it holds reach the state
  // document unchanged.
  Json viewer = *stored;
  const Json& focused = member(viewer, "focused");
  // A bad focus only clears the focus. For example, count 2 with focused 3, or focused "1" as a
  // string, becomes focused null while count, demo and enabled are kept. A null focused passes
  // untouched.
  if (!focused.is_null() && (!is_exact_int(focused) || focused.get<std::int64_t>() < 1 ||
                             focused.get<std::int64_t>() > count.get<std::int64_t>())) {
    viewer["focused"] = nullptr;
  }
  return viewer;
}

std::string stored_nickname(SqliteDatabase& db) {
  // The value is stored as JSON text. The stored text "Office" with its quotes gives Office.
  // Office without quotes fails the strict parse and gives the default, as do a missing row, a
  // non-string and the empty string "".
  auto row = db.query_one("SELECT value FROM settings WHERE key = 'nickname'");
  if (!row) return kDefaultNickname;
  auto stored = try_parse_strict(row->text("value"));
  if (!stored || !stored->is_string() || stored->get_ref<const std::string&>().empty()) {
    return kDefaultNickname;
  }
  return stored->get<std::string>();
}

// A NULL column becomes JSON null, so the key is always present in the entry.
Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// Holds lock_ while building. state also calls capabilities_document with lock_ already held, so
// the document is never built without it in the code shown here.
Json Broker::capabilities(const Actor& actor) {
  std::lock_guard guard(lock_);
  check_actor(actor, false);
  return capabilities_document(observed_driver_status());
}

Json Broker::capabilities_document(const Json& driver) {
  // The adapter's document is the starting point. Every action written below replaces an adapter
  // entry of the same name, except the power entries, which are kept and extended.
  Json doc = adapter_->capabilities();
  if (!doc.is_object()) doc = Json::object();
  if (!doc.contains("actions") || !doc["actions"].is_object()) doc["actions"] = Json::object();
  // Kept apart and put back at the end: the document's members live in one vector, so a
  // reference into it would not survive the blocks added below.
  Json actions = std::move(doc["actions"]);

  const bool driver_supported = is_true(member(driver, "supported"));
  const bool installed = is_true(member(driver, "installed"));
  // incompatible is set only when compatible is an explicit boolean false. With installed true and
  // compatible missing, driver actions stay supported (incompatible is false), but compatible is
  // false too, so the driver-dependent monitor actions stay disabled.
  const bool incompatible = member(driver, "compatible").is_boolean() && !is_true(member(driver, "compatible"));
  const bool compatible = is_true(member(driver, "compatible"));
  const bool package_verified = is_true(member(member(driver, "package"), "integrity_verified"));

  for (std::string_view name : act::DRIVER_ACTIONS) {
    bool supported = true;
    bool enabled = true;
    // driver.status is always supported and enabled, so the driver can be inspected whatever its
    // state.
    if (name != "driver.status") {
      supported = driver_supported && !(installed && incompatible);
      // driver.install needs a verified package, and every other driver action needs the driver
      // installed. For example, a supported driver that is not installed but has a verified
      // package enables driver.install and disables driver.uninstall.
      enabled = supported && (name == "driver.install" ? package_verified : installed);
    }
    Json entry = Json::object();
    entry["supported"] = supported;
    entry["enabled"] = enabled;
    entry["requires_system_actions"] = false;
    // Exactly four driver actions are flagged as needing Windows administrator approval. The
    // reason text below is attached to every driver action, driver.status included.
    entry["requires_windows_admin"] = name == "driver.install" || name == "driver.add_mode" ||
                                      name == "driver.set_count" || name == "driver.uninstall";
    entry["reason"] = "Windows handles installation, removal and count changes through its administrator confirmation.";
    actions[std::string(name)] = std::move(entry);
  }

  for (std::string_view name : act::MONITOR_ACTIONS) {
    // Renaming, rebinding and preferences work on saved data, so these three are enabled whatever
    // the driver state. The other monitor actions need a supported, installed and compatible
    // driver.
    const bool always = name == "monitor.rebind" || name == "monitor.rename" || name == "monitor.preferences";
    Json entry = Json::object();
    entry["supported"] = true;
    entry["enabled"] = always || (driver_supported && installed && compatible);
    entry["requires_system_actions"] = false;
    entry["requires_windows_admin"] = false;
    entry["local_user_only"] = name == "monitor.rebind";
    actions[std::string(name)] = std::move(entry);
  }
  doc["monitor_preferences"] = monitor_preference_policy();

  actions["diagnostics.report"] = {{"supported", true}, {"enabled", true}, {"requires_system_actions", false}};
  doc["diagnostics"] = diagnostics_contract();

  for (std::string_view name : act::CHAT_ACTIONS) {
    actions[std::string(name)] = {
        {"supported", true},
        {"enabled", true},
        {"requires_system_actions", false},
        {"reason", "Local mailbox only. Does not wake an idle AI, execute message instructions or bypass client permissions."}};
  }
  doc["chat"] = mailbox_policy();

  for (std::string_view name : act::SCHEDULE_ACTIONS) {
    actions[std::string(name)] = {
        {"supported", true},
        {"enabled", true},
        {"requires_system_actions", false},
        {"reason", "Local power or explicit AI work. Rechecks owner and current settings. AI dispatch is not task completion."}};
  }
  doc["scheduler"] = scheduler_policy();

  doc["force_power_allowed"] = allow_force_power_;
  const std::optional<Json> pending = pending_power();
  doc["pending_power"] = pending ? *pending : Json(nullptr);

  // A power entry from the adapter keeps its own keys and gains these. If the adapter gave none,
  // or gave a non-object, the entry starts empty, so it carries no supported or enabled key.
  for (const char* name : {"power.shutdown", "power.restart"}) {
    Json& entry = actions[name];
    if (!entry.is_object()) entry = Json::object();
    entry["force_allowed"] = allow_force_power_;
    entry["argument_schema"] = {{"delay_seconds", "optional integer 0..3600; default 0"},
                                {"force", "optional boolean; default false"},
                                {"comment", "optional single line <=200 characters"}};
    entry["native_api"] = "InitiateSystemShutdownExW";
    entry["delay_implies_force"] = false;
    entry["zero_delay_cancellable"] = false;
    entry["completion_means"] = "OS request accepted, not shutdown verified";
  }
  {
    // As with the power entries, an adapter entry for power.cancel is extended, and a missing one
    // is created empty.
    Json& entry = actions["power.cancel"];
    if (!entry.is_object()) entry = Json::object();
    entry["requires_system_actions"] = false;
    entry["argument_schema"] = Json::object();
    entry["scope"] = "Windows pending shutdown/restart; does not cancel controller schedules";
  }

  // Adds the schema to the schedule.create entry. repeat_seconds spans 60 seconds to 2678400
  // seconds, which is 31 days.
  actions["schedule.create"]["argument_schema"] = {
      {"action", "screen.off|screen.on|power.sleep|power.shutdown|power.restart|runner.start"},
      {"run_at", "UTC ISO timestamp"},
      {"args", "power args or runner profile_id and text"},
      {"repeat_seconds", "AI work only: 0 once, or 60..2678400 fixed seconds; missed occurrences skipped"}};
  {
    // The reference is used only inside this block, while no other member is added to doc.
    Json& chat = doc["chat"];
    chat["automatic_archive"] = true;
    chat["archive_retention"] = "until_explicit_local_cleanup";
    chat["export_action"] = "chat.export";
    chat["wait_accepted_max_seconds"] = 60;
    chat["argument_schemas"]["chat.export"] = {{"since_id", 0}, {"limit", 100}, {"before_id", "optional"}};
  }

  // Availability follows installation alone. virtual_driver also needs compatibility, matching the
  // monitor enable rule above.
  doc["virtual_driver_available"] = installed;
  doc["virtual_driver"] = installed && compatible;
  doc["system_actions_enabled"] = enable_system_actions_;

  for (const char* name : {"viewer.set_count", "viewer.focus", "viewer.unfocus", "viewer.set_enabled"}) {
    actions[name] = {{"supported", true},
                     {"enabled", true},
                     {"requires_system_actions", false},
                     {"preview_only", true},
                     {"reason", "Controls the preview layout; does not create or toggle a Windows display."}};
  }
  for (std::string_view name : act::FRAME_ACTIONS) {
    actions[std::string(name)] = {{"supported", true},
                                  {"enabled", true},
                                  {"requires_permission", false},
                                  {"requires_system_actions", false},
                                  {"reason", "Requested captures are shared in temporary local memory."}};
  }

  // Sets both permission flags to false on every object entry present at this point, adapter
  // entries included. Non-object entries are skipped. Collaboration and input entries are added
  // afterwards and keep their own values.
  for (auto& [name, entry] : actions.items()) {
    if (!entry.is_object()) continue;
    entry["requires_permission"] = false;
    entry["requires_grant"] = false;
  }

  const auto& collaboration_capabilities = options_.components.collaboration_capabilities;
  // A component callback, when configured, supplies the collaboration entries. Otherwise the
  // unavailable stubs are used.
  const Json collaboration_entries =
      collaboration_capabilities ? collaboration_capabilities() : unavailable_collaboration_capabilities();
  // A non-object result is ignored entirely, so no collaboration entries are added. An object's
  // entries replace any same-named actions whole.
  if (collaboration_entries.is_object()) {
    for (const auto& [name, entry] : collaboration_entries.items()) actions[name] = entry;
  }
  // Support for every input action follows whether the adapter reads input context. Both supported
  // and enabled take that one value.
  const bool native_input = adapter_->reads_input_context();
  for (const std::string& name : desktop::InputController::actions()) {
    actions[name] = {
        {"supported", native_input},
        {"enabled", native_input},
        {"requires_permission", false},
        {"requires_grant", false},
        {"requires_system_actions", false},
        {"schema", input_schema(name)},
        {"reason", "Short exclusive lease, fresh capture and unlocked foreground window required. Input delivery is not proof of target effect."}};
  }

  // actions was kept apart from doc since the start, and moving it back here makes it the final
  // actions member.
  doc["actions"] = std::move(actions);
  doc["native_input"] = {{"exclusive_lease", true},
                         {"max_lease_seconds", 30},
                         {"foreground_window_only", true},
                         {"fresh_frame_required", true},
                         {"stop_action", "input.stop"},
                         {"text_saved_to_audit", false},
                         {"os_approval_bypass", false},
                         {"password_field_detection", false},
                         {"atomic_check_and_input_guaranteed", false},
                         {"concurrent_human_input_fully_distinguishable", false}};
  doc["execution_policy"] = "connected_agents_no_extra_approval";
  doc["permission_boundaries"] = {
      {"controller", "등록된 AI는 연결 해제 전까지 지원 도구를 건별 승인 없이 실행합니다."},
      {"system_actions_enabled", enable_system_actions_},
      {"windows", "드라이버 설치·제거·지원 모드 등록은 Windows 관리자 확인이 필요합니다."},
      {"ai_client", "AI 앱의 파일·컴퓨터 사용·도구 승인은 해당 앱에서 관리합니다. 컨트롤러가 대신 승인하지 않습니다."},
      {"external_permissions_observed", false},
      {"lock", "잠금 중에도 서버 작업은 가능하지만 화면 캡처·GUI 작업은 제한될 수 있습니다."}};
  // 67108864 bytes is 64 MiB. In window_snapshot_cache below, 4194304 bytes is 4 MiB.
  doc["capture_cache"] = {{"max_frames", 8},
                          {"max_encoded_bytes", 67108864},
                          {"ttl_seconds", 300},
                          {"persistent_images", false}};
  doc["window_snapshot_cache"] = {{"ttl_seconds", 30},
                                  {"max_snapshots", 16},
                                  {"max_encoded_bytes", 4194304},
                                  {"persistent_window_content", false},
                                  {"persistent_search_text", false}};
  return doc;
}

// Returns the newest 100 requests, for one agent or for all agents. rowid breaks ties between
// requests with equal created_at, so the order stays stable. The limit here is the literal 100,
// not kStateRows.
Json Broker::state_requests(const std::optional<std::string>& agent_id) {
  const std::string columns =
      "SELECT id, agent_id, action, task_id, status, created_at, request_id, args, response FROM requests ";
  const auto rows =
      agent_id ? db_->query(columns + "WHERE agent_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 100",
                            {*agent_id})
               : db_->query(columns + "ORDER BY created_at DESC, rowid DESC LIMIT 100");
  Json list = Json::array();
  for (const auto& row : rows) {
    Json entry = Json::object();
    entry["id"] = row.text("id");
    entry["agent_id"] = text_or_null(row.text_or_null("agent_id"));
    entry["action"] = row.text("action");
    entry["task_id"] = text_or_null(row.text_or_null("task_id"));
    entry["status"] = row.text("status");
    entry["created_at"] = row.real("created_at");
    entry["request_id"] = row.text("request_id");
    // args is parsed strictly into JSON, not passed on as raw text.
    entry["args"] = parse_strict(row.text("args"));
    if (auto stored = row.text_or_null("response")) {
      const Json response = parse_strict(*stored);
      const Json& result = member(response, "result");
      // Only a response object with a result key gets a result entry. The internal reference keys
      // and any base64 image are stripped from the copy that is shown.
      if (response.is_object() && response.contains("result")) {
        Json shown = result;
        if (shown.is_object()) {
          for (const char* hidden : {"_frame_ref", "_image_ref", "_window_ref", "image_base64"}) shown.erase(hidden);
        }
        entry["result"] = std::move(shown);
        // The availability flags are read from the unstripped result. For example, a result of
        // {"_image_ref":"abc","width":10} shows as {"width":10}, with capture_available set by
        // image_cached("abc"). A non-string reference gives false.
        if (result.is_object() && result.contains("_image_ref")) {
          entry["capture_available"] =
              result["_image_ref"].is_string() && image_cached(result["_image_ref"].get<std::string>());
        }
        if (result.is_object() && result.contains("_window_ref")) {
          entry["snapshot_available"] =
              result["_window_ref"].is_string() && snapshot_cached(result["_window_ref"].get<std::string>());
        }
      }
      // error is copied on its own, so an entry may carry both result and error.
      if (response.is_object() && response.contains("error")) entry["error"] = response["error"];
    }
    list.push_back(std::move(entry));
  }
  return list;
}

Json Broker::state(const Actor& actor) {
  std::lock_guard guard(lock_);
  check_actor(actor, false);
  // An admin gets an empty own and sees every agent's rows. Any other actor gets its own id and
  // every query below is filtered to it.
  const std::optional<std::string> own =
      actor.is_admin() ? std::nullopt : std::optional<std::string>(actor.id());

  // One transaction covers the expiry, the purges and every read, and it is committed only after
  // the whole document is built.
  SqliteTransaction tx(*db_);
  // Expiry and purging run before the reads, so the statuses and the capture and snapshot
  // availability flags reflect what remains after them.
  expire();
  purge_transient_inputs();
  purge_caches();

  Json agents = Json::array();
  const std::string agent_columns = "SELECT id, name, provider, status FROM agents ";
  // A non-admin sees only its own agent row. An admin sees all agents in creation order, with id
  // breaking ties.
  const auto agent_rows = own ? db_->query(agent_columns + "WHERE id = ?", {*own})
                              : db_->query(agent_columns + "ORDER BY created_at, id");
  for (const auto& row : agent_rows) {
    agents.push_back({{"id", row.text("id")},
                      {"name", row.text("name")},
                      {"provider", row.text("provider")},
                      {"status", row.text("status")}});
  }
  Json grants = public_grants(own);
  Json requests = state_requests(own);
  Json events = Json::array();
  const std::string event_columns = "SELECT id, time, kind, message, agent_id FROM events ";
  const auto event_rows =
      own ? db_->query(event_columns + "WHERE agent_id = ? ORDER BY id DESC LIMIT " + std::to_string(kStateRows),
                       {*own})
          : db_->query(event_columns + "ORDER BY id DESC LIMIT " + std::to_string(kStateRows));
  for (const auto& row : event_rows) {
    events.push_back({{"id", row.integer("id")},
                      {"time", row.real("time")},
                      {"kind", row.text("kind")},
                      {"message", row.text("message")},
                      {"agent_id", text_or_null(row.text_or_null("agent_id"))}});
  }

  Json device = adapter_->status();
  if (!device.is_object()) device = Json::object();
  device["nickname"] = stored_nickname(*db_);
  // The driver status is observed once, and the capabilities, driver and diagnostics parts below
  // all use that one snapshot.
  const Json driver = observed_driver_status();

  // An admin's chat status is taken as "user". current_actor_id is written after the status call,
  // so it wins over any same key that status returned.
  Json chat = chat_->status(own ? *own : std::string("user"));
  if (!chat.is_object()) chat = Json::object();
  chat["current_actor_id"] = own ? *own : std::string("user");

  const std::optional<Json> pending = pending_power();

  Json doc = Json::object();
  doc["version"] = std::string(act::VERSION);
  doc["device"] = std::move(device);
  doc["capabilities"] = capabilities_document(driver);
  doc["launcher"] = launcher_status_ ? *launcher_status_ : Json(nullptr);
  // Without a schedule manager nothing can have been scheduled.
  doc["schedules"] = scheduler_ ? scheduler_->list(own) : Json::array();
  doc["driver"] = driver;
  doc["diagnostics"] = diagnostics_snapshot(driver);
  // chat_notifications_enabled_ is read with an atomic load. The other settings are read directly.
  doc["settings"] = {{"enable_system_actions", enable_system_actions_},
                     {"chat_notifications", chat_notifications_enabled_.load()},
                     {"allow_force_power", allow_force_power_},
                     {"chat_show_private_ai", chat_show_private_ai_}};
  doc["pending_power"] = pending ? *pending : Json(nullptr);
  doc["chat"] = std::move(chat);
  // viewer_layout never fails: a malformed stored layout shows as the default.
  doc["viewer"] = viewer_layout(*db_);
  doc["agents"] = std::move(agents);
  doc["grants"] = std::move(grants);
  doc["requests"] = std::move(requests);
  doc["events"] = std::move(events);
  tx.commit();
  return doc;
}

}  // namespace talvex
