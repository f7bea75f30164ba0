/*
 * Exercises the diagnostics module with gtest: the fixed vocabulary tables, the
 * DiagnosticsRegistry, and the snapshot, contract, report and failure-mapping helpers built on
 * them. The registry validates and normalises each event, keeps it in a bounded ring, and mirrors
 * the ring to a compact JSON file. On restart it reloads that file and refuses damaged content.
 * Tests share a ManualClock so timestamps are exact, and each fixture gets its own temporary
 * folder so file bytes can be compared directly. Refusals are compared by their exact message
 * text, and key order is asserted too, so these tests pin the stored format.
 */
#include "service/diagnostics/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
namespace dg = diagnostics;

// Owns a uniquely named folder under the system temp directory for the lifetime of one test, so
// tests never see each other's files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the trailing XXXXXX in place, so the pattern must live in a writable
    // buffer; afterwards the same string holds the created path.
    std::string pattern = (fs::temp_directory_path() / "talvex-diag-XXXXXX").string();
    // Throwing here stops a test from running against a folder that does not exist.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // Owner permissions are added back before removal so a folder whose rights were narrowed can
    // still be emptied; the error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode returns the bytes exactly as stored, including UTF-8 and padding; a file that cannot
// be opened yields an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncation ensures a shorter payload never leaves stale bytes from an earlier, longer file
// behind, and binary mode writes raw bytes such as \xff unchanged.
void write_all(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The four fields a recorded event requires; operation_failed resolves to required action
// check_action_result with unknown certainty, which later tests rely on.
Json minimal_fields() {
  return {{"component", "controller"}, {"stage", "execution"}, {"status", "failed"},
          {"reason", "operation_failed"}};
}

// Takes the fields by value and returns the altered copy, so calls can be nested and the base
// object is never changed.
Json with(Json fields, const std::string& key, Json value) {
  fields[key] = std::move(value);
  return fields;
}

// Returns the DiagnosticsValueError text, or "<no error>" when the call succeeds, so an expected
// refusal that does not happen shows up as a readable mismatch; any other exception type
// propagates and fails the test.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const DiagnosticsValueError& error) {
    return error.what();
  }
  return "<no error>";
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  // All registries in a test share this clock, so set_wall and advance change the timestamp of
  // every later record; it starts at 1'700'000'000.0 seconds.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000.0);
  TempDir dir_;
  // The tests expect a registry built from a directory to store its ring in this file inside that
  // directory.
  fs::path file() const { return dir_.path() / "diagnostics.json"; }
};

// Checks that reason codes and error-code mappings are unique. Every mapping must point at a known
// reason, and every guidance row must belong to exactly one existing required action.
TEST(DiagnosticsVocabulary, TablesAreClosedAndCrossReferenced) {
  std::set<std::string_view> reasons;
  std::set<std::string_view> required_actions;
  for (const auto& row : dg::REASONS) {
    EXPECT_TRUE(reasons.insert(row.code).second) << row.code;
    EXPECT_THAT(row.cause_certainty, ::testing::AnyOf("known", "unknown")) << row.code;
    EXPECT_FALSE(row.label.empty()) << row.code;
    // Collects each required action so guidance coverage can be compared against it below.
    required_actions.insert(row.required_action);
  }
  std::set<std::string_view> error_codes;
  for (const auto& row : dg::ERROR_REASONS) {
    EXPECT_TRUE(error_codes.insert(row.error_code).second) << row.error_code;
    // A mapping whose reason is missing from REASONS would leave an error code with no label or
    // action.
    EXPECT_TRUE(reasons.count(row.reason)) << row.error_code << " -> " << row.reason;
  }
  // Every guidance row belongs to a required action, and exactly these nine go without one.
  std::set<std::string_view> guided;
  for (const auto& row : dg::RECOVERY_GUIDANCE) {
    EXPECT_TRUE(required_actions.count(row.required_action)) << row.required_action;
    EXPECT_TRUE(guided.insert(row.required_action).second) << row.required_action;
  }
  std::set<std::string_view> unguided;
  for (auto action : required_actions) {
    if (!guided.count(action)) unguided.insert(action);
  }
  EXPECT_EQ(unguided, (std::set<std::string_view>{
                          "open_ai_connections", "check_ai_connection", "respond_to_windows_uac",
                          "open_external_ai_app", "review_external_folder_scope",
                          "check_external_ai_app", "refresh_chat_observation",
                          "verify_message_delivery", "wait_for_reply"}));
  // The set size equals the array size only when no action name repeats.
  EXPECT_EQ(std::set<std::string_view>(dg::ACTION_NAMES.begin(), dg::ACTION_NAMES.end()).size(),
            dg::ACTION_NAMES.size());

  // Pins the required action and certainty for selected reasons; two rows, power_pending and
  // physical_layout_changed, are expected to be known.
  const std::vector<std::tuple<std::string, std::string, std::string>> unknown_cause = {
      {"platform_error", "check_action_result", "unknown"},
      {"operation_failed", "check_action_result", "unknown"},
      {"power_pending", "check_action_result", "known"},
      {"driver_action_failed", "check_driver_status", "unknown"},
      {"mode_rejected", "query_supported_modes", "unknown"},
      {"mode_unconfirmed", "check_mode_rollback", "unknown"},
      {"physical_layout_changed", "check_mode_rollback", "known"},
      {"display_timeout", "check_display_status", "unknown"},
  };
  for (const auto& [code, action, certainty] : unknown_cause) {
    const auto* row = dg::find_reason(code);
    ASSERT_NE(row, nullptr) << code;
    EXPECT_EQ(row->required_action, action) << code;
    EXPECT_EQ(row->cause_certainty, certainty) << code;
  }
}

