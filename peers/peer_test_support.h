// Test support for the peer folder's tests and benchmarks: the check of a PeerLinkError, a TLS
// server that answers each connection with whatever a script makes of its request, and the
// enabled links and network namespace of the two-PC tests.
#pragma once

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "peers/peer_link.h"

namespace talvex::peers {

inline void expect_code(const std::function<void()>& call, const std::string& code, int status = 400,
                        const char* message = nullptr) {
  try {
    call();
    ADD_FAILURE() << "expected " << code;
  } catch (const PeerLinkError& error) {
    EXPECT_EQ(error.code(), code) << error.message();
    EXPECT_EQ(error.status(), status) << error.code();
    if (message != nullptr) {
      EXPECT_EQ(error.message(), message);
    }
  }
}

// Saves `link` as paired with itself at 10.99.0.1: an incoming peer and the outgoing peer
// `outgoing_id` on one `token` (sealed with the link's own seal), the listener marked running.
// Answers the listener key's password.
inline std::string pair_with_self(PeerLink& link, const std::string& token, const std::string& outgoing_id) {
  Json settings = link.settings_copy();
  settings["enabled"] = true;
  settings["bind_ip"] = "10.99.0.1";
  const std::string password = link.prepare_identity(settings, "10.99.0.1");
  const std::string pin = settings["certificate"]["sha256"].get<std::string>();
  settings["incoming"]["incoming-0123456789abcdef0123456789abcdef"] = {
      {"name", "Bench"}, {"token_hash", sha256_hex(token)}, {"token_ciphertext", link._seal(token)},
      {"published", Json::object()}};
  settings["outgoing"][outgoing_id] = {{"name", "Self"},          {"host", "10.99.0.1"},     {"port", 8786},
                                       {"overlay_network", false}, {"address_revision", 1}, {"cert_sha256", pin},
                                       {"token_ciphertext", link._seal(token)}};
  link.save_settings(settings);
  link.listener_started();
  return password;
}

// An enabled link on `bind_ip` with its listener identity made, sealing in the clear; answers
// the key password and the certificate pin through the last two arguments.
inline std::shared_ptr<PeerLink> enabled_test_link(const std::filesystem::path& folder, const std::string& bind_ip,
                                                   std::string& password, std::string& pin) {
  PeerLinkOptions options;
  options.seal = [](std::string_view b) { return std::string(b); };
  options.unseal = [](std::string_view b) { return std::string(b); };
  auto link = std::make_shared<PeerLink>(folder, ExportCallback{}, options);
  Json settings = link->settings_copy();
  settings["enabled"] = true;
  settings["bind_ip"] = bind_ip;
  password = link->prepare_identity(settings, bind_ip);
  pin = settings["certificate"]["sha256"].get<std::string>();
  return link;
}

// Moves the process into a network namespace of its own with 10.99.0.1, 10.99.0.2 and
// 10.99.0.4 on its loopback; false where no namespace can be made (the test then exits 77,
// skipped).
inline bool enter_two_pc_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up && ip addr add 10.99.0.1/32 dev lo && ip addr add 10.99.0.2/32 dev lo && "
                     "ip addr add 10.99.0.4/32 dev lo") == 0;
}

// A link whose listener identity is made for `bind_ip` and whose listener is marked as
// running (nothing is bound); answers the key password through `password` when given.
inline std::shared_ptr<PeerLink> running_test_link(const std::filesystem::path& folder, const std::string& bind_ip,
                                                   PeerLinkOptions options, std::string* password = nullptr) {
  auto link = std::make_shared<PeerLink>(folder, ExportCallback{}, std::move(options));
  Json settings = link->settings_copy();
  settings["enabled"] = true;
  settings["bind_ip"] = bind_ip;
  const std::string key_password = link->prepare_identity(settings, bind_ip);
  if (password != nullptr) *password = key_password;
  link->listener_started();
  return link;
}

