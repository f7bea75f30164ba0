/*
 * Parses and writes HTTP/1.x heads strictly. RequestHeadReader is a byte-at-a-time state machine:
 * feed gathers bytes into line_, requires each line to end in CR LF, and passes every finished
 * line to finish_line. finish_line sends the first non-empty line to parse_request_line and later
 * lines to parse_header_line, until an empty line completes the head. Every refusal goes through
 * fail, which fixes the state and the HTTP error status. parse_response_head works on a whole
 * buffer instead, and write_response_head applies the same token and value-byte checks before
 * emitting fields.
 */
#include "common/http_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace talvex::http {

namespace {

// The token set for field names and methods: ASCII letters, digits and the listed punctuation,
// with no blanks, separators or bytes above 0x7F.
bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// Field values may hold visible ASCII, blanks and obs-text; no other control character.
bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// Removes only spaces and tabs from both ends; any CR or other control byte is left for the byte
// checks to refuse.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_token(std::string_view text) {
  // An empty string is never a token, so an empty method or header name fails.
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// Folds only A-Z, so bytes above 0x7F compare exactly; strings of different lengths return false
// at once.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

static std::size_t header_count(const std::vector<HeaderField>& headers, std::string_view name) {
  std::size_t n = 0;
  for (const auto& field : headers) {
    if (equals_ignore_case(field.name, name)) ++n;
  }
  return n;
}

static std::vector<std::string> header_values(const std::vector<HeaderField>& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& field : headers) {
    if (equals_ignore_case(field.name, name)) out.push_back(field.value);
  }
  return out;
}

// Returns the first occurrence only; callers that must refuse duplicates use count.
static std::optional<std::string> header_first(const std::vector<HeaderField>& headers, std::string_view name) {
  for (const auto& field : headers) {
    if (equals_ignore_case(field.name, name)) return field.value;
  }
  return std::nullopt;
}

std::size_t RequestHead::count(std::string_view name) const { return header_count(headers, name); }
std::vector<std::string> RequestHead::values(std::string_view name) const { return header_values(headers, name); }
std::optional<std::string> RequestHead::first(std::string_view name) const { return header_first(headers, name); }
std::size_t ResponseHead::count(std::string_view name) const { return header_count(headers, name); }
std::optional<std::string> ResponseHead::first(std::string_view name) const { return header_first(headers, name); }

ParsedResponseHead parse_response_head(std::string_view data, std::size_t max_bytes) {
  ParsedResponseHead parsed;
  // Searches only the first max_bytes bytes, so a terminator lying past the bound is never found.
  const std::size_t end = data.substr(0, max_bytes).find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // The head may still end within the bound; beyond it, it is refused.
    parsed.state = data.size() >= max_bytes ? ParsedResponseHead::State::kFailed : ParsedResponseHead::State::kNeedMore;
    return parsed;
  }
  // From here every early return reports kFailed with consumed 0 and an empty head.
  parsed.state = ParsedResponseHead::State::kFailed;
  const std::string_view head = data.substr(0, end);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.x SSS" and an optional reason.
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[7] < '0' ||
      status_line[7] > '9' || status_line[8] != ' ' || (status_line.size() > 12 && status_line[12] != ' ')) {
    return parsed;
  }
  // Positions 9 to 11 must be digits, so "HTTP/1.1 204" builds 2, 20, then 204; a 13th character
  // must be a space, which refuses "HTTP/1.1 2045".
  int status = 0;
  for (char c : status_line.substr(9, 3)) {
    if (c < '0' || c > '9') return parsed;
    status = status * 10 + (c - '0');
  }
  ResponseHead out;
  out.status = status;
  // With no CR LF inside the head, the status line is the whole head and there are no fields.
  std::string_view fields = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!fields.empty()) {
    const std::size_t next = fields.find("\r\n");
    const std::string_view line = fields.substr(0, next);
    fields = next == std::string_view::npos ? std::string_view() : fields.substr(next + 2);
    const std::size_t colon = line.find(':');
    // Names must be tokens, so a folded line starting with a blank, or a line without a colon,
    // fails the whole head.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return parsed;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // After trimming, any control byte other than tab, or DEL, refuses the head; bytes 128 and
    // above pass.
    if (std::any_of(value.begin(), value.end(), [](char c) {
          const auto byte = static_cast<unsigned char>(c);
          return (byte < 32 && c != '\t') || byte == 127;
        })) {
      return parsed;
    }
    out.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  parsed.state = ParsedResponseHead::State::kComplete;
  parsed.head = std::move(out);
  // Includes the four terminator bytes, so data.substr(consumed) starts at the body.
  parsed.consumed = end + 4;
  return parsed;
}

