// Small pieces shared by the registry's source files; not part of the link's interface.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace talvex::peers::internal {

// What a caller that failed authentication is told, whichever check refused it.
inline constexpr const char* kUnauthorized = "Peer authentication failed.";

inline constexpr const char* kRemoteIdentityMembers[] = {"host",  "name",        "port",
                                                         "token", "cert_sha256", "overlay_network"};

// A peer token's shape: 32 to 128 characters of the URL-safe alphabet.
bool token_shape(std::string_view token);
// Whether `value` is the integer 8786 (not a boolean, not a float).
bool is_peer_port(const Json& value);
// Object members compared by name, not by their stored order.
bool same_json(const Json& a, const Json& b);
Json publication(bool allow_messages);
Json outgoing_record(const std::string& name, const std::string& host, const std::string& pin,
                     const std::string& sealed_token, bool overlay_network);

}  // namespace talvex::peers::internal
