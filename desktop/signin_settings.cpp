/*
 * Switches the console user's sign-in requirement to never and restores the earlier values,
 * keeping a backup and rolling back on failure. A snapshot reads the guard context, the active
 * scheme and three values, then re-reads the scheme and guard so that a change during the reads is
 * refused; the digest of that snapshot is the revision that clients must echo. change checks the
 * request and its revision, picks a target, writes an unverified backup, writes each differing key
 * in kWriteOrder against a fresh snapshot, verifies, and rewrites the backup as verified. On
 * failure, rollback writes back only keys that still hold the target, and as_signin maps every
 * failure onto the code table.
 */
#include "desktop/signin_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <system_error>

#include "common/crypto.h"
#include "common/files.h"
#include "desktop/display_idle.h"

namespace talvex::desktop {
namespace {

struct CodeEntry {
  int status;
  const char* message;
};

// Each sign-in code's status and Korean message. Lookups go through known_code, so at() never
// meets an unlisted code.
const std::map<std::string, CodeEntry>& codes() {
  static const std::map<std::string, CodeEntry> table = {
      {"SIGNIN_UNSUPPORTED", {501, "이 PC에서는 로그인 요구 설정을 안전하게 직접 변경할 수 없습니다. Windows 설정에서 확인하세요."}},
      {"SIGNIN_SESSION_UNAVAILABLE", {409, "현재 Windows 사용자의 활성 콘솔에서만 변경할 수 있습니다."}},
      {"SIGNIN_MANAGED", {409, "조직 관리 또는 관련 잠금 정책이 확인되어 직접 변경하지 않습니다."}},
      {"SIGNIN_GUARD_FAILED", {503, "사용자·조직 정책 상태를 확인하지 못했습니다. Windows 설정에서 확인하세요."}},
      {"SIGNIN_PERMISSION_DENIED", {503, "Windows가 설정 접근을 허용하지 않았습니다. Windows 설정에서 직접 확인하세요."}},
      {"SIGNIN_STALE", {409, "설정이나 전원 계획이 바뀌었습니다. 현재 상태를 다시 확인하세요."}},
      {"SIGNIN_BACKUP_FAILED", {503, "설정 백업을 완료하지 못했습니다. 현재 상태와 Windows 로그인 옵션을 확인하세요."}},
      {"SIGNIN_ROLLBACK_INCOMPLETE", {503, "자동 복구를 확인하지 못했습니다. Windows 로그인 옵션에서 확인하세요."}},
      {"SIGNIN_RESTORE_CONFLICT", {409, "이전 설정과 현재 상태를 안전하게 대조할 수 없어 복원하지 않았습니다."}},
      {"SIGNIN_VERIFY_FAILED", {503, "설정값을 확인하지 못했습니다. 현재 상태와 Windows 설정을 확인하세요."}},
      {"SIGNIN_NATIVE_FAILED", {503, "Windows 설정 변경을 완료하지 못했습니다. 현재 상태를 다시 확인하세요."}},
      {"invalid_argument", {400, "현재 상태 확인과 사용자 확인이 포함된 올바른 요청이 필요합니다."}},
  };
  return table;
}

std::string known_code(const std::string& code) {
  return codes().count(code) ? code : std::string("SIGNIN_NATIVE_FAILED");
}

// The order of the writes in change; rollback walks the attempted keys in reverse of it.
constexpr std::array<const char*, 3> kWriteOrder = {"resume_ac", "resume_dc", "delay_seconds"};

// Revisions and contexts are signin_digest output: exactly 64 lowercase hex characters. Uppercase
// hex is refused.
bool is_lower_hex64(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Big integers are refused before conversion. Only whole numbers from 0 to high pass: a resume
// value of 2 fails when high is 1, and kNeverDelay is the largest delay allowed.
bool in_range(const Json& value, std::int64_t high) {
  if (!json_is_integer(value) || is_big_integer(value)) return false;
  const auto n = json_as_int64(value);
  return n && *n >= 0 && *n <= high;
}

// Exactly three keys with no extras: the delay must be 0..kNeverDelay and each resume flag 0 or 1.
bool values_valid(const Json& values) {
  return values.is_object() && values.size() == 3 && values.contains("delay_seconds") &&
         values.contains("resume_ac") && values.contains("resume_dc") &&
         in_range(values.at("delay_seconds"), kNeverDelay) && in_range(values.at("resume_ac"), 1) &&
         in_range(values.at("resume_dc"), 1);
}

// Exactly these keys, whatever their values.
bool has_exactly(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

// The backup folder holds the operator's earlier values: owner-only, like the other folders of
// the operator's records, also when an earlier build made it with a wider mode. Its parents are
// made as usual.
void make_backup_folder(const std::filesystem::path& folder) {
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path());
  // If the folder is newly created, nothing more is needed. An existing path goes on to the checks
  // below, and any other mkdir failure is thrown.
  if (::mkdir(folder.c_str(), 0700) == 0) return;
  if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot create " + folder.string());
  // lstat rather than stat, so that a link is seen as a link and not as its target.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read " + folder.string());
  }
  // A link is used as it always was, and the folder it leads to is not ours to re-mode.
  if (S_ISLNK(st.st_mode)) return;
  if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), folder.string());
  // The mask also covers the setuid, setgid and sticky bits, so only exactly 0700 is left alone. A
  // folder with mode 0755, for example, is changed.
  if ((st.st_mode & 07777) == 0700) return;
  // Changed through a handle opened without following links, so a folder swapped for a link
  // after the check above is refused rather than its target changed.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + folder.string());
  const int changed = ::fchmod(fd, 0700);
  // errno is saved before close, which could overwrite it.
  const int error = errno;
  ::close(fd);
  if (changed != 0) {
    throw std::system_error(error, std::generic_category(), "cannot make " + folder.string() + " owner-only");
  }
}

