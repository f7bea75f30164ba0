// libFuzzer target for the request-head reader and the response-head parser: arbitrary bytes, fed whole and in pieces whose
// sizes come from the input itself, must give the same outcome and never read past the head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/http_codec.h"

using talvex::http::HeadLimits;
using talvex::http::RequestHeadReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Small limits so the fuzzer reaches every limit branch quickly.
  HeadLimits limits;
  limits.max_request_line = 64 + data[0] % 64;
  limits.max_header_line = 32 + data[0] % 32;
  limits.max_headers = data[0] % 8;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  RequestHeadReader whole(limits);
  const std::size_t whole_used = whole.feed(text);
  if (whole_used > text.size()) std::abort();

  RequestHeadReader pieces(limits);
  std::size_t offset = 0;
  std::size_t step = 1 + data[0] % 7;
  while (offset < text.size() && pieces.state() == RequestHeadReader::State::kNeedMore) {
    const std::size_t n = step < text.size() - offset ? step : text.size() - offset;
    const std::size_t used = pieces.feed(text.substr(offset, n));
    if (used > n) std::abort();
    offset += used;
    step = step % 13 + 1;
  }
  if (pieces.state() != whole.state() || offset != whole_used) std::abort();
  if (whole.state() == RequestHeadReader::State::kComplete) {
    const auto& a = whole.head();
    const auto& b = pieces.head();
    if (a.method != b.method || a.target != b.target || a.headers.size() != b.headers.size() ||
        a.headers.size() > limits.max_headers) {
      std::abort();
    }
    for (const auto& field : a.headers) {
      if (field.name.size() > limits.max_header_line) std::abort();
    }
    (void)a.keep_alive();
  }
  if (whole.state() == RequestHeadReader::State::kFailed) {
    if (whole.error().status != pieces.error().status) std::abort();
  }
  // The response head: never past the data or the bound, and a complete head stays the
  // same head when more bytes follow it.
  const std::size_t bound = 16 + data[0] % 240;
  const auto response = talvex::http::parse_response_head(text, bound);
  if (response.consumed > text.size() || response.consumed > bound) std::abort();
  if (response.state == talvex::http::ParsedResponseHead::State::kComplete) {
    const std::string longer = std::string(text) + "\r\nX: y";
    const auto again = talvex::http::parse_response_head(longer, bound);
    if (again.state != response.state || again.consumed != response.consumed ||
        again.head.status != response.head.status || again.head.headers.size() != response.head.headers.size()) {
      std::abort();
    }
  }
  return 0;
}
