/*
 * Implements the SMTP client over a non-blocking socket, with OpenSSL when TLS is in use. The
 * constructor resolves the host, tries each address under one shared deadline, optionally performs
 * the TLS handshake, and reads the greeting. Every later exchange goes through command, which
 * passes through write_all to Transport::write_all, then read_reply, which reads lines through
 * read_line and read_some, each step bounded by a fresh deadline. in_step_ is shared state: it is
 * set while a command or handshake awaits completion and is read by close to decide whether QUIT
 * may be sent. offers reads the extensions stored by ehlo, so ehlo must come before starttls or
 * login, and again after starttls, which clears them.
 */
#include "common/smtp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "common/crypto.h"

namespace talvex::smtp {
namespace {

// read_line rejects a reply line longer than this once CR and LF are stripped, and also stops
// buffering when this many bytes arrive with no newline.
constexpr std::size_t kMaxReplyLine = 4096;
// read_reply keeps up to 256 lines per reply; the 257th line makes it throw kProtocol.
constexpr std::size_t kMaxReplyLines = 256;

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// Takes the most recent queued OpenSSL error and then clears the whole queue, so a later call
// cannot report a stale error; an empty queue yields "no detail".
std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "no detail";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Maps an errno to a FailureKind, giving for example "connecting: Connection refused" as
// kConnectionRefused; EAGAIN counts as a time-out, and anything not listed becomes kNetwork.
SmtpError errno_error(int error, const std::string& doing) {
  const std::string what = doing + ": " + std::strerror(error);
  switch (error) {
    case ECONNREFUSED:
      return SmtpError(FailureKind::kConnectionRefused, what);
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return SmtpError(FailureKind::kConnectionReset, what);
    case ETIMEDOUT:
    case EAGAIN:
      return SmtpError(FailureKind::kTimeout, what);
    default:
      return SmtpError(FailureKind::kNetwork, what);
  }
}

// Waits until `fd` is ready for `events` or `deadline` passes. A server that sends or takes
// a byte now and then cannot stretch a step: the deadline holds for the whole step.
void wait_ready(int fd, short events, Deadline deadline, const std::string& doing) {
  for (;;) {
    // The remaining time is recomputed on every pass and rounded up, so 1500 µs left polls for 2
    // ms instead of 1 ms.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) throw SmtpError(FailureKind::kTimeout, doing + ": timed out");
    pollfd p{fd, events, 0};
    // poll takes an int millisecond count, so a very long remaining time is clamped to INT_MAX.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    // Errors and hang-ups count as ready: the next read or write reports them.
    if (ready > 0) return;
    // EINTR and a poll that timed out both loop; the next pass recomputes the time left and throws
    // kTimeout once it reaches zero.
    if (ready < 0 && errno != EINTR) throw errno_error(errno, doing);
  }
}

// Throws the step's time-out once its deadline has passed. The wait above checks it only when
// the socket blocks; a reader that takes or sends a little at a time, each time this thread
// gets to it, would never let the socket block.
void check_deadline(Deadline deadline, const std::string& doing) {
  if (SteadyClock::now() >= deadline) throw SmtpError(FailureKind::kTimeout, doing + ": timed out");
}

// Upper-cases ASCII letters only, independent of the locale; bytes outside a to z are left
// unchanged.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Keeps a write on a socket the peer has closed from raising SIGPIPE in the process: the
// signal is blocked for this thread during the write and a SIGPIPE it caused is consumed.
class SigpipeGuard {
 public:
  // Records whether SIGPIPE was already pending before blocking, so the destructor never consumes
  // a signal that predates the guard.
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    // Blocks SIGPIPE for the calling thread only; the previous mask is kept in old_ for the
    // destructor.
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  // A SIGPIPE raised during the guard is taken off the pending set with a zero-timeout
  // sigtimedwait before the mask is restored; otherwise unblocking would deliver it.
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Builds the CRAM-MD5 response: HMAC-MD5 of the decoded challenge keyed by the password, passed
// through hex_lower, prefixed by the username and a space. The caller Base64-encodes the result.
std::string cram_md5(const std::string& username, const std::string& password,
                     const std::string& challenge) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
           reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest,
           &size) == nullptr) {
    throw SmtpError(FailureKind::kProtocol, "CRAM-MD5 is not available: " + openssl_reason());
  }
  return username + " " + hex_lower(digest, size);
}

}  // namespace

