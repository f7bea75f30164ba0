/*
 * Starts real children through the Linux process calls and compares what they print with the
 * expected text, here to check how requested variables are laid over the inherited environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.h"

namespace talvex::platform {
namespace {

// Closes standard input first, so a child that reads it sees end of file, then reads the output
// pipe until ReadFile answers 0 or fails, and waits up to five seconds.
std::string output_of(const ProcessStart& start) {
  auto child = open_process_api()->CreateProcess(start);
  if (!child) return "not started";
  child->CloseInput();
  std::string out;
  char buffer[256];
  while (auto n = child->ReadFile(buffer, sizeof buffer)) {
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  child->WaitForSingleObject(5000);
  return out;
}

TEST(LinuxProcesses, RequestedVariablesAreSetOverACopyOfTheEnvironment) {
  ::setenv("TALVEX_KEPT", "kept", 1);
  ::setenv("TEMP", "/somewhere/else", 1);
  ProcessStart start;
  // The last field counts the TEMP entries, so "1" shows that a requested name replaces the
  // inherited entry rather than adding a second one.
  start.argv = {"/bin/sh", "-c", "printf '%s|%s|%s|%s' \"$TEMP\" \"$TMP\" \"$TALVEX_KEPT\" \"$(env | grep -c '^TEMP=')\""};
  start.cwd = "/";
  start.capture_output = true;
  EXPECT_EQ(output_of(start), "/somewhere/else||kept|1");
  start.environment = {{"TEMP", "/private/temp"}, {"TMP", "/private/temp"}};
  EXPECT_EQ(output_of(start), "/private/temp|/private/temp|kept|1");
}

}  // namespace
}  // namespace talvex::platform
