// talvex-netquery: the network-query stand-in for the PowerShell children on Linux.
//
//   talvex-netquery worker       JSON-line worker: one request per line, stage and result frames
//   talvex-netquery candidates   one-shot: every local IPv4 address row as {"addresses": [...]}
//   talvex-netquery observer     the interface observer: one request id per line, one frame each
//
// Addresses and interface names come from rtnetlink in this process's own network namespace;
// the address state from the kernel's flags; the connection profiles from the simulated PC's
// network table (an interface not listed there has none). The two enumerations are the calls
// "Get-NetIPAddress" and "Get-NetConnectionProfile" (the observer adds "Get-NetAdapter", and
// "Add-Type" for its start): journalled, and failed or delayed by the simulated PC's faults of
// those names. For the observer an interface's adapter id, network ids and hardware flag also
// come from that table (an unlisted one is not hardware and has an id made from its index);
// `up` is the link's up and running flags; `virtual` is the table's hardware flag negated, or for an
// unlisted link whether it has a kind (veth, ...).
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <linux/rtnetlink.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/simulated/simulated_pc.h"

using talvex::Json;
using talvex::sim::SimulatedPc;

namespace {

struct Failed : std::runtime_error {
  Failed() : std::runtime_error("query failed") {}
};

struct LocalAddress {
  std::string address;
  int index;
  std::string state;
  int prefix = 0;
};

// NLMSG_OK and NLMSG_NEXT written out with one signedness: a header fits in what is left of
// the datagram and its own length stays inside it; the next one starts at its aligned end.
bool message_fits(const nlmsghdr* h, std::size_t left) {
  return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
}

nlmsghdr* next_message(nlmsghdr* h, std::size_t& left) {
  const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
  left -= step;
  return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + step);
}

class Netlink {
 public:
  Netlink() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) throw Failed();
  }
  ~Netlink() { ::close(fd_); }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // Every message of one dump request.
  std::vector<std::string> dump(std::uint16_t type, unsigned char family) {
    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence_;
    request.body.rtgen_family = family;
    if (::send(fd_, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) throw Failed();
    std::vector<std::string> messages;
    std::vector<char> buffer(1 << 16);
    while (true) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) throw Failed();
      std::size_t left = static_cast<std::size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); message_fits(h, left); h = next_message(h, left)) {
        if (h->nlmsg_seq != sequence_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return messages;
        if (h->nlmsg_type == NLMSG_ERROR) throw Failed();
        messages.emplace_back(reinterpret_cast<const char*>(h), h->nlmsg_len);
      }
    }
  }

 private:
  int fd_;
  std::uint32_t sequence_ = 0;
};

std::map<int, std::string> link_names(Netlink& netlink) {
  std::map<int, std::string> names;
  for (const auto& message : netlink.dump(RTM_GETLINK, AF_UNSPEC)) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(message.data());
    if (h->nlmsg_type != RTM_NEWLINK) continue;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    int length = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
      if (a->rta_type == IFLA_IFNAME) names[info->ifi_index] = static_cast<const char*>(RTA_DATA(a));
    }
  }
  return names;
}

struct Link {
  std::string name;
  bool up = false;
  bool has_kind = false;
};

std::map<int, Link> links(Netlink& netlink) {
  std::map<int, Link> out;
  for (const auto& message : netlink.dump(RTM_GETLINK, AF_UNSPEC)) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(message.data());
    if (h->nlmsg_type != RTM_NEWLINK) continue;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Link link;
    link.up = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
    int length = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
      if (a->rta_type == IFLA_IFNAME) link.name = static_cast<const char*>(RTA_DATA(a));
      if (a->rta_type != IFLA_LINKINFO) continue;
      int nested = static_cast<int>(RTA_PAYLOAD(a));
      for (auto* n = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(n, nested); n = RTA_NEXT(n, nested)) {
        if (n->rta_type == IFLA_INFO_KIND && RTA_PAYLOAD(n) > 1) link.has_kind = true;
      }
    }
    out[info->ifi_index] = link;
  }
  return out;
}

std::string address_state(std::uint32_t flags) {
  if (flags & IFA_F_TENTATIVE) return "Tentative";
  if (flags & IFA_F_DADFAILED) return "Duplicate";
  if (flags & IFA_F_DEPRECATED) return "Deprecated";
  return "Preferred";
}

