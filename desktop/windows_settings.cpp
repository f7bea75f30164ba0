/*
 * Opens one of two fixed Windows Settings pages by handing its ms-settings URI to a settings
 * shell. It reports only that the request was passed on, never that a setting was read or changed.
 * The shell is either injected or opened on the first call under the mutex.
 */
#include "desktop/windows_settings.h"

#include "platform/display.h"

namespace talvex::desktop {

const std::map<std::string, std::string>& windows_settings_pages() {
  static const std::map<std::string, std::string> pages = {{"power", "ms-settings:powersleep"},
                                                           {"signin", "ms-settings:signinoptions"}};
  return pages;
}

// An injected shell marks the component as loaded, so open_page never replaces it; a null shell
// leaves opening to the first call.
WindowsSettings::WindowsSettings(std::shared_ptr<platform::SettingsShell> shell)
    : loaded_(shell != nullptr), shell_(std::move(shell)) {}

Json WindowsSettings::open_page(const Json& data) {
  const auto& pages = windows_settings_pages();
  // Exactly one member, "page", naming a known key: {"page":"power","x":1} is refused like an
  // unknown page.
  const bool valid = data.is_object() && data.size() == 1 && data.contains("page") && data.at("page").is_string() &&
                     pages.count(data.at("page").get<std::string>()) == 1;
  if (!valid) {
    throw WindowsSettingsError("invalid_argument", "page must be power or signin, with no additional arguments.", 400);
  }
  const std::string page = data.at("page");
  std::shared_ptr<platform::SettingsShell> shell;
  {
    std::lock_guard guard(mutex_);
    // Only the first call tries to open the machine's shell; a null result stays cached, so every
    // later call also ends in the 501 below.
    if (!loaded_) {
      shell_ = platform::open_settings_shell();
      loaded_ = true;
    }
    shell = shell_;
  }
  if (!shell) {
    throw WindowsSettingsError("WINDOWS_SETTINGS_UNSUPPORTED",
                               "Windows 설정 바로가기는 Windows에서만 사용할 수 있습니다.", 501);
  }
  platform::ShellExecuteInfo info;
  info.fMask = platform::kSeeMaskNoAsync | platform::kSeeMaskFlagNoUi;
  info.lpVerb = u"open";
  info.lpFile = platform::utf8_to_utf16(pages.at(page));
  info.nShow = platform::kSwShowNormal;
  bool ok = false;
  try {
    // A throwing shell counts as a failed dispatch; an hInstApp above 32 is ShellExecuteEx's
    // success range.
    ok = shell->ShellExecuteExW(&info) && info.hInstApp > 32;
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    throw WindowsSettingsError("WINDOWS_SETTINGS_OPEN_FAILED",
                               "Windows 설정 열기 요청을 전달하지 못했습니다. Windows 설정에서 직접 확인하세요.", 503);
  }
  return Json{{"page", page}, {"dispatched", true}, {"state_verified", false}, {"settings_changed", false}};
}

}  // namespace talvex::desktop
