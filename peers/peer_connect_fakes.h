// Fakes of what the enrollment coordinator asks of pairing, the bootstrap and library sync,
// for the coordinator's tests and the hub's.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "peers/peer_connect.h"

namespace talvex::peers {

// Pairing rows kept in a table the test edits; failures set per operation.
class FakePairing : public ConnectPairing {
 public:
  // Held by every call, and by a test that edits the rows while a maintenance thread runs.
  std::recursive_mutex mutex;
  // Invitation rows carry invitation_id; request rows carry both invitation_id and request_id, and
  // plan_key reports the request id for those.
  Json invitations = Json::array();
  Json requests = Json::array();
  // One counter serves begin and request, so ids never repeat across the two tables: a first begin
  // yields inv-1, and a request after it yields req-2.
  int next = 1;
  bool fail_request = false;
  // Only read when fail_request is set: the row is appended before the throw, standing for a
  // request stored before its first exchange failed.
  bool store_before_failing = false;
  // Operation names in call order; publications and status are not recorded, so validation-only
  // paths leave this empty.
  std::vector<std::string> calls;
  Json last_request_code;

  Json publications(const Json& publications) override {
    std::lock_guard guard(mutex);
    // Only the shape is checked; the list comes back unchanged, with no room or duplicate checks.
    if (!publications.is_array()) throw CodedError("PEER_PAIRING_INVALID", "Invalid publications.", 400);
    return publications;
  }
  Json begin(const Json& name, const Json& publications) override {
    std::lock_guard guard(mutex);
    calls.push_back("begin");
    Json row{{"invitation_id", "inv-" + std::to_string(next++)}, {"name", name}, {"state", "waiting"},
             {"publications", publications}};
    invitations.push_back(row);
    // Added after the push_back, so the stored row never holds the code; only the returned copy
    // does.
    row["invitation_code"] = "secret-code";
    row["shown_once"] = true;
    return row;
  }
  Json request(const Json& code, const Json& name, const Json& publications) override {
    std::lock_guard guard(mutex);
    calls.push_back("request");
    last_request_code = code;
    // Every request row names the same invitation inv-x and offers room-a, which becomes the room
    // configured once the request completes.
    Json row{{"invitation_id", "inv-x"}, {"request_id", "req-" + std::to_string(next++)}, {"name", name},
             {"state", "pending"}, {"publications", publications},
             {"remote_publications", Json::array({{{"room_id", "room-a"}, {"allow_messages", false}}})}};
    if (fail_request) {
      if (store_before_failing) requests.push_back(row);
      throw CodedError("PEER_PAIRING_UNREACHABLE", "The other PC did not answer.", 502);
    }
    requests.push_back(row);
    return row;
  }
  Json poll(const Json& request_id) override {
    std::lock_guard guard(mutex);
    calls.push_back("poll");
    // A single poll marks the request complete; an unknown request id throws not-found.
    return set_state(requests, request_id, "complete");
  }
  Json approve(const Json& invitation_id, const Json&) override {
    std::lock_guard guard(mutex);
    calls.push_back("approve");
    // The publications are ignored and the row comes back as stored, with its state untouched.
    return find(invitations, invitation_id);
  }
  Json cancel(const Json& id) override {
    std::lock_guard guard(mutex);
    calls.push_back("cancel");
    // An invitation id is declined first; otherwise the id is looked up as a request id and
    // cancelled.
    for (Json& row : invitations) {
      if (row["invitation_id"] == id) {
        row["state"] = "declined";
        return row;
      }
    }
    return set_state(requests, id, "cancelled");
  }
  Json status() override {
    std::lock_guard guard(mutex);
    return Json{{"invitations", invitations}, {"requests", requests}};
  }
  void clear() override {
    std::lock_guard guard(mutex);
    calls.push_back("clear");
    invitations = Json::array();
    requests = Json::array();
  }

  // Returns a reference into the table so tests can edit the stored row. The lock is released on
  // return, so the reference is only good until the table is reassigned or grows.
  Json& row(const std::string& id) {
    std::lock_guard guard(mutex);
    for (Json* list : {&invitations, &requests}) {
      for (Json& row : *list) {
        if (plan_key(row) == id) return row;
      }
    }
    throw std::out_of_range(id);
  }

 private:
  static Json find(Json& list, const Json& id) {
    for (Json& row : list) {
      // value("request_id", Json()) yields null for invitation rows, so they match only by
      // invitation id; the match is returned as a copy.
      if (row["invitation_id"] == id || row.value("request_id", Json()) == id) return row;
    }
    throw CodedError("PEER_PAIRING_NOT_FOUND", "No such pairing.", 404);
  }
  static Json set_state(Json& list, const Json& id, const char* state) {
    for (Json& row : list) {
      if (row.value("request_id", Json()) == id) {
        row["state"] = state;
        return row;
      }
    }
    throw CodedError("PEER_PAIRING_NOT_FOUND", "No such pairing.", 404);
  }
};

// Each begin returns the same connection number and records its arguments in begun; stored errors
// make begin or exchange throw a copy.
class FakeBootstrap : public ConnectBootstrap {
 public:
  std::optional<CodedError> begin_failure;
  std::optional<CodedError> exchange_failure;
  int cancels = 0;
  Json begun;
  std::mutex mutex;
  Json begin(const Json& code, const Json& host, const Json& pin) override {
    std::lock_guard guard(mutex);
    if (begin_failure) throw *begin_failure;
    begun = Json{{"code", code}, {"host", host}, {"pin", pin}};
    return Json{{"connection_number", "C0A8320A-1234-5678"}, {"expires_in_seconds", 600},
                {"local_approval_still_required", true}};
  }
  // Status is a fixed idle record and takes no lock; cancel counts calls and answers with it.
  Json status() override { return Json{{"active", false}, {"state", "idle"}}; }
  Json cancel() override {
    std::lock_guard guard(mutex);
    ++cancels;
    return status();
  }
  Json exchange(const Json&, const Json&) override {
    if (exchange_failure) throw *exchange_failure;
    // received-code differs from the pairing fake's secret-code, so tests can tell which side's
    // code reached pairing.
    return Json{{"invitation_code", "received-code"}, {"server_host", "192.168.50.10"},
                {"server_tls_sha256", std::string(64, 'a')}};
  }
};

class FakeSync : public ConnectSync {
 public:
  std::mutex mutex;
  std::vector<Json> calls;
  std::set<std::string> failing_rooms;
  bool uncoded = false;
  Json configure(const Json& args) override {
    std::lock_guard guard(mutex);
    // Arguments are recorded before any failure, so a refused room still counts as a configure
    // call.
    calls.push_back(args);
    if (failing_rooms.contains(args["room_id"].get<std::string>())) {
      // uncoded throws an exception without a code, to exercise the coordinator's fallback error
      // code.
      if (uncoded) throw std::runtime_error("disk full");
      throw CodedError("PEER_SYNC_ROOM_INVALID", "No.", 400);
    }
    return args;
  }
};

}  // namespace talvex::peers