// Reads one request (its head and the Content-Length body) per connection on 127.0.0.1 and
// writes back the script's reply; no HTTP checks of its own. `tune`, when given, adjusts the
// TLS context (protocol versions, suites) before the first connection.
class ScriptedServer {
 public:
  using Script = std::function<std::string(const std::string& request)>;
  ScriptedServer(const std::filesystem::path& certificate, const std::filesystem::path& key,
                 const std::string& password, Script script, const std::function<void(SSL_CTX*)>& tune = {})
      : tls_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)),
        script_(std::move(script)) {
    tls_.set_password_callback(
        [password](std::size_t, boost::asio::ssl::context::password_purpose) { return password; });
    tls_.use_certificate_chain_file(certificate.string());
    tls_.use_private_key_file(key.string(), boost::asio::ssl::context::pem);
    if (tune) tune(tls_.native_handle());
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    boost::system::error_code ignored;
    // Wake the blocking accept with one last connection.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int requests() const { return requests_; }

 private:
  void run() {
    while (!stop_) {
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io_, tls_);
      boost::system::error_code ec;
      acceptor_.accept(stream.next_layer(), ec);
      if (ec || stop_) return;
      // Like the listener: no Nagle delay, so timings compare like with like.
      stream.next_layer().set_option(boost::asio::ip::tcp::no_delay(true), ec);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) continue;
      std::string data;
      char buffer[16384];
      std::size_t end = std::string::npos;
      while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        const std::size_t n = stream.read_some(boost::asio::buffer(buffer), ec);
        if (ec) break;
        data.append(buffer, n);
      }
      if (end == std::string::npos) continue;
      const auto at = data.find("Content-Length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
      while (data.size() < end + 4 + length) {
        const std::size_t n = stream.read_some(boost::asio::buffer(buffer), ec);
        if (ec) break;
        data.append(buffer, n);
      }
      ++requests_;
      const std::string reply = script_(data);
      boost::asio::write(stream, boost::asio::buffer(reply), ec);
      stream.shutdown(ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A host on 127.0.0.1 that takes TCP connections where a peer listener is expected and then
// fails the TLS handshake in one way, connection after connection.
class PlainTcpHost {
 public:
  enum class Behaviour {
    kSilent,           // never answers the ClientHello; holds the connection until the client gives up
    kCloseAtOnce,      // closes as soon as it has accepted
    kCloseAfterHello,  // reads the ClientHello, then closes: a clean end of the stream
    kReset,            // closes with a reset
    kAlert,            // answers the ClientHello with a fatal TLS handshake_failure alert
  };
  explicit PlainTcpHost(Behaviour behaviour)
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)),
        behaviour_(behaviour) {
    thread_ = std::thread([this] { run(); });
  }
  ~PlainTcpHost() {
    stop_ = true;
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  PlainTcpHost(const PlainTcpHost&) = delete;
  PlainTcpHost& operator=(const PlainTcpHost&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }

 private:
  void run() {
    while (!stop_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      ++accepted_;
      char buffer[4096];
      switch (behaviour_) {
        case Behaviour::kSilent:
          // Reads whatever comes until the client closes.
          while (!ec) socket.read_some(boost::asio::buffer(buffer), ec);
          break;
        case Behaviour::kCloseAtOnce:
          break;
        case Behaviour::kCloseAfterHello:
          socket.read_some(boost::asio::buffer(buffer), ec);
          break;
        case Behaviour::kReset:
          socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
          break;
        case Behaviour::kAlert: {
          socket.read_some(boost::asio::buffer(buffer), ec);
          static const unsigned char kHandshakeFailure[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
          boost::asio::write(socket, boost::asio::buffer(kHandshakeFailure), ec);
          socket.shutdown(boost::asio::socket_base::shutdown_send, ec);
          while (!ec) socket.read_some(boost::asio::buffer(buffer), ec);
          break;
        }
      }
      socket.close(ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Behaviour behaviour_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace talvex::peers
