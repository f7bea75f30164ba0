#include "platform/driver_tools.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/process.h"

namespace talvex::platform {
namespace {

// Below INFINITE, which would wait for ever.
constexpr std::uint32_t kLongestWait = 0xFFFFFFFE;

// The output as the reader thread collects it; shared so that a reader still blocked by a
// process that kept the pipe open may outlive the run.
struct Reading {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::string output;
};

}  // namespace

ToolRun ProcessDriverTools::run(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit) {
  ToolRun result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ProcessStart start;
  start.argv = {program};
  start.argv.insert(start.argv.end(), args.begin(), args.end());
  start.cwd = std::filesystem::path(program).parent_path().string();
  start.capture_output = true;
  start.null_input = true;
  const std::shared_ptr<ChildProcess> child = api_->CreateProcess(start);
  if (!child) return result;
  result.started = true;

  const auto reading = std::make_shared<Reading>();
  std::thread([child, reading] {
    char buffer[4096];
    for (;;) {
      const std::optional<std::size_t> n = child->ReadFile(buffer, sizeof buffer);
      std::lock_guard guard(reading->mutex);
      if (!n || *n == 0) {
        reading->done = true;
        reading->finished.notify_all();
        return;
      }
      reading->output.append(buffer, *n);
    }
  }).detach();

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const auto wait = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left.count(), 0, kLongestWait));
  bool exited = child->WaitForSingleObject(wait) == kWaitObject0;
  if (exited) {
    const std::optional<std::int64_t> code = child->GetExitCodeProcess();
    exited = code && *code != kStillActive;
    if (exited) result.exit_code = static_cast<int>(*code);
  }
  if (!exited) {
    // Over the limit, or no longer observable: ended either way.
    result.timed_out = true;
    child->TerminateProcess(1);
    child->WaitForSingleObject(kLongestWait);
    return result;
  }
  // The output is complete once the pipe has closed, within what is left of the limit.
  std::unique_lock lock(reading->mutex);
  if (!reading->finished.wait_until(lock, deadline, [&] { return reading->done; })) {
    result.timed_out = true;
    return result;
  }
  result.output = std::move(reading->output);
  return result;
}

}  // namespace talvex::platform
