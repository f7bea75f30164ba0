// Durable schedules of screen and power actions and of explicit AI work in schedules.sqlite3.
// Each due entry runs once, at its time, through the broker's dispatcher, so the owner's
// credentials and the broker's switches apply when it runs. Nothing is caught up: an entry
// that cannot run within the maximum lateness is skipped, and a failed dispatch is never
// retried. Only `runner.start` repeats, and a repeat runs only after the previous job has
// verifiably finished.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "service/components/components.h"

namespace talvex {

// Carries `code` and an English message; the broker answers it with the same code and message.
class ScheduleError : public CodedError {
 public:
  ScheduleError(std::string code, std::string message)
      : CodedError(std::move(code), std::move(message), 400) {}
};

inline constexpr int MAX_PENDING = 100;
inline constexpr std::size_t MAX_STORED_ARGS_CHARACTERS = 80'000;

// Runs one due entry for its owner; answers an action response envelope or throws.
using ScheduleDispatcher =
    std::function<Json(const std::string& owner_id, const std::string& action, const Json& args,
                       const std::string& request_id, double expires_at)>;
// Reads the owner's job: the ten fields of its public job record; throws on any failure.
using ScheduleJobInspector = std::function<Json(const std::string& owner_id, const std::string& job_id)>;

struct ScheduleManagerOptions {
  std::shared_ptr<Clock> clock;  // default: the system wall clock
  double poll_interval = 1.0;           // above 0, at most 60
  double max_lateness_seconds = 60.0;   // 0 to 3,600
  ScheduleJobInspector job_inspector;   // optional
};

class ScheduleManager : public ScheduleManagerComponent {
 public:
  // Creates the data directory, opens the database, applies the schema and the start-up
  // recovery; starts no thread. A missing dispatcher or a timing out of range is
  // std::invalid_argument; a linked database file is SCHEDULE_STORAGE_INVALID.
  ScheduleManager(const std::filesystem::path& data_dir, ScheduleDispatcher dispatcher,
                  ScheduleManagerOptions options = {});
  ~ScheduleManager() override;
  ScheduleManager(const ScheduleManager&) = delete;
  ScheduleManager& operator=(const ScheduleManager&) = delete;

  Json create(const std::string& owner, const std::string& action, const std::string& run_at,
              const Json& args, const Json& repeat_seconds) override;
  Json list(const std::optional<std::string>& owner) override;
  Json cancel(const std::string& id, const std::optional<std::string>& owner) override;

  // The interval as an integer, or ScheduleError; no database access.
  static std::int64_t validate_repeat(const std::string& action, const Json& interval);
  // A copy of the arguments in the caller's form, or an error with the rule's code and
  // message; no database access.
  static Json check_args(const std::string& action, const Json& args);

  void start() override;
  // Entries attempted in one pass; 0 when another pass is running.
  int run_due_once();
  // {"worker_stopped", "execution_in_progress"}; `timeout_seconds` 0 to 30.
  Json close_manager(double timeout_seconds = 2.0);
  bool close(double timeout_seconds) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The caller's run time as stored (six fraction digits, "Z") and its epoch seconds.
struct RunTime {
  std::string text;
  double epoch = 0.0;
};
RunTime parse_run_at(const std::string& text);

// The next occurrence of a repeating entry at `r` every `interval` seconds, first strictly
// after `now`, and its text (a fraction only when it is not zero).
RunTime next_grid_point(double r, std::int64_t interval, double now);

// "schedule:" + id, and for a repeating entry ":" + trunc(run_at_epoch * 1e6).
std::string schedule_request_id(const std::string& id, std::int64_t repeat_seconds, double run_at_epoch);

}  // namespace talvex
