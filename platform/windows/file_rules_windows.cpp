/*
 * Supplies the Windows line ending and creates a folder, reporting failure if it already exists or
 * cannot be made.
 */
#include "platform/file_rules.h"

#include <system_error>

namespace talvex::platform {

const char* text_line_end() { return "\r\n"; }

bool create_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  return std::filesystem::create_directory(folder, error) && !error;
}

}  // namespace talvex::platform
