#include "desktop/png_encoder.h"

#include <zlib.h>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "desktop/adapter_error.h"

namespace talvex::desktop {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void set_u32(std::string& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<char>(v >> 24);
  out[at + 1] = static_cast<char>(v >> 16);
  out[at + 2] = static_cast<char>(v >> 8);
  out[at + 3] = static_cast<char>(v);
}

// CRC-32 of type and data, appended after them.
void finish_chunk(std::string& out, std::size_t type_at) {
  const std::size_t length = out.size() - type_at - 4;
  set_u32(out, type_at - 4, static_cast<std::uint32_t>(length));
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(out.data() + type_at), out.size() - type_at);
  put_u32(out, static_cast<std::uint32_t>(crc));
}

std::size_t begin_chunk(std::string& out, const char* type) {
  put_u32(out, 0);  // length, set by finish_chunk
  const std::size_t type_at = out.size();
  out.append(type, 4);
  return type_at;
}

// A pixel loaded as blue, green, red, reserved, answered so that storing it writes red,
// green, blue (and a zero byte), whatever the machine's byte order.
std::uint32_t bgrx_to_rgb(std::uint32_t bgrx) {
  if constexpr (std::endian::native == std::endian::little) {
    return __builtin_bswap32(bgrx) >> 8;
  } else {
    return __builtin_bswap32(bgrx) << 8;
  }
}

// One row of `width` pixels to red, green, blue. `rgb` has room for four bytes more than
// the row needs: every store is wider than what it keeps, the next one overwriting the rest.
void convert_row_scalar(const std::uint8_t* bgrx, std::size_t width, std::uint8_t* rgb) {
  for (std::size_t x = 0; x < width; ++x, bgrx += 4, rgb += 3) {
    std::uint32_t pixel;
    std::memcpy(&pixel, bgrx, 4);
    const std::uint32_t out = bgrx_to_rgb(pixel);
    std::memcpy(rgb, &out, 4);
  }
}

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
// Four pixels per byte shuffle; most of a capture's cost beside deflate is this loop.
__attribute__((target("ssse3"))) void convert_row_ssse3(const std::uint8_t* bgrx,
                                                       std::size_t width, std::uint8_t* rgb) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t x = 0;
  for (; x + 4 <= width; x += 4, bgrx += 16, rgb += 12) {
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgrx));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb), _mm_shuffle_epi8(pixels, order));
  }
  convert_row_scalar(bgrx, width - x, rgb);
}

using RowConverter = void (*)(const std::uint8_t*, std::size_t, std::uint8_t*);
RowConverter row_converter() {
  static const RowConverter chosen =
      __builtin_cpu_supports("ssse3") ? convert_row_ssse3 : convert_row_scalar;
  return chosen;
}
#else
using RowConverter = void (*)(const std::uint8_t*, std::size_t, std::uint8_t*);
RowConverter row_converter() { return convert_row_scalar; }
#endif

class Deflater {
 public:
  Deflater() {
    if (deflateInit(&stream_, 3) != Z_OK) throw std::runtime_error("deflateInit failed");
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() { deflateEnd(&stream_); }

  // Compresses `size` bytes, appending the output to `out`.
  void feed(const std::uint8_t* data, std::size_t size, int flush, std::string& out) {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    for (;;) {
      stream_.next_out = buffer_.data();
      stream_.avail_out = static_cast<uInt>(buffer_.size());
      const int rc = deflate(&stream_, flush);
      out.append(reinterpret_cast<const char*>(buffer_.data()), buffer_.size() - stream_.avail_out);
      if (rc == Z_STREAM_END) return;
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
      if (flush == Z_NO_FLUSH && stream_.avail_in == 0 && stream_.avail_out != 0) return;
    }
  }

 private:
  z_stream stream_{};
  std::array<Bytef, 128 * 1024> buffer_{};
};

}  // namespace

std::string encode_bgra_png(std::int64_t width, std::int64_t height,
                            std::span<const std::uint8_t> pixels) {
  if (width < 1 || width > kMaxCaptureSide || height < 1 || height > kMaxCaptureSide ||
      width * height > kMaxCapturePixels) {
    throw AdapterError("INVALID_ARGUMENT",
                       "Capture dimensions are invalid or exceed 64 million pixels.");
  }
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  if (pixels.size() != w * h * 4) {
    throw AdapterError("INVALID_ARGUMENT",
                       "Pixel buffer size does not match the capture dimensions.");
  }

  std::string out;
  // Screens compress well; start with a quarter of the raw size and grow when needed.
  out.reserve(64 * 1024 + (w * 3 + 1) * h / 4);
  out.append("\x89PNG\r\n\x1a\n", 8);

  std::size_t type_at = begin_chunk(out, "IHDR");
  put_u32(out, static_cast<std::uint32_t>(width));
  put_u32(out, static_cast<std::uint32_t>(height));
  out.push_back(8);  // bit depth
  out.push_back(2);  // truecolour
  out.push_back(0);  // deflate
  out.push_back(0);  // adaptive filtering, every row with filter 0
  out.push_back(0);  // no interlace
  finish_chunk(out, type_at);

  type_at = begin_chunk(out, "IDAT");
  {
    auto deflater = std::make_unique<Deflater>();
    const std::size_t row_size = 1 + w * 3;
    std::vector<std::uint8_t> row(row_size + 4);  // the converter's slack
    row[0] = 0;  // no filter
    const RowConverter convert = row_converter();
    const std::uint8_t* src = pixels.data();
    for (std::size_t y = 0; y < h; ++y, src += w * 4) {
      convert(src, w, row.data() + 1);
      // The next row is asked for now, so memory fetches it while deflate works on this one.
      if (y + 1 < h) {
        for (std::size_t at = 0; at < w * 4; at += 64) __builtin_prefetch(src + w * 4 + at);
      }
      deflater->feed(row.data(), row_size, Z_NO_FLUSH, out);
    }
    deflater->feed(nullptr, 0, Z_FINISH, out);
  }
  finish_chunk(out, type_at);

  type_at = begin_chunk(out, "IEND");
  finish_chunk(out, type_at);
  return out;
}

}  // namespace talvex::desktop
