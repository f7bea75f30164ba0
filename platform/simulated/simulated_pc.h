// The simulated PC: one model behind every simulated Windows interface.
//
// Its shared state is a JSON document (monitors, framebuffer seed, the user32 exports that
// exist, faults, the desktop's windows, session and input desktop of simulated_windows.h;
// further sections are kept as they are), either in memory (unit tests) or in
// a folder shared by every process of the program:
//   state.json     the document, replaced atomically under state.lock
//   state.lock     flock-ed around every change
//   journal.jsonl  one JSON object per observed call, appended
// Per-process parts of the machine (GDI handles, each thread's DPI awareness and last error)
// live in the interface objects of this process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "platform/display.h"

namespace talvex::sim {

namespace fs = std::filesystem;

struct SimMonitor {
  std::string device;  // "\\.\DISPLAYn"
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t scale = 100;  // percent
  bool primary = false;
  // DeviceString of the attached monitor device; nullopt: no monitor device attached.
  std::optional<std::string> description;
};

// Raised when the state document or an edit of it is malformed; the message names the field.
class SimulatedStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline void require(bool ok, const std::string& what) {
  if (!ok) throw SimulatedStateError(what);
}

// Device and hardware ids compare without regard to ASCII case, as Windows does.
inline std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

inline bool per_monitor(platform::DpiAwarenessContext context) {
  return context == platform::kDpiContextPerMonitorAware || context == platform::kDpiContextPerMonitorAwareV2;
}

class SimulatedPc {
 public:
  // The desktop a new machine starts with: one 1920x1080 primary monitor at 100%.
  static Json default_state();
  static std::shared_ptr<SimulatedPc> in_memory(Json state = default_state());
  // Opens (creating with the default desktop when missing) the machine in `folder`.
  static std::shared_ptr<SimulatedPc> open_folder(const fs::path& folder);
  // TALVEX_SIMULATED_PC, else "simulated-pc" under $XDG_STATE_HOME or ~/.local/state.
  static fs::path folder_from_environment();
  // The process-wide machine of folder_from_environment().
  static std::shared_ptr<SimulatedPc> shared();

  ~SimulatedPc();
  SimulatedPc(const SimulatedPc&) = delete;
  SimulatedPc& operator=(const SimulatedPc&) = delete;

  // The current document; a folder machine reloads it when the file changed.
  Json state();
  // The same without a copy; the document behind it never changes (a change makes a new one).
  std::shared_ptr<const Json> shared_state();
  // Applies `change` to the freshest document and stores it (under the folder lock). The
  // result is validated first; a malformed result is refused and nothing is stored.
  void update(const std::function<void(Json&)>& change);
  std::optional<fs::path> folder() const { return folder_; }
  // Where the machine's files are (its Windows, Program Files and user folders): its folder,
  // or for an in-memory machine a folder of its own under the temporary folder, made on first
  // use and removed with the machine, so no two machines share one.
  fs::path files_folder();

  std::vector<SimMonitor> monitors();
  std::uint64_t seed();
  // Whether user32 exports `function` (absent entries mean it does).
  bool exports(std::string_view function);

  // Counts one call of `call` against the faults that name it; answers the error number
  // when this call must fail. A fault with hang_ms blocks the call that long first.
  std::optional<std::uint32_t> fault_for(std::string_view call);

  void journal(Json entry);
  std::vector<Json> journal_entries();
  void clear_journal();

  // Each thread's DPI awareness context (threads start with the process default).
  platform::DpiAwarenessContext thread_dpi_context();
  void set_thread_dpi_context(platform::DpiAwarenessContext context);

  // Validates a whole document; throws SimulatedStateError.
  static void validate(const Json& state);

 private:
  SimulatedPc() = default;
  Json load_locked_file();
  void store_file(const Json& state);

  std::optional<fs::path> folder_;
  std::mutex mutex_;
  std::shared_ptr<const Json> cached_;
  // Identity of the file the cache was read from (inode, size, mtime ns).
  std::uint64_t cached_ino_ = 0;
  std::int64_t cached_size_ = -1;
  std::int64_t cached_mtime_ = 0;
  std::vector<Json> memory_journal_;
  std::mutex files_mutex_;
  std::optional<fs::path> scratch_folder_;  // an in-memory machine's files
  std::unordered_map<std::thread::id, platform::DpiAwarenessContext> dpi_;
};

// Monitor records of a document, in enumeration order.
std::vector<SimMonitor> monitors_of(const Json& state);
Json monitor_to_json(const SimMonitor& monitor);

}  // namespace talvex::sim
