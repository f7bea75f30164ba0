/*
 * Exercises PeerConnectService over fake pairing, bootstrap and sync objects, a manual clock, and
 * host callbacks whose answers come from Rig fields that each test sets. Tests run the
 * coordinator's operations, then edit the fake pairing rows directly to stand in for the other PC:
 * they mark a row complete, give it an outgoing peer id and set the rooms it offers. They then
 * call tick or poll so the coordinator creates subscriptions, and inspect the recorded configure
 * calls and the sync_setup shown in status rows. Secrets are checked by searching dumped replies
 * for the code strings. One test blocks the candidate query on a held mutex to show that status
 * and the operations do not wait on it.
 */
#include "peers/peer_connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "peers/peer_connect_fakes.h"
#include "peers/peer_network.h"

namespace talvex::peers {
namespace {

// Builds a publications list in the shape pairing checks: each id with allow_messages false, in
// the given order.
Json rooms(std::initializer_list<const char*> ids) {
  Json out = Json::array();
  for (const char* id : ids) out.push_back({{"room_id", id}, {"allow_messages", false}});
  return out;
}

// The coordinator over the fakes, with a set of active agents and a listener the test sets.
struct Rig {
  // The callbacks capture this and read listening, overlay, agents and candidate_failure on every
  // call, so a test changes host answers by setting those fields, and the Rig is used in place.
  Rig() {
    ConnectHost host;
    host.identity = [this] {
      return Json{{"host", "192.168.50.10"}, {"port", 8786}, {"cert_sha256", "pin"}, {"overlay_network", overlay}};
    };
    host.peer_status = [this] {
      return Json{{"listening", listening}, {"overlay_network", overlay}, {"startup_retry", nullptr},
                  {"network_recovery", nullptr}};
    };
    // An id missing from agents raises invalid_agent, so erasing an agent revokes it as a reader.
    host.check_agents = [this](const std::vector<std::string>& ids) {
      for (const std::string& id : ids) {
        if (!agents.contains(id)) {
          throw CodedError("invalid_agent", "The agent does not exist or has been revoked.", 404);
        }
      }
    };
    host.check_publishable = [](const Json& room_id) {
      if (room_id == "private") throw CodedError("ROOM_NOT_PUBLISHABLE", "No.", 409);
    };
    // queries counts every candidate query for the refresh tests; a stored failure reason is
    // thrown as a PeerNetworkError.
    host.candidates = [this](bool overlay_flag) {
      ++queries;
      if (candidate_failure) throw PeerNetworkError(*candidate_failure, nullptr);
      return Json::array({overlay_flag ? "100.64.0.5" : "192.168.50.10"});
    };
    host.clock = clock;
    service = std::make_unique<PeerConnectService>(pairing, bootstrap, sync, std::move(host));
  }

  // An invitation begun, approved with `readers` and completed with the other PC's `offer`.
  std::string completed_invitation(const Json& readers, const Json& offer) {
    // The invitation begins with no readers; approve's readers replace that plan, so the plan
    // holds exactly `readers` plus user.
    const std::string id = service->begin("A", rooms({"room-a"}), Json::array())["invitation_id"];
    service->approve(id, rooms({"room-a"}), readers);
    // Edits the stored row so the next tick sees a complete pairing with a peer to subscribe to
    // and the rooms it offered.
    Json& row = pairing->row(id);
    row["state"] = "complete";
    row["outgoing_peer_id"] = "peer-b";
    row["remote_publications"] = offer;
    return id;
  }

  // Reads through service->status, so the row carries the coordinator's allowed_readers,
  // reader_plan_saved and sync_setup; null when no row has the key.
  Json row_of(const std::string& key) {
    Json status = service->status();
    for (const char* side : {"invitations", "requests"}) {
      for (const Json& row : status[side]) {
        if (plan_key(row) == key) return row;
      }
    }
    return nullptr;
  }

