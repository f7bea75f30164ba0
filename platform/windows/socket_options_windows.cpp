// The peer sockets' address use on Windows: exclusive use of the address for both.
#include <winsock2.h>

#include "platform/socket_options.h"

namespace talvex::platform {

namespace {

int exclusive_address_use(NativeSocket socket) {
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
    return WSAGetLastError();
  }
  return 0;
}

}  // namespace

bool broadcasts_need_own_socket() { return false; }

int keep_datagram_address_exclusive(NativeSocket socket) { return exclusive_address_use(socket); }

int set_listener_address_use(NativeSocket socket) { return exclusive_address_use(socket); }

}  // namespace talvex::platform
