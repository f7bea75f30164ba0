/*
 * Checks that a chosen IPv4 bind address is local, unique, in the Preferred state and on a Private
 * or DomainAuthenticated Windows profile, or is an overlay address the caller explicitly consented
 * to. NetworkQueryWorker keeps one long-lived child that answers one JSON request line at a time.
 * obtain reuses a usable child or starts a new one with a detached reader thread, and run writes
 * the request, then reads stage frames and one result frame under a deadline. Failures retire the
 * child through retire, which terminates it and detaches a cleanup thread. guard_bind_network
 * turns the worker's rows into an observation or a PeerNetworkError, local_private_addresses ranks
 * the addresses that a one-shot child lists, and network_self_test chains cold, warm and optional
 * after-idle checks.
 */
#include "peers/peer_network.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/crypto.h"
#include "common/text.h"

namespace talvex::peers {

// One worker child and what its reader and cleanup threads share with the worker. Those
// threads hold their own reference, so a child outlives the worker that retired it.
struct ChildSlot {
  // Owned by the slot. Every thread that touches it holds the slot through a shared_ptr, so the
  // process stays alive until the last of them lets go.
  std::unique_ptr<platform::ChildProcess> process;
  std::mutex mutex;
  std::condition_variable changed;
  // Parsed frames wait here between the reader thread and run. obtain refuses to reuse a child
  // that still has frames left, because they would belong to an earlier request.
  std::deque<Json> frames;
  // Cleared by the reader on bad output and by retire. Once false it is never set back, so the
  // child is never used for another query.
  bool valid = true;
  bool reader_done = false;
  // retiring makes sure only the first retire terminates the child and starts cleanup. retired is
  // set by clean_up when it has finished.
  bool retiring = false;
  bool retired = false;
};

namespace {

constexpr const char* kNetworkMessage =
    "The local interface or its trusted Windows network profile could not be verified.";
constexpr const char* kOverlayNote =
    "The selected 100.64/10 address exists locally; this does not verify a VPN provider or its encryption.";
// run waits for frames in slices of this length, so the deadline, cancellation and exit checks
// repeat about every 50 ms even when no frame arrives.
constexpr double kSliceSeconds = 0.05;

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// A failed exit-code query counts as not running, the same as a real exit.
bool running(platform::ChildProcess& process) {
  const auto code = process.GetExitCodeProcess();
  return code && *code == platform::kStillActive;
}

void mark_invalid(ChildSlot& child) {
  std::lock_guard<std::mutex> hold(child.mutex);
  child.valid = false;
  child.changed.notify_all();
}

// Whether `line` (without its line feed) is one strict JSON object; a leading byte order
// mark is ignored.
std::optional<Json> frame_object(std::string_view line) {
  // The mark is dropped only at the very start of a line, so a frame written with a leading byte
  // order mark still parses.
  if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  auto value = try_parse_strict(line);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// Reader thread for one child. It splits the output at line feeds, and each line must be a strict
// JSON object within kMaxFrameBytes. Any bad line, end of output, read error or full queue marks
// the channel invalid and ends the thread. reader_done is set on every exit path, so clean_up can
// tell when the output pipe is free.
void read_frames(std::shared_ptr<ChildSlot> child) {
  name_thread("tvx-network-reader");
  std::string pending;
  char buffer[4096];
  while (true) {
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      // The limit counts the line feed, so a line of exactly kMaxFrameBytes bytes with its line
      // feed is one byte too long.
      if (end + 1 > kMaxFrameBytes) goto invalid;
      auto frame = frame_object(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
      if (!frame) goto invalid;
      std::lock_guard<std::mutex> hold(child->mutex);
      // A queue already holding kFrameQueue frames ends reading instead of growing. The same
      // happens once someone else has marked the child invalid.
      if (!child->valid || child->frames.size() >= kFrameQueue) {
        child->valid = false;
        child->changed.notify_all();
        goto done;
      }
      child->frames.push_back(std::move(*frame));
      child->changed.notify_all();
    }
    // One byte more than a frame may hold is enough to know a line is too long.
    if (pending.size() > kMaxFrameBytes) goto invalid;
    // Reads never push pending past kMaxFrameBytes + 1 bytes. With 10 bytes already pending, at
    // most kMaxFrameBytes - 9 bytes are read, capped at the 4096-byte buffer.
    const std::size_t room = std::min(sizeof buffer, kMaxFrameBytes + 1 - pending.size());
    const auto n = child->process->ReadFile(buffer, room);
    if (!n || *n == 0) goto invalid;  // end of output (or a partial last line) or a read error
    pending.append(buffer, *n);
  }
invalid:
  mark_invalid(*child);
done:
  std::lock_guard<std::mutex> hold(child->mutex);
  child->reader_done = true;
  child->changed.notify_all();
}

// Runs detached after retire. It gives the terminated child up to 500 ms to exit and closes its
// input. It then waits up to 500 ms for the reader, and finally sets retired, which retire and
// obtain wait on.
void clean_up(std::shared_ptr<ChildSlot> child) {
  name_thread("tvx-network-cleanup");
  child->process->WaitForSingleObject(500);
  child->process->CloseInput();
  bool reader_done;
  {
    std::unique_lock<std::mutex> hold(child->mutex);
    reader_done = child->changed.wait_for(hold, std::chrono::milliseconds(500), [&] { return child->reader_done; });
  }
  // The output pipe is closed only once its reader has let go of it; a reader still blocked
  // (a grandchild holding the pipe) leaves it to the last owner's destructor.
  if (reader_done) child->process->CloseOutput();
  std::lock_guard<std::mutex> hold(child->mutex);
  child->retired = true;
  child->changed.notify_all();
}

// Rounds to three decimals, for example 12.34567 ms becomes 12.346 ms.
double round3(double value) { return std::round(value * 1000.0) / 1000.0; }

// True only for an object whose keys are exactly the listed names: none missing and none extra,
// since the sizes must match too.
bool has_exactly(const Json& object, std::initializer_list<const char*> names) {
  if (!object.is_object() || object.size() != names.size()) return false;
  for (const char* name : names) {
    if (!object.contains(name)) return false;
  }
  return true;
}

// A timing must be a finite number from 0 to 300000 inclusive. Booleans are refused outright.
bool is_timing(const Json& value) {
  const auto number = json_as_double(value);
  return number && !value.is_boolean() && std::isfinite(*number) && *number >= 0 && *number <= 300000;
}

Json base_diagnostics() {
  return Json{{"query_backend", "powershell_worker"}, {"phase", "starting"}, {"cold_start", nullptr},
              {"query_elapsed_ms", 0},                {"cached_result_used", false}};
}

// Internal failure reason. query maps "timeout" to QUERY_TIMEOUT and keeps the child only for
// "child failed". Every other reason becomes QUERY_FAILED and retires the child.
struct QueryFailure {
  std::string reason;
};

// Accepts 10/8, 172.16/12 and 192.168/16. The 100.64/10 range is accepted only when the caller
// consented to an overlay network.
bool acceptable(std::uint32_t address, bool overlay) {
  return in_ipv4_network(address, 0x0A000000, 8) || in_ipv4_network(address, 0xAC100000, 12) ||
         in_ipv4_network(address, 0xC0A80000, 16) || (overlay && in_ipv4_network(address, 0x64400000, 10));
}

// An empty list is untrusted. Otherwise every entry must be Private or DomainAuthenticated, so
// ["Private", "Public"] is untrusted.
bool trusted_profiles(const Json& profiles) {
  if (profiles.empty()) return false;
  return std::all_of(profiles.begin(), profiles.end(),
                     [](const Json& p) { return p == "Private" || p == "DomainAuthenticated"; });
}

// Deduplicates and sorts, for example ["Private", "Private", "DomainAuthenticated"] becomes
// ["DomainAuthenticated", "Private"]. Entries must be strings, which callers check first with
// text_list.
Json unique_sorted(const Json& profiles) {
  std::set<std::string> names;
  for (const auto& p : profiles) names.insert(p.get<std::string>());
  Json out = Json::array();
  for (const auto& name : names) out.push_back(name);
  return out;
}

bool positive_integer(const Json& value) {
  const auto number = json_as_int64(value);
  return number && *number > 0;
}

// An array of strings with at most max_items entries, each at most max_chars bytes long. Both
// limits default to no limit.
bool text_list(const Json& value, std::size_t max_items = SIZE_MAX, std::size_t max_chars = SIZE_MAX) {
  if (!value.is_array() || value.size() > max_items) return false;
  return std::all_of(value.begin(), value.end(), [&](const Json& p) {
    return p.is_string() && p.get_ref<const std::string&>().size() <= max_chars;
  });
}

}  // namespace

// The defaults come first, then the caller's observation is merged over them. allowed and reason
// are forced back afterwards, so the observation cannot turn a refusal into an allowed record.
PeerNetworkError::PeerNetworkError(std::string reason, Json observation)
    : std::runtime_error(kNetworkMessage), reason_(std::move(reason)) {
  observation_ = Json{{"allowed", false},
                      {"reason", reason_},
                      {"source", "windows_network_profile"},
                      {"continuous_monitoring", false},
                      {"vpn_identity_verified", false}};
  for (auto& [key, value] : observation.items()) observation_[key] = value;
  observation_["allowed"] = false;
  observation_["reason"] = reason_;
}

// Returns the text unchanged once parse_ipv4 accepts it. Otherwise it returns nullopt.
std::optional<std::string> canonical_ipv4(std::string_view text) {
  if (!parse_ipv4(text)) return std::nullopt;
  return std::string(text);
}

// Marks the child invalid on every call. Only the first call terminates the child and starts
// clean_up. With wait_seconds <= 0 it returns false at once; otherwise it returns whether the
// child reached retired within the wait. A null child counts as already retired.
bool retire(const std::shared_ptr<ChildSlot>& child, double wait_seconds) {
  if (!child) return true;
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(child->mutex);
    child->valid = false;
    child->changed.notify_all();
    if (!child->retiring) start = child->retiring = true;
  }
  if (start) {
    if (running(*child->process)) child->process->TerminateProcess(1);
    std::thread(clean_up, child).detach();
  }
  if (wait_seconds <= 0) return false;
  std::unique_lock<std::mutex> hold(child->mutex);
  return child->changed.wait_for(hold, std::chrono::duration<double>(wait_seconds), [&] { return child->retired; });
}

NetworkQueryWorker::NetworkQueryWorker(std::shared_ptr<platform::ProcessApi> processes, std::shared_ptr<Clock> clock,
                                       std::shared_ptr<platform::NetworkQueryApi> platform)
    : processes_(std::move(processes)), clock_(std::move(clock)), platform_(std::move(platform)) {}

NetworkQueryWorker::~NetworkQueryWorker() { close(); }

// The lock is held only while both children are taken and closed_ is set. The waits of up to 1 s
// each run outside the lock, so still_current sees closed_ and a running query gives up meanwhile.
void NetworkQueryWorker::close() {
  std::shared_ptr<ChildSlot> current, previous;
  {
    std::lock_guard<std::mutex> hold(lifecycle_);
    closed_ = true;
    current = std::move(current_);
    previous = std::move(retired_);
  }
  retire(current, 1.0);
  retire(previous, 1.0);
}

// The child moves to retired_ and replaces any earlier retired one, whose cleanup thread keeps its
// own reference. The retire does not wait.
void NetworkQueryWorker::retire_child(const std::shared_ptr<ChildSlot>& child) {
  std::lock_guard<std::mutex> hold(lifecycle_);
  if (!child) return;
  if (current_ == child) current_.reset();
  retired_ = child;
  retire(child, 0);
}

// run polls this, so a close or a replaced child cancels a query in flight.
bool NetworkQueryWorker::still_current(const std::shared_ptr<ChildSlot>& child) {
  std::lock_guard<std::mutex> hold(lifecycle_);
  return !closed_ && current_ == child;
}

// Serves under lifecycle_. A retired child that is still running blocks new queries until its
// cleanup finishes. A current child is reused only if it is valid, has no leftover frames and is
// running; otherwise it is retired and this query fails, and the next query starts a fresh child.
// A new child gets captured output and an open input for requests, and cold is set to true.
std::shared_ptr<ChildSlot> NetworkQueryWorker::obtain(bool& cold) {
  std::lock_guard<std::mutex> hold(lifecycle_);
  if (closed_) throw QueryFailure{"closed"};
  if (retired_) {
    {
      std::lock_guard<std::mutex> child_hold(retired_->mutex);
      if (!retired_->retired && running(*retired_->process)) throw QueryFailure{"retired child still running"};
    }
    retired_.reset();
  }
  if (current_) {
    bool usable;
    {
      std::lock_guard<std::mutex> child_hold(current_->mutex);
      usable = current_->valid && current_->frames.empty();
    }
    if (usable && running(*current_->process)) {
      cold = false;
      return current_;
    }
    retired_ = current_;
    current_.reset();
    retire(retired_, 0);
    throw QueryFailure{"child unusable"};
  }
  platform::ProcessStart start = platform_->worker_start();
  start.capture_output = true;
  start.null_input = false;
  auto process = processes_->CreateProcess(start);
  if (!process) throw QueryFailure{"start failed"};
  auto child = std::make_shared<ChildSlot>();
  child->process = std::move(process);
  std::thread(read_frames, child).detach();
  current_ = child;
  cold = true;
  return child;
}

// The address, generation range and platform support are checked before any child is touched.
// slot_ is only try-locked, so a second concurrent query fails at once with QUERY_BUSY instead of
// waiting behind the first.
Json NetworkQueryWorker::query(const std::string& bind_ip, std::int64_t generation, bool listener_closed) {
  Json diagnostics = base_diagnostics();
  const double started = clock_->monotonic();
  auto elapsed = [&] { return round3((clock_->monotonic() - started) * 1000.0); };
  if (!parse_ipv4(bind_ip) || generation < 0 || generation > kMaxGeneration || !platform_->supported()) {
    throw NetworkWorkerError("QUERY_FAILED", diagnostics);
  }
  std::unique_lock<std::mutex> slot(slot_, std::try_to_lock);
  if (!slot.owns_lock()) {
    diagnostics["phase"] = "busy";
    throw NetworkWorkerError("QUERY_BUSY", diagnostics);
  }
  // run sets child by reference only after obtain returns. If obtain itself failed, child is still
  // null, and the fallback below retires whatever is current.
  std::shared_ptr<ChildSlot> child;
  try {
    return run(bind_ip, generation, listener_closed, diagnostics, started, child);
  } catch (const QueryFailure& failure) {
    diagnostics["query_elapsed_ms"] = elapsed();
    if (failure.reason == "timeout") {
      retire_child(child);
      throw NetworkWorkerError("QUERY_TIMEOUT", diagnostics);
    }
    // A well-formed failure reply leaves the child usable, so only "child failed" skips the
    // retirement.
    if (failure.reason != "child failed") {
      if (child) {
        retire_child(child);
      } else {
        std::lock_guard<std::mutex> hold(lifecycle_);
        if (current_) {
          retired_ = current_;
          current_.reset();
          retire(retired_, 0);
        }
      }
    }
    throw NetworkWorkerError("QUERY_FAILED", diagnostics);
  }
}

Json NetworkQueryWorker::run(const std::string& bind_ip, std::int64_t generation, bool listener_closed,
                             Json& diagnostics, double started, std::shared_ptr<ChildSlot>& child) {
  bool cold = false;
  child = obtain(cold);
  diagnostics["cold_start"] = cold;
  // The longer cold allowance applies only when a new child was started and the caller reports its
  // listener closed. Every other query gets the warm allowance.
  const double allowance = cold && listener_closed ? kColdTimeoutSeconds : kWarmTimeoutSeconds;
  diagnostics["timeout_seconds"] = allowance;
  const double deadline = started + allowance;

  // A fresh id for each query makes any late frame from an earlier request fail the request_id
  // match as foreign.
  const std::string request_id = new_uuid_hex();
  const std::string line =
      dump_json(Json{{"request_id", request_id}, {"generation", generation}, {"bind_ip", bind_ip}},
                JsonWriteOptions{false, true}) +
      "\n";
  if (line.size() > kMaxQueryRequestBytes) throw QueryFailure{"request too long"};
  // Checked before the write, because obtain and request building already use up part of the
  // allowance.
  if (clock_->monotonic() >= deadline) throw QueryFailure{"timeout"};
  // An exited child makes the write fail: that fails this query, never the process.
  const auto written = child->process->WriteFile(line);
  if (!written || *written != line.size()) throw QueryFailure{"write failed"};

  std::vector<std::string> stages;
  while (true) {
    std::optional<Json> frame;
    // Each pass checks the deadline, cancellation, the channel and the process before waiting one
    // slice for a frame.
    while (!frame) {
      if (clock_->monotonic() >= deadline) throw QueryFailure{"timeout"};
      if (!still_current(child)) throw QueryFailure{"cancelled"};
      {
        std::unique_lock<std::mutex> hold(child->mutex);
        if (child->frames.empty()) {
          if (!child->valid) throw QueryFailure{"channel invalid"};
        }
      }
      // An exited child still hands over frames that are already queued. The query fails only when
      // nothing is left to read.
      if (!running(*child->process)) {
        std::lock_guard<std::mutex> hold(child->mutex);
        if (child->frames.empty()) throw QueryFailure{"child exited"};
      }
      std::unique_lock<std::mutex> hold(child->mutex);
      child->changed.wait_for(hold, std::chrono::duration<double>(kSliceSeconds),
                              [&] { return !child->frames.empty() || !child->valid; });
      if (!child->frames.empty()) {
        frame = std::move(child->frames.front());
        child->frames.pop_front();
      }
    }
    if (clock_->monotonic() >= deadline) throw QueryFailure{"timeout"};
    const Json& f = *frame;
    // The echoed generation must equal the request's generation as an integer. A boolean echo is
    // refused.
    const Json& echoed_generation = f.contains("generation") ? f["generation"] : Json();
    if (f.value("request_id", Json()) != request_id || echoed_generation.is_boolean() ||
        json_as_int64(echoed_generation) != generation || f.value("bind_ip", Json()) != bind_ip) {
      throw QueryFailure{"foreign frame"};
    }
    const Json kind = f.value("kind", Json());
    // Stage frames must come as exactly "address" and then "profile". A third stage, or either
    // stage out of order, fails the query.
    if (kind == "stage") {
      if (!has_exactly(f, {"request_id", "generation", "bind_ip", "kind", "phase"})) throw QueryFailure{"stage"};
      const char* expected = stages.empty() ? "address" : "profile";
      if (stages.size() >= 2 || f["phase"] != expected) throw QueryFailure{"stage order"};
      stages.emplace_back(expected);
      diagnostics["phase"] = expected;
      continue;
    }
    if (kind != "result" || !f.contains("ok") || !f["ok"].is_boolean()) throw QueryFailure{"frame kind"};
    const bool ok = f["ok"].get<bool>();
    // The result carries addresses when ok and error when not, with no other extra members.
    if (!has_exactly(f, {"request_id", "generation", "bind_ip", "ok", "kind", "phase", "query_ms", "address_ms",
                         "profile_ms", ok ? "addresses" : "error"})) {
      throw QueryFailure{"result members"};
    }
    for (const char* timing : {"query_ms", "address_ms", "profile_ms"}) {
      if (!is_timing(f[timing])) throw QueryFailure{"timing"};
    }
    const Json& phase = f["phase"];
    // A success must report phase complete after both stages. A failure must report the phase of
    // the last stage seen, so a failure before any stage is malformed.
    if (ok ? phase != "complete" : (phase != "address" && phase != "profile")) throw QueryFailure{"result phase"};
    if (ok ? stages.size() != 2 : (stages.empty() || phase != stages.back())) throw QueryFailure{"result stages"};
    for (const char* timing : {"query_ms", "address_ms", "profile_ms"}) diagnostics[timing] = f[timing];
    diagnostics["phase"] = phase;
    if (!ok) {
      // Only the error value QUERY_FAILED counts as a well-formed failure that keeps the child.
      if (f["error"] != "QUERY_FAILED") throw QueryFailure{"result error"};
      throw QueryFailure{"child failed"};  // well formed: the child stays
    }
    const Json& addresses = f["addresses"];
    if (!addresses.is_array() || addresses.size() > kMaxWorkerRows) throw QueryFailure{"addresses"};
    // These checks run again before success, because the child may have been cancelled,
    // invalidated or exited while the result was validated.
    if (!still_current(child)) throw QueryFailure{"cancelled"};
    {
      std::lock_guard<std::mutex> hold(child->mutex);
      if (!child->valid) throw QueryFailure{"channel invalid"};
    }
    if (!running(*child->process)) throw QueryFailure{"child exited"};
    if (clock_->monotonic() >= deadline) throw QueryFailure{"timeout"};
    diagnostics["query_elapsed_ms"] = round3((clock_->monotonic() - started) * 1000.0);
    return Json{{"addresses", addresses}, {"diagnostics", diagnostics}};
  }
}

// The address is checked first, then platform support. Then one query runs through the given
// worker, or through a temporary worker that is closed right after. Exactly one row must match
// bind_ip. That row must have the fixed members, a positive interface index, the Preferred state
// and a list of text profiles. Then either the overlay path or the trusted-profile path allows it.
Json guard_bind_network(const NetworkServices& services, const std::string& bind_ip, bool overlay_network,
                        Clock& clock, NetworkQuerySource* worker, std::int64_t generation, bool listener_closed) {
  const auto address = parse_ipv4(bind_ip);
  if (!address || !acceptable(*address, overlay_network)) throw PeerNetworkError("INVALID_ADDRESS", Json::object());
  Json observation = {{"bind_ip", bind_ip},
                      {"overlay_network", overlay_network},
                      {"checked_at", clock.now()},
                      {"continuous_monitoring", false},
                      {"vpn_identity_verified", false}};
  if (!services.platform->supported()) throw PeerNetworkError("WINDOWS_REQUIRED", observation);

  std::unique_ptr<NetworkQuerySource> own;
  // Without a worker, each call starts its own child, so every call is a cold start.
  if (worker == nullptr) {
    own = std::make_unique<NetworkQueryWorker>(services.processes, std::make_shared<SystemClock>(), services.platform);
    worker = own.get();
  }
  Json answer;
  std::string failure;
  try {
    answer = worker->query(bind_ip, generation, listener_closed);
    // Diagnostics from the worker are kept in the observation even when the answer is later
    // refused.
    observation["query"] = answer.is_object() && answer.contains("diagnostics") ? answer["diagnostics"] : Json();
    if (!answer.is_object() || !answer.contains("addresses") || !answer["addresses"].is_array() ||
        answer["addresses"].size() > kMaxWorkerRows) {
      failure = "QUERY_FAILED";
    }
  } catch (const NetworkWorkerError& error) {
    observation["query"] = error.diagnostics();
    failure = error.reason();
  } catch (const std::exception&) {
    failure = "QUERY_FAILED";
  }
  if (own) own->close();
  // The time is taken again after the query, so checked_at reflects when the answer arrived.
  observation["checked_at"] = clock.now();
  if (!failure.empty()) throw PeerNetworkError(failure, observation);

  std::vector<const Json*> matches;
  for (const auto& row : answer["addresses"]) {
    if (row.is_object() && row.value("address", Json()) == bind_ip) matches.push_back(&row);
  }
  if (matches.empty()) throw PeerNetworkError("ADDRESS_NOT_LOCAL", observation);
  // Two rows with the same address make the interface ambiguous, so they are refused rather than
  // one being picked.
  if (matches.size() > 1) throw PeerNetworkError("LOCAL_ADDRESS_NOT_UNIQUE", observation);
  const Json& row = *matches.front();
  if (!has_exactly(row, {"address", "interface_index", "address_state", "profiles"}) ||
      !positive_integer(row["interface_index"]) || row["address_state"] != "Preferred" || !text_list(row["profiles"])) {
    throw PeerNetworkError("LOCAL_ADAPTER_UNVERIFIED", observation);
  }
  observation["local_address_present"] = true;
  observation["interface_index"] = row["interface_index"];
  observation["profiles"] = unique_sorted(row["profiles"]);
  observation["source"] = "windows_network_profile";
  // An overlay address with consent is allowed without any profile check. The note states that
  // this does not verify the VPN itself.
  if (overlay_network && in_ipv4_network(*address, 0x64400000, 10)) {
    observation["allowed"] = true;
    observation["mode"] = "explicit_local_overlay_address";
    observation["reason"] = "LOCAL_OVERLAY_ADDRESS_CONFIRMED";
    observation["note"] = kOverlayNote;
    return observation;
  }
  if (!trusted_profiles(observation["profiles"])) throw PeerNetworkError("NETWORK_PROFILE_UNTRUSTED", observation);
  observation["allowed"] = true;
  observation["mode"] = "windows_private_or_domain";
  observation["reason"] = "TRUSTED_LOCAL_PROFILE";
  return observation;
}

namespace {

// Output of the one-shot child, or the failure reason.
std::string run_candidates(const NetworkServices& services, std::string& output) {
  platform::ProcessStart start = services.platform->candidates_start();
  start.capture_output = true;
  // The one-shot child gets no requests, so its input is null, unlike the worker's.
  start.null_input = true;
  auto process = services.processes->CreateProcess(start);
  if (!process) return "QUERY_FAILED";
  // Shared so that the detached reader keeps the process alive if this function returns first.
  std::shared_ptr<platform::ChildProcess> shared(std::move(process));
  struct Capture {
    std::mutex mutex;
    std::condition_variable done_changed;
    std::string bytes;
    bool overflow = false;
    bool done = false;
  };
  auto capture = std::make_shared<Capture>();
  std::thread([shared, capture] {
    name_thread("tvx-network-reader");
    char buffer[4096];
    std::string bytes;
    bool overflow = false;
    while (true) {
      const auto n = shared->ReadFile(buffer, sizeof buffer);
      if (!n || *n == 0) break;
      // Reading stops as soon as the output would exceed kMaxOneShotBytes, and that failure is
      // reported through overflow.
      if (bytes.size() + *n > kMaxOneShotBytes) {
        overflow = true;
        break;
      }
      bytes.append(buffer, *n);
    }
    std::lock_guard<std::mutex> hold(capture->mutex);
    capture->bytes = std::move(bytes);
    capture->overflow = overflow;
    capture->done = true;
    capture->done_changed.notify_all();
  }).detach();
  const auto wait = shared->WaitForSingleObject(static_cast<std::uint32_t>(kCandidateTimeoutSeconds * 1000));
  // Any wait result other than the object being signalled terminates the child. Only a timeout is
  // reported as QUERY_TIMEOUT.
  if (wait != platform::kWaitObject0) {
    shared->TerminateProcess(1);
    return wait == platform::kWaitTimeout ? "QUERY_TIMEOUT" : "QUERY_FAILED";
  }
  std::unique_lock<std::mutex> hold(capture->mutex);
  // A grandchild holding the pipe open must not hold up the answer past a short grace.
  if (!capture->done_changed.wait_for(hold, std::chrono::seconds(1), [&] { return capture->done; })) {
    return "QUERY_FAILED";
  }
  const auto code = shared->GetExitCodeProcess();
  // Output counts only after a zero exit code with nothing dropped.
  if (!code || *code != 0 || capture->overflow) return "QUERY_FAILED";
  output = capture->bytes;
  return "";
}

}  // namespace

// Lists candidate bind addresses. Each row gets a reason and an eligible flag. Only
// TRUSTED_LOCAL_PROFILE and LOCAL_OVERLAY_ADDRESS_CONFIRMED are eligible.
Json local_private_addresses(const NetworkServices& services, bool overlay_network) {
  if (!services.platform->supported()) throw PeerNetworkError("WINDOWS_REQUIRED", Json::object());
  std::string output;
  const std::string failure = run_candidates(services, output);
  if (!failure.empty()) throw PeerNetworkError(failure, Json::object());
  const auto answer = try_parse_strict(output);
  if (!answer || !has_exactly(*answer, {"addresses"}) || !(*answer)["addresses"].is_array() ||
      (*answer)["addresses"].size() > kMaxCandidateRows) {
    throw PeerNetworkError("QUERY_FAILED", Json::object());
  }
  struct Entry {
    std::uint32_t address;
    const Json* row;
  };
  std::vector<Entry> entries;
  std::map<std::uint32_t, int> counts;
  // The first pass keeps only acceptable addresses and counts each one. This way a duplicate is
  // found even when its copies differ in their other members.
  for (const auto& row : (*answer)["addresses"]) {
    if (!has_exactly(row, {"address", "interface_index", "address_state", "profiles"}) || !row["address"].is_string()) {
      continue;
    }
    const auto address = parse_ipv4(row["address"].get_ref<const std::string&>());
    if (!address || !acceptable(*address, overlay_network)) continue;
    ++counts[*address];
    entries.push_back({*address, &row});
  }
  Json rows = Json::array();
  struct Candidate {
    std::uint32_t address;
    std::int64_t index;
    Json row;
  };
  std::vector<Candidate> candidates;
  for (const auto& entry : entries) {
    const Json& row = *entry.row;
    // Rows with a bad interface index, or with more than 16 profiles or a profile longer than 64
    // bytes, are dropped from the list instead of being shown as ineligible.
    if (!positive_integer(row["interface_index"]) || !text_list(row["profiles"], 16, 64)) continue;
    const Json profiles = unique_sorted(row["profiles"]);
    std::string reason;
    if (row["address_state"] != "Preferred") {
      reason = "LOCAL_ADAPTER_UNVERIFIED";
    } else if (overlay_network && in_ipv4_network(entry.address, 0x64400000, 10)) {
      reason = "LOCAL_OVERLAY_ADDRESS_CONFIRMED";
    } else if (trusted_profiles(profiles)) {
      reason = "TRUSTED_LOCAL_PROFILE";
    } else {
      reason = "NETWORK_PROFILE_UNTRUSTED";
    }
    if (counts[entry.address] > 1) reason = "LOCAL_ADDRESS_NOT_UNIQUE";
    const bool eligible = reason == "TRUSTED_LOCAL_PROFILE" || reason == "LOCAL_OVERLAY_ADDRESS_CONFIRMED";
    const std::int64_t index = *json_as_int64(row["interface_index"]);
    candidates.push_back({entry.address, index,
                          Json{{"ip", row["address"]}, {"interface_index", index}, {"profiles", profiles},
                               {"eligible", eligible}, {"reason", reason}}});
  }
  // Eligible rows come first, then rows sort by numeric address, then by interface index. The
  // stable sort keeps input order for exact ties.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    const bool ea = a.row["eligible"].get<bool>(), eb = b.row["eligible"].get<bool>();
    if (ea != eb) return ea;
    if (a.address != b.address) return a.address < b.address;
    return a.index < b.index;
  });
  for (auto& candidate : candidates) rows.push_back(std::move(candidate.row));
  return rows;
}

