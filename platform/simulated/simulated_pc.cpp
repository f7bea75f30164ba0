/*
 * Keeps the simulated PC's state document, either in memory or in a folder shared between
 * processes, and hands it to every simulated interface. Readers go through shared_state, which
 * re-stats state.json on each call and reparses only when its inode, size or nanosecond mtime
 * moved. Writers go through update, which takes the process mutex, then the folder's flock, edits
 * the freshest file, validates it and stores it. Fault counting is an update that bumps counters,
 * and the journal appends one line per entry without the change lock. DPI awareness is kept per
 * thread and only inside this process.
 */
#include "platform/simulated/simulated_pc.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <system_error>

#include "common/files.h"
#include "platform/simulated/simulated_windows.h"

namespace talvex::sim {
namespace {

// Caps on what one read pulls into memory: 16 MiB for the state document and 256 MiB for the whole
// journal.
constexpr std::size_t kMaxStateBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxJournalBytes = 256 * 1024 * 1024;
constexpr const char* kStateFile = "state.json";
constexpr const char* kLockFile = "state.lock";
constexpr const char* kJournalFile = "journal.jsonl";

// Owns one descriptor and closes it on destruction; a negative value means nothing is owned.
// Copying is deleted so that no descriptor can be closed twice.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno at the moment of the throw, so it must be called right after the failing system call
// and before anything else can overwrite errno.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Waits for the folder's change lock: changes are short, so every writer queues.
class ChangeLock {
 public:
  // Opens or creates state.lock with owner-only permissions. flock locks belong to each open file
  // description, so two SimulatedPc objects in one process also exclude each other.
  explicit ChangeLock(const fs::path& folder) : fd_(::open((folder / kLockFile).c_str(),
                                                          O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_.get() < 0) throw_errno("open simulated PC lock");
    // LOCK_EX blocks until the lock is free. A signal that interrupts the wait (EINTR) retries;
    // any other error throws.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw_errno("lock simulated PC");
    }
  }
  // The unlock runs in this body, before the member FdCloser closes the descriptor.
  ~ChangeLock() { ::flock(fd_.get(), LOCK_UN); }

 private:
  FdCloser fd_;
};

// Counts both signed and unsigned JSON integers, so a float such as 1.0 is refused wherever this
// is required.
bool is_int(const Json& v) { return v.is_number_integer(); }

}  // namespace

// Every key written here must pass validate, because in_memory() and open_folder() run this
// document through it.
Json SimulatedPc::default_state() {
  return Json{{"version", 1},
              {"seed", 1},
              {"monitors",
               Json::array({Json{{"device", "\\\\.\\DISPLAY1"},
                                 {"x", 0},
                                 {"y", 0},
                                 {"width", 1920},
                                 {"height", 1080},
                                 {"scale", 100},
                                 {"primary", true},
                                 {"description", "Generic PnP Monitor"}}})},
              {"user32", Json::object()},
              {"faults", Json::array()}};
}

