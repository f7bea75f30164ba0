/*
 * Implements the simulator's registry and identity commands. Each checks its command line, builds
 * a JSON value and writes it into the simulated PC's state inside one pc.update call. registry set
 * and delete go through sim::set_registry_value and sim::delete_registry_key. registry change
 * instead appends a record to the state's registry_changes array and then runs
 * sim::validate_system_sections. identity writes one member of the identity section and passes the
 * state to sim::identity_section. Refused arguments throw CommandUsage before pc.update is
 * reached.
 */
#include "tools/talvex_sim_signin.h"

#include <optional>

#include "platform/simulated/simulated_identity.h"
#include "platform/simulated/simulated_system.h"
#include "platform/system_api.h"

namespace talvex::sim_tool {
namespace {

// Parses the text as strict JSON and takes it as a 64-bit integer. A parse failure, a non-integer,
// a negative number and one above `high` all end in the same CommandUsage. For example, --dword
// 4294967295 passes with high 0xFFFFFFFF, while 4294967296 and -1 are refused.
std::int64_t number(const std::string& text, const std::string& what, std::int64_t high) {
  std::optional<std::int64_t> value;
  try {
    value = json_as_int64(parse_strict(text));
  } catch (const std::exception&) {
    value.reset();
  }
  if (!value || *value < 0 || *value > high) throw CommandUsage(what + " needs a number from 0 to " + std::to_string(high));
  return *value;
}

// --dword N | --sz T | --delete (when allowed) from args[from...]; the rest stays in `rest`.
Json value_option(const std::vector<std::string>& args, std::size_t from, bool allow_delete,
                  std::vector<std::string>& rest) {
  // Holds the one value option seen so far, so a second --dword, --sz or --delete is refused
  // rather than replacing the first.
  std::optional<Json> value;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The token after --dword or --sz is always taken as its value, even when it starts with --.
    // Example: `registry set KEY NAME --dword 1` gives {type: kRegDword, data: 1} and leaves rest
    // as [NAME].
    if (a == "--dword" || a == "--sz") {
      if (i + 1 >= args.size()) throw CommandUsage(a + " needs a value");
      if (value) throw CommandUsage("give one of --dword, --sz" + std::string(allow_delete ? " or --delete" : ""));
      value = a == "--dword" ? Json{{"type", platform::kRegDword}, {"data", number(args[i + 1], "--dword", 0xFFFFFFFFLL)}}
                             : Json{{"type", platform::kRegSz}, {"data", args[i + 1]}};
      ++i;
    } else if (a == "--delete" && allow_delete) {
      if (value) throw CommandUsage("give one of --dword, --sz or --delete");
      // A null value marks deletion in the stored change record.
      value = Json(nullptr);
    } else {
      rest.push_back(a);
    }
  }
  if (!value) throw CommandUsage("a value needs --dword N or --sz TEXT");
  return *value;
}

}  // namespace

const char* const kRegistryIdentityHelp = R"(
Registry and identity (the sign-in preferences' Windows):
  registry set KEY NAME --dword N | --sz TEXT
                                set a value (KEY: "HKEY_CURRENT_USER\Control Panel\Desktop"
                                and the like), creating the key
  registry delete KEY [NAME]    delete a value, or the key with its values
  registry change KEY NAME --call CALL --at N (--dword N | --sz TEXT | --delete)
                                at the Nth call of CALL from now (RegOpenKeyExW,
                                RegQueryValueExW or RegSetValueExW) set or delete the value, as
                                another party would
  identity console-session N|none
                                the active console session (none: there is none)
  identity process-session N    the session the program's processes run in
  identity join unjoined|workgroup|domain
  identity cloud-join on|off    joined to the cloud directory
  identity mdm on|off           enrolled in device management
  identity product workstation|server
Fault calls of the identity: RtlGetVersion, WTSGetActiveConsoleSessionId,
ProcessIdToSessionId, WTSQuerySessionInformationW, OpenProcessToken, GetTokenInformation,
LookupAccountNameW, NetGetJoinInformation, NetGetAadJoinInformation,
IsDeviceRegisteredWithManagement, RegSetValueExW and ShellExecuteExW (the Settings pages).
)";

