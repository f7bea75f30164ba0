/*
 * The Linux answers for socket options: broadcasts get their own socket, datagram exclusivity is a
 * no-op, and listeners get SO_REUSEADDR.
 */
#include "platform/socket_options.h"

#include <sys/socket.h>

#include <cerrno>

namespace talvex::platform {

bool broadcasts_need_own_socket() { return true; }

int keep_datagram_address_exclusive(NativeSocket) { return 0; }

int set_listener_address_use(NativeSocket socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return errno;
  return 0;
}

}  // namespace talvex::platform
