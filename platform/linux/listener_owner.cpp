#include "platform/listener_owner.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace talvex {

namespace {

constexpr int kTcpListenState = 0x0A;
// Bounds the read of the live table; a machine with more sockets than this is refused.
constexpr std::size_t kMaxTableBytes = 64u * 1024u * 1024u;

bool parse_hex(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 16) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address as the raw in-memory value of the
// network-order bytes, so comparing against the same raw form needs no byte-order guess.
std::uint32_t raw_word(const std::array<std::uint8_t, 4>& bytes) {
  std::uint32_t value = 0;
  static_assert(sizeof value == 4);
  std::memcpy(&value, bytes.data(), 4);
  return value;
}

bool address_reaches_loopback(std::string_view hex, bool ipv6) {
  const std::uint32_t loopback = raw_word({127, 0, 0, 1});
  const std::uint32_t any = 0;
  if (!ipv6) {
    std::uint64_t word = 0;
    if (hex.size() != 8 || !parse_hex(hex, word)) return false;
    return word == loopback || word == any;
  }
  if (hex.size() != 32) return false;
  std::array<std::uint64_t, 4> words{};
  for (int i = 0; i < 4; ++i) {
    if (!parse_hex(hex.substr(static_cast<std::size_t>(i) * 8, 8), words[static_cast<std::size_t>(i)])) {
      return false;
    }
  }
  const bool zero_prefix = words[0] == 0 && words[1] == 0;
  // "::" (a dual-stack wildcard may take IPv4 connections)
  if (zero_prefix && words[2] == 0 && words[3] == 0) return true;
  // "::ffff:a.b.c.d" for 127.0.0.1 or 0.0.0.0
  const std::uint32_t mapped_marker = raw_word({0, 0, 0xff, 0xff});
  if (zero_prefix && words[2] == mapped_marker) return words[3] == loopback || words[3] == any;
  return false;
}

std::optional<std::string> read_table(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxTableBytes) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

bool listeners_confirm_owner(const std::vector<ListenerEntry>& entries, std::uint16_t port) {
  if (port == 0) return false;
  bool found = false;
  for (const auto& entry : entries) {
    if (entry.port != port || !entry.reaches_loopback) continue;
    if (!entry.owned_by_current_user) return false;
    found = true;
  }
  return found;
}

std::optional<std::vector<ProcListenerRow>> parse_proc_net_tcp(std::string_view text, bool ipv6) {
  std::vector<ProcListenerRow> rows;
  std::size_t start = 0;
  bool header = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line(text.substr(start, end - start));
    start = end + 1;
    std::istringstream fields(line);
    if (header) {
      std::string first;
      std::string second;
      fields >> first >> second;
      if (first != "sl" || second != "local_address") return std::nullopt;
      header = false;
      continue;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    std::string slot, local, remote, state, queues, timer, retransmits, uid_text;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid_text)) {
      continue;
    }
    std::uint64_t state_value = 0;
    if (!parse_hex(state, state_value) || state_value != kTcpListenState) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    std::uint64_t port = 0;
    if (!parse_hex(std::string_view(local).substr(colon + 1), port) || port > 0xFFFF) continue;
    unsigned long uid = 0;
    auto [uid_end, uid_ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
    if (uid_ec != std::errc() || uid_end != uid_text.data() + uid_text.size()) continue;
    rows.push_back({static_cast<std::uint16_t>(port),
                    address_reaches_loopback(std::string_view(local).substr(0, colon), ipv6), uid});
  }
  if (header) return std::nullopt;
  return rows;
}

#ifndef _WIN32
bool listener_belongs_to_current_user(std::uint16_t port) {
  const unsigned long me = static_cast<unsigned long>(::geteuid());
  std::vector<ListenerEntry> entries;
  const auto v4 = read_table("/proc/net/tcp");
  if (!v4) return false;
  auto rows = parse_proc_net_tcp(*v4, false);
  if (!rows) return false;
  // Without IPv6 in the kernel there is no tcp6 table and no dual-stack listener; a table
  // that exists but cannot be read leaves the owner unconfirmed.
  std::error_code ec;
  const bool has_v6 = std::filesystem::exists("/proc/net/tcp6", ec);
  if (ec) return false;
  if (has_v6) {
    const auto v6 = read_table("/proc/net/tcp6");
    if (!v6) return false;
    auto rows6 = parse_proc_net_tcp(*v6, true);
    if (!rows6) return false;
    rows->insert(rows->end(), rows6->begin(), rows6->end());
  }
  for (const auto& row : *rows) {
    entries.push_back({row.port, row.reaches_loopback, row.uid == me});
  }
  return listeners_confirm_owner(entries, port);
}

#endif

}  // namespace talvex
