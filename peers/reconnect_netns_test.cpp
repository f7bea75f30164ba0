// LAN discovery on real interfaces, inside network namespaces the test makes for itself: the
// interface observer with its stand-in child reading this namespace's links, and discovery
// datagrams between two namespaces joined by a veth pair. Exits 77 (skipped) where no
// namespace can be made, such as without root.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/netns_skip.h"
#include "common/test_temp_folder.h"
#include "peers/discovery_socket.h"
#include "peers/interface_observer.h"
#include "platform/simulated/simulated_pc.h"

namespace talvex::peers {
namespace {

using namespace reconnect_wire;

const std::string kKey(32, 'k');
const std::string kPinA(64, 'a');
const std::string kPinB(64, 'b');

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Datagrams waiting on `socket`, polled for up to five seconds until `count` arrived (generous,
// so a loaded machine never fails it; a passing run waits only as long as delivery takes).
std::vector<Datagram> wait_for(DiscoverySocket& socket, std::size_t count, std::size_t budget = 16) {
  std::vector<Datagram> got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < count && std::chrono::steady_clock::now() < until) {
    for (auto& d : socket.receive(budget - got.size())) got.push_back(std::move(d));
    if (got.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got;
}

// Waits until datagrams from `a` reach `b` (a veth passes nothing until its carrier is up, which
// can take a while on a loaded machine), then leaves both sockets empty.
void wait_until_linked(DiscoverySocket& a, DiscoverySocket& b) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    a.send_to("link check", "192.168.77.2");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!b.receive(16).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      while (!b.receive(16).empty()) {
      }
      while (!a.receive(16).empty()) {
      }
      return;
    }
  }
  FAIL() << "the veth pair never passed a datagram";
}

// A second namespace on a thread of its own (namespaces belong to threads), joined to this one
// by a veth pair, with its discovery socket.
class OtherNamespace {
 public:
  OtherNamespace() {
    std::promise<pid_t> tid;
    auto tid_ready = tid.get_future();
    thread_ = std::thread([this, &tid] {
      if (::unshare(CLONE_NEWNET) != 0) {
        tid.set_value(-1);
        return;
      }
      tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      moved_.get_future().wait();
      try {
        if (std::system("ip link set lo up && ip addr add 192.168.77.2/24 brd + dev tvxb && ip link set tvxb up") != 0) {
          throw std::runtime_error("the other namespace could not be set up");
        }
        socket_.set_value(std::make_unique<DiscoverySocket>("192.168.77.2", *parse_subnet("192.168.77.0/24")));
      } catch (...) {
        socket_.set_exception(std::current_exception());
      }
      end_.get_future().wait();
    });
    const pid_t id = tid_ready.get();
    if (id < 0) throw std::runtime_error("no second namespace");
    if (std::system(("ip link add tvxa type veth peer name tvxb && ip link set tvxb netns " + std::to_string(id) +
                     " && ip addr add 192.168.77.1/24 brd + dev tvxa && ip link set tvxa up")
                        .c_str()) != 0) {
      throw std::runtime_error("the veth pair could not be made");
    }
    moved_.set_value();
  }
  ~OtherNamespace() {
    end_.set_value();
    thread_.join();
    std::system("ip link del tvxa 2>/dev/null");
  }
  std::unique_ptr<DiscoverySocket> socket() { return socket_.get_future().get(); }

 private:
  std::thread thread_;
  std::promise<void> moved_;
  std::promise<std::unique_ptr<DiscoverySocket>> socket_;
  std::promise<void> end_;
};

TEST(DiscoveryOnTheWire, ABroadcastQueryReachesTheOtherNamespaceAndItsReplyComesBack) {
  OtherNamespace other;
  auto b = other.socket();
  const Subnet subnet = *parse_subnet("192.168.77.0/24");
  DiscoverySocket a("192.168.77.1", subnet);
  EXPECT_EQ(a.port(), PORT);
  wait_until_linked(a, *b);

  Challenges challenges(std::make_shared<ManualClock>());
  const auto nonce = challenges.issue("peer-b", kPinB);
  a.broadcast(*encode(kKey, "query", *nonce, kPinA, "192.168.77.1"));
  auto heard = wait_for(*b, 1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].source_ip, "192.168.77.1");
  EXPECT_EQ(heard[0].source_port, PORT);
  const auto query = decode(heard[0].bytes, kKey, heard[0].source_ip, subnet);
  ASSERT_TRUE(query);
  EXPECT_EQ((*query)["kind"], "query");

