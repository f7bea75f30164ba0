// What a test does where it cannot make the network namespaces it needs. Run as an ordinary
// user it is skipped (exit 77, which CTest counts as skipped) with the reason on standard
// error. The test command sets TALVEX_REQUIRE_NAMESPACES=1 when it runs as root: there the
// namespaces can be made, so not making them is a failure, never a quiet skip.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace talvex {

inline constexpr int kTestSkipped = 77;

inline int namespaces_unavailable(const char* why) {
  const char* required = std::getenv("TALVEX_REQUIRE_NAMESPACES");
  if (required != nullptr && std::strcmp(required, "1") == 0) {
    std::fprintf(stderr, "failed: network namespaces are required here but %s\n", why);
    return 1;
  }
  std::fprintf(stderr, "skipped: %s\n", why);
  return kTestSkipped;
}

}  // namespace talvex
