/*
 * Keeps a bounded, ordered ring of diagnostics events whose every field must belong to a fixed
 * vocabulary, and mirrors that ring to one JSON file. record() validates and normalises the
 * fields, adds the label, required action, certainty and guidance from the reason's row, and
 * stamps an id and a time. It then appends under the lock, drops the oldest events beyond capacity
 * and rewrites the whole file. On construction, load() sends each stored entry back through the
 * same validation, so a file edited on disk cannot bring in values that record() would refuse. The
 * free functions build the fixed control inventory and the published report contract, and they
 * check agent reports before record_report() stores them.
 */
#include "service/diagnostics/diagnostics.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"

namespace talvex {

namespace diagnostics {

// Linear scan that returns a pointer into the static REASONS table, or nullptr for an unknown
// code; validate() relies on this to turn a reason code into its row.
const ReasonRow* find_reason(std::string_view code) {
  for (const auto& row : REASONS) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// First matching row wins, so if an error code were listed twice only its earlier reason would
// ever be returned.
std::optional<std::string_view> reason_for_error(std::string_view error_code) {
  for (const auto& row : ERROR_REASONS) {
    if (row.error_code == error_code) return row.reason;
  }
  return std::nullopt;
}

// Unlike the two lookups above, this one never fails: an action without a guidance row gets
// DEFAULT_GUIDANCE, so every event carries some guidance text.
std::string_view guidance_for(std::string_view required_action) {
  for (const auto& row : RECOVERY_GUIDANCE) {
    if (row.required_action == required_action) return row.guidance;
  }
  return DEFAULT_GUIDANCE;
}

}  // namespace diagnostics

namespace {

namespace dg = diagnostics;

// Fixed refusal messages, so a refusal never echoes the value the caller sent.
constexpr std::string_view kUnsupportedField = "Unsupported diagnostics field.";
constexpr std::string_view kInvalidCode = "Invalid diagnostics code.";
constexpr std::string_view kOpaqueIdentities = "Diagnostics identities must be opaque UUIDs.";
constexpr std::string_view kInvalidTimestamp = "Invalid diagnostics timestamp.";
constexpr std::string_view kInvalidCapacity = "Invalid diagnostics capacity.";
constexpr std::string_view kInvalidLimit = "Invalid diagnostics limit.";
constexpr std::string_view kInvalidSystemActions = "Invalid system-action setting.";
constexpr std::string_view kInvalidAgentCount = "Invalid connected-agent count.";
constexpr std::string_view kReportRefused =
    "Diagnostics accept known status codes only; no messages or credentials.";

// 9999-12-31 23:59:59 UTC; that second itself is refused too.
constexpr double kTimestampEnd = 253'402'300'799.0;

// Keys a stored event may carry besides the settable fields.
constexpr std::array<std::string_view, 7> kStoredExtraKeys = {
    "id", "time", "label", "observed_at", "cause_certainty", "required_action", "recovery_guidance"};

// The only keys an agent report may carry; component, source and actor_id are excluded so that
// record_report() alone decides them.
constexpr std::array<std::string_view, 5> kReportKeys = {"stage", "status", "reason", "action",
                                                         "error_code"};

// Accepted driver states; driver_state() maps anything else to "unknown".
constexpr std::array<std::string_view, 7> kDriverStates = {
    "none", "active", "missing", "unknown", "detected", "disabled", "unsupported"};

// Every registry-side refusal goes through here, so callers can catch DiagnosticsValueError alone.
[[noreturn]] void refuse(std::string_view message) {
  throw DiagnosticsValueError(std::string(message));
}

template <typename Container>
bool contains(const Container& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Membership in these two vocabularies is decided by the table lookups rather than by contains().
bool is_reason(std::string_view value) { return dg::find_reason(value) != nullptr; }
bool is_error_code(std::string_view value) { return dg::reason_for_error(value).has_value(); }

// A text value that is one of the vocabulary's members.
template <typename Pred>
bool member(const Json& value, Pred&& in_vocabulary) {
  // A number, null or object that happens to look like a member is still refused, because the
  // string check comes first.
  return value.is_string() && in_vocabulary(value.get_ref<const std::string&>());
}

// 32 hexadecimal digits or the hyphenated 8-4-4-4-12 form, of either case, as 32 lower-case
// digits; nullopt for anything else.
std::optional<std::string> normalise_uuid(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  std::string digits;
  // A 32-character text is taken as it is and checked for hex digits below; a 36-character text
  // must have hyphens exactly at 8, 13, 18 and 23. For example,
  // "ABCDEF01-2345-6789-abcd-ef0123456789" becomes "abcdef0123456789abcdef0123456789".
  if (text.size() == 32) {
    digits = text;
  } else if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
      // A hyphen outside those four slots, or any other character inside them, refuses the whole
      // text.
      if (hyphen_slot != (text[i] == '-')) return std::nullopt;
      if (!hyphen_slot) digits.push_back(text[i]);
    }
  } else {
    return std::nullopt;
  }
  // Hex digits are checked and lower-cased in one pass, so the two accepted forms of the same id
  // compare equal once stored.
  for (char& c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digits;
}

// An exact integer (never a boolean or a fraction) within [low, high].
std::optional<std::int64_t> exact_integer(const Json& value, std::int64_t low, std::int64_t high) {
  // The bounds are inclusive; a value that json_as_int64 cannot give as an integer fails in the
  // same way as one outside the bounds.
  const auto number = json_as_int64(value);
  if (!number || *number < low || *number > high) return std::nullopt;
  return number;
}

double checked_timestamp(const Json& value) {
  if (!json_is_number(value)) refuse(kInvalidTimestamp);
  const auto seconds = json_as_double(value);
  // Refuses NaN, infinities, negative values and anything at or past the end of year 9999, so
  // iso_utc_millis_z always gets a value it can format.
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0 || *seconds >= kTimestampEnd) {
    refuse(kInvalidTimestamp);
  }
  return *seconds;
}

Json optional_field(const Json& fields, std::string_view key) {
  const auto it = fields.find(key);
  // A missing key and an explicit null both come back as null; validate() depends on this to treat
  // the two the same.
  return it == fields.end() ? Json(nullptr) : *it;
}

// Checks the settable fields and builds the event's vocabulary part, keys in their stored
// order. Null counts as absent for the optional fields.
Json validate(const Json& fields) {
  // A single key outside FIELDS refuses the whole object before any value is examined.
  if (!fields.is_object()) refuse(kUnsupportedField);
  for (const auto& [key, value] : fields.items()) {
    if (!contains(dg::FIELDS, key)) refuse(kUnsupportedField);
  }

  const Json component = optional_field(fields, "component");
  const Json stage = optional_field(fields, "stage");
  const Json status = optional_field(fields, "status");
  const Json reason = optional_field(fields, "reason");
  const Json source = optional_field(fields, "source");
  const auto in = [](const auto& vocabulary) {
    return [&vocabulary](std::string_view v) { return contains(vocabulary, v); };
  };
  // These five must be present strings in their vocabularies; a null or absent value fails
  // member(), which is what makes them required.
  if (!member(component, in(dg::COMPONENTS)) || !member(stage, in(dg::STAGES)) ||
      !member(status, in(dg::STATUSES)) || !member(reason, is_reason) ||
      !member(source, in(dg::SOURCES))) {
    refuse(kInvalidCode);
  }

  Json actor_id = optional_field(fields, "actor_id");
  // The literal "admin" is kept verbatim; any other non-null actor must be a UUID and is stored in
  // its normalised 32-digit form.
  if (!actor_id.is_null() && !(actor_id.is_string() && actor_id.get_ref<const std::string&>() == "admin")) {
    const auto normalised = normalise_uuid(actor_id);
    if (!normalised) refuse(kOpaqueIdentities);
    actor_id = *normalised;
  }
  Json request_id = optional_field(fields, "request_id");
  if (!request_id.is_null()) {
    const auto normalised = normalise_uuid(request_id);
    if (!normalised) refuse(kOpaqueIdentities);
    request_id = *normalised;
  }

  const Json action = optional_field(fields, "action");
  const Json endpoint = optional_field(fields, "endpoint");
  const Json error_code = optional_field(fields, "error_code");
  if ((!action.is_null() && !member(action, in(dg::ACTION_NAMES))) ||
      (!endpoint.is_null() && !member(endpoint, in(dg::ENDPOINTS))) ||
      (!error_code.is_null() && !member(error_code, is_error_code))) {
    refuse(kInvalidCode);
  }

  const dg::ReasonRow& row = *dg::find_reason(reason.get_ref<const std::string&>());
  Json event = Json::object();
  event["component"] = component;
  event["stage"] = stage;
  event["status"] = status;
  event["reason"] = reason;
  event["source"] = source;
  event["actor_id"] = actor_id;
  event["request_id"] = request_id;
  event["action"] = action;
  event["endpoint"] = endpoint;
  event["error_code"] = error_code;
  event["label"] = std::string(row.label);
  event["required_action"] = std::string(row.required_action);
  event["cause_certainty"] = std::string(row.cause_certainty);
  // Derived texts come only from the reason's row and the guidance table, never from the caller.
  event["recovery_guidance"] = std::string(dg::guidance_for(row.required_action));
  return event;
}

// Adds `id`, `time` and `observed_at`; `time` keeps the number as given.
void stamp(Json& event, std::string id, const Json& time) {
  // The timestamp is checked before anything is written, so a refused time leaves the event
  // unchanged.
  const double seconds = checked_timestamp(time);
  event["id"] = std::move(id);
  // The raw number is stored unchanged, while observed_at holds its ISO UTC rendering to
  // milliseconds.
  event["time"] = time;
  event["observed_at"] = iso_utc_millis_z(seconds);
}

// One stored entry, re-derived from its settable fields, id and time; the stored texts are
// ignored. Throws DiagnosticsValueError on any fault.
Json revalidate_stored(const Json& entry) {
  // Settable fields are gathered for validate(); the known derived keys are dropped and rebuilt,
  // and any other key refuses the entry.
  if (!entry.is_object()) refuse(kUnsupportedField);
  Json fields = Json::object();
  for (const auto& [key, value] : entry.items()) {
    if (contains(dg::FIELDS, key)) {
      fields[key] = value;
    } else if (!contains(kStoredExtraKeys, key)) {
      refuse(kUnsupportedField);
    }
  }
  Json event = validate(fields);
  // A stored id must itself be a UUID, and it is normalised just as new ones are.
  const auto id = normalise_uuid(optional_field(entry, "id"));
  if (!id) refuse(kOpaqueIdentities);
  const auto time = entry.find("time");
  if (time == entry.end()) refuse(kInvalidTimestamp);
  stamp(event, *id, *time);
  return event;
}

std::int64_t checked_capacity(const Json& value) {
  // The upper bound is MAX_EVENTS_LIMIT (1,000); zero, negative, fractional and non-integer
  // capacities are all refused.
  const auto capacity = exact_integer(value, 1, dg::MAX_EVENTS_LIMIT);
  if (!capacity) refuse(kInvalidCapacity);
  return *capacity;
}

std::string driver_state(const Json& driver_status) {
  Json state = driver_status;
  // For a record, "state" wins and "status" is the fallback; a null "state" counts as absent. So
  // {"state": null, "status": "missing"} gives "missing".
  if (driver_status.is_object()) {
    state = optional_field(driver_status, "state");
    if (state.is_null()) state = optional_field(driver_status, "status");
  }
  // A plain string argument skips the object branch and is checked directly.
  if (state.is_string() && contains(kDriverStates, state.get_ref<const std::string&>())) {
    return state.get<std::string>();
  }
  return "unknown";
}

template <typename Container>
Json sorted_enum(const Container& values) {
  // Copies into a vector so that the published enum order is alphabetical and does not depend on
  // table order.
  std::vector<std::string> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  return {{"type", "string"}, {"enum", sorted}};
}

template <typename Rows, typename Key>
Json sorted_keys(const Rows& rows, Key key) {
  std::vector<std::string> keys;
  // The key accessor returns a string_view, so each key is copied into a std::string before
  // sorting.
  for (const auto& row : rows) keys.emplace_back(key(row));
  return sorted_enum(keys);
}

}  // namespace

// Uses the default capacity of 300 and places the file inside data_dir.
DiagnosticsRegistry::DiagnosticsRegistry(const std::filesystem::path& data_dir,
                                         std::shared_ptr<Clock> clock)
    : DiagnosticsRegistry(DiagnosticsRegistryOptions{data_dir / dg::FILE_NAME, dg::DEFAULT_MAX_EVENTS},
                          std::move(clock)) {}

// max_events_ is initialised before load() runs, so a bad capacity throws before any file is read,
// and load() can trust the bound.
DiagnosticsRegistry::DiagnosticsRegistry(DiagnosticsRegistryOptions options,
                                         std::shared_ptr<Clock> clock)
    : file_(std::move(options.file)),
      clock_(clock ? std::move(clock) : std::shared_ptr<Clock>(SystemClock::instance())),
      max_events_(checked_capacity(options.max_events)),
      persistence_status_(file_ ? "ready" : "memory_only") {
  // A file that fails to load does not make the constructor throw; load() reports the failure only
  // through persistence_status_.
  load();
}

Json DiagnosticsRegistry::record(const Json& fields) {
  Json given = fields;
  // A default source is filled in only when the key is absent; an explicit null is not replaced
  // and is then refused by validate().
  if (given.is_object() && !given.contains("source")) given["source"] = "observed";
  Json event = validate(given);
  // Validation and stamping happen before the lock is taken, so a refused event never touches the
  // ring or the file.
  stamp(event, new_uuid_hex(), Json(clock_->now()));

  std::lock_guard lock(mutex_);
  // Once the ring exceeds max_events_, the oldest entries are popped from the front; with capacity
  // 300, the 301st record drops the first.
  ring_.push_back(event);
  while (static_cast<std::int64_t>(ring_.size()) > max_events_) ring_.pop_front();
  persist();
  return event;
}

Json DiagnosticsRegistry::record_report(std::string_view component, std::string_view actor_id,
                                        const Json& arguments) {
  validate_diagnostics_report(arguments);
  Json fields = {{"component", component}, {"source", "reported"}, {"actor_id", actor_id}};
  // Report keys cannot collide with component, source or actor_id, since
  // validate_diagnostics_report() has already refused any other key.
  for (const auto& [key, value] : arguments.items()) fields[key] = value;
  return record(fields);
}

Json DiagnosticsRegistry::list(const Json& limit) const {
  // The limit is checked before locking, so an invalid limit throws without waiting on the mutex.
  const auto count = exact_integer(limit, 1, dg::MAX_EVENTS_LIMIT);
  if (!count) refuse(kInvalidLimit);
  std::lock_guard lock(mutex_);
  Json events = Json::array();
  // Walks from the newest entry backwards; with five events and a limit of 3 it returns the fifth,
  // fourth and third.
  for (auto it = ring_.rbegin(); it != ring_.rend() && static_cast<std::int64_t>(events.size()) < *count;
       ++it) {
    events.push_back(*it);
  }
  return events;
}

Json DiagnosticsRegistry::snapshot(const Json& system_actions_enabled, const Json& driver_status,
                                   const Json& connected_agents) const {
  Json result = diagnostics_snapshot(system_actions_enabled, driver_status, connected_agents);
  // The mutex is recursive, so list() can lock it again on this thread while snapshot() holds it;
  // the count and the events therefore come from the same moment.
  std::lock_guard lock(mutex_);
  result["events"] = list(dg::DEFAULT_LIST_LIMIT);
  result["retained_events"] = ring_.size();
  result["max_events"] = max_events_;
  result["persistence_status"] = persistence_status_;
  return result;
}

std::string DiagnosticsRegistry::persistence_status() const {
  std::lock_guard lock(mutex_);
  return persistence_status_;
}

std::size_t DiagnosticsRegistry::retained_events() const {
  std::lock_guard lock(mutex_);
  return ring_.size();
}

void DiagnosticsRegistry::persist() {
  // In memory-only mode nothing is written, and the status stays "memory_only".
  if (!file_) return;
  Json events = Json::array();
  for (const auto& event : ring_) events.push_back(event);
  try {
    const std::string text = compact_json(events);
    // Parent directories are created on every write, so a data directory removed while the program
    // runs is recreated.
    if (file_->has_parent_path()) std::filesystem::create_directories(file_->parent_path());
    AtomicWriteOptions options;
    options.naming = TempNaming::kFixed;  // "diagnostics.json.tmp" beside the file
    // The whole ring is written each time, so the file always matches memory after a successful
    // write.
    atomic_write(*file_, text, options);
    persistence_status_ = "ready";
  } catch (const std::exception&) {
    // The event stays in memory; the failed write shows only in the status.
    persistence_status_ = "unavailable";
  }
}

void DiagnosticsRegistry::load() {
  if (!file_) return;
  std::deque<Json> loaded;
  try {
    const auto text = read_file_capped(*file_, dg::MAX_DISK_BYTES);
    if (!text) return;
    const Json stored = parse_strict(*text);
    // A parse error, a non-array value or any one bad entry sends control to the catch below and
    // discards the whole file, not just the bad entry.
    if (!stored.is_array()) refuse(kUnsupportedField);
    // Only the newest entries are kept, so only they are examined.
    const std::size_t skip =
        stored.size() > static_cast<std::size_t>(max_events_) ? stored.size() - max_events_ : 0;
    // With 350 stored entries and capacity 300, skip is 50 and entries 50 to 349 are revalidated.
    for (std::size_t i = skip; i < stored.size(); ++i) loaded.push_back(revalidate_stored(stored[i]));
  } catch (const std::exception&) {
    // A damaged file never stops the program: start empty and say so. The file stays as it is
    // until the next record replaces it.
    ring_.clear();
    persistence_status_ = "invalid_or_unreadable";
    return;
  }
  // The ring is replaced only after every kept entry has passed, so a failed load never leaves a
  // partial ring.
  ring_ = std::move(loaded);
}

Json diagnostics_snapshot(const Json& system_actions_enabled, const Json& driver_status,
                          const Json& connected_agents) {
  // Both inputs are checked before any control is built, so a bad value yields no partial
  // inventory.
  if (!system_actions_enabled.is_boolean()) refuse(kInvalidSystemActions);
  const auto connected = exact_integer(connected_agents, 0, 100'000);
  if (!connected) refuse(kInvalidAgentCount);
  const bool enabled = system_actions_enabled.get<bool>();

  Json controls = Json::array();
  // Only the state of this entry, the system_actions state and the driver state depend on the
  // arguments; the other fields and entries are fixed text.
  controls.push_back({{"id", "ai_connections"},
                      {"label", "AI 연결"},
                      {"state", *connected > 0 ? "connected" : "not_connected"},
                      {"connected_count", *connected},
                      {"managed_by", "controller"},
                      {"configurable", true},
                      {"required_action", "open_ai_connections"},
                      {"detail", "등록·연결 해제만 관리하며 건별 승인은 추가하지 않습니다."}});
  controls.push_back({{"id", "system_actions"},
                      {"label", "화면·전원 실행"},
                      {"state", enabled ? "enabled" : "disabled"},
                      {"managed_by", "controller"},
                      {"configurable", true},
                      {"required_action", "open_power_settings"},
                      {"detail",
                       "전체 전원 작업 설정이며 AI별 승인 설정이 아닙니다. 복귀용 화면 켜기는 이 "
                       "설정이 꺼져도 사용할 수 있습니다."}});
  controls.push_back({{"id", "virtual_display_driver"},
                      {"label", "가상 모니터 드라이버"},
                      {"state", driver_state(driver_status)},
                      {"managed_by", "windows"},
                      {"configurable", true},
                      {"required_action", "open_driver_settings"},
                      {"detail", "설치·제거에 필요한 Windows 관리자 확인은 Windows가 처리합니다."}});
  controls.push_back({{"id", "gpt_permissions"},
                      {"label", "GPT 자체 권한"},
                      {"state", "unknown"},
                      {"managed_by", "external_app"},
                      {"configurable", false},
                      {"required_action", "open_external_ai_app"},
                      {"detail", "연결 도구·실행 환경 승인은 해당 AI 앱에서 확인해야 합니다."}});
  controls.push_back(
      {{"id", "claude_permissions"},
       {"label", "Claude 자체 권한"},
       {"state", "unknown"},
       {"managed_by", "external_app"},
       {"configurable", false},
       {"required_action", "open_external_ai_app"},
       {"detail", "이 프로그램은 외부 AI 앱의 승인 상태를 자동 확인하거나 변경하지 않습니다."}});
  controls.push_back({{"id", "windows_uac"},
                      {"label", "Windows 관리자 확인"},
                      {"state", "external_managed"},
                      {"managed_by", "windows"},
                      {"configurable", false},
                      {"required_action", "respond_to_windows_uac"},
                      {"detail", "드라이버 작업 때 Windows가 표시하는 확인 창에서 응답합니다."}});

  // The policy values are constants, so they do not change with the ring or the arguments.
  return {{"execution_policy", "connected_agents_no_extra_approval"},
          {"observation_scope", "explicit_controller_observations_and_reports_only"},
          {"external_apps_monitored", false},
          {"controls", std::move(controls)}};
}

Json failure_diagnostic(const Json& error_code) {
  // A non-string code and an unknown code both fall through to the fallback reason with a null
  // error_code.
  if (error_code.is_string()) {
    if (const auto reason = dg::reason_for_error(error_code.get_ref<const std::string&>())) {
      return {{"reason", std::string(*reason)}, {"error_code", error_code}};
    }
  }
  return {{"reason", std::string(dg::FALLBACK_REASON)}, {"error_code", nullptr}};
}

Json diagnostics_contract() {
  Json properties = Json::object();
  properties["stage"] = sorted_enum(dg::STAGES);
  properties["status"] = sorted_enum(dg::STATUSES);
  // Reason and error-code enums are built from the table keys, so the contract lists exactly what
  // record() accepts.
  properties["reason"] = sorted_keys(dg::REASONS, [](const auto& row) { return row.code; });
  properties["action"] = sorted_enum(dg::ACTION_NAMES);
  properties["error_code"] =
      sorted_keys(dg::ERROR_REASONS, [](const auto& row) { return row.error_code; });

  std::vector<const dg::ReasonRow*> reason_rows;
  for (const auto& row : dg::REASONS) reason_rows.push_back(&row);
  // Rows are sorted by code before insertion, so the reasons object is built in alphabetical
  // order.
  std::sort(reason_rows.begin(), reason_rows.end(),
            [](const auto* a, const auto* b) { return a->code < b->code; });
  Json reasons = Json::object();
  for (const auto* row : reason_rows) {
    reasons[std::string(row->code)] = {{"label", row->label},
                                       {"required_action", row->required_action},
                                       {"cause_certainty", row->cause_certainty}};
  }

  std::vector<const dg::ErrorReasonRow*> error_rows;
  for (const auto& row : dg::ERROR_REASONS) error_rows.push_back(&row);
  std::sort(error_rows.begin(), error_rows.end(),
            [](const auto* a, const auto* b) { return a->error_code < b->error_code; });
  Json error_codes = Json::object();
  for (const auto* row : error_rows) error_codes[std::string(row->error_code)] = row->reason;

  // The schema requires stage, status and reason, and forbids extra keys, mirroring
  // validate_diagnostics_report().
  return {
      {"report_schema",
       {{"type", "object"},
        {"additionalProperties", false},
        {"required", {"stage", "status", "reason"}},
        {"properties", std::move(properties)}}},
      {"reasons", std::move(reasons)},
      {"error_codes", std::move(error_codes)},
      {"examples",
       Json::array({{{"stage", "communication"}, {"status", "blocked"}, {"reason", "external_permission_required"}},
                    {{"stage", "capture"},
                     {"status", "failed"},
                     {"reason", "frame_expired"},
                     {"action", "frame.get"},
                     {"error_code", "FRAME_EXPIRED"}}})},
      {"source_for_ai_reports", "reported"},
      {"free_text_accepted", false},
      {"historical_unknown_errors",
       "Older records without an error code remain unknown; no cause is inferred retroactively."}};
}

void validate_diagnostics_report(const Json& arguments) {
  // Every fault gives the same 400 invalid_argument with a fixed message, so the reply never says
  // which value failed.
  const auto fail = [] { throw BrokerError("invalid_argument", std::string(kReportRefused), 400); };
  if (!arguments.is_object()) fail();
  for (const auto& [key, value] : arguments.items()) {
    if (!contains(kReportKeys, key)) fail();
  }
  const auto in = [](const auto& vocabulary) {
    return [&vocabulary](std::string_view v) { return contains(vocabulary, v); };
  };
  // Required keys; a missing key becomes null and fails member().
  if (!member(optional_field(arguments, "stage"), in(dg::STAGES)) ||
      !member(optional_field(arguments, "status"), in(dg::STATUSES)) ||
      !member(optional_field(arguments, "reason"), is_reason)) {
    fail();
  }
  // Unlike validate(), an explicit null action or error_code is refused here, because member()
  // rejects null. The contains() guard keeps the const operator[] from being applied to an absent
  // key.
  if (arguments.contains("action") && !member(arguments["action"], in(dg::ACTION_NAMES))) fail();
  if (arguments.contains("error_code") && !member(arguments["error_code"], is_error_code)) fail();
}

std::string diagnostics_report_component(bool is_operator, std::string_view provider,
                                         std::string_view name) {
  if (is_operator) return "controller";
  std::string joined;
  // Provider and name are joined with a space and lower-cased, so for example "OpenAI" plus
  // "Assistant" becomes "openai assistant" and is filed as "gpt".
  joined.append(provider).append(" ").append(name);
  for (char& c : joined) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto holds = [&joined](std::string_view part) {
    return joined.find(part) != std::string::npos;
  };
  // The claude check comes first, so a name that contains both "claude" and "gpt" is filed as
  // "claude".
  if (holds("claude") || holds("anthropic")) return "claude";
  if (holds("gpt") || holds("openai")) return "gpt";
  return "other_ai";
}

}  // namespace talvex