// Checks the document field by field and throws SimulatedStateError at the first rule broken, so a
// document that passes can be read by monitors_of and fault_for with plain get<> calls.
void SimulatedPc::validate(const Json& state) {
  require(state.is_object(), "state must be an object");
  require(state.contains("monitors") && state["monitors"].is_array(), "monitors must be a list");
  // Device names are compared exactly as stored, so the same name listed twice is refused.
  std::set<std::string> devices;
  for (const Json& m : state["monitors"]) {
    require(m.is_object(), "a monitor must be an object");
    require(m.contains("device") && m["device"].is_string() &&
                !m["device"].get<std::string>().empty(),
            "monitor device must be a non-empty text");
    const auto device = m["device"].get<std::string>();
    require(devices.insert(device).second, "monitor device " + device + " is listed twice");
    for (const char* key : {"x", "y", "width", "height", "scale"}) {
      require(m.contains(key) && is_int(m[key]), std::string("monitor ") + key +
                                                      " must be an integer");
    }
    const auto coord_ok = [](const Json& v) {
      auto n = v.get<std::int64_t>();
      return n >= -1'000'000 && n <= 1'000'000;
    };
    // Monitor origins may be negative, since monitors left of or above the primary have negative
    // coordinates, but they must stay within a million pixels of it.
    require(coord_ok(m["x"]) && coord_ok(m["y"]), "monitor x and y must lie within ±1000000");
    require(m["width"].get<std::int64_t>() > 0 && m["width"].get<std::int64_t>() <= 1'000'000 &&
                m["height"].get<std::int64_t>() > 0 &&
                m["height"].get<std::int64_t>() <= 1'000'000,
            "monitor width and height must be from 1 to 1000000");
    require(m["scale"].get<std::int64_t>() >= 100 && m["scale"].get<std::int64_t>() <= 500,
            "monitor scale must be a percentage from 100 to 500");
    require(m.contains("primary") && m["primary"].is_boolean(), "monitor primary must be a boolean");
    require(!m.contains("description") || m["description"].is_string(),
            "monitor description must be a text");
  }
  require(!state.contains("seed") || state["seed"].is_number_unsigned() || is_int(state["seed"]),
          "seed must be an integer");
  if (state.contains("user32")) {
    require(state["user32"].is_object(), "user32 must be an object");
    for (const auto& [name, value] : state["user32"].items()) {
      require(value.is_boolean(), "user32." + name + " must be a boolean");
    }
  }
  if (state.contains("faults")) {
    require(state["faults"].is_array(), "faults must be a list");
    for (const Json& f : state["faults"]) {
      require(f.is_object() && f.contains("call") && f["call"].is_string() &&
                  !f["call"].get<std::string>().empty(),
              "a fault must name its call");
      // A fault's "at" is 1-based: at = 1 fires on the first call counted.
      require(f.contains("at") && is_int(f["at"]) && f["at"].get<std::int64_t>() >= 1,
              "fault at must be an integer from 1");
      // A fault that only blocks its call (hang_ms) needs no error.
      require(f.contains("error") ? is_int(f["error"]) && f["error"].get<std::int64_t>() >= 0 &&
                                        f["error"].get<std::int64_t>() <= 0xFFFFFFFFLL
                                  : f.contains("hang_ms"),
              "fault error must be a 32-bit error number");
      require(!f.contains("hang_ms") ||
                  (is_int(f["hang_ms"]) && f["hang_ms"].get<std::int64_t>() >= 0 &&
                   f["hang_ms"].get<std::int64_t>() <= 600000),
              "fault hang_ms must be an integer from 0 to 600000");
      // "seen" is the running count of calls, which fault_for increments. It is stored in the
      // document so that every process sharing the folder counts into the same number.
      require(f.contains("times") && is_int(f["times"]) && f["times"].get<std::int64_t>() >= 0,
              "fault times must be an integer from 0 (0: every call from then on)");
      require(f.contains("seen") && is_int(f["seen"]) && f["seen"].get<std::int64_t>() >= 0,
              "fault seen must be an integer from 0");
    }
  }
  validate_desktop_section(state);
}

// Validates before the machine exists, so a malformed starting document throws and nothing is
// built.
std::shared_ptr<SimulatedPc> SimulatedPc::in_memory(Json state) {
  validate(state);
  std::shared_ptr<SimulatedPc> pc(new SimulatedPc());
  pc->cached_ = std::make_shared<const Json>(std::move(state));
  return pc;
}

SimulatedPc::~SimulatedPc() {
  // Removal errors are swallowed, so a destructor never throws.
  if (scratch_folder_) {
    std::error_code ignored;
    fs::remove_all(*scratch_folder_, ignored);
  }
}

