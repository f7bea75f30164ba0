#include "platform/linux/driver_tools_linux.h"

#include <gtest/gtest.h>

namespace talvex::platform {
namespace {

using namespace std::chrono_literals;

ToolRun shell(const std::string& script, std::chrono::milliseconds limit = 10s) {
  return SpawnedDriverTools().run("/bin/sh", {"-c", script}, limit);
}

TEST(SpawnedDriverToolsTest, CapturesOutputAndExitCode) {
  const ToolRun run = shell("printf '[\"Valid\",'; printf '\"Valid\"]'; echo ignored >&2; exit 7");
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 7);
  EXPECT_EQ(run.output, "[\"Valid\",\"Valid\"]");

  const ToolRun args = SpawnedDriverTools().run("/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "'q'"}, 10s);
  EXPECT_EQ(args.output, "a b|'q'|");
  EXPECT_EQ(shell("exit 3010 % 256").exit_code, 3010 % 256);
}

TEST(SpawnedDriverToolsTest, MissingProgramDoesNotStart) {
  const ToolRun run = SpawnedDriverTools().run("/nonexistent/pnputil.exe", {"/add-driver"}, 10s);
  EXPECT_FALSE(run.started);
}

TEST(SpawnedDriverToolsTest, OverTheLimitIsKilled) {
  // Both a silent hang and one that closes its output but does not exit.
  for (const char* script : {"sleep 30", "exec >/dev/null; sleep 30"}) {
    SCOPED_TRACE(script);
    const ToolRun run = shell(script, 200ms);
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.timed_out);
  }
}

TEST(SpawnedDriverToolsTest, ChildInheritsOnlyItsOutputPipe) {
  const ToolRun run = shell("for f in /proc/$$/fd/*; do readlink \"$f\"; done");
  // Standard output is the one pipe the shell holds: the read end, and anything the test
  // process itself inherited, stayed behind.
  std::size_t pipes = 0;
  for (std::size_t at = run.output.find("pipe:"); at != std::string::npos; at = run.output.find("pipe:", at + 1)) {
    ++pipes;
  }
  EXPECT_EQ(pipes, 1u) << run.output;
}

}  // namespace
}  // namespace talvex::platform