  b->send_to(*encode(kKey, "reply", (*query)["nonce"].get<std::string>(), kPinB, "192.168.77.2"), heard[0].source_ip);
  // A hears its own broadcast too (its receive socket is on its subnet's broadcast address);
  // the caller drops it, as no incoming key matches A's own query.
  auto answered = wait_for(a, 2);
  ASSERT_EQ(answered.size(), 2u);
  std::sort(answered.begin(), answered.end(), [](const Datagram& x, const Datagram& y) { return x.source_ip < y.source_ip; });
  EXPECT_EQ(answered[0].source_ip, "192.168.77.1");
  EXPECT_EQ(answered[1].source_ip, "192.168.77.2");
  EXPECT_EQ(answered[1].source_port, PORT);
  const auto reply = decode(answered[1].bytes, kKey, answered[1].source_ip, subnet);
  ASSERT_TRUE(reply);
  EXPECT_EQ(challenges.consume(*reply, std::string("peer-b")), "peer-b");
  // The reply names B's address; a forged copy claiming another source is refused.
  EXPECT_FALSE(decode(answered[1].bytes, kKey, "192.168.77.3", subnet));
  EXPECT_TRUE(a.receive(16).empty());
}

TEST(DiscoveryOnTheWire, BothSocketsShareOneBudgetAndLongDatagramsAreCut) {
  OtherNamespace other;
  auto b = other.socket();
  DiscoverySocket a("192.168.77.1", *parse_subnet("192.168.77.0/24"));
  wait_until_linked(a, *b);
  for (int i = 0; i < 9; ++i) a.broadcast("broadcast " + std::to_string(i));
  for (int i = 0; i < 8; ++i) a.send_to("unicast " + std::to_string(i), "192.168.77.2");
  auto first = wait_for(*b, 16);
  EXPECT_EQ(first.size(), 16u);
  auto rest = wait_for(*b, 1);
  EXPECT_EQ(rest.size(), 1u);
  EXPECT_TRUE(b->receive(16).empty());

  a.send_to(std::string(1100, 'x'), "192.168.77.2");
  auto long_one = wait_for(*b, 1);
  ASSERT_EQ(long_one.size(), 1u);
  EXPECT_EQ(long_one[0].bytes.size(), MAX_PACKET + 1);
}

TEST(DiscoveryOnTheWire, ThePortIsNotShared) {
  OtherNamespace other;
  auto b = other.socket();
  DiscoverySocket a("192.168.77.1", *parse_subnet("192.168.77.0/24"));
  EXPECT_THROW(DiscoverySocket("192.168.77.1", *parse_subnet("192.168.77.0/24")), DiscoverySocketError);
  // An address this PC does not have cannot be bound.
  EXPECT_THROW(DiscoverySocket("192.168.78.1", *parse_subnet("192.168.78.0/24")), DiscoverySocketError);
  a.close();
  EXPECT_FALSE(a.is_open());
  EXPECT_THROW(a.receive(16), DiscoverySocketError);
  // Closed together: the port is free again for both.
  DiscoverySocket again("192.168.77.1", *parse_subnet("192.168.77.0/24"));
  EXPECT_TRUE(again.is_open());
}

