// The plain-text mail message both mails send: the caller's headers in the caller's order,
// the MIME headers of one text/plain UTF-8 part, and the body in Base64, with CRLF line ends
// throughout (the same bytes go over SMTP and into the preview file).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvex::collaboration {

// The host part of every Message-ID.
inline constexpr std::string_view MESSAGE_ID_HOST = "talvex.localdomain";

struct MailHeader {
  std::string name;
  std::string value;
};

// "<" + local_part + "@" + MESSAGE_ID_HOST + ">".
std::string message_id(std::string_view local_part);

// One header line. Addresses and the message id are never encoded: Message-ID stays on one
// line, an address header (From, To, Cc, Reply-To) is folded between its comma-separated
// addresses; both must be printable ASCII, and no line may pass 998 octets. Any other header with non-ASCII text, or too long for one
// line, becomes RFC 2047 Base64 encoded words of at most 75 characters, split on character
// boundaries. Throws std::invalid_argument for a name that is not a header name, or a value
// holding a control character (CR, LF), invalid UTF-8, or what the rules above refuse.
std::string header_line(std::string_view name, std::string_view value);

// The whole message. Body line ends (CRLF, CR or LF) become CRLF before encoding.
std::string build_mail_message(const std::vector<MailHeader>& headers, std::string_view body);

}  // namespace talvex::collaboration