// guidance_for must return these texts byte for byte, so any edit to a stored text has to be
// mirrored here.
TEST(DiagnosticsVocabulary, KoreanGuidanceTextsAreExact) {
  const std::vector<std::pair<std::string, std::string>> guidance = {
      {"none", "추가 조치가 필요하지 않습니다."},
      {"capture_again", "monitor.list로 현재 화면을 확인한 뒤 새 request_id로 다시 캡처하세요. 이전 좌표는 실행하지 마세요."},
      {"check_action_arguments", "capabilities의 인수 규칙과 현재 모니터 ID를 확인하세요. 좌표 작업은 캡처 크기 안의 값을 사용하세요."},
      {"capture_smaller_region", "전체 화면 대신 더 작은 영역을 캡처하세요."},
      {"query_windows_again", "새 request_id로 window.list 또는 window.find를 다시 실행하세요."},
      {"query_fewer_windows", "app·title·monitor_id로 대상을 좁히거나 limit 값을 줄여 다시 조회하세요."},
      {"resubmit_request", "필요한 경우 원래 작업 내용을 확인하고 새 request_id로 요청을 보내세요. 사라진 요청 내용을 추정하여 재실행하지 마세요."},
      {"check_action_result", "작업 응답의 오류 코드를 확인하세요. 현재 기록만으로 원인을 단정하거나 같은 작업을 반복하지 마세요."},
      {"check_environment_permission", "현재 Windows 세션과 실행 환경 제한을 확인하세요. 이 기록만으로 관리자 권한이 필요하다고 단정할 수 없습니다."},
      {"wait_then_retry_once", "진행 중인 화면 작업이 끝났는지 확인한 뒤 필요할 때 한 번 다시 시도하세요."},
      {"check_display_status", "화면 작업 상태를 확인하세요. 응답 지연이므로 같은 전원 요청을 연속 전송하지 마세요."},
      {"check_controller_running", "트레이에서 Talvex가 실행 중인지 확인하세요. 종료 중인 구성 요소에 요청을 반복하지 말고, 필요하면 프로그램을 다시 실행하세요."},
      {"check_cancelled_display_request", "현재 화면 상태와 취소 요청을 확인하세요. 취소된 화면 끄기를 자동으로 다시 실행하지 마세요."},
      {"wait_for_input_to_settle", "마우스·키보드 입력이 끝난 뒤 현재 상태를 확인하세요. 계속 사용 중이면 화면 끄기를 반복하지 마세요."},
      {"check_display_recovery", "화면 제어의 복귀 준비 상태를 확인하세요. 준비가 실패한 동안 화면 끄기를 반복하지 마세요. 이 코드는 준비 실패의 내부 원인까지 설명하지 않습니다."},
      {"read_power_settings_again", "현재 Windows 전원 구성을 다시 조회한 뒤 요청을 새로 판단하세요."},
      {"check_power_settings", "현재 전원 시간 설정과 작업 응답의 적용·복구 결과를 확인하세요."},
      {"unlock_windows_session", "사용자가 Windows 잠금을 해제한 뒤 화면 정보를 다시 조회하세요."},
      {"check_desktop_state", "현재 세션과 사용자 화면 상태를 다시 확인하세요. 화면 접근 불가만으로 Windows 잠금이나 관리자 승인 필요를 단정하지 마세요."},
      {"open_power_settings", "Talvex 설정에서 전체 화면·전원 작업 상태를 확인하세요."},
      {"check_capability", "capabilities에서 해당 작업의 지원 여부와 제한을 확인하세요."},
      {"open_driver_settings", "가상 모니터 드라이버 상태를 확인하세요."},
      {"check_driver_compatibility", "설치된 드라이버와 컨트롤러의 호환 상태를 확인하세요."},
      {"check_driver_status", "driver.status로 최근 작업 결과를 확인하세요. 자동으로 장치를 재시작하지 마세요."},
      {"retry_driver_action", "Windows 관리자 확인 취소가 의도된 것인지 확인한 뒤 필요할 때만 다시 요청하세요."},
      {"query_monitor_identity", "monitor.list와 driver.status를 새로 조회하세요. 장치 식별이 확인되기 전에는 DISPLAY 번호나 슬롯으로 저장 설정을 대신 연결하지 마세요."},
      {"check_virtual_output", "driver.status에서 해당 가상 출력 상태를 확인하세요. 모드 변경이 필요하면 연결을 켠 뒤 새 모니터 ID를 조회하세요."},
      {"query_supported_modes", "monitor.modes로 지원 해상도·주사율을 확인하세요. 사용자 지정 모드 추가는 Windows 관리자 확인과 가상 드라이버 재시작이 필요한 별도 작업입니다."},
      {"check_mode_rollback", "작업 응답의 적용·복구 결과와 현재 화면 배치를 확인하세요. 확인되지 않은 변경을 성공으로 보고하거나 자동으로 반복하지 마세요. 새로 캡처하세요."},
      {"check_monitor_preferences", "저장된 모니터 설정과 드라이버 모드 목록을 확인하세요. 충돌한 설정이나 확인되지 않은 원본 파일을 덮어쓰지 마세요."},
      {"save_verified_mode", "현재 검증된 가상 모니터에 모드를 적용하고 저장한 뒤 자동 복원을 설정하세요."},
      {"open_monitor_settings", "사용자가 프로그램의 모니터 설정에서 연결할 장치를 직접 선택해야 합니다. AI 요청으로 이 선택을 대신 승인하지 마세요."},
  };
  for (const auto& [action, text] : guidance) EXPECT_EQ(dg::guidance_for(action), text) << action;
  // open_external_ai_app is in the unguided set above, so it has no RECOVERY_GUIDANCE row, yet
  // guidance_for still has to return this text for it.
  EXPECT_EQ(dg::guidance_for("open_external_ai_app"),
            "표시된 조치 항목을 해당 앱에서 확인하세요. 외부 앱의 승인 상태는 컨트롤러가 변경하지 않습니다.");
}