// folder_ is set only while the machine is being built, so it can be read here without a lock.
// files_mutex_ makes sure that only one scratch folder is ever made per machine.
fs::path SimulatedPc::files_folder() {
  if (folder_) return *folder_;
  std::lock_guard guard(files_mutex_);
  if (!scratch_folder_) {
    std::string pattern = (fs::temp_directory_path() / "talvex-simulated-pc-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder with
    // owner-only access.
    if (::mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp simulated PC files");
    scratch_folder_ = pattern;
  }
  return *scratch_folder_;
}

std::shared_ptr<SimulatedPc> SimulatedPc::open_folder(const fs::path& folder) {
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  std::shared_ptr<SimulatedPc> pc(new SimulatedPc());
  pc->folder_ = folder;
  // The default document is written under the change lock. When two processes open a fresh folder
  // at once, only the first writes it and the second finds the file already there.
  ChangeLock lock(folder);
  if (!fs::exists(folder / kStateFile)) pc->store_file(default_state());
  // Loading records the file's identity, so the first shared_state() call does not read it again.
  pc->cached_ = std::make_shared<const Json>(pc->load_locked_file());
  return pc;
}

fs::path SimulatedPc::folder_from_environment() {
  // Precedence: TALVEX_SIMULATED_PC, then $XDG_STATE_HOME/simulated-pc, then
  // $HOME/.local/state/simulated-pc. An empty variable counts as unset.
  if (const char* named = std::getenv("TALVEX_SIMULATED_PC"); named && *named) return named;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
    return fs::path(state) / "simulated-pc";
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw std::runtime_error("neither TALVEX_SIMULATED_PC nor HOME is set");
  return fs::path(home) / ".local" / "state" / "simulated-pc";
}

// If open_folder throws, machine stays null and the next call tries again. The mutex keeps two
// threads from opening it at once.
std::shared_ptr<SimulatedPc> SimulatedPc::shared() {
  static std::mutex creation;
  static std::shared_ptr<SimulatedPc> machine;
  std::lock_guard guard(creation);
  if (!machine) machine = open_folder(folder_from_environment());
  return machine;
}

Json SimulatedPc::load_locked_file() {
  const fs::path path = *folder_ / kStateFile;
  // The stat runs before the read, and its inode, size and mtime are what later calls to
  // shared_state compare against.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_errno("stat simulated PC state");
  auto text = read_file_capped(path, kMaxStateBytes);
  if (!text) throw std::runtime_error("simulated PC state disappeared");
  Json state = parse_strict(*text);
  validate(state);
  cached_ino_ = st.st_ino;
  cached_size_ = st.st_size;
  // Mtime in nanoseconds, e.g. 5 s and 7 ns give 5000000007. A rewrite within the same second
  // still changes it.
  cached_mtime_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return state;
}

void SimulatedPc::store_file(const Json& state) {
  // atomic_write replaces the whole file, which keeps readers that stat and read without the lock
  // from seeing half a document.
  atomic_write(*folder_ / kStateFile, indented_json(state) + "\n");
}

Json SimulatedPc::state() { return *shared_state(); }

// An in-memory machine always answers its cache. A folder machine checks the file on every call,
// so changes made by another process show up on the next read without any notice being sent.
std::shared_ptr<const Json> SimulatedPc::shared_state() {
  std::lock_guard guard(mutex_);
  if (folder_) {
    struct stat st {};
    const fs::path path = *folder_ / kStateFile;
    if (::stat(path.c_str(), &st) != 0) throw_errno("stat simulated PC state");
    const std::int64_t mtime =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // Any of the three differing counts as a new file. A replaced file normally has a new inode
    // even when size and mtime happen to match.
    if (st.st_ino != cached_ino_ || st.st_size != cached_size_ || mtime != cached_mtime_) {
      cached_ = std::make_shared<const Json>(load_locked_file());
    }
  }
  return cached_;
}

// The lock order is always mutex_ first, then the folder flock. If change or validate throws,
// nothing is stored and cached_ keeps the last good document.
void SimulatedPc::update(const std::function<void(Json&)>& change) {
  std::lock_guard guard(mutex_);
  if (!folder_) {
    Json next = *cached_;
    change(next);
    validate(next);
    cached_ = std::make_shared<const Json>(std::move(next));
    return;
  }
  ChangeLock lock(*folder_);
  // The edit starts from the file, not from cached_, so changes stored meanwhile by other
  // processes are kept.
  Json next = load_locked_file();
  change(next);
  validate(next);
  store_file(next);
  // Reading back what was just stored refreshes the identity fields, so the next shared_state()
  // does not parse the file again.
  cached_ = std::make_shared<const Json>(load_locked_file());
}

// Expects a validated document: a missing key or a wrong type throws from the JSON library.
std::vector<SimMonitor> monitors_of(const Json& state) {
  std::vector<SimMonitor> out;
  for (const Json& m : state["monitors"]) {
    SimMonitor monitor;
    monitor.device = m["device"].get<std::string>();
    monitor.x = m["x"].get<std::int64_t>();
    monitor.y = m["y"].get<std::int64_t>();
    monitor.width = m["width"].get<std::int64_t>();
    monitor.height = m["height"].get<std::int64_t>();
    monitor.scale = m["scale"].get<std::int64_t>();
    monitor.primary = m["primary"].get<bool>();
    if (m.contains("description")) monitor.description = m["description"].get<std::string>();
    out.push_back(std::move(monitor));
  }
  return out;
}

Json monitor_to_json(const SimMonitor& monitor) {
  Json m{{"device", monitor.device}, {"x", monitor.x},         {"y", monitor.y},
         {"width", monitor.width},   {"height", monitor.height}, {"scale", monitor.scale},
         {"primary", monitor.primary}};
  if (monitor.description) m["description"] = *monitor.description;
  return m;
}

std::vector<SimMonitor> SimulatedPc::monitors() { return monitors_of(state()); }

std::uint64_t SimulatedPc::seed() {
  Json s = state();
  // A document without "seed" uses seed 1, the same value default_state writes.
  return s.contains("seed") ? s["seed"].get<std::uint64_t>() : 1;
}

bool SimulatedPc::exports(std::string_view function) {
  Json s = state();
  // A missing user32 section or a missing entry both mean the function is exported; only an
  // explicit false hides it.
  if (!s.contains("user32")) return true;
  auto it = s["user32"].find(std::string(function));
  return it == s["user32"].end() || it->get<bool>();
}

std::optional<std::uint32_t> SimulatedPc::fault_for(std::string_view call) {
  // First scan: a call that no fault names returns at once, without taking the folder lock or
  // writing the file.
  const auto s = shared_state();
  bool named = false;
  if (auto faults = s->find("faults"); faults != s->end()) {
    for (const Json& f : *faults) named = named || f["call"].get<std::string>() == call;
  }
  if (!named) return std::nullopt;
  std::optional<std::uint32_t> fired;
  bool any_fired = false;
  std::int64_t hang_ms = 0;
  // Every fault naming the call counts the call, even after one of them has fired. Only the first
  // matching fault in list order decides the error and the hang.
  update([&](Json& doc) {
    for (Json& f : doc["faults"]) {
      if (f["call"].get<std::string>() != call) continue;
      const std::int64_t seen = f["seen"].get<std::int64_t>() + 1;
      f["seen"] = seen;
      const std::int64_t at = f["at"].get<std::int64_t>();
      const std::int64_t times = f["times"].get<std::int64_t>();
      // A fault fires while at <= seen < at + times, or from at onward when times is 0. For at 2
      // and times 1, calls 1, 2 and 3 have seen 1, 2 and 3, and only call 2 fires.
      if (!any_fired && seen >= at && (times == 0 || seen < at + times)) {
        any_fired = true;
        if (f.contains("error")) fired = f["error"].get<std::uint32_t>();
        hang_ms = f.value("hang_ms", std::int64_t{0});
      }
    }
  });
  // The call blocks outside the machine's lock, as a Windows call that does not return would.
  if (hang_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hang_ms));
  // A fault with hang_ms and no error returns nullopt after the sleep, so the call blocks and then
  // succeeds.
  return fired;
}

void SimulatedPc::journal(Json entry) {
  // The pid is stamped on every entry, so that entries from processes sharing one journal can be
  // told apart.
  entry["pid"] = static_cast<std::int64_t>(::getpid());
  std::lock_guard guard(mutex_);
  if (!folder_) {
    memory_journal_.push_back(std::move(entry));
    return;
  }
  const std::string line = compact_json(entry) + "\n";
  FdCloser fd(::open((*folder_ / kJournalFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                     0600));
  if (fd.get() < 0) throw_errno("open simulated PC journal");
  // One write per line keeps lines of concurrent processes whole (O_APPEND).
  const ssize_t written = ::write(fd.get(), line.data(), line.size());
  // A short write throws, so the caller never assumes a partial line reached the journal.
  if (written != static_cast<ssize_t>(line.size())) throw_errno("append simulated PC journal");
}

std::vector<Json> SimulatedPc::journal_entries() {
  std::lock_guard guard(mutex_);
  // Returns a copy of the in-memory journal, taken under the mutex.
  if (!folder_) return memory_journal_;
  auto text = read_file_capped(*folder_ / kJournalFile, kMaxJournalBytes);
  std::vector<Json> out;
  // When the journal file cannot be read, the answer is an empty list.
  if (!text) return out;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // Blank lines are skipped. Any other line that does not parse throws, and no entries are
    // returned.
    if (!line.empty()) out.push_back(parse_strict(line));
  }
  return out;
}

void SimulatedPc::clear_journal() {
  std::lock_guard guard(mutex_);
  if (!folder_) {
    memory_journal_.clear();
    return;
  }
  // The change lock only orders this against other changes to the folder. Appending in journal()
  // does not take it.
  ChangeLock lock(*folder_);
  // Opening with O_TRUNC empties the file, creating it if needed. The descriptor closes again when
  // fd leaves scope.
  FdCloser fd(::open((*folder_ / kJournalFile).c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw_errno("clear simulated PC journal");
}

platform::DpiAwarenessContext SimulatedPc::thread_dpi_context() {
  std::lock_guard guard(mutex_);
  auto it = dpi_.find(std::this_thread::get_id());
  // A thread that never set a context reads as DPI-unaware.
  return it == dpi_.end() ? platform::kDpiContextUnaware : it->second;
}

void SimulatedPc::set_thread_dpi_context(platform::DpiAwarenessContext context) {
  std::lock_guard guard(mutex_);
  dpi_[std::this_thread::get_id()] = context;
}

}  // namespace talvex::sim
