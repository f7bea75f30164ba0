// The packaged self-test behind the launcher's hidden --self-test: proves a built package
// carries every component it must and that a real broker with its HTTP server runs, on a
// temporary data folder and a free port with a synthetic adapter, without touching the
// user's screen, input, power, driver or data.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json.h"
#include "platform/launcher_shell.h"
#include "service/components/components.h"
#include "service/launcher/local_service.h"

namespace talvex::launcher {

inline constexpr const char* kSelfTestFolderPrefix = "talvex-package-check-";
inline constexpr const char* kSelfTestHostName = "TALVEX-CHECK";
inline constexpr const char* kSelfTestRefusal = "Self-test cannot operate the computer";
inline constexpr double kSelfTestConnectionSeconds = 3.0;
inline constexpr std::size_t kSelfTestEmojiCount = 32000;
inline constexpr std::size_t kSelfTestPageReadBytes = 1048576;

// A check whose condition did not hold (failure_type "AssertionError").
class SelfTestCheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The smallest adapter the broker accepts: a synthetic status, no actions. It holds nothing,
// so its close does nothing.
class SelfTestAdapter : public AdapterComponent {
 public:
  void set_enable_system_actions(bool) override {}
  void close() override {}
  Json execute(const std::string& action, const Json& args) override;
  Json status() override;
  Json capabilities() override;
};

struct SelfTestOptions {
  bool packaged_build = false;
  // The facility behind the launcher's message boxes (check 3).
  std::shared_ptr<platform::LauncherShell> shell;
  // Whether the elevated driver helper's entry is part of this build (check 4).
  bool driver_helper = false;
  // Holds web/ and drivers/mttvdd; default: share/talvex beside the executable's folder.
  std::optional<std::filesystem::path> resource_folder;
  // Where the temporary data folder is made; default: the system's temporary folder.
  std::optional<std::filesystem::path> temporary_parent;
  // The service's component factories (adapter, data folder, port and web folder are the
  // self-test's own).
  BrokerComponentFactories components;
};

// The report of a run whose checks all held; otherwise the first failing check's error, after
// the service has been stopped and the temporary folder removed. Nothing is retried.
Json self_test(const SelfTestOptions& options, bool check_message_box = true);

}  // namespace talvex::launcher