// record copies the label and recovery guidance from the reason's vocabulary row; uac_required and
// external_permission_required both resolve to the open_external_ai_app text checked earlier.
TEST_F(DiagnosticsTest, RecordedEventCarriesTheReasonsKoreanTextsInStoredOrder) {
  DiagnosticsRegistry registry(DiagnosticsRegistryOptions{}, clock_);
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"operation_failed", "작업 실패: 원인 미확인", "작업 응답의 오류 코드를 확인하세요. 현재 기록만으로 원인을 단정하거나 같은 작업을 반복하지 마세요."},
      {"started", "작업 시작", "추가 조치가 필요하지 않습니다."},
      {"completed", "작업 완료", "추가 조치가 필요하지 않습니다."},
      {"power_force_disabled", "원격 강제 종료가 허용되지 않음", "Talvex 설정에서 전체 화면·전원 작업 상태를 확인하세요."},
      {"uac_required", "Windows 관리자 확인 대기", "표시된 조치 항목을 해당 앱에서 확인하세요. 외부 앱의 승인 상태는 컨트롤러가 변경하지 않습니다."},
      {"driver_busy", "가상 드라이버 작업 진행 중", "driver.status로 최근 작업 결과를 확인하세요. 자동으로 장치를 재시작하지 마세요."},
      {"external_permission_required", "외부 AI 앱의 승인 필요", "표시된 조치 항목을 해당 앱에서 확인하세요. 외부 앱의 승인 상태는 컨트롤러가 변경하지 않습니다."},
      {"environment_access_denied", "환경 정보 조회 거부: 원인 미확인", "현재 Windows 세션과 실행 환경 제한을 확인하세요. 이 기록만으로 관리자 권한이 필요하다고 단정할 수 없습니다."},
      {"frame_expired", "캡처가 만료되었거나 메모리에 없음", "monitor.list로 현재 화면을 확인한 뒤 새 request_id로 다시 캡처하세요. 이전 좌표는 실행하지 마세요."},
      {"platform_error", "Windows 작업 오류: 상세 원인 미확인", "작업 응답의 오류 코드를 확인하세요. 현재 기록만으로 원인을 단정하거나 같은 작업을 반복하지 마세요."},
  };
  for (const auto& [reason, label, guidance] : cases) {
    // Only the reason differs between cases, so each label and guidance difference comes from the
    // reason alone.
    const Json event = registry.record(with(minimal_fields(), "reason", reason));
    EXPECT_EQ(event["label"], label) << reason;
    EXPECT_EQ(event["recovery_guidance"], guidance) << reason;
  }

  // The fraction .1239 is kept whole in time but appears as .123 in observed_at, so milliseconds
  // are truncated rather than rounded.
  clock_->set_wall(1'700'000'000.1239);
  const Json event = registry.record(minimal_fields());
  std::vector<std::string> keys;
  for (const auto& [key, value] : event.items()) keys.push_back(key);
  // Key order is asserted. Supplied fields come first, then defaulted optional fields, then
  // vocabulary-derived texts, then id, time and observed_at. The test therefore relies on Json
  // keeping insertion order.
  EXPECT_THAT(keys, ::testing::ElementsAre("component", "stage", "status", "reason", "source",
                                           "actor_id", "request_id", "action", "endpoint",
                                           "error_code", "label", "required_action",
                                           "cause_certainty", "recovery_guidance", "id", "time",
                                           "observed_at"));
  // Fields left out are filled in: source defaults to observed and actor_id to null.
  EXPECT_EQ(event["source"], "observed");
  EXPECT_TRUE(event["actor_id"].is_null());
  EXPECT_EQ(event["required_action"], "check_action_result");
  EXPECT_EQ(event["cause_certainty"], "unknown");
  // Generated ids are 32 lower-case hex digits with no hyphens, the same shape identities are
  // normalised to.
  EXPECT_THAT(event["id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_DOUBLE_EQ(event["time"].get<double>(), 1'700'000'000.1239);
  EXPECT_EQ(event["observed_at"], "2023-11-14T22:13:20.123Z");
}

// Every malformed input must be refused with one of three fixed messages. Nothing may reach the
// ring or the disk, so validation finishes before either is touched.
TEST_F(DiagnosticsTest, MalformedEventsAreRefusedAndRecordNothing) {
  const std::string unsupported = "Unsupported diagnostics field.";
  const std::string invalid = "Invalid diagnostics code.";
  const std::string identities = "Diagnostics identities must be opaque UUIDs.";
  Json missing_component = minimal_fields();
  missing_component.erase("component");
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"not an object", Json::array({"controller"}), unsupported},
      {"free text", with(minimal_fields(), "message", "hello"), unsupported},
      {"stored-only key", with(minimal_fields(), "label", "x"), unsupported},
      {"missing component", missing_component, invalid},
      {"upper-case component", with(minimal_fields(), "component", "GPT"), invalid},
      {"numeric stage", with(minimal_fields(), "stage", 1), invalid},
      {"unknown status", with(minimal_fields(), "status", "done"), invalid},
      {"unknown reason", with(minimal_fields(), "reason", "because"), invalid},
      {"unknown source", with(minimal_fields(), "source", "manual"), invalid},
      {"null source", with(minimal_fields(), "source", nullptr), invalid},
      {"ADMIN actor", with(minimal_fields(), "actor_id", "ADMIN"), identities},
      {"short actor", with(minimal_fields(), "actor_id", std::string(31, 'a')), identities},
      {"misplaced hyphens", with(minimal_fields(), "actor_id", "0123456-78901-2345-6789-abcdef012345"), identities},
      {"non-hex actor", with(minimal_fields(), "actor_id", std::string(31, 'a') + "g"), identities},
      {"numeric actor", with(minimal_fields(), "actor_id", 7), identities},
      {"admin request id", with(minimal_fields(), "request_id", "admin"), identities},
      {"action outside the list", with(minimal_fields(), "action", "screen.keep_on"), invalid},
      {"endpoint outside the list", with(minimal_fields(), "endpoint", "/api/health"), invalid},
      {"reason as error code", with(minimal_fields(), "error_code", "frame_expired"), invalid},
      {"numeric error code", with(minimal_fields(), "error_code", 5), invalid},
      // Codes are checked before identities.
      {"bad reason and bad actor", with(with(minimal_fields(), "reason", "x"), "actor_id", "ADMIN"), invalid},
  };
  // The registry is given a real directory so the final check proves refusals create no file.
  DiagnosticsRegistry registry(dir_.path(), clock_);
  for (const auto& [name, fields, expected] : cases) {
    // The init-capture is needed because structured bindings cannot be captured directly by a
    // lambda before C++20.
    EXPECT_EQ(message_of([&, &fields = fields] { registry.record(fields); }), expected) << name;
  }
  EXPECT_EQ(registry.retained_events(), 0u);
  EXPECT_FALSE(fs::exists(file()));
}

