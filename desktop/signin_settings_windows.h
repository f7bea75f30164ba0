// WindowsSigninSettings: the sign-in preferences' guard and values over the identity,
// registry and power-scheme calls.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "desktop/display_idle.h"
#include "desktop/signin_settings.h"
#include "platform/identity.h"
#include "platform/system_api.h"

namespace talvex::desktop {

inline constexpr const char* SUB_NONE = "fea3413e-7e05-4911-9a71-700331f1c294";
inline constexpr const char* CONSOLELOCK = "0e796bdb-100d-47d6-a2d5-f7d2daa51f51";

class WindowsSigninSettings : public SigninSettingsLayer {
 public:
  // Loads the machine's libraries on first use.
  WindowsSigninSettings() = default;
  // Tests hand in the calls; a null identity or registry cannot be loaded.
  WindowsSigninSettings(std::shared_ptr<platform::Identity> identity, std::shared_ptr<platform::Registry> registry,
                        std::shared_ptr<WindowsDisplayIdle> power);

  std::string guard() override;
  std::string active_scheme() override;
  Json read_delay() override;
  void write_delay(std::uint32_t value) override;
  Json read_resume(const std::string& scheme, const std::string& source) override;
  void write_resume(const std::string& scheme, const std::string& source, std::uint32_t value) override;
  void apply_scheme(const std::string& scheme) override;

 private:
  void load();
  std::string run_guard();
  // nullopt when the key or value is absent; {type, data bytes} else.
  struct RegValue {
    std::uint32_t type = 0;
    std::string data;
  };
  std::optional<RegValue> read_policy(platform::Handle root, const std::u16string& key, const std::u16string& name);

  std::mutex load_lock_;
  bool loaded_ = false;
  bool given_ = false;
  std::shared_ptr<platform::Identity> identity_;
  std::shared_ptr<platform::Registry> registry_;
  std::shared_ptr<WindowsDisplayIdle> power_;
};

}  // namespace talvex::desktop