void fault(SimulatedPc& pc, const char* call) {
  if (pc.fault_for(call)) throw Failed();
}

std::vector<LocalAddress> local_addresses(SimulatedPc& pc, Netlink& netlink) {
  fault(pc, "Get-NetIPAddress");
  pc.journal(Json{{"call", "Get-NetIPAddress"}});
  std::vector<LocalAddress> addresses;
  for (const auto& message : netlink.dump(RTM_GETADDR, AF_INET)) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(message.data());
    if (h->nlmsg_type != RTM_NEWADDR) continue;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    std::uint32_t flags = info->ifa_flags;
    std::string local, peer;
    int length = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
      char text[INET_ADDRSTRLEN] = {};
      if (a->rta_type == IFA_FLAGS) flags = *static_cast<const std::uint32_t*>(RTA_DATA(a));
      if (a->rta_type == IFA_LOCAL && inet_ntop(AF_INET, RTA_DATA(a), text, sizeof text)) local = text;
      if (a->rta_type == IFA_ADDRESS && inet_ntop(AF_INET, RTA_DATA(a), text, sizeof text)) peer = text;
    }
    addresses.push_back({local.empty() ? peer : local, static_cast<int>(info->ifa_index), address_state(flags),
                         static_cast<int>(info->ifa_prefixlen)});
  }
  return addresses;
}

Json network_table(SimulatedPc& pc) {
  const Json state = pc.state();
  return state.contains("network") ? state["network"].value("interfaces", Json::object()) : Json::object();
}

// The profile categories per interface index; an interface not in the table has none.
std::map<int, Json> profiles(SimulatedPc& pc, Netlink& netlink) {
  fault(pc, "Get-NetConnectionProfile");
  pc.journal(Json{{"call", "Get-NetConnectionProfile"}});
  const Json table = network_table(pc);
  std::map<int, Json> out;
  for (const auto& [index, name] : link_names(netlink)) {
    Json list = Json::array();
    if (table.contains(name)) list = table[name].value("profiles", Json::array());
    out[index] = list;
  }
  return out;
}

Json rows_of(const std::vector<LocalAddress>& addresses, const std::map<int, Json>& profile_table) {
  Json rows = Json::array();
  for (const auto& a : addresses) {
    const auto found = profile_table.find(a.index);
    rows.push_back(Json{{"address", a.address},
                        {"interface_index", a.index},
                        {"address_state", a.state},
                        {"profiles", found == profile_table.end() ? Json::array() : found->second}});
  }
  return rows;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

bool print_frame(Json frame) {
  const std::string text = talvex::compact_json(frame);
  if (text.size() > 65535) return false;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0;
}

bool valid_request(const Json& r) {
  if (!r.is_object() || r.size() != 3 || !r.contains("bind_ip") || !r.contains("generation") ||
      !r.contains("request_id")) {
    return false;
  }
  const auto generation = talvex::json_as_int64(r["generation"]);
  return r["request_id"].is_string() && talvex::is_uuid_hex(r["request_id"].get<std::string>()) &&
         r["request_id"].get<std::string>().find_first_of("ABCDEF") == std::string::npos &&
         generation && *generation >= 0 && r["bind_ip"].is_string() &&
         talvex::parse_ipv4(r["bind_ip"].get<std::string>());
}

int worker(SimulatedPc& pc) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.size() + 1 > 512) return 2;
    const auto request = talvex::try_parse_strict(line);
    if (!request || !valid_request(*request)) return 2;
    const Json identity = {{"request_id", (*request)["request_id"]},
                           {"generation", (*request)["generation"]},
                           {"bind_ip", (*request)["bind_ip"]}};
    auto frame = [&](Json extra) {
      Json f = identity;
      f.update(extra);
      return f;
    };
    const auto started = std::chrono::steady_clock::now();
    double address_ms = 0, profile_ms = 0;
    std::string phase = "address";
    try {
      Netlink netlink;
      if (!print_frame(frame({{"kind", "stage"}, {"phase", "address"}}))) return 2;
      auto step = std::chrono::steady_clock::now();
      std::vector<LocalAddress> matched;
      for (auto& a : local_addresses(pc, netlink)) {
        if (a.address == identity["bind_ip"]) matched.push_back(a);
      }
      if (matched.size() > 16) throw Failed();
      address_ms = ms_since(step);
      phase = "profile";
      if (!print_frame(frame({{"kind", "stage"}, {"phase", "profile"}}))) return 2;
      step = std::chrono::steady_clock::now();
      Json rows = Json::array();
      if (!matched.empty()) rows = rows_of(matched, profiles(pc, netlink));
      profile_ms = ms_since(step);
      if (!print_frame(frame({{"kind", "result"}, {"ok", true}, {"addresses", rows}, {"phase", "complete"},
                              {"query_ms", ms_since(started)}, {"address_ms", address_ms},
                              {"profile_ms", profile_ms}}))) {
        return 2;
      }
    } catch (const std::exception&) {
      if (!print_frame(frame({{"kind", "result"}, {"ok", false}, {"error", "QUERY_FAILED"}, {"phase", phase},
                              {"query_ms", ms_since(started)}, {"address_ms", address_ms},
                              {"profile_ms", profile_ms}}))) {
        return 2;
      }
    }
  }
  return 0;
}