// What a failure that is not a sign-in error is reported as.
SigninSettingsError as_signin(const std::exception_ptr& failure, int status) {
  try {
    std::rethrow_exception(failure);
  } catch (const SigninSettingsError& e) {
    return e;
  } catch (const SigninNativeError& e) {
    const bool denied = e.error() == 5 || e.error() == 1260;
    return SigninSettingsError(denied ? "SIGNIN_PERMISSION_DENIED" : "SIGNIN_NATIVE_FAILED", status,
                               Json{{"win32_error", e.error()}});
  } catch (const DisplayIdleError& e) {
    return SigninSettingsError(
        e.code() == "DISPLAY_IDLE_PERMISSION_DENIED" ? "SIGNIN_PERMISSION_DENIED" : "SIGNIN_NATIVE_FAILED",
        status);
  } catch (...) {
    return SigninSettingsError("SIGNIN_NATIVE_FAILED", status);
  }
}

}  // namespace

std::string signin_message(const std::string& code) { return codes().at(known_code(code)).message; }

// The code and the message both pass through known_code, so an unknown code yields
// SIGNIN_NATIVE_FAILED and its message, but keeps the status the caller gave.
SigninSettingsError::SigninSettingsError(const std::string& code, int status, Json details)
    : CodedError(known_code(code), signin_message(code), status, std::move(details)) {}

// Takes the status from the table: SIGNIN_STALE, for example, gives 409.
SigninSettingsError::SigninSettingsError(const std::string& code, Json details)
    : SigninSettingsError(code, codes().at(known_code(code)).status, std::move(details)) {}

std::string signin_digest(const Json& value) { return sha256_hex(canonical_json_ascii(value)); }

// The SID bytes are hashed before they are paired with the session, so the raw SID never enters
// the digest input.
std::string signin_user_context(const std::string& sid_bytes, std::uint32_t session) {
  return signin_digest(Json::array({sha256_hex(sid_bytes), session}));
}

Json signin_never() {
  return Json{{"delay_seconds", kNeverDelay}, {"resume_ac", 0}, {"resume_dc", 0}};
}

SigninSettingsController::SigninSettingsController(std::filesystem::path folder,
                                                   std::shared_ptr<SigninSettingsLayer> layer)
    : folder_(std::move(folder)), layer_(std::move(layer)) {}

