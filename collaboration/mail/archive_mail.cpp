/*
 * Keeps archive-mail settings and a delivery outbox as two strictly checked JSON files under the
 * data directory, and mails a daily summary of newly archived chat batches that the user can see.
 * The constructor loads both files, turns any interrupted send or preparation into a non-repeating
 * state, and may take a baseline. The worker thread calls run_once, and step then runs in three
 * locked phases: choose new batches and record a prepared digest, let delivery_ mark batches
 * attempting through its callback just before data goes out, then merge the outcome. mutex_ guards
 * settings_, outbox_ and worker_error_, stop_mutex_ guards the stop and start flags, and
 * step_mutex_ lets only one step run at a time.
 */
#include "collaboration/mail/archive_mail.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "collaboration/mail/mail_message.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/data_protection.h"

namespace talvex::collaboration {
namespace {

// Every refusal raised by validate_mail_settings and normalise_settings carries this one message,
// so callers cannot tell which field failed.
constexpr const char* kInvalidSettings =
    "Check mail host, TLS, port, sender and up to five recipient addresses.";
constexpr const char* kUnsupportedFields = "Unsupported mail settings fields.";
constexpr const char* kBadPassword = "Mail password must be a string of at most 2048 characters.";
constexpr const char* kSealFailed = "Windows could not protect the mail password for this user.";
constexpr const char* kLinked = "Mail storage cannot be a link or reparse point.";
constexpr const char* kUnreadable = "Mail settings or delivery state could not be read safely.";
constexpr const char* kSaveFailed = "Mail settings or delivery state could not be saved; sending stopped.";
constexpr const char* kStateInvalid = "Mail delivery state is invalid; automatic sending stopped.";
constexpr const char* kTimingInvalid = "Mail delivery timing is invalid; automatic sending stopped.";
constexpr const char* kPreparationInvalid = "Mail preparation state is invalid; automatic sending stopped.";
constexpr const char* kRetryInvalid = "Mail retry timing is invalid; automatic sending stopped.";
constexpr const char* kArchiveInvalid = "Archive notification metadata did not advance.";
constexpr const char* kBadBatchId = "A valid archive batch id is required.";
constexpr const char* kNoArchive = "No user-visible archived messages are available for a summary preview.";
// User-facing text that status() returns as-is in its guidance member; nothing in this file parses
// it.
constexpr const char* kGuidance =
    "처음 켠 뒤 보관된 대화를 24시간마다 한 번 요약합니다. 전송 전의 명확한 일시 오류만 24시간 뒤 재시도하며, "
    "7회 연속 실패하거나 인증·TLS 설정에 문제가 있으면 설정 수정을 기다립니다. 전송 결과가 불확실한 메일은 "
    "자동으로 다시 보내지 않습니다.";
// Stands in for a missing sender or recipient list in a preview before mail is configured.
constexpr const char* kPreviewPlaceholder = "preview@talvex.invalid";

// Page size requested from chat_->archive_batches; collect_batches stops at the first page shorter
// than this.
constexpr std::int64_t kBatchPage = 500;
// Cap shared by the digest's sender list, its recent-message excerpts and its backup entries, and
// used to word the overflow lines.
constexpr std::size_t kListed = 20;

// Builds the error that settings checks throw, with MAIL_INVALID_ARGUMENT as the code and
// kInvalidSettings as the message.
ArchiveMailError invalid_settings() { return ArchiveMailError("MAIL_INVALID_ARGUMENT", kInvalidSettings); }

// Accepts only a string of exactly 64 lowercase hex characters, so an otherwise valid id written
// with 'A'..'F' is refused.
bool is_batch_id(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Flags ASCII C0 controls and DEL; bytes of 128 and above pass because the cast makes them
// unsigned and above 32.
bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

// ASCII only: accented or other non-ASCII letters count as neither letters nor digits here.
bool is_letter_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A finite number >= 0, or null.
bool is_time_or_null(const Json& value) {
  // Null is how the outbox marks a timestamp that is not set yet, so it is accepted alongside
  // numbers.
  if (value.is_null()) return true;
  const auto number = json_is_number(value) ? json_as_double(value) : std::nullopt;
  return number && std::isfinite(*number) && *number >= 0;
}

// Gives nullopt for anything json_is_integer rejects, so callers can treat a non-integer and a
// missing value the same way.
std::optional<std::int64_t> integer_of(const Json& value) {
  return json_is_integer(value) ? json_as_int64(value) : std::nullopt;
}

// The key set here defines which keys stored settings and settings_update may carry, and its
// member order is the stored layout; port 465 goes with "ssl".
Json default_settings() {
  return {{"enabled", false}, {"host", ""}, {"port", 465}, {"tls", "ssl"}, {"username", ""},
          {"from_address", ""}, {"recipients", Json::array()}, {"password_ciphertext", nullptr}};
}

// A fresh outbox: no baseline, no due time, no pause, and both failure counters at zero; version 1
// is the only one normalise_outbox accepts.
Json default_outbox() {
  return {{"version", 1}, {"after_sequence", 0}, {"batches", Json::object()}, {"baseline_initialized", false},
          {"next_due_at", nullptr}, {"last_data_attempt_at", nullptr}, {"paused_pre_send", nullptr},
          {"prepared_digest", nullptr}, {"pre_send_failure_count", 0}, {"consecutive_transient_failures", 0}};
}

// Settings as stored: every member in its order, missing ones defaulted, no others.
Json normalise_settings(const Json& stored) {
  // Refuses a non-object before merging, so a stored array or number never overlays the defaults.
  if (!stored.is_object()) throw invalid_settings();
  Json settings = default_settings();
  for (const auto& [key, value] : stored.items()) {
    // An unknown key refuses the whole file instead of being dropped silently.
    if (!settings.contains(key)) throw invalid_settings();
    settings[key] = value;
  }
  // Validation runs on the merged result, so any defaulted members are checked too.
  validate_mail_settings(settings);
  return settings;
}

// Checks one batch record. sequence must lie in 1..after, meaning after_sequence has already
// passed it: with after = 10, a sequence of 11 is refused. A missing or non-integer sequence
// becomes 0 and is refused as well.
void check_outbox_entry(const std::string& id, const Json& entry, std::int64_t after) {
  static const std::set<std::string> statuses = {"sent", "partial_sent", "uncertain", "attempting",
                                                 "skipped_private", "failed"};
  const std::int64_t sequence =
      entry.is_object() && entry.contains("sequence") ? integer_of(entry.at("sequence")).value_or(0) : 0;
  // Each status must be one of the six listed, attempted_at is at most 40 bytes, automatic_retry
  // must be exactly false, and digest_id is optional but must be a string when present.
  const bool valid =
      is_batch_id(Json(id)) && entry.is_object() && entry.contains("status") && entry.at("status").is_string() &&
      statuses.count(entry.at("status").get<std::string>()) && sequence >= 1 && sequence <= after &&
      entry.contains("attempted_at") && entry.at("attempted_at").is_string() &&
      entry.at("attempted_at").get_ref<const std::string&>().size() <= 40 && entry.contains("automatic_retry") &&
      entry.at("automatic_retry") == false &&
      (!entry.contains("digest_id") || entry.at("digest_id").is_string());
  if (!valid) throw ArchiveMailError("MAIL_STORAGE_INVALID", kStateInvalid);
}

// The outbox as stored, with missing optional members defaulted; refuses any broken rule.
Json normalise_outbox(const Json& stored) {
  // Every structural refusal of the outbox uses MAIL_STORAGE_INVALID; only the message tells the
  // kind apart.
  auto bad = [](const char* message) { return ArchiveMailError("MAIL_STORAGE_INVALID", message); };
  if (!stored.is_object()) throw bad(kStateInvalid);
  Json outbox = default_outbox();
  for (const auto& [key, value] : stored.items()) {
    if (!outbox.contains(key)) throw bad(kStateInvalid);
    outbox[key] = value;
  }
  // The stored file itself must carry version 1; a version that only comes from the defaults does
  // not count.
  if (!stored.contains("version") || integer_of(outbox["version"]) != 1) throw bad(kStateInvalid);
  const auto after = integer_of(outbox["after_sequence"]);
  // after_sequence must be a non-negative integer, because check_outbox_entry uses it as the upper
  // bound for every batch sequence.
  if (!after || *after < 0 || !outbox["batches"].is_object() || !outbox["baseline_initialized"].is_boolean()) {
    throw bad(kStateInvalid);
  }
  for (const auto& [id, entry] : outbox["batches"].items()) check_outbox_entry(id, entry, *after);
  // pre_send_failure_count must be a non-negative integer, and unlike
  // consecutive_transient_failures it has no upper bound.
  const auto failures = integer_of(outbox["pre_send_failure_count"]);
  if (!failures || *failures < 0) throw bad(kStateInvalid);
  // Both timestamps are seconds as non-negative finite numbers, or null; step and status read them
  // through json_as_double.
  if (!is_time_or_null(outbox["next_due_at"]) || !is_time_or_null(outbox["last_data_attempt_at"])) {
    throw bad(kTimingInvalid);
  }
  const Json& prepared = outbox["prepared_digest"];
  if (!prepared.is_null()) {
    // A prepared digest must have exactly four members: the digest id, the last sequence it
    // covers, a time string and the config key.
    const bool ok = prepared.is_object() && prepared.size() == 4 && prepared.contains("digest_id") &&
                    prepared.at("digest_id").is_string() && prepared.contains("through_sequence") &&
                    integer_of(prepared.at("through_sequence")) && prepared.contains("at") &&
                    prepared.at("at").is_string() && prepared.contains("config_key") &&
                    prepared.at("config_key").is_string();
    if (!ok) throw bad(kPreparationInvalid);
  }
  const auto consecutive = integer_of(outbox["consecutive_transient_failures"]);
  // The consecutive counter must stay within 0..MAIL_PRE_SEND_RETRY_LIMIT, the same bound that
  // step clamps it to.
  if (!consecutive || *consecutive < 0 || *consecutive > MAIL_PRE_SEND_RETRY_LIMIT) throw bad(kRetryInvalid);
  // Taken by reference so that the defaults filled in below end up in the returned outbox.
  Json& pause = outbox["paused_pre_send"];
  if (!pause.is_null()) {
    bool ok = pause.is_object() && pause.contains("error_code") && pause.at("error_code").is_string() &&
              pause.contains("at") && pause.at("at").is_string() && pause.contains("config_key") &&
              pause.at("config_key").is_string();
    if (ok) {
      // A pause without retryable or retry_not_before is read as non-retryable with no retry time.
      if (!pause.contains("retryable")) pause["retryable"] = false;
      if (!pause.contains("retry_not_before")) pause["retry_not_before"] = nullptr;
      const Json& retryable = pause.at("retryable");
      const Json& not_before = pause.at("retry_not_before");
      // A retryable pause needs a usable retry time, while a non-retryable one must have
      // retry_not_before set to null; any other mix is refused.
      ok = retryable.is_boolean() &&
           (retryable == true ? !not_before.is_null() && is_time_or_null(not_before) : not_before.is_null());
      // Rejects members beyond the five known ones, keeping the pause record exact.
      for (const auto& [key, value] : pause.items()) {
        static const std::set<std::string> members = {"error_code", "at", "config_key", "retryable",
                                                      "retry_not_before"};
        ok = ok && members.count(key) > 0;
      }
    }
    if (!ok) throw bad(kRetryInvalid);
  }
  return outbox;
}

// Whether a path exists as a symbolic link (the reparse points of this system).
bool is_link(const std::filesystem::path& path) {
  // lstat does not follow the final link, so a link is reported even when its target is missing; a
  // path that does not exist gives false.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Drops leading and trailing whitespace and turns each run inside the text into one space: "  a \t
// b  " becomes "a b". Text that is not valid UTF-8 comes back unchanged.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  const auto cps = decode_utf8(text);
  if (!cps) return std::string(text);
  for (char32_t cp : *cps) {
    if (is_unicode_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    append_utf8(out, cp);
  }
  return out;
}

// Gives an empty string for a non-object record or a missing or non-string member, so the digest
// code never throws on a malformed message.
std::string text_of(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || !record.at(key).is_string()) return {};
  return record.at(key).get<std::string>();
}

// Keeps only the text before the first CR or LF; with no line break, npos keeps the whole text. It
// then strips with strip_unicode and cuts to an 80 code point prefix.
std::string first_line_excerpt(const std::string& text) {
  const std::size_t end = text.find_first_of("\r\n");
  return utf8_prefix(strip_unicode(std::string_view(text).substr(0, end)), 80);
}

// A backup file name must be a batch id followed by ".jsonl", 64 + 6 = 70 characters in all.
bool backup_name(const Json& name) {
  if (!name.is_string()) return false;
  const auto& text = name.get_ref<const std::string&>();
  return text.size() == 70 && text.substr(64) == ".jsonl" && is_batch_id(Json(text.substr(0, 64)));
}

// A value that is not a number formats as time 0.
std::string iso_or_empty(const Json& seconds) {
  return iso_utc_seconds_z(json_as_double(seconds).value_or(0.0));
}

// Keeps null as null so that unset times show up as null in status().
Json iso_or_null(const Json& seconds) {
  if (seconds.is_null()) return nullptr;
  return iso_or_empty(seconds);
}

// Copies at most 15 bytes and always terminates, so longer names are cut to fit.
void name_current_thread(const char* name) {
  // Linux keeps at most 15 bytes of a thread name.
  char shortened[16];
  std::strncpy(shortened, name, sizeof shortened - 1);
  shortened[sizeof shortened - 1] = '\0';
  ::pthread_setname_np(::pthread_self(), shortened);
}

// The machine's current-user data protection, opened for each call (the simulated PC's may be
// unusable at one moment and usable later).
std::string machine_protect(std::string_view data, bool unseal) {
  // Stays null if opening fails; mail_credential_protect then receives a null pointer.
  std::shared_ptr<platform::DataProtection> protection;
  try {
    protection = platform::open_data_protection();
  } catch (const std::exception&) {
    // Without one, the routine answers MAIL_CREDENTIAL_UNAVAILABLE.
  }
  // unseal selects the direction: false seals plaintext, true unseals stored bytes.
  return mail_credential_protect(protection.get(), data, unseal);
}

}  // namespace

// Expects settings that have already passed validate_mail_settings; the uint16 cast holds because
// the port was kept to 1..65535 there. A null password_ciphertext leaves the field at its default.
MailDeliverySettings delivery_settings(const Json& s) {
  MailDeliverySettings out;
  out.host = s.at("host").get<std::string>();
  out.port = static_cast<std::uint16_t>(s.at("port").get<std::int64_t>());
  out.tls = s.at("tls").get<std::string>();
  out.username = s.at("username").get<std::string>();
  out.from_address = s.at("from_address").get<std::string>();
  for (const auto& r : s.at("recipients")) out.recipients.push_back(r.get<std::string>());
  if (s.at("password_ciphertext").is_string()) out.password_ciphertext = s.at("password_ciphertext").get<std::string>();
  return out;
}

// Splits at the first '@'. The local part must be non-empty and use ASCII letters, digits and the
// listed symbols. The domain must start and end with a letter or digit and hold only those plus
// '.' and '-', so "a@b" passes, "a@-b" fails, and a second '@' fails the domain check.
bool is_mail_address(std::string_view text) {
  static const std::string_view local_extra = ".!#$%&'*+/=?^_{|}~-`";
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  for (char c : text.substr(0, at)) {
    if (!is_letter_digit(c) && local_extra.find(c) == std::string_view::npos) return false;
  }
  const std::string_view domain = text.substr(at + 1);
  if (domain.empty() || !is_letter_digit(domain.front()) || !is_letter_digit(domain.back())) return false;
  return std::all_of(domain.begin(), domain.end(), [](char c) { return is_letter_digit(c) || c == '.' || c == '-'; });
}

void validate_mail_settings(const Json& s) {
  // Lengths count code points, not bytes, and any control character refuses the value.
  auto text = [&](const char* key, std::size_t max) -> std::string {
    const Json& value = s.at(key);
    if (!value.is_string()) throw invalid_settings();
    const auto& t = value.get_ref<const std::string&>();
    if (!is_valid_utf8(t) || code_point_length(t) > max || has_control(t)) throw invalid_settings();
    return t;
  };
  // s.at throws if "enabled" is missing, so this expects the full merged key set that
  // normalise_settings or settings_update provide.
  if (!s.is_object() || !s.at("enabled").is_boolean()) throw invalid_settings();
  const std::string host = text("host", 253);
  // An empty host passes this step; only enabled settings require one, below.
  if (!std::all_of(host.begin(), host.end(),
                   [](char c) { return is_letter_digit(c) || c == '.' || c == '_' || c == ':' || c == '-'; })) {
    throw invalid_settings();
  }
  const auto port = integer_of(s.at("port"));
  if (!port || *port < 1 || *port > 65535) throw invalid_settings();
  const std::string tls = text("tls", 16);
  if (tls != "ssl" && tls != "starttls") throw invalid_settings();
  const std::string username = text("username", 320);
  const std::string from = text("from_address", 320);
  // An empty sender is allowed while mail is disabled, because the enabled check below requires
  // one.
  if (!from.empty() && !is_mail_address(from)) throw invalid_settings();
  const Json& recipients = s.at("recipients");
  if (!recipients.is_array() || recipients.size() > 5) throw invalid_settings();
  std::set<std::string> seen;
  for (const Json& r : recipients) {
    if (!r.is_string()) throw invalid_settings();
    const auto& address = r.get_ref<const std::string&>();
    if (address.size() > 320 || !is_mail_address(address)) throw invalid_settings();
    std::string folded = address;
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!seen.insert(folded).second) throw invalid_settings();
  }
  // The sealed password must be a base64 string of at most 32768 characters that decodes to at
  // least one byte.
  const Json& sealed = s.at("password_ciphertext");
  if (!sealed.is_null()) {
    if (!sealed.is_string() || sealed.get_ref<const std::string&>().size() > 32768) throw invalid_settings();
    const auto bytes = base64_decode(sealed.get_ref<const std::string&>());
    if (!bytes || bytes->empty()) throw invalid_settings();
  }
  // Turning mail on needs a host, a sender and a recipient, plus a stored password whenever a
  // username is set.
  if (s.at("enabled") == true &&
      (host.empty() || from.empty() || recipients.empty() || (!username.empty() && sealed.is_null()))) {
    throw invalid_settings();
  }
}

// Hashes every setting except enabled, so switching mail on or off keeps the key, while changing
// the password ciphertext or any server field changes it. Pauses and retry counters are tied to
// this key.
std::string mail_config_key(const Json& settings) {
  Json without = settings;
  without.erase("enabled");
  return sha256_hex(sorted_spaced_json(without, true));
}

// When no seal or unseal functions are given, both go through machine_protect, and the clock falls
// back to the system clock.
ArchiveMail::ArchiveMail(std::shared_ptr<ChatStoreComponent> chat, std::filesystem::path data_dir,
                         ArchiveMailOptions options)
    : chat_(std::move(chat)),
      data_dir_(std::move(data_dir)),
      seal_(options.seal ? std::move(options.seal) : [](std::string_view p) { return machine_protect(p, false); }),
      unseal_(options.unseal ? std::move(options.unseal) : [](std::string_view s) { return machine_protect(s, true); }),
      clock_(options.clock ? std::move(options.clock) : SystemClock::instance()),
      worker_period_(options.worker_period),
      delivery_(unseal_, std::move(options.smtp_factory)) {
  // The period is in seconds; worker_loop waits this long between runs.
  if (!(worker_period_ > 0 && worker_period_ <= 3600)) {
    throw std::invalid_argument("The mail worker period must be above 0 and at most 3600 seconds.");
  }
  if (!chat_) throw std::invalid_argument("The archive mailer needs the chat store.");
  // Checked before create_directories, so a linked data directory is never written through.
  if (is_link(data_dir_)) throw ArchiveMailError("MAIL_STORAGE_INVALID", kLinked);
  try {
    std::filesystem::create_directories(data_dir_);
  } catch (const std::filesystem::filesystem_error&) {
    throw ArchiveMailError("MAIL_STORAGE_FAILED", kSaveFailed);
  }
  // A missing file gives the defaults; a present file has to pass full normalisation or
  // construction throws.
  const Json stored_settings = read_json_file(MAIL_SETTINGS_FILE, MAIL_SETTINGS_MAX_BYTES);
  settings_ = stored_settings.is_null() ? default_settings() : normalise_settings(stored_settings);
  const Json stored_outbox = read_json_file(MAIL_OUTBOX_FILE, MAIL_OUTBOX_MAX_BYTES);
  Json outbox = stored_outbox.is_null() ? default_outbox() : normalise_outbox(stored_outbox);

  // Recovery: a send cut short may have reached the server, so it is never repeated.
  bool changed = false;
  // A batch still attempting means the process stopped during a send, so it becomes uncertain and
  // is never sent again automatically.
  for (auto& [id, entry] : outbox["batches"].items()) {
    if (entry["status"] == "attempting") {
      entry["status"] = "uncertain";
      entry["error_code"] = "MAIL_INTERRUPTED";
      entry["automatic_retry"] = false;
      changed = true;
    }
  }
  // A digest prepared but never handed over becomes a non-retryable pause under its own config
  // key; step keeps it paused until the settings change.
  if (!outbox["prepared_digest"].is_null()) {
    outbox["paused_pre_send"] = {{"error_code", "MAIL_PREPARATION_INTERRUPTED"},
                                 {"at", iso_utc_seconds_z(clock_->now())},
                                 {"config_key", outbox["prepared_digest"]["config_key"]},
                                 {"retryable", false},
                                 {"retry_not_before", nullptr}};
    outbox["prepared_digest"] = nullptr;
    changed = true;
  }
  // Enabled settings without a baseline can occur after a crash between the two writes; taking the
  // baseline here keeps old archives out of mail.
  if (settings_["enabled"] == true && outbox["baseline_initialized"] == false) {
    take_baseline(outbox);
    changed = true;
  }
  // Writes only when recovery changed something, so a clean start leaves the file untouched.
  if (changed) write_json_file(MAIL_OUTBOX_FILE, dump_json(outbox, JsonWriteOptions{false, true}));
  outbox_ = std::move(outbox);
}

// Signals stop and waits for the worker. If the last owner is released on the worker thread
// itself, joining would wait on its own thread, so it detaches instead.
ArchiveMail::~ArchiveMail() {
  {
    std::lock_guard guard(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
}

// Refuses links at the directory and the file, and reads at most max_bytes. No content returns
// null, which callers treat as no file; read errors and malformed JSON become
// MAIL_STORAGE_INVALID.
Json ArchiveMail::read_json_file(const char* name, std::size_t max_bytes) const {
  const auto path = data_dir_ / name;
  if (is_link(data_dir_) || is_link(path)) throw ArchiveMailError("MAIL_STORAGE_INVALID", kLinked);
  std::optional<std::string> content;
  try {
    content = read_file_capped(path, max_bytes);
  } catch (const std::exception&) {
    throw ArchiveMailError("MAIL_STORAGE_INVALID", kUnreadable);
  }
  if (!content) return nullptr;
  const auto parsed = try_parse_strict(*content);
  if (!parsed) throw ArchiveMailError("MAIL_STORAGE_INVALID", kUnreadable);
  // null in the file is not "missing": neither record may be null.
  if (parsed->is_null()) throw ArchiveMailError("MAIL_STORAGE_INVALID", kUnreadable);
  return *parsed;
}

// Replaces the file with atomic_write, using a temporary name that starts with the target name.
// Any failure becomes MAIL_STORAGE_FAILED, and the in-memory state is left for the caller to
// decide on.
void ArchiveMail::write_json_file(const char* name, const std::string& content) const {
  const auto path = data_dir_ / name;
  if (is_link(data_dir_) || is_link(path)) throw ArchiveMailError("MAIL_STORAGE_INVALID", kLinked);
  AtomicWriteOptions options;
  options.temp_prefix = std::string(name) + ".tmp-";
  options.temp_suffix = "";
  options.refuse_linked_target = true;
  try {
    atomic_write(path, content, options);
  } catch (const std::exception&) {
    throw ArchiveMailError("MAIL_STORAGE_FAILED", kSaveFailed);
  }
}

// The dirty flag clears only after the write succeeds, because a throw skips the reset.
void ArchiveMail::write_outbox(const Json& outbox) {
  write_json_file(MAIL_OUTBOX_FILE, dump_json(outbox, JsonWriteOptions{false, true}));
  outbox_dirty_ = false;
}

// Retries an outbox write that failed earlier, before step reads or changes outbox_ again.
void ArchiveMail::flush_pending_outbox() {
  if (outbox_dirty_) write_outbox(outbox_);
}

// Pages through archive batches after a sequence, requiring each to have a strictly larger integer
// sequence and a valid batch id. After a full page of 500, the next page starts past the last
// sequence; a shorter page, including an empty one, ends the loop.
Json ArchiveMail::collect_batches(std::int64_t after) const {
  Json all = Json::array();
  std::int64_t cursor = after;
  while (true) {
    const Json page = chat_->archive_batches(kBatchPage, cursor);
    if (!page.is_array()) throw ArchiveMailError("MAIL_ARCHIVE_INVALID", kArchiveInvalid);
    for (const Json& batch : page) {
      const auto sequence = batch.is_object() && batch.contains("sequence") ? integer_of(batch.at("sequence")) : std::nullopt;
      if (!sequence || *sequence <= cursor || !batch.contains("batch_id") || !is_batch_id(batch.at("batch_id"))) {
        throw ArchiveMailError("MAIL_ARCHIVE_INVALID", kArchiveInvalid);
      }
      cursor = *sequence;
      all.push_back(batch);
    }
    if (static_cast<std::int64_t>(page.size()) < kBatchPage) return all;
  }
}

// Moves after_sequence past everything archived so far and sets the first digest one daily
// interval from now.
void ArchiveMail::take_baseline(Json& outbox) {
  // Existing archives are never mailed: the first digest covers only what comes later.
  const Json batches = collect_batches(outbox["after_sequence"].get<std::int64_t>());
  // With no archives yet, after_sequence keeps its value.
  if (!batches.empty()) outbox["after_sequence"] = batches.back()["sequence"];
  outbox["baseline_initialized"] = true;
  outbox["next_due_at"] = clock_->now() + MAIL_DAILY_INTERVAL;
}

// Returns a copy so that callers work outside the lock.
Json ArchiveMail::settings() {
  std::lock_guard guard(mutex_);
  return settings_;
}

// Leaves out the ciphertext and reports only whether one is stored, plus fixed descriptions of the
// scope and cadence.
Json ArchiveMail::public_settings() {
  std::lock_guard guard(mutex_);
  Json out = Json::object();
  for (const auto& [key, value] : settings_.items()) {
    if (key != "password_ciphertext") out[key] = value;
  }
  out["password_configured"] = settings_["password_ciphertext"].is_string();
  out["credential_scope"] = "windows_current_user_dpapi";
  out["content_scope"] = "user_visible_summary_only_no_attachments";
  out["cadence"] = "daily";
  out["minimum_interval_seconds"] = 86400;
  out["activation_scope"] = "from_first_enable";
  return out;
}

// Accepts the default setting keys plus "password"; password_ciphertext is refused so that a
// caller cannot set sealed bytes directly. All key checks run before taking the lock.
Json ArchiveMail::settings_update(const Json& changes) {
  if (!changes.is_object() || changes.empty()) throw ArchiveMailError("MAIL_INVALID_ARGUMENT", kUnsupportedFields);
  for (const auto& [key, value] : changes.items()) {
    if (key == "password_ciphertext" || (key != "password" && !default_settings().contains(key))) {
      throw ArchiveMailError("MAIL_INVALID_ARGUMENT", kUnsupportedFields);
    }
  }
  std::lock_guard guard(mutex_);
  Json next = settings_;
  for (const auto& [key, value] : changes.items()) {
    if (key != "password") next[key] = value;
  }
  // Both are compared against the current settings, so setting the same host again does not count
  // as a change.
  const bool identity_changed = next["host"] != settings_["host"] || next["username"] != settings_["username"];
  // A password belongs to one account on one server.
  if (identity_changed) next["password_ciphertext"] = nullptr;
  if (changes.contains("password")) {
    const Json& password = changes.at("password");
    if (!password.is_string() || !is_valid_utf8(password.get_ref<const std::string&>()) ||
        code_point_length(password.get_ref<const std::string&>()) > 2048) {
      throw ArchiveMailError("MAIL_INVALID_ARGUMENT", kBadPassword);
    }
    const std::string& plain = password.get_ref<const std::string&>();
    bool same = false;
    // Unseals the stored password and compares it in constant time. An equal password keeps the
    // old ciphertext, which keeps the config key and any pause or counters. An unseal error just
    // counts as different.
    if (!plain.empty() && next["password_ciphertext"].is_string()) {
      try {
        const auto sealed = base64_decode(next["password_ciphertext"].get<std::string>());
        same = sealed && constant_time_equal(unseal_(*sealed), plain);
      } catch (const std::exception&) {
        same = false;
      }
    }
    if (!same) {
      // An empty password removes the stored one.
      if (plain.empty()) {
        next["password_ciphertext"] = nullptr;
      } else {
        std::string sealed;
        try {
          sealed = seal_(plain);
        } catch (const std::exception&) {
          // A sealing failure refuses the whole update before anything is written.
          throw ArchiveMailError("MAIL_CREDENTIAL_UNAVAILABLE", kSealFailed);
        }
        next["password_ciphertext"] = base64_encode(sealed);
      }
    }
  }
  // After a change of account without a password, mail is switched off rather than left enabled
  // with no credential.
  if (identity_changed && !next["username"].get_ref<const std::string&>().empty() &&
      next["password_ciphertext"].is_null()) {
    next["enabled"] = false;
  }
  // Any refusal here comes before any write, so settings_, outbox_ and both files stay as they
  // were.
  validate_mail_settings(next);

  Json outbox = outbox_;
  const std::string old_key = mail_config_key(settings_);
  const std::string new_key = mail_config_key(next);
  // The first enable takes the baseline, so archives created before it are never mailed.
  if (next["enabled"] == true && outbox["baseline_initialized"] == false) take_baseline(outbox);
  // A new config key starts the transient-failure count again from zero.
  if (new_key != old_key) outbox["consecutive_transient_failures"] = 0;
  // A pause recorded under another key no longer applies, so it is cleared along with any prepared
  // digest.
  if (outbox["paused_pre_send"].is_object() && outbox["paused_pre_send"]["config_key"] != new_key) {
    outbox["paused_pre_send"] = nullptr;
    outbox["prepared_digest"] = nullptr;
  }
  // Settings are saved first; if this write throws, nothing in memory has changed yet.
  write_json_file(MAIL_SETTINGS_FILE, dump_json(next, JsonWriteOptions{false, true}));
  settings_ = std::move(next);
  // Also triggered by a write left pending from earlier. If this write throws, outbox_ already
  // holds the new state and stays dirty, so step's flush_pending_outbox retries it.
  if (outbox != outbox_ || outbox_dirty_) {
    outbox_ = std::move(outbox);
    outbox_dirty_ = true;
    write_outbox(outbox_);
  }
  return public_settings();
}

// Reads each batch's messages as "user" and keeps those the user sent or that are addressed to
// "all" or "user". The map is keyed by message id, so a message in two batches counts once and
// iterates in ascending id. digest_id hashes all batch ids joined by '|', hidden batches included.
// With nothing kept, the digest has no body.
MailDigest ArchiveMail::build_digest(const Json& batches) const {
  MailDigest digest;
  std::string joined;
  std::vector<const Json*> visible;
  std::map<std::int64_t, Json> kept;  // by message id: each counts once
  for (const Json& batch : batches) {
    const std::string id = batch.at("batch_id").get<std::string>();
    joined += (joined.empty() ? "" : "|") + id;
    bool any = false;
    for (const Json& message : chat_->archive_batch_messages(id, "user")) {
      const std::string sender = text_of(message, "sender_id");
      const std::string recipient = text_of(message, "recipient");
      if (sender != "user" && recipient != "all" && recipient != "user") continue;
      const auto message_id = message.contains("id") ? integer_of(message.at("id")) : std::nullopt;
      // Messages without an integer id are left out and do not make their batch visible.
      if (!message_id) continue;
      any = true;
      kept.emplace(*message_id, message);
    }
    if (any) {
      visible.push_back(&batch);
      digest.visible_batch_ids.push_back(id);
    }
  }
  digest.digest_id = sha256_hex(joined);
  digest.kept_messages = static_cast<std::int64_t>(kept.size());
  if (kept.empty()) return digest;

  std::string earliest, latest;
  std::map<std::string, std::int64_t> senders;
  std::int64_t unread = 0;
  bool first = true;
  // Earliest and latest come from comparing created_at as strings, which orders correctly only for
  // a uniform timestamp format.
  for (const auto& [id, message] : kept) {
    const std::string created = text_of(message, "created_at");
    if (first || created < earliest) earliest = created;
    if (first || created > latest) latest = created;
    first = false;
    const std::string sender = text_of(message, "sender_id");
    // Senders are grouped by their cleaned, 80 code point name, so names that differ only in
    // spacing merge.
    ++senders[utf8_prefix(collapse_white_space(sender), 80)];
    // Only messages not sent by the user can be unread; a message counts as read once any receipt
    // has actor_id "user".
    if (sender != "user") {
      bool read = false;
      if (message.contains("read_by") && message.at("read_by").is_array()) {
        for (const Json& receipt : message.at("read_by")) read = read || text_of(receipt, "actor_id") == "user";
      }
      if (!read) ++unread;
    }
  }
  // The stable sort ranks by count, highest first, and ties keep the map's name order.
  std::vector<std::pair<std::string, std::int64_t>> ranked(senders.begin(), senders.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  std::vector<std::string> lines = {"Talvex 일일 대화 보관 요약", ""};
  lines.push_back("메시지 기간: " + earliest + " ~ " + latest);
  lines.push_back("사용자에게 보이는 메시지: " + std::to_string(kept.size()) + "개");
  lines.push_back("사용자 미확인 메시지: " + std::to_string(unread) + "개");
  lines.push_back("사용자에게 보이는 보관 묶음: " + std::to_string(visible.size()) + "개");
  std::string by_sender = "발신자별: ";
  for (std::size_t i = 0; i < ranked.size() && i < kListed; ++i) {
    by_sender += (i ? ", " : "") + ranked[i].first + " " + std::to_string(ranked[i].second) + "개";
  }
  lines.push_back(by_sender);
  // Senders beyond the first 20 are summarised in a single count line.
  if (ranked.size() > kListed) {
    lines.push_back("추가 발신자 " + std::to_string(ranked.size() - kListed) + "명은 로컬 보관함에서 확인하세요.");
  }
  lines.push_back("");
  lines.push_back("최근 메시지 첫 줄 (각 80자, 최대 20개)");
  // Steps back at most 20 from the end, so with 25 kept messages the excerpts show the 6th to the
  // 25th, oldest first.
  auto newest = kept.end();
  for (std::size_t i = 0; i < kListed && newest != kept.begin(); ++i) --newest;
  for (auto it = newest; it != kept.end(); ++it) {
    const Json& message = it->second;
    lines.push_back("#" + std::to_string(it->first) + " · " + text_of(message, "created_at") + " · " +
                    utf8_prefix(collapse_white_space(text_of(message, "sender_id")), 80) + ": " +
                    first_line_excerpt(text_of(message, "text")));
  }
  lines.push_back("");
  lines.push_back("로컬 백업 (최근 20개 메타데이터만 표시, 파일 전송·첨부 없음):");
  // Lists only the last 20 visible batches; e.g. with 23 visible, listing starts at index 3.
  const std::size_t listed_from = visible.size() > kListed ? visible.size() - kListed : 0;
  for (std::size_t i = listed_from; i < visible.size(); ++i) {
    const Json& batch = *visible[i];
    // Batches without a well-formed backup name are left out of the list, though they still count
    // as visible.
    if (!batch.contains("backup_filename") || !backup_name(batch.at("backup_filename"))) continue;
    lines.push_back((data_dir_ / "chat-archives" / batch.at("backup_filename").get<std::string>()).string());
    lines.push_back("SHA256: " + text_of(batch, "sha256"));
    const auto size = batch.contains("size_bytes") ? integer_of(batch.at("size_bytes")) : std::nullopt;
    lines.push_back("크기: " + (size ? std::to_string(*size) : std::string("확인되지 않음")) + " bytes");
  }
  if (visible.size() > kListed) {
    lines.push_back("나머지 " + std::to_string(visible.size() - kListed) + "개 백업은 로컬 보관함에서 확인하세요.");
  }
  lines.push_back("");
  lines.push_back("이 메일은 보관 안내이며 AI 작업의 승인이나 완료 확인이 아닙니다.");
  std::string body;
  // Lines are joined with "\n" and the body has no trailing newline.
  for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
  digest.body = std::move(body);
  return digest;
}

// In a preview, a missing sender or recipient list is filled with a placeholder so the message can
// be built before mail is set up. The Message-ID comes from digest_id, so the same batch set
// always gives the same id.
std::string ArchiveMail::digest_message(const MailDigest& digest, const Json& settings, bool preview) const {
  std::string from = settings.at("from_address").get<std::string>();
  std::string to;
  for (const auto& r : settings.at("recipients")) to += (to.empty() ? "" : ", ") + r.get<std::string>();
  if (preview && from.empty()) from = kPreviewPlaceholder;
  if (preview && to.empty()) to = kPreviewPlaceholder;
  // The digest's own header order: subject, sender, recipients, message id.
  return build_mail_message(
      {{"Subject", "[Talvex] 일일 대화 보관 " + std::to_string(digest.kept_messages) + "개 요약"},
       {"From", from},
       {"To", to},
       {"Message-ID", message_id("talvex-digest-" + digest.digest_id)}},
      digest.body.value_or(""));
}

// Builds from sequence 0, so baseline batches are included too, optionally narrowed to one batch.
// An id that matches nothing leaves an empty list, whose digest has no body and raises
// MAIL_NO_ARCHIVE before batches.back() is read. Nothing is sent.
Json ArchiveMail::preview(const Json& batch_id) {
  if (!batch_id.is_null() && !is_batch_id(batch_id)) throw ArchiveMailError("MAIL_INVALID_ARGUMENT", kBadBatchId);
  const Json settings = this->settings();
  Json batches = collect_batches(0);
  if (!batch_id.is_null()) {
    Json only = Json::array();
    for (const Json& batch : batches) {
      if (batch.at("batch_id") == batch_id) only.push_back(batch);
    }
    batches = std::move(only);
  }
  const MailDigest digest = build_digest(batches);
  if (!digest.body) throw ArchiveMailError("MAIL_NO_ARCHIVE", kNoArchive);
  const std::string bytes = digest_message(digest, settings, true);
  const auto path = data_dir_ / MAIL_PREVIEW_FILE;
  {
    std::lock_guard guard(mutex_);
    // Held under mutex_ so that this write is serialised with the settings and outbox writes.
    write_json_file(MAIL_PREVIEW_FILE, bytes);
  }
  return {{"path", path.string()},
          {"sha256", sha256_hex(bytes)},
          {"size_bytes", static_cast<std::int64_t>(bytes.size())},
          {"batch_id", batches.back().at("batch_id")},
          {"digest_id", digest.digest_id},
          {"visible_batch_count", static_cast<std::int64_t>(digest.visible_batch_ids.size())},
          {"sent", false},
          {"contains_attachments", false}};
}

// Counts batches by status. Entries other than skipped_private feed the distinct digest count and
// the ten most recent deliveries by sequence, newest first. An automatic retry is reported only
// for a retryable pause while the counter is below the limit.
Json ArchiveMail::status() {
  std::lock_guard guard(mutex_);
  const Json& outbox = outbox_;
  Json counts = Json::object();
  std::set<std::string> digests;
  std::vector<std::pair<std::int64_t, Json>> deliveries;
  for (const auto& [id, entry] : outbox["batches"].items()) {
    const std::string status = entry["status"].get<std::string>();
    counts[status] = counts.value(status, 0) + 1;
    if (status == "skipped_private") continue;
    if (entry.contains("digest_id")) digests.insert(entry["digest_id"].get<std::string>());
    Json shown = {{"batch_id", id}};
    for (const auto& [key, value] : entry.items()) shown[key] = value;
    deliveries.emplace_back(entry["sequence"].get<std::int64_t>(), std::move(shown));
  }
  std::sort(deliveries.begin(), deliveries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json last = Json::array();
  for (std::size_t i = 0; i < deliveries.size() && i < 10; ++i) last.push_back(deliveries[i].second);
  const Json& pause = outbox["paused_pre_send"];
  const bool paused = pause.is_object();
  const std::int64_t consecutive = outbox["consecutive_transient_failures"].get<std::int64_t>();
  const bool auto_retry = paused && pause["retryable"] == true && consecutive < MAIL_PRE_SEND_RETRY_LIMIT;
  return {{"enabled", settings_["enabled"]},
          {"counts", counts},
          {"counts_unit", "archive_batches"},
          {"data_attempt_count", static_cast<std::int64_t>(digests.size())},
          {"after_sequence", outbox["after_sequence"]},
          {"last_deliveries", last},
          {"worker_error", worker_error_ ? Json(*worker_error_) : Json(nullptr)},
          {"automatic_retry", false},
          {"cadence", "daily"},
          {"minimum_interval_seconds", 86400},
          {"activation_scope", "from_first_enable"},
          {"baseline_initialized", outbox["baseline_initialized"]},
          {"next_digest_at", iso_or_null(outbox["next_due_at"])},
          {"last_data_attempt_at", iso_or_null(outbox["last_data_attempt_at"])},
          {"paused_pre_send", paused},
          {"pause_reason_code", paused ? pause["error_code"] : Json(nullptr)},
          {"pre_send_auto_retry", auto_retry},
          {"next_pre_send_retry_at", auto_retry ? iso_or_null(pause["retry_not_before"]) : Json(nullptr)},
          {"consecutive_transient_failures", consecutive},
          {"pre_send_retry_limit", MAIL_PRE_SEND_RETRY_LIMIT},
          {"retry_after_configuration_change", paused && !auto_retry},
          {"pre_send_failure_count", outbox["pre_send_failure_count"]},
          {"scope", "user_visible_summary_only"},
          {"sends_archive_or_attachment_files", false},
          {"guidance", kGuidance}};
}

// A call made while another step is running returns 0 at once instead of waiting.
int ArchiveMail::run_once() {
  std::unique_lock single(step_mutex_, std::try_to_lock);
  if (!single.owns_lock()) return 0;
  return step();
}

// Returns 1 after a delivery attempt that was not deferred and 0 when nothing was sent. The chat
// store and SMTP work run outside mutex_, and each locked phase checks the settings again.
int ArchiveMail::step() {
  auto stopping = [&] {
    std::lock_guard guard(stop_mutex_);
    return stopping_;
  };
  Json settings;
  std::string key;
  std::int64_t after = 0;
  std::set<std::string> known;
  {
    std::lock_guard guard(mutex_);
    // Runs first so that a result that could not be saved earlier is written before the next
    // decision.
    flush_pending_outbox();
    if (settings_["enabled"] != true || stopping()) return 0;
    const double now = clock_->now();
    key = mail_config_key(settings_);
    Json& pause = outbox_["paused_pre_send"];
    if (pause.is_object()) {
      // Stays paused when the pause belongs to the current key and is not retryable, has reached
      // the retry limit, or is still before retry_not_before. Otherwise the pause is lifted, and a
      // pause from another key also resets the counter.
      if (pause["config_key"] == key &&
          (pause["retryable"] != true ||
           outbox_["consecutive_transient_failures"].get<std::int64_t>() >= MAIL_PRE_SEND_RETRY_LIMIT ||
           now < json_as_double(pause["retry_not_before"]).value_or(0.0))) {
        return 0;
      }
      Json outbox = outbox_;
      if (outbox["paused_pre_send"]["config_key"] != key) outbox["consecutive_transient_failures"] = 0;
      outbox["paused_pre_send"] = nullptr;
      // Written before outbox_ is replaced, so a failed write leaves the pause in memory.
      write_outbox(outbox);
      outbox_ = std::move(outbox);
    }
    const Json& due = outbox_["next_due_at"];
    // Not due yet, or no due time because no baseline has been taken.
    if (due.is_null() || now < json_as_double(due).value_or(0.0)) return 0;
    const Json& last = outbox_["last_data_attempt_at"];
    // Enforces at least one daily interval between data attempts, even when next_due_at has
    // passed.
    if (!last.is_null() && now - json_as_double(last).value_or(0.0) < MAIL_DAILY_INTERVAL) return 0;
    settings = settings_;
    after = outbox_["after_sequence"].get<std::int64_t>();
    // Ids already in the outbox are skipped, whatever their status.
    for (const auto& [id, entry] : outbox_["batches"].items()) known.insert(id);
  }

  Json batches = Json::array();
  for (const Json& batch : collect_batches(after)) {
    if (!known.count(batch.at("batch_id").get<std::string>())) batches.push_back(batch);
  }
  // Nothing new has been archived since after_sequence.
  if (batches.empty()) return 0;
  const MailDigest digest = build_digest(batches);
  const std::set<std::string> visible(digest.visible_batch_ids.begin(), digest.visible_batch_ids.end());
  const Json last_sequence = batches.back().at("sequence");

  // Builds an outbox record; automatic_retry is always false, which normalise_outbox requires.
  auto entry_for = [&](const Json& batch, const char* status, const std::string& at, bool with_digest) {
    Json entry = {{"status", status}, {"sequence", batch.at("sequence")}, {"attempted_at", at},
                  {"automatic_retry", false}};
    if (with_digest) entry["digest_id"] = digest.digest_id;
    return entry;
  };
  {
    std::lock_guard guard(mutex_);
    // The settings may have changed while the lock was released; any difference abandons this
    // round without recording anything.
    if (settings_["enabled"] != true || stopping() || settings_ != settings) return 0;
    Json outbox = outbox_;
    const std::string at = iso_utc_seconds_z(clock_->now());
    // No user-visible message: every batch is marked skipped_private and after_sequence advances,
    // but no mail is sent and next_due_at stays as it was.
    if (!digest.body) {
      for (const Json& batch : batches) {
        outbox["batches"][batch.at("batch_id").get<std::string>()] = entry_for(batch, "skipped_private", at, false);
      }
      outbox["after_sequence"] = last_sequence;
      write_outbox(outbox);
      outbox_ = std::move(outbox);
      return 0;
    }
    // Recorded durably so that a crash before the callback runs leaves a non-retryable pause, not
    // a repeat send.
    outbox["prepared_digest"] = {{"digest_id", digest.digest_id}, {"through_sequence", last_sequence},
                                 {"at", at}, {"config_key", key}};
    write_outbox(outbox);
    outbox_ = std::move(outbox);
  }

  const std::string message = digest_message(digest, settings, false);
  // delivery_ calls this function before any message data goes out; throwing MailDeferred stops
  // the send when settings changed, stopping began, or the daily interval has not passed since the
  // last attempt.
  const Json outcome = delivery_.deliver(message, delivery_settings(settings), [&] {
    std::lock_guard guard(mutex_);
    const double now = clock_->now();
    const Json& last = outbox_["last_data_attempt_at"];
    if (settings_["enabled"] != true || stopping() || settings_ != settings ||
        (!last.is_null() && now - json_as_double(last).value_or(0.0) < MAIL_DAILY_INTERVAL)) {
      throw MailDeferred();
    }
    // Durable before any data leaves: a crash from here on leaves these batches uncertain.
    Json outbox = outbox_;
    const std::string at = iso_utc_seconds_z(now);
    for (const Json& batch : batches) {
      // Batches without visible messages are closed as skipped_private but carry the digest id
      // they were considered for.
      const bool shown = visible.count(batch.at("batch_id").get<std::string>()) > 0;
      outbox["batches"][batch.at("batch_id").get<std::string>()] =
          entry_for(batch, shown ? "attempting" : "skipped_private", at, true);
    }
    outbox["after_sequence"] = last_sequence;
    outbox["prepared_digest"] = nullptr;
    outbox["last_data_attempt_at"] = now;
    // Both times move together, so the next digest comes one daily interval after this attempt.
    outbox["next_due_at"] = now + MAIL_DAILY_INTERVAL;
    write_outbox(outbox);
    outbox_ = std::move(outbox);
  });

  std::lock_guard guard(mutex_);
  const double now = clock_->now();
  const std::string status = outcome.at("status").get<std::string>();
  const bool data_attempted = outcome.at("data_attempted") == true;
  Json outbox = outbox_;
  // Cleared in every outcome, including a deferral before the callback ran.
  outbox["prepared_digest"] = nullptr;
  // Outcome members are copied onto each visible batch record, replacing its "attempting" status;
  // hidden batches keep skipped_private.
  if (data_attempted) {
    for (const std::string& id : digest.visible_batch_ids) {
      Json& entry = outbox["batches"][id];
      for (const auto& [k, v] : outcome.items()) entry[k] = v;
      entry["finished_at"] = iso_utc_seconds_z(now);
    }
    if (status == "sent") outbox["consecutive_transient_failures"] = 0;
  } else if (status == "paused_pre_send") {
    const bool transient = outcome.value("pre_send_transient", false);
    std::int64_t consecutive = outbox["consecutive_transient_failures"].get<std::int64_t>();
    if (transient) consecutive = std::min<std::int64_t>(consecutive + 1, MAIL_PRE_SEND_RETRY_LIMIT);
    outbox["consecutive_transient_failures"] = consecutive;
    const bool retryable = transient && consecutive < MAIL_PRE_SEND_RETRY_LIMIT;
    outbox["paused_pre_send"] = {{"error_code", outcome.at("error_code")},
                                 {"at", iso_utc_seconds_z(now)},
                                 {"config_key", key},
                                 {"retryable", retryable},
                                 {"retry_not_before", retryable ? Json(now + MAIL_DAILY_INTERVAL) : Json(nullptr)}};
    // Counts every pre-send pause, transient or not, with no cap.
    outbox["pre_send_failure_count"] = outbox["pre_send_failure_count"].get<std::int64_t>() + 1;
  }
  // On a failed write the batches are marked uncertain in memory, kept dirty for
  // flush_pending_outbox, and the error is raised again so worker_loop records it.
  try {
    write_outbox(outbox);
    outbox_ = std::move(outbox);
  } catch (const ArchiveMailError&) {
    if (data_attempted) {
      // The send may have gone out: never let a lost write make these batches sendable again.
      for (const std::string& id : digest.visible_batch_ids) {
        Json& entry = outbox["batches"][id];
        entry["status"] = "uncertain";
        entry["error_code"] = "MAIL_RESULT_NOT_SAVED";
        entry["manual_review_required"] = true;
        entry["automatic_retry"] = false;
      }
    }
    outbox_ = std::move(outbox);
    outbox_dirty_ = true;
    throw;
  }
  // Any outcome other than "deferred" returns 1, including a pause.
  return status == "deferred" ? 0 : 1;
}

// Starts at most once and never after stopping. The done flag is shared with the thread so that
// close can wait on it without touching worker_.
void ArchiveMail::start() {
  std::lock_guard guard(stop_mutex_);
  if (started_ || stopping_) return;
  started_ = true;
  worker_done_ = std::make_shared<std::atomic<bool>>(false);
  worker_ = std::thread([this, done = worker_done_] {
    name_current_thread("Talvex-archive-mail");
    worker_loop();
    done->store(true);
    stop_cv_.notify_all();
  });
}

// Waits one period before each run, so the first run comes one period after start. Each result
// replaces worker_error_, so a later clean run clears an earlier failure.
void ArchiveMail::worker_loop() {
  while (true) {
    {
      std::unique_lock guard(stop_mutex_);
      stop_cv_.wait_for(guard, std::chrono::duration<double>(worker_period_), [&] { return stopping_; });
      if (stopping_) return;
    }
    std::optional<std::string> error;
    try {
      run_once();
    } catch (const std::exception&) {
      error = "MAIL_WORKER_FAILED";
    }
    std::lock_guard guard(mutex_);
    worker_error_ = error;
  }
}

// Waits up to the timeout, with negatives treated as 0, for the thread to finish, and joins only
// once it has. It returns false when it is called from the worker itself or the thread is still
// running. stopping_ stays set either way, so the worker stops at its next wait.
bool ArchiveMail::close(double timeout_seconds) {
  std::unique_lock guard(stop_mutex_);
  stopping_ = true;
  stop_cv_.notify_all();
  if (!worker_.joinable()) return true;
  if (worker_.get_id() == std::this_thread::get_id()) return false;
  const auto done = worker_done_;
  stop_cv_.wait_for(guard, std::chrono::duration<double>(std::max(0.0, timeout_seconds)), [&] { return done->load(); });
  if (!done->load()) return false;
  guard.unlock();
  worker_.join();
  return true;
}

// Opens the mailer with default options apart from the clock, so the seal functions, delivery
// factory and worker period keep their defaults.
std::shared_ptr<ArchiveMailComponent> open_archive_mail(std::shared_ptr<ChatStoreComponent> chat,
                                                        const std::filesystem::path& data_dir,
                                                        std::shared_ptr<Clock> clock) {
  ArchiveMailOptions options;
  options.clock = std::move(clock);
  return std::make_shared<ArchiveMail>(std::move(chat), data_dir, std::move(options));
}

}  // namespace talvex::collaboration
