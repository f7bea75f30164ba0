#include "common/smtp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace talvex::smtp {
namespace {

TEST(SmtpData, LineEndsAreNormalisedAndDotsStuffedSoTheTextCannotEndTheData) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\r\nb", "a\r\nb\r\n.\r\n"},
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {"a\rb", "a\r\nb\r\n.\r\n"},
      {"x\r\n.\r\nQUIT\r\n", "x\r\n..\r\nQUIT\r\n.\r\n"},
      {"x\r.\rRSET", "x\r\n..\r\nRSET\r\n.\r\n"},
      {".start", "..start\r\n.\r\n"},
      {"", ".\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_section(c.in), c.out) << c.in;
}

TEST(SmtpData, EnvelopeAddressesThatWouldChangeTheCommandAreRefused) {
  EXPECT_TRUE(valid_envelope_address("a@example.com"));
  for (const std::string& bad : std::vector<std::string>{"", "a b@x", "a@x>\r\nRCPT TO:<b@y", "a@x\n", "<a@x>", std::string("a\0@x", 4),
                          std::string(321, 'a')}) {
    EXPECT_FALSE(valid_envelope_address(bad)) << bad;
  }
}

TEST(SmtpConnect, ClosedPortIsARefusedConnection) {
  TlsContext tls;
  // Port 1 on loopback has no listener on a test machine.
  try {
    SmtpConnection c("127.0.0.1", 1, SmtpConnection::Security::kStartTls, tls, std::chrono::seconds(5));
    FAIL() << "connected";
  } catch (const SmtpError& e) {
    EXPECT_EQ(e.kind(), FailureKind::kConnectionRefused) << e.what();
  }
}


// One TCP connection on 127.0.0.1 served by `serve` on a thread of its own: a stand-in for an
// SMTP server that answers or reads slowly.
class LoopbackServer {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool>& stop)>;

  explicit LoopbackServer(Serve serve, int receive_buffer = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    if (receive_buffer > 0) {
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listener_);
      throw std::runtime_error("listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Short receive waits, so that a server waiting for a command notices the stop.
      timeval tick{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
      serve(fd, stop_);
      ::close(fd);
    });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // wakes a pending accept
    thread_.join();
    ::close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the client has sent so far, read without waiting, added to `heard`.
void hear(int fd, std::string& heard) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) return;
    heard.append(chunk, static_cast<std::size_t>(n));
  }
}

// Sends `bytes` one at a time, `every` apart, keeping what the client sends meanwhile in
// `heard` when given; false once the client has gone.
bool drip(int fd, std::string_view bytes, std::chrono::milliseconds every, const std::atomic<bool>& stop,
          std::string* heard = nullptr) {
  for (const char c : bytes) {
    if (stop || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
    std::this_thread::sleep_for(every);
    if (heard != nullptr) hear(fd, *heard);
  }
  return true;
}

bool heard_quit(const std::string& heard) { return heard.find("QUIT\r\n") != std::string::npos; }

// Keeps what the client sends until it closes the connection, answering a QUIT.
void hear_to_the_end(int fd, const std::atomic<bool>& stop, std::string& heard) {
  bool answered = false;
  char chunk[4096];
  while (!stop) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    if (n < 0) continue;
    heard.append(chunk, static_cast<std::size_t>(n));
    if (!answered && heard_quit(heard)) answered = ::send(fd, "221 bye\r\n", 9, MSG_NOSIGNAL) == 9;
  }
}

