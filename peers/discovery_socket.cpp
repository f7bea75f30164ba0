/*
 * Opens the UDP sockets of LAN discovery through Boost.Asio and exchanges datagrams on them
 * without blocking. The constructor binds the unicast socket to the own address and reads back its
 * actual port. Where the platform needs it, it binds a second socket to the subnet broadcast
 * address on that same port. receive polls both sockets in turn until a budget is met or neither
 * has data, while send_to and broadcast both go out through the unicast socket. Every failure
 * surfaces as DiscoverySocketError, and a failed constructor closes what it had opened.
 */
#include "peers/discovery_socket.h"

#include <boost/asio.hpp>

#include <array>

#include "platform/socket_options.h"

namespace talvex::peers {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

// Kept behind a pointer so the header needs no Asio; io is declared first, so it is destroyed
// after both sockets that use it.
struct DiscoverySocket::Sockets {
  asio::io_context io;
  udp::socket unicast{io};
  udp::socket broadcast{io};
};

namespace {

// Steps run in order and stop at the first error: open, the exclusive-address option, broadcast
// permission when asked, bind, then non-blocking mode. Any failure closes the socket, so nothing
// half-made stays open, and throws with the role and the system message.
void open_bound(udp::socket& socket, const asio::ip::address_v4& address, std::uint16_t port, bool allow_broadcast,
                const char* role) {
  error_code error;
  socket.open(udp::v4(), error);
  if (!error) {
    // The platform call returns a nonzero system error number on failure; wrapping it as a
    // system-category error lets the shared failure path report it.
    if (const int failure = platform::keep_datagram_address_exclusive(socket.native_handle()); failure != 0) {
      error = error_code(failure, boost::system::system_category());
    }
  }
  if (!error && allow_broadcast) socket.set_option(asio::socket_base::broadcast(true), error);
  if (!error) socket.bind(udp::endpoint(address, port), error);
  if (!error) socket.non_blocking(true, error);
  if (error) {
    error_code ignored;
    socket.close(ignored);
    throw DiscoverySocketError(std::string("The discovery ") + role + " socket could not be opened: " + error.message());
  }
}

// One waiting datagram of `socket`, false when none is waiting.
bool take(udp::socket& socket, std::vector<Datagram>& out) {
  // One byte more than MAX_PACKET, so any datagram of MAX_PACKET + 1 bytes or longer arrives as
  // exactly MAX_PACKET + 1 bytes and is visibly oversized.
  std::array<char, reconnect_wire::MAX_PACKET + 1> buffer;
  udp::endpoint sender;
  error_code error;
  const std::size_t n = socket.receive_from(asio::buffer(buffer), sender, 0, error);
  // The socket is non-blocking, so an empty queue reports would_block or try_again instead of
  // waiting; that ends this socket's turn.
  if (error == asio::error::would_block || error == asio::error::try_again) return false;
  // A datagram longer than the buffer is cut to it (Windows also says so), which is enough
  // for the caller to recognise and drop it.
  if (error && error != asio::error::message_size) {
    throw DiscoverySocketError("The discovery socket could not be read: " + error.message());
  }
  Datagram datagram;
  // On message_size the whole buffer was filled, so its full length is kept rather than n.
  datagram.bytes.assign(buffer.data(), error ? buffer.size() : n);
  // A sender that is not IPv4 leaves source_ip empty.
  datagram.source_ip = sender.address().is_v4() ? sender.address().to_v4().to_string() : "";
  datagram.source_port = sender.port();
  out.push_back(std::move(datagram));
  return true;
}

}  // namespace

DiscoverySocket::DiscoverySocket(const std::string& own_ip, const reconnect_wire::Subnet& subnet, std::uint16_t port)
    : own_ip_(own_ip), subnet_(subnet), port_(port), sockets_(std::make_unique<Sockets>()) {
  error_code error;
  const auto own = asio::ip::make_address_v4(own_ip, error);
  if (error) throw DiscoverySocketError("The discovery address is not an IPv4 address.");
  open_bound(sockets_->unicast, own, port, true, "send");
  // With port 0 the system picks the port; reading it back makes the broadcast socket and
  // broadcast() use the port actually bound.
  port_ = sockets_->unicast.local_endpoint(error).port();
  if (error) {
    close();
    throw DiscoverySocketError("The discovery send socket has no port.");
  }
  // Where broadcasts reach the unicast socket, the second socket is never opened, and is_open and
  // receive leave it out.
  if (!platform::broadcasts_need_own_socket()) return;
  try {
    open_bound(sockets_->broadcast, asio::ip::address_v4(subnet.broadcast()), port_, false, "receive");
  } catch (const DiscoverySocketError&) {
    // The unicast socket is already open at this point, so it is closed before the error goes on.
    close();
    throw;
  }
}

DiscoverySocket::~DiscoverySocket() { close(); }

bool DiscoverySocket::is_open() const {
  return sockets_ && sockets_->unicast.is_open() &&
         (!platform::broadcasts_need_own_socket() || sockets_->broadcast.is_open());
}

void DiscoverySocket::close() {
  // Closing already closed sockets is ignored, so close may run again from the destructor.
  if (!sockets_) return;
  error_code ignored;
  sockets_->unicast.close(ignored);
  sockets_->broadcast.close(ignored);
}

std::vector<Datagram> DiscoverySocket::receive(std::size_t budget) {
  if (!is_open()) throw DiscoverySocketError("The discovery socket is closed.");
  std::vector<Datagram> out;
  // Both sockets share one budget, taken in turn, so neither can starve the other.
  bool unicast_waiting = true, broadcast_waiting = platform::broadcasts_need_own_socket();
  while (out.size() < budget && (unicast_waiting || broadcast_waiting)) {
    if (unicast_waiting) unicast_waiting = take(sockets_->unicast, out);
    // The budget is rechecked between the two takes: with budget 1 and both sockets holding data,
    // only the unicast one is read on this call.
    if (out.size() < budget && broadcast_waiting) broadcast_waiting = take(sockets_->broadcast, out);
  }
  return out;
}

void DiscoverySocket::send_to(std::string_view bytes, const std::string& ip, std::uint16_t port) {
  if (!is_open()) throw DiscoverySocketError("The discovery socket is closed.");
  error_code error;
  const auto address = asio::ip::make_address_v4(ip, error);
  if (error) throw DiscoverySocketError("The discovery destination is not an IPv4 address.");
  const std::size_t sent = sockets_->unicast.send_to(asio::buffer(bytes.data(), bytes.size()),
                                                      udp::endpoint(address, port), 0, error);
  // A partial send counts as a failure, just as an error does.
  if (error || sent != bytes.size()) {
    throw DiscoverySocketError("The discovery datagram could not be sent: " + error.message());
  }
}

void DiscoverySocket::broadcast(std::string_view bytes) {
  // Goes to port_, the port read back after binding, at the subnet broadcast address written as
  // text.
  send_to(bytes, reconnect_wire::ipv4_text(subnet_.broadcast()), port_);
}

}  // namespace talvex::peers
