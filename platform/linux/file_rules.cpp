#include "platform/file_rules.h"

#include <sys/stat.h>

namespace talvex::platform {

const char* text_line_end() { return "\n"; }

bool create_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) return false;
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace talvex::platform
