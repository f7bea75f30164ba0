// The UDP endpoint of LAN discovery on port 8787 of this PC's pinned address.
//
// Two sockets, opened, read and closed together: one bound to (own address, 8787) that sends
// queries (broadcast allowed) and unicast replies and receives the replies sent to it, and one
// bound to (subnet broadcast, 8787) that receives the queries other PCs broadcast. A socket
// bound to a unicast address never sees subnet broadcasts on Linux, so a lone one would never
// hear a query. Neither sets SO_REUSEADDR or SO_REUSEPORT: another program cannot share the
// port with them. (Windows delivers broadcasts to the first socket and binds no broadcast
// address, so there the first socket is all.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "peers/reconnect_wire.h"

namespace talvex::peers {

class DiscoverySocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Datagram {
  std::string bytes;  // at most MAX_PACKET + 1 bytes: a longer datagram is cut there
  std::string source_ip;
  std::uint16_t source_port = 0;
};

class DiscoverySocket {
 public:
  // Binds both sockets, non-blocking; throws DiscoverySocketError when either cannot be
  // opened or bound (nothing stays open then).
  DiscoverySocket(const std::string& own_ip, const reconnect_wire::Subnet& subnet,
                  std::uint16_t port = reconnect_wire::PORT);
  ~DiscoverySocket();
  DiscoverySocket(const DiscoverySocket&) = delete;
  DiscoverySocket& operator=(const DiscoverySocket&) = delete;

  const std::string& bound_ip() const { return own_ip_; }
  const reconnect_wire::Subnet& subnet() const { return subnet_; }
  std::uint16_t port() const { return port_; }

  // Up to `budget` waiting datagrams from both sockets together, taken in turn; stops when
  // neither has one waiting. A receive failure other than "nothing waiting" throws
  // DiscoverySocketError.
  std::vector<Datagram> receive(std::size_t budget);
  // One datagram to (ip, port); throws DiscoverySocketError when it cannot be sent.
  void send_to(std::string_view bytes, const std::string& ip, std::uint16_t port = reconnect_wire::PORT);
  // One datagram to the subnet's broadcast address.
  void broadcast(std::string_view bytes);
  void close();
  bool is_open() const;

 private:
  struct Sockets;
  std::string own_ip_;
  reconnect_wire::Subnet subnet_;
  std::uint16_t port_;
  std::unique_ptr<Sockets> sockets_;
};

}  // namespace talvex::peers