// Bytes 0x00 to 0x20, DEL and angle brackets are refused, so an address cannot end the "<...>"
// early or add a line break to the command. Bytes at or above 0x80 pass. For example, "a b@x"
// fails because of its space.
bool valid_envelope_address(std::string_view address) {
  if (address.empty() || address.size() > 320) return false;
  for (const char c : address) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '<' || c == '>') return false;
  }
  return true;
}

std::string data_section(std::string_view message) {
  std::string out;
  // The reserve leaves room for the CR bytes and dot-stuffing that may be added, plus the
  // terminator.
  out.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' || c == '\n') {
      // A CRLF pair is consumed as one break, while a lone CR or LF each become CRLF: "a\r\r\nb"
      // yields "a\r\n\r\nb\r\n.\r\n".
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    // Dot-stuffing: ".x" at a line start is sent as "..x", so the server never sees the data's own
    // dot line as the end.
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  // Adds a closing CRLF so the terminating dot stands on its own line; an empty message gives just
  // ".\r\n".
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

TlsContext::TlsContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) throw SmtpError(FailureKind::kTls, "TLS context: " + openssl_reason());
  // A constructor that throws runs no destructor, so each failure after creation frees ctx itself.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(ctx) != 1) {
    SSL_CTX_free(ctx);
    throw SmtpError(FailureKind::kTls, "TLS trust roots: " + openssl_reason());
  }
  // SSL_VERIFY_PEER without a callback makes the handshake fail on a certificate that cannot be
  // verified against the trust roots.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A server that just drops the connection reads as closed, not as a TLS fault.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  ctx_ = ctx;
}

TlsContext::~TlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

// The socket stays non-blocking after the connection: every step waits with poll up to a
// deadline of its own, so the time-out bounds a whole reply, handshake or transfer.
struct SmtpConnection::Transport {
  // -1 means no socket; connect_by sets it, and shut resets it.
  int fd = -1;
  // Non-null only after start_tls_session, from which point every read and write goes through
  // OpenSSL.
  SSL* ssl = nullptr;
  // Bytes received past the last returned line, kept so pipelined or early lines are not lost.
  std::string buffer;
  std::chrono::milliseconds timeout{0};

