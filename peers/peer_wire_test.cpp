#include "peers/peer_wire.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fstream>
#include <functional>
#include <thread>

#include "common/crypto.h"
#include "common/fifo_test_support.h"
#include "common/test_temp_folder.h"
#include "peers/peer_test_support.h"

namespace talvex::peers {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

// The token the fixture's incoming record accepts by hash; 64 characters, the same length as the
// token the server is given.
const std::string kToken(64, 'A');
// Same length as kToken but never stored, so it reaches the token check and fails there rather
// than on its form.
const std::string kOtherToken(64, 'B');
// Points at kBindIp and is what most client tests call; the repair test also moves it.
const char* const kOutgoing = "peer-0123456789abcdef0123456789abcdef";
// A second outgoing record at another host with the same pin, so a repair of one record can be
// seen to leave the other alone.
const char* const kSecondOutgoing = "peer-fedcba9876543210fedcba9876543210";
const char* const kBindIp = "10.99.0.1";

// Creates any missing parent folders first, so a path under a fresh temporary folder can be
// written directly.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One link that both listens and calls itself: its outgoing records point at its own
// listener's address (rerouted to 127.0.0.1 by the client factory), pinned to its own
// certificate, with the token its incoming record accepts.
struct Fixture {
  TestTempFolder temp{"peer-wire"};
  // Raised by the unseal option on every opening of a sealed token; a test compares it before and
  // after a call to prove the token stayed closed.
  std::atomic<int> unseal_calls{0};
  // Raised once per client connection through factory(); a value that stays the same proves the
  // request was refused before connecting.
  std::atomic<int> connections{0};
  // Stays 0 until a test points it at a server; factory() reads it at each call, so changing it
  // between calls retargets the next connection.
  std::uint16_t target_port = 0;
  // The per-operation limit handed to make_tls_connection; the handshake test lowers it to 2000 ms
  // so the silent host fails quickly.
  std::chrono::milliseconds client_timeout{5000};
  std::shared_ptr<PeerLink> link;
  std::string password;
  std::string pin;

  Fixture() {
    PeerLinkOptions options;
    options.seal = [](std::string_view b) { return std::string(b); };
    // Counts the call, then returns the bytes as given, like seal, so sealed tokens equal their
    // plain text.
    options.unseal = [this](std::string_view b) {
      ++unseal_calls;
      return std::string(b);
    };
    link = std::make_shared<PeerLink>(temp.path() / "peer-link", ExportCallback{}, options);
    Json settings = link->settings_copy();
    settings["enabled"] = true;
    settings["bind_ip"] = kBindIp;
    // prepare_identity writes the certificate entry into settings and returns the key password,
    // which every ReadServer below needs; the entry's sha256 becomes the pin the outgoing records
    // trust.
    password = link->prepare_identity(settings, kBindIp);
    pin = settings["certificate"]["sha256"].get<std::string>();
    settings["incoming"]["incoming-0123456789abcdef0123456789abcdef"] = {
        {"name", "Desk"},
        {"token_hash", sha256_hex(kToken)},
        {"token_ciphertext", link->_seal(kToken)},
        {"published", Json::object()}};
    // Addressed to the link's own listener address and pinned to its own certificate, so a pull
    // through this record passes the pin check whenever it reaches this link's listener.
    settings["outgoing"][kOutgoing] = outgoing_record(kBindIp, pin);
    settings["outgoing"][kSecondOutgoing] = outgoing_record("10.99.0.2", pin);
    link->save_settings(settings);
    // Without this the client refuses before connecting with PEER_NOT_CONNECTED, as
    // RefusesBeforeConnecting shows.
    link->listener_started();
  }

  // Every record starts at address_revision 1 and holds kToken sealed; the repair helpers below
  // raise the revision.
  Json outgoing_record(const std::string& host, const std::string& fingerprint) {
    return Json{{"name", "Self"},          {"host", host},
                {"port", 8786},            {"overlay_network", false},
                {"address_revision", 1},   {"cert_sha256", fingerprint},
                {"token_ciphertext", link->_seal(kToken)}};
  }
  fs::path certificate() const { return temp.path() / "peer-link" / "certificate.pem"; }
  fs::path key() const { return temp.path() / "peer-link" / "private-key.pem"; }

  ClientFactory factory() {
    return [this](const std::string&, std::uint16_t) {
      ++connections;
      return make_tls_connection("127.0.0.1", target_port, client_timeout);
    };
  }
};

// read_published echoes the room with an empty message list, and post_published acknowledges it.
// The room "explode" makes the read service throw, which the server must turn into a 500 with
// PEER_READ_FAILED.
LibraryReadHandler::Services echo_services() {
  LibraryReadHandler::Services services;
  services.read_published = [](const std::string&, const Json& body) {
    if (body.value("room_id", "") == "explode") throw std::runtime_error("boom");
    return Json{{"room_id", body["room_id"]}, {"messages", Json::array()}};
  };
  services.post_published = [](const std::string&, const Json& body) {
    return Json{{"stored", true}, {"room_id", body["room_id"]}};
  };
  return services;
}

// Sends raw request bytes over TLS and returns everything the server answered.
std::string round_trip(std::uint16_t port, const std::string& request) {
  // Reads until read_some returns 0. This ends only because every reply closes the connection; a
  // transport error propagates to the caller.
  auto connection = make_tls_connection("127.0.0.1", port, std::chrono::milliseconds(5000));
  connection->connect();
  connection->write_all(request);
  std::string reply;
  char buffer[4096];
  while (std::size_t n = connection->read_some(buffer, sizeof buffer)) reply.append(buffer, n);
  return reply;
}

// Everything before the first CRLF; when there is none, find returns npos and the whole reply is
// returned.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string body_of(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  // The body begins 4 bytes past the blank line; a reply without one, such as a dropped
  // connection, gives "".
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body) {
  // Each header in `headers` must end in CRLF; the CRLF added here is the blank line ending the
  // head. The body is appended as given, so its length must match Content-Length.
  return method + " " + target + " HTTP/1.1\r\n" + headers + "\r\n" + body;
}

// `length` must be the body's byte count. For example {"room_id":"r1"} is 16 bytes,
// {"room_id":"explode"} is 21 and the duplicate-member body is 29.
std::string standard_headers(std::size_t length, const std::string& extra = "") {
  return "Host: 10.99.0.1:8786\r\nAuthorization: Bearer " + kToken +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra;
}

