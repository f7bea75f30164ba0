// The listener-ownership check on Windows: the owner-PID listener tables of IP Helper name
// the process behind each listening socket; its token's user SID is compared with ours.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/listener_owner.h"

namespace talvex {

namespace {

// Deleter for UniqueHandle. Null handles are skipped, since OpenProcess and a failed token open
// give null.
struct HandleCloser {
  void operator()(HANDLE handle) const noexcept {
    if (handle != nullptr) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The TOKEN_USER record of a process, empty when it cannot be read.
std::vector<unsigned char> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  DWORD size = 0;
  // This first call passes no buffer and only reports the needed size. Its failure is expected, so
  // only a size of zero counts as an error.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  // The buffer holds TOKEN_USER together with the SID bytes its pointer refers to, so the SID is
  // usable only while the vector lives.
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

// Returns false when the process cannot be opened or its token cannot be read, so such a listener
// is recorded as not ours.
bool process_belongs_to(DWORD pid, PSID user) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  const auto info = token_user(process.get());
  if (info.empty()) return false;
  const auto* record = reinterpret_cast<const TOKEN_USER*>(info.data());
  return EqualSid(record->User.Sid, user) != FALSE;
}

// GetExtendedTcpTable with TCP_TABLE_OWNER_PID_LISTENER, grown until the table fits (it can
// grow between calls). The error of the last call is returned beside the bytes.
std::vector<unsigned char> listener_table(ULONG family, DWORD& error) {
  // size starts at 0, so the first pass sends no buffer and only learns the required size. Each
  // later pass resizes to the size the previous call reported. If the table still grows after 8
  // attempts, the result is empty and error stays ERROR_INSUFFICIENT_BUFFER.
  DWORD size = 0;
  std::vector<unsigned char> buffer;
  for (int attempt = 0; attempt < 8; ++attempt) {
    buffer.resize(size);
    error = GetExtendedTcpTable(size == 0 ? nullptr : buffer.data(), &size, FALSE, family,
                                TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (error == NO_ERROR) return buffer;
    if (error != ERROR_INSUFFICIENT_BUFFER) return {};
  }
  return {};
}

bool v6_reaches_loopback(const UCHAR (&address)[16]) {
  static const UCHAR any[16] = {};
  static const UCHAR mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(address, any, 16) == 0) return true;
  if (std::memcmp(address, mapped_prefix, 12) != 0) return false;
  const UCHAR* v4 = address + 12;
  const bool loopback = v4[0] == 127 && v4[1] == 0 && v4[2] == 0 && v4[3] == 1;
  const bool wildcard = v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0;
  return loopback || wildcard;
}

}  // namespace

bool listener_belongs_to_current_user(std::uint16_t port) {
  // my_sid points into me, so me must outlive every comparison below.
  const auto me = token_user(GetCurrentProcess());
  if (me.empty()) return false;
  PSID my_sid = reinterpret_cast<const TOKEN_USER*>(me.data())->User.Sid;

  std::vector<ListenerEntry> entries;
  DWORD error = 0;
  const auto v4 = listener_table(AF_INET, error);
  // Any error, or a table too short to hold even its entry count, ends the check with false before
  // any row is read.
  if (error != NO_ERROR || v4.size() < sizeof(DWORD)) return false;
  const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
  for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table4->table[i];
    // dwLocalPort holds the port in network order in its low 16 bits. For example, port 8080
    // (0x1F90) reads as 0x901F, and ntohs restores 8080.
    const std::uint16_t row_port = ntohs(static_cast<u_short>(row.dwLocalPort));
    const bool reaches = row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == INADDR_ANY;
    if (row_port != port || !reaches) continue;
    entries.push_back({row_port, true, process_belongs_to(row.dwOwningPid, my_sid)});
  }

  const auto v6 = listener_table(AF_INET6, error);
  // A machine without IPv6 has no dual-stack listener to consider.
  if (error != NO_ERROR && error != ERROR_NOT_SUPPORTED) return false;
  // With ERROR_NOT_SUPPORTED this block is skipped, and the verdict rests on the IPv4 rows alone.
  if (error == NO_ERROR && v6.size() >= sizeof(DWORD)) {
    const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table6->table[i];
      const std::uint16_t row_port = ntohs(static_cast<u_short>(row.dwLocalPort));
      if (row_port != port || !v6_reaches_loopback(row.ucLocalAddr)) continue;
      entries.push_back({row_port, true, process_belongs_to(row.dwOwningPid, my_sid)});
    }
  }
  // The verdict over the collected rows, including an empty list, is left to
  // listeners_confirm_owner.
  return listeners_confirm_owner(entries, port);
}

}  // namespace talvex
