// The simulated PC's identity, join and management state, and the shell's open action for
// the Windows Settings pages.
//
// The document's "identity" section (every member optional):
//   console_session   the active console session id (default 1; null: no console session)
//   process_session   the session of this program's processes (default 1)
//   domain, user      the console session's account (default "TALVEX-SIM", "operator")
//   token_user        the account of the process token, "DOMAIN\user" (default the console's)
//   join              "unjoined" (default), "workgroup" or "domain"
//   cloud_join, mdm   false by default
//   product           "workstation" (default) or "server"
// The Windows version is the top-level "os_version" (simulated_windows.h). An account's SID
// is derived from its case-folded name. Faults name the Windows calls and make them answer
// their error; ShellExecuteExW only journals {"call", "verb", "file", "mask"}.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/identity.h"
#include "platform/settings_shell.h"
#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_pc.h"

namespace talvex::sim {

// The section with its defaults; throws SimulatedStateError when it is malformed.
Json identity_section(const Json& state);

class SimulatedIdentity : public platform::Identity {
 public:
  explicit SimulatedIdentity(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  ~SimulatedIdentity() override;

  std::int32_t RtlGetVersion(platform::OsVersionInfoEx* info) override;
  std::uint32_t WTSGetActiveConsoleSessionId() override;
  std::uint32_t GetCurrentProcessId() override;
  bool ProcessIdToSessionId(std::uint32_t process_id, std::uint32_t* session_id) override;
  bool WTSQuerySessionInformationW(std::uint32_t session_id, std::uint32_t info_class, char16_t** buffer,
                                   std::uint32_t* bytes_returned) override;
  void WTSFreeMemory(void* memory) override;
  bool OpenProcessToken(std::uint32_t desired_access, platform::Handle* token) override;
  bool GetTokenInformation(platform::Handle token, int info_class, void* buffer, std::uint32_t length,
                           std::uint32_t* return_length) override;
  bool CloseHandle(platform::Handle handle) override;
  const void* TokenUserSid(const void* token_user) override;
  std::uint32_t GetLengthSid(const void* sid) override;
  bool LookupAccountNameW(const std::u16string& account_name, void* sid, std::uint32_t* sid_size,
                          char16_t* domain, std::uint32_t* domain_size, std::uint32_t* use) override;
  bool EqualSid(const void* a, const void* b) override;
  std::uint32_t NetGetJoinInformation(char16_t** name_buffer, std::uint32_t* status) override;
  std::uint32_t NetApiBufferFree(void* buffer) override;
  std::int32_t NetGetAadJoinInformation(void** info) override;
  void NetFreeAadJoinInformation(void* info) override;
  std::int32_t IsDeviceRegisteredWithManagement(bool* registered) override;
  std::uint32_t last_error() override { return last_error_.get(); }

  // What is still allocated or open: system buffers and token handles.
  std::size_t live_buffers();
  std::size_t live_tokens();

 private:
  bool fail(std::string_view call);
  Json section();
  char16_t* allocate_text(const std::string& utf8, std::uint32_t* bytes);

  std::shared_ptr<SimulatedPc> pc_;
  ThreadLastError last_error_;
  std::mutex mutex_;
  std::set<void*> buffers_;
  std::set<platform::Handle> tokens_;
  platform::Handle next_token_ = 0x7000;
};

class SimulatedSettingsShell : public platform::SettingsShell {
 public:
  explicit SimulatedSettingsShell(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  bool ShellExecuteExW(platform::ShellExecuteInfo* info) override;
  std::uint32_t last_error() override { return last_error_.get(); }

 private:
  std::shared_ptr<SimulatedPc> pc_;
  ThreadLastError last_error_;
};

// The SID bytes the simulated PC gives an account "DOMAIN\user".
std::string simulated_sid(const std::string& account);

}  // namespace talvex::sim