  ~Transport() { shut(); }
  // Frees the SSL object before closing the socket and resets both fields, so calling it again
  // from close and then the destructor does nothing.
  void shut() noexcept {
    if (ssl != nullptr) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  // Each call starts a fresh window, so every step gets the full time-out from its own start.
  Deadline deadline() const { return SteadyClock::now() + timeout; }

  // `error` from SSL_get_error, `saved` the errno right after the call.
  static SmtpError ssl_failure(int error, int saved, const std::string& doing) {
    if (error == SSL_ERROR_ZERO_RETURN) {
      return SmtpError(FailureKind::kConnectionClosed, doing + ": the server closed the connection");
    }
    if (error == SSL_ERROR_SYSCALL) {
      ERR_clear_error();
      // SSL_ERROR_SYSCALL with errno still 0 means the peer ended the stream with no OS error,
      // which is reported as a closed connection rather than a network fault.
      if (saved == 0) {
        return SmtpError(FailureKind::kConnectionClosed, doing + ": the server closed the connection");
      }
      return errno_error(saved, doing);
    }
    return SmtpError(FailureKind::kTls, doing + ": " + openssl_reason());
  }

  // Runs one OpenSSL call until it completes, waiting for the socket in between; answers the
  // call's positive result or throws.
  template <typename Call>
  int ssl_call(Call call, Deadline deadline, const std::string& doing) {
    for (;;) {
      // Clearing the error queue and errno before each attempt ensures SSL_get_error and the saved
      // errno reflect only this call.
      ERR_clear_error();
      errno = 0;
      const int n = call();
      if (n > 0) return n;
      const int error = SSL_get_error(ssl, n);
      const int saved = errno;
      // The wait follows what OpenSSL asks for rather than the call's direction, since an
      // SSL_write can need to read first and an SSL_read can need to write.
      if (error == SSL_ERROR_WANT_READ) {
        wait_ready(fd, POLLIN, deadline, doing);
      } else if (error == SSL_ERROR_WANT_WRITE) {
        wait_ready(fd, POLLOUT, deadline, doing);
      } else {
        throw ssl_failure(error, saved, doing);
      }
    }
  }

  // Returns at least one byte or throws; it never returns 0, so read_line's loop always makes
  // progress.
  std::size_t read_some(char* out, std::size_t size, Deadline deadline) {
    if (ssl != nullptr) {
      // read_line passes a 4096-byte chunk, so the size fits the int that SSL_read takes.
      const int n = ssl_call([&] { return SSL_read(ssl, out, static_cast<int>(size)); }, deadline,
                             "reading the reply");
      return static_cast<std::size_t>(n);
    }
    for (;;) {
      const ssize_t n = ::recv(fd, out, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      // recv returning 0 is the peer's orderly close.
      if (n == 0) throw SmtpError(FailureKind::kConnectionClosed, "the server closed the connection");
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_ready(fd, POLLIN, deadline, "reading the reply");
      } else if (errno != EINTR) {
        throw errno_error(errno, "reading the reply");
      }
    }
  }

  // Returns one line without its CR and LF, leaving any bytes that follow in buffer for the next
  // call.
  std::string read_line(Deadline deadline) {
    for (;;) {
      if (const auto end = buffer.find('\n'); end != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxReplyLine) break;
        return line;
      }
      // More than 4096 bytes with no newline ends the read with kProtocol rather than growing the
      // buffer without limit.
      if (buffer.size() > kMaxReplyLine) break;
      // The deadline is checked only once part of a line is buffered: a server sending one byte at
      // a time keeps the socket readable, so wait_ready alone would never time out.
      if (!buffer.empty()) check_deadline(deadline, "reading the reply");
      char chunk[4096];
      buffer.append(chunk, read_some(chunk, sizeof chunk, deadline));
    }
    throw SmtpError(FailureKind::kProtocol, "the server's reply line is too long");
  }

  void write_all(std::string_view bytes, Deadline deadline) {
    SigpipeGuard guard;
    bool first = true;
    while (!bytes.empty()) {
      // The check runs between partial writes and skips the first pass; a first write that blocks
      // is bounded by wait_ready.
      if (!first) check_deadline(deadline, "sending");
      first = false;
      if (ssl != nullptr) {
        // A retried SSL_write must see the same buffer and length, which holds here: the
        // view only moves after a write succeeded.
        const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
        const int n = ssl_call([&] { return SSL_write(ssl, bytes.data(), size); }, deadline, "sending");
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      // MSG_NOSIGNAL covers the plain send; the guard covers writes that OpenSSL makes on its own
      // socket.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_ready(fd, POLLOUT, deadline, "sending");
      } else if (errno != EINTR) {
        throw errno_error(errno, "sending");
      }
    }
  }
};

namespace {

int connect_by(const addrinfo& ai, Deadline deadline) {
  // The socket is non-blocking from the start so connect cannot block past the deadline; CLOEXEC
  // keeps it out of child processes.
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) throw errno_error(errno, "opening a socket");
  try {
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
      // EINPROGRESS is the normal non-blocking start; writability then signals completion, and
      // SO_ERROR gives the outcome, for example ECONNREFUSED as kConnectionRefused.
      if (errno != EINPROGRESS) throw errno_error(errno, "connecting");
      wait_ready(fd, POLLOUT, deadline, "connecting");
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) throw errno_error(errno, "connecting");
      if (error != 0) throw errno_error(error, "connecting");
    }
  } catch (...) {
    ::close(fd);
    // The socket is closed on every failure, including a time-out, before the error is passed on
    // to the next address.
    throw;
  }
  return fd;
}

