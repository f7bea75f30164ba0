/*
 * Tests the simulated data protection using the call pattern a caller uses. The tests cover round
 * trips, binding to the user, tamper detection, a key file shared by two objects on one folder,
 * faults with journalling, and state changes made by the talvex-sim command in another process.
 * Each helper call releases its output, so live_buffers must end at zero.
 */
#include "platform/simulated/simulated_data_protection.h"
#include "common/test_temp_folder.h"
#include "platform/simulated/simulated_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

namespace talvex::sim {
namespace {

using platform::DataBlob;

using TempFolder = TestTempFolder;

// One seal or unseal as the caller makes it: flags 1, nothing optional; the output is copied
// and released.
std::optional<std::string> call(SimulatedDataProtection& dp, std::string input, bool seal) {
  // The blob points into the local copy of input, which outlives the call.
  DataBlob in{static_cast<std::uint32_t>(input.size()), reinterpret_cast<std::uint8_t*>(input.data())};
  DataBlob out;
  const bool ok = seal ? dp.CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 1, &out)
                       : dp.CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 1, &out);
  if (!ok) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // LocalFree returns null only for a buffer it handed out, so this also checks the output was
  // tracked.
  EXPECT_EQ(dp.LocalFree(out.pbData), nullptr);
  return bytes;
}

void set_user(SimulatedPc& pc, const Json& name) {
  pc.update([&](Json& s) { s["system"]["user_name"] = name; });
}

TEST(SimulatedDataProtection, SealedBytesOpenOnlyForTheSameUser) {
  auto pc = SimulatedPc::in_memory();
  SimulatedDataProtection dp(pc);
  // The explicit length keeps the embedded NUL and the bytes after it; without it the string would
  // stop at the NUL.
  const std::string secret("smtp \x00 password \xED\x95\x9C", 20);
  const auto sealed = call(dp, secret, true);
  ASSERT_TRUE(sealed);
  // The plaintext must not show through the sealed bytes.
  EXPECT_EQ(sealed->find("smtp"), std::string::npos);
  EXPECT_NE(*sealed, secret);
  EXPECT_EQ(call(dp, *sealed, false), secret);
  EXPECT_NE(call(dp, secret, true), sealed) << "every seal takes a fresh nonce";
  // An empty blob lacks the magic and is refused.
  EXPECT_EQ(call(dp, "", false), std::nullopt);

  // Changing the user name changes the associated data, so the same key no longer opens the blob.
  set_user(*pc, "someone-else");
  EXPECT_EQ(call(dp, *sealed, false), std::nullopt);
  EXPECT_EQ(dp.last_error(), kNteBadKeyState);
  // With a null name nothing can be sealed at all.
  set_user(*pc, nullptr);
  EXPECT_EQ(call(dp, secret, true), std::nullopt);
  EXPECT_EQ(dp.last_error(), kErrorNoneMapped);
  set_user(*pc, "operator");
  // Restoring the name makes the earlier seal open again.
  EXPECT_EQ(call(dp, *sealed, false), secret);
  EXPECT_EQ(dp.live_buffers(), 0u);
}

TEST(SimulatedDataProtection, AlteredOrForeignBlobsAreRefused) {
  auto pc = SimulatedPc::in_memory();
  SimulatedDataProtection dp(pc);
  auto sealed = *call(dp, "hunter2", true);
  // Flips one bit in the magic, inside the nonce (offset 8 is past the 6-byte magic) and in the
  // tag; each altered blob must be refused.
  for (std::size_t at : {std::size_t{0}, std::size_t{8}, sealed.size() - 1}) {
    std::string altered = sealed;
    altered[at] = static_cast<char>(altered[at] ^ 1);
    EXPECT_EQ(call(dp, altered, false), std::nullopt) << "byte " << at;
  }
  // Plaintext without the magic reports invalid data rather than a key-state error.
  EXPECT_EQ(call(dp, "hunter2", false), std::nullopt);
  EXPECT_EQ(dp.last_error(), kErrorInvalidDataProtection);
  // Another machine has other keys.
  SimulatedDataProtection other(SimulatedPc::in_memory());
  EXPECT_EQ(call(other, sealed, false), std::nullopt);
}

TEST(SimulatedDataProtection, FolderKeyIsOwnerOnlyAndSharedByProcesses) {
  TempFolder dir;
  auto first = SimulatedPc::open_folder(dir.path() / "pc");
  SimulatedDataProtection a(first);
  const auto sealed = call(a, "token", true);
  ASSERT_TRUE(sealed);
  // A second object on the same folder reads the key file the first one created.
  SimulatedDataProtection b(SimulatedPc::open_folder(dir.path() / "pc"));
  EXPECT_EQ(call(b, *sealed, false), "token");

  std::size_t keys = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / "pc" / "data-protection")) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entry.path().extension(), ".key");
    ++keys;
  }
  // Both objects used one user name, so exactly one key file exists.
  EXPECT_EQ(keys, 1u);
}

TEST(SimulatedDataProtection, FaultsFailTheNamedCallAndCallsAreJournalled) {
  auto pc = SimulatedPc::in_memory();
  pc->update([](Json& s) {
    s["faults"].push_back({{"call", "CryptUnprotectData"}, {"at", 1}, {"error", 5}, {"times", 1}, {"seen", 0}});
  });
  SimulatedDataProtection dp(pc);
  const auto sealed = *call(dp, "x", true);
  // The fault fails only the first CryptUnprotectData; the retry succeeds.
  EXPECT_EQ(call(dp, sealed, false), std::nullopt);
  EXPECT_EQ(dp.last_error(), 5u);
  EXPECT_EQ(call(dp, sealed, false), "x");
  const auto journal = pc->journal_entries();
  // All three calls are journalled, the faulted one included, because begin journals before
  // applying faults.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0]["call"], "CryptProtectData");
  EXPECT_EQ(journal[0]["flags"], 1);
  EXPECT_EQ(journal[0]["entropy"], false);
  EXPECT_EQ(journal[0]["description"], false);
  EXPECT_EQ(journal[0]["prompt"], false);
}

// Runs the talvex-sim binary with the folder in TALVEX_SIMULATED_PC and returns its exit status,
// or -1 when it did not exit normally.
int talvex_sim(const fs::path& folder, const std::string& args) {
  const std::string command = "TALVEX_SIMULATED_PC='" + folder.string() + "' '" +
                              std::string(TALVEX_BINARY_DIR) + "/bin/talvex-sim' " + args +
                              " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SimulatedDataProtection, TalvexSimSetsFaultsAndTheUserForOtherProcesses) {
  TempFolder dir;
  const fs::path folder = dir.path() / "pc";
  SimulatedDataProtection dp(SimulatedPc::open_folder(folder));
  const auto sealed = call(dp, "mail password", true);
  ASSERT_TRUE(sealed);
  // A fault set by another process through the shared folder reaches this object, and its error
  // number is passed through.
  ASSERT_EQ(talvex_sim(folder, "fault set CryptProtectData --at 1 --error 1326"), 0);
  EXPECT_EQ(call(dp, "x", true), std::nullopt);
  EXPECT_EQ(dp.last_error(), 1326u);
  ASSERT_EQ(talvex_sim(folder, "system --user-name visitor"), 0);
  EXPECT_EQ(call(dp, *sealed, false), std::nullopt);
  ASSERT_EQ(talvex_sim(folder, "system --user-name operator"), 0);
  EXPECT_EQ(call(dp, *sealed, false), "mail password");
}

}  // namespace
}  // namespace talvex::sim
