/*
 * Turns one request head, already read by the connection's head reader, into one reply on a
 * borrowed socket. serve checks the reader's state and the method; answer wraps dispatch so a
 * thrown BrokerError, or any other failure, becomes a JSON error reply. dispatch checks Host,
 * Origin, Sec-Fetch-Site and the target, then sends GETs to the broker or to static pages, and
 * POSTs, once their body is read and parsed, to BrokerApi. Bytes received past the current request
 * stay in pending and go back through take_pending, so ConnectionHub can feed them to the next
 * head reader.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/errors.h"
#include "common/http_codec.h"
#include "common/text.h"
#include "service/http/server.h"

namespace talvex {

namespace fs = std::filesystem;
using http::HeaderField;
using http::RequestHead;

namespace {

constexpr const char* kBadUrl = "Use a local path without URL credentials or query parameters.";
constexpr const char* kNotFound = "API endpoint not found.";
constexpr const char* kFileNotFound = "File not found.";

constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// The connection ended (closed, reset or timed out): nothing more is sent.
struct ConnectionGone {};

// One answer before it is written. close set means Outcome::kFinal: ConnectionHub then shuts the
// write side and drains the client, so an unread body can never be taken for the next request
// head.
struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  bool close = false;
};

// Every refusal leaves through here as a BrokerError, which answer turns into a JSON error reply
// that always closes the connection.
[[noreturn]] void refuse(int status, const char* code, const char* message) {
  throw BrokerError(code, message, status);
}

// Splits a request target the way a URL splitter does and keeps only its path; a scheme, a
// network location, a query or a fragment refuses the target. An empty query or fragment
// ("/x?" or "/x#") is no query.
std::string target_path(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    const unsigned char first = static_cast<unsigned char>(url[0]);
    bool scheme = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
    for (std::size_t i = 0; scheme && i < colon; ++i) {
      const unsigned char c = static_cast<unsigned char>(url[i]);
      scheme = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.';
    }
    if (scheme) refuse(400, "invalid_url", kBadUrl);
  }
  // A "//" start names a network location: "//host/x" is refused, but "///x" has an empty one and
  // becomes "/x".
  if (url.substr(0, 2) == "//") {
    const std::size_t end = url.find_first_of("/?#", 2);
    const std::string_view netloc = url.substr(2, end == std::string_view::npos ? url.npos : end - 2);
    if (!netloc.empty()) refuse(400, "invalid_url", kBadUrl);
    url.remove_prefix(end == std::string_view::npos ? url.size() : end);
  }
  const std::size_t hash = url.find('#');
  if (hash != std::string_view::npos) {
    // Only a lone trailing "#" or "?" is cut off; any text after one refuses the whole target.
    if (hash + 1 != url.size()) refuse(400, "invalid_url", kBadUrl);
    url = url.substr(0, hash);
  }
  const std::size_t question = url.find('?');
  if (question != std::string_view::npos) {
    if (question + 1 != url.size()) refuse(400, "invalid_url", kBadUrl);
    url = url.substr(0, question);
  }
  return std::string(url);
}

// Gives -1 for a character that is not a hex digit, which makes percent_decode keep the "%"
// literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding: "%" with two hex digits is one byte; a "%" without them stays as it is.
// The decoded bytes must be valid UTF-8.
std::string percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // For example "/a%2Fb" becomes "/a/b". Decoding runs after target_path, so an encoded "?" or
    // "#" lands in the path as a plain character.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  // The routes and file names below compare bytes, so an invalid UTF-8 sequence is refused here
  // with the same invalid_url answer.
  if (!is_valid_utf8(out)) refuse(400, "invalid_url", kBadUrl);
  return out;
}

// Only the collaboration route and the three message routes get a larger budget; every other POST
// uses the default limit.
std::size_t body_limit(const std::string& path) {
  if (path == "/api/collaboration") return kCollaborationBodyLimit;
  if (path == "/api/execute" || path == "/api/chat/send" || path == "/api/chat/edit") {
    return kMessageBodyLimit;
  }
  return kDefaultBodyLimit;
}

// The text between a fixed prefix and suffix, when the path has both without overlap.
std::optional<std::string> between(const std::string& path, std::string_view prefix,
                                   std::string_view suffix) {
  // The size check keeps prefix and suffix from overlapping: "/api/agents/revoke" is 18
  // characters, one short of the 19 that "/api/agents/" plus "/revoke" need, so it matches
  // nothing. "/api/agents/a1/revoke" yields "a1", and "/api/agents//revoke" yields an empty id.
  if (path.size() < prefix.size() + suffix.size()) return std::nullopt;
  if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
  return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Escapes the five characters that matter in HTML text and attribute values; it is used for the
// version put into index.html.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Serves only these suffixes; a file with any other suffix is answered as not found, even when it
// exists under the web root.
std::optional<std::string> page_content_type(const std::string& lower_suffix) {
  if (lower_suffix == ".html") return "text/html; charset=utf-8";
  if (lower_suffix == ".js" || lower_suffix == ".mjs") return "text/javascript; charset=utf-8";
  if (lower_suffix == ".css") return "text/css; charset=utf-8";
  if (lower_suffix == ".svg") return "image/svg+xml; charset=utf-8";
  if (lower_suffix == ".png") return "image/png";
  if (lower_suffix == ".jpg" || lower_suffix == ".jpeg") return "image/jpeg";
  if (lower_suffix == ".ico") return "image/vnd.microsoft.icon";
  if (lower_suffix == ".woff2") return "font/woff2";
  return std::nullopt;
}

// Every JSON answer, success or error, goes out with the same content type; close decides whether
// the connection survives it.
Reply json_reply(int status, const Json& value, bool close) {
  Reply reply;
  reply.status = status;
  reply.content_type = "application/json; charset=utf-8";
  reply.body = compact_json(value);
  reply.close = close;
  return reply;
}

Reply error_reply(int status, const std::string& code, const std::string& message) {
  return json_reply(status, Json{{"error", Json{{"code", code}, {"message", message}}}}, true);
}

}  // namespace

struct Handler::Impl {
  using Outcome = Handler::Outcome;

  std::shared_ptr<const ServerContext> context;
  // The Handler never closes this descriptor; ConnectionHub keeps it for the next request or for
  // draining.
  int fd = -1;          // borrowed from the connection's owner
  std::string pending;  // bytes received beyond the current request head

  // A send that returns 0 or fails with anything but EINTR ends the connection. Handler::serve
  // turns that into kGone and no reply is attempted.
  void send_all(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL: a client that has gone must never raise SIGPIPE in the process.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw ConnectionGone{};
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads exactly `length` body bytes. nullopt when the client closed first; ConnectionGone
  // on a reset or the time-out.
  std::optional<std::string> read_body(std::size_t length) {
    // Each recv asks for no more than the body still missing, so bytes of a following request are
    // not pulled in. Bytes already in pending past the body stay there for the next head. A recv
    // that fails once the socket's receive time-out has run also ends in ConnectionGone.
    while (pending.size() < length) {
      char buffer[kReadChunk];
      const std::size_t want = std::min(sizeof buffer, length - pending.size());
      const ssize_t n = ::recv(fd, buffer, want, 0);
      if (n > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return std::nullopt;
      if (errno == EINTR) continue;
      throw ConnectionGone{};
    }
    std::string body = pending.substr(0, length);
    pending.erase(0, length);
    return body;
  }

  std::vector<HeaderField> base_headers() const {
    return {{"Server", "Talvex/" + std::string(kProgramVersion)},
            {"Date", http::http_date(context->clock->now())}};
  }

  // A HEAD reply carries the Content-Length of the body it would have had, but not the body
  // itself.
  void send_reply(const Reply& reply, bool head_only) {
    std::vector<HeaderField> headers = base_headers();
    headers.push_back({"Content-Type", reply.content_type});
    headers.push_back({"Content-Length", std::to_string(reply.body.size())});
    headers.push_back({"Cache-Control", "no-store"});
    headers.push_back({"X-Content-Type-Options", "nosniff"});
    headers.push_back({"X-Frame-Options", "DENY"});
    headers.push_back({"Referrer-Policy", "no-referrer"});
    headers.push_back({"Content-Security-Policy", kContentSecurityPolicy});
    headers.push_back({"Permissions-Policy", "camera=(), microphone=(), geolocation=()"});
    std::string out = http::write_response_head(reply.status, headers);
    if (!head_only) out += reply.body;
    send_all(out);
  }

  // The HTTP layer's own answer to a head it cannot serve (malformed, too large, unknown
  // method): a short text body and the connection closed.
  void send_layer_error(int status, const std::string& text) {
    std::vector<HeaderField> headers = base_headers();
    const std::string body = std::to_string(status) + " " + text + "\n";
    headers.push_back({"Connection", "close"});
    headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    headers.push_back({"Content-Length", std::to_string(body.size())});
    send_all(http::write_response_head(status, headers) + body);
  }

  Outcome serve(http::RequestHeadReader& reader) {
    // A head the reader could not parse gets the reader's own status and reason as plain text and
    // is never dispatched.
    if (reader.state() == http::RequestHeadReader::State::kFailed) {
      send_layer_error(reader.error().status, reader.error().reason);
      return Outcome::kFinal;
    }
    const RequestHead head = reader.take_head();
    const std::string& method = head.method;
    if (method != "GET" && method != "HEAD" && method != "POST" && method != "OPTIONS" &&
        method != "PUT" && method != "DELETE" && method != "PATCH") {
      send_layer_error(501, "Unsupported method");
      return Outcome::kFinal;
    }
    // answer never lets a BrokerError or other failure escape; only ConnectionGone passes through
    // to Handler::serve.
    Reply reply = answer(head);
    send_reply(reply, method == "HEAD");
    return reply.close ? Outcome::kFinal : Outcome::kKeepAlive;
  }

  Reply answer(const RequestHead& head) {
    try {
      Reply reply = dispatch(head);
      // Any one of the three checks below forces a final reply; dispatch itself decides close only
      // through json_reply's argument.
      if (!head.keep_alive()) reply.close = true;
      // An HTTP/1.0 client keeps a connection only when the reply says so, and ours never
      // does: it would wait for a close that only the idle time-out brings.
      if (head.version_major == 1 && head.version_minor == 0) reply.close = true;
      // A GET or HEAD body is never read, so the connection cannot be trusted to hold the
      // next request where the body ends.
      if ((head.method == "GET" || head.method == "HEAD") && announces_body(head)) {
        reply.close = true;
      }
      return reply;
    } catch (const ConnectionGone&) {
      throw;
    } catch (const BrokerError& error) {
      return error_reply(error.status(), error.code(), error.message());
    } catch (...) {
      return error_reply(500, "internal_error", "The local service could not complete the request.");
    }
  }

  // Content-Length "0" counts as no body, while any Transfer-Encoding header or other length
  // counts as one.
  static bool announces_body(const RequestHead& head) {
    if (head.count("Transfer-Encoding") > 0) return true;
    for (const auto& value : head.values("Content-Length")) {
      if (value != "0") return true;
    }
    return false;
  }

  Reply dispatch(const RequestHead& head) {
    // Exactly one Host header is required and it is matched lowercased; Origin is optional, but
    // when present it must appear once and match exactly.
    const auto hosts = head.values("Host");
    if (hosts.size() != 1 || !allowed(context->allowed_hosts, http::ascii_lower(hosts[0]))) {
      refuse(403, "invalid_host", "Only the local server host is allowed.");
    }
    const auto origins = head.values("Origin");
    if (origins.size() > 1 || (origins.size() == 1 && !allowed(context->allowed_origins, origins[0]))) {
      refuse(403, "invalid_origin", "Cross-origin requests are not allowed.");
    }
    const std::string raw_path = target_path(head.target);
    for (const auto& site : head.values("Sec-Fetch-Site")) {
      if (site == "cross-site") refuse(403, "invalid_origin", "Cross-site requests are not allowed.");
    }
    // Host and Origin checks run before the target is parsed, so a request from a foreign host
    // gets invalid_host even when its target is also malformed.
    const std::string path = percent_decode(raw_path);
    if (head.method == "GET" || head.method == "HEAD") return get_route(head, path);
    if (head.method == "POST") return post_route(head, path);
    // Only GET, HEAD and POST are routed; OPTIONS, PUT, DELETE and PATCH pass serve's method check
    // and end here with 405.
    refuse(405, "method_not_allowed", "This HTTP method is not supported.");
  }

  static bool allowed(const std::vector<std::string>& list, const std::string& value) {
    for (const auto& item : list) {
      if (item == value) return true;
    }
    return false;
  }

  Actor bearer(const RequestHead& head) {
    const auto values = head.values("Authorization");
    // The scheme word is matched case-sensitively with one space; substr(7) hands authenticate the
    // text after "Bearer ", and authenticate throws 401 itself for a bad token.
    if (values.size() != 1 || !starts_with(values[0], "Bearer ")) {
      refuse(401, "unauthorized", "Bearer authentication is required.");
    }
    return context->broker->authenticate(std::string_view(values[0]).substr(7));
  }

  Reply get_route(const RequestHead& head, const std::string& path) {
    // Health and static pages need no token. Every other path under "/api/" needs one, while
    // "/api" without a trailing slash is looked up as a file.
    if (path == "/api/health") {
      return json_reply(200, Json{{"status", "ok"}, {"version", std::string(kProgramVersion)}}, false);
    }
    if (!starts_with(path, "/api/")) return page(path);
    const Actor actor = bearer(head);
    BrokerApi& broker = *context->broker;
    if (path == "/api/state") return json_reply(200, broker.state(actor), false);
    if (path == "/api/capabilities") return json_reply(200, broker.capabilities(actor), false);
    if (path == "/api/diagnostics") return json_reply(200, broker.diagnostics_state(actor), false);
    if (path == "/api/chat/status") return json_reply(200, broker.chat_status(actor), false);
    if (path == "/api/mail/settings") return json_reply(200, broker.mail_settings(actor, nullptr), false);
    if (path == "/api/signin-settings") {
      return json_reply(200, broker.signin_settings_status(actor), false);
    }
    constexpr std::string_view kExecutions = "/api/executions/";
    if (starts_with(path, kExecutions)) {
      // The rest of the path is passed on as the request id; "/api/executions/" alone gives an
      // empty id.
      return json_reply(200, broker.lookup_execution(actor, path.substr(kExecutions.size())), false);
    }
    refuse(404, "not_found", kNotFound);
  }

  Reply post_route(const RequestHead& head, const std::string& path) {
    // Authentication comes first, so a request without a token is refused before any body byte is
    // read; the closing error reply keeps that unread body from being parsed as a request.
    const Actor actor = bearer(head);

    for (const auto& value : head.values("Transfer-Encoding")) {
      if (!value.empty()) refuse(400, "invalid_request", "Chunked request bodies are not accepted.");
    }
    const auto lengths = head.values("Content-Length");
    if (lengths.size() != 1) refuse(400, "invalid_request", "One Content-Length header is required.");
    const std::string& text = lengths[0];
    bool digits = !text.empty();
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (!digits) refuse(400, "invalid_request", "Invalid Content-Length.");
    // "0" and "000" leave no significant digit and are refused, so every POST needs a non-empty
    // body; "007" becomes "7".
    std::size_t first_digit = text.find_first_not_of('0');
    if (first_digit == std::string::npos) refuse(400, "invalid_request", "Invalid Content-Length.");
    const std::size_t limit = body_limit(path);
    // Compare as text first so a length beyond 64 bits is simply "too large".
    const std::string significant = text.substr(first_digit);
    // At most 18 digits always fit in unsigned long long, so stoull cannot throw here; a 19-digit
    // length is too large without being parsed.
    if (significant.size() > 18 || std::stoull(significant) > limit) {
      refuse(413, "body_too_large", "JSON body exceeds the endpoint size limit.");
    }
    const std::size_t length = static_cast<std::size_t>(std::stoull(significant));

    const auto content_type = head.first("Content-Type");
    std::string media;
    if (content_type) {
      // Parameters after ";" and surrounding blanks are dropped and the type is lowercased:
      // "Application/JSON ; charset=utf-8" becomes "application/json".
      std::string_view v = *content_type;
      v = v.substr(0, v.find(';'));
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      media = http::ascii_lower(v);
    }
    if (media != "application/json") {
      refuse(415, "unsupported_media_type", "Content-Type must be application/json.");
    }

    const std::optional<std::string> body = read_body(length);
    // The client closed before sending all the bytes Content-Length promised.
    if (!body) refuse(400, "invalid_json", "Incomplete JSON body.");
    Json data;
    try {
      data = parse_strict(*body);
    } catch (const JsonParseError&) {
      refuse(400, "invalid_json", "Body must contain valid JSON with unique keys.");
    }
    if (!data.is_object()) refuse(400, "invalid_json", "JSON body must be an object.");
    // On /api/execute the larger budget holds only for chat.send and chat.edit; any other action
    // whose body exceeds the default limit is refused only after the body is read and parsed.
    if (path == "/api/execute" && length > kDefaultBodyLimit) {
      auto action = data.find("action");
      const bool message = action != data.end() && action->is_string() &&
                           (*action == "chat.send" || *action == "chat.edit");
      if (!message) refuse(413, "body_too_large", "Only message operations use the larger body budget.");
    }
    return json_reply(200, post_operation(actor, path, data), false);
  }

  Json post_operation(const Actor& actor, const std::string& path, const Json& data) {
    BrokerApi& broker = *context->broker;
    if (path == "/api/execute") return broker.execute(actor, data);
    if (path == "/api/collaboration") return broker.collaborate(actor, data);
    if (path == "/api/chat/send") return broker.chat_send(actor, data, std::nullopt);
    if (path == "/api/chat/edit") return broker.chat_edit(actor, data);
    if (path == "/api/chat/read") return broker.chat_read(actor, data);
    if (path == "/api/chat/operator-read") return broker.chat_operator_read(actor, data);
    if (path == "/api/chat/export") return broker.chat_export(actor, data);
    if (path == "/api/chat/wait") return broker.chat_wait(actor, data);
    if (path == "/api/mail/settings") return broker.mail_settings(actor, data);
    if (path == "/api/mail/preview") return broker.mail_preview(actor, data);
    if (path == "/api/device") return broker.update_device(actor, data);
    if (path == "/api/settings") return broker.update_settings(actor, data);
    if (path == "/api/windows-settings/open") return broker.open_windows_settings(actor, data);
    if (path == "/api/signin-settings/apply") return broker.change_signin_settings(actor, data, false);
    if (path == "/api/signin-settings/restore") return broker.change_signin_settings(actor, data, true);
    if (path == "/api/agents") return broker.create_agent(actor, data);
    if (path == "/api/grants") return broker.create_grant(actor, data);
    // The fixed paths are checked first; each pattern route takes the text between its prefix and
    // suffix as the id, so "/api/agents/a1/rename" renames agent "a1".
    if (auto id = between(path, "/api/agents/", "/revoke")) return broker.revoke_agent(actor, *id);
    if (auto id = between(path, "/api/agents/", "/rename")) return broker.rename_agent(actor, *id, data);
    if (auto id = between(path, "/api/grants/", "/revoke")) return broker.revoke_grant(actor, *id);
    if (auto id = between(path, "/api/requests/", "/decision")) return broker.decide(actor, *id, data);
    if (auto id = between(path, "/api/tasks/", "/end")) return broker.end_task(actor, *id);
    refuse(404, "not_found", kNotFound);
  }

  Reply page(const std::string& path) {
    // "/" serves index.html; leading slashes are stripped so appending to the root cannot produce
    // an absolute path that replaces it.
    std::string relative = path == "/" ? std::string("index.html") : path;
    relative.erase(0, relative.find_first_not_of('/') == std::string::npos
                          ? relative.size()
                          : relative.find_first_not_of('/'));
    // A NUL byte cannot name a file; refuse it before it reaches the file system.
    if (relative.find('\0') != std::string::npos) refuse(404, "not_found", kFileNotFound);
    const fs::path& root = context->web_root;
    std::error_code ec;
    // canonical resolves ".." and symbolic links and fails for a path that does not exist, so the
    // prefix test below sees where the file really is.
    const fs::path resolved = fs::canonical(root / relative, ec);
    if (ec) refuse(404, "not_found", kFileNotFound);
    const std::string root_text = root.native();
    const std::string resolved_text = resolved.native();
    // The resolved path must lie strictly inside the root: the root itself, or a sibling such as
    // "/srv/web2" for root "/srv/web", is refused.
    if (resolved_text.size() <= root_text.size() + 1 ||
        resolved_text.compare(0, root_text.size(), root_text) != 0 ||
        resolved_text[root_text.size()] != '/') {
      refuse(404, "not_found", kFileNotFound);
    }
    struct stat info {};
    // Directories, devices and other non-regular files are answered as not found.
    if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      refuse(404, "not_found", kFileNotFound);
    }
    const auto content_type = page_content_type(http::ascii_lower(resolved.extension().native()));
    if (!content_type) refuse(404, "not_found", kFileNotFound);

    std::ifstream in(resolved, std::ios::binary);
    if (!in) refuse(404, "not_found", kFileNotFound);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed read is not a missing file: the runtime error reaches answer's catch-all and
    // becomes a 500.
    if (in.bad()) throw std::runtime_error("page file read failed");
    // Only the root index.html gets the version marker replaced, and every occurrence is replaced
    // with the HTML-escaped program version.
    if (resolved == root / "index.html") {
      const std::string marker = "{{TVX_VERSION}}";
      const std::string version = html_escape(kProgramVersion);
      std::string replaced;
      std::size_t from = 0;
      for (std::size_t at; (at = bytes.find(marker, from)) != std::string::npos; from = at + marker.size()) {
        replaced.append(bytes, from, at - from);
        replaced += version;
      }
      replaced.append(bytes, from, std::string::npos);
      bytes = std::move(replaced);
    }
    Reply reply;
    reply.content_type = *content_type;
    reply.body = std::move(bytes);
    return reply;
  }
};

// pending holds bytes received on this connection beyond the head the reader already took;
// read_body consumes them before reading the socket.
Handler::Handler(std::shared_ptr<const ServerContext> context, int fd, std::string pending)
    : impl_(new Impl) {
  impl_->context = std::move(context);
  impl_->fd = fd;
  impl_->pending = std::move(pending);
}

Handler::~Handler() = default;

// Any exception leaves the socket in an unknown state, so every failure maps to kGone, and
// ConnectionHub then closes the connection without watching it again.
Handler::Outcome Handler::serve(http::RequestHeadReader& reader) {
  try {
    return impl_->serve(reader);
  } catch (const ConnectionGone&) {
    // The client closed, reset or stalled past the time-out: close without a reply.
    return Outcome::kGone;
  } catch (...) {
    // A failure while writing a reply (for example a header the codec refused) leaves the
    // connection in an unknown state; closing it is the only safe answer.
    return Outcome::kGone;
  }
}

// Called after serve: the bytes left past this request become the start of the next head in
// ConnectionHub's keep-alive loop.
std::string Handler::take_pending() { return std::move(impl_->pending); }

}  // namespace talvex
