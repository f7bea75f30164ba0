// The broker operations the local HTTP API calls: the seam between `Handler`/`ControlServer`
// and the broker. Every operation re-checks its actor itself and reports refusals as
// `BrokerError` (code, message, status); results are the JSON the route answers with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "service/components/actor.h"

namespace talvex {

class BrokerApi {
 public:
  virtual ~BrokerApi() = default;

  // Credentials. Throws BrokerError 401 for a missing, malformed or revoked token.
  virtual Actor authenticate(std::string_view token) = 0;

  // Started once by the server after it holds its port.
  virtual void start_scheduler() = 0;
  // The accept loop's maintenance step.
  virtual void purge_expired_frames() = 0;

  // Documents.
  virtual Json state(const Actor& actor) = 0;
  virtual Json capabilities(const Actor& actor) = 0;
  virtual Json diagnostics_state(const Actor& actor) = 0;

  // Action pipeline.
  virtual Json execute(const Actor& actor, const Json& request) = 0;
  virtual Json collaborate(const Actor& actor, const Json& request) = 0;
  virtual Json lookup_execution(const Actor& actor, const std::string& request_id) = 0;

  // Chat facade.
  virtual Json chat_status(const Actor& actor) = 0;
  virtual Json chat_send(const Actor& actor, const Json& data,
                         const std::optional<std::string>& task_id) = 0;
  virtual Json chat_edit(const Actor& actor, const Json& data) = 0;
  virtual Json chat_read(const Actor& actor, const Json& data) = 0;
  virtual Json chat_operator_read(const Actor& actor, const Json& data) = 0;
  virtual Json chat_export(const Actor& actor, const Json& data) = 0;
  virtual Json chat_wait(const Actor& actor, const Json& data) = 0;

  // Operator settings and facades. `data` null means "read" for mail_settings.
  virtual Json mail_settings(const Actor& actor, const Json& data) = 0;
  virtual Json mail_preview(const Actor& actor, const Json& data) = 0;
  virtual Json update_device(const Actor& actor, const Json& data) = 0;
  virtual Json update_settings(const Actor& actor, const Json& data) = 0;
  virtual Json open_windows_settings(const Actor& actor, const Json& data) = 0;
  virtual Json signin_settings_status(const Actor& actor) = 0;
  virtual Json change_signin_settings(const Actor& actor, const Json& data, bool restore) = 0;

  // Agents, legacy grant records, decisions and tasks.
  virtual Json create_agent(const Actor& actor, const Json& data) = 0;
  virtual Json rename_agent(const Actor& actor, const std::string& agent_id, const Json& data) = 0;
  virtual Json revoke_agent(const Actor& actor, const std::string& agent_id) = 0;
  virtual Json create_grant(const Actor& actor, const Json& data) = 0;
  virtual Json revoke_grant(const Actor& actor, const std::string& record_id) = 0;
  virtual Json decide(const Actor& actor, const std::string& request_row_id, const Json& data) = 0;
  virtual Json end_task(const Actor& actor, const std::string& task_id) = 0;
};

}  // namespace talvex
