/*
 * Checks the MSVCRT command-line joining against fixed argument lists and the exact line each one
 * must give.
 */
#include <gtest/gtest.h>

#include "platform/process.h"

namespace talvex::platform {
namespace {

TEST(MsvcrtCommandLine, QuotesOnlyWhatTheParserWouldSplit) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  // An empty argument becomes a quoted pair, and a trailing backslash stays single when the
  // argument needs no quotes. In "back\\\"quote x", the two backslashes before the quote become
  // five, followed by the quote.
  const std::vector<Case> cases = {
      {{"C:\\tools\\codex.exe", "exec", "-"}, "C:\\tools\\codex.exe exec -"},
      {{"C:\\Program Files\\codex.exe"}, "\"C:\\Program Files\\codex.exe\""},
      {{"a", ""}, "a \"\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"C:\\dir with space\\"}, "\"C:\\dir with space\\\\\""},
      {{"back\\\\\"quote x"}, "\"back\\\\\\\\\\\"quote x\""},
      {{"plain\\path\\"}, "plain\\path\\"},
      {{"tab\there"}, "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(msvcrt_command_line(c.argv), c.line) << c.line;
}

}  // namespace
}  // namespace talvex::platform
