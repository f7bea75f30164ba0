// Command-line quoting for CreateProcessW, kept portable so it is tested on every machine.
#include "platform/process.h"

namespace talvex::platform {

std::string msvcrt_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    const std::string& arg = argv[i];
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes count only before a quote: double them there and escape the quote.
      if (c == '"') line.append(backslashes * 2 + 1, '\\');
      else line.append(backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    // Backslashes before the closing quote are doubled so it stays a quote.
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace talvex::platform