// Creates the Windows layer once, under layer_lock_. The returned reference is used after the lock
// is released, and nothing here resets layer_.
SigninSettingsLayer& SigninSettingsController::layer() {
  std::lock_guard guard(layer_lock_);
  if (!layer_) layer_ = make_windows_signin_settings();
  return *layer_;
}

// Any key other than delay_seconds is a resume key: resume_ac reads the ac source, and anything
// else reads dc.
Json SigninSettingsController::read_key(const std::string& key, const std::string& scheme) {
  if (key == "delay_seconds") return layer().read_delay();
  return layer().read_resume(scheme, key == "resume_ac" ? "ac" : "dc");
}

void SigninSettingsController::write_key(const std::string& key, const std::string& scheme,
                                         const Json& value) {
  // The optional is dereferenced without a check, so value must be an integer that fits. Callers
  // pass targets from signin_never, from a backup checked by values_valid, or earlier snapshot
  // values.
  const auto n = static_cast<std::uint32_t>(*json_as_int64(value));
  if (key == "delay_seconds") {
    layer().write_delay(n);
  } else {
    layer().write_resume(scheme, key == "resume_ac" ? "ac" : "dc", n);
  }
}

Json SigninSettingsController::snapshot() {
  auto read_scheme = [this] {
    std::string scheme = layer().active_scheme();
    // The scheme is lowercased before the UUID check, so the same scheme read in different case
    // compares equal.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!is_uuid_hyphenated(scheme)) throw SigninSettingsError("SIGNIN_NATIVE_FAILED");
    return scheme;
  };
  // The guard is read before the values and again after them, together with a second scheme read.
  // A user, session or scheme change in between becomes SIGNIN_STALE instead of a mix of two
  // states.
  const std::string context = layer().guard();
  const std::string scheme = read_scheme();
  Json values = Json::object();
  values["delay_seconds"] = read_key("delay_seconds", scheme);
  values["resume_ac"] = read_key("resume_ac", scheme);
  values["resume_dc"] = read_key("resume_dc", scheme);
  // Values out of range give status 409 instead of the table's 501 for this code.
  if (!values_valid(values)) throw SigninSettingsError("SIGNIN_UNSUPPORTED", 409);
  if (read_scheme() != scheme || layer().guard() != context) throw SigninSettingsError("SIGNIN_STALE");
  return Json{{"context", context}, {"scheme", scheme}, {"values", std::move(values)}};
}

Json SigninSettingsController::record(const Json& snap, bool changed, bool verified) {
  const Json& values = snap.at("values");
  Json out = Json::object();
  out["supported"] = true;
  out["message"] = "설정값을 확인했습니다. 수동 잠금과 다른 잠금 기능은 유지됩니다.";
  // The revision covers the context and scheme as well as the values, so it changes when the user,
  // session or scheme changes even if the values do not.
  out["revision"] = signin_digest(snap);
  out["mode"] = values == signin_never() ? "never" : "custom";
  out["current"] = values;
  // True only when a valid backup for this context and scheme has the current values as its
  // target.
  out["backup_available"] = backup_matches(read_backup(), snap);
  out["changed"] = changed;
  out["configuration_verified"] = verified;
  out["settings_read_verified"] = true;
  out["whole_os_lock_behavior_verified"] = false;
  out["manual_lock_unchanged"] = true;
  return out;
}

// Any defect means no backup rather than an error: over the size cap, unreadable, not strictly
// parsed, wrong keys, a digest mismatch, a version other than 1, a target other than never, or
// verified not true. An unverified backup is therefore never offered for restore.
std::optional<Json> SigninSettingsController::read_backup() {
  std::optional<std::string> text;
  try {
    text = read_file_capped(folder_ / kBackupFile, kMaxBackupBytes);
  } catch (const std::exception&) {
    return std::nullopt;  // too large or unreadable: no backup
  }
  if (!text) return std::nullopt;
  const std::optional<Json> envelope = try_parse_strict(*text);
  if (!envelope || !has_exactly(*envelope, {"record", "sha256"})) return std::nullopt;
  const Json& rec = envelope->at("record");
  if (!envelope->at("sha256").is_string() || envelope->at("sha256") != signin_digest(rec)) return std::nullopt;
  if (!has_exactly(rec, {"version", "context", "scheme", "previous", "target", "verified"})) return std::nullopt;
  const Json& version = rec.at("version");
  if (!json_is_integer(version) || json_as_int64(version) != 1) return std::nullopt;
  if (!is_lower_hex64(rec.at("context"))) return std::nullopt;
  if (!rec.at("scheme").is_string() || !is_uuid_hyphenated(rec.at("scheme").get_ref<const std::string&>())) {
    return std::nullopt;
  }
  if (!values_valid(rec.at("target")) || rec.at("target") != signin_never()) return std::nullopt;
  if (rec.at("verified") != true) return std::nullopt;
  if (!values_valid(rec.at("previous"))) return std::nullopt;
  return rec;
}