int registry_command(sim::SimulatedPc& pc, const std::vector<std::string>& args) {
  // args[1] is the verb and args[2] the key; what follows depends on the verb.
  if (args.size() < 3) throw CommandUsage("registry needs set, delete or change and a key");
  const std::string& verb = args[1];
  const std::string& key = args[2];
  if (verb == "set") {
    std::vector<std::string> rest;
    const Json value = value_option(args, 3, false, rest);
    // Once value_option has taken the value option out, only the value NAME may remain; none or
    // two loose tokens are refused.
    if (rest.size() != 1) throw CommandUsage("registry set needs KEY NAME and a value");
    pc.update([&](Json& state) { sim::set_registry_value(state, key, rest[0], value); });
    return 0;
  }
  if (verb == "delete") {
    if (args.size() > 4) throw CommandUsage("registry delete needs KEY and at most one NAME");
    pc.update([&](Json& state) {
      // With a NAME, the value is passed to set_registry_value as null; without one, the whole key
      // goes through delete_registry_key.
      if (args.size() == 4) {
        sim::set_registry_value(state, key, args[3], nullptr);
      } else {
        sim::delete_registry_key(state, key);
      }
    });
    return 0;
  }
  if (verb == "change") {
    std::vector<std::string> rest;
    const Json value = value_option(args, 3, true, rest);
    std::optional<std::string> call, name;
    std::optional<std::int64_t> at;
    // rest mixes NAME with --call and --at pairs in any order. The first loose token is NAME and
    // any further one is refused. A trailing --call or --at with nothing after it counts as a
    // loose token.
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if ((rest[i] == "--call" || rest[i] == "--at") && i + 1 < rest.size()) {
        if (rest[i] == "--call") call = rest[i + 1];
        else at = number(rest[i + 1], "--at", 1000000);
        ++i;
      } else if (!name) {
        name = rest[i];
      } else {
        throw CommandUsage("unexpected argument " + rest[i]);
      }
    }
    // --at is parsed in 0 to 1000000, but 0 is refused here, so the count of calls starts at 1.
    if (!call || !at || *at < 1 || !name) throw CommandUsage("registry change needs KEY NAME --call CALL --at N");
    pc.update([&](Json& state) {
      // The array is created on first use. The record starts with seen 0, and
      // validate_system_sections then runs on the state that now holds it, inside the same update.
      if (!state.contains("registry_changes")) state["registry_changes"] = Json::array();
      state["registry_changes"].push_back(
          Json{{"call", *call}, {"at", *at}, {"seen", 0}, {"key", key}, {"name", *name}, {"value", value}});
      sim::validate_system_sections(state);
    });
    return 0;
  }
  throw CommandUsage("unknown registry command " + verb);
}

int identity_command(sim::SimulatedPc& pc, const std::vector<std::string>& args) {
  // Every identity setting takes exactly one value. Each verb maps to one member of the identity
  // section: a session number up to 0xFFFFFFFF, null for console-session none, a bool for the
  // on/off settings, or the text itself for join and product.
  if (args.size() != 3) throw CommandUsage("identity needs a setting and one value");
  const std::string& verb = args[1];
  const std::string& value = args[2];
  Json member;
  std::string key;
  // Turns on or off into a JSON bool and refuses any other text, naming the setting in the
  // message.
  auto on_off = [&](const std::string& what) {
    if (value != "on" && value != "off") throw CommandUsage("identity " + what + " is on or off");
    return Json(value == "on");
  };
  if (verb == "console-session") {
    key = "console_session";
    member = value == "none" ? Json(nullptr) : Json(number(value, "console-session", 0xFFFFFFFFLL));
  } else if (verb == "process-session") {
    key = "process_session";
    member = number(value, "process-session", 0xFFFFFFFFLL);
  } else if (verb == "join") {
    if (value != "unjoined" && value != "workgroup" && value != "domain") {
      throw CommandUsage("identity join is unjoined, workgroup or domain");
    }
    key = "join";
    member = value;
  } else if (verb == "cloud-join") {
    key = "cloud_join";
    member = on_off(verb);
  } else if (verb == "mdm") {
    key = "mdm";
    member = on_off(verb);
  } else if (verb == "product") {
    if (value != "workstation" && value != "server") throw CommandUsage("identity product is workstation or server");
    key = "product";
    member = value;
  } else {
    throw CommandUsage("unknown identity command " + verb);
  }
  // The identity section is created empty when absent, so a first setting on a fresh state still
  // lands. sim::identity_section then runs on the updated state.
  pc.update([&](Json& state) {
    if (!state.contains("identity")) state["identity"] = Json::object();
    state["identity"][key] = member;
    sim::identity_section(state);
  });
  return 0;
}

}  // namespace talvex::sim_tool