// Frees the getaddrinfo result on every exit from the constructor, including throws.
struct AddrInfoList {
  addrinfo* list = nullptr;
  ~AddrInfoList() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

// True for a dotted IPv4 or an IPv6 literal; such hosts are checked against the certificate's IP
// addresses and sent without SNI.
bool is_ip_literal(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Accepts codes in [lo, hi] inclusive. Otherwise it throws kReply carrying the code and the first
// text line, such as "MAIL FROM refused: 550 mailbox unavailable", with auth becoming during_auth.
void check_reply(const Reply& reply, int lo, int hi, const std::string& what, bool auth = false) {
  if (reply.code >= lo && reply.code <= hi) return;
  std::string text = reply.lines.empty() ? "" : reply.lines.front();
  throw SmtpError(FailureKind::kReply, what + " refused: " + std::to_string(reply.code) + " " + text,
                  reply.code, auth);
}

}  // namespace

SmtpConnection::SmtpConnection(const std::string& host, std::uint16_t port, Security security,
                               const TlsContext& tls, std::chrono::milliseconds timeout)
    : transport_(std::make_unique<Transport>()), host_(host), tls_(tls) {
  transport_->timeout = timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList found;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found.list); rc != 0) {
    // EAI_AGAIN is the resolver's "try again" and is kept apart so a caller can retry later.
    throw SmtpError(rc == EAI_AGAIN ? FailureKind::kResolveTemporary : FailureKind::kResolveFailed,
                    std::string("resolving the server: ") + ::gai_strerror(rc));
  }
  // One deadline for the connection, however many addresses the name gives: a silent address
  // leaves the later ones only what is left of it.
  const Deadline deadline = transport_->deadline();
  // Holds the most recent connect failure, which is reported if no address connects.
  std::optional<SmtpError> last;
  for (const addrinfo* ai = found.list; ai != nullptr; ai = ai->ai_next) {
    try {
      transport_->fd = connect_by(*ai, deadline);
      break;
    } catch (const SmtpError& e) {
      last = e;
      // Once the shared deadline has passed, the remaining addresses are not tried.
      if (SteadyClock::now() >= deadline) break;
    }
  }
  if (transport_->fd < 0) {
    // A resolved list with no usable entry throws kResolveFailed.
    throw last ? *last : SmtpError(FailureKind::kResolveFailed, "the server has no address");
  }
  // With implicit TLS the handshake comes before the greeting; with STARTTLS the greeting is read
  // in plain text.
  if (security == Security::kImplicitTls) start_tls_session();
  check_reply(read_reply(), 220, 220, "the greeting");
}

SmtpConnection::~SmtpConnection() = default;

// in_step_ stays true if the handshake fails, so close sends no QUIT into it. The SSL object is
// stored in transport_ right away, so shut frees it even when a later setup step throws.
void SmtpConnection::start_tls_session() {
  in_step_ = true;
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_.native()));
  if (ssl == nullptr) throw SmtpError(FailureKind::kTls, "TLS session: " + openssl_reason());
  transport_->ssl = ssl;
  bool named = false;
  if (is_ip_literal(host_)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str()) == 1;
  } else {
    // For a host name, both certificate name checking and SNI are set; a failure of either throws
    // kTls.
    named = SSL_set1_host(ssl, host_.c_str()) == 1 &&
            SSL_set_tlsext_host_name(ssl, host_.c_str()) == 1;
  }
  if (!named || SSL_set_fd(ssl, transport_->fd) != 1) {
    throw SmtpError(FailureKind::kTls, "TLS session: " + openssl_reason());
  }
  // The handshake writes to the socket, so SIGPIPE is held off here as in write_all.
  SigpipeGuard guard;
  const Deadline deadline = transport_->deadline();
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int result = SSL_connect(ssl);
    if (result == 1) {
      in_step_ = false;
      return;
    }
    const int error = SSL_get_error(ssl, result);
    const int saved = errno;
    // A handshake that ends in a time-out or a dropped connection is still a TLS failure.
    try {
      if (error == SSL_ERROR_WANT_READ) {
        wait_ready(transport_->fd, POLLIN, deadline, "TLS handshake");
        continue;
      }
      if (error == SSL_ERROR_WANT_WRITE) {
        wait_ready(transport_->fd, POLLOUT, deadline, "TLS handshake");
        continue;
      }
    } catch (const SmtpError& e) {
      throw SmtpError(FailureKind::kTls, e.what());
    }
    // The certificate verdict is checked before the generic error, so a rejected certificate is
    // reported with its verification reason.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      throw SmtpError(FailureKind::kTls, std::string("TLS certificate: ") +
                                             X509_verify_cert_error_string(verify));
    }
    if (error == SSL_ERROR_SSL) throw SmtpError(FailureKind::kTls, "TLS handshake: " + openssl_reason());
    // ssl_failure supplies the message for a closed or reset connection; only its kind is replaced
    // with kTls.
    const SmtpError cause = Transport::ssl_failure(error, saved, "TLS handshake");
    throw SmtpError(FailureKind::kTls, cause.what());
  }
}