bool RequestHead::keep_alive() const {
  // Every comma-separated, trimmed option of every Connection field is checked, so "Keep-Alive,
  // Upgrade" sets keep. close wins whatever the order; HTTP/1.0 needs keep-alive, and every other
  // version keeps the connection.
  bool close = false;
  bool keep = false;
  for (const auto& value : values("Connection")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view option = trim_blanks(rest.substr(0, comma));
      if (equals_ignore_case(option, "close")) close = true;
      if (equals_ignore_case(option, "keep-alive")) keep = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (close) return false;
  if (version_major == 1 && version_minor == 0) return keep;
  return true;
}

RequestHeadReader::RequestHeadReader(HeadLimits limits) : limits_(limits) {}

void RequestHeadReader::fail(int status, std::string reason) {
  // Clearing line_ drops the partial line; feed's loop tests state_, so no byte after the failing
  // one is consumed.
  state_ = State::kFailed;
  error_.status = status;
  error_.reason = std::move(reason);
  line_.clear();
}

std::size_t RequestHeadReader::feed(std::string_view data) {
  std::size_t used = 0;
  // Working byte by byte makes a head fed in pieces end exactly where a whole one does; used
  // includes the byte that completed or failed the head, and no body byte is taken.
  while (used < data.size() && state_ == State::kNeedMore) {
    const unsigned char c = static_cast<unsigned char>(data[used++]);
    // A CR must be followed directly by LF, and the CR itself is never stored in line_.
    if (pending_cr_) {
      pending_cr_ = false;
      if (c != '\n') {
        fail(400, "Bad request syntax");
        break;
      }
      finish_line();
      continue;
    }
    if (c == '\r') {
      pending_cr_ = true;
      continue;
    }
    if (c == '\n') {
      // A line feed without its carriage return is refused rather than guessed at.
      fail(400, "Bad request syntax");
      break;
    }
    line_.push_back(static_cast<char>(c));
    // Limits are checked as each byte is appended, so a long line fails at once: with
    // max_request_line 64, the 65th byte gives 414 without waiting for the line end.
    if (!have_request_line_) {
      // Set only by a stored byte, so leading empty lines (only CR LF) leave started_ false.
      started_ = true;
      if (line_.size() > limits_.max_request_line) fail(414, "Request-URI Too Long");
    } else if (line_.size() > limits_.max_header_line) {
      fail(431, "Line too long");
    }
  }
  return used;
}

void RequestHeadReader::finish_line() {
  std::string line;
  // swap hands over the finished line and leaves line_ empty for the next one.
  line.swap(line_);
  if (!have_request_line_) {
    if (line.empty()) {
      // Empty lines before a request line are tolerated (some clients send one after a
      // body), but only within the request-line budget.
      skipped_ += 2;
      // Each empty line counts 2 bytes for its CR LF; with max_request_line 64, 32 empty lines
      // total 64 and pass, while the 33rd reaches 66 and fails.
      if (skipped_ > limits_.max_request_line) fail(400, "Bad request syntax");
      return;
    }
    parse_request_line(line);
    // parse_request_line reports failure only through fail, so a state still kNeedMore means the
    // line was accepted.
    if (state_ == State::kNeedMore) have_request_line_ = true;
    return;
  }
  // The empty line after the fields ends the head; feed then stops, leaving any later bytes
  // unconsumed.
  if (line.empty()) {
    state_ = State::kComplete;
    return;
  }
  parse_header_line(line);
}

void RequestHeadReader::parse_request_line(std::string_view line) {
  // Exactly two single spaces are required: a third space is refused, and two adjacent spaces
  // leave an empty target, which is refused below.
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return fail(400, "Bad request syntax");
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return fail(400, "Bad request syntax");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) return fail(400, "Bad request syntax");
  // Target bytes must be visible: space, control bytes and DEL are refused, while bytes above 0x7F
  // pass.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7F) return fail(400, "Bad request syntax");
  }
  // The version must be exactly "HTTP/d.d": "HTTP/1.1" gives major 1 and minor 1, "HTTP/2.0"
  // parses but fails with 505, and "HTTP/10.0" fails the length check with 400.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return fail(400, "Bad request version");
  }
  head_.version_major = version[5] - '0';
  head_.version_minor = version[7] - '0';
  if (head_.version_major != 1) return fail(505, "Invalid HTTP version");
  // Method and target are stored only after every check has passed.
  head_.method = std::string(method);
  head_.target = std::string(target);
}

