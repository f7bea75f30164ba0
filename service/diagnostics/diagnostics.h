// Folder service/diagnostics/: the diagnostics registry and its vocabularies. It calls only
// common/.
//
// The diagnostics registry: a bounded ring of structured events whose every field comes from a
// closed vocabulary (no free text, no message bodies, no tokens), persisted to
// `diagnostics.json` in the data directory. It also publishes the report contract that
// agents may use in `diagnostics.report`, the dashboard's fixed control inventory, and the
// mapping of error codes of every subsystem to reasons.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"

namespace talvex {

namespace diagnostics {

struct ReasonRow {
  std::string_view code;
  std::string_view label;            // Korean, shown to the operator
  std::string_view required_action;
  std::string_view cause_certainty;  // "known" or "unknown"
};

struct ErrorReasonRow {
  std::string_view error_code;
  std::string_view reason;
};

struct GuidanceRow {
  std::string_view required_action;
  std::string_view guidance;  // Korean
};

extern const std::array<std::string_view, 6> COMPONENTS;
extern const std::array<std::string_view, 9> STAGES;
extern const std::array<std::string_view, 7> STATUSES;
extern const std::array<std::string_view, 3> SOURCES;
extern const std::array<ReasonRow, 61> REASONS;
extern const std::array<ErrorReasonRow, 83> ERROR_REASONS;
extern const std::array<GuidanceRow, 32> RECOVERY_GUIDANCE;
extern const std::array<std::string_view, 51> ACTION_NAMES;
extern const std::array<std::string_view, 12> ENDPOINTS;
// The settable event fields.
extern const std::array<std::string_view, 10> FIELDS;

extern const std::string_view DEFAULT_GUIDANCE;
inline constexpr std::string_view FALLBACK_REASON = "operation_failed";
inline constexpr std::string_view FILE_NAME = "diagnostics.json";
inline constexpr std::size_t MAX_DISK_BYTES = 2'097'152;
inline constexpr std::int64_t DEFAULT_MAX_EVENTS = 300;
inline constexpr std::int64_t MAX_EVENTS_LIMIT = 1'000;
inline constexpr std::int64_t DEFAULT_LIST_LIMIT = 100;

// Lookups into the vocabularies above.
const ReasonRow* find_reason(std::string_view code);
// The reason an error code maps to, or nullopt when the code is not in ERROR_REASONS.
std::optional<std::string_view> reason_for_error(std::string_view error_code);
// The guidance of a required action, or DEFAULT_GUIDANCE when it has no row.
std::string_view guidance_for(std::string_view required_action);

}  // namespace diagnostics

// A refused value: the registry's own validation failures (fixed English messages).
class DiagnosticsValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct DiagnosticsRegistryOptions {
  // The events file; nullopt keeps the registry in memory only.
  std::optional<std::filesystem::path> file;
  // Ring capacity: an exact integer from 1 to 1,000.
  Json max_events = diagnostics::DEFAULT_MAX_EVENTS;
};

class DiagnosticsRegistry {
 public:
  // Over `diagnostics.json` in the data directory. A null clock means the system clock.
  DiagnosticsRegistry(const std::filesystem::path& data_dir, std::shared_ptr<Clock> clock);
  DiagnosticsRegistry(DiagnosticsRegistryOptions options, std::shared_ptr<Clock> clock);

  DiagnosticsRegistry(const DiagnosticsRegistry&) = delete;
  DiagnosticsRegistry& operator=(const DiagnosticsRegistry&) = delete;

  // `fields`: an object of the settable fields; `component`, `stage`, `status` and `reason`
  // required, `source` "observed" when absent. Validates, stamps, appends, persists and
  // returns a copy of the new event. A refused value throws DiagnosticsValueError and records
  // nothing; a failed write only shows in persistence_status().
  Json record(const Json& fields);

  // Records an accepted `diagnostics.report` from `component` on behalf of `actor_id`
  // ("admin" or an agent id). Arguments outside the report vocabulary throw BrokerError
  // `invalid_argument` before anything is recorded.
  Json record_report(std::string_view component, std::string_view actor_id, const Json& arguments);

  // The newest events, newest first, at most `limit` (an exact integer from 1 to 1,000).
  Json list(const Json& limit = diagnostics::DEFAULT_LIST_LIMIT) const;

  // The control inventory plus `events` (the 100 newest), `retained_events`, `max_events`
  // and `persistence_status`.
  Json snapshot(const Json& system_actions_enabled, const Json& driver_status,
                const Json& connected_agents) const;

  // "memory_only", "ready", "invalid_or_unreadable" or "unavailable".
  std::string persistence_status() const;
  std::int64_t max_events() const noexcept { return max_events_; }
  std::size_t retained_events() const;
  const std::optional<std::filesystem::path>& file() const noexcept { return file_; }

 private:
  void load();
  void persist();

  std::optional<std::filesystem::path> file_;
  std::shared_ptr<Clock> clock_;
  std::int64_t max_events_;
  mutable std::recursive_mutex mutex_;
  std::deque<Json> ring_;  // oldest first
  std::string persistence_status_;
};

// The control inventory alone. The flag must be a boolean, the count an exact integer from 0
// to 100,000 (DiagnosticsValueError otherwise); the driver status is a state text or a status
// record whose `state` (else `status`) is taken.
Json diagnostics_snapshot(const Json& system_actions_enabled, const Json& driver_status,
                          const Json& connected_agents);

// {`reason`, `error_code`}: the mapped reason and the code when the code is a known error
// code, else the fallback reason and a null code. Nothing else is used to guess a cause.
Json failure_diagnostic(const Json& error_code);

// The report contract published in the capabilities document.
Json diagnostics_contract();

// Checks the arguments of `diagnostics.report`; refuses with BrokerError `invalid_argument`.
void validate_diagnostics_report(const Json& arguments);

// The component a report is filed under: "controller" for the operator; for an agent, from its
// provider and name.
std::string diagnostics_report_component(bool is_operator, std::string_view provider,
                                         std::string_view name);

}  // namespace talvex
