// The client side of an SMTP dialogue over real sockets and OpenSSL: implicit TLS or
// STARTTLS, EHLO, AUTH (CRAM-MD5, PLAIN or LOGIN), and one message transaction that reports
// each recipient's reply. Every failure is an SmtpError saying what failed (a reply, TLS, the
// network), so that a caller can tell whether message data may have reached the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::smtp {

enum class FailureKind {
  kReply,              // the server answered with an error reply (reply_code says which)
  kTls,                // handshake, certificate, host name, STARTTLS missing or refused
  kTimeout,            // connecting or waiting for a reply took longer than the time-out
  kConnectionRefused,
  kConnectionReset,    // reset or aborted
  kConnectionClosed,   // the server closed the connection
  kResolveTemporary,   // the resolver said "try again"
  kResolveFailed,      // any other name-resolution failure
  kProtocol,           // a malformed reply or an argument SMTP cannot carry
  kNetwork,            // any other socket failure
};

class SmtpError : public std::runtime_error {
 public:
  SmtpError(FailureKind kind, std::string what, int reply_code = 0, bool during_auth = false)
      : std::runtime_error(std::move(what)), kind_(kind), reply_code_(reply_code),
        during_auth_(during_auth) {}
  FailureKind kind() const noexcept { return kind_; }
  int reply_code() const noexcept { return reply_code_; }
  // The server refused the login (an error reply to AUTH or to one of its steps).
  bool during_auth() const noexcept { return during_auth_; }

 private:
  FailureKind kind_;
  int reply_code_;
  bool during_auth_;
};

// A TLS client context: the system's trust roots (SSL_CERT_FILE / SSL_CERT_DIR honoured),
// peer verification, TLS 1.2 at least. Host names are checked per connection.
class TlsContext {
 public:
  TlsContext();  // throws SmtpError(kTls) when OpenSSL cannot set it up
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  void* native() const { return ctx_; }  // SSL_CTX*

 private:
  void* ctx_ = nullptr;
};

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // texts after the code and separator
};

// One recipient's RCPT TO reply.
struct RecipientReply {
  std::string address;
  Reply reply;
  bool accepted() const { return reply.code >= 200 && reply.code < 300; }
};

// What an SMTP client does for the delivery step; the standard one is SmtpConnection, a test
// or a caller may supply another.
class SmtpClient {
 public:
  virtual ~SmtpClient() = default;
  virtual void ehlo() = 0;
  virtual void starttls() = 0;
  virtual void login(const std::string& username, const std::string& password) = 0;
  // MAIL FROM, one RCPT TO per recipient, DATA with `message` (line ends normalised to CRLF,
  // dot-stuffed, terminated). Throws when the sender, every recipient or the data is
  // refused; otherwise answers every recipient's reply.
  virtual std::vector<RecipientReply> send(const std::string& from,
                                           const std::vector<std::string>& recipients,
                                           std::string_view message) = 0;
  // Closes, ignoring every failure; QUIT first only when the last step ended with a whole
  // reply.
  virtual void close() noexcept = 0;
};

// Whether an address can stand in MAIL FROM / RCPT TO without changing the command: no
// control characters, spaces or angle brackets, not empty, at most 320 bytes.
bool valid_envelope_address(std::string_view address);

// The same dialogue with message data normalised for DATA: CR, LF and CRLF each become CRLF,
// a line starting with "." gets another, and the data ends with CRLF "." CRLF.
std::string data_section(std::string_view message);

class SmtpConnection : public SmtpClient {
 public:
  enum class Security { kImplicitTls, kStartTls };

  // Connects to host:port and reads the greeting (for kImplicitTls after the handshake). The
  // time-out bounds the connection (once over every address of the name), each TLS handshake,
  // each command or message transfer and each reply as a whole, counted from its start,
  // however slowly the server trickles bytes: expiry is kTimeout (kTls during a handshake).
  // Throws SmtpError.
  SmtpConnection(const std::string& host, std::uint16_t port, Security security,
                 const TlsContext& tls, std::chrono::milliseconds timeout);
  ~SmtpConnection() override;

  void ehlo() override;
  // Requires the server to offer STARTTLS: a server that does not, or refuses it, fails with
  // kTls rather than going on in plain text.
  void starttls() override;
  // The first mechanism the server offers among CRAM-MD5, PLAIN and LOGIN.
  void login(const std::string& username, const std::string& password) override;
  std::vector<RecipientReply> send(const std::string& from, const std::vector<std::string>& recipients,
                                   std::string_view message) override;
  void close() noexcept override;

  // The extensions of the last EHLO reply (upper-cased keywords with their parameters).
  const std::vector<std::string>& extensions() const { return extensions_; }

 private:
  struct Transport;
  Reply command(const std::string& line);
  Reply read_reply();
  void write_all(std::string_view bytes);
  void start_tls_session();
  bool offers(std::string_view keyword, std::string* parameters = nullptr) const;

  std::unique_ptr<Transport> transport_;
  // True from a command, an answer or a handshake being sent until its whole reply (or the
  // handshake) is complete; a failure leaves it true and close() then sends no QUIT.
  bool in_step_ = false;
  std::string host_;
  const TlsContext& tls_;
  std::vector<std::string> extensions_;
};

}  // namespace talvex::smtp
