// Test-side PNG reader: checks the chunk layout and CRCs and inflates the image data.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvex::desktop::testing {

// decode_png has already checked the chunk's length and CRC, so only the type and payload are
// kept.
struct PngChunk {
  std::string type;
  std::string data;
};

// Chunks are kept in file order; width and height come from the IHDR payload.
struct DecodedPng {
  std::vector<PngChunk> chunks;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string raw;  // inflated IDAT: per row a filter byte and RGB triples
};

// Reads a big-endian value and does no bounds check; every caller checks the size before calling.
inline std::uint32_t read_be32(const std::string& s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// Throws std::runtime_error naming the first defect.
inline DecodedPng decode_png(const std::string& file) {
  // A file shorter than eight bytes compares unequal, so it also fails here.
  if (file.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) {
    throw std::runtime_error("bad signature");
  }
  DecodedPng png;
  std::size_t at = 8;
  std::string idat;
  while (at < file.size()) {
    // The 12 bytes are the length, type and CRC fields around the payload.
    if (at + 12 > file.size()) throw std::runtime_error("truncated chunk");
    const std::uint32_t length = read_be32(file, at);
    if (at + 12 + length > file.size()) throw std::runtime_error("chunk past end");
    PngChunk chunk{file.substr(at + 4, 4), file.substr(at + 8, length)};
    // The CRC covers the type and payload but not the length field.
    const std::string typed = file.substr(at + 4, 4 + length);
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(typed.data()),
                            static_cast<uInt>(typed.size()));
    if (read_be32(file, at + 8 + length) != static_cast<std::uint32_t>(crc)) {
      throw std::runtime_error("bad CRC in " + chunk.type);
    }
    // Every IDAT payload is appended in order, because one zlib stream may span several chunks.
    if (chunk.type == "IDAT") idat += chunk.data;
    png.chunks.push_back(std::move(chunk));
    at += 12 + length;
  }
  if (png.chunks.empty() || png.chunks[0].type != "IHDR" || png.chunks[0].data.size() != 13) {
    throw std::runtime_error("no IHDR first");
  }
  png.width = read_be32(png.chunks[0].data, 0);
  png.height = read_be32(png.chunks[0].data, 4);
  // Each row is a filter byte plus three bytes per pixel. For example, 5 by 3 gives 3 × (1 + 15) =
  // 48 bytes.
  uLongf size = static_cast<uLongf>(png.height) * (1 + 3 * static_cast<uLongf>(png.width));
  png.raw.resize(size + 1);  // one spare byte shows a stream that holds more than it should
  uLongf produced = static_cast<uLongf>(png.raw.size());
  const int rc = uncompress(reinterpret_cast<Bytef*>(png.raw.data()), &produced,
                            reinterpret_cast<const Bytef*>(idat.data()), static_cast<uLong>(idat.size()));
  // A stream longer than the buffer fails here. One extra byte still succeeds and leaves raw one
  // byte longer than the expected rows.
  if (rc != Z_OK) throw std::runtime_error("IDAT does not inflate: " + std::to_string(rc));
  png.raw.resize(produced);
  return png;
}

// The RGB rows of a top-down BGRA buffer, each behind a filter byte 0.
inline std::string expected_raw_rows(const std::vector<std::uint8_t>& bgra, std::size_t width,
                                     std::size_t height) {
  std::string raw;
  raw.reserve(height * (1 + 3 * width));
  for (std::size_t y = 0; y < height; ++y) {
    raw.push_back('\0');
    for (std::size_t x = 0; x < width; ++x) {
      // For example, the BGRA bytes 10 20 30 FF become the row 00 30 20 10.
      const std::uint8_t* p = &bgra[(y * width + x) * 4];
      raw.push_back(static_cast<char>(p[2]));
      raw.push_back(static_cast<char>(p[1]));
      raw.push_back(static_cast<char>(p[0]));
    }
  }
  return raw;
}

}  // namespace talvex::desktop::testing