// Identities of 32 hex digits, in any case and with or without 8-4-4-4-12 hyphens, are stored
// lower-case and unhyphenated. The literal "admin" and null are kept as given for actor_id,
// although "ADMIN" is refused.
TEST_F(DiagnosticsTest, IdentitiesAreNormalisedToLowerCaseDigits) {
  DiagnosticsRegistry registry(DiagnosticsRegistryOptions{}, clock_);
  const std::string lower = "0123456789abcdef0123456789abcdef";
  const std::vector<std::pair<Json, Json>> actors = {
      {"01234567-89AB-CDEF-0123-456789ABCDEF", lower},
      {"0123456789ABCDEF0123456789abcdef", lower},
      {lower, lower},
      {"admin", "admin"},
      {nullptr, nullptr},
  };
  for (const auto& [given, stored] : actors) {
    const Json event = registry.record(with(minimal_fields(), "actor_id", given));
    EXPECT_EQ(event["actor_id"], stored) << given;
  }
  const Json event =
      registry.record(with(minimal_fields(), "request_id", "01234567-89ab-CDEF-0123-456789abcdef"));
  EXPECT_EQ(event["request_id"], lower);
}

// With the default capacity of 300, the 301st record evicts the first. The file lists events
// oldest first, while list returns them newest first.
TEST_F(DiagnosticsTest, FullRingDropsTheOldestAndTheFileKeepsOldestFirst) {
  DiagnosticsRegistry registry(dir_.path(), clock_);
  std::vector<std::string> ids;
  for (int i = 0; i < 301; ++i) {
    ids.push_back(registry.record(minimal_fields())["id"].get<std::string>());
    // Advancing the clock gives each event a distinct time, so ordering is not a tie.
    clock_->advance(1.0);
  }
  EXPECT_EQ(registry.retained_events(), 300u);
  EXPECT_EQ(registry.persistence_status(), "ready");

  // parse_strict must accept the file, so what the writer produces is valid strict JSON.
  const Json stored = parse_strict(read_all(file()));
  ASSERT_EQ(stored.size(), 300u);
  // ids[0] was evicted, so the file starts at ids[1] and ends at ids[300].
  EXPECT_EQ(stored.front()["id"], ids[1]);
  EXPECT_EQ(stored.back()["id"], ids[300]);
  // No temporary file may be left beside the target once the writes finish.
  EXPECT_FALSE(fs::exists(dir_.path() / "diagnostics.json.tmp"));

  // list(3) returns ids[300], ids[299] and ids[298], newest first.
  const Json newest = registry.list(3);
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest[0]["id"], ids[300]);
  EXPECT_EQ(newest[2]["id"], ids[298]);
  // With no limit, list returns 100 events; a limit above the retained count returns all 300.
  EXPECT_EQ(registry.list().size(), 100u);
  EXPECT_EQ(registry.list(1000).size(), 300u);
}

// The capacity option and the list limit both accept only JSON integers from 1 to 1000. So 2.0 is
// refused although it equals an integer, and true, "3" and null are refused too.
TEST_F(DiagnosticsTest, CapacityAndLimitMustBeExactIntegersInRange) {
  const std::vector<Json> bad = {0, 1001, -1, 2.0, 1.5, true, "3", nullptr};
  DiagnosticsRegistry registry(DiagnosticsRegistryOptions{}, clock_);
  for (const auto& value : bad) {
    // The registry is built as a discarded temporary; only the constructor's validation is under
    // test.
    EXPECT_EQ(message_of([&] { DiagnosticsRegistry(DiagnosticsRegistryOptions{std::nullopt, value}, clock_); }),
              "Invalid diagnostics capacity.")
        << value;
    EXPECT_EQ(message_of([&] { registry.list(value); }), "Invalid diagnostics limit.") << value;
  }

  // With capacity 2, three records leave completed and driver_busy, and list shows driver_busy
  // first.
  DiagnosticsRegistry small(DiagnosticsRegistryOptions{std::nullopt, 2}, clock_);
  for (const char* reason : {"started", "completed", "driver_busy"}) {
    small.record(with(minimal_fields(), "reason", reason));
  }
  const Json events = small.list(1000);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["reason"], "driver_busy");
  EXPECT_EQ(events[1]["reason"], "completed");
  EXPECT_EQ(small.max_events(), 2);
}

