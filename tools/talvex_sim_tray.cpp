/*
 * Implements the simulator's tray command, which queues messages for the simulated tray window and
 * sets what its next notification menu returns. post and power-setting both build a JSON message
 * entry and append it to the tray section's inbox. menu-choice stores a command id in the same
 * section. Each change reads the section through sim::tray_section, edits it and writes it back
 * inside one pc.update call. power-setting encodes its notification data as lowercase hex in the
 * entry's payload.
 */
#include "tools/talvex_sim_tray.h"

#include <cctype>
#include <map>

#include "common/crypto.h"
#include "desktop/display_power.h"
#include "platform/power_scheme.h"
#include "platform/simulated/simulated_tray.h"
#include "tools/talvex_sim_power.h"

namespace talvex::sim_tool {
namespace {

// The WM_ names that tray post accepts, with their message numbers; any other WM_ name is refused.
const std::map<std::string, std::uint32_t> kMessages = {
    {"WM_NULL", 0x0000},        {"WM_DESTROY", 0x0002}, {"WM_CLOSE", 0x0010},
    {"WM_QUERYENDSESSION", 0x0011}, {"WM_ENDSESSION", 0x0016}, {"WM_TIMER", 0x0113},
    {"WM_POWERBROADCAST", 0x0218},  {"WM_CONTEXTMENU", 0x007B}};

// std::stoll with base 0 also accepts hexadecimal and octal prefixes, and the whole text must be
// used: 0x10 gives 16, 010 gives 8, and 12ab is refused. Out-of-range and unparsable text end in
// the same CommandUsage.
std::int64_t number(const std::string& text, const char* what) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used, 0);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  throw CommandUsage(std::string(what) + " must be a number");
}

// Copies the tray section, appends the entry to its inbox and stores the copy back, all in one
// update.
void append(sim::SimulatedPc& pc, Json entry) {
  pc.update([&](Json& state) {
    Json section = sim::tray_section(state);
    section["inbox"].push_back(entry);
    state["tray"] = section;
  });
}

}  // namespace

const char* const kTrayHelp = R"(  tray post MSG [--wparam N] [--lparam N]
                                post a message to the tray window: a number, a WM_ name
                                (WM_CLOSE, WM_ENDSESSION, ...) or a registered message name
                                (TaskbarCreated)
  tray menu-choice ID           what the next notification menu answers (0: nothing)
  tray power-setting session|console VALUE [--length N]
                                a display-state power notification (0 off, 1 on, 2 dimmed)
                                with its data length (default 4)
)";

int tray_command(sim::SimulatedPc& pc, const std::vector<std::string>& args) {
  if (args.size() >= 3 && args[1] == "post") {
    Json entry;
    const std::string& name = args[2];
    if (auto it = kMessages.find(name); it != kMessages.end()) {
      entry["message"] = it->second;
    } else if (!name.empty() && (std::isdigit(static_cast<unsigned char>(name[0])) != 0)) {
      const std::int64_t value = number(name, "the message");
      if (value < 0 || value > 0xFFFFFFFFLL) throw CommandUsage("the message must be a 32-bit number");
      entry["message"] = value;
    } else if (name.rfind("WM_", 0) == 0 || name.empty()) {
      throw CommandUsage("unknown message " + name);
    } else {
      entry["message"] = name;
    }
    // The remaining arguments go in pairs. A flag without its number, or any other flag, is
    // refused. substr(2) turns --wparam into the wparam key and --lparam into lparam, and a
    // repeated flag overwrites the earlier number.
    for (std::size_t i = 3; i < args.size(); i += 2) {
      if ((args[i] != "--wparam" && args[i] != "--lparam") || i + 1 >= args.size()) {
        throw CommandUsage("tray post takes --wparam N and --lparam N");
      }
      entry[args[i].substr(2)] = number(args[i + 1], args[i].c_str());
    }
    append(pc, entry);
    return 0;
  }
  if (args.size() == 3 && args[1] == "menu-choice") {
    const std::int64_t id = number(args[2], "the menu choice");
    if (id < 0) throw CommandUsage("the menu choice must be a command id");
    pc.update([&](Json& state) {
      Json section = sim::tray_section(state);
      section["menu_choice"] = id;
      state["tray"] = section;
    });
    return 0;
  }
  // Takes four arguments, or six with --length N. The value and the length must each fit in 32
  // bits.
  if ((args.size() == 4 || args.size() == 6) && args[1] == "power-setting") {
    const char* guid = args[2] == "session"   ? desktop::kSessionDisplayStateGuid
                       : args[2] == "console" ? desktop::kConsoleDisplayStateGuid
                                              : nullptr;
    if (!guid) throw CommandUsage("tray power-setting takes session or console");
    const std::int64_t value = number(args[3], "the value");
    std::int64_t length = 4;
    if (args.size() == 6) {
      if (args[4] != "--length") throw CommandUsage("tray power-setting takes --length N");
      length = number(args[5], "--length");
    }
    if (value < 0 || value > 0xFFFFFFFFLL || length < 0 || length > 0xFFFFFFFFLL) {
      throw CommandUsage("the value and length must be 32-bit numbers");
    }
    // POWERBROADCAST_SETTING: the setting GUID, the data length and a 4-byte value.
    const platform::Guid setting = *platform::guid_from_text(guid);
    // The GUID is copied in its in-memory byte order, then the length and the value follow as four
    // bytes each, lowest byte first. Example: `console 1` with the default length gives the GUID's
    // bytes followed by 04 00 00 00 01 00 00 00.
    std::string bytes(reinterpret_cast<const char*>(&setting), sizeof(setting));
    for (auto v : {static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(value)}) {
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    // 0x0218 is the WM_POWERBROADCAST number in kMessages. The payload carries the byte string as
    // lowercase hex.
    append(pc, Json{{"message", 0x0218}, {"wparam", 0x8013}, {"payload", hex_lower(bytes)}});
    return 0;
  }
  throw CommandUsage("tray needs post MSG, menu-choice ID or power-setting session|console VALUE");
}

}  // namespace talvex::sim_tool
