// Two PCs pair through the real listener on their own addresses and port 8786, inside a
// network namespace the test makes for itself (10.99.0.1 invites, 10.99.0.2 joins; the local
// route to 10.99.0.1 takes 10.99.0.2 as its source, so A sees B's address as it would on a
// LAN). Exits 77 (skipped) where no namespace can be made, such as without root.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>

#include "common/netns_skip.h"
#include "common/clock.h"
#include "common/test_temp_folder.h"
#include "peers/peer_pairing.h"
#include "peers/peer_test_support.h"
#include "peers/peer_wire.h"

namespace talvex::peers {
namespace {

std::shared_ptr<PeerLink> running_link(const std::filesystem::path& folder, const std::string& bind_ip,
                                       std::string& password) {
  PeerLinkOptions options;
  options.seal = [](std::string_view b) { return std::string(b); };
  options.unseal = [](std::string_view b) { return std::string(b); };
  return running_test_link(folder, bind_ip, options, &password);
}

TEST(PeerPairingOnTheNetwork, InvitationRequestApprovalAndAcknowledgementOverPort8786) {
  TestTempFolder temp{"peer-pairing-netns"};
  std::string password_a, password_b;
  auto a = running_link(temp.path() / "a", "10.99.0.1", password_a);
  auto b = running_link(temp.path() / "b", "10.99.0.2", password_b);
  auto handler = std::make_shared<LibraryReadHandler>(a, LibraryReadHandler::Services{});
  auto server = default_server_factory()("10.99.0.1", static_cast<std::uint16_t>(kPeerPort), handler,
                                         temp.path() / "a" / "certificate.pem", temp.path() / "a" / "private-key.pem",
                                         password_a);
  auto inviting = PeerPairing::attach(a);
  auto joining = PeerPairing::attach(b);

  const Json offer{{{"room_id", "news"}, {"allow_messages", false}}};
  const Json begun = inviting->begin("Office", offer);
  Json row = joining->request(begun["invitation_code"], "Laptop");
  ASSERT_EQ(row["state"], "pending");
  EXPECT_EQ(inviting->status()["invitations"][0]["remote_host"], "10.99.0.2");
  EXPECT_EQ(joining->poll(row["request_id"])["state"], "pending");
  inviting->approve(begun["invitation_id"]);
  row = joining->poll(row["request_id"]);
  EXPECT_EQ(row["state"], "complete");
  EXPECT_EQ(row["remote_publications"], offer);
  EXPECT_EQ(inviting->status()["invitations"][0]["state"], "complete");
  EXPECT_EQ(a->list_peers()["incoming"][0]["name"], "Laptop");
  EXPECT_EQ(b->list_peers()["outgoing"][0]["name"], "Office");

  // Once the first is gone a new one attaches, with no records of its own. The server is closed
  // first: a request thread finishing the acknowledgement may still hold the first one.
  server->close();
  inviting.reset();
  const Json again = PeerPairing::attach(a)->status();
  EXPECT_TRUE(again["invitations"].empty());
}

}  // namespace
}  // namespace talvex::peers

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNET) != 0) return talvex::namespaces_unavailable("unshare(CLONE_NEWNET) was refused");
  if (std::system("ip link set lo up && ip addr add 10.99.0.1/32 dev lo && ip addr add 10.99.0.2/32 dev lo && "
                  "ip route replace local 10.99.0.1 dev lo table local proto kernel scope host src 10.99.0.2") != 0) {
    return talvex::namespaces_unavailable("the namespace's addresses could not be set up with ip");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