// Events must survive a restart unchanged, and the fields derived from the vocabulary and the
// clock are rebuilt on load rather than trusted from disk.
TEST_F(DiagnosticsTest, EventsSurviveARestartAndStoredTextsAreRecomputed) {
  std::vector<Json> recorded;
  {
    DiagnosticsRegistry registry(dir_.path(), clock_);
    recorded.push_back(registry.record(minimal_fields()));
    clock_->advance(0.25);
    // This event sets every optional field, including an upper-case actor that is stored
    // lower-case, so the reload must reproduce all of them.
    recorded.push_back(registry.record({{"component", "claude"},
                                        {"stage", "capture"},
                                        {"status", "blocked"},
                                        {"reason", "frame_expired"},
                                        {"source", "reported"},
                                        {"actor_id", "ABCDEF0123456789ABCDEF0123456789"},
                                        {"action", "frame.get"},
                                        {"endpoint", "/api/execute"},
                                        {"error_code", "FRAME_EXPIRED"}}));
  }
  const std::string text = read_all(file());
  // Compact, Korean kept as is.
  EXPECT_EQ(text.find("\": "), std::string::npos);
  EXPECT_EQ(text.find(", \""), std::string::npos);
  EXPECT_NE(text.find("캡처가 만료되었거나 메모리에 없음"), std::string::npos);
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  // The file must equal compact_json of the oldest-first ring exactly, so the writer and
  // compact_json produce identical bytes.
  EXPECT_EQ(text, compact_json(Json::array({recorded[0], recorded[1]})));

  {
    DiagnosticsRegistry reopened(dir_.path(), clock_);
    EXPECT_EQ(reopened.persistence_status(), "ready");
    // A reopened registry lists the reloaded events newest first, just like the one that recorded
    // them.
    EXPECT_EQ(reopened.list(), Json::array({recorded[1], recorded[0]}));
  }

  // Texts derived from the vocabulary are recomputed on load; an upper-case id is normalised.
  Json stored = parse_strict(text);
  stored[0]["label"] = "forged";
  stored[0]["recovery_guidance"] = "run this";
  // observed_at is derived from time, so this forged value is replaced on load as well.
  stored[0]["observed_at"] = "1999-01-01T00:00:00.000Z";
  const std::string id = stored[1]["id"].get<std::string>();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Rebuilds the 32-digit id in upper case as 8-4-4-4-12 groups, split at offsets 8, 12, 16 and
  // 20, which the loader must normalise back.
  stored[1]["id"] = upper.substr(0, 8) + "-" + upper.substr(8, 4) + "-" + upper.substr(12, 4) +
                    "-" + upper.substr(16, 4) + "-" + upper.substr(20);
  // A missing derived key is tolerated and recomputed, unlike an extra key, which rejects the
  // file.
  stored[1].erase("label");
  write_all(file(), compact_json(stored));
  DiagnosticsRegistry reopened(dir_.path(), clock_);
  EXPECT_EQ(reopened.persistence_status(), "ready");
  // After recomputation the reloaded events compare equal to the originals.
  EXPECT_EQ(reopened.list(), Json::array({recorded[1], recorded[0]}));
}

