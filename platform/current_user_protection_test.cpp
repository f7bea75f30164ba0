/*
 * Checks current_user_seal and current_user_open against the simulated data protection of an
 * in-memory simulated PC. A round trip must return the secret unchanged, and the PC's journal must
 * show one protect call and one unprotect call, each with flags 1 and no entropy, description or
 * prompt. The test then changes the user and checks the error reason each failing call reports.
 */
#include "platform/current_user_protection.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/simulated/simulated_data_protection.h"
#include "platform/simulated/simulated_pc.h"

namespace talvex::platform {
namespace {

using Reason = CurrentUserProtectionError::Reason;

// The callers choose their message by the reason: a blob that will not open is not the same
// failure as a system without data protection.
TEST(CurrentUserProtection, OpensOnlyForTheSameUserAndTellsWhyNot) {
  auto pc = sim::SimulatedPc::in_memory();
  sim::SimulatedDataProtection dp(pc);
  // The embedded NUL in this six-byte secret checks that seal and open keep the full length rather
  // than stopping at a terminator.
  const std::string secret("tok\0en", 6);
  const std::string sealed = current_user_seal(&dp, secret);
  EXPECT_NE(sealed, secret);
  EXPECT_EQ(current_user_open(&dp, sealed), secret);
  const auto journal = pc->journal_entries();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["call"], "CryptProtectData");
  EXPECT_EQ(journal[1]["call"], "CryptUnprotectData");
  for (const auto& entry : journal) {
    EXPECT_EQ(entry["flags"], 1);
    EXPECT_EQ(entry["entropy"], false);
    EXPECT_EQ(entry["description"], false);
    EXPECT_EQ(entry["prompt"], false);
  }

  // Changing the simulated user name means the blob sealed above now belongs to a different user.
  pc->update([](Json& s) { s["system"]["user_name"] = "another"; });
  const struct {
    const char* name;
    std::function<void()> call;
    Reason reason;
  } cases[] = {
      {"another user's blob", [&] { current_user_open(&dp, sealed); }, Reason::kRefused},
      {"not a blob", [&] { current_user_open(&dp, "not sealed"); }, Reason::kRefused},
      {"no data protection, seal", [] { current_user_seal(nullptr, "x"); }, Reason::kUnavailable},
      {"no data protection, open", [] { current_user_open(nullptr, "x"); }, Reason::kUnavailable},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const CurrentUserProtectionError& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.name;
    }
  }
  // The check comes after both the successful and the failing calls, so every buffer handed out
  // must have been released.
  EXPECT_EQ(dp.live_buffers(), 0u);
}

}  // namespace
}  // namespace talvex::platform