// Usable only if the user context and scheme are the same and nothing has changed the values since
// never was applied.
bool SigninSettingsController::backup_matches(const std::optional<Json>& backup, const Json& snap) {
  return backup && backup->at("context") == snap.at("context") && backup->at("scheme") == snap.at("scheme") &&
         backup->at("target") == snap.at("values");
}

// Each call first creates a new uniquely named 0600 copy exclusively and syncs the folder. Only
// when replace_main is set is the main file that read_backup reads replaced atomically, so a
// restore leaves the apply's backup in place.
void SigninSettingsController::write_backup(const Json& rec, bool replace_main) {
  const std::string text = canonical_json(Json{{"record", rec}, {"sha256", signin_digest(rec)}});
  try {
    make_backup_folder(folder_);
    create_exclusive(folder_ / ("signin-backup-" + new_uuid_hex() + ".json"), text, 0600);
    sync_directory(folder_);
    if (replace_main) {
      AtomicWriteOptions options;
      options.naming = TempNaming::kUnique;
      options.temp_prefix = "signin-pending-";
      options.temp_suffix = ".json";
      atomic_write(folder_ / kBackupFile, text, options);
    }
  } catch (const std::exception&) {
    // Any folder or file failure becomes SIGNIN_BACKUP_FAILED.
    throw SigninSettingsError("SIGNIN_BACKUP_FAILED");
  }
}

Json SigninSettingsController::status() {
  std::lock_guard guard(lock_);
  try {
    return record(snapshot(), false, false);
  } catch (...) {
    // status never throws: failures become a status record, with 503 for errors that had to be
    // mapped.
    const SigninSettingsError error = as_signin(std::current_exception(), 503);
    return signin_failure_status(error.code(), error.message());
  }
}

Json SigninSettingsController::apply(const Json& data) { return change(data, false); }

Json SigninSettingsController::restore(const Json& data) { return change(data, true); }

