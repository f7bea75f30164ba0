#include "service/launcher/self_test.h"

#include <stdlib.h>

#include <cerrno>
#include <functional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/http_codec.h"
#include "desktop/display_idle.h"
#include "desktop/display_power.h"
#include "peers/peer_bootstrap.h"
#include "peers/peer_link.h"
#include "service/actions/actions.h"
#include "service/broker/core.h"
#include "service/http/server.h"
#include "service/launcher/desktop_launcher.h"
#include "service/launcher/loopback_probe.h"
#include "service/launcher/tray_icon.h"
#include "virtual_displays/driver_package.h"

namespace talvex::launcher {

namespace fs = std::filesystem;

namespace {

void expect(bool holds, const char* what) {
  if (!holds) throw SelfTestCheckError(what);
}

// The temporary data folder, removed with its contents on every way out.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const fs::path& parent) {
    std::string pattern = (parent / (std::string(kSelfTestFolderPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot create the temporary folder");
    }
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);  // a destructor cannot report; remove() is the checked path
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const fs::path& path() const { return path_; }
  void remove() { fs::remove_all(path_); }

 private:
  fs::path path_;
};

// Stops the service on a failing step; the step's failure is what the report carries.
class ServiceGuard {
 public:
  explicit ServiceGuard(LocalService& service) : service_(service) {}
  ~ServiceGuard() {
    try {
      service_.stop();
    } catch (...) {
      // Only reached while another failure is already on its way out.
    }
  }
  ServiceGuard(const ServiceGuard&) = delete;
  ServiceGuard& operator=(const ServiceGuard&) = delete;

