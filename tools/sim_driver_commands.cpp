/*
 * Parses talvex-sim's commands for the simulated display driver, display devices, pnputil answers,
 * signature statuses and driver restart, and turns each one into a change of the simulated PC.
 * run_driver_command picks a branch from the first two words. The driver install and device add
 * branches pass their parsed options to simulated_driver_install and simulated_device_add; the
 * other branches write into the state document through SimulatedPc::update. A command line it
 * refuses ends in std::invalid_argument, which talvex-sim turns into a usage error, and
 * is_driver_command tells talvex-sim which first words to send here.
 */
#include "tools/sim_driver_commands.h"

#include <set>
#include <stdexcept>

#include "platform/simulated/simulated_driver.h"

namespace talvex::sim {
namespace {

// Takes the value after the option at args[i] and moves i onto it, so the caller's loop increment
// then lands on the next option. An option given as the last word throws and names itself: for
// {"driver","install","--count"} with i = 2, the test 3 >= 3 fails.
std::string value_of(const std::vector<std::string>& args, std::size_t& i) {
  if (i + 1 >= args.size()) throw std::invalid_argument(args[i] + " needs a value");
  return args[++i];
}

}  // namespace

// Matches the six first words run_driver_command handles. A matched word with a wrong second word
// still reaches run_driver_command and fails there with its unknown-command message.
bool is_driver_command(const std::string& command) {
  return command == "driver" || command == "device" || command == "pnputil" || command == "signature" ||
         command == "restart-delay" || command == "restart-id";
}

int run_driver_command(SimulatedPc& pc, const std::vector<std::string>& args, const fs::path& program) {
  const std::string& command = args.at(0);
  // sub is empty for a one-word command, so "driver" alone matches no branch and reaches the final
  // throw.
  const std::string sub = args.size() > 1 ? args[1] : "";
  if (command == "driver" && sub == "install") {
    int count = 1;
    // The default package is found from the program's path. For /opt/x/bin/talvex-sim, parent_path
    // twice gives /opt/x, and the package is /opt/x/share/talvex/drivers/mttvdd. --package
    // replaces that whole path.
    fs::path package = program.parent_path().parent_path() / "share" / "talvex" / "drivers" / "mttvdd";
    // Options may repeat; each later value overwrites the earlier one.
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--count") {
        const std::string text = value_of(args, i);
        // Only a single digit from 1 to 4 is accepted, so "04" and "10" fail the size test. The
        // digit is converted by subtracting '0'.
        if (text.size() != 1 || text[0] < '1' || text[0] > '4') throw std::invalid_argument("--count must be 1 to 4");
        count = text[0] - '0';
      } else if (args[i] == "--package") {
        package = value_of(args, i);
      } else {
        throw std::invalid_argument("driver install takes --count and --package");
      }
    }
    // The staged setup file name is fixed here as oem7.inf, the name the help text promises.
    simulated_driver_install(pc, package, count, "oem7.inf");
    return 0;
  }
  // restart takes no further words; "driver restart x" falls through to the unknown-command throw.
  if (command == "driver" && sub == "restart" && args.size() == 2) {
    run_simulated_driver(pc);
    return 0;
  }
  if (command == "device" && sub == "add") {
    std::string instance_id;
    std::vector<std::string> hardware_ids;
    // When --inf is absent, the empty optional is what simulated_device_add receives.
    std::optional<fs::path> inf;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--instance-id") {
        instance_id = value_of(args, i);
      } else if (args[i] == "--hardware-id") {
        // --hardware-id may repeat, and each value is appended in command-line order.
        hardware_ids.push_back(value_of(args, i));
      } else if (args[i] == "--inf") {
        inf = value_of(args, i);
      } else {
        throw std::invalid_argument("device add takes --instance-id, --hardware-id and --inf");
      }
    }
    if (instance_id.empty()) throw std::invalid_argument("device add needs --instance-id");
    simulated_device_add(pc, instance_id, hardware_ids, inf);
    return 0;
  }
  if (command == "pnputil") {
    // The verbs a pnputil answer can be stored for; any other verb is refused after the answer is
    // built.
    static const std::set<std::string> kVerbs = {"/add-driver", "/install", "/restart-device", "/remove-device",
                                                 "/delete-driver"};
    Json answer;
    // Only two shapes are accepted: VERB --hang (three words) and VERB --exit N (four words). The
    // shape is checked before the verb, so a bad shape is reported even when the verb is also bad.
    if (args.size() == 3 && args[2] == "--hang") {
      answer = {{"hang", true}};
    } else if (args.size() == 4 && args[2] == "--exit") {
      try {
        std::size_t used = 0;
        // std::stoi accepts a leading number such as the 3 in "3x", so used is compared with the
        // length to reject trailing text. That rethrow is caught just below and replaced by the
        // same message as a std::stoi failure.
        answer = {{"exit", std::stoi(args[3], &used)}};
        if (used != args[3].size()) throw std::invalid_argument(args[3]);
      } catch (const std::exception&) {
        throw std::invalid_argument("pnputil --exit needs an integer");
      }
    } else {
      throw std::invalid_argument("pnputil needs a verb and --exit N or --hang");
    }
    if (!kVerbs.count(sub)) throw std::invalid_argument("unknown pnputil verb " + sub);
    // Each verb keeps one answer, so a later command for the same verb replaces the earlier one.
    pc.update([&](Json& state) { state["pnputil"][sub] = answer; });
    return 0;
  }
  if (command == "signature") {
    // The status is stored as given and not matched against a list; only an empty status is
    // refused.
    if (args.size() != 3 || (sub != "cat" && sub != "dll") || args[2].empty()) {
      throw std::invalid_argument("signature needs cat or dll and a status");
    }
    pc.update([&](Json& state) { state["signatures"][sub] = args[2]; });
    return 0;
  }
  if (command == "restart-delay") {
    // -1 means no valid value. It stays -1 when the word count is wrong, when std::stod throws, or
    // when text follows the number: "5s" parses 5 with used 1 of 2.
    double seconds = -1;
    try {
      std::size_t used = 0;
      if (args.size() == 2) seconds = std::stod(sub, &used);
      if (used != sub.size()) seconds = -1;
    } catch (const std::exception&) {
      seconds = -1;
    }
    // The negated range test also rejects NaN, which std::stod returns for "nan", because every
    // comparison with NaN is false.
    if (!(seconds >= 0 && seconds <= 3600)) throw std::invalid_argument("restart-delay needs seconds from 0 to 3600");
    pc.update([&](Json& state) { state["driver_restart"]["delay_seconds"] = seconds; });
    return 0;
  }
  if (command == "restart-id") {
    if (args.size() != 2 || sub.empty()) throw std::invalid_argument("restart-id needs a device instance id");
    // The id is stored without a check against the devices present.
    pc.update([&](Json& state) { state["driver_restart"]["instance_id"] = sub; });
    return 0;
  }
  throw std::invalid_argument("unknown " + command + " command");
}

}  // namespace talvex::sim
