// Sign-in preferences: switches the console user to never require sign-in after the display
// turns off or the PC wakes (DelayLockInterval and CONSOLELOCK on AC and DC), and restores the
// earlier values, one write at a time against fresh re-checks, with a backup before and after
// and a rollback that never overwrites a value someone else changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "service/components/components.h"

namespace talvex::desktop {

inline constexpr std::uint32_t kNeverDelay = 4294967295u;
inline constexpr std::size_t kMaxBackupBytes = 16384;
inline constexpr const char* kBackupFile = "signin-settings-backup.json";

// code, the Korean message of that code (an unknown code becomes SIGNIN_NATIVE_FAILED), a
// status and a details record.
class SigninSettingsError : public CodedError {
 public:
  SigninSettingsError(const std::string& code, int status, Json details = Json::object());
  // With the status of the code's table entry.
  explicit SigninSettingsError(const std::string& code, Json details = Json::object());
};

// A Windows call that failed with this Windows error; the controller maps it.
class SigninNativeError : public std::runtime_error {
 public:
  SigninNativeError(const std::string& operation, std::uint32_t error)
      : std::runtime_error(operation + " failed (Windows error " + std::to_string(error) + ")."),
        error_(error) {}
  std::uint32_t error() const { return error_; }

 private:
  std::uint32_t error_;
};

// The Korean message of a sign-in code.
std::string signin_message(const std::string& code);

// SHA-256 hex of the sorted, compact, ASCII-escaped JSON of a value.
std::string signin_digest(const Json& value);

// The digest of [SHA-256 hex of the SID bytes, console session id].
std::string signin_user_context(const std::string& sid_bytes, std::uint32_t session);

// {"delay_seconds": 4294967295, "resume_ac": 0, "resume_dc": 0}.
Json signin_never();

// The Windows operations the controller needs; sign-in refusals are SigninSettingsErrors,
// failed Windows calls SigninNativeErrors.
class SigninSettingsLayer {
 public:
  virtual ~SigninSettingsLayer() = default;
  // Every check of the guard; answers the user context.
  virtual std::string guard() = 0;
  virtual std::string active_scheme() = 0;
  // The values as read, so the controller can refuse one out of range.
  virtual Json read_delay() = 0;
  // Writes only a value that still exists.
  virtual void write_delay(std::uint32_t value) = 0;
  virtual Json read_resume(const std::string& scheme, const std::string& source) = 0;
  virtual void write_resume(const std::string& scheme, const std::string& source,
                            std::uint32_t value) = 0;
  // Confirms the scheme is still the active one (SIGNIN_STALE otherwise).
  virtual void apply_scheme(const std::string& scheme) = 0;
};

// The Windows layer, loading nothing before its first call.
std::shared_ptr<SigninSettingsLayer> make_windows_signin_settings();

class SigninSettingsController : public SigninSettingsComponent {
 public:
  // Without a layer the Windows layer is created on first use. Construction writes nothing.
  explicit SigninSettingsController(std::filesystem::path folder,
                                    std::shared_ptr<SigninSettingsLayer> layer = nullptr);

  Json status() override;
  Json apply(const Json& data) override;
  Json restore(const Json& data) override;

 private:
  Json change(const Json& data, bool restore);
  SigninSettingsLayer& layer();
  Json snapshot();
  Json read_key(const std::string& key, const std::string& scheme);
  void write_key(const std::string& key, const std::string& scheme, const Json& value);
  Json record(const Json& snapshot, bool changed, bool verified);
  std::optional<Json> read_backup();
  bool backup_matches(const std::optional<Json>& backup, const Json& snapshot);
  void write_backup(const Json& record, bool replace_main);
  Json rollback(const Json& before, const std::vector<std::string>& attempted, const Json& target);

  std::recursive_mutex lock_;
  std::filesystem::path folder_;
  std::mutex layer_lock_;
  std::shared_ptr<SigninSettingsLayer> layer_;
};

}  // namespace talvex::desktop

namespace talvex::desktop {

// Sets the factories of the sign-in controller and the Windows Settings pages opener.
void use_signin_components(BrokerComponentFactories& factories);

}  // namespace talvex::desktop
