/*
 * Turns header name/value pairs and a text body into one complete plain-text mail message with
 * CRLF line ends. header_line checks each name and value, then picks one of three forms for the
 * value. A msg-id is kept whole. An address list is folded after commas by folded_addresses. Other
 * text stays as it is when it is short printable ASCII, and otherwise is cut by utf8_cut into
 * Base64 encoded words by encoded_words. Every physical line is then held to 998 octets, and
 * build_mail_message runs header_line over the caller's headers in order, adds fixed MIME headers
 * and a blank line, and has append_body write the body as line-ended Base64.
 */
#include "collaboration/mail/mail_message.h"

#include <algorithm>
#include <stdexcept>

#include "common/crypto.h"
#include "common/text.h"

namespace talvex::collaboration {
namespace {

// Target width of a folded header line; encoded_words and folded_addresses aim for it, but only
// kMaxOctets is enforced.
constexpr std::size_t kMaxLine = 76;
// The hard limit of a header line without its CRLF.
constexpr std::size_t kMaxOctets = 998;
// Longest allowed encoded word, its delimiters included.
constexpr std::size_t kMaxWord = 75;
// The two delimiters take 12 characters of each word, leaving at most 63 for Base64.
constexpr std::string_view kWordStart = "=?utf-8?b?";
constexpr std::string_view kWordEnd = "?=";
// Width of each Base64 body line, not counting its CRLF.
constexpr std::size_t kBodyLine = 76;

// Compares header names case-insensitively; only A-Z are folded, so any other byte must match
// exactly.
bool ascii_fold_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_address_header(std::string_view name) {
  for (std::string_view h : {"From", "To", "Cc", "Reply-To"}) {
    if (ascii_fold_equal(name, h)) return true;
  }
  return false;
}

// Printable ASCII only: space passes, but tab, DEL and every byte from 0x80 up fail.
bool plain_ascii(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return false;
  }
  return true;
}

// Length of the longest prefix of `text` of at most `limit` bytes that ends on a character
// boundary (at least one character, so that every word makes progress).
std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // Steps back while text[cut] is a continuation byte (10xxxxxx), so the cut lands before a lead
  // byte; for example, limit 39 on repeated 10-byte units of two Hangul syllables and a four-byte
  // emoji falls inside an emoji and returns 36.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Reached only when the limit is shorter than the first character; the cut then moves forward
  // past that whole character and exceeds the limit.
  if (cut == 0) {
    cut = 1;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  }
  return cut;
}

std::string encoded_words(std::size_t first_prefix, std::string_view value) {
  std::string out;
  std::size_t prefix = first_prefix;
  while (!value.empty()) {
    // The word's Base64 text must fit the line and the word limit.
    const std::size_t room = std::min(kMaxWord, kMaxLine - std::min(kMaxLine - 16, prefix)) -
                             kWordStart.size() - kWordEnd.size();
    // room is the Base64 budget. After "Subject: " (9 characters) it is min(75, 67) - 12 = 55, so
    // 55 / 4 * 3 = 39 raw bytes become 52 Base64 characters and a 73-character first line; later
    // words follow one space and take 45 bytes. Capping prefix at 60 keeps at least 3 bytes per
    // word.
    const std::size_t bytes = utf8_cut(value, room / 4 * 3);
    // Each further word opens a continuation line with a space; whitespace between adjacent
    // encoded words is ignored when they are decoded.
    if (!out.empty()) out += "\r\n ";
    out += kWordStart;
    out += base64_encode(value.substr(0, bytes));
    out += kWordEnd;
    value.remove_prefix(bytes);
    prefix = 1;
  }
  return out;
}

// Splits on every comma, trims spaces around each part and rejoins the parts with ", ", breaking
// before an address that would pass 76. The first address never moves, so one overlong address is
// left for the 998 check. With "To: " and 19-character addresses the line reaches 65 after three,
// so the fourth starts a new line.
std::string folded_addresses(std::size_t first_prefix, std::string_view value) {
  std::string out;
  std::size_t line = first_prefix;
  bool first = true;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!first) {
      out += ',';
      // line now counts the comma, and the +1 below reserves the space, so the check covers the
      // whole ", address".
      ++line;
      if (line + 1 + part.size() > kMaxLine) {
        // The space written next becomes the folding whitespace at the start of the new line.
        out += "\r\n";
        line = 0;
      }
      out += ' ';
      ++line;
    }
    out += part;
    line += part.size();
    first = false;
  }
  return out;
}

// Each CR, LF or CRLF becomes exactly one CRLF before encoding, so a CRLF in the input never turns
// into two line ends.
void append_body(std::string& out, std::string_view body) {
  std::string normalised;
  normalised.reserve(body.size() + body.size() / 32);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\r') {
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      normalised += "\r\n";
    } else if (c == '\n') {
      normalised += "\r\n";
    } else {
      normalised += c;
    }
  }
  // An empty body yields no lines at all, so the message ends with the blank separator line.
  const std::string encoded = base64_encode(normalised);
  out.reserve(out.size() + encoded.size() + encoded.size() / kBodyLine * 2 + 2);
  for (std::size_t at = 0; at < encoded.size(); at += kBodyLine) {
    // append copies at most 76 characters, so only the final line may be shorter.
    out.append(encoded, at, kBodyLine);
    out += "\r\n";
  }
}

}  // namespace

std::string message_id(std::string_view local_part) {
  std::string id = "<";
  id += local_part;
  id += '@';
  id += MESSAGE_ID_HOST;
  id += '>';
  return id;
}

std::string header_line(std::string_view name, std::string_view value) {
  if (name.empty()) throw std::invalid_argument("a mail header needs a name");
  // Names must be printable ASCII without space or colon; 0x20 and 0x7F are refused with the rest.
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ':') throw std::invalid_argument("mail header name is not valid");
  }
  if (!is_valid_utf8(value)) throw std::invalid_argument("mail header text is not UTF-8");
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass because UTF-8 was checked above; CR, LF, tab and NUL do not, so a
    // value cannot end its line early.
    if (u < 0x20 || u == 0x7F) throw std::invalid_argument("mail header text holds a control character");
  }
  std::string line(name);
  line += ": ";
  // Encoded words are not allowed in an address or a msg-id, so those go out as they are:
  // a msg-id on one line (it has no place to fold), addresses folded between each other.
  if (ascii_fold_equal(name, "Message-ID")) {
    if (!plain_ascii(value) || value.find(' ') != std::string_view::npos) {
      throw std::invalid_argument("a message id must be printable ASCII without spaces");
    }
    line += value;
  } else if (is_address_header(name)) {
    if (!plain_ascii(value)) throw std::invalid_argument("mail addresses must be printable ASCII");
    line += folded_addresses(line.size(), value);
  } else if (plain_ascii(value) && line.size() + value.size() <= kMaxLine + 2) {
    line += value;
  } else {
    line += encoded_words(line.size(), value);
  }
  // Checks every physical line, folds included, against 998 octets; a Message-ID of 986 x
  // characters gives 12 + 1007 = 1019 and is refused.
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(line.find("\r\n", start), line.size());
    if (end - start > kMaxOctets) throw std::invalid_argument("a mail header line is too long");
    if (end == line.size()) break;
    start = end + 2;
  }
  line += "\r\n";
  return line;
}

std::string build_mail_message(const std::vector<MailHeader>& headers, std::string_view body) {
  std::string out;
  for (const auto& h : headers) out += header_line(h.name, h.value);
  // The MIME headers follow the caller's, so a caller header with the same name is added, not
  // replaced.
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "\r\n";
  append_body(out, body);
  return out;
}

}  // namespace talvex::collaboration