TEST(PeerServer, ChecksRunInOrderWithExactReplies) {
  Fixture f;
  auto handler = std::make_shared<LibraryReadHandler>(f.link, echo_services());
  // Port 0 binds an ephemeral port, which server.port() reports to each round trip.
  ReadServer server("127.0.0.1", 0, handler, f.certificate(), f.key(), f.password);
  const std::string read_body = R"({"room_id":"r1"})";
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  const std::string json_type = "Content-Type: application/json\r\n";
  const std::string host = "Host: 10.99.0.1:8786\r\n";
  const std::string length = "Content-Length: " + std::to_string(read_body.size()) + "\r\n";
  const std::string not_found =
      R"({"error":{"code":"PEER_NOT_FOUND","message":"Only library reads and explicitly enabled peer messages are available."}})";
  const std::string bad_host =
      R"({"error":{"code":"PEER_INVALID_HOST","message":"Use the explicitly configured private peer endpoint."}})";
  const std::string bad_origin =
      R"({"error":{"code":"PEER_INVALID_ORIGIN","message":"Browser cross-origin access is not supported."}})";
  const std::string bounded =
      R"({"error":{"code":"PEER_INVALID_REQUEST","message":"A bounded JSON request body is required."}})";
  const std::string unauthorized = R"({"error":{"code":"PEER_UNAUTHORIZED","message":"Peer authentication failed."}})";
  const std::string method =
      R"({"error":{"code":"PEER_METHOD_NOT_ALLOWED","message":"Only POST /library/read and /library/post are available."}})";
  // The JSON prefix is 51 bytes and is padded with spaces up to 524288 bytes, the full message
  // request limit. It shows that the post route accepts a body of exactly that size.
  const std::string big_post =
      R"({"room_id":"r1","text":"x","remote_request_id":"q"})" + std::string(524'288 - 51, ' ');
  ASSERT_EQ(big_post.size(), 524'288u);

  struct Case {
    const char* what;
    std::string request;
    const char* status;
    std::string body;
  };
  // Each case breaks one rule. "Trailing slash, bad host too" answers 404, not 403, so the path is
  // judged before the Host. "Origin" and "two hosts" carry no token yet answer 403, so those
  // checks come before authentication. Content types match without regard to case and with
  // parameters allowed. The read route refuses an announced 32769 bytes from the header alone. A
  // 31-character bearer is rejected like an unknown token. The duplicate member passes
  // authentication and then fails the strict JSON read.
  const std::vector<Case> cases = {
      {"read", request("POST", "/library/read", host + auth + json_type + length, read_body), "200 OK",
       R"({"bundle":{"room_id":"r1","messages":[]}})"},
      {"query string", request("POST", "/library/read?x=1", host + auth + json_type + length, read_body),
       "404 Not Found", not_found},
      {"trailing slash, bad host too", request("POST", "/library/read/", "Host: x\r\n" + auth + json_type + length, read_body),
       "404 Not Found", not_found},
      {"reconnect unattached", request("POST", "/reconnect/info", host + auth + json_type + length, read_body),
       "404 Not Found", not_found},
      {"pairing unattached", request("POST", "/pair/request", host + auth + json_type + length, read_body),
       "404 Not Found", not_found},
      {"other host", request("POST", "/library/read", "Host: 10.99.0.1:8787\r\n" + auth + json_type + length, read_body),
       "403 Forbidden", bad_host},
      {"two hosts", request("POST", "/library/read", host + host + json_type + length, read_body), "403 Forbidden",
       bad_host},
      {"origin", request("POST", "/library/read", host + "Origin: http://x\r\n" + json_type + length, read_body),
       "403 Forbidden", bad_origin},
      {"cross-site", request("POST", "/library/read", host + "Sec-Fetch-Site: cross-site\r\n" + auth + json_type + length,
                             read_body),
       "403 Forbidden", bad_origin},
      {"chunked", request("POST", "/library/read", host + auth + json_type + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       "400 Bad Request", bounded},
      {"length 0", request("POST", "/library/read", host + auth + json_type + "Content-Length: 0\r\n", ""),
       "400 Bad Request", bounded},
      {"length abc", request("POST", "/library/read", host + auth + json_type + "Content-Length: abc\r\n", ""),
       "400 Bad Request", bounded},
      {"two lengths", request("POST", "/library/read", host + auth + json_type + length + length, read_body),
       "400 Bad Request", bounded},
      {"read of 32769", request("POST", "/library/read", host + auth + json_type + "Content-Length: 32769\r\n", ""),
       "400 Bad Request", bounded},
      {"text type", request("POST", "/library/read", host + auth + "Content-Type: text/plain\r\n" + length, read_body),
       "400 Bad Request", bounded},
      {"type with parameters",
       request("POST", "/library/read", host + auth + "Content-Type: Application/JSON; charset=utf-8\r\n" + length,
               read_body),
       "200 OK", R"({"bundle":{"room_id":"r1","messages":[]}})"},
      {"no authorization", request("POST", "/library/read", host + json_type + length, read_body), "401 Unauthorized",
       unauthorized},
      {"basic authorization",
       request("POST", "/library/read", host + "Authorization: Basic abc\r\n" + json_type + length, read_body),
       "401 Unauthorized", unauthorized},
      {"unknown token",
       request("POST", "/library/read", host + "Authorization: Bearer " + kOtherToken + "\r\n" + json_type + length,
               read_body),
       "401 Unauthorized", unauthorized},
      {"short token", request("POST", "/library/read", host + "Authorization: Bearer " + std::string(31, 'A') + "\r\n" +
                                                           json_type + length,
                              read_body),
       "401 Unauthorized", unauthorized},
      {"duplicate member", request("POST", "/library/read", standard_headers(29), R"({"room_id":"a","room_id":"b"})"),
       "400 Bad Request", R"({"error":{"code":"PEER_INVALID_DATA","message":"The peer returned invalid JSON."}})"},
      {"largest post", request("POST", "/library/post", standard_headers(big_post.size()), big_post), "200 OK",
       R"({"receipt":{"stored":true,"room_id":"r1"}})"},
      {"service failure", request("POST", "/library/read", standard_headers(21), R"({"room_id":"explode"})"),
       "500 Internal Server Error",
       R"({"error":{"code":"PEER_READ_FAILED","message":"The published library could not be read."}})"},
      {"GET", request("GET", "/library/read", host, ""), "405 Method Not Allowed", method},
      {"HEAD", request("HEAD", "/library/read", host, ""), "405 Method Not Allowed", ""},
  };
  // Each case opens its own connection, because the server answers one request per connection.
  for (const auto& c : cases) {
    const std::string reply = round_trip(server.port(), c.request);
    EXPECT_EQ(status_line(reply), std::string("HTTP/1.1 ") + c.status) << c.what;
    EXPECT_EQ(body_of(reply), c.body) << c.what;
    // Every reply carries these headers, whether it is a success or an error, and HEAD's empty
    // reply carries them too.
    EXPECT_NE(reply.find("\r\nServer: TVXPeerLibrary\r\n"), std::string::npos) << c.what;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
    EXPECT_NE(reply.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos) << c.what;
  }
  // HEAD keeps the length of the body it leaves out.
  const std::string head = round_trip(server.port(), request("HEAD", "/library/read", host, ""));
  EXPECT_NE(head.find("Content-Length: " + std::to_string(method.size()) + "\r\n"), std::string::npos);
}

TEST(PeerServer, AttachedRoutesAppearAtOnceAndBodiesWaitForAuthentication) {
  Fixture f;
  auto handler = std::make_shared<LibraryReadHandler>(f.link, echo_services());
  ReadServer server("127.0.0.1", 0, handler, f.certificate(), f.key(), f.password);
  std::atomic<int> reconnect_calls{0};
  // Attached while the server is already running. Services are read at each request, so the next
  // request sees the route without a restart.
  handler->attach_reconnect([&](const std::string& token, const Json& body) {
    ++reconnect_calls;
    EXPECT_EQ(token, kToken);
    return Json{{"echo", body}};
  });
  const std::string body = R"({"a":1})";
  // The reply wraps the service's result under "reconnect", the same way read results sit under
  // "bundle" and post results under "receipt".
  EXPECT_EQ(body_of(round_trip(server.port(), request("POST", "/reconnect/info", standard_headers(body.size()), body))),
            R"({"reconnect":{"echo":{"a":1}}})");
  EXPECT_EQ(reconnect_calls, 1);
  // A refused token answers before any body byte arrives: the reply comes although the
  // announced body is never sent.
  const std::string reply =
      round_trip(server.port(), request("POST", "/reconnect/info",
                                      "Host: 10.99.0.1:8786\r\nAuthorization: Bearer " + kOtherToken +
                                          "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n",
                                      ""));
  // Content-Length announces 100 bytes and none are sent. Had the server waited for the body, it
  // would time out and close without a reply, and this status line would be empty.
  EXPECT_EQ(status_line(reply), "HTTP/1.1 401 Unauthorized");
  // An empty function detaches the route again.
  handler->attach_reconnect({});
  EXPECT_EQ(status_line(round_trip(server.port(), request("POST", "/reconnect/info", standard_headers(body.size()), body))),
            "HTTP/1.1 404 Not Found");
  // The stopped listener refuses authentication with 503.
  f.link->listener_detached();
  // Uses the valid token; once the link reports its listener as detached, authentication itself
  // answers 503.
  EXPECT_EQ(status_line(round_trip(server.port(), request("POST", "/library/read", standard_headers(16), R"({"room_id":"r1"})"))),
            "HTTP/1.1 503 Service Unavailable");
}

// The handler over a scripted stream: what arrives in which pieces, and what it wrote.
struct ScriptedExchange {
  // Plays a connection from fixed pieces, returned in order and cut to the caller's buffer size.
  // For example, a 10-byte piece read with a size of 4 comes back as 4, 4 and 2 bytes.
  ScriptedExchange(std::vector<std::string> p, bool stall = false) : pieces(std::move(p)), stall_at_end(stall) {}
  // Consumed in place: read_some erases what it hands out, so one ScriptedExchange serves a single
  // exchange.
  std::vector<std::string> pieces;
  std::size_t next = 0;
  // When true, reading past the last piece throws a kSocket PeerTransportError, as a time-out
  // would; when false it returns 0, as a closed peer would.
  bool stall_at_end = false;
  std::string written;
  // The lambdas capture `this`, so the ScriptedExchange must outlive the returned Exchange.
  LibraryReadHandler::Exchange exchange() {
    return {[this](char* buffer, std::size_t size) -> std::size_t {
              if (next == pieces.size()) {
                if (stall_at_end) throw PeerTransportError(PeerTransportError::Kind::kSocket, "timed out");
                return 0;
              }
              std::string& piece = pieces[next];
              const std::size_t n = std::min(size, piece.size());
              std::memcpy(buffer, piece.data(), n);
              piece.erase(0, n);
              if (piece.empty()) ++next;
              return n;
            },
            [this](std::string_view bytes) { written += bytes; }, "10.99.0.2"};
  }
};

TEST(PeerServer, ShortBodiesAnswerIncompleteAndStalledOnesNothing) {
  Fixture f;
  LibraryReadHandler handler(f.link, echo_services());
  // Announces 40 body bytes but sends only the 10 bytes of {"room_id" before the stream ends. The
  // handler still answers, with a 400 saying the body was incomplete.
  ScriptedExchange closed{{request("POST", "/library/read", standard_headers(40), R"({"room_id")")}};
  auto exchange = closed.exchange();
  handler.serve(exchange);
  EXPECT_EQ(status_line(closed.written), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(body_of(closed.written),
            R"({"error":{"code":"PEER_INVALID_REQUEST","message":"The request body was incomplete."}})");
  // The same short body, but the stream stalls instead of ending. The time-out propagates out of
  // serve and nothing is written.
  ScriptedExchange stalled{{request("POST", "/library/read", standard_headers(40), R"({"room_id")")}, true};
  auto stalled_exchange = stalled.exchange();
  EXPECT_THROW(handler.serve(stalled_exchange), PeerTransportError);
  EXPECT_EQ(stalled.written, "");
  // Nothing at all, or half a head: dropped without a reply.
  ScriptedExchange silent{{"POST /library/read HTTP/1.1\r\nHost: 10"}, true};
  auto silent_exchange = silent.exchange();
  EXPECT_THROW(handler.serve(silent_exchange), PeerTransportError);
  EXPECT_EQ(silent.written, "");
  // The head and body split anywhere still make one request.
  const std::string whole = request("POST", "/library/read", standard_headers(16), R"({"room_id":"r1"})");
  // The cuts fall at 7 and 67 bytes, inside the request line and inside the headers, so the
  // handler must join reads until the head and body are complete.
  ScriptedExchange split{{whole.substr(0, 7), whole.substr(7, 60), whole.substr(67)}};
  auto split_exchange = split.exchange();
  handler.serve(split_exchange);
  EXPECT_EQ(body_of(split.written), R"({"bundle":{"room_id":"r1","messages":[]}})");
}

// One handshaken connection to `port` for each request slot of a listener.
std::vector<std::unique_ptr<PeerConnection>> fill_request_slots(std::uint16_t port) {
  std::vector<std::unique_ptr<PeerConnection>> connections;
  for (int i = 0; i < kRequestSlots; ++i) {
    connections.push_back(make_tls_connection("127.0.0.1", port, std::chrono::milliseconds(5000)));
    connections.back()->connect();
  }
  return connections;
}

TEST(PeerServer, NinthConcurrentConnectionIsClosedUnanswered) {
  Fixture f;
  auto handler = std::make_shared<LibraryReadHandler>(f.link, echo_services());
  ReadServerOptions options;
  // Shorter than the default 10 s, so the eight silent holders time out and free their slots well
  // inside the test's waits.
  options.socket_timeout = std::chrono::milliseconds(1500);
  ReadServer server("127.0.0.1", 0, handler, f.certificate(), f.key(), f.password, options);
  std::vector<std::unique_ptr<PeerConnection>> held = fill_request_slots(server.port());
  // Let the listener hand the eight to their threads before the ninth arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto ninth = make_tls_connection("127.0.0.1", server.port(), std::chrono::milliseconds(5000));
  // The handshake succeeds because the listener performs it before looking for a free slot; only
  // after that is the connection closed.
  ninth->connect();
  // Closed unanswered: the end of the stream, or a reset when the request was still unread.
  auto unanswered = [](PeerConnection& connection, bool send_request) {
    try {
      if (send_request) connection.write_all(request("POST", "/library/read", standard_headers(16), R"({"room_id":"r1"})"));
      char buffer[64];
      // True when the stream ends with no bytes. Any exception counts as a reset, which is the
      // other form an unanswered close takes.
      return connection.read_some(buffer, sizeof buffer) == 0;
    } catch (const std::exception&) {
      return true;
    }
  };
  // The ninth sends a full valid request first, so the missing reply comes from the full slots and
  // not from an unread request.
  EXPECT_TRUE(unanswered(*ninth, true));
  // The eight silent ones time out without any reply, and their slots come back.
  for (auto& connection : held) EXPECT_TRUE(unanswered(*connection, false));
  // A slot comes back once its thread has ended, which on a busy machine can lag the close.
  std::string answer;
  // Retries every 100 ms for up to 100 attempts (about 10 s), treating a failed round trip as a
  // slot still taken.
  for (int i = 0; i < 100 && answer != "HTTP/1.1 200 OK"; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      answer = status_line(round_trip(server.port(), request("POST", "/library/read", standard_headers(16), R"({"room_id":"r1"})")));
    } catch (const std::exception&) {
      answer.clear();
    }
  }
  EXPECT_EQ(answer, "HTTP/1.1 200 OK");
}

TEST(PeerServer, DripFedRequestsLoseTheirSlotsWithinOneTimeOut) {
  Fixture f;
  auto handler = std::make_shared<LibraryReadHandler>(f.link, echo_services());
  ReadServerOptions options;
  // Each dripper sends a byte every half second, well inside 3 s, so only a bound on the whole
  // request can free the slots.
  options.socket_timeout = std::chrono::milliseconds(3000);
  ReadServer server("127.0.0.1", 0, handler, f.certificate(), f.key(), f.password, options);
  f.target_port = server.port();
  // Eight clients that send their head a byte every half second, never slow enough for one
  // read to time out, and keep going until the test ends.
  std::vector<std::unique_ptr<PeerConnection>> drippers = fill_request_slots(server.port());
  // Once these bytes are out, the dripper sends 'a' forever, so the X-Drip header value never ends
  // and the head is never complete.
  const std::string head = "POST /library/read HTTP/1.1\r\nX-Drip: ";
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    // One byte to every dripper per round. The 500 ms pause is taken in 50 ms steps, so clearing
    // `dripping` stops the thread within about 50 ms.
    for (std::size_t sent = 0; dripping; ++sent) {
      const std::string byte(1, sent < head.size() ? head[sent] : 'a');
      for (auto& connection : drippers) {
        try {
          connection->write_all(byte);
        } catch (const std::exception&) {
          // Dropped by the listener; the others drip on.
        }
      }
      for (int i = 0; i < 10 && dripping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Stops and joins the drip thread both when called and in its destructor. An ASSERT that leaves
  // early still joins the thread, because destroying a joinable std::thread calls std::terminate.
  // It is declared after `drip`, so it runs first.
  struct StopDripping {
    std::atomic<bool>& dripping;
    std::thread& drip;
    void operator()() {
      dripping = false;
      if (drip.joinable()) drip.join();
    }
    ~StopDripping() { (*this)(); }
  } stop_dripping{dripping, drip};

  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };
  // Waits up to 10 s until all eight slots hold a dripper; the ASSERT below makes sure the pull
  // really competes with full slots.
  while (server.requests_in_flight() < kRequestSlots && elapsed() < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(server.requests_in_flight(), kRequestSlots);
  // Each dripper has one time-out (3 s) for its whole request; without that bound they hold
  // every slot for as long as they drip, and this loop runs out.
  std::optional<Json> pulled;
  // While the slots are full the listener closes the pull's connection unanswered, which the
  // client reports as PEER_CONNECTION_FAILED. The loop retries every 200 ms until one slot's
  // time-out expires, with 30 s in all.
  while (!pulled && elapsed() < std::chrono::seconds(30)) {
    try {
      // Works only because target_port was set to the server's port right after the server
      // started.
      pulled = pull(*f.link, f.factory(), kOutgoing, "r1");
    } catch (const PeerLinkError& error) {
      EXPECT_EQ(error.code(), "PEER_CONNECTION_FAILED");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ASSERT_TRUE(pulled) << "the dripping clients kept every request slot";
  EXPECT_EQ(*pulled, (Json{{"room_id", "r1"}, {"messages", Json::array()}}));
  // The drippers were dropped without a reply.
  stop_dripping();
  for (auto& connection : drippers) {
    char buffer[64];
    std::size_t n = 0;
    try {
      // A dropped dripper reads end of stream or throws; in both cases n stays 0, so any reply
      // byte would fail the check.
      n = connection->read_some(buffer, sizeof buffer);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(n, 0u);
  }
}

TEST(PeerServer, ARequestThatCameInTimeIsReadAfterItsHandlerWaitedPastTheTimeOut) {
  Fixture f;
  LibraryReadHandler::Services services = echo_services();
  // Route authentication that waits, as pairing waits for its lock while this PC joins another.
  services.pairing_authenticate = [](const std::string&, const std::string&, const std::string&) {
    // 2500 ms, longer than the 1000 ms socket time-out, so the body is read only after the whole
    // time-out has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  };
  services.pairing = [](const std::string& path, const std::string&, const Json& body, const std::string&) {
    return Json{{"path", path}, {"body", body}};
  };
  auto handler = std::make_shared<LibraryReadHandler>(f.link, services);
  ReadServerOptions options;
  options.socket_timeout = std::chrono::milliseconds(1000);
  ReadServer server("127.0.0.1", 0, handler, f.certificate(), f.key(), f.password, options);
  // 20 s, so the client does not give up before the server's delayed reply.
  auto connection = make_tls_connection("127.0.0.1", server.port(), std::chrono::milliseconds(20000));
  connection->connect();
  // The head first and the body a little later, so the body is read only after the wait.
  const std::string body = R"({"request_id":"q1"})";
  // The head announces the body's length but carries none of it; the body follows 200 ms later,
  // while the authenticator is still waiting.
  connection->write_all(request("POST", "/pair/poll", standard_headers(body.size()), ""));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  connection->write_all(body);
  std::string reply;
  char buffer[4096];
  try {
    while (std::size_t n = connection->read_some(buffer, sizeof buffer)) reply.append(buffer, n);
  } catch (const std::exception&) {
    // A reset: the reply check below fails.
  }
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << reply;
  // The pairing service gets the route path and the parsed body, and the reply wraps its result
  // under "pairing".
  EXPECT_EQ(body_of(reply), R"({"pairing":{"path":"/pair/poll","body":{"request_id":"q1"}}})");
}

TEST(PeerServer, RestartBindsAgainButASecondListenerIsRefused) {
  Fixture f;
  auto handler = std::make_shared<LibraryReadHandler>(f.link, echo_services());
  std::uint16_t port = 0;
  {
    ReadServer first("127.0.0.1", 0, handler, f.certificate(), f.key(), f.password);
    port = first.port();
    // One request is served before the duplicate bind below, so that bind is tried against a
    // listener that has already worked.
    round_trip(port, request("POST", "/library/read", standard_headers(16), R"({"room_id":"r1"})"));
    // The port is still held by `first`, so a second listener on it must fail in the constructor.
    EXPECT_THROW(ReadServer("127.0.0.1", port, handler, f.certificate(), f.key(), f.password), std::exception);
  }
  // `first` was destroyed at the end of the block, so the same port binds again at once.
  ReadServer again("127.0.0.1", port, handler, f.certificate(), f.key(), f.password);
  EXPECT_EQ(again.port(), port);
  // A wrong key password means the TLS context cannot be built, and the constructor throws.
  EXPECT_THROW(ReadServer("127.0.0.1", 0, handler, f.certificate(), f.key(), "wrong password"), std::exception);
}

TEST(PeerServer, ACertificateOrKeyThatIsNoRegularFileIsRefusedAtOnce) {
  Fixture f;
  auto handler = std::make_shared<LibraryReadHandler>(f.link, echo_services());
  const fs::path fifo = f.temp.path() / "planted.pem";
  // A FIFO opened for reading blocks until a writer appears. A constructor that opened it like a
  // file would hang, which returns_unaided is given the FIFO path to detect.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path certificate;
    fs::path key;
  };
  const std::vector<Case> cases = {
      {"certificate is a FIFO", fifo, f.key()},
      {"key is a FIFO", f.certificate(), fifo},
      {"certificate is a device", "/dev/null", f.key()},
  };
  for (const Case& c : cases) {
    bool refused = false;
    const bool unaided = returns_unaided(
        [&] {
          try {
            ReadServer server("127.0.0.1", 0, handler, c.certificate, c.key, f.password);
          } catch (const std::exception&) {
            refused = true;
          }
        },
        {fifo});
    EXPECT_TRUE(unaided) << c.name << ": waited for a writer";
    EXPECT_TRUE(refused) << c.name;
  }
}

TEST(PeerServer, LinkServedListenerRunsOnItsOwnersThreadAndAnEarlyShutdownHolds) {
  Fixture f;
  auto handler = std::make_shared<LibraryReadHandler>(f.link, echo_services());
  // Unlike the ReadServer tests above, this server does not accept on a thread of its own; its
  // owner must run serve_forever.
  const ListenerFactory factory = library_listener_factory(handler);
  {
    auto server = factory("127.0.0.1", 0, f.certificate(), f.key(), f.password);
    // The factory returns a PeerListener; the cast reaches port(), which the base does not offer.
    auto& bound = dynamic_cast<ReadServer&>(*server);
    std::thread serving([&] { server->serve_forever(); });
    round_trip(bound.port(), request("POST", "/library/read", standard_headers(16), R"({"room_id":"r1"})"));
    server->shutdown();  // returns once the loop has ended
    serving.join();
    // The closing order is shutdown, join, server_close, so the listening socket is closed only
    // after the loop has stopped.
    server->server_close();
  }
  // A shutdown before the loop began keeps it from ever starting.
  auto early = factory("127.0.0.1", 0, f.certificate(), f.key(), f.password);
  early->shutdown();
  // Returns at once because shutdown came first; without that, this call would block the test for
  // good.
  early->serve_forever();
  early->server_close();
  // The handler gone, no server is built.
  std::weak_ptr<LibraryReadHandler> gone;
  {
    auto temporary = std::make_shared<LibraryReadHandler>(f.link, echo_services());
    gone = temporary;
  }
  // `gone` expired when `temporary` left scope, so the factory refuses with std::runtime_error and
  // builds no server.
  EXPECT_THROW(library_listener_factory(gone)("127.0.0.1", 0, f.certificate(), f.key(), f.password),
               std::runtime_error);
}

TEST(PeerClient, PullsOverThePinnedConnectionAndRecordsSuccess) {
  Fixture f;
  auto handler = std::make_shared<LibraryReadHandler>(f.link, echo_services());
  ReadServer server("127.0.0.1", 0, handler, f.certificate(), f.key(), f.password);
  f.target_port = server.port();
  // Uses pull's default since_id, limit and cursors, and returns the bundle unwrapped from its
  // "bundle" envelope.
  const Json bundle = pull(*f.link, f.factory(), kOutgoing, "r1");
  EXPECT_EQ(bundle, (Json{{"room_id", "r1"}, {"messages", Json::array()}}));
  const Json receipt = send(*f.link, f.factory(), kOutgoing, "r1", "hello", "id-1");
  EXPECT_EQ(receipt["stored"], true);
  const Json status = f.link->list_peers();
  // A successful call marks the outgoing record connected and stamps last_success_at.
  EXPECT_EQ(status["outgoing"][0]["connected"], true);
  EXPECT_TRUE(status["outgoing"][0].contains("last_success_at"));
}

TEST(PeerClient, RefusesBeforeConnectingWhenItsOwnListenerIsOffOrArgumentsAreBad) {
  Fixture f;
  f.link->listener_detached();
  // Refused because the link's own listener is detached, before the factory is called.
  expect_code([&] { pull(*f.link, f.factory(), kOutgoing, "r1"); }, "PEER_NOT_CONNECTED", 503);
  f.link->listener_started();
  expect_code([&] { pull(*f.link, f.factory(), "peer-missing", "r1"); }, "PEER_UNKNOWN", 404);
  // A limit of 101 is one above pull's default and largest limit of 100.
  expect_code([&] { pull(*f.link, f.factory(), kOutgoing, "r1", 0, 101); }, "PEER_INVALID_ARGUMENT", 400);
  // 32001 characters is one more than the 32000 the error message allows.
  expect_code([&] { send(*f.link, f.factory(), kOutgoing, "r1", std::string(32'001, 'x'), "id"); },
              "PEER_INVALID_ARGUMENT", 400, "Peer messages must contain 1..32000 Unicode characters.");
  // Text of spaces only is refused like empty text.
  expect_code([&] { send(*f.link, f.factory(), kOutgoing, "r1", "  ", "id"); }, "PEER_INVALID_ARGUMENT", 400);
  // None of these refusals reached the factory, so no connection was made.
  EXPECT_EQ(f.connections, 0);
}

std::string reply(int status, const std::string& type, const std::string& body) {
  // Always uses the reason phrase "X", so the client can depend only on the status code, the
  // headers and the body.
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(PeerClient, AnotherCertificateFailsBeforeTheTokenIsOpened) {
  Fixture f;
  TestTempFolder other{"peer-wire-other"};
  // A fresh certificate for the same address has a different fingerprint from the saved pin,
  // although the host matches.
  const CertificateMaterial material = create_certificate(kBindIp);
  write_file(other.path() / "c.pem", material.certificate_pem);
  write_file(other.path() / "k.pem", material.key_pem);
  ScriptedServer server(other.path() / "c.pem", other.path() / "k.pem", material.password,
                        [](const std::string&) { return reply(200, "application/json", R"({"bundle":{}})"); });
  f.target_port = server.port();
  const int opened_before = f.unseal_calls;
  expect_code([&] { pull(*f.link, f.factory(), kOutgoing, "r1"); }, "PEER_CERTIFICATE_MISMATCH", 403,
              "The peer certificate does not match the approved fingerprint.");
  // The token was never opened, because the pin check comes first.
  EXPECT_EQ(f.unseal_calls, opened_before);
  // The request was never sent either.
  EXPECT_EQ(server.requests(), 0);
  const Json status = f.link->list_peers();
  EXPECT_EQ(status["outgoing"][0]["connected"], false);
  // The mismatch is recorded on the record and clears its connected flag.
  EXPECT_EQ(status["outgoing"][0]["last_error"], "PEER_CERTIFICATE_MISMATCH");
}

TEST(PeerClient, RepliesMapToFixedErrors) {
  Fixture f;
  const std::string old_limit =
      R"({"error":{"code":"PEER_INVALID_ARGUMENT","message":"Peer messages must contain 1..4000 Unicode characters."}})";
  struct Case {
    const char* what;
    bool post;
    std::size_t text_length;
    std::string reply;
    const char* code;
    int status;
  };
  // 429 and 503 count as transport failures for a read, but a post may already have been stored,
  // so it becomes PEER_MESSAGE_UNCERTAIN. The exact old 4000-character refusal to a 4001-character
  // text maps to PEER_MESSAGE_LIMIT_UNSUPPORTED (409). Given for 4000 characters, or with one
  // member more, the same refusal explains nothing and stays uncertain. The "bundle one byte over"
  // body is the 13-byte envelope plus kMaxBundleBytes - 12 spaces, one byte over the limit.
  const std::vector<Case> cases = {
      {"429 to a read", false, 0, reply(429, "application/json", "{}"), "PEER_CONNECTION_FAILED", 502},
      {"503 to a read", false, 0, reply(503, "application/json", "{}"), "PEER_CONNECTION_FAILED", 502},
      {"429 to a post", true, 5, reply(429, "application/json", "{}"), "PEER_MESSAGE_UNCERTAIN", 502},
      {"503 to a post", true, 5, reply(503, "application/json", "{}"), "PEER_MESSAGE_UNCERTAIN", 502},
      {"404 to a read", false, 0, reply(404, "application/json", "{}"), "PEER_READ_REJECTED", 502},
      {"old peer, 4001 characters", true, 4001, reply(400, "application/json", old_limit),
       "PEER_MESSAGE_LIMIT_UNSUPPORTED", 409},
      {"old peer, 4000 characters", true, 4000, reply(400, "application/json", old_limit), "PEER_MESSAGE_UNCERTAIN",
       502},
      {"old peer refusal with a member more", true, 4001,
       reply(400, "application/json",
             R"({"error":{"code":"PEER_INVALID_ARGUMENT","message":"Peer messages must contain 1..4000 Unicode characters.","x":1}})"),
       "PEER_MESSAGE_UNCERTAIN", 502},
      {"bundle one byte over", false, 0,
       reply(200, "application/json", "{\"bundle\":{}}" + std::string(kMaxBundleBytes - 12, ' ')),
       "PEER_RESPONSE_TOO_LARGE", 502},
      {"extra envelope member", false, 0, reply(200, "application/json", R"({"bundle":{},"x":1})"),
       "PEER_INVALID_RESPONSE", 502},
      {"envelope not an object", false, 0, reply(200, "application/json", R"({"bundle":[]})"), "PEER_INVALID_RESPONSE",
       502},
      {"text reply", false, 0, reply(200, "text/html", R"({"bundle":{}})"), "PEER_INVALID_RESPONSE", 502},
      {"garbage status line", false, 0, "NOPE\r\n\r\n", "PEER_INVALID_RESPONSE", 502},
      {"short body", false, 0, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{}",
       "PEER_CONNECTION_FAILED", 502},
  };
  for (const auto& c : cases) {
    // A new scripted server for each case, each on its own port, which target_port follows.
    ScriptedServer server(f.certificate(), f.key(), f.password, [&](const std::string&) { return c.reply; });
    f.target_port = server.port();
    expect_code(
        [&] {
          if (c.post) {
            send(*f.link, f.factory(), kOutgoing, "r1", std::string(c.text_length, 'x'), "id-1");
          } else {
            pull(*f.link, f.factory(), kOutgoing, "r1");
          }
        },
        c.code, c.status);
    // Each mapped failure also becomes the record's last_error.
    EXPECT_EQ(f.link->list_peers()["outgoing"][0]["last_error"], c.code) << c.what;
  }
  // Exactly at the limit is accepted.
  ScriptedServer exact(f.certificate(), f.key(), f.password, [](const std::string&) {
    // kMaxBundleBytes - 13 spaces plus the 13-byte envelope is exactly kMaxBundleBytes, which is
    // accepted.
    return reply(200, "application/json", "{\"bundle\":{}}" + std::string(kMaxBundleBytes - 13, ' '));
  });
  f.target_port = exact.port();
  EXPECT_EQ(pull(*f.link, f.factory(), kOutgoing, "r1"), Json::object());
}

TEST(PeerClient, SendsTheAuthenticatedRequestOnce) {
  Fixture f;
  std::string seen;
  ScriptedServer server(f.certificate(), f.key(), f.password, [&](const std::string& request) {
    seen = request;
    return reply(200, "application/json", R"({"receipt":{"ok":true}})");
  });
  f.target_port = server.port();
  EXPECT_EQ(send(*f.link, f.factory(), kOutgoing, "r1", "hi", "q-1"), (Json{{"ok", true}}));
  EXPECT_EQ(server.requests(), 1);
  // One connection and one request: a successful post is never repeated.
  EXPECT_EQ(f.connections, 1);
  // The head must be exactly this, in this order. The Host header comes from the saved record,
  // although the factory connected to 127.0.0.1.
  EXPECT_EQ(seen.rfind("POST /library/post HTTP/1.1\r\nHost: 10.99.0.1:8786\r\nAuthorization: Bearer " + kToken +
                           "\r\nContent-Type: application/json\r\nAccept: application/json\r\nContent-Length: 54\r\n\r\n",
                       0),
            0u);
  // The 54-byte body: the room, the text and the request id under remote_request_id, in this
  // order.
  EXPECT_EQ(seen.substr(seen.find("\r\n\r\n") + 4), R"({"room_id":"r1","text":"hi","remote_request_id":"q-1"})");
}

TEST(PeerClient, AddressRepairDuringAReadFailsOnlyThatPeer) {
  Fixture f;
  std::function<void()> during;
  ScriptedServer server(f.certificate(), f.key(), f.password, [&](const std::string&) {
    if (during) during();
    return reply(200, "application/json", R"({"bundle":{}})");
  });
  f.target_port = server.port();
  // Changes the host and raises address_revision by one directly in the settings, the way an
  // address repair would, while the request is in flight on the server.
  auto repair = [&](const char* peer, const char* host) {
    Json settings = f.link->settings_copy();
    settings["outgoing"][peer]["host"] = host;
    settings["outgoing"][peer]["address_revision"] = settings["outgoing"][peer]["address_revision"].get<int>() + 1;
    f.link->save_settings(settings);
  };
  // Repairing the other record during the read does not disturb this one.
  during = [&] { repair(kSecondOutgoing, "10.99.0.3"); };
  EXPECT_EQ(pull(*f.link, f.factory(), kOutgoing, "r1"), Json::object());
  // Repairing the record being read fails the read with PEER_ADDRESS_CHANGED, although the reply
  // itself was good.
  during = [&] { repair(kOutgoing, "10.99.0.4"); };
  expect_code([&] { pull(*f.link, f.factory(), kOutgoing, "r1"); }, "PEER_ADDRESS_CHANGED", 409,
              "The saved peer address changed during the request. Retry the saved read cursor.");
  // The failure belongs to the old address: the repaired record's state is not touched.
  EXPECT_EQ(f.link->list_peers()["outgoing"][0]["connected"], true);
  // A listener detached mid-request turns the finished reply into PEER_NOT_CONNECTED.
  during = [&] { f.link->listener_detached(); };
  expect_code([&] { pull(*f.link, f.factory(), kOutgoing, "r1"); }, "PEER_NOT_CONNECTED", 503);
}

TEST(PeerClient, CandidateProbesCheckTheExpectedRecordAndLeaveTheStateAlone) {
  Fixture f;
  ScriptedServer server(f.certificate(), f.key(), f.password,
                        [](const std::string&) { return reply(200, "application/json", R"({"reconnect":{"a":1}})"); });
  f.target_port = server.port();
  const Json record = f.link->settings_copy()["outgoing"][kOutgoing];
  // The options are, in order: path, body, envelope, reply limit, candidate host, expected record.
  // The expected record is the record as saved now.
  RequestOptions probe{"/reconnect/info", Json::object(), "reconnect", 2048, std::string("10.99.0.9"), record};
  EXPECT_EQ(peer_request(*f.link, f.factory(), kOutgoing, probe), (Json{{"a", 1}}));
  // A candidate probe leaves the record's connected state as it was.
  EXPECT_EQ(f.link->list_peers()["outgoing"][0]["connected"], false);
  Json changed = record;
  changed["host"] = "10.99.0.8";
  probe.expected_record = changed;
  // The saved record no longer equals expected_record, so the probe is refused before the
  // candidate is checked.
  expect_code([&] { peer_request(*f.link, f.factory(), kOutgoing, probe); }, "PEER_ADDRESS_CHANGED", 409,
              "Saved peer changed before candidate verification.");
  probe.expected_record = record;
  probe.candidate_host = "8.8.8.8";
  expect_code([&] { peer_request(*f.link, f.factory(), kOutgoing, probe); }, "PEER_INVALID_ADDRESS", 400);
}


// TLS 1.2 suites: the CBC ones OpenSSL enables by default, and the AEAD ones both ends keep.
const std::vector<std::string> kCbcSuites = {"ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES128-SHA",
                                             "ECDHE-ECDSA-AES256-SHA384", "ECDHE-ECDSA-AES128-SHA256"};
const std::vector<std::string> kAeadSuites = {"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256",
                                              "ECDHE-ECDSA-CHACHA20-POLY1305"};

// Restricts an OpenSSL context to TLS 1.2 with exactly `suite`.
void tls12_only(SSL_CTX* context, const std::string& suite) {
  // Minimum and maximum set to 1.2 keep TLS 1.3 out, so only the single named suite can be
  // negotiated.
  ASSERT_EQ(SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION), 1);
  ASSERT_EQ(SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION), 1);
  ASSERT_EQ(SSL_CTX_set_cipher_list(context, suite.c_str()), 1) << suite;
}

TEST(PeerServer, UnderTls12OnlyAeadSuitesAreAccepted) {
  Fixture f;
  auto handler = std::make_shared<LibraryReadHandler>(f.link, echo_services());
  ReadServer server("127.0.0.1", 0, handler, f.certificate(), f.key(), f.password);
  // The suite a plain OpenSSL client settles on, or nothing when the handshake fails.
  const auto negotiate = [&](const std::string& suite) -> std::optional<std::string> {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    // No verification, because only the negotiated suite matters here.
    tls.set_verify_mode(asio::ssl::verify_none);
    tls12_only(tls.native_handle(), suite);
    asio::ssl::stream<tcp::socket> stream(io, tls);
    boost::system::error_code ec;
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server.port()), ec);
    if (ec) return std::nullopt;
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return std::nullopt;
    // The name of the suite the handshake settled on, compared below with the only suite this
    // client offered.
    const std::string chosen = SSL_CIPHER_get_name(SSL_get_current_cipher(stream.native_handle()));
    stream.shutdown(ec);
    return chosen;
  };
  // Each CBC suite fails the handshake; each AEAD suite is negotiated as offered.
  for (const std::string& suite : kCbcSuites) EXPECT_EQ(negotiate(suite), std::nullopt) << suite;
  for (const std::string& suite : kAeadSuites) EXPECT_EQ(negotiate(suite), suite);
  // The listener still serves after the refused handshakes.
  EXPECT_EQ(status_line(round_trip(server.port(), request("POST", "/library/read", standard_headers(16),
                                                          R"({"room_id":"r1"})"))),
            "HTTP/1.1 200 OK");
}

TEST(PeerClient, RefusesAServerThatOffersOnlyCbcSuitesUnderTls12) {
  Fixture f;
  const auto bundle = [](const std::string&) { return reply(200, "application/json", R"({"bundle":{}})"); };
  for (const std::string& suite : kCbcSuites) {
    SCOPED_TRACE(suite);
    ScriptedServer server(f.certificate(), f.key(), f.password, bundle,
                          [&](SSL_CTX* context) { tls12_only(context, suite); });
    f.target_port = server.port();
    // The client fails the handshake with the CBC-only server, so no request is ever read.
    expect_code([&] { pull(*f.link, f.factory(), kOutgoing, "r1"); }, "PEER_TLS_FAILED", 502);
    EXPECT_EQ(server.requests(), 0);
  }
  for (const std::string& suite : kAeadSuites) {
    SCOPED_TRACE(suite);
    ScriptedServer server(f.certificate(), f.key(), f.password, bundle,
                          [&](SSL_CTX* context) { tls12_only(context, suite); });
    f.target_port = server.port();
    EXPECT_EQ(pull(*f.link, f.factory(), kOutgoing, "r1"), Json::object());
    EXPECT_EQ(server.requests(), 1);
  }
}

TEST(PeerClient, AHandshakeCutShortIsATransportFailureAndATlsRefusalIsNot) {
  Fixture f;
  // Keeps the silent host's case to one 2 s time-out per call.
  f.client_timeout = std::chrono::milliseconds(2000);
  const char* const transport = "The remote library transport is temporarily unavailable.";
  const char* const tls = "The TLS connection could not be verified. Review the saved peer connection.";
  using Behaviour = PlainTcpHost::Behaviour;
  struct Case {
    const char* what;
    Behaviour behaviour;
    const char* code;
    const char* message;
  };
  // Only a TLS alert, an answer in TLS, maps to PEER_TLS_FAILED. Silence, closes and resets during
  // the handshake all count as transport failures.
  const std::vector<Case> cases = {
      {"never answers the hello", Behaviour::kSilent, "PEER_CONNECTION_FAILED", transport},
      {"closes at once", Behaviour::kCloseAtOnce, "PEER_CONNECTION_FAILED", transport},
      {"closes after the hello", Behaviour::kCloseAfterHello, "PEER_CONNECTION_FAILED", transport},
      {"resets", Behaviour::kReset, "PEER_CONNECTION_FAILED", transport},
      {"answers with an alert", Behaviour::kAlert, "PEER_TLS_FAILED", tls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlainTcpHost host(c.behaviour);
    f.target_port = host.port();
    expect_code([&] { pull(*f.link, f.factory(), kOutgoing, "r1"); }, c.code, 502, c.message);
    EXPECT_EQ(f.link->list_peers()["outgoing"][0]["last_error"], std::string(c.code));
    // Nothing was sent yet, so a post is not left uncertain.
    expect_code([&] { send(*f.link, f.factory(), kOutgoing, "r1", "hi", "q-1"); }, c.code, 502, c.message);
    // One connection for the pull and one for the send; neither call retried.
    EXPECT_EQ(host.accepted(), 2);
  }
}

TEST(PeerClient, TransportAndCredentialFailuresMapToFixedErrors) {
  Fixture f;
  // A plain TCP server where TLS is expected.
  asio::io_context io;
  tcp::acceptor plain(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::thread answer([&] {
    tcp::socket socket(io);
    boost::system::error_code ec;
    plain.accept(socket, ec);
    // Plain HTTP bytes where a TLS record is expected make the handshake fail as TLS, not as
    // transport.
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\n\r\n")), ec);
  });
  f.target_port = plain.local_endpoint().port();
  expect_code([&] { pull(*f.link, f.factory(), kOutgoing, "r1"); }, "PEER_TLS_FAILED", 502,
              "The TLS connection could not be verified. Review the saved peer connection.");
  answer.join();

  // A room_id of kMaxRequestBytes characters alone makes the written JSON exceed the request
  // limit.
  RequestOptions oversized{"/library/read", Json{{"room_id", std::string(kMaxRequestBytes, 'r')}}, "bundle",
                           kMaxBundleBytes, std::nullopt, std::nullopt};
  const int before = f.connections;
  expect_code([&] { peer_request(*f.link, f.factory(), kOutgoing, oversized); }, "PEER_INVALID_ARGUMENT", 400,
              "The peer request exceeds the JSON size limit.");
  // The size check runs before the factory, so no connection was made.
  EXPECT_EQ(f.connections, before);

  // A sealed token that no longer opens fails after the pin check and before anything is sent.
  ScriptedServer server(f.certificate(), f.key(), f.password,
                        [](const std::string&) { return reply(200, "application/json", R"({"bundle":{}})"); });
  f.target_port = server.port();
  Json settings = f.link->settings_copy();
  // The token can no longer be unsealed. The pin check still passes, and send fails with
  // PEER_CREDENTIAL_UNAVAILABLE instead of sending without a token.
  settings["outgoing"][kOutgoing]["token_ciphertext"] = "not base64!";
  f.link->save_settings(settings);
  expect_code([&] { send(*f.link, f.factory(), kOutgoing, "r1", "hi", "q"); }, "PEER_CREDENTIAL_UNAVAILABLE", 400,
              "The existing connection credential cannot be opened safely.");
  // Nothing reached the server.
  EXPECT_EQ(server.requests(), 0);
}

}  // namespace
}  // namespace talvex::peers
