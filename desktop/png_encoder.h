// PNG files of captured screens: truecolour, no alpha, no row filter, one IDAT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace talvex::desktop {

inline constexpr std::int64_t kMaxCaptureSide = 16384;
inline constexpr std::int64_t kMaxCapturePixels = 64'000'000;

// Encodes top-down pixels of four bytes each (blue, green, red, reserved) as a PNG file.
// Throws AdapterError INVALID_ARGUMENT for sizes outside the capture limits or a buffer that
// does not hold exactly width * height * 4 bytes.
std::string encode_bgra_png(std::int64_t width, std::int64_t height,
                            std::span<const std::uint8_t> pixels);

}  // namespace talvex::desktop
