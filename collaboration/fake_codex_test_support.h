// Tests only: tools/fake-codex as the outside tool `codex` of the agent runner.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace talvex {

// Links tools/fake-codex as `codex` in `folder`/bin, puts that folder first on PATH and has the
// tool log each run (argv, cwd, stdin, pid) as one JSON line in `folder`/codex.log.
inline void use_fake_codex(const std::filesystem::path& folder) {
  const std::filesystem::path bin = folder / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(std::filesystem::path(TALVEX_SOURCE_DIR) / "tools" / "fake-codex", bin / "codex");
  const char* path = ::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("FAKE_CODEX_LOG", (folder / "codex.log").c_str(), 1);
}

}  // namespace talvex
