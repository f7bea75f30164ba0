// Per-monitor alias, saved display mode and automatic-restore opt-in, kept in
// monitor-preferences.json and keyed only by the monitor identity key. The store decorates
// monitor lists and describes restore plans; it never applies a mode itself.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "common/errors.h"
#include "common/json.h"

namespace talvex::vdd {

namespace fs = std::filesystem;

class MonitorPreferenceError : public CodedError {
 public:
  MonitorPreferenceError(std::string code, std::string message)
      : CodedError(std::move(code), std::move(message), 400) {}
};

inline constexpr std::size_t kMaxPreferenceEntries = 128;
inline constexpr std::size_t kMaxPreferenceFileBytes = 262'144;
inline constexpr std::size_t kMaxAliasChars = 40;
inline constexpr std::size_t kMaxDisplayWarnings = 128;
inline constexpr const char* kPreferencesFileName = "monitor-preferences.json";

// The value of `key` in a monitor record or preference entry; null when it is missing or
// the record is not an object, so an absent field compares like a null one.
Json member(const Json& object, const char* key);

// The trimmed alias (empty: remove it), or INVALID_ARGUMENT.
std::string validate_alias(const Json& alias);

// "ccd_" and 64 lower-case hexadecimal digits.
bool is_identity_key(const Json& value);

// The observed-only warnings of decorated monitors, at most 128.
Json display_warnings(const Json& monitors);

class MonitorPreferences {
 public:
  explicit MonitorPreferences(fs::path file);

  Json decorate(const Json& monitors);
  Json status(const Json& monitors);
  bool has_auto_restore();
  Json rename(const Json& monitors, const std::string& monitor_id, const Json& alias);
  Json rebind(const Json& monitors, const Json& old_key, const std::string& monitor_id);
  Json save_verified_mode(const Json& monitors, const std::string& monitor_id, const Json& result,
                          const Json& auto_restore = false);
  Json set_auto_restore(const Json& monitors, const std::string& monitor_id, const Json& flag);
  Json restore_candidates(const Json& monitors);
  // null, or "MONITOR_PREFERENCES_INVALID".
  Json load_error();

 private:
  void load();
  // The key of the one monitor with this id, or MONITOR_NOT_FOUND / MONITOR_IDENTITY_UNVERIFIED.
  std::pair<const Json*, std::string> identity(const Json& monitors, const std::string& monitor_id);
  void write(Json entries);

  fs::path file_;
  std::recursive_mutex lock_;
  Json entries_ = Json::object();
  Json load_error_ = nullptr;
};

}  // namespace talvex::vdd