void SmtpConnection::write_all(std::string_view bytes) {
  // Set before any byte is sent; only a complete reply or handshake clears it.
  in_step_ = true;
  transport_->write_all(bytes, transport_->deadline());
}

Reply SmtpConnection::read_reply() {
  // One deadline for the whole reply, however many lines and packets it takes.
  const Deadline deadline = transport_->deadline();
  Reply reply;
  for (;;) {
    // Checked between lines, because each line of a slowly trickled multi-line reply could
    // otherwise arrive within its own read.
    if (!reply.lines.empty()) check_deadline(deadline, "reading the reply");
    const std::string line = transport_->read_line(deadline);
    // A valid line is three digits followed by the end of the line, a space, or a hyphen:
    // "250-SIZE 1000" continues, "250 OK" ends the reply, and "25" is malformed.
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) ||
        !std::isdigit(static_cast<unsigned char>(line[2])) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      throw SmtpError(FailureKind::kProtocol, "the server's reply is malformed");
    }
    const int code = std::stoi(line.substr(0, 3));
    if (reply.code != 0 && code != reply.code) {
      throw SmtpError(FailureKind::kProtocol, "the server's reply mixes codes");
    }
    reply.code = code;
    // The text after the separator; a bare "250" contributes an empty string.
    reply.lines.push_back(line.size() > 4 ? line.substr(4) : "");
    if (reply.lines.size() > kMaxReplyLines) {
      throw SmtpError(FailureKind::kProtocol, "the server's reply has too many lines");
    }
    // A space, or no text after the code, marks the last line of the reply.
    if (line.size() == 3 || line[3] == ' ') {
      in_step_ = false;
      return reply;
    }
  }
}

// The caller passes the command without a line ending; CRLF is appended here.
Reply SmtpConnection::command(const std::string& line) {
  write_all(line + "\r\n");
  return read_reply();
}

// Matching is case-insensitive on the extension side only, so keyword must be upper-case. "auth
// plain login" matches "AUTH" with parameters "PLAIN LOGIN"; "AUTH=PLAIN" gives "PLAIN"; "AUTHX"
// does not match.
bool SmtpConnection::offers(std::string_view keyword, std::string* parameters) const {
  for (const std::string& ext : extensions_) {
    const std::string up = upper(ext);
    if (up == keyword || (up.size() > keyword.size() && up.compare(0, keyword.size(), keyword) == 0 &&
                          (up[keyword.size()] == ' ' || up[keyword.size()] == '='))) {
      if (parameters != nullptr) *parameters = up.size() > keyword.size() ? up.substr(keyword.size() + 1) : "";
      return true;
    }
  }
  return false;
}

void SmtpConnection::ehlo() {
  const Reply reply = command("EHLO talvex.localdomain");
  check_reply(reply, 250, 250, "EHLO");
  // The first reply line is the server's greeting text, not an extension, so it is skipped; the
  // list replaces any earlier one.
  extensions_.assign(reply.lines.begin() + 1, reply.lines.end());
}

void SmtpConnection::starttls() {
  if (!offers("STARTTLS")) {
    throw SmtpError(FailureKind::kTls, "the server does not offer STARTTLS");
  }
  const Reply reply = command("STARTTLS");
  if (reply.code != 220) {
    throw SmtpError(FailureKind::kTls, "the server refused STARTTLS: " + std::to_string(reply.code),
                    reply.code);
  }
  // Nothing the server sent before the handshake may be read as a reply after it.
  transport_->buffer.clear();
  // After the handshake offers sees no extensions until ehlo is called again over TLS.
  extensions_.clear();
  start_tls_session();
}