// Each damaged file must load as invalid_or_unreadable with an empty ring, and the file must stay
// byte-identical because loading never rewrites it.
TEST_F(DiagnosticsTest, DamagedFileStartsEmptyUntilTheNextRecordReplacesIt) {
  std::string valid;
  {
    DiagnosticsRegistry registry(dir_.path(), clock_);
    registry.record(minimal_fields());
    registry.record(with(minimal_fields(), "reason", "started"));
    valid = read_all(file());
  }
  const Json events = parse_strict(valid);
  // Each damaged variant changes only the second, newest entry of an otherwise valid file.
  const auto damaged = [&](const std::function<void(Json&)>& change) {
    Json copy = events;
    change(copy[1]);
    return compact_json(copy);
  };
  // "[" plus MAX_DISK_BYTES-1 spaces plus "]" is MAX_DISK_BYTES+1 bytes of valid JSON, so this
  // file is refused on size alone.
  std::string oversized = "[" + std::string(dg::MAX_DISK_BYTES - 1, ' ') + "]";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"oversized", oversized},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"empty", ""},
      {"not an array", compact_json(events[0])},
      {"invalid UTF-8", "[\"\xff\"]"},
      {"duplicate key", "[{\"id\":\"a\",\"id\":\"b\"}]"},
      {"entry not an object", "[1]"},
      {"extra key", damaged([](Json& e) { e["note"] = "x"; })},
      {"reason outside the vocabulary", damaged([](Json& e) { e["reason"] = "bogus"; })},
      {"string time", damaged([](Json& e) { e["time"] = "1700000000"; })},
      {"boolean time", damaged([](Json& e) { e["time"] = true; })},
      {"last second of 9999", damaged([](Json& e) { e["time"] = 253'402'300'799; })},
      {"negative time", damaged([](Json& e) { e["time"] = -1; })},
      {"missing time", damaged([](Json& e) { e.erase("time"); })},
      {"missing id", damaged([](Json& e) { e.erase("id"); })},
      {"non-UUID id", damaged([](Json& e) { e["id"] = "admin"; })},
      {"admin request id", damaged([](Json& e) { e["request_id"] = "admin"; })},
  };
  ASSERT_EQ(oversized.size(), dg::MAX_DISK_BYTES + 1);
  for (const auto& [name, content] : cases) {
    write_all(file(), content);
    DiagnosticsRegistry registry(dir_.path(), clock_);
    EXPECT_EQ(registry.persistence_status(), "invalid_or_unreadable") << name;
    EXPECT_EQ(registry.retained_events(), 0u) << name;
    // The damaged content stays on disk after a failed load.
    EXPECT_EQ(read_all(file()), content) << name;
  }

  // A registry that loaded nothing from an oversized file overwrites it on its next record, so the
  // file then holds only the new event.
  write_all(file(), oversized);
  DiagnosticsRegistry registry(dir_.path(), clock_);
  const Json event = registry.record(minimal_fields());
  EXPECT_EQ(registry.persistence_status(), "ready");
  EXPECT_EQ(read_all(file()), compact_json(Json::array({event})));
}

// Loading is allowed at exactly MAX_DISK_BYTES, so the size limit is inclusive.
TEST_F(DiagnosticsTest, FileAtTheSizeLimitIsRead) {
  std::string text;
  {
    DiagnosticsRegistry registry(dir_.path(), clock_);
    registry.record(minimal_fields());
    text = read_all(file());
  }
  // Spaces go in after the opening bracket: a file of N bytes gets MAX_DISK_BYTES-N spaces, giving
  // exactly the limit while staying valid JSON.
  text.insert(1, dg::MAX_DISK_BYTES - text.size(), ' ');
  ASSERT_EQ(text.size(), dg::MAX_DISK_BYTES);
  write_all(file(), text);
  DiagnosticsRegistry registry(dir_.path(), clock_);
  EXPECT_EQ(registry.persistence_status(), "ready");
  EXPECT_EQ(registry.retained_events(), 1u);
}

TEST_F(DiagnosticsTest, OnlyTheNewestEntriesOfALongFileAreExamined) {
  // A memory-only source with capacity 1000 holds all 400 events, more than a default registry
  // would keep.
  DiagnosticsRegistry source(DiagnosticsRegistryOptions{std::nullopt, 1000}, clock_);
  for (int i = 0; i < 400; ++i) {
    source.record(minimal_fields());
    clock_->advance(1.0);
  }
  Json all = source.list(1000);
  Json oldest_first = Json::array();
  // list is newest first, so it is reversed to match the oldest-first file order.
  for (auto it = all.rbegin(); it != all.rend(); ++it) oldest_first.push_back(*it);

  Json damaged_old = oldest_first;
  // Entries 0 and 99 fall outside the newest 300 (indices 100 to 399), so damage there must not be
  // examined.
  damaged_old[99]["reason"] = "bogus";
  damaged_old[0] = "not even an object";
  write_all(file(), compact_json(damaged_old));
  {
    DiagnosticsRegistry registry(dir_.path(), clock_);
    EXPECT_EQ(registry.persistence_status(), "ready");
    const Json events = registry.list(1000);
    ASSERT_EQ(events.size(), 300u);
    // The reloaded ring spans file entries 100 to 399, with 399 listed first.
    EXPECT_EQ(events.back(), oldest_first[100]);
    EXPECT_EQ(events.front(), oldest_first[399]);
  }

  Json damaged_new = oldest_first;
  // Entry 100 is inside the examined window, so this single bad reason rejects the whole file.
  damaged_new[100]["reason"] = "bogus";
  write_all(file(), compact_json(damaged_new));
  DiagnosticsRegistry registry(dir_.path(), clock_);
  EXPECT_EQ(registry.persistence_status(), "invalid_or_unreadable");
  EXPECT_EQ(registry.retained_events(), 0u);
}

// Default options give no path, so the registry stays memory_only and writes nothing to disk.
TEST_F(DiagnosticsTest, RegistryWithoutAFileIsMemoryOnly) {
  DiagnosticsRegistry registry(DiagnosticsRegistryOptions{}, clock_);
  EXPECT_EQ(registry.persistence_status(), "memory_only");
  registry.record(minimal_fields());
  EXPECT_EQ(registry.persistence_status(), "memory_only");
  EXPECT_EQ(registry.retained_events(), 1u);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(DiagnosticsTest, FailedWriteKeepsTheEventAndShowsInTheStatus) {
  const fs::path blocker = dir_.path() / "blocker";
  write_all(blocker, "a file where the folder should be");
  // A regular file sits where the parent folder should be, so the write must fail.
  DiagnosticsRegistry registry(DiagnosticsRegistryOptions{blocker / "diagnostics.json"}, clock_);
  const Json event = registry.record(minimal_fields());
  // A failed write still keeps the event in the ring and reports unavailable instead of throwing.
  EXPECT_EQ(registry.persistence_status(), "unavailable");
  EXPECT_EQ(registry.list(), Json::array({event}));

  // The missing folder is created once the way is clear, and the whole ring is written.
  fs::remove(blocker);
  const Json second = registry.record(minimal_fields());
  EXPECT_EQ(registry.persistence_status(), "ready");
  // Once the write succeeds the status returns to ready, and both events appear oldest first.
  EXPECT_EQ(read_all(blocker / "diagnostics.json"), compact_json(Json::array({event, second})));
}

// Wall times outside [0, 253'402'300'799) or not finite are refused before anything is stored.
TEST_F(DiagnosticsTest, ClockOutsideTheTimestampRangeRecordsNothing) {
  DiagnosticsRegistry registry(DiagnosticsRegistryOptions{}, clock_);
  for (double bad : {253'402'300'799.0, -0.5, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    clock_->set_wall(bad);
    EXPECT_EQ(message_of([&] { registry.record(minimal_fields()); }), "Invalid diagnostics timestamp.")
        << bad;
  }
  EXPECT_EQ(registry.retained_events(), 0u);

  // Just below the upper bound, 0.5 seconds still formats as .500 milliseconds.
  clock_->set_wall(253'402'300'798.5);
  EXPECT_EQ(registry.record(minimal_fields())["observed_at"], "9999-12-31T23:59:58.500Z");
  // Zero is the lowest accepted time and formats as the Unix epoch.
  clock_->set_wall(0.0);
  EXPECT_EQ(registry.record(minimal_fields())["observed_at"], "1970-01-01T00:00:00.000Z");
}

// Four threads each record 80 events, 320 in total, while snapshots read concurrently. After the
// joins, the file must equal the ring exactly, so no write may leave an older state behind.
TEST_F(DiagnosticsTest, ConcurrentRecordsLeaveTheFileEqualToTheRing) {
  DiagnosticsRegistry registry(dir_.path(), clock_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry] {
      for (int i = 0; i < 80; ++i) {
        registry.record(minimal_fields());
        registry.snapshot(false, "none", 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const Json newest_first = registry.list(1000);
  // 320 records exceed the default capacity, so exactly 300 remain.
  ASSERT_EQ(newest_first.size(), 300u);
  Json oldest_first = Json::array();
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) oldest_first.push_back(*it);
  EXPECT_EQ(read_all(file()), compact_json(oldest_first));
}

// failure_diagnostic matches error codes exactly and case-sensitively against the vocabulary. A
// known code keeps its original spelling in error_code. Anything else, including non-strings, maps
// to operation_failed with a null error_code.
TEST(DiagnosticsFailure, MapsOnlyKnownErrorCodes) {
  const std::vector<std::tuple<Json, std::string, Json>> cases = {
      {"LOCKED", "session_locked", "LOCKED"},
      {"locked", "session_locked", "locked"},
      {"FRAME_EXPIRED", "frame_expired", "FRAME_EXPIRED"},
      {"invalid_argument", "invalid_arguments", "invalid_argument"},
      {"execution_failed", "operation_failed", "execution_failed"},
      {"DRIVER_BUSY", "driver_busy", "DRIVER_BUSY"},
      {"Locked", "operation_failed", nullptr},
      {"SOMETHING_NEW", "operation_failed", nullptr},
      {42, "operation_failed", nullptr},
      {nullptr, "operation_failed", nullptr},
      {Json::array({"LOCKED"}), "operation_failed", nullptr},
  };
  for (const auto& [code, reason, error_code] : cases) {
    EXPECT_EQ(failure_diagnostic(code), (Json{{"reason", reason}, {"error_code", error_code}})) << code;
  }
}

// diagnostics_snapshot returns a fixed inventory of six controls in a fixed order, with fixed
// policy fields at the top.
TEST(DiagnosticsSnapshot, ControlInventoryReflectsItsInputs) {
  const Json inventory = diagnostics_snapshot(true, "active", 2);
  EXPECT_EQ(inventory["execution_policy"], "connected_agents_no_extra_approval");
  EXPECT_EQ(inventory["observation_scope"], "explicit_controller_observations_and_reports_only");
  EXPECT_EQ(inventory["external_apps_monitored"], false);
  const Json& controls = inventory["controls"];
  ASSERT_EQ(controls.size(), 6u);
  std::vector<std::string> ids;
  for (const auto& control : controls) ids.push_back(control["id"].get<std::string>());
  EXPECT_THAT(ids, ::testing::ElementsAre("ai_connections", "system_actions", "virtual_display_driver",
                                          "gpt_permissions", "claude_permissions", "windows_uac"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : controls[0].items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "label", "state", "connected_count", "managed_by",
                                           "configurable", "required_action", "detail"));
  // With true and 2 the first two controls are connected and enabled; with false and 0 they are
  // not_connected and disabled.
  EXPECT_EQ(controls[0]["state"], "connected");
  EXPECT_EQ(controls[0]["connected_count"], 2);
  EXPECT_EQ(controls[0]["detail"], "등록·연결 해제만 관리하며 건별 승인은 추가하지 않습니다.");
  EXPECT_EQ(controls[1]["state"], "enabled");
  EXPECT_EQ(controls[1]["detail"],
            "전체 전원 작업 설정이며 AI별 승인 설정이 아닙니다. 복귀용 화면 켜기는 이 설정이 꺼져도 사용할 수 있습니다.");
  // The driver control's state comes from the driver-status argument.
  EXPECT_EQ(controls[2]["state"], "active");
  EXPECT_EQ(controls[4]["label"], "Claude 자체 권한");
  // The last control is fixed as externally managed and not configurable, whatever the inputs.
  EXPECT_EQ(controls[5]["state"], "external_managed");
  EXPECT_EQ(controls[5]["configurable"], false);

  const Json off = diagnostics_snapshot(false, "none", 0);
  EXPECT_EQ(off["controls"][0]["state"], "not_connected");
  EXPECT_EQ(off["controls"][1]["state"], "disabled");
}

// A driver status given as text is used only when it is a known state, so installed becomes
// unknown. For an object, state wins over status, values are case-sensitive, and any other type
// gives unknown.
TEST(DiagnosticsSnapshot, DriverStateComesFromTextOrStatusRecord) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {"detected", "detected"},
      {{{"status", "active"}}, "active"},
      {{{"state", "missing"}, {"status", "active"}}, "missing"},
      {{{"state", "ACTIVE"}}, "unknown"},
      {{{"state", "bogus"}}, "unknown"},
      {"installed", "unknown"},
      {Json::object(), "unknown"},
      {nullptr, "unknown"},
      {5, "unknown"},
  };
  for (const auto& [status, state] : cases) {
    EXPECT_EQ(diagnostics_snapshot(false, status, 0)["controls"][2]["state"], state) << status;
  }
}

// The system-action flag must be a JSON boolean, and the connected count must be an integer from 0
// to 100000 inclusive, so 1.0 and true are refused.
TEST(DiagnosticsSnapshot, RefusesMalformedInputs) {
  for (const Json& flag : std::vector<Json>{"true", 1, nullptr}) {
    EXPECT_EQ(message_of([&] { diagnostics_snapshot(flag, "none", 0); }), "Invalid system-action setting.");
  }
  for (const Json& count : std::vector<Json>{-1, 100'001, 1.0, true, "1"}) {
    EXPECT_EQ(message_of([&] { diagnostics_snapshot(true, "none", count); }), "Invalid connected-agent count.");
  }
  EXPECT_NO_THROW(diagnostics_snapshot(true, "none", 100'000));
}

// registry.snapshot appends the newest events and the ring state after the inventory keys.
TEST_F(DiagnosticsTest, SnapshotAddsTheNewestEventsAndRingState) {
  DiagnosticsRegistry registry(dir_.path(), clock_);
  for (int i = 0; i < 120; ++i) registry.record(minimal_fields());
  const Json snapshot = registry.snapshot(true, {{"state", "active"}}, 1);
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("execution_policy", "observation_scope", "external_apps_monitored",
                                           "controls", "events", "retained_events", "max_events",
                                           "persistence_status"));
  EXPECT_EQ(snapshot["events"], registry.list(100));
  // 120 events are retained, but only the newest 100 appear under events.
  EXPECT_EQ(snapshot["retained_events"], 120);
  EXPECT_EQ(snapshot["max_events"], 300);
  EXPECT_EQ(snapshot["persistence_status"], "ready");
}

// The published contract exposes the report vocabularies as sorted string enums, and its own
// examples must pass validate_diagnostics_report.
TEST(DiagnosticsContract, PublishesSortedVocabulariesThatItsExamplesSatisfy) {
  const Json contract = diagnostics_contract();
  const Json& schema = contract["report_schema"];
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["required"], Json::array({"stage", "status", "reason"}));
  std::vector<std::string> properties;
  for (const auto& [key, value] : schema["properties"].items()) {
    properties.push_back(key);
    EXPECT_EQ(value["type"], "string");
    const auto members = value["enum"].get<std::vector<std::string>>();
    // std::is_sorted on std::string compares byte values, so this is ASCII ordering.
    EXPECT_TRUE(std::is_sorted(members.begin(), members.end())) << key;
  }
  EXPECT_THAT(properties, ::testing::ElementsAre("stage", "status", "reason", "action", "error_code"));
  EXPECT_EQ(schema["properties"]["stage"]["enum"].size(), 9u);
  // Fixed enum sizes: nine stages, 61 reasons, 51 actions and 83 error codes. Adding to a table
  // changes these numbers.
  EXPECT_EQ(schema["properties"]["reason"]["enum"].size(), 61u);
  EXPECT_EQ(schema["properties"]["action"]["enum"].size(), 51u);
  const Json& error_enum = schema["properties"]["error_code"]["enum"];
  ASSERT_EQ(error_enum.size(), 83u);
  EXPECT_EQ(error_enum.front(), "ACCESS_DENIED");  // upper case sorts first
  EXPECT_EQ(error_enum.back(), "topology_changed");

  EXPECT_EQ(contract["reasons"].size(), 61u);
  // The reasons map iterates in sorted key order, so authentication_failed comes first.
  EXPECT_EQ(contract["reasons"].begin().key(), "authentication_failed");
  EXPECT_EQ(contract["reasons"]["frame_expired"],
            (Json{{"label", "캡처가 만료되었거나 메모리에 없음"}, {"required_action", "capture_again"},
                  {"cause_certainty", "known"}}));
  EXPECT_EQ(contract["error_codes"].size(), 83u);
  EXPECT_EQ(contract["error_codes"]["locked"], "session_locked");
  EXPECT_EQ(contract["source_for_ai_reports"], "reported");
  EXPECT_EQ(contract["free_text_accepted"], false);
  EXPECT_EQ(contract["historical_unknown_errors"],
            "Older records without an error code remain unknown; no cause is inferred retroactively.");
  ASSERT_EQ(contract["examples"].size(), 2u);
  for (const auto& example : contract["examples"]) EXPECT_NO_THROW(validate_diagnostics_report(example));
}

// Every refusal raises the same BrokerError: invalid_argument, status 400 and one fixed message.
// Only stage, status, reason, action and error_code are accepted.
TEST(DiagnosticsReport, RefusesAnythingOutsideTheReportVocabulary) {
  const Json base = {{"stage", "communication"}, {"status", "blocked"}, {"reason", "reply_pending"}};
  Json missing_reason = base;
  missing_reason.erase("reason");
  const std::vector<std::pair<std::string, Json>> cases = {
      {"not an object", "frame_expired"},
      {"message", with(base, "message", "please approve")},
      {"settable but not reportable", with(base, "component", "gpt")},
      {"actor", with(base, "actor_id", "admin")},
      {"missing reason", missing_reason},
      {"unknown stage", with(base, "stage", "thinking")},
      {"numeric status", with(base, "status", 3)},
      {"null action", with(base, "action", nullptr)},
      {"unlisted action", with(base, "action", "screen.keep_on")},
      {"unknown error code", with(base, "error_code", "TOKEN=abc")},
  };
  for (const auto& [name, arguments] : cases) {
    try {
      validate_diagnostics_report(arguments);
      // Reaching this line means the report was accepted, which fails the test.
      ADD_FAILURE() << name << " was accepted";
    } catch (const BrokerError& error) {
      EXPECT_EQ(error.code(), "invalid_argument") << name;
      EXPECT_EQ(error.message(), "Diagnostics accept known status codes only; no messages or credentials.") << name;
      EXPECT_EQ(error.status(), 400) << name;
    }
  }
  // A listed action together with a listed error code is accepted.
  EXPECT_NO_THROW(validate_diagnostics_report(
      with(with(base, "action", "chat.wait"), "error_code", "DISPLAY_NATIVE_TIMEOUT")));
}

// record_report fills in component and the normalised actor itself, marks the event reported, and
// leaves request_id null.
TEST_F(DiagnosticsTest, AcceptedReportIsRecordedAsReported) {
  DiagnosticsRegistry registry(dir_.path(), clock_);
  const Json event = registry.record_report(
      "claude", "01234567-89AB-CDEF-0123-456789ABCDEF",
      {{"stage", "capture"}, {"status", "failed"}, {"reason", "frame_expired"},
       {"action", "frame.get"}, {"error_code", "FRAME_EXPIRED"}});
  EXPECT_EQ(event["component"], "claude");
  EXPECT_EQ(event["source"], "reported");
  EXPECT_EQ(event["actor_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(event["action"], "frame.get");
  EXPECT_EQ(event["error_code"], "FRAME_EXPIRED");
  EXPECT_TRUE(event["request_id"].is_null());

  // A report that carries source is refused before recording, so the retained count stays at 1.
  EXPECT_THROW(registry.record_report("gpt", "admin", {{"stage", "capture"}, {"status", "failed"},
                                                        {"reason", "frame_expired"}, {"source", "observed"}}),
               BrokerError);
  EXPECT_EQ(registry.retained_events(), 1u);
}

// An operator reporter always maps to controller. Otherwise a name containing a component word, in
// any case, decides before the provider does. The provider decides only when the name matches
// nothing, and an unmatched reporter becomes other_ai.
TEST(DiagnosticsReport, ComponentFollowsTheReportersProviderAndName) {
  const std::vector<std::tuple<bool, std::string, std::string, std::string>> cases = {
      {true, "Anthropic", "Claude", "controller"},
      {false, "Anthropic", "helper", "claude"},
      {false, "local", "My CLAUDE bot", "claude"},
      {false, "OpenAI", "Claude via OpenAI", "claude"},
      {false, "OpenAI", "assistant", "gpt"},
      {false, "local", "ChatGPT", "gpt"},
      {false, "Google", "Gemini", "other_ai"},
  };
  for (const auto& [is_operator, provider, name, component] : cases) {
    EXPECT_EQ(diagnostics_report_component(is_operator, provider, name), component) << provider << "/" << name;
  }
}

}  // namespace
}  // namespace talvex
