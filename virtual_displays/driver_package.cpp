/*
 * Implements the helpers that the controller and the elevated helper share. package_contents runs
 * reject_reparse on the folder and on each pinned file before reading, so a linked path is refused
 * ahead of any digest check. Each pinned file must then be a regular file no larger than
 * kMaxPackageFileBytes; it is read with the same cap and compared against its SHA-256 in
 * PACKAGE_HASHES. Device identity uses case-insensitive whole-string regexes and upper_ascii. The
 * folder lookups go through the DriverShell passed in.
 */
#include "virtual_displays/driver_package.h"

#include <functional>
#include <memory>
#include <regex>
#include <system_error>
#include <vector>

#include "common/crypto.h"
#include "common/files.h"

namespace talvex::vdd {
namespace {

constexpr const char* kUnsafePath = "연결된 폴더 경로에는 드라이버 파일을 쓰지 않습니다.";
constexpr const char* kPackageMissing = "드라이버 패키지 파일이 없거나 올바르지 않습니다.";
constexpr const char* kPackageUnreadable = "드라이버 패키지를 읽을 수 없습니다.";
constexpr const char* kPackageTampered = "동봉 드라이버 무결성 검증에 실패했습니다.";
constexpr std::uint32_t kWindowsPathBuffer = 32'768;

fs::path known_folder(platform::DriverShell& shell, const platform::KnownFolderId& id) {
  char16_t* raw = nullptr;
  // Flags and token are passed as 0; raw is wrapped right after the call, before the result is
  // checked.
  const std::int32_t result = shell.SHGetKnownFolderPath(id, 0, 0, &raw);
  // The text is the shell's to free, also when the call failed.
  std::unique_ptr<char16_t, std::function<void(char16_t*)>> text(
      raw, [&shell](char16_t* p) { shell.CoTaskMemFree(p); });
  // A nonzero result and a null text are treated alike. The unique_ptr still frees the text while
  // this throw unwinds.
  if (result != 0 || !text) throw VirtualDisplayError("WINDOWS_ERROR", "Windows 기본 폴더를 확인하지 못했습니다.");
  return fs::path(platform::utf16_to_utf8(std::u16string(text.get())));
}

}  // namespace

fs::path reject_reparse(const fs::path& path) {
  std::error_code ec;
  // fs::absolute does not resolve links, so each linked component stays visible to the walk below.
  fs::path absolute = fs::absolute(path, ec);
  if (ec) throw VirtualDisplayError("UNSAFE_PATH", kUnsafePath);
  // Walks from the full path up to the root, checking each component with symlink_status so that
  // no link is followed. A component that cannot be examined, such as a file not yet created, sets
  // ec and is passed over. The loop stops when parent_path returns the path itself.
  for (fs::path current = absolute;; current = current.parent_path()) {
    const fs::file_status status = fs::symlink_status(current, ec);
    if (!ec && fs::is_symlink(status)) throw VirtualDisplayError("UNSAFE_PATH", kUnsafePath);
    if (current == current.parent_path()) break;
  }
  return absolute;
}

std::map<std::string, std::string> package_contents(const fs::path& folder, bool include_template) {
  const fs::path root = reject_reparse(folder);
  std::map<std::string, std::string> contents;
  for (const PinnedFile& pinned : PACKAGE_HASHES) {
    if (!include_template && pinned.name == kSettingsTemplate) continue;
    // Each file is checked on its own as well as through the folder, so a link placed at the file
    // name is refused as UNSAFE_PATH.
    const fs::path file = reject_reparse(root / pinned.name);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    // symlink_status reports a link as not a regular file, and a directory fails this test too.
    if (ec || !fs::is_regular_file(status)) throw VirtualDisplayError("PACKAGE_INVALID", kPackageMissing);
    const std::uintmax_t size = fs::file_size(file, ec);
    // The size is checked before reading, so an oversized file is refused without being read.
    if (ec || size > kMaxPackageFileBytes) throw VirtualDisplayError("PACKAGE_INVALID", kPackageMissing);
    std::optional<std::string> bytes;
    try {
      bytes = read_file_capped(file, kMaxPackageFileBytes);
    } catch (const std::length_error&) {
      throw VirtualDisplayError("PACKAGE_INVALID", kPackageMissing);
    } catch (const std::exception&) {
      throw VirtualDisplayError("PACKAGE_INVALID", kPackageUnreadable);
    }
    if (!bytes) throw VirtualDisplayError("PACKAGE_INVALID", kPackageMissing);
    // The digest is compared as an exact string, so any changed byte gives the integrity message.
    if (sha256_hex(*bytes) != pinned.sha256) throw VirtualDisplayError("PACKAGE_INVALID", kPackageTampered);
    contents.emplace(std::string(pinned.name), std::move(*bytes));
  }
  return contents;
}

bool package_available(const fs::path& folder) {
  // A presence test only: is_regular_file follows links, and no size or digest is checked; an
  // error counts as absent.
  for (const PinnedFile& pinned : PACKAGE_HASHES) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / pinned.name, ec)) return false;
  }
  return true;
}

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool is_instance_id(const std::string& text) {
  // regex_match must cover the whole text, so a trailing space or an empty last segment fails.
  static const std::regex kInstanceForm(R"(ROOT\\(MTTVDD|DISPLAY)\\[A-Z0-9_&.\-]+)", std::regex::icase);
  return std::regex_match(text, kInstanceForm);
}

bool exact_device(const Json& device) {
  if (!device.is_object()) return false;
  auto id = device.find("instance_id");
  if (id == device.end() || !id->is_string() || !is_instance_id(id->get<std::string>())) {
    return false;
  }
  auto ids = device.find("hardware_ids");
  if (ids == device.end() || !ids->is_array()) return false;
  // Both sides are upper-cased, so "root\mttvdd" matches. Entries that are not strings are
  // skipped, and the first match returns true.
  const std::string wanted = upper_ascii(HARDWARE_ID);
  for (const Json& entry : *ids) {
    if (entry.is_string() && upper_ascii(entry.get<std::string>()) == wanted) return true;
  }
  return false;
}

bool is_gdi_source_name(const std::string& text) {
  // The raw pattern is two backslashes, a dot and a backslash, then DISPLAY and one or more
  // digits.
  static const std::regex kGdiName(R"(\\\\\.\\DISPLAY[0-9]+)", std::regex::icase);
  return std::regex_match(text, kGdiName);
}

fs::path windows_directory(platform::DriverShell& shell) {
  std::vector<char16_t> buffer(kWindowsPathBuffer);
  const std::uint32_t length = shell.GetWindowsDirectoryW(buffer.data(), kWindowsPathBuffer);
  // 0 means the call failed. A length at or above the buffer size means the path did not fit, so
  // the text is not trusted.
  if (length == 0 || length >= kWindowsPathBuffer) {
    throw VirtualDisplayError("WINDOWS_ERROR", "Windows 폴더를 확인하지 못했습니다.");
  }
  // Only the returned length is converted, not the whole 32,768-unit buffer.
  return fs::path(platform::utf16_to_utf8(std::u16string(buffer.data(), length)));
}

fs::path job_directory(platform::DriverShell& shell) {
  return known_folder(shell, platform::kFolderIdLocalAppData) / "Talvex" / "driver-jobs";
}

fs::path install_directory(platform::DriverShell& shell) {
  return known_folder(shell, platform::kFolderIdProgramFiles) / "Talvex" / "VirtualDisplayDriver";
}

}  // namespace talvex::vdd
