// A small, strict HTTP/1.1 codec: the request head (request line and header fields) and the
// response head. It never reads, de-chunks or discards a body: the caller decides, after its
// own checks, whether and how many body bytes to read. Every header occurrence is kept in
// order, so callers can refuse repeated Host, Content-Length or Transfer-Encoding fields.
// Transport-agnostic: bytes are fed in whatever pieces the socket (or TLS stream) returns.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::http {

struct HeaderField {
  std::string name;   // as received
  std::string value;  // leading and trailing blanks removed
};

struct RequestHead {
  std::string method;
  std::string target;
  int version_major = 1;
  int version_minor = 1;
  std::vector<HeaderField> headers;

  // Header names compare without regard to ASCII case.
  std::size_t count(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  std::optional<std::string> first(std::string_view name) const;
  // HTTP/1.1 keeps the connection unless a Connection field says "close"; HTTP/1.0 only
  // when one says "keep-alive".
  bool keep_alive() const;
};

struct HeadLimits {
  std::size_t max_request_line = 65536;  // bytes, without the line end
  std::size_t max_header_line = 65536;   // bytes, without the line end
  std::size_t max_headers = 100;
};

// A refused head, answered by the HTTP layer itself (400, 414, 431 or 505).
struct HeadError {
  int status = 400;
  std::string reason;  // short English text, safe to send
};

class RequestHeadReader {
 public:
  enum class State { kNeedMore, kComplete, kFailed };

  explicit RequestHeadReader(HeadLimits limits = {});

  // Consumes bytes until the head ends or fails. Returns the number of bytes of `data`
  // that belong to the head; the rest (when kComplete) are the start of the body or of the
  // next request. Feeding after kComplete or kFailed consumes nothing.
  std::size_t feed(std::string_view data);

  State state() const { return state_; }
  // True once any byte of the head (other than skipped empty lines) has arrived.
  bool started() const { return started_; }
  const RequestHead& head() const { return head_; }
  RequestHead take_head() { return std::move(head_); }
  const HeadError& error() const { return error_; }

 private:
  void fail(int status, std::string reason);
  void finish_line();
  void parse_request_line(std::string_view line);
  void parse_header_line(std::string_view line);

  HeadLimits limits_;
  State state_ = State::kNeedMore;
  bool started_ = false;
  bool have_request_line_ = false;
  bool pending_cr_ = false;
  std::size_t skipped_ = 0;
  std::string line_;
  RequestHead head_;
  HeadError error_;
};

// Convenience for whole buffers: the head and the count of bytes it used, or the error.
struct ParsedHead {
  RequestHeadReader::State state = RequestHeadReader::State::kNeedMore;
  RequestHead head;
  std::size_t consumed = 0;
  HeadError error;
};
ParsedHead parse_request_head(std::string_view data, HeadLimits limits = {});

// A response head as a client reads it: the status and every header occurrence in order.
struct ResponseHead {
  int status = 0;
  std::vector<HeaderField> headers;
  std::size_t count(std::string_view name) const;
  std::optional<std::string> first(std::string_view name) const;
};

// Parses the response head at the start of `data`, which must end within `max_bytes`
// (kNeedMore while it may still do so, kFailed past the bound or for a malformed head).
struct ParsedResponseHead {
  enum class State { kNeedMore, kComplete, kFailed };
  State state = State::kNeedMore;
  ResponseHead head;
  std::size_t consumed = 0;  // bytes of the head, the blank line included
};
ParsedResponseHead parse_response_head(std::string_view data, std::size_t max_bytes = 65536);

// The standard reason phrase of a status ("Unknown" when the status has none here).
std::string_view reason_phrase(int status);

// IMF-fixdate of epoch seconds: "Tue, 15 Dec 2026 06:47:09 GMT".
std::string http_date(double epoch_seconds);

// "HTTP/1.1 <status> <reason>\r\n", the fields in the given order, and the empty line.
// Throws std::invalid_argument for a field name that is not a token or a value holding a
// control character, so no caller can split a response.
std::string write_response_head(int status, const std::vector<HeaderField>& headers);

bool is_token(std::string_view text);
bool equals_ignore_case(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

}  // namespace talvex::http