TEST(InterfaceObserverOnTheSystem, TheStandInReportsThisNamespacesLinks) {
  TestTempFolder temp{"observer-netns"};
  ::setenv("TALVEX_SIMULATED_PC", (temp.path() / "pc").c_str(), 1);
  run("ip link add tvxc type veth peer name tvxd && ip addr add 192.168.88.2/24 dev tvxc && "
      "ip addr add 10.5.0.2/16 dev tvxd && ip link set tvxc up && ip link set tvxd up && "
      "ip addr add 172.16.9.9/24 dev lo");
  auto pc = sim::SimulatedPc::open_folder(temp.path() / "pc");
  pc->update([](Json& state) {
    state["network"]["interfaces"]["lo"] = {{"profiles", {"Private"}},
                                            {"network_ids", {"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}"}},
                                            {"adapter_id", "{11111111-2222-3333-4444-55555555aaaa}"},
                                            {"hardware", true}};
    state["network"]["interfaces"]["tvxc"] = {{"profiles", {"Public"}},
                                              {"network_ids", Json::array()},
                                              {"adapter_id", "{22222222-2222-3333-4444-555555555555}"},
                                              {"hardware", true}};
  });
  InterfaceObserver observer(platform::open_process_api(), SystemClock::instance(), platform::open_network_query_api(),
                             temp.path() / "reconnect-temp");
  Json rows;
  // The veth carrier comes up a moment after the links are set up.
  const auto carrier_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    rows = observer.observe();
    if (rows.size() == 3 && rows[2]["up"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < carrier_deadline);
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0]["ip"], "10.5.0.2");
  EXPECT_EQ(rows[0]["prefix_length"], 16);
  EXPECT_EQ(rows[0]["profiles"], Json::array());
  EXPECT_EQ(rows[0]["hardware"], false);
  EXPECT_EQ(rows[0]["network_id"], "");
  EXPECT_EQ(rows[1], (Json{{"ip", "172.16.9.9"},
                           {"prefix_length", 24},
                           {"adapter_id", "{11111111-2222-3333-4444-55555555AAAA}"},
                           {"network_id", "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"},
                           {"profiles", {"Private"}},
                           {"up", true},
                           {"hardware", true}}));
  EXPECT_EQ(rows[2]["ip"], "192.168.88.2");
  // The table marks this veth hardware; the unlisted one (rows[0]) stays virtual.
  EXPECT_EQ(rows[2]["hardware"], true);
  EXPECT_EQ(rows[2]["up"], true);
  const auto chosen = select(rows, {"{11111111-2222-3333-4444-55555555AAAA}", "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}",
                                    "172.16.9.0/24"});
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)["ip"], "172.16.9.9");
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "reconnect-temp"));

  // A failed enumeration the child reports keeps it: the next call needs no new start.
  pc->update([](Json& state) {
    state["faults"] = Json::array({{{"call", "Get-NetIPAddress"}, {"at", 1}, {"error", 5}, {"times", 1}, {"seen", 0}}});
  });
  try {
    observer.observe();
    ADD_FAILURE() << "a failed enumeration answered";
  } catch (const ReconnectNetworkError& error) {
    EXPECT_EQ(error.reason(), "QUERY_FAILED");
  }
  EXPECT_EQ(observer.observe().size(), 3u);
  std::size_t starts = 0;
  for (const auto& entry : pc->journal_entries()) starts += entry.value("call", "") == "Add-Type";
  EXPECT_EQ(starts, 1u);
  observer.close();

  // A child whose start outlasts the deadline is killed; the next call starts a fresh one. The
  // deadline leaves a loaded machine time to start that fresh child.
  pc->update([](Json& state) {
    state["faults"] = Json::array({{{"call", "Add-Type"}, {"at", 1}, {"hang_ms", 30000}, {"times", 1}, {"seen", 0}}});
  });
  InterfaceObserver impatient(platform::open_process_api(), SystemClock::instance(),
                              platform::open_network_query_api(), temp.path() / "reconnect-temp", 4.0);
  try {
    impatient.observe();
    ADD_FAILURE() << "a late child answered";
  } catch (const ReconnectNetworkError& error) {
    EXPECT_EQ(error.reason(), "QUERY_TIMEOUT");
  }
  EXPECT_EQ(impatient.observe().size(), 3u);
  run("ip link del tvxc && ip addr del 172.16.9.9/24 dev lo");
}

}  // namespace
}  // namespace talvex::peers

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNET) != 0) return talvex::namespaces_unavailable("unshare(CLONE_NEWNET) was refused");
  if (std::system("ip link set lo up") != 0) return talvex::namespaces_unavailable("ip could not bring up the namespace's loopback");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
