// Explicit one-shot jobs of the outside AI command-line tool `codex`, run for the operator's
// runner profiles, with a durable ledger in agent-jobs/agent-jobs.sqlite3. The runner never
// starts, retries or resumes a job on its own; a job whose outcome cannot be established stays
// "uncertain" and keeps its profile blocked, across restarts too.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "platform/process.h"

namespace talvex {

// Carries `code` and an English message; the hub decides how it answers.
class RunnerError : public CodedError {
 public:
  RunnerError(std::string code, std::string message)
      : CodedError(std::move(code), std::move(message), 400) {}
};

inline constexpr std::size_t MAX_RESULT_BYTES = 131'072;
inline constexpr std::size_t MAX_RESULT_CHARACTERS = 20'000;
inline constexpr double EXECUTION_TIMEOUT = 1'800.0;
inline constexpr double TERMINATED_EXIT_WAIT = 5.0;
inline constexpr std::size_t MAX_TASK_CHARACTERS = 10'000;
inline constexpr int JOBS_PER_LISTING = 50;

// Starts `body` on a new background thread that does not keep the program alive; throws when
// the thread cannot be started.
using RunnerThreadFactory = std::function<void(std::function<void()> body)>;

struct AgentRunnerOptions {
  std::shared_ptr<platform::ProcessApi> processes;  // launcher and search-path lookup
  std::shared_ptr<Clock> clock;                     // wall clock for `created` and `updated`
  RunnerThreadFactory thread_factory;
};

class AgentRunner {
 public:
  // Creates the folder, opens the database, applies the schema and the restart recovery;
  // starts no thread and no process.
  explicit AgentRunner(const std::filesystem::path& folder, AgentRunnerOptions options = {});
  ~AgentRunner();
  AgentRunner(const AgentRunner&) = delete;
  AgentRunner& operator=(const AgentRunner&) = delete;

  Json profiles();
  Json configure(const Json& settings);
  // `args` {profile_id, text} exactly as the starter passed them; `require_read_only` and
  // `admin` are checked to be booleans.
  Json start(const Json& owner, const Json& args, const Json& request_id,
             const Json& require_read_only = false);
  Json get(const Json& owner, const Json& job_id, const Json& admin = false);
  Json list(const Json& owner, const Json& admin = false);
  Json cancel(const Json& owner, const Json& job_id, const Json& admin = false);
  // Once: queued jobs are cancelled, started ones left "uncertain", processes never ended.
  void close();

  const std::filesystem::path& folder() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The runner's text rule (a string, not blank, at most `maximum` code points, no control
// character but tab, carriage return and line feed, valid UTF-8) and its identifier rule
// (that text of A-Z, a-z, 0-9 and "_.:@-"); a failure is a RunnerError "Invalid {name}.".
std::string runner_text(const Json& value, const std::string& name, std::size_t maximum);
std::string runner_identifier(const Json& value, const std::string& name, std::size_t maximum = 64);

// The start contract's fingerprint (SHA-256 of its sorted, spaced JSON).
std::string runner_start_fingerprint(const Json& args, bool require_read_only);

}  // namespace talvex