void SmtpConnection::login(const std::string& username, const std::string& password) {
  std::string mechanisms;
  std::vector<std::string> offered;
  if (offers("AUTH", &mechanisms)) {
    std::size_t at = 0;
    // Splits on single spaces; consecutive spaces produce empty entries, which match no mechanism.
    while (at < mechanisms.size()) {
      const std::size_t end = mechanisms.find(' ', at);
      offered.push_back(mechanisms.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  auto has = [&](std::string_view m) {
    for (const auto& o : offered) {
      if (o == m) return true;
    }
    return false;
  };
  // Preference order is CRAM-MD5, then PLAIN, then LOGIN, whatever order the server lists them in.
  if (has("CRAM-MD5")) {
    const Reply challenge = command("AUTH CRAM-MD5");
    check_reply(challenge, 334, 334, "AUTH CRAM-MD5", true);
    // The server now waits for the answer, not for a command.
    in_step_ = true;
    // The challenge is the Base64 text of the 334 line; the answer is the Base64 of "username
    // hexdigest".
    const auto decoded = base64_decode(challenge.lines.front());
    if (!decoded) throw SmtpError(FailureKind::kProtocol, "the CRAM-MD5 challenge is not Base64");
    check_reply(command(base64_encode(cram_md5(username, password, *decoded))), 235, 235,
                "AUTH CRAM-MD5", true);
  } else if (has("PLAIN")) {
    std::string token;
    // The PLAIN token is an empty authorization identity, NUL, username, NUL, password, which is
    // "\0user\0pass" for user and pass.
    token += '\0';
    token += username;
    token += '\0';
    token += password;
    check_reply(command("AUTH PLAIN " + base64_encode(token)), 235, 235, "AUTH PLAIN", true);
  } else if (has("LOGIN")) {
    // LOGIN takes three round trips: two 334 prompts, then 235 after the password.
    check_reply(command("AUTH LOGIN"), 334, 334, "AUTH LOGIN", true);
    check_reply(command(base64_encode(username)), 334, 334, "AUTH LOGIN", true);
    check_reply(command(base64_encode(password)), 235, 235, "AUTH LOGIN", true);
  } else {
    throw SmtpError(FailureKind::kProtocol, "the server offers no usable authentication mechanism");
  }
}

std::vector<RecipientReply> SmtpConnection::send(const std::string& from,
                                                 const std::vector<std::string>& recipients,
                                                 std::string_view message) {
  // Every address is checked before any command is sent, so a bad address or an empty recipient
  // list sends nothing.
  bool usable = valid_envelope_address(from) && !recipients.empty();
  for (const auto& r : recipients) usable = usable && valid_envelope_address(r);
  if (!usable) throw SmtpError(FailureKind::kProtocol, "an envelope address cannot be sent");
  check_reply(command("MAIL FROM:<" + from + ">"), 250, 259, "MAIL FROM");
  std::vector<RecipientReply> replies;
  bool any = false;
  for (const auto& r : recipients) {
    // A refused recipient is recorded and the transaction continues with the others.
    replies.push_back({r, command("RCPT TO:<" + r + ">")});
    any = any || replies.back().accepted();
  }
  // Fails before DATA when no recipient was accepted, reporting the last recipient's code.
  if (!any) {
    throw SmtpError(FailureKind::kReply, "every recipient was refused", replies.back().reply.code);
  }
  check_reply(command("DATA"), 354, 354, "DATA");
  // The whole data section, terminator included, goes in one write under one deadline, after the
  // 354 go-ahead.
  write_all(data_section(message));
  check_reply(read_reply(), 250, 259, "the message data");
  return replies;
}

void SmtpConnection::close() noexcept {
  // Does nothing once the socket is closed, so a second call is harmless.
  if (!transport_ || transport_->fd < 0) return;
  // After a step that failed part-way the server is not waiting for a command: a QUIT would
  // land in the message data or a half-done handshake and wait out another time-out.
  if (!in_step_) {
    try {
      command("QUIT");
    } catch (...) {
      // The connection is closed below whatever QUIT answered.
    }
  }
  // Runs whether QUIT was sent, answered, or failed.
  transport_->shut();
}

}  // namespace talvex::smtp