bool send_text(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// One command line from the client; empty once the client has gone or the server stops.
std::string read_command(int fd, const std::atomic<bool>& stop) {
  std::string line;
  while (!stop && (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0)) {
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return {};
    if (n == 1) line += c;
  }
  return stop ? std::string() : line;
}

// Far below the 15 s of the real mailer; each dripped byte comes well inside it, the whole
// reply far outside (about 10 s).
constexpr std::chrono::milliseconds kShortTimeout{300};
constexpr std::chrono::milliseconds kDrip{50};

TEST(SmtpTimeout, AReplyOrHandshakeDrippedByteByByteFailsAtTheTimeOutNotAtItsEnd) {
  const std::string filler(200, 'x');
  std::string ehlo_reply;
  for (int i = 0; i < 30; ++i) ehlo_reply += "250-SIZE" + std::to_string(i) + "\r\n";
  ehlo_reply += "250 HELP\r\n";
  struct Case {
    std::string name;
    SmtpConnection::Security security;
    LoopbackServer::Serve serve;
    FailureKind kind;
  };
  const Case cases[] = {
      {"greeting", SmtpConnection::Security::kStartTls,
       [&](int fd, const std::atomic<bool>& stop) { drip(fd, "220 " + filler + "\r\n", kDrip, stop); },
       FailureKind::kTimeout},
      {"multi-line EHLO reply", SmtpConnection::Security::kStartTls,
       [&](int fd, const std::atomic<bool>& stop) {
         if (send_text(fd, "220 ready\r\n") && !read_command(fd, stop).empty()) drip(fd, ehlo_reply, kDrip, stop);
       },
       FailureKind::kTimeout},
      // A handshake record header announcing 16 KiB, then its body a byte at a time.
      {"TLS handshake", SmtpConnection::Security::kImplicitTls,
       [&](int fd, const std::atomic<bool>& stop) { drip(fd, std::string("\x16\x03\x03\x40\x00", 5) + filler, kDrip, stop); },
       FailureKind::kTls},
  };
  TlsContext tls;
  for (const auto& c : cases) {
    LoopbackServer server(c.serve);
    const auto started = std::chrono::steady_clock::now();
    try {
      SmtpConnection connection("127.0.0.1", server.port(), c.security, tls, kShortTimeout);
      connection.ehlo();
      ADD_FAILURE() << c.name << ": the dripped reply was waited for to its end";
    } catch (const SmtpError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, kShortTimeout * 10) << c.name;
  }
}

TEST(SmtpClose, QuitFollowsOnlyAStepThatEndedWithAWholeReply) {
  using Serve = std::function<void(int fd, const std::atomic<bool>& stop, std::string& heard)>;
  std::string ehlo_reply;
  for (int i = 0; i < 30; ++i) ehlo_reply += "250-SIZE" + std::to_string(i) + "\r\n";
  ehlo_reply += "250 HELP\r\n";
  // Greets, answers EHLO with `reply`, then keeps what follows.
  const auto answering = [](std::string reply) -> Serve {
    return [reply](int fd, const std::atomic<bool>& stop, std::string& heard) {
      if (send_text(fd, "220 ready\r\n") && !read_command(fd, stop).empty() && send_text(fd, reply)) {
        hear_to_the_end(fd, stop, heard);
      }
    };
  };
  struct Case {
    std::string name;
    Serve serve;
    bool starttls;  // STARTTLS after the EHLO
    bool step_fails;
    bool quit;
  };
  const Case cases[] = {
      {"EHLO accepted", answering("250-ready\r\n250 HELP\r\n"), false, false, true},
      {"EHLO refused with a whole reply", answering("550 no\r\n"), false, true, true},
      {"EHLO reply malformed", answering("2x0 what\r\n"), false, true, false},
      {"EHLO reply dripped past the time-out",
       [&](int fd, const std::atomic<bool>& stop, std::string& heard) {
         if (send_text(fd, "220 ready\r\n") && !read_command(fd, stop).empty()) {
           drip(fd, ehlo_reply, kDrip, stop, &heard);
           hear_to_the_end(fd, stop, heard);
         }
       },
       false, true, false},
      // After "220" the server starts its handshake: a record header announcing 16 KiB, then
      // its body a byte at a time.
      {"STARTTLS handshake dripped past the time-out",
       [&](int fd, const std::atomic<bool>& stop, std::string& heard) {
         if (!send_text(fd, "220 ready\r\n") || read_command(fd, stop).empty() ||
             !send_text(fd, "250-ready\r\n250 STARTTLS\r\n") || read_command(fd, stop).empty() ||
             !send_text(fd, "220 go ahead\r\n")) {
           return;
         }
         drip(fd, std::string("\x16\x03\x03\x40\x00", 5) + std::string(200, 'x'), kDrip, stop, &heard);
         hear_to_the_end(fd, stop, heard);
       },
       true, true, false},
  };
  TlsContext tls;
  for (const auto& c : cases) {
    std::string heard;
    std::chrono::steady_clock::duration closing{};
    {
      LoopbackServer server([&](int fd, const std::atomic<bool>& stop) { c.serve(fd, stop, heard); });
      SmtpConnection connection("127.0.0.1", server.port(), SmtpConnection::Security::kStartTls, tls, kShortTimeout);
      bool failed = false;
      try {
        connection.ehlo();
        if (c.starttls) connection.starttls();
      } catch (const SmtpError&) {
        failed = true;
      }
      EXPECT_EQ(failed, c.step_fails) << c.name;
      const auto started = std::chrono::steady_clock::now();
      connection.close();
      closing = std::chrono::steady_clock::now() - started;
    }  // the server has heard everything once its thread has ended
    EXPECT_EQ(heard_quit(heard), c.quit) << c.name << ": " << heard;
    // Without a QUIT nothing is waited for: a reply to one could not come before the time-out.
    if (!c.quit) {
      EXPECT_LT(closing, kShortTimeout) << c.name;
    }
  }
}

TEST(SmtpTimeout, AMessageTransferToAServerThatReadsSlowlyFailsAtTheTimeOut) {
  // About 4 MB/s: each read frees the client's buffer well within the time-out, but the whole
  // message would take several times as long.
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr double kBytesPerSecond = 4.0 * 1024 * 1024;
  std::string message;
  const std::string line = std::string(74, 'm') + "\r\n";
  while (message.size() < 32u * 1024 * 1024) message += line;
  const std::chrono::milliseconds timeout{1000};

  bool quit_in_data = false;
  std::optional<LoopbackServer> server;
  server.emplace(
      [&](int fd, const std::atomic<bool>& stop) {
        if (!send_text(fd, "220 ready\r\n")) return;
        for (const char* answer : {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go on\r\n"}) {
          if (read_command(fd, stop).empty() || !send_text(fd, answer)) return;
        }
        const auto started = std::chrono::steady_clock::now();
        std::size_t total = 0;
        std::string tail;
        std::vector<char> chunk(kChunk);
        // Until the client has closed; once the test is over, without the slow pace, so that
        // whatever the client wrote last is read.
        for (;;) {
          const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
          if (n < 0) {
            if (stop) return;
            continue;
          }
          total += static_cast<std::size_t>(n);
          tail.append(chunk.data(), static_cast<std::size_t>(n));
          quit_in_data = quit_in_data || heard_quit(tail);
          if (tail.size() > 5) tail.erase(0, tail.size() - 5);
          if (tail == "\r\n.\r\n") {
            send_text(fd, "250 accepted\r\n");
            return;
          }
          if (!stop) std::this_thread::sleep_until(started + std::chrono::duration<double>(total / kBytesPerSecond));
        }
      },
      32 * 1024);
  TlsContext tls;
  const auto started = std::chrono::steady_clock::now();
  SmtpConnection connection("127.0.0.1", server->port(), SmtpConnection::Security::kStartTls, tls, timeout);
  try {
    connection.ehlo();
    connection.send("talvex@example.com", {"owner@example.com"}, message);
    ADD_FAILURE() << "the slow transfer was waited for to its end";
  } catch (const SmtpError& e) {
    EXPECT_EQ(e.kind(), FailureKind::kTimeout) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, timeout * 10);
  // The server is still reading the message: a QUIT now would become part of it.
  connection.close();
  server.reset();
  EXPECT_FALSE(quit_in_data);
}

}  // namespace
}  // namespace talvex::smtp
