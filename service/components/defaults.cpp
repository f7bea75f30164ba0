// What the broker's components answer before their real implementations are wired in: each
// answers as the component does where it is absent or cannot work (off Windows, storage not
// opened), so nothing pretends to have run.
#include <string>
#include <string_view>

#include "service/components/components.h"

namespace talvex {

namespace {

// Returned, not thrown, so status() can copy its code and message into a record while apply() and
// restore() throw it with status 501.
CodedError signin_unsupported() {
  return CodedError("SIGNIN_UNSUPPORTED",
                    "이 PC에서는 로그인 요구 설정을 안전하게 직접 변경할 수 없습니다. Windows 설정에서 확인하세요.",
                    501);
}

[[noreturn]] void mail_storage_invalid() {
  throw BrokerError("MAIL_STORAGE_INVALID",
                    "메일 설정 파일을 읽을 수 없습니다. 기존 파일을 보존하고 로컬 저장소를 확인하세요.", 503);
}

}  // namespace

// Every verification flag is false and revision and current are null, while manual_lock_unchanged
// is set to true.
Json signin_failure_status(const std::string& code, const std::string& message) {
  Json record = Json::object();
  record["supported"] = false;
  record["message"] = message;
  record["code"] = code;
  record["revision"] = nullptr;
  record["mode"] = "unknown";
  record["current"] = nullptr;
  record["backup_available"] = false;
  record["configuration_verified"] = false;
  record["settings_read_verified"] = false;
  record["whole_os_lock_behavior_verified"] = false;
  record["manual_lock_unchanged"] = true;
  return record;
}

// Never throws, as its contract requires: the refusal becomes a status record.
Json SigninSettingsComponent::status() {
  const CodedError error = signin_unsupported();
  return signin_failure_status(error.code(), error.message());
}

Json SigninSettingsComponent::apply(const Json&) { throw signin_unsupported(); }

Json SigninSettingsComponent::restore(const Json&) { throw signin_unsupported(); }

// Validates before refusing, so a bad request gets 400 rather than 501. {"page": "power"} passes
// and reaches the 501. {"page": "power", "x": 1} fails on the size check and {"page": 3} fails on
// the string check, both with 400.
Json WindowsSettingsComponent::open_page(const Json& data) {
  bool valid = data.is_object() && data.size() == 1 && data.contains("page");
  if (valid) {
    const Json& page = data.at("page");
    valid = page.is_string() && (page == "power" || page == "signin");
  }
  if (!valid) {
    throw CodedError("invalid_argument", "page must be power or signin, with no additional arguments.",
                     400);
  }
  throw CodedError("WINDOWS_SETTINGS_UNSUPPORTED",
                   "Windows 설정 바로가기는 Windows에서만 사용할 수 있습니다.", 501);
}

// A plain runtime_error, which the status contract allows when the store cannot answer.
Json ChatStoreComponent::status(const std::string&) {
  throw std::runtime_error("The chat store cannot report its status.");
}

Json ChatStoreComponent::archive_batches(std::int64_t, std::int64_t) {
  throw std::runtime_error("The chat store has no archive.");
}

Json ChatStoreComponent::archive_batch_messages(const std::string&, const std::string&) {
  throw std::runtime_error("The chat store has no archive.");
}

Json ArchiveMailComponent::public_settings() { mail_storage_invalid(); }

Json ArchiveMailComponent::settings_update(const Json&) { mail_storage_invalid(); }

Json ArchiveMailComponent::preview(const Json&) {
  // The same code and status as mail_storage_invalid, but with a shorter message of its own.
  throw BrokerError("MAIL_STORAGE_INVALID", "메일 저장소를 확인하세요.", 503);
}

Json ArchiveMailComponent::status() { mail_storage_invalid(); }

// The same 503 NOT_SUPPORTED refusal as the default execute().
Json CollaborationComponent::runner_job(const std::string&, const std::string&) {
  throw BrokerError("NOT_SUPPORTED", "Collaboration services are unavailable in this environment.",
                    503);
}

}  // namespace talvex
