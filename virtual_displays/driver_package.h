// What the controller and the elevated helper share: the error of this subsystem, the check
// of the carried driver package against its pinned digests, the refusal of linked paths, the
// identity test of the program's own virtual display device and the three Windows folders.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "platform/driver_shell.h"
#include "virtual_displays/package_hashes.h"

namespace talvex::vdd {

namespace fs = std::filesystem;

// code, message and, for a failed add-mode of the helper, details.
class VirtualDisplayError : public CodedError {
 public:
  VirtualDisplayError(std::string code, std::string message, Json details = nullptr)
      : CodedError(std::move(code), std::move(message), 400, std::move(details)) {}
};

inline constexpr const char* HARDWARE_ID = "Root\\MttVDD";
inline constexpr const char* RELEASE = "25.7.23";
inline constexpr const char* DISPLAY_GUID = "4d36e968-e325-11ce-bfc1-08002be10318";
inline constexpr std::uintmax_t kMaxPackageFileBytes = 16'777'216;

// The path made absolute (links not resolved); UNSAFE_PATH when it or any parent is a
// symbolic link (or, on Windows, a reparse point). Missing entries are skipped.
fs::path reject_reparse(const fs::path& path);

// The bytes of each pinned file by name, read from `folder` in table order (the settings
// template left out unless `include_template`); PACKAGE_INVALID or UNSAFE_PATH.
std::map<std::string, std::string> package_contents(const fs::path& folder, bool include_template = true);

// Whether all four pinned names exist as regular files in `folder` (the quick presence
// test; links are followed).
bool package_available(const fs::path& folder);

// A device record whose instance_id has the device instance form and whose hardware_ids
// list contains Root\MttVDD (letter case ignored; entries that are not texts skipped).
bool exact_device(const Json& device);

// Whether a text has the device instance form: ROOT\, MTTVDD or DISPLAY, \ and one or more of
// A-Z, 0-9, _ & . -, letter case ignored.
bool is_instance_id(const std::string& text);

// The text with ASCII letters upper-cased, as Windows compares device ids.
std::string upper_ascii(std::string text);

// Whether a text is a GDI source name: \\.\DISPLAY and decimal digits, case ignored.
bool is_gdi_source_name(const std::string& text);

// The Windows folder; the job folder (local application data\Talvex\driver-jobs); the
// install folder (program files\Talvex\VirtualDisplayDriver). WINDOWS_ERROR on a failed
// Windows call.
fs::path windows_directory(platform::DriverShell& shell);
fs::path job_directory(platform::DriverShell& shell);
fs::path install_directory(platform::DriverShell& shell);

}  // namespace talvex::vdd
