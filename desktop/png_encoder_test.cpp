#include "desktop/png_encoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "desktop/adapter_error.h"
#include "desktop/png_test_decoder.h"

namespace talvex::desktop {
namespace {

using testing::decode_png;
using testing::expected_raw_rows;

TEST(EncodeBgraPng, OnePixelInflatesToFilterByteAndRgb) {
  const std::vector<std::uint8_t> pixel = {0x10, 0x20, 0x30, 0xFF};  // blue, green, red, reserved
  const auto png = decode_png(encode_bgra_png(1, 1, pixel));
  EXPECT_EQ(png.raw, std::string("\x00\x30\x20\x10", 4));
}

TEST(EncodeBgraPng, HasExactlyHeaderOneDataChunkAndEnd) {
  std::vector<std::uint8_t> pixels(5 * 3 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  const auto png = decode_png(encode_bgra_png(5, 3, pixels));
  ASSERT_EQ(png.chunks.size(), 3u);
  EXPECT_EQ(png.chunks[0].type, "IHDR");
  EXPECT_EQ(png.chunks[0].data, std::string("\0\0\0\x05\0\0\0\x03\x08\x02\0\0\0", 13));
  EXPECT_EQ(png.chunks[1].type, "IDAT");
  EXPECT_EQ(png.chunks[2].type, "IEND");
  EXPECT_TRUE(png.chunks[2].data.empty());
  EXPECT_EQ(png.raw, expected_raw_rows(pixels, 5, 3));
}

TEST(EncodeBgraPng, StreamIsDeflateLevelThree) {
  // The zlib header's level bits: level 3 is "fast" (1), with the default 32 KiB window.
  std::vector<std::uint8_t> pixels(64 * 64 * 4, 0x80);
  const auto png = decode_png(encode_bgra_png(64, 64, pixels));
  const std::string& idat = png.chunks[1].data;
  ASSERT_GE(idat.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(idat[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>(idat[1]) >> 6, 1);
}

TEST(EncodeBgraPng, WideImageSpanningManyOutputBuffersRoundTrips) {
  // Noise does not compress, so the output passes through the encoder's buffer many times.
  const std::size_t w = 700, h = 300;
  std::vector<std::uint8_t> pixels(w * h * 4);
  std::uint32_t state = 12345;
  for (auto& b : pixels) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  const auto png = decode_png(encode_bgra_png(w, h, pixels));
  EXPECT_EQ(png.raw, expected_raw_rows(pixels, w, h));
}

TEST(EncodeBgraPng, EveryRowWidthConvertsExactly) {
  // Rows are converted several pixels at a time with the rest one by one; each width up to a
  // few blocks must come out exactly, the reserved byte dropped wherever it lies.
  for (std::size_t w = 1; w <= 21; ++w) {
    const std::size_t h = 3;
    std::vector<std::uint8_t> pixels(w * h * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const auto png = decode_png(encode_bgra_png(static_cast<std::int64_t>(w), h, pixels));
    EXPECT_EQ(png.raw, expected_raw_rows(pixels, w, h)) << w;
  }
}

TEST(EncodeBgraPng, RefusesSizesOutsideTheLimits) {
  struct Case {
    std::int64_t width, height;
  };
  for (const Case c : {Case{0, 1}, Case{1, 0}, Case{-1, 1}, Case{16385, 1}, Case{1, 16385},
                       Case{8001, 8000}}) {
    try {
      encode_bgra_png(c.width, c.height, {});
      ADD_FAILURE() << c.width << "x" << c.height << " was accepted";
    } catch (const AdapterError& e) {
      EXPECT_EQ(e.code(), "INVALID_ARGUMENT");
      EXPECT_EQ(e.message(), "Capture dimensions are invalid or exceed 64 million pixels.");
    }
  }
}

TEST(EncodeBgraPng, RefusesABufferOfTheWrongSize) {
  // The largest permitted dimensions pass the size check and fail only on the buffer.
  try {
    encode_bgra_png(16000, 4000, {});
    ADD_FAILURE() << "an empty buffer was accepted";
  } catch (const AdapterError& e) {
    EXPECT_EQ(e.message(), "Pixel buffer size does not match the capture dimensions.");
  }
  for (std::size_t size : {std::size_t{2 * 2 * 4 - 1}, std::size_t{2 * 2 * 4 + 1}, std::size_t{0}}) {
    std::vector<std::uint8_t> pixels(size);
    try {
      encode_bgra_png(2, 2, pixels);
      ADD_FAILURE() << size << " bytes were accepted";
    } catch (const AdapterError& e) {
      EXPECT_EQ(e.code(), "INVALID_ARGUMENT");
      EXPECT_EQ(e.message(), "Pixel buffer size does not match the capture dimensions.");
    }
  }
}

}  // namespace
}  // namespace talvex::desktop
