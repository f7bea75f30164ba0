/*
 * Runs a long-lived child that reports network interfaces as JSON lines, and turns each answer
 * into checked, sorted interface rows. observe takes the observation lock without waiting, gets a
 * child through child_for_call (which starts a new child or retires a stale one under the
 * lifecycle lock), writes a fresh request id, and answer waits on the child's queue until the
 * deadline. A detached reader thread per child splits the child's output into bounded lines,
 * queues at most kObserverQueue of them and ends with a nullopt marker. A Refusal that carries
 * retire discards the child, so the next call starts another.
 */
#include "peers/interface_observer.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "common/crypto.h"
#include "common/text.h"
#include "platform/file_rules.h"
#include "platform/guid.h"

namespace talvex::peers {

// One observer child and what its reader thread shares with the observer. The reader holds
// its own reference, so a retired child's late output lands in a queue nobody reads.
struct ObserverChild {
  std::unique_ptr<platform::ChildProcess> process;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::optional<std::string>> lines;  // nullopt: the end of the child's output
  // Set under mutex when the reader thread finishes, so retire_locked knows the output pipe is no
  // longer being read.
  bool reader_done = false;
};

namespace {

// The longest single wait in answer, so the injected clock is compared with the deadline at least
// this often even when no line arrives.
constexpr double kSliceSeconds = 0.05;
constexpr std::size_t kMaxListTexts = 16;
constexpr std::size_t kMaxTextCharacters = 64;

// Thrown inside the observer and turned into ReconnectNetworkError by observe; retire says whether
// the child is doubtful and must be discarded.
struct Refusal {
  std::string reason;
  bool retire;
};

// A child counts as running only when its exit code can be read and is still the active marker; an
// unreadable code counts as exited.
bool running(platform::ChildProcess& process) {
  const auto code = process.GetExitCodeProcess();
  return code && *code == platform::kStillActive;
}

// Takes the shared_ptr by value, so the ObserverChild outlives the observer's own reference for as
// long as this thread reads.
void read_lines(std::shared_ptr<ObserverChild> child) {
  pthread_setname_np(pthread_self(), "tvx-reconnect-observer");
  std::string pending;
  char buffer[4096];
  bool room = true;
  // Lines of at most MAX_RESPONSE + 1 bytes: a longer one is passed on cut, which its reader
  // refuses, and the queue is never waited on.
  auto put = [&](std::optional<std::string> line) {
    std::lock_guard<std::mutex> hold(child->mutex);
    // A full queue stops reading for good: put returns false, the line is dropped and both loops
    // end. With kObserverQueue at 4, a fifth unread line ends the reader.
    if (child->lines.size() >= kObserverQueue) return room = false;
    child->lines.push_back(std::move(line));
    child->changed.notify_all();
    return true;
  };
  while (room) {
    std::size_t end;
    // Cuts every complete line, and also any text longer than MAX_RESPONSE bytes that has no line
    // feed yet: 70000 bytes without a line feed give one piece of 65537 bytes, which answer
    // refuses as too long.
    while (room && ((end = pending.find('\n')) != std::string::npos || pending.size() > MAX_RESPONSE)) {
      // With a line feed, take is the line including it, unless that runs past MAX_RESPONSE + 1
      // bytes, in which case it is cut at MAX_RESPONSE + 1 as well.
      const std::size_t take = end == std::string::npos ? MAX_RESPONSE + 1 : std::min(end + 1, MAX_RESPONSE + 1);
      put(pending.substr(0, take));
      pending.erase(0, take);
    }
    if (!room) break;
    const auto n = child->process->ReadFile(buffer, sizeof buffer);
    // End of output or a failed read: a trailing partial line is queued as it is, and answer
    // refuses it for lacking a line feed; then the end marker follows if there is still room.
    if (!n || *n == 0) {
      if (!pending.empty()) put(std::move(pending));
      if (room) put(std::nullopt);
      break;
    }
    pending.append(buffer, *n);
  }
  std::lock_guard<std::mutex> hold(child->mutex);
  child->reader_done = true;
  child->changed.notify_all();
}

// Exactly 38 characters: a 36-character GUID, checked by guid_from_text, between '{' and '}'.
bool braced_guid(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 38 && text.front() == '{' && text.back() == '}' &&
         platform::guid_from_text(text.substr(1, 36)).has_value();
}

// Upper-cases ASCII letters only, so GUIDs compare equal however the child cased them.
std::string upper(std::string text) {
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A text or a list of at most 16 texts of at most 64 characters, as a list.
std::optional<std::vector<std::string>> texts(const Json& value) {
  // A single text becomes a one-item list, so "Private" and ["Private"] give the same result.
  const Json list = value.is_string() ? Json::array({value}) : value;
  if (!list.is_array() || list.size() > kMaxListTexts) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (!item.is_string() || !is_valid_utf8(item.get_ref<const std::string&>()) ||
        code_point_length(item.get_ref<const std::string&>()) > kMaxTextCharacters) {
      return std::nullopt;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Sizes must match and every name must be present, so both an extra member and a missing one fail.
bool has_exactly(const Json& object, std::initializer_list<const char*> names) {
  if (!object.is_object() || object.size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](const char* name) { return object.contains(name); });
}

// The child's private temporary folder, created owner-only when missing; a link there could
// send the child's compiled files anywhere.
bool prepare_temp_folder(const std::filesystem::path& folder) {
  std::error_code error;
  // symlink_status examines the link itself rather than its target, so a link to a folder is
  // refused instead of followed; a missing path falls through to creation.
  const auto status = std::filesystem::symlink_status(folder, error);
  if (std::filesystem::is_symlink(status)) return false;
  if (std::filesystem::is_directory(status)) return true;
  // Something at the path that is neither a folder nor a link, such as a file, is refused.
  if (std::filesystem::exists(status)) return false;
  // If creation fails, for example because the parent folder is missing as a test shows, the
  // folder counts as unsafe too.
  return platform::create_private_folder(folder);
}

}  // namespace

std::optional<Json> interface_row(const Json& raw) {
  // Exactly these nine members; an extra one such as index leaves the row out.
  if (!has_exactly(raw, {"ip", "prefix_length", "address_state", "adapter_id", "network_ids", "profiles", "up",
                         "hardware", "virtual"})) {
    return std::nullopt;
  }
  const Json& ip = raw["ip"];
  const auto address = ip.is_string() ? parse_ipv4(ip.get_ref<const std::string&>()) : std::nullopt;
  const bool private_address = address && (in_ipv4_network(*address, 0x0A000000, 8) ||
                                           in_ipv4_network(*address, 0xAC100000, 12) ||
                                           in_ipv4_network(*address, 0xC0A80000, 16));
  // A prefix given as text is refused rather than converted; only 8 through 30 pass, so 7 and 31
  // do not.
  const auto prefix = json_is_integer(raw["prefix_length"]) ? json_as_int64(raw["prefix_length"]) : std::nullopt;
  if (!private_address || !prefix || *prefix < 8 || *prefix > 30 || raw["address_state"] != "Preferred") {
    return std::nullopt;
  }
  if (!braced_guid(raw["adapter_id"])) return std::nullopt;
  const auto network_ids = texts(raw["network_ids"]);
  const auto profiles = texts(raw["profiles"]);
  if (!network_ids || !profiles ||
      !std::all_of(network_ids->begin(), network_ids->end(), [](const std::string& id) { return braced_guid(Json(id)); })) {
    return std::nullopt;
  }
  for (const char* flag : {"up", "hardware", "virtual"}) {
    if (!raw[flag].is_boolean()) return std::nullopt;
  }
  std::set<std::string> networks;
  // Upper-casing into a set makes one GUID written in two cases count once; network_id is set only
  // when exactly one distinct network remains, and is empty otherwise.
  for (const auto& id : *network_ids) networks.insert(upper(id));
  Json profile_list = Json::array();
  // Profiles come out sorted and distinct: Public, Private, Public gives Private, Public.
  for (const auto& name : std::set<std::string>(profiles->begin(), profiles->end())) profile_list.push_back(name);
  return Json{{"ip", ip},
              {"prefix_length", *prefix},
              {"adapter_id", upper(raw["adapter_id"].get<std::string>())},
              {"network_id", networks.size() == 1 ? *networks.begin() : ""},
              {"profiles", profile_list},
              {"up", raw["up"]},
              {"hardware", raw["hardware"].get<bool>() && !raw["virtual"].get<bool>()}};
}

InterfaceObserver::InterfaceObserver(std::shared_ptr<platform::ProcessApi> processes, std::shared_ptr<Clock> clock,
                                     std::shared_ptr<platform::NetworkQueryApi> platform,
                                     std::filesystem::path temp_folder, double timeout_seconds)
    : processes_(std::move(processes)),
      clock_(std::move(clock)),
      platform_(std::move(platform)),
      temp_folder_(std::move(temp_folder)),
      timeout_seconds_(timeout_seconds) {}

InterfaceObserver::~InterfaceObserver() { close(); }

void InterfaceObserver::close() {
  std::lock_guard<std::mutex> hold(lifecycle_);
  closed_ = true;
  retire_locked();
}

void InterfaceObserver::retire_locked() {
  // child_ is emptied before the slow shutdown, so the next child_for_call starts a fresh child.
  std::shared_ptr<ObserverChild> child = std::move(child_);
  child_.reset();
  if (!child) return;
  if (running(*child->process)) child->process->TerminateProcess(1);
  child->process->CloseInput();
  // The deadline is fixed before the process wait, so the process wait and the reader wait share
  // one kObserverRetireSeconds budget.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kObserverRetireSeconds);
  child->process->WaitForSingleObject(static_cast<std::uint32_t>(kObserverRetireSeconds * 1000));
  std::unique_lock<std::mutex> hold(child->mutex);
  // The output pipe is closed only once its reader has let go of it; a reader still blocked
  // (a grandchild holding the pipe) leaves it to the last owner's destructor.
  if (child->changed.wait_until(hold, until, [&] { return child->reader_done; })) child->process->CloseOutput();
}

// Retires only the child that is still current; a child that another call has already replaced is
// left alone.
void InterfaceObserver::retire(const std::shared_ptr<ObserverChild>& child) {
  std::lock_guard<std::mutex> hold(lifecycle_);
  if (child_ == child) retire_locked();
}

std::shared_ptr<ObserverChild> InterfaceObserver::start_child() {
  // Refused before any process starts, with retire false because there is no child yet.
  if (!prepare_temp_folder(temp_folder_)) throw Refusal{"UNSAFE_TEMP_DIRECTORY", false};
  platform::ProcessStart start = platform_->observer_start();
  // Output is captured for the reader thread, and input stays open for the request lines.
  start.capture_output = true;
  start.null_input = false;
  const std::string temp = std::filesystem::absolute(temp_folder_).string();
  // Absolute, so the child's TEMP and TMP point at this folder whatever its working directory is.
  start.environment = {{"TEMP", temp}, {"TMP", temp}};
  auto process = processes_->CreateProcess(start);
  if (!process) throw Refusal{"QUERY_FAILED", false};
  auto child = std::make_shared<ObserverChild>();
  child->process = std::move(process);
  // Detached: the thread ends only when the child's output ends or the queue fills, and it holds
  // its own reference to the child.
  std::thread(read_lines, child).detach();
  return child;
}

std::shared_ptr<ObserverChild> InterfaceObserver::child_for_call() {
  std::lock_guard<std::mutex> hold(lifecycle_);
  if (closed_) throw Refusal{"OBSERVER_CLOSED", false};
  if (child_) {
    bool unread;
    {
      std::lock_guard<std::mutex> child_hold(child_->mutex);
      unread = !child_->lines.empty();
    }
    // Before a request is sent, any queued line can only be late or extra output, and an exited
    // child cannot answer; either way the child is retired and replaced.
    if (unread || !running(*child_->process)) retire_locked();
  }
  // When start_child refuses, child_ stays empty, so the next call tries to start one again.
  if (!child_) child_ = start_child();
  return child_;
}

Json InterfaceObserver::observe() {
  if (!platform_->supported()) throw ReconnectNetworkError("WINDOWS_REQUIRED");
  // try_to_lock makes a second concurrent call fail at once with QUERY_BUSY instead of queuing
  // behind the first.
  std::unique_lock<std::mutex> observation(observation_, std::try_to_lock);
  if (!observation.owns_lock()) throw ReconnectNetworkError("QUERY_BUSY");
  // Starting the child and compiling its declarations count against the same deadline.
  const double deadline = clock_->monotonic() + timeout_seconds_;
  std::shared_ptr<ObserverChild> child;
  try {
    child = child_for_call();
    const std::string request_id = new_uuid_hex();
    const std::string line = request_id + "\n";
    const auto written = child->process->WriteFile(line);
    // A failed or short write leaves the child's state unknown, so it is retired.
    if (!written || *written != line.size()) throw Refusal{"QUERY_FAILED", true};
    return answer(child, request_id, deadline);
  } catch (const Refusal& refusal) {
    // child is still null when child_for_call itself refused, and then nothing is retired.
    if (refusal.retire && child) retire(child);
    throw ReconnectNetworkError(refusal.reason);
  }
}

Json InterfaceObserver::answer(const std::shared_ptr<ObserverChild>& child, const std::string& request_id,
                               double deadline) {
  std::optional<std::string> line;
  while (true) {
    // Remaining time by the injected clock, checked at the start of each wait slice.
    const double left = deadline - clock_->monotonic();
    if (left <= 0) throw Refusal{"QUERY_TIMEOUT", true};
    std::unique_lock<std::mutex> hold(child->mutex);
    child->changed.wait_for(hold, std::chrono::duration<double>(std::min(kSliceSeconds, left)),
                            [&] { return !child->lines.empty(); });
    // The slice ran out with nothing queued, so the loop rechecks the deadline.
    if (child->lines.empty()) continue;
    line = std::move(child->lines.front());
    child->lines.pop_front();
    break;
  }
  // A frame that arrives just at the deadline is as late as one that never came.
  if (clock_->monotonic() >= deadline) throw Refusal{"QUERY_TIMEOUT", true};
  if (!line) throw Refusal{"QUERY_FAILED", true};  // the child's output ended
  std::string_view text = *line;
  // Refuses a line of MAX_RESPONSE + 1 bytes, which can only be a cut one; refuses an empty piece;
  // and refuses a line without its line feed, which only appears when output ended in the middle
  // of a line.
  if (text.size() > MAX_RESPONSE || text.empty() || text.back() != '\n') throw Refusal{"QUERY_FAILED", true};
  text.remove_suffix(1);
  // A leading UTF-8 byte-order mark is dropped before parsing.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const auto frame = try_parse_strict(text);
  // A missing request_id reads as null here, so it fails the same way another request's id does.
  if (!frame || !frame->is_object() || frame->value("request_id", Json()) != request_id) {
    throw Refusal{"QUERY_FAILED", true};
  }
  // A failure the healthy child reports keeps the child for the next call.
  if (has_exactly(*frame, {"request_id", "error"}) && (*frame)["error"] == "QUERY_FAILED") {
    throw Refusal{"QUERY_FAILED", false};
  }
  if (!has_exactly(*frame, {"request_id", "interfaces"})) throw Refusal{"QUERY_FAILED", true};
  Json raw = (*frame)["interfaces"];
  // A single interface written as an object is wrapped into a one-item list.
  if (raw.is_object()) raw = Json::array({raw});
  // At most MAX_RECORDS raw rows: 65 are refused outright rather than trimmed.
  if (!raw.is_array() || raw.size() > MAX_RECORDS) throw Refusal{"QUERY_FAILED", true};

  std::vector<Json> rows;
  std::map<std::string, int> count;
  for (const auto& item : raw) {
    if (auto row = interface_row(item)) {
      // Counts how often each address occurs among the rows that passed, for the removal below.
      ++count[(*row)["ip"].get<std::string>()];
      rows.push_back(std::move(*row));
    }
  }
  // An address on two adapters names neither of them reliably.
  std::erase_if(rows, [&](const Json& row) { return count[row["ip"].get<std::string>()] > 1; });
  std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    const auto address_a = *parse_ipv4(a["ip"].get<std::string>());
    const auto address_b = *parse_ipv4(b["ip"].get<std::string>());
    if (address_a != address_b) return address_a < address_b;
    return a["adapter_id"].get<std::string>() < b["adapter_id"].get<std::string>();
  });
  Json result = Json::array();
  for (auto& row : rows) result.push_back(std::move(row));
  return result;
}

}  // namespace talvex::peers
