/*
 * Runs the shell simulation against a real machine folder: first the parameter splitter against a
 * table of Windows-style command lines, then a fixture that opens a SimulatedPc in a fresh
 * temporary directory and drives a SimulatedDriverShell over it. Tests switch behaviour by writing
 * modes into the "shell" section through pc_->update, then check the call results, the journal and
 * the recorded processes. Started files really run /bin/sh, so their effects are checked as files
 * in the temporary directory.
 */
#include "platform/simulated/simulated_shell.h"

#include <stdlib.h>

#include <fstream>
#include <future>
#include <thread>

namespace talvex::sim {
namespace {

TEST(SplitCommandLine, FollowsTheWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {R"("abc" d e)", {"abc", "d", "e"}},
      {R"(a\\b d"e f"g h)", {R"(a\\b)", "de fg", "h"}},
      {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
      {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
      {R"(a"b"" c d)", {R"(ab" c d)"}},
      {R"("" x)", {"", "x"}},
      {"  \tspaced\t out  ", {"spaced", "out"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_command_line(c.line), c.args) << c.line;
}

class ShellOnMachine : public ::testing::Test {
 protected:
  ShellOnMachine() {
    std::string pattern = (fs::temp_directory_path() / "talvex-shell-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside the buffer, which is why a mutable std::string
    // is passed.
    root_ = ::mkdtemp(pattern.data());
    pc_ = SimulatedPc::open_folder(root_ / "pc");
    shell_ = std::make_unique<SimulatedDriverShell>(pc_);
  }
  ~ShellOnMachine() override { fs::remove_all(root_); }

  void set(const char* member, const char* mode) {
    pc_->update([&](Json& state) { state["shell"][member] = mode; });
  }

  platform::DriverShellExecuteInfo script(const std::string& parameters) {
    platform::DriverShellExecuteInfo info;
    info.fMask = 0x140;
    info.lpVerb = u"runas";
    info.lpFile = u"/bin/sh";
    info.lpParameters = platform::utf8_to_utf16(parameters);
    info.lpDirectory = platform::utf8_to_utf16(root_.string());
    return info;
  }

  fs::path root_;
  std::shared_ptr<SimulatedPc> pc_;
  std::unique_ptr<SimulatedDriverShell> shell_;
};

TEST_F(ShellOnMachine, StartsTheFileElevatedWithItsSplitParameters) {
  // sh takes "name" as $0, so printf sees the three arguments «a b», an empty one and «c"d», and
  // writes "a b||c"d|".
  auto info = script(R"(-c "printf '%s|' \"$@\" > out" name "a b" "" c\"d)");
  ASSERT_TRUE(shell_->ShellExecuteExW(&info));
  ASSERT_NE(info.hProcess, 0u);
  EXPECT_EQ(shell_->WaitForSingleObject(info.hProcess, platform::kInfinite), platform::kWaitObject0);
  EXPECT_TRUE(shell_->CloseHandle(info.hProcess));
  // A handle closes once; a second close of the same value fails.
  EXPECT_FALSE(shell_->CloseHandle(info.hProcess));
  std::ifstream out(root_ / "out");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "a b||c\"d|");

  const auto journal = pc_->journal_entries();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back()["call"], "ShellExecuteExW");
  EXPECT_EQ(journal.back()["verb"], "runas");
  EXPECT_EQ(journal.back()["file"], "/bin/sh");
  EXPECT_EQ(journal.back()["directory"], root_.string());
  // The started process is recorded by pid, as elevated under the default account.
  const Json processes = pc_->state()["shell"]["processes"];
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes.begin().value(), Json({{"elevated", true}, {"account", "operator"}}));
}

TEST_F(ShellOnMachine, TheConfirmationCanBeDeclinedFailedOrHeld) {
  set("uac", "decline");
  auto info = script("-c true");
  EXPECT_FALSE(shell_->ShellExecuteExW(&info));
  EXPECT_EQ(shell_->last_error(), platform::kErrorCancelled);
  set("uac", "fail");
  EXPECT_FALSE(shell_->ShellExecuteExW(&info));
  EXPECT_EQ(shell_->last_error(), 5u);

  set("uac", "hold");
  // In "hold" mode ShellExecuteExW blocks until the mode changes, so it has to run on another
  // thread.
  auto held = std::async(std::launch::async, [&] {
    auto mine = script("-c true");
    const bool ok = shell_->ShellExecuteExW(&mine);
    if (ok) shell_->WaitForSingleObject(mine.hProcess, platform::kInfinite);
    return ok;
  });
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  set("uac", "other-account");
  EXPECT_TRUE(held.get());
  const Json processes = pc_->state()["shell"]["processes"];
  EXPECT_EQ(processes.begin().value()["account"], "administrator");
}

TEST_F(ShellOnMachine, AdministratorTestAndFolders) {
  EXPECT_FALSE(shell_->IsUserAnAdmin());  // this process was not started elevated
  set("admin", "always");
  EXPECT_TRUE(shell_->IsUserAnAdmin());
  set("admin", "never");
  EXPECT_FALSE(shell_->IsUserAnAdmin());

  char16_t* text = nullptr;
  ASSERT_EQ(shell_->SHGetKnownFolderPath(platform::kFolderIdLocalAppData, 0, 0, &text), 0);
  EXPECT_EQ(platform::utf16_to_utf8(text), (root_ / "pc" / "Users" / "operator" / "AppData" / "Local").string());
  shell_->CoTaskMemFree(text);
  // The buffer is comfortably larger than the machine folder's path, so the call returns the
  // length rather than a needed size.
  std::vector<char16_t> buffer(32768);
  const auto length = shell_->GetWindowsDirectoryW(buffer.data(), 32768);
  EXPECT_EQ(platform::utf16_to_utf8(std::u16string(buffer.data(), length)), (root_ / "pc" / "Windows").string());
}

}  // namespace
}  // namespace talvex::sim