// The observer's raw rows: every address with its link's entry of the network table.
Json observer_rows(SimulatedPc& pc, Netlink& netlink) {
  const auto addresses = local_addresses(pc, netlink);
  fault(pc, "Get-NetAdapter");
  pc.journal(Json{{"call", "Get-NetAdapter"}});
  const auto link_table = links(netlink);
  // Profile errors are ignored, as the Windows child ignores them: no profile is reported.
  Json table = Json::object();
  if (!pc.fault_for("Get-NetConnectionProfile")) {
    pc.journal(Json{{"call", "Get-NetConnectionProfile"}});
    table = network_table(pc);
  }
  const Json adapters = network_table(pc);
  Json rows = Json::array();
  for (const auto& a : addresses) {
    const auto link = link_table.find(a.index);
    if (link == link_table.end()) continue;
    const Json entry = adapters.value(link->second.name, Json::object());
    std::string adapter_id = entry.value("adapter_id", std::string());
    if (adapter_id.empty()) {
      char made[40];
      std::snprintf(made, sizeof made, "{00000000-0000-0000-0000-%012X}", static_cast<unsigned>(a.index));
      adapter_id = made;
    }
    const Json profile_entry = table.value(link->second.name, Json::object());
    rows.push_back(Json{{"ip", a.address},
                        {"prefix_length", a.prefix},
                        {"address_state", a.state},
                        {"adapter_id", adapter_id},
                        {"network_ids", entry.value("network_ids", Json::array())},
                        {"profiles", profile_entry.value("profiles", Json::array())},
                        {"up", link->second.up},
                        {"hardware", entry.value("hardware", false)},
                        // The table stands for Windows' adapter list, which knows which
                        // adapters are physical; only an unlisted link is judged by its kind.
                        {"virtual", adapters.contains(link->second.name) ? !entry.value("hardware", false)
                                                                         : link->second.has_kind}});
  }
  return rows;
}

int observer(SimulatedPc& pc) {
  // Stands for compiling the Network List Manager declarations: a failure ends the child.
  if (pc.fault_for("Add-Type")) return 2;
  pc.journal(Json{{"call", "Add-Type"}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.size() != 32 || line.find_first_not_of("0123456789abcdef") != std::string::npos) return 2;
    Json frame;
    try {
      Netlink netlink;
      frame = Json{{"request_id", line}, {"interfaces", observer_rows(pc, netlink)}};
    } catch (const std::exception&) {
      frame = Json{{"request_id", line}, {"error", "QUERY_FAILED"}};
    }
    if (!print_frame(frame)) return 2;
  }
  return 0;
}

int candidates(SimulatedPc& pc) {
  try {
    Netlink netlink;
    const auto addresses = local_addresses(pc, netlink);
    const std::string text = talvex::compact_json(Json{{"addresses", rows_of(addresses, profiles(pc, netlink))}});
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 2;
  } catch (const std::exception&) {
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode != "worker" && mode != "candidates" && mode != "observer") {
    std::fprintf(stderr, "usage: talvex-netquery worker|candidates|observer\n");
    return 2;
  }
  try {
    auto pc = SimulatedPc::open_folder(SimulatedPc::folder_from_environment());
    if (mode == "observer") return observer(*pc);
    return mode == "worker" ? worker(*pc) : candidates(*pc);
  } catch (const std::exception&) {
    return 2;
  }
}
