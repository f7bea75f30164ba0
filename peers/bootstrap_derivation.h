// What both bootstrap sides derive the same way: the context, the SPAKE2 identities, the
// transcript with its three keys, the proofs, and the shape rules both sides check.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "peers/peer_bootstrap.h"

namespace talvex::peers {

inline constexpr std::string_view kDependencyUnavailable = "PEER_BOOTSTRAP_DEPENDENCY_UNAVAILABLE";
inline constexpr std::string_view kInvalid = "PEER_BOOTSTRAP_INVALID";
inline constexpr std::string_view kUnavailable = "PEER_BOOTSTRAP_UNAVAILABLE";
inline constexpr std::string_view kLimit = "PEER_BOOTSTRAP_LIMIT";
inline constexpr std::string_view kCertificateChanged = "PEER_BOOTSTRAP_CERTIFICATE_CHANGED";
inline constexpr std::string_view kFailed = "PEER_BOOTSTRAP_FAILED";

struct BootstrapKeys {
  std::string client_key;
  std::string server_key;
  std::string encryption_key;
  std::string transcript;  // T, 32 bytes
};

Json bootstrap_context(const std::string& host, const std::string& pin, const std::string& client_nonce);
// side 'A' or 'B'
std::string bootstrap_identity(const Json& context, char side);
BootstrapKeys bootstrap_keys(const BootstrapCrypto& crypto, const std::string& shared, const Json& context,
                             const std::string& client_pake, const std::string& server_pake,
                             const std::string& session_id, const std::string& server_nonce);
// role "client" or "server"
std::string bootstrap_proof(const std::string& key, std::string_view role, const std::string& transcript);
// "TVX1-" and then A-Z a-z 0-9 _ -, 6 to 32,768 characters.
bool is_invitation_code(const Json& value);
bool is_lower_hex(const Json& value, std::size_t digits);
void check_message(const Json& body, std::initializer_list<std::string_view> members, std::size_t limit);

}  // namespace talvex::peers