// Rejects anything other than an IPv4 literal, and any idle interval outside 0..600 s. It then
// runs the guard on one worker for cold and warm, plus after_idle when the interval is non-zero.
// The first failure stops the run. The worker is closed either way, and the report records each
// phase with its elapsed milliseconds.
Json network_self_test(const std::string& address, std::int64_t idle_seconds, const WorkerFactory& factory,
                       const NetworkGuard& guard, Sleeper& sleeper, Clock& monotonic) {
  const auto canonical = canonical_ipv4(address);
  if (!canonical) throw std::invalid_argument("The address is not an IPv4 literal.");
  if (idle_seconds < 0 || idle_seconds > 600) throw std::invalid_argument("The idle interval is out of range.");
  auto worker = factory();
  Json observations = Json::array();
  bool passed = true;
  std::vector<std::string> phases = {"cold", "warm"};
  if (idle_seconds != 0) phases.emplace_back("after_idle");
  for (const auto& phase : phases) {
    if (phase == "after_idle") sleeper.sleep(static_cast<double>(idle_seconds));
    const double started = monotonic.monotonic();
    auto elapsed = [&] { return round3((monotonic.monotonic() - started) * 1000.0); };
    try {
      // Generation 1 is used throughout, and only the cold phase reports the listener as closed,
      // so only that phase may use the cold allowance.
      Json network = guard(*canonical, *worker, 1, phase == "cold");
      observations.push_back(Json{{"phase", phase}, {"ok", true}, {"elapsed_ms", elapsed()}, {"network", network}});
    } catch (const PeerNetworkError& error) {
      observations.push_back(Json{{"phase", phase}, {"ok", false}, {"elapsed_ms", elapsed()},
                                  {"error_type", "PeerNetworkError"}, {"reason", error.reason()}});
      passed = false;
    } catch (const NetworkWorkerError& error) {
      observations.push_back(Json{{"phase", phase}, {"ok", false}, {"elapsed_ms", elapsed()},
                                  {"error_type", "NetworkWorkerError"}, {"reason", error.reason()}});
      passed = false;
    } catch (const std::exception&) {
      observations.push_back(Json{{"phase", phase}, {"ok", false}, {"elapsed_ms", elapsed()},
                                  {"error_type", "Exception"}, {"reason", "QUERY_FAILED"}});
      passed = false;
    }
    if (!passed) break;
  }
  worker->close();
  // passed starts true and is set false on any failure. observations is never empty once the loop
  // has run.
  return Json{{"status", passed && !observations.empty() ? "passed" : "failed"},
              {"mode", "read_only_network_worker"},
              {"packaged_build", false},
              {"bind_ip", *canonical},
              {"idle_seconds", idle_seconds},
              {"observations", observations},
              {"listener_started", false},
              {"runtime_data_opened", false},
              {"network_settings_changed", false},
              {"worker_close_returned", true}};
}

// Wires the self test to the system process and query services, a system clock and a real sleeper.
// Overlay consent is always off here.
Json network_self_test(const std::string& address, std::int64_t idle_seconds) {
  NetworkServices services{platform::open_process_api(), platform::open_network_query_api()};
  auto clock = std::make_shared<SystemClock>();
  SystemSleeper sleeper;
  return network_self_test(
      address, idle_seconds,
      [&] { return std::make_unique<NetworkQueryWorker>(services.processes, clock, services.platform); },
      [&](const std::string& bind_ip, NetworkQuerySource& worker, std::int64_t generation, bool listener_closed) {
        return guard_bind_network(services, bind_ip, false, *clock, &worker, generation, listener_closed);
      },
      sleeper, *clock);
}

}  // namespace talvex::peers
