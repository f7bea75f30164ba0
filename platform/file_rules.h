// How files and folders the program makes differ between Windows and Linux: the line ending
// of text files and a private folder.
#pragma once

#include <filesystem>

namespace talvex::platform {

// The line ending of text written in text mode: CR LF on Windows, LF elsewhere.
const char* text_line_end();

// Creates `folder` (its parent must exist): owner-only (mode 0700) on Linux; on Windows it
// inherits its parent's access. True only when the call made a folder there.
bool create_private_folder(const std::filesystem::path& folder);

}  // namespace talvex::platform
