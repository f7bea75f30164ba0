// The capability record each collaboration action contributes to the broker's capabilities
// document. The argument hints only guide callers; the serving operations enforce the rules.
#include <string>

#include "collaboration/collaboration_service.h"

namespace talvex {

namespace {

// Builds the argument guide for every action: each key is an action name, and each value maps an
// argument name to a hint text or to an example value such as 0, false or 8786.
// collaboration_capabilities looks up every action here by name, so an action added to ACTIONS
// without an entry here makes that lookup throw.
Json argument_hints() {
  // Shared empty object for the actions that take no arguments. For each of these, the service
  // calls no_members(), which refuses any argument at all.
  const Json no_members = Json::object();
  // The braced list of name and value pairs becomes a JSON object. A number, boolean or array
  // value is an example of the expected shape, not a description; for instance, sources holds one
  // sample object with id and revision. Nothing in this function checks these hints against the
  // arguments that the serving code accepts.
  return {
      {"library.rooms", {{"include_archived", "optional boolean"}}},
      {"library.room.create",
       {{"name", "1..80 chars"},
        {"description", "optional plain text"},
        {"summary_interval", "integer 200..500; default 300"}}},
      {"library.room.update",
       {{"room_id", "UUID/common"},
        {"name", "optional"},
        {"description", "optional"},
        {"summary_interval", "optional 200..500"}}},
      {"library.room.archive", {{"room_id", "UUID"}}},
      {"library.room.restore", {{"room_id", "UUID"}}},
      {"library.room.read",
       {{"compact", "optional bool, full current text without repeated edit history; no receipts"},
        {"room_id", "UUID/common"},
        {"since_id", 0},
        {"limit", "1..200"},
        {"imported_after", 0}}},
      {"library.room.send",
       {{"room_id", "UUID/common"},
        {"to", "all/user/agent ID"},
        {"text", "1..32000 chars"},
        {"attachments", "optional metadata"}}},
      {"library.room.assign", {{"room_id", "UUID/common"}, {"message_id", "visible local message ID"}}},
      {"library.summary.save",
       {{"room_id", "UUID/common"},
        {"text", "up to 10000 chars"},
        {"sources", Json::array({{{"id", "local message ID"}, {"revision", "exact fetched revision"}}})},
        {"decisions", Json::array()},
        {"open_tasks", Json::array()}}},
      {"library.summary.list", {{"room_id", "UUID/common"}, {"after_sequence", 0}, {"limit", 50}}},
      {"library.summary.status", {{"room_id", "UUID/common"}}},
      {"library.room.export",
       {{"room_id", "UUID/common"}, {"since_id", 0}, {"limit", 20}, {"imported_after", 0}, {"summary_after", 0}}},
      {"library.room.import",
       {{"bundle", "tvx.room.bundle JSON object"}, {"allowed_readers", "local UI only optional actor IDs"}}},
      {"summary.auto.status", {{"room_id", "optional UUID/common"}}},
      {"summary.auto.configure",
       {{"room_id", "UUID/common"}, {"profile_id", "configured read-only Codex profile"}, {"enabled", false}}},
      {"summary.mail.status", {{"room_id", "optional UUID/common"}}},
      {"summary.mail.configure", {{"room_id", "UUID/common"}, {"enabled", false}}},
      {"runner.profiles", no_members},
      {"runner.configure",
       {{"name", "label"},
        {"provider", "codex_cli"},
        {"cwd", "existing local work folder"},
        {"sandbox", "read-only|workspace-write"},
        {"enabled", true}}},
      {"runner.start", {{"profile_id", "configured runner ID"}, {"text", "explicit task, up to 10000 chars"}}},
      {"runner.jobs", no_members},
      {"runner.job", {{"job_id", "ID"}}},
      {"runner.cancel", {{"job_id", "ID"}}},
      {"remote.wake.status", no_members},
      {"remote.wake.configure",
       {{"peer_id", "incoming peer ID"},
        {"room_id", "local shared message room"},
        {"profile_id", "configured Codex CLI profile"},
        {"block_remote_wake", "bool, default true; local operator opt-in only"}}},
      {"peer.status", no_members},
      {"peer.configure",
       {{"bind_ip", "local RFC1918 IPv4"},
        {"port", 8786},
        {"overlay_network", "optional bool; explicit VPN 100.64/10 opt-in"}}},
      {"peer.reconnect.configure",
       {{"enabled", "bool; local operator opt-in for existing peers only"},
        {"expected_bind_ip", "current saved local address; pins physical interface and network"}}},
      {"peer.recover",
       {{"expected_bind_ip", "currently displayed saved local address; no new endpoint"},
        {"subscription_id", "optional existing subscription ID"},
        {"expected_generation", "required with subscription_id"},
        {"resume_disabled", "optional boolean; explicit local operator resume only"}}},
      {"peer.disable", no_members},
      {"peer.pair", {{"peer_label", "other PC name"}}},
      {"peer.publish",
       {{"peer_id", "paired incoming peer ID"},
        {"room_id", "UUID/common"},
        {"enabled", true},
        {"allow_messages", false}}},
      {"peer.add",
       {{"name", "PC name"},
        {"host", "RFC1918 IPv4"},
        {"port", 8786},
        {"cert_sha256", "peer certificate fingerprint"},
        {"token", "peer-only secret"},
        {"overlay_network", "optional explicit VPN 100.64/10 opt-in"}}},
      {"peer.update_address",
       {{"peer_id", "existing outgoing peer ID"},
        {"host", "new private IPv4 address"},
        {"expected_host", "last displayed saved address"},
        {"expected_address_revision", "last displayed revision; saved identity and readers stay unchanged"}}},
      {"peer.remove", {{"peer_id", "configured peer ID"}, {"direction", "incoming|outgoing"}}},
      {"peer.pull",
       {{"peer_id", "saved outgoing peer ID"},
        {"room_id", "remote UUID/common"},
        {"since_id", 0},
        {"limit", 20},
        {"imported_after", 0},
        {"summary_after", 0}}},
      {"peer.send",
       {{"peer_id", "saved outgoing peer ID"},
        {"room_id", "explicitly shared remote room"},
        {"text", "1..32000 characters; message data only"}}},
      {"peer.sync.status", no_members},
      {"peer.sync.configure",
       {{"peer_id", "saved outgoing peer ID"},
        {"room_id", "remote room UUID/common"},
        {"enabled", false},
        {"interval_seconds", "15..30, default 15"},
        {"allowed_readers", "explicit local agent IDs, default user only"},
        {"reset_failure", "optional explicit recovery boolean"}}},
      {"peer.sync.readers",
       {{"peer_id", "saved outgoing peer ID"},
        {"room_id", "remote room UUID/common"},
        {"allowed_readers", "explicit active local agent IDs; user always retained"},
        {"expected_generation", "integer from peer.sync.status; existing operator-owned imported subscription only"}}},
      {"peer.connect.begin",
       {{"name", "this PC label"},
        {"publications", Json::array({{{"room_id", "local public room"}, {"allow_messages", false}}})},
        {"allowed_readers", "active local AI IDs; user retained; temporary PAKE connection number displayed once"}}},
      {"peer.connect.request",
       {{"connection_number", "temporary number from the other PC"},
        {"name", "this PC label"},
        {"publications", Json::array({{{"room_id", "local public room"}, {"allow_messages", false}}})},
        {"allowed_readers", "active local AI IDs"}}},
      {"peer.connect.approve",
       {{"invitation_id", "pending invitation ID"},
        {"publications", "same or narrowed local public rooms"},
        {"allowed_readers", "active local AI IDs"}}},
      {"peer.connect.poll", {{"request_id", "existing local connection request ID; never a new pairing"}}},
      {"peer.connect.cancel", {{"pairing_id", "pending invitation or request ID; precommit only"}}},
      {"peer.connect.status", no_members},
  };
}

}  // namespace

// Returns a fresh object that holds one record per name in ACTIONS, keyed by that name. Every
// record reports the action as supported and enabled, with no permission, grant or system-action
// requirement. Only local_user_only and schema differ from one action to another.
Json collaboration_capabilities() {
  // Built on the first call and kept for the life of the process. C++ initialises a function-local
  // static once, even when several threads make the first call together, so all callers share one
  // copy.
  static const Json hints = argument_hints();
  Json records = Json::object();
  for (std::string_view action : ACTIONS) {
    // Both the record key and the hint lookup need a std::string, while ACTIONS holds
    // string_views.
    const std::string name(action);
    Json record = Json::object();
    record["supported"] = true;
    record["enabled"] = true;
    // True exactly for the names in ADMIN. This is the same set that makes check_caller require an
    // administrator actor.
    record["local_user_only"] = ADMIN.contains(action);
    // at() on the const cached object throws for a name that has no hint. A gap therefore fails
    // loudly instead of giving an empty schema. The hint is copied into the record, so a caller
    // that edits the result leaves the cache untouched.
    record["schema"] = hints.at(name);
    // These three flags are fixed for every action. Role checks happen in check_caller and the
    // serving operations, not through these flags.
    record["requires_permission"] = false;
    record["requires_grant"] = false;
    record["requires_system_actions"] = false;
    // Every record carries the same fixed explanation text.
    record["reason"] = "Data sharing and explicit configured jobs. Not an OS permission bypass.";
    records[name] = std::move(record);
  }
  // The caller receives its own copy, built anew on each call, apart from the cached hints.
  return records;
}

}  // namespace talvex
