// The GUID as Windows lays it out, shared by every seam that passes one (power settings,
// device classes, known folders), with its text form.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace talvex::platform {

struct Guid {  // GUID, in Windows' layout (Data1 to Data3 little-endian on x86)
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};
};

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case) to the Windows layout; nullopt when the
// text is not of that form.
inline std::optional<Guid> guid_from_text(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  int nibbles[32];
  int n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (c >= '0' && c <= '9') nibbles[n++] = c - '0';
    else if (c >= 'a' && c <= 'f') nibbles[n++] = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') nibbles[n++] = c - 'A' + 10;
    else return std::nullopt;
  }
  auto field = [&](int from, int count) {
    std::uint64_t v = 0;
    for (int k = 0; k < count; ++k) v = (v << 4) | static_cast<std::uint64_t>(nibbles[from + k]);
    return v;
  };
  Guid g;
  g.Data1 = static_cast<std::uint32_t>(field(0, 8));
  g.Data2 = static_cast<std::uint16_t>(field(8, 4));
  g.Data3 = static_cast<std::uint16_t>(field(12, 4));
  for (int k = 0; k < 8; ++k) g.Data4[k] = static_cast<std::uint8_t>(field(16 + 2 * k, 2));
  return g;
}

// The lower-case hyphenated text of a GUID.
inline std::string guid_to_text(const Guid& g) {
  char out[37];
  std::snprintf(out, sizeof out, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return out;
}

inline bool operator==(const Guid& a, const Guid& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

}  // namespace talvex::platform
