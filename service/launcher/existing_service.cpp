// The duplicate-instance check: the stored operator token, one loopback HTTP/1.1 connection,
// /api/state with the token and /api/health without it.
#include <memory>
#include <string>

#include "common/text.h"
#include "service/launcher/desktop_launcher.h"
#include "platform/listener_owner.h"
#include "service/launcher/loopback_probe.h"
#include "service/http/server.h"

namespace talvex::launcher {

std::optional<ExistingService> existing_service(std::uint16_t port, const std::filesystem::path& data_dir) {
  std::string url;
  std::string token;
  try {
    const auto text = read_text_prefix(data_dir / "admin-token.txt", kTokenReadCharacters);
    if (!text) return std::nullopt;
    token = strip_unicode(*text);
    url = browser_url(port, token);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The token goes only to a listener of our own account.
  if (!listener_belongs_to_current_user(port)) return std::nullopt;

  auto connection = std::make_unique<ProbeConnection>(kProbeTimeoutSeconds);
  if (!connection->open(port)) return std::nullopt;
  const auto state =
      connection->get(port, {"/api/state", "Authorization: Bearer " + token + "\r\n", kStateReplyLimit});
  if (!state || state->status != 200 || state->over_limit) return std::nullopt;
  const auto content_type = state->header("Content-Type");
  if (!content_type || media_type(*content_type) != "application/json") return std::nullopt;
  const auto document = try_parse_strict(state->body);
  if (!document || !looks_like_state(*document)) return std::nullopt;

  if (state->close) {
    // The server ended the connection after its answer; the public health request takes a new one.
    connection = std::make_unique<ProbeConnection>(kProbeTimeoutSeconds);
    if (!connection->open(port)) return std::nullopt;
  }
  // At most kHealthReadBytes are read and only those are parsed.
  const auto health = connection->get(port, {"/api/health", "", kHealthReadBytes - 1});
  if (!health || health->status != 200) return std::nullopt;
  const auto reply = try_parse_strict(health->body);
  if (!reply || !reply->is_object()) return std::nullopt;
  const auto status = reply->find("status");
  const auto version = reply->find("version");
  if (status == reply->end() || *status != "ok") return std::nullopt;
  if (version == reply->end() || !version->is_string()) return std::nullopt;
  return ExistingService{url, version->get<std::string>()};
}

}  // namespace talvex::launcher
