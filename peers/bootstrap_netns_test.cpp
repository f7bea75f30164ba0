// The bootstrap between real private addresses on port 8786, with the default transport
// (no rerouting, no stand-in source address), inside a network namespace the test makes
// for itself. Exits 77 (skipped) where no namespace can be made, such as without root.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>

#include "common/netns_skip.h"
#include "peers/bootstrap_test_support.h"
#include "peers/peer_bootstrap.h"
#include "peers/peer_test_support.h"

namespace talvex::peers {
namespace {

TEST(BootstrapOnTheNetwork, JoiningPcObtainsTheCodeFromTheNumber) {
  BootstrapListener inviting(kInvitingHost, static_cast<std::uint16_t>(kPeerPort));
  const std::string number = inviting.begin("TVX1-over_the-network");
  EXPECT_EQ(number.substr(0, 8), "0A630001");
  EXPECT_EQ(bootstrap_exchange(number, false),
            (Json{{"invitation_code", "TVX1-over_the-network"},
                  {"server_host", kInvitingHost},
                  {"server_tls_sha256", inviting.pin}}));
  EXPECT_EQ(inviting.server->status()["state"], "consumed");

  // A private address where nothing listens: the connection fails within the time-out.
  const std::string silent = format_connection_number("10.99.0.2", "12345678");
  expect_code([&] { bootstrap_exchange(silent, false); }, "PEER_BOOTSTRAP_FAILED");
}

}  // namespace
}  // namespace talvex::peers

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNET) != 0) return talvex::namespaces_unavailable("unshare(CLONE_NEWNET) was refused");
  if (std::system("ip link set lo up && ip addr add 10.99.0.1/32 dev lo && ip addr add 10.99.0.2/32 dev lo") != 0) {
    return talvex::namespaces_unavailable("the namespace's addresses could not be set up with ip");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
