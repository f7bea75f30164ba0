// The pieces of the running-instance checks that the launcher and the direct server entry
// share: the stored token file's readable prefix and one plain HTTP/1.1 client connection to
// 127.0.0.1 with a time-out per network step, capped reply heads and capped bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_codec.h"

namespace talvex::launcher {

// The first `characters` code points of the file as UTF-8, or nothing when the file cannot be
// read or those code points are not valid UTF-8.
std::optional<std::string> read_text_prefix(const std::filesystem::path& path, std::size_t characters);

// The media type of a Content-Type value: before any ';', blanks around removed, case kept.
std::string media_type(std::string_view content_type);

struct ProbeReply {
  int status = 0;
  std::vector<http::HeaderField> headers;
  std::string body;
  bool over_limit = false;  // the body exceeded the read limit
  bool close = false;       // the server will not take another request

  // The first field of that name.
  std::optional<std::string> header(std::string_view name) const;
};

struct ProbeRequest {
  std::string_view path;
  std::string extra_headers;  // whole header lines, sent before Accept
  // At most body_limit + 1 body bytes are read; more marks the reply over_limit.
  std::size_t body_limit = 0;
  bool connection_close = false;  // asks the server to close after its answer
  // Identity framing only: any transfer coding, disagreeing lengths or a declared length over
  // the limit fail the request instead of being read.
  bool identity_only = false;
};

class ProbeConnection {
 public:
  // Each network step (connect, every send and receive) gets the whole time-out.
  explicit ProbeConnection(double timeout_seconds);
  ~ProbeConnection();
  ProbeConnection(const ProbeConnection&) = delete;
  ProbeConnection& operator=(const ProbeConnection&) = delete;

  bool open(std::uint16_t port);

  // One GET and its reply; nothing on any transport or protocol failure.
  std::optional<ProbeReply> get(std::uint16_t port, const ProbeRequest& request);

 private:
  int wait(short events);
  bool send_all(std::string_view data);
  bool fill();
  bool read_exactly(std::size_t count, std::string& out);
  bool read_line(std::string& line);
  bool read_chunked(ProbeReply& reply, std::size_t body_limit);
  static bool parse_head(std::string_view head, ProbeReply& reply);

  int timeout_ms_;
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace talvex::launcher
