// A captured screen image as the adapter hands it to the broker: the PNG's Base64 text, one
// immutable copy that the image cache and the capture frame store share, and the SHA-256 of
// the PNG bytes, taken where the PNG was made so that nobody decodes the text again.
#pragma once

#include <memory>
#include <string>

namespace talvex {

struct CaptureImage {
  std::shared_ptr<const std::string> base64;
  std::string png_sha256;  // lower-case hexadecimal; empty when the maker did not supply it
};

}  // namespace talvex
