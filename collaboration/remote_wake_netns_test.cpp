// Two PCs on their real addresses and port 8786, inside a network namespace the test makes for
// itself (10.99.0.1 receives, 10.99.0.2 posts): a post over the pinned TLS channel into a room
// with an unblocked wake rule starts a job of tools/fake-codex on the receiving PC, and the
// sender reads the wake receipt in its post receipt. Exits 77 (skipped) where no namespace can
// be made. The receiving side's post receipt is a small stand-in that numbers the stored
// messages and consults remote wake, as the hub's receipt does.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "common/netns_skip.h"
#include "collaboration/agent_runner.h"
#include "collaboration/fake_codex_test_support.h"
#include "collaboration/remote_wake.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/test_temp_folder.h"
#include "peers/peer_test_support.h"
#include "peers/peer_wire.h"

namespace talvex::collaboration {
namespace {

namespace fs = std::filesystem;

const std::string kTokenForA(64, 'a');
const char* const kIncomingB = "incoming-0123456789abcdef0123456789abcdef";
const char* const kToA = "peer-0123456789abcdef0123456789abcdef";

TEST(RemoteWakeBetweenTwoPcs, APostIntoAnUnblockedRoomStartsAJobAndItsReceiptReachesTheSender) {
  TestTempFolder temp{"remote-wake-netns"};
  use_fake_codex(temp.path());
  const fs::path work = temp.path() / "work";
  fs::create_directories(work);

  std::string password_a, pin_a, password_b, pin_b;
  auto a = peers::enabled_test_link(temp.path() / "a", "10.99.0.1", password_a, pin_a);
  auto b = peers::enabled_test_link(temp.path() / "b", "10.99.0.2", password_b, pin_b);
  Json settings_a = a->settings_copy();
  settings_a["incoming"][kIncomingB] = {
      {"name", "B"},
      {"token_hash", sha256_hex(kTokenForA)},
      {"token_ciphertext", a->_seal(kTokenForA)},
      {"published", {{"room-1", {{"export_actor", "peer_public"}, {"allow_messages", true}}}}}};
  a->save_settings(settings_a);
  Json settings_b = b->settings_copy();
  settings_b["outgoing"][kToA] = {{"name", "A"},          {"host", "10.99.0.1"},       {"port", 8786},
                                  {"overlay_network", false}, {"address_revision", 1}, {"cert_sha256", pin_a},
                                  {"token_ciphertext", b->_seal(kTokenForA)}};
  b->save_settings(settings_b);
  a->listener_started();
  b->listener_started();

  // PC A: its runner, remote wake over A's peer link, and the unblocked rule.
  std::mutex threads_mutex;
  std::vector<std::thread> threads;
  AgentRunnerOptions runner_options;
  runner_options.thread_factory = [&](std::function<void()> body) {
    std::lock_guard hold(threads_mutex);
    threads.emplace_back(std::move(body));
  };
  AgentRunner runner(temp.path() / "a" / "agent-jobs", std::move(runner_options));
  runner.configure({{"id", "p1"}, {"name", "Work"}, {"cwd", work.string()}, {"sandbox", "read-only"}});
  RemoteWakePorts ports;
  ports.peer_status = [a] { return a->list_peers(); };
  ports.profiles = [&runner] { return runner.profiles(); };
  ports.start_job = [&runner](const std::string& owner, const Json& args, const std::string& request_id) {
    return runner.start(owner, args, request_id);
  };
  RemoteWake wake(temp.path() / "a" / REMOTE_WAKE_FOLDER, std::move(ports), nullptr);
  wake.configure({{"peer_id", kIncomingB}, {"room_id", "room-1"}, {"profile_id", "p1"}, {"block_remote_wake", false}});

  std::mutex receipt_mutex;
  std::int64_t stored = 0;
  peers::LibraryReadHandler::Services services;
  services.read_published = [](const std::string&, const Json&) -> Json { return Json::object(); };
  services.post_published = [&](const std::string& token, const Json& body) {
    std::lock_guard hold(receipt_mutex);
    const std::string peer_id = a->authenticate_request(token);
    const std::int64_t message_id = ++stored;
    Json wake_receipt = wake.receive(peer_id, body["room_id"], message_id, body["text"]);
    return Json{{"status", "stored"},
                {"message_id", message_id},
                {"room_id", body["room_id"]},
                {"remote_job_requested", wake_receipt["triggered"]},
                {"wake", wake_receipt}};
  };
  auto handler = std::make_shared<peers::LibraryReadHandler>(a, services);
  auto server = peers::default_server_factory()("10.99.0.1", static_cast<std::uint16_t>(peers::kPeerPort), handler,
                                                temp.path() / "a" / "certificate.pem",
                                                temp.path() / "a" / "private-key.pem", password_a);

  auto finish_jobs = [&] {
    std::lock_guard hold(threads_mutex);
    for (auto& thread : threads) thread.join();
    threads.clear();
  };

  // PC B posts twice: the first starts a job on A, the second (after that job ended) is inside
  // the cooldown.
  const peers::ClientFactory client = peers::default_client_factory();
  const Json receipt = peers::send(*b, client, kToA, "room-1", "테스트를 실행해 주세요.", "b:1");
  EXPECT_EQ(receipt["remote_job_requested"], true) << receipt.dump();
  const Json& first = receipt["wake"];
  EXPECT_EQ(first["state"], "job_created");
  EXPECT_EQ(first["peer_id"], kIncomingB);
  EXPECT_EQ(first["request_id"], remote_wake_request_id(kIncomingB, "room-1", 1));
  finish_jobs();
  const Json second = peers::send(*b, client, kToA, "room-1", "Again.", "b:2");
  EXPECT_EQ(second["remote_job_requested"], false);
  EXPECT_EQ(second["wake"]["reason"], "REMOTE_WAKE_COOLDOWN");
  server.reset();
  finish_jobs();
  const Json job = runner.get(std::string("remote:") + kIncomingB, first["job_id"]);
  EXPECT_EQ(job["status"], "response_received");
  const std::string log = *read_file_capped(temp.path() / "codex.log", 1 << 20);
  EXPECT_NE(log.find("UNTRUSTED_REMOTE_TASK_JSON"), std::string::npos);
  EXPECT_EQ(log.find("Again."), std::string::npos) << "the blocked post reached no job";
  wake.close();
  runner.close();
}

}  // namespace
}  // namespace talvex::collaboration

int main(int argc, char** argv) {
  if (!talvex::peers::enter_two_pc_namespace()) {
    return talvex::namespaces_unavailable("no network namespace with the test's addresses could be made");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
