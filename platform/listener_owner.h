// Whether the TCP listener that a connection to 127.0.0.1:port would reach belongs to the user
// running this process. The launcher asks before it sends the operator token to a running
// instance, so the token never goes to a listener another account planted on the port.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace talvex {

// One listening socket as the operating system's connection table reports it.
struct ListenerEntry {
  std::uint16_t port = 0;
  // Bound to 127.0.0.1 or to a wildcard that also accepts 127.0.0.1 (0.0.0.0, ::,
  // ::ffff:127.0.0.1, ::ffff:0.0.0.0).
  bool reaches_loopback = false;
  // Confirmed to belong to the current user; false when the owner could not be read.
  bool owned_by_current_user = false;
};

// True only when at least one listener reaches 127.0.0.1:port and every such listener is
// confirmed to be the current user's: with several candidates any of them may take the
// connection.
bool listeners_confirm_owner(const std::vector<ListenerEntry>& entries, std::uint16_t port);

// One LISTEN row of /proc/net/tcp or /proc/net/tcp6.
struct ProcListenerRow {
  std::uint16_t port = 0;
  bool reaches_loopback = false;
  unsigned long uid = 0;
};

// The LISTEN rows of a /proc/net/tcp (ipv6 false) or /proc/net/tcp6 (ipv6 true) text; rows
// that do not parse are left out. nullopt when the header line is missing, so an unreadable
// table is never mistaken for an empty one.
std::optional<std::vector<ProcListenerRow>> parse_proc_net_tcp(std::string_view text, bool ipv6);

// The check itself, on the machine's live table. Anything that cannot be confirmed
// (no listener, an unreadable table or owner) answers false.
bool listener_belongs_to_current_user(std::uint16_t port);

}  // namespace talvex
