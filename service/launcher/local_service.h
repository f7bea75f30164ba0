// `LocalService`: the one broker and the one loopback HTTP server of a launcher run, the
// service thread that runs the accept loop, and their orderly stop. Also the dashboard
// address builder it shares with the launcher.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/json.h"
#include "service/components/components.h"

namespace talvex {

class Broker;
class ControlServer;

inline constexpr const char* kServiceThreadName = "Talvex-local-service";
inline constexpr const char* kLocalServiceStopped = "The local service has stopped.";
inline constexpr double kServiceThreadJoinSeconds = 5.0;

// The dashboard address: "http://127.0.0.1:{port}/#token=" and the percent-encoded token.
// Throws std::invalid_argument "Invalid local service port" for a port outside 1..65535 and
// "Invalid local service credential" for a token that is not 32 to 128 characters of
// A-Z, a-z, 0-9, "_" and "-".
std::string browser_url(std::int64_t port, std::string_view token);

// Names the calling thread (as far as the system's name length allows).
void name_current_thread(const char* name);

struct LocalServiceOptions {
  std::filesystem::path data_dir;
  std::uint16_t port = 8765;  // 0 binds any free port
  bool enable_system_actions = false;
  // Given (the self-test's synthetic adapter): used as is, and no virtual display
  // controller is built.
  std::shared_ptr<AdapterComponent> adapter;
  // How the platform adapter (given the system-actions switch) and the virtual display
  // controller (given the data directory) are built when no adapter is given. Empty: the
  // broker's placeholder adapter and no controller.
  std::function<std::shared_ptr<AdapterComponent>(bool enable_system_actions)> make_adapter;
  std::function<std::shared_ptr<VirtualDisplayComponent>(const std::filesystem::path& data_dir)>
      make_virtual_display;
  std::optional<std::filesystem::path> web_folder;  // default: the installed page folder
  std::shared_ptr<Clock> clock;
  BrokerComponentFactories components;
};

class LocalService {
 public:
  // Builds the adapter (unless given), the virtual display controller, the broker and the
  // HTTP server, in that order; binding also starts the broker's background parts. A failure
  // of the server closes the broker before it continues to the caller.
  explicit LocalService(LocalServiceOptions options);
  // Stops the service if that has not happened.
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // The dashboard address from the bound port and the operator token. It holds the token:
  // never print or log it.
  std::string url() const;
  std::uint16_t port() const;

  // Starts the service thread once; later calls do nothing. Throws std::runtime_error
  // "The local service has stopped." once stop has begun.
  void start();
  // Shuts the accept loop down (only if it was started), waits for the service thread for
  // up to 5 s, closes the listening socket and closes the broker. Runs once.
  void stop();

  bool closed() const;
  bool started() const;

  // The icon's hooks into the broker.
  // Stores a tray status record as the broker's launcher status (replaced whole).
  void set_launcher_status(const Json& record);
  // input.stop for the caller id "admin", only when the input controller exists already.
  void stop_input();
  Json chat_notification_snapshot();
  const std::shared_ptr<Broker>& broker() const { return broker_; }

 private:
  // Shared with the service thread, which may outlive this object when stop() gives up
  // waiting for it.
  struct ThreadState {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };

  std::shared_ptr<Broker> broker_;
  std::shared_ptr<ControlServer> server_;

  mutable std::mutex mutex_;
  std::shared_ptr<ThreadState> thread_state_ = std::make_shared<ThreadState>();
  std::thread thread_;
  bool thread_started_ = false;
  bool closed_ = false;
};

}  // namespace talvex
