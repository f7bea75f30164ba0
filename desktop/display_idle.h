// The display idle policy: screen.off and screen.keep_on write the active Windows power
// scheme's display timeout (300 s or never) and disable idle and unattended sleep, on AC and
// battery, checking the scheme's identity around every step, reading everything back and, on
// failure, restoring only the values this request wrote that still hold its own value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "platform/power_scheme.h"

namespace talvex::desktop {

inline constexpr std::uint32_t FIVE_MINUTES = 300;

inline constexpr const char* VIDEO_SUBGROUP = "7516b95f-f776-4464-8c53-06167f40cc99";
inline constexpr const char* VIDEOIDLE = "3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e";
inline constexpr const char* SLEEP_SUBGROUP = "238c9fa8-0aad-41ed-83f4-97be242c8f20";
inline constexpr const char* STANDBYIDLE = "29f6c1db-86da-48c5-9fdb-f2b67b1f44da";
inline constexpr const char* UNATTENDSLEEP = "7bc4a2f9-d8fc-4469-b07b-33eb785aaca0";
inline constexpr const char* HIBERNATEIDLE = "9d7815a6-7ee4-497e-8888-515a05f02364";
inline constexpr const char* RTCWAKE = "bd3b718a-0680-4d9d-8ab2-e1d2b4ac806d";

// code, message and a details record, which the adapter and the broker pass on whole.
class DisplayIdleError : public CodedError {
 public:
  DisplayIdleError(std::string code, std::string message, Json details = Json::object())
      : CodedError(std::move(code), std::move(message), 400, std::move(details)) {}
};

// The power-scheme operations the controller needs. Values read are answered as JSON so the
// controller can refuse one outside the 32-bit range, whoever the layer is.
class DisplayIdleLayer {
 public:
  virtual ~DisplayIdleLayer() = default;
  // The active scheme as lower-case hyphenated text.
  virtual std::string active_scheme() = 0;
  virtual Json read_display_timeout(const std::string& scheme, const std::string& source) = 0;
  virtual Json read_sleep_timeout(const std::string& scheme, const std::string& source) = 0;
  virtual Json read_unattended_timeout(const std::string& scheme, const std::string& source) = 0;
  // "hibernate_idle" or "wake_timers"; a layer without it answers NOT_SUPPORTED.
  virtual Json read_optional_sleep_policy(const std::string& scheme, const std::string& policy,
                                          const std::string& source);
  virtual void write_display_timeout(const std::string& scheme, const std::string& source,
                                     std::int64_t seconds) = 0;
  virtual void write_sleep_timeout(const std::string& scheme, const std::string& source,
                                   std::int64_t seconds) = 0;
  virtual void write_unattended_timeout(const std::string& scheme, const std::string& source,
                                        std::int64_t seconds) = 0;
  virtual void apply_scheme(const std::string& scheme) = 0;
  virtual void reset_display_idle() = 0;
};

// The Windows layer over powrprof and kernel32, loaded once on its first call.
class WindowsDisplayIdle : public DisplayIdleLayer {
 public:
  WindowsDisplayIdle() = default;
  // Tests hand in the libraries; null means they cannot be loaded.
  explicit WindowsDisplayIdle(std::shared_ptr<platform::PowerScheme> native);

  std::string active_scheme() override;
  Json read_display_timeout(const std::string& scheme, const std::string& source) override;
  Json read_sleep_timeout(const std::string& scheme, const std::string& source) override;
  Json read_unattended_timeout(const std::string& scheme, const std::string& source) override;
  Json read_optional_sleep_policy(const std::string& scheme, const std::string& policy,
                                  const std::string& source) override;
  void write_display_timeout(const std::string& scheme, const std::string& source,
                             std::int64_t seconds) override;
  void write_sleep_timeout(const std::string& scheme, const std::string& source,
                           std::int64_t seconds) override;
  void write_unattended_timeout(const std::string& scheme, const std::string& source,
                                std::int64_t seconds) override;
  void apply_scheme(const std::string& scheme) override;
  void reset_display_idle() override;

  // One value of a scheme; `source` is "ac" or "dc".
  std::uint32_t read_value(const std::string& scheme, const std::string& source,
                           const char* subgroup, const char* setting);
  void write_value(const std::string& scheme, const std::string& source, std::int64_t seconds,
                   const char* subgroup, const char* setting);

 private:
  platform::PowerScheme& native();

  std::mutex load_lock_;
  bool loaded_ = false;
  bool given_ = false;
  std::shared_ptr<platform::PowerScheme> native_;
};

class DisplayIdleController {
 public:
  // Without a layer the Windows layer is created on first use.
  explicit DisplayIdleController(std::shared_ptr<DisplayIdleLayer> layer = nullptr);

  // The status record; DISPLAY_IDLE_BUSY at once while a configure runs.
  Json status();
  Json configure_five_minutes();
  Json configure_never();

 private:
  struct Written {
    std::string setting;
    std::string source;
  };

  DisplayIdleLayer& layer();
  Json configure(std::uint32_t target);
  Json snapshot(const std::string& scheme);
  void check_scheme(const std::string& expected);
  Json read_setting(const std::string& scheme, const std::string& setting, const std::string& source);
  void write_setting(const std::string& scheme, const std::string& setting, const std::string& source,
                     std::int64_t seconds);
  Json rollback(const std::string& scheme, const Json& before, const std::vector<Written>& written,
                std::uint32_t target);

  std::recursive_mutex lock_;
  std::mutex layer_lock_;
  std::shared_ptr<DisplayIdleLayer> layer_;
};

// The fixed part of every status, result and failure details record.
Json display_idle_policy_fixed();

}  // namespace talvex::desktop