  std::shared_ptr<FakePairing> pairing = std::make_shared<FakePairing>();
  std::shared_ptr<FakeBootstrap> bootstrap = std::make_shared<FakeBootstrap>();
  std::shared_ptr<FakeSync> sync = std::make_shared<FakeSync>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::set<std::string> agents{"agent-a", "agent-b"};
  bool listening = true;
  bool overlay = false;
  int queries = 0;
  std::optional<std::string> candidate_failure;
  std::unique_ptr<PeerConnectService> service;
};

// Each TEST_F gets its own Rig, so fakes, agents and the clock start fresh.
class Coordinator : public ::testing::Test, public Rig {};

// An empty message or a zero status skips that check; an exception that is not a CodedError
// propagates and fails the test.
template <typename F>
void expect_refusal(F&& call, const std::string& code, const std::string& message = "", int status = 0) {
  try {
    call();
    ADD_FAILURE() << "no refusal, expected " << code;
  } catch (const CodedError& error) {
    EXPECT_EQ(error.code(), code);
    if (!message.empty()) {
      EXPECT_EQ(error.message(), message);
    }
    if (status) {
      EXPECT_EQ(error.status(), status);
    }
  }
}

TEST_F(Coordinator, BeginShowsTheNumberOnceAndNeverTheInvitationCode) {
  // Unsorted readers with a duplicate come back sorted, deduplicated and with user appended:
  // agent-a, agent-b, user.
  Json row = service->begin("A", rooms({"room-a"}), Json::array({"agent-b", "agent-a", "agent-a"}));
  EXPECT_EQ(row["connection_number"], "C0A8320A-1234-5678");
  EXPECT_EQ(row["shown_once"], true);
  EXPECT_FALSE(row.contains("invitation_code"));
  EXPECT_EQ(row["allowed_readers"], Json::array({"agent-a", "agent-b", "user"}));
  EXPECT_EQ(row["reader_plan_saved"], true);
  EXPECT_EQ(row["sync_setup"], Json({{"state", "waiting"}, {"rooms", Json::array()}}));
  // Bootstrap receives the code from pairing's begin, plus the host and cert_sha256 from the
  // listener identity.
  EXPECT_EQ(bootstrap->begun, Json({{"code", "secret-code"}, {"host", "192.168.50.10"}, {"pin", "pin"}}));
  EXPECT_EQ(service->status().dump().find("secret-code"), std::string::npos);
}

TEST_F(Coordinator, OnlyOneOpenInvitationAtATime) {
  struct Case {
    const char* state;
    bool refused;
  };
  // Waiting, pending and approved rows block a second begin; every finished state lets it through.
  for (const Case& c : std::vector<Case>{{"waiting", true},
                                         {"pending", true},
                                         {"approved", true},
                                         {"complete", false},
                                         {"expired", false},
                                         {"cancelled", false},
                                         {"declined", false},
                                         {"incomplete", false}}) {
    SCOPED_TRACE(c.state);
    const std::string id = service->begin("A", Json::array(), Json::array())["invitation_id"];
    pairing->row(id)["state"] = c.state;
    if (c.refused) {
      expect_refusal([&] { service->begin("A", Json::array(), Json::array()); }, "PEER_INVITATION_ACTIVE",
                     "Finish or cancel the current invitation first.", 409);
      // The blocking row is cancelled so the following begin can succeed.
      service->cancel(id);
    }
    EXPECT_NO_THROW(service->begin("A", Json::array(), Json::array()));
    // Leave nothing open for the next case.
    service->cancel(pairing->invitations.back()["invitation_id"]);
  }
  // A forgotten row (600 s past its deadline) no longer blocks either.
  service->begin("A", Json::array(), Json::array());
  // Emptying the table stands for pairing forgetting the row, so nothing open remains.
  pairing->invitations = Json::array();
  EXPECT_NO_THROW(service->begin("A", Json::array(), Json::array()));
}

TEST_F(Coordinator, FailingBootstrapDeclinesTheInvitationItMade) {
  // When bootstrap fails, the invitation pairing already created is cancelled, which the fake
  // records as declined, before the error propagates.
  bootstrap->begin_failure.emplace("PEER_BOOTSTRAP_INVALID", "The pairing data is invalid.", 400);
  expect_refusal([&] { service->begin("A", rooms({"room-a"}), Json::array()); }, "PEER_BOOTSTRAP_INVALID",
                 "The pairing data is invalid.");
  ASSERT_EQ(pairing->invitations.size(), 1u);
  EXPECT_EQ(pairing->invitations[0]["state"], "declined");
  bootstrap->begin_failure.reset();
  EXPECT_NO_THROW(service->begin("A", rooms({"room-a"}), Json::array()));
}

TEST_F(Coordinator, ReadersAndPublicationsAreCheckedBeforeAnythingStarts) {
  Json many = Json::array();
  // 100 readers, one more than kMaxPlanAgents.
  for (int i = 0; i < 100; ++i) many.push_back("agent-" + std::to_string(i));
  struct Case {
    Json publications;
    Json readers;
    std::string code;
  };
  // Cases: readers given as a string, a non-string reader, too many readers, an unknown agent, an
  // unpublishable room, and publications that are not an array.
  for (const Case& c : std::vector<Case>{
           {Json::array(), "agent-a", "PEER_READERS_INVALID"},
           {Json::array(), Json::array({1}), "PEER_READERS_INVALID"},
           {Json::array(), many, "PEER_READERS_INVALID"},
           {Json::array(), Json::array({"agent-gone"}), "invalid_agent"},
           {rooms({"private"}), Json::array(), "ROOM_NOT_PUBLISHABLE"},
           {"rooms", Json::array(), "PEER_PAIRING_INVALID"},
       }) {
    SCOPED_TRACE(c.readers.dump() + c.publications.dump());
    expect_refusal([&] { service->begin("A", c.publications, c.readers); }, c.code);
    expect_refusal([&] { service->request("C0A8320A-1234-5678", "B", c.publications, c.readers); }, c.code);
    // All three entry points refuse with the same code.
    expect_refusal([&] { service->approve("inv-1", c.publications, c.readers); }, c.code);
  }
  // No recorded pairing call, so every check ran before pairing or bootstrap were touched.
  EXPECT_TRUE(pairing->calls.empty());
  try {
    service->begin("A", Json::array(), Json::array());
  } catch (const CodedError& error) {
    FAIL() << error.code();
  }
}

TEST_F(Coordinator, NinetyNineAgentsAndTheUserReadEveryOfferedRoom) {
  Json readers = Json::array();
  // 99 agents, the most a plan accepts; with user this makes 100 readers.
  for (int i = 0; i < 99; ++i) {
    readers.push_back("agent-" + std::to_string(100 + i));
    agents.insert("agent-" + std::to_string(100 + i));
  }
  const std::string id = completed_invitation(readers, rooms({"room-x", "room-y"}));
  // One configure call per offered room, in the order offered.
  service->tick();
  ASSERT_EQ(sync->calls.size(), 2u);
  for (const Json& call : sync->calls) {
    EXPECT_EQ(call["peer_id"], "peer-b");
    EXPECT_EQ(call["actor"], "user");
    EXPECT_EQ(call["enabled"], true);
    EXPECT_EQ(call["interval_seconds"], 15);
    EXPECT_EQ(call["allowed_readers"].size(), 100u);
    // agent-100 through agent-198 sort before user, so user comes last.
    EXPECT_EQ(call["allowed_readers"].back(), "user");
  }
  EXPECT_EQ(sync->calls[0]["room_id"], "room-x");
  EXPECT_EQ(sync->calls[1]["room_id"], "room-y");
  const Json row = row_of(id);
  EXPECT_EQ(row["sync_setup"], Json({{"state", "ready"},
                                     {"rooms", Json::array({{{"room_id", "room-x"}, {"state", "configured"}},
                                                            {{"room_id", "room-y"}, {"state", "configured"}}})}}));
  // A plan leaves "waiting" once.
  service->tick();
  EXPECT_EQ(sync->calls.size(), 2u);
}

TEST_F(Coordinator, SetupOutcomesAreRecordedPerRoomAndNeverRaised) {
  struct Case {
    const char* name;
    Json offer;
    std::function<void(Rig&)> arrange;
    Json rooms;
    const char* state;
    std::size_t configure_calls;
  };
  // A revoked reader fails every room with invalid_agent before sync is called; no offered rooms
  // gives none; a per-room refusal keeps its code while other rooms configure; an exception
  // without a code maps to PEER_SYNC_SETUP_FAILED. Any failed room makes the state partial.
  const std::vector<Case> cases = {
      {"reader revoked before completion", rooms({"room-x", "room-y"}),
       [](Rig& t) { t.agents.erase("agent-a"); },
       Json::array({{{"room_id", "room-x"}, {"state", "failed"}, {"error_code", "invalid_agent"}},
                    {{"room_id", "room-y"}, {"state", "failed"}, {"error_code", "invalid_agent"}}}),
       "partial", 0},
      {"no rooms offered", Json::array(), [](Rig&) {}, Json::array(), "none", 0},
      {"one room refused by sync", rooms({"room-x", "room-y"}), [](Rig& t) { t.sync->failing_rooms = {"room-y"}; },
       Json::array({{{"room_id", "room-x"}, {"state", "configured"}},
                    {{"room_id", "room-y"}, {"state", "failed"}, {"error_code", "PEER_SYNC_ROOM_INVALID"}}}),
       "partial", 2},
      {"a failure without a code", rooms({"room-x"}),
       [](Rig& t) {
         t.sync->failing_rooms = {"room-x"};
         t.sync->uncoded = true;
       },
       Json::array({{{"room_id", "room-x"}, {"state", "failed"}, {"error_code", "PEER_SYNC_SETUP_FAILED"}}}),
       "partial", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    const std::string id = t.completed_invitation(Json::array({"agent-a"}), c.offer);
    // Arrange runs after approval, so a revoked agent had passed the checks when the plan was
    // saved.
    c.arrange(t);
    EXPECT_NO_THROW(t.service->tick());
    EXPECT_EQ(t.row_of(id)["sync_setup"], Json({{"state", c.state}, {"rooms", c.rooms}}));
    EXPECT_EQ(t.sync->calls.size(), c.configure_calls);
  }
}

TEST_F(Coordinator, RequestHandsTheReceivedCodeToPairingOnly) {
  // The connection number goes to bootstrap's exchange; the code it returns goes to
  // pairing.request and appears in no reply.
  const Json row = service->request("C0A8320A-1234-5678", "B", rooms({"room-b"}), Json::array({"agent-b"}));
  EXPECT_EQ(pairing->last_request_code, "received-code");
  EXPECT_EQ(row["allowed_readers"], Json::array({"agent-b", "user"}));
  EXPECT_EQ(row["sync_setup"]["state"], "waiting");
  EXPECT_EQ(row.dump().find("received-code"), std::string::npos);
  EXPECT_EQ(service->status().dump().find("received-code"), std::string::npos);
}

TEST_F(Coordinator, RequestStoredBeforeItsFirstExchangeFailedKeepsItsPlanAndPollCompletesIt) {
  pairing->fail_request = true;
  // The row is stored and then the call fails, yet its plan is saved because pairing holds the
  // row.
  pairing->store_before_failing = true;
  expect_refusal([&] { service->request("C0A8320A-1234-5678", "B", Json::array(), Json::array({"agent-a"})); },
                 "PEER_PAIRING_UNREACHABLE");
  ASSERT_EQ(pairing->requests.size(), 1u);
  const std::string id = pairing->requests[0]["request_id"];
  EXPECT_EQ(row_of(id)["reader_plan_saved"], true);
  // With a peer id set, the row that the fake's poll completes can be configured.
  pairing->row(id)["outgoing_peer_id"] = "peer-a";

  // poll runs tick at once: the answer already shows the subscriptions.
  const Json polled = service->poll(id);
  EXPECT_EQ(polled["state"], "complete");
  EXPECT_EQ(polled["sync_setup"],
            Json({{"state", "ready"}, {"rooms", Json::array({{{"room_id", "room-a"}, {"state", "configured"}}})}}));
  ASSERT_EQ(sync->calls.size(), 1u);
  EXPECT_EQ(sync->calls[0], Json({{"peer_id", "peer-a"}, {"room_id", "room-a"}, {"actor", "user"},
                                  {"allowed_readers", {"agent-a", "user"}}, {"enabled", true},
                                  {"interval_seconds", 15}}));
}

TEST_F(Coordinator, RequestThatNeverReachedPairingSavesNoPlan) {
  // The exchange fails before pairing is called. The second request reaches pairing, which stores
  // nothing, so no row and no plan remain; only that second request is recorded.
  bootstrap->exchange_failure.emplace("PEER_BOOTSTRAP_FAILED", "The pairing exchange could not be verified.", 502);
  expect_refusal([&] { service->request("C0A8320A-1234-5679", "B", Json::array(), Json::array()); },
                 "PEER_BOOTSTRAP_FAILED", "The pairing exchange could not be verified.");
  bootstrap->exchange_failure.reset();
  pairing->fail_request = true;  // refused before anything was stored
  expect_refusal([&] { service->request("C0A8320A-1234-5678", "B", Json::array(), Json::array()); },
                 "PEER_PAIRING_UNREACHABLE");
  EXPECT_TRUE(pairing->requests.empty());
  EXPECT_EQ(std::count(pairing->calls.begin(), pairing->calls.end(), "request"), 1);
}

TEST_F(Coordinator, ApprovingAgainAfterCompletionConfiguresAgain) {
  const std::string id = completed_invitation(Json::array({"agent-a"}), rooms({"room-x"}));
  service->tick();
  ASSERT_EQ(sync->calls.size(), 1u);
  // Approving a ready row resets its plan to waiting with the new readers, so the next tick
  // configures its rooms again.
  const Json again = service->approve(id, rooms({"room-a"}), Json::array({"agent-b"}));
  EXPECT_EQ(again["sync_setup"]["state"], "waiting");
  EXPECT_EQ(again["allowed_readers"], Json::array({"agent-b", "user"}));
  service->tick();
  ASSERT_EQ(sync->calls.size(), 2u);
  EXPECT_EQ(sync->calls[1]["allowed_readers"], Json::array({"agent-b", "user"}));
  EXPECT_EQ(sync->calls[1]["interval_seconds"], 15);
  EXPECT_EQ(sync->calls[1]["enabled"], true);
  EXPECT_EQ(row_of(id)["sync_setup"]["state"], "ready");
}

TEST_F(Coordinator, PlansGoWithTheirRowsAndRowsWithoutOneNeedReaders) {
  const std::string id = service->begin("A", Json::array(), Json::array())["invitation_id"];
  // A row inserted behind the coordinator's back has no plan: no readers, and its setup needs
  // readers.
  pairing->requests.push_back({{"invitation_id", "inv-other"}, {"request_id", "req-foreign"}, {"state", "pending"}});
  const Json foreign = row_of("req-foreign");
  EXPECT_EQ(foreign["reader_plan_saved"], false);
  EXPECT_EQ(foreign["allowed_readers"], Json::array());
  EXPECT_EQ(foreign["sync_setup"], Json({{"state", "needs_readers"}, {"rooms", Json::array()}}));
  // The cancelled row keeps its plan until pairing forgets it.
  service->cancel(id);
  // Cancelling the row begun through the service also cancels the bootstrap once.
  EXPECT_EQ(bootstrap->cancels, 1);
  EXPECT_EQ(row_of(id)["reader_plan_saved"], true);
  // A copy is kept; ticking while the table is empty drops the plan, so restoring the row shows it
  // without one.
  Json kept = pairing->row(id);
  pairing->invitations = Json::array();
  service->tick();
  pairing->invitations.push_back(kept);
  EXPECT_EQ(row_of(id)["reader_plan_saved"], false);
}

TEST_F(Coordinator, CancellingAnotherRowLeavesTheBootstrapInvitation) {
  service->begin("A", Json::array(), Json::array());
  service->request("C0A8320A-1234-5678", "B", Json::array(), Json::array());
  // The request is not the bootstrap's invitation, so the bootstrap is not cancelled.
  service->cancel(pairing->requests[0]["request_id"]);
  EXPECT_EQ(bootstrap->cancels, 0);
}

TEST_F(Coordinator, StatusCombinesPairingLinkBootstrapAndCandidates) {
  // With no listener, network_ready is false, setup is required and the addresses come from the
  // private-address query.
  listening = false;
  service->begin("A", Json::array(), Json::array({"agent-a"}));
  const Json status = service->status();
  EXPECT_EQ(status["listening"], false);
  EXPECT_EQ(status["network_ready"], false);
  EXPECT_EQ(status["setup_required"], true);
  EXPECT_EQ(status["bootstrap"], bootstrap->status());
  EXPECT_EQ(status["local_private_addresses"], Json::array({"192.168.50.10"}));
  EXPECT_TRUE(status["network_candidates_error"].is_null());
  EXPECT_EQ(status["invitations"][0]["allowed_readers"], Json::array({"agent-a", "user"}));
  // Both keys are copied from peer_status even when null.
  EXPECT_TRUE(status.contains("startup_retry") && status.contains("network_recovery"));
}

TEST_F(Coordinator, CandidatesRefreshAtMostEveryTenSecondsWhileNotListening) {
  listening = false;
  // The first status queries; 9.9 s later the cache is used, and at exactly 10 s it is asked
  // again.
  service->status();
  EXPECT_EQ(queries, 1);
  clock->advance(9.9);
  service->status();
  EXPECT_EQ(queries, 1);
  clock->advance(0.1);
  candidate_failure = "NO_PRIVATE_ADDRESS";
  Json status = service->status();
  EXPECT_EQ(queries, 2);
  // A failed query empties the addresses and reports the reason.
  EXPECT_EQ(status["local_private_addresses"], Json::array());
  EXPECT_EQ(status["network_candidates_error"], "NO_PRIVATE_ADDRESS");
  candidate_failure = "";
  clock->advance(10);
  EXPECT_EQ(service->status()["network_candidates_error"], "QUERY_FAILED");

  // While listening the cached result stays until the overlay flag changes.
  listening = true;
  candidate_failure.reset();
  clock->advance(1000);
  service->status();
  EXPECT_EQ(queries, 3);
  overlay = true;
  EXPECT_EQ(service->status()["local_private_addresses"], Json::array({"100.64.0.5"}));
  EXPECT_EQ(queries, 4);
  service->status();
  EXPECT_EQ(queries, 4);
}

TEST_F(Coordinator, OneCandidateQueryAtATimeWithNoLockHeld) {
  // The query, blocked on its own, must not stop the other status caller nor the operations.
  std::mutex gate;
  // The test thread holds gate, so the candidate callback blocks until it is released.
  std::unique_lock held(gate);
  std::atomic<bool> entered{false};
  ConnectHost host;
  host.identity = [] { return Json{{"host", "192.168.50.10"}, {"cert_sha256", "pin"}, {"overlay_network", false}}; };
  host.peer_status = [] { return Json{{"listening", false}, {"overlay_network", false}}; };
  host.check_agents = [](const std::vector<std::string>&) {};
  host.check_publishable = [](const Json&) {};
  std::atomic<int> count{0};
  host.candidates = [&](bool) {
    ++count;
    entered = true;
    std::lock_guard wait(gate);
    return Json::array({"192.168.50.10"});
  };
  host.clock = clock;
  PeerConnectService blocked(pairing, bootstrap, sync, std::move(host));
  std::thread first([&] { blocked.status(); });
  while (!entered) std::this_thread::yield();
  const Json second = blocked.status();
  // The second caller starts no query and gets empty addresses while the first query runs.
  EXPECT_EQ(second["local_private_addresses"], Json::array());
  // Begin and tick finish while the query is blocked, so no coordinator lock is held across it.
  EXPECT_NO_THROW(blocked.begin("A", Json::array(), Json::array()));
  EXPECT_NO_THROW(blocked.tick());
  held.unlock();
  first.join();
  // One query in all; its result is cached, and without a clock advance the last status reuses it.
  EXPECT_EQ(count.load(), 1);
  EXPECT_EQ(blocked.status()["local_private_addresses"], Json::array({"192.168.50.10"}));
}

TEST_F(Coordinator, AfterClearOnlyTickAndClearAreAccepted) {
  const std::string id = service->begin("A", Json::array(), Json::array())["invitation_id"];
  // Clear cancels the bootstrap and clears pairing.
  service->clear();
  EXPECT_EQ(bootstrap->cancels, 1);
  EXPECT_NE(std::find(pairing->calls.begin(), pairing->calls.end(), "clear"), pairing->calls.end());
  const std::vector<std::function<void()>> refused = {
      [&] { service->begin("A", Json::array(), Json::array()); },
      [&] { service->request("C0A8320A-1234-5678", "B", Json::array(), Json::array()); },
      [&] { service->approve(id, Json::array(), Json::array()); },
      [&] { service->poll("req-1"); },
      [&] { service->cancel(id); },
      [&] { service->status(); },
  };
  // Status is refused too, with the same code, message and status.
  for (const auto& call : refused) expect_refusal(call, "PEER_CONNECT_CLOSED", "The connection setup is closed.", 503);
  const std::size_t calls = pairing->calls.size();
  EXPECT_NO_THROW(service->tick());
  EXPECT_NO_THROW(service->clear());
  // Tick records no pairing call, and the second clear adds exactly one.
  EXPECT_EQ(pairing->calls.size(), calls + 1);  // only the second clear
}

}  // namespace
}  // namespace talvex::peers