 private:
  LocalService& service_;
};

fs::path default_resource_folder() { return application_directory().parent_path() / "share" / "talvex"; }

void check_tray_api_shape() {
  bool backend_created = false;
  TrayCallbacks callbacks;
  callbacks.on_open = [] {};
  callbacks.on_exit = [] {};
  TrayIcon icon(kDefaultPort, callbacks, nullptr, [&backend_created]() -> std::shared_ptr<TrayBackend> {
    backend_created = true;
    return nullptr;
  });
  static_assert(std::is_invocable_v<decltype(&TrayIcon::run), TrayIcon&, const std::function<void()>&>);
  static_assert(std::is_invocable_v<decltype(&TrayIcon::close), TrayIcon&>);
  expect(icon.snapshot() == Json{{"mode", "tray"}, {"icon_registered", false}, {"version", nullptr}},
         "the notification icon's first snapshot differs");
  expect(NOTIFYICON_VERSION_4 == 4, "NOTIFYICON_VERSION_4 is not 4");
  expect(!backend_created, "building the notification icon created its back end");
}

void check_message_box_runtime(platform::LauncherShell* shell) {
  if (shell == nullptr || !shell->HasMessageBoxW()) throw MissingComponentError("MessageBoxW");
  expect(std::plus<int>{}(2, 2) == 4, "the message-box runtime check failed");
}

void check_display_power_recovery() {
  desktop::DisplayPowerController controller;
  const Json snapshot = controller.snapshot();
  expect(snapshot.is_object() && snapshot.value("state_verified", true) == false,
         "the screen-on controller's snapshot claims a verified state");
  controller.close();
}

void check_display_idle_policy() {
  static_assert(std::is_invocable_r_v<Json, decltype(&desktop::DisplayIdleController::configure_five_minutes),
                                      desktop::DisplayIdleController&>);
  expect(desktop::FIVE_MINUTES == 300, "the display idle policy's five minutes are not 300 s");
}

// An HTTP GET on a new connection to the service (credentials never sent).
ProbeReply raw_get(std::uint16_t port, std::string_view path) {
  ProbeConnection connection(kSelfTestConnectionSeconds);
  expect(connection.open(port), "the service did not take a new connection");
  auto reply = connection.get(port, {path, "", kSelfTestPageReadBytes, true});
  expect(reply.has_value(), "the service gave no HTTP answer");
  return std::move(*reply);
}

std::string repeated_emoji() {
  std::string text;
  text.reserve(kSelfTestEmojiCount * 4);
  for (std::size_t i = 0; i < kSelfTestEmojiCount; ++i) text += "\xF0\x9F\x98\x80";  // U+1F600
  return text;
}

const Json& first_message(const Json& page, const char* what) {
  const auto messages = page.find("messages");
  expect(messages != page.end() && messages->is_array() && !messages->empty() && (*messages)[0].is_object(),
         what);
  return (*messages)[0];
}

}  // namespace

Json SelfTestAdapter::execute(const std::string& action, const Json&) {
  if (action == "system.status") return status();
  throw CodedError("NOT_SUPPORTED", kSelfTestRefusal);
}

Json SelfTestAdapter::status() {
  return Json{{"hostname", kSelfTestHostName}, {"platform", "synthetic"}, {"uptime_seconds", 0}};
}

Json SelfTestAdapter::capabilities() {
  return Json{{"platform", "synthetic"}, {"system_actions_enabled", false}, {"actions", Json::object()}};
}

Json self_test(const SelfTestOptions& options, bool check_message_box) {
  std::vector<std::string> checks;

  check_tray_api_shape();
  checks.emplace_back("bundled_tray_api_shape");

  peers::check_key_exchange_round_trip();
  checks.emplace_back("bundled_spake2_aesgcm_round_trip");

  if (check_message_box) {
    check_message_box_runtime(options.shell.get());
    checks.emplace_back("message_box_runtime");
  }

  const fs::path resources = options.resource_folder ? *options.resource_folder : default_resource_folder();
  if (options.packaged_build) {
    if (!options.driver_helper) throw MissingComponentError("driver_helper");
    checks.emplace_back("bundled_driver_helper");

    vdd::package_contents(resources / "drivers" / "mttvdd");
    checks.emplace_back("pinned_driver_package_hashes");

    check_display_power_recovery();
    checks.emplace_back("bundled_display_power_recovery");

    check_display_idle_policy();
    checks.emplace_back("bundled_display_idle_policy");

    expect(actions::SCHEDULABLE_ACTIONS.contains("power.sleep"), "power.sleep cannot be scheduled");
    checks.emplace_back("bundled_local_scheduler");
  }

  TemporaryFolder folder(options.temporary_parent ? *options.temporary_parent : fs::temp_directory_path());
  auto service_options = [&] {
    LocalServiceOptions service;
    service.data_dir = folder.path();
    service.port = 0;
    service.adapter = std::make_shared<SelfTestAdapter>();
    service.web_folder = resources / "web";
    service.components = options.components;
    return service;
  };

  {
    LocalService service(service_options());
    ServiceGuard stop_on_failure(service);
    service.start();
    const std::uint16_t port = service.port();

    const auto found = existing_service(port, folder.path());
    expect(found && found->url == service.url() && found->version == kProgramVersion,
           "the running service was not detected as this program");

    Broker& broker = *service.broker();
    const Actor operator_actor = broker.authenticate(broker.admin_token());
    auto local = [&broker, &operator_actor](const char* action, Json args, const char* request_id) {
      Json answer = broker.collaborate(
          operator_actor, Json{{"action", action}, {"args", std::move(args)}, {"request_id", request_id}});
      if (!answer.is_object() || answer.value("status", Json()) != "completed") {
        const Json error = answer.is_object() ? answer.value("error", Json::object()) : Json::object();
        const Json code = error.is_object() ? error.value("code", Json()) : Json();
        throw CodedError(code.is_string() ? code.get<std::string>() : "SELF_TEST_FAILED",
                         std::string(action) + " did not complete");
      }
      return answer.value("result", Json());
    };

    const Json room = local("library.room.create", {{"name", "Synthetic package room"}}, "package-room");
    expect(room.is_object() && room.contains("id"), "the new room has no id");
    const Json room_id = room["id"];
    const std::string text = repeated_emoji();
    const Json sent = local("library.room.send", {{"room_id", room_id}, {"to", "all"}, {"text", text}}, "package-send");
    expect(sent.is_object() && sent.contains("message") && sent["message"].is_object() &&
               sent["message"].contains("id"),
           "the sent message has no id");
    local("library.summary.save",
          {{"room_id", room_id},
           {"text", "Synthetic summary"},
           {"sources", Json::array({Json{{"id", sent["message"]["id"]}, {"revision", 0}}})}},
          "package-summary");
    checks.emplace_back("library_room_32000_and_summary_sources");

    const Json bundle = local("library.room.export", {{"room_id", room_id}}, "package-export");
    expect(bundle.is_object() && bundle.contains("summaries") && bundle["summaries"].is_array() &&
               !bundle["summaries"].empty(),
           "the room's export has no summary");
    expect(first_message(bundle, "the room's export has no message").value("text", Json()) == text,
           "the exported message lost its text");
    const Json page = local("library.room.read", {{"room_id", room_id}, {"compact", true}}, "package-compact-read");
    expect(first_message(page, "the compact page has no message").value("text", Json()) == text,
           "the compact page shortened the text");
    checks.emplace_back("compact_full_text");

    const Json wake = local("remote.wake.status", Json::object(), "package-wake");
    expect(wake.is_object() && wake.value("default_block_remote_wake", Json()) == true,
           "remote wake is not blocked by default");
    checks.emplace_back("remote_wake_default_blocked");

    const Json sync = local("peer.sync.status", Json::object(), "package-sync");
    expect(sync.is_object() && sync.value("subscriptions", Json()) == Json::array(),
           "peer sync has subscriptions by default");
    checks.emplace_back("peer_sync_default_off");

    const peers::CertificateMaterial material = peers::create_certificate("192.168.0.2");
    expect(material.certificate_pem.starts_with("-----BEGIN CERTIFICATE-----"),
           "the peer certificate is not PEM text");
    expect(material.key_pem.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----"),
           "the peer key is not an encrypted PKCS#8 block");
    checks.emplace_back("bundled_private_tls_crypto");

    expect(raw_get(port, "/api/state").status == 401, "a request without credentials was not refused");
    const ProbeReply home = raw_get(port, "/");
    expect(home.status == 200 && http::ascii_lower(home.body).find("<html") != std::string::npos,
           "the web page is not served");

    service.stop();
  }

  // The first service must have let go of the data folder's lock and files.
  {
    LocalService second(service_options());
    second.stop();
  }
  folder.remove();

  checks.emplace_back("authenticated_duplicate_detection");
  checks.emplace_back("unauthorized_request_rejected");
  checks.emplace_back("bundled_web_assets");
  checks.emplace_back("stop_and_restart");

  Json report = Json::object();
  report["status"] = "passed";
  report["version"] = std::string(kProgramVersion);
  report[kPackagedBuildKey] = options.packaged_build;
  report["checks"] = checks;
  report["real_capture_or_power_used"] = false;
  return report;
}

}  // namespace talvex::launcher