void RequestHeadReader::parse_header_line(std::string_view line) {
  // line is never empty here, because finish_line handles empty lines first.
  if (is_blank(static_cast<unsigned char>(line.front()))) {
    // Folded continuation lines are obsolete and a known smuggling vector.
    return fail(400, "Bad request syntax");
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail(400, "Bad header line");
  std::string_view name = line.substr(0, colon);
  if (!is_token(name)) return fail(400, "Bad header line");
  // Blanks around the value are trimmed; blanks inside it are kept.
  std::string_view value = trim_blanks(line.substr(colon + 1));
  for (unsigned char c : value) {
    if (!is_value_byte(c)) return fail(400, "Bad header line");
  }
  // The count is checked before appending, so at most max_headers fields are kept, and max_headers
  // 0 refuses any header line.
  if (head_.headers.size() >= limits_.max_headers) return fail(431, "Too many headers");
  head_.headers.push_back(HeaderField{std::string(name), std::string(value)});
}

ParsedHead parse_request_head(std::string_view data, HeadLimits limits) {
  // One reader runs over the whole buffer. The head is moved out only on kComplete and the error
  // copied only on kFailed; on kNeedMore, consumed equals data.size().
  RequestHeadReader reader(limits);
  ParsedHead out;
  out.consumed = reader.feed(data);
  out.state = reader.state();
  if (out.state == RequestHeadReader::State::kComplete) out.head = reader.take_head();
  if (out.state == RequestHeadReader::State::kFailed) out.error = reader.error();
  return out;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "Unknown";
  }
}

std::string http_date(double epoch_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds toward minus infinity, so -0.5 becomes the second before the epoch rather than 0.
  const std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
  std::tm tm{};
  // gmtime_r fails for a time it cannot represent, and that failure becomes invalid_argument.
  if (gmtime_r(&t, &tm) == nullptr) throw std::invalid_argument("time out of range");
  char buffer[64];
  // gmtime_r yields tm_wday in 0-6 and tm_mon in 0-11, which index the two tables.
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buffer;
}

std::string write_response_head(int status, const std::vector<HeaderField>& headers) {
  // Three-digit statuses only; a status missing from reason_phrase is written with "Unknown".
  if (status < 100 || status > 999) throw std::invalid_argument("invalid HTTP status");
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason_phrase(status);
  out += "\r\n";
  for (const auto& field : headers) {
    // Names must be tokens and values free of CR, LF and other controls except tab, so no field
    // can start a new line; a bad field throws before anything is returned.
    if (!is_token(field.name)) throw std::invalid_argument("invalid header name");
    for (unsigned char c : field.value) {
      if (!is_value_byte(c)) throw std::invalid_argument("invalid header value");
    }
    out += field.name;
    out += ": ";
    out += field.value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace talvex::http
