#include "platform/driver_tools.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace talvex::platform {
namespace {

using namespace std::chrono_literals;

ToolRun shell(const std::string& script, std::chrono::milliseconds limit = 10s) {
  return ProcessDriverTools(open_process_api()).run("/bin/sh", {"-c", script}, limit);
}

TEST(ProcessDriverToolsTest, CapturesOutputAndExitCode) {
  const ToolRun run = shell("printf '[\"Valid\",'; printf '\"Valid\"]'; echo ignored >&2; exit 7");
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 7);
  EXPECT_EQ(run.output, "[\"Valid\",\"Valid\"]");
  EXPECT_EQ(shell("head -c 100000 /dev/zero | tr '\\0' x").output, std::string(100000, 'x'));
  EXPECT_FALSE(ProcessDriverTools(open_process_api()).run("/nonexistent/pnputil.exe", {"/add-driver"}, 10s).started);
}

TEST(ProcessDriverToolsTest, OverTheLimitIsEnded) {
  // A hang, and a tool that exits while a process it left keeps the output open.
  for (const char* script : {"exec sleep 30", "sleep 30 & exit 0"}) {
    SCOPED_TRACE(script);
    const auto before = std::chrono::steady_clock::now();
    const ToolRun run = shell(script, 300ms);
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.timed_out);
    // Ended at its 300 ms limit, not when the 30 s sleep ends.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  }
}

}  // namespace
}  // namespace talvex::platform
