#include "service/launcher/loopback_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "common/files.h"
#include "common/text.h"

namespace talvex::launcher {

namespace {

constexpr std::size_t kMaxResponseHead = 65536;

}  // namespace

std::optional<std::string> read_text_prefix(const std::filesystem::path& path, std::size_t characters) {
  std::optional<std::string> head;
  try {
    // Not blocking and regular files only: a FIFO under the token's name must not hold the start.
    head = read_file_head(path, characters * 4);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!head) return std::nullopt;
  std::string bytes = std::move(*head);
  std::size_t end = 0;
  for (std::size_t count = 0; count < characters && end < bytes.size(); ++count) {
    const auto lead = static_cast<unsigned char>(bytes[end]);
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                               : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || end + length > bytes.size()) return std::nullopt;
    end += length;
  }
  bytes.resize(end);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::string media_type(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return std::string(type);
}

std::optional<std::string> ProbeReply::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (http::equals_ignore_case(field.name, name)) return field.value;
  }
  return std::nullopt;
}

ProbeConnection::ProbeConnection(double timeout_seconds)
    : timeout_ms_(static_cast<int>(timeout_seconds * 1000)) {}

ProbeConnection::~ProbeConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProbeConnection::open(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  if (wait(POLLOUT) <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

std::optional<ProbeReply> ProbeConnection::get(std::uint16_t port, const ProbeRequest& request) {
  const std::size_t body_limit = request.body_limit;
  std::string text = "GET " + std::string(request.path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(port) + "\r\nAccept-Encoding: identity\r\n" + request.extra_headers +
                     "Accept: application/json\r\n";
  if (request.connection_close) text += "Connection: close\r\n";
  text += "\r\n";
  if (!send_all(text)) return std::nullopt;
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (buffer_.size() > kMaxResponseHead || !fill()) return std::nullopt;
  }
  ProbeReply reply;
  if (!parse_head(std::string_view(buffer_).substr(0, head_end), reply)) return std::nullopt;
  buffer_.erase(0, head_end + 4);

  if (request.identity_only) {
    std::optional<std::string> first_length;
    for (const auto& field : reply.headers) {
      if (http::equals_ignore_case(field.name, "Transfer-Encoding") &&
          !http::equals_ignore_case(field.value, "identity")) {
        return std::nullopt;
      }
      if (http::equals_ignore_case(field.name, "Content-Length")) {
        if (first_length && *first_length != field.value) return std::nullopt;
        first_length = field.value;
      }
    }
  }

  const auto transfer = reply.header("Transfer-Encoding");
  const auto length_text = reply.header("Content-Length");
  if (transfer && !http::equals_ignore_case(*transfer, "identity")) {
    if (!http::equals_ignore_case(*transfer, "chunked") || !read_chunked(reply, body_limit)) {
      return std::nullopt;
    }
  } else if (length_text) {
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(length_text->data(), length_text->data() + length_text->size(), length);
    if (ec != std::errc() || end != length_text->data() + length_text->size()) return std::nullopt;
    if (request.identity_only && length > body_limit) return std::nullopt;
    const std::size_t wanted = length > body_limit ? body_limit + 1 : static_cast<std::size_t>(length);
    if (!read_exactly(wanted, reply.body)) return std::nullopt;
    if (length > body_limit) {
      reply.over_limit = true;
      reply.close = true;
    }
  } else {
    // Without framing the body runs to the end of the connection.
    while (!eof_ && buffer_.size() <= body_limit) {
      if (!fill() && !eof_) return std::nullopt;
    }
    reply.over_limit = buffer_.size() > body_limit;
    reply.body = buffer_.substr(0, std::min(buffer_.size(), body_limit + 1));
    buffer_.clear();
    reply.close = true;
  }
  return reply;
}

int ProbeConnection::wait(short events) {
  pollfd entry{fd_, events, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, timeout_ms_);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

bool ProbeConnection::send_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait(POLLOUT) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Appends what the next read gives; false on time-out, error or end of stream.
bool ProbeConnection::fill() {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (wait(POLLIN) <= 0) return false;
  }
}

bool ProbeConnection::read_exactly(std::size_t count, std::string& out) {
  while (buffer_.size() < count) {
    if (!fill()) return false;
  }
  out.append(buffer_, 0, count);
  buffer_.erase(0, count);
  return true;
}

bool ProbeConnection::read_line(std::string& line) {
  std::size_t end;
  while ((end = buffer_.find("\r\n")) == std::string::npos) {
    if (buffer_.size() > kMaxResponseHead || !fill()) return false;
  }
  line = buffer_.substr(0, end);
  buffer_.erase(0, end + 2);
  return true;
}

bool ProbeConnection::read_chunked(ProbeReply& reply, std::size_t body_limit) {
  for (;;) {
    std::string line;
    if (!read_line(line)) return false;
    const std::string size_text = line.substr(0, line.find(';'));
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (ec != std::errc() || end == size_text.data()) return false;
    if (size == 0) {
      do {  // trailer fields up to the empty line
        if (!read_line(line)) return false;
      } while (!line.empty());
      return true;
    }
    const std::size_t room = body_limit + 1 - reply.body.size();
    if (size > room) {
      if (!read_exactly(room, reply.body)) return false;
      reply.over_limit = true;
      reply.close = true;
      return true;
    }
    if (!read_exactly(static_cast<std::size_t>(size), reply.body) || !read_line(line) || !line.empty()) {
      return false;
    }
  }
}

bool ProbeConnection::parse_head(std::string_view head, ProbeReply& reply) {
  std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') return false;
  const std::string_view code = status_line.substr(9, 3);
  int status = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (ec != std::errc() || end != code.data() + 3 || (status_line.size() > 12 && status_line[12] != ' ')) {
    return false;
  }
  reply.status = status;
  bool http10 = status_line[7] == '0';
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || !http::is_token(line.substr(0, colon))) return false;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    reply.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  const auto connection = reply.header("Connection");
  if (connection && http::equals_ignore_case(*connection, "close")) reply.close = true;
  if (http10 && !(connection && http::equals_ignore_case(*connection, "keep-alive"))) reply.close = true;
  return true;
}

}  // namespace talvex::launcher