Json SigninSettingsController::change(const Json& data, bool restore) {
  // The request shape is checked before taking the lock. Apply needs mode "never"; restore must
  // have no mode; both need confirmed to be exactly true and a 64-hex revision.
  const bool shape = restore ? has_exactly(data, {"confirmed", "expected_revision"})
                             : has_exactly(data, {"mode", "confirmed", "expected_revision"}) && data.at("mode") == "never";
  if (!shape || data.at("confirmed") != true || !is_lower_hex64(data.at("expected_revision"))) {
    throw SigninSettingsError("invalid_argument");
  }
  std::lock_guard guard(lock_);
  Json before;
  Json target;
  try {
    before = snapshot();
    if (signin_digest(before) != data.at("expected_revision")) throw SigninSettingsError("SIGNIN_STALE");
    if (restore) {
      const std::optional<Json> backup = read_backup();
      if (!backup_matches(backup, before)) throw SigninSettingsError("SIGNIN_RESTORE_CONFLICT");
      target = backup->at("previous");
    } else {
      target = signin_never();
    }
  } catch (...) {
    // Nothing has been written yet, so this failure is mapped and thrown without a rollback.
    throw as_signin(std::current_exception(), 503);
  }
  // Already at the target: no backup, no write, and a record with changed false and verified true.
  if (before.at("values") == target) return record(before, false, true);

  Json backup = Json::object();
  backup["version"] = 1;
  backup["context"] = before.at("context");
  backup["scheme"] = before.at("scheme");
  backup["previous"] = before.at("values");
  backup["target"] = target;
  backup["verified"] = false;
  // The backup is written unverified before any change. Because read_backup refuses an unverified
  // record, restore is not offered until the second write below marks it verified.
  write_backup(backup, !restore);

  const std::string scheme = before.at("scheme");
  std::vector<std::string> attempted;
  try {
    Json expected = before;
    // Before each write, the whole snapshot must equal expected, which follows the writes made so
    // far. Keys already at the target are skipped: with resume_ac 0, resume_dc 1 and delay 60,
    // attempted becomes [resume_dc, delay_seconds].
    for (const char* key : kWriteOrder) {
      if (snapshot() != expected) throw SigninSettingsError("SIGNIN_STALE");
      if (expected["values"][key] == target.at(key)) continue;
      // The key is recorded before the write, so a write that throws partway is still rolled back.
      attempted.emplace_back(key);
      write_key(key, scheme, target.at(key));
      expected["values"][key] = target.at(key);
    }
    // Verified both before and after apply_scheme.
    if (snapshot() != expected) throw SigninSettingsError("SIGNIN_VERIFY_FAILED");
    layer().apply_scheme(scheme);
    Json last = snapshot();
    if (last != expected) throw SigninSettingsError("SIGNIN_VERIFY_FAILED");
    backup["verified"] = true;
    write_backup(backup, !restore);
    return record(last, true, true);
  } catch (...) {
    const SigninSettingsError failure = as_signin(std::current_exception(), 503);
    const Json result = rollback(before, attempted, target);
    const Json details{{"rollback", result}, {"configuration_verified", false}};
    // Only a rollback that wrote or tried something but could not confirm the earlier values
    // replaces the original code; the status and the rollback details are kept either way.
    if (result.at("attempted") == true && result.at("restored") != true) {
      throw SigninSettingsError("SIGNIN_ROLLBACK_INCOMPLETE", failure.status(), details);
    }
    throw SigninSettingsError(failure.code(), failure.status(), details);
  }
}

// Walks the attempted keys in reverse and stops when the guard changes. A key is written back only
// while it still holds the target; a value equal to the earlier one is skipped, and an unreadable
// or different value is left as a conflict. With no attempted keys the result is attempted false
// and restored true, and any exception gives restored false with a conflict.
Json SigninSettingsController::rollback(const Json& before, const std::vector<std::string>& attempted,
                                        const Json& target) {
  const bool was_attempted = !attempted.empty();
  try {
    const std::string& context = before.at("context").get_ref<const std::string&>();
    const std::string& scheme = before.at("scheme").get_ref<const std::string&>();
    const Json& earlier = before.at("values");
    bool conflict = false;
    bool wrote_back = false;
    for (auto key = attempted.rbegin(); key != attempted.rend(); ++key) {
      if (layer().guard() != context) {
        conflict = true;
        break;
      }
      Json now;
      try {
        now = read_key(*key, scheme);
      } catch (...) {
        // Whatever made it unreadable is someone else's: it stays, and the other values of
        // this request are still written back.
        conflict = true;
        continue;
      }
      if (now == earlier.at(*key)) continue;
      if (now != target.at(*key)) {
        conflict = true;  // someone else's value stays
        continue;
      }
      write_key(*key, scheme, earlier.at(*key));
      wrote_back = true;
    }
    bool scheme_changed = false;
    if (was_attempted) {
      scheme_changed = layer().active_scheme() != scheme;
      // The scheme is applied again only if something was written back, the scheme is still active
      // and the guard is unchanged.
      if (wrote_back && !scheme_changed && layer().guard() == context) layer().apply_scheme(scheme);
    }
    bool restored = !conflict;
    for (const std::string& key : attempted) {
      // Restored needs no conflict and every attempted key reading back its earlier value; after
      // the first mismatch no more reads are made.
      if (restored && read_key(key, scheme) != earlier.at(key)) restored = false;
    }
    return Json{{"attempted", was_attempted}, {"restored", restored}, {"conflict", conflict},
                {"active_scheme_changed", scheme_changed}};
  } catch (...) {
    return Json{{"attempted", was_attempted}, {"restored", false}, {"conflict", true},
                {"active_scheme_changed", false}};
  }
}

}  // namespace talvex::desktop
