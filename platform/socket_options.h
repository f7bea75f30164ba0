// The address use of the peer sockets, which Windows and Linux spell differently. Each call
// is made on an open socket before it is bound and returns 0 or the system's error code (WSA
// error or errno); the caller decides what a failure means.
#pragma once

#include <cstdint>

namespace talvex::platform {

using NativeSocket = std::uintptr_t;  // SOCKET on Windows, a descriptor elsewhere

// Whether subnet broadcasts need a UDP socket of their own, bound to the broadcast address.
// Windows hands them to the socket bound to the interface's own address and refuses to bind
// a broadcast address; Linux does the opposite.
bool broadcasts_need_own_socket();

// Keeps a UDP socket's address to itself where the system offers that (SO_EXCLUSIVEADDRUSE
// on Windows; nothing elsewhere).
int keep_datagram_address_exclusive(NativeSocket socket);

// Lets a TCP listener bind again over the TIME_WAIT entries its closed connections leave,
// while a live listener still refuses a second bind: SO_REUSEADDR on Linux (no SO_REUSEPORT),
// SO_EXCLUSIVEADDRUSE on Windows, where SO_REUSEADDR would let another socket take the port.
int set_listener_address_use(NativeSocket socket);

}  // namespace talvex::platform
