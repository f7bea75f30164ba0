/*
 * Simulates the Windows identity calls and the shell's ShellExecuteExW, answering them from the
 * "identity" and "os_version" sections of the shared simulated PC document. The identity calls
 * cover the OS version, the console and process sessions, the process token's user, account SID
 * lookup, and domain, cloud and management join. identity_section fills in defaults and validates
 * the section, and each call re-reads it, so a change to the document shows on the next call. A
 * call first asks the PC for a fault under its own name and fails with that error when one is set.
 * Text buffers and token handles are recorded under a mutex, so the matching free or close calls
 * accept only what was handed out, and live_buffers and live_tokens count what remains.
 */
#include "platform/simulated/simulated_identity.h"

#include <unistd.h>

#include <cstring>

#include "common/crypto.h"
#include "platform/simulated/simulated_windows.h"

namespace talvex::sim {
namespace {

constexpr std::uint32_t kErrorNoneMapped = 1332;
constexpr std::uint32_t kErrorInvalidHandleLastError = 6;
constexpr std::int32_t kStatusUnsuccessful = static_cast<std::int32_t>(0xC0000001u);
constexpr std::uint32_t kSidTypeUser = 1;

// Lowercases ASCII letters only; other bytes, including UTF-8 sequences, pass unchanged, so
// account matching and SIDs ignore ASCII case alone.
std::string fold(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// TOKEN_USER as the simulated PC lays it out: the SID pointer, the attributes, the SID.
struct TokenUserLayout {
  const void* sid;
  std::uint32_t attributes;
  // On a 64-bit build the padding makes the header 16 bytes, and the SID bytes follow right after
  // it.
  std::uint32_t pad;
};

}  // namespace

// Builds a 24-byte SID: a revision byte, a count byte, 6 authority bytes, then four 4-byte
// sub-authorities. The first sub-authority is 21 and the other three are the first 12 bytes of the
// digest of the folded account, so differently cased spellings of one account get the same SID;
// GetLengthSid gives 8 + 4 * 4 = 24 for it.
std::string simulated_sid(const std::string& account) {
  const std::string digest = sha256_raw(fold(account));
  std::string sid;
  sid.push_back(1);  // revision
  sid.push_back(4);  // sub-authorities
  sid.append("\0\0\0\0\0\5", 6);  // NT authority
  sid.append("\x15\0\0\0", 4);     // 21
  sid.append(digest.substr(0, 12));
  return sid;
}

// Starts from the defaults, overlays each member of the document's "identity" object while
// rejecting any key the defaults lack, then checks each member's type and allowed values through
// require.
Json identity_section(const Json& state) {
  Json section{{"console_session", 1}, {"process_session", 1}, {"domain", "TALVEX-SIM"}, {"user", "operator"},
               {"token_user", nullptr}, {"join", "unjoined"}, {"cloud_join", false}, {"mdm", false},
               {"product", "workstation"}};
  if (auto it = state.find("identity"); it != state.end()) {
    require(it->is_object(), "identity must be an object");
    for (const auto& [key, value] : it->items()) {
      require(section.contains(key), "identity." + key + " is not known");
      section[key] = value;
    }
  }
  // A session id must be an integer from 0 to 0xFFFFFFFF, so the later get<std::uint32_t> cannot
  // wrap.
  auto session = [](const Json& v) {
    return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFFLL;
  };
  require(section["console_session"].is_null() || session(section["console_session"]),
          "identity.console_session must be a session id or null");
  require(session(section["process_session"]), "identity.process_session must be a session id");
  require(section["domain"].is_string() && section["user"].is_string(), "identity.domain and user must be texts");
  require(section["token_user"].is_null() || section["token_user"].is_string(), "identity.token_user must be a text");
  const Json& join = section["join"];
  require(join == "unjoined" || join == "workgroup" || join == "domain",
          "identity.join must be unjoined, workgroup or domain");
  require(section["cloud_join"].is_boolean() && section["mdm"].is_boolean(),
          "identity.cloud_join and mdm must be booleans");
  require(section["product"] == "workstation" || section["product"] == "server",
          "identity.product must be workstation or server");
  // The token user is filled in only after validation, e.g. domain "WORK" and user "admin" give
  // "WORK\admin".
  if (section["token_user"].is_null()) {
    section["token_user"] = section["domain"].get<std::string>() + "\\" + section["user"].get<std::string>();
  }
  return section;
}

// Frees every text buffer the caller never returned through WTSFreeMemory, NetApiBufferFree or
// NetFreeAadJoinInformation; token handles hold no memory.
SimulatedIdentity::~SimulatedIdentity() {
  for (void* p : buffers_) ::operator delete(p);
}

// Returns true and sets the thread's last error when the PC has a fault registered under call;
// callers then return their failure value at once.
bool SimulatedIdentity::fail(std::string_view call) {
  if (auto error = pc_->fault_for(call)) {
    last_error_.set(*error);
    return true;
  }
  return false;
}

// Validates the current shared document on every call, so a malformed section surfaces as an error
// from whichever call reads it.
Json SimulatedIdentity::section() { return identity_section(*pc_->shared_state()); }

// Copies the UTF-16 text and its terminator into fresh memory, e.g. "operator" needs 9 units,
// which is 18 bytes and is what bytes receives. The pointer is recorded so that only a free of
// this exact pointer releases it.
char16_t* SimulatedIdentity::allocate_text(const std::string& utf8, std::uint32_t* bytes) {
  const std::u16string wide = platform::utf8_to_utf16(utf8);
  const std::size_t size = (wide.size() + 1) * sizeof(char16_t);
  auto* memory = static_cast<char16_t*>(::operator new(size));
  std::memcpy(memory, wide.c_str(), size);
  std::lock_guard guard(mutex_);
  buffers_.insert(memory);
  if (bytes != nullptr) *bytes = static_cast<std::uint32_t>(size);
  return memory;
}

// Reports failure through its status return, not the last error. Without "os_version" it answers
// 10.0 build 19045, and the product type follows identity.product.
std::int32_t SimulatedIdentity::RtlGetVersion(platform::OsVersionInfoEx* info) {
  if (pc_->fault_for("RtlGetVersion")) return kStatusUnsuccessful;
  const auto doc = pc_->shared_state();
  const Json version = doc->contains("os_version") ? (*doc)["os_version"] : Json::object();
  info->dwMajorVersion = version.value("major", 10u);
  info->dwMinorVersion = version.value("minor", 0u);
  info->dwBuildNumber = version.value("build", 19045u);
  info->wProductType = section()["product"] == "server" ? platform::kVerNtServer : platform::kVerNtWorkstation;
  return 0;
}

// Answers 0xFFFFFFFF both for a fault and when console_session is null.
std::uint32_t SimulatedIdentity::WTSGetActiveConsoleSessionId() {
  if (pc_->fault_for("WTSGetActiveConsoleSessionId")) return 0xFFFFFFFFu;
  const Json s = section();
  return s["console_session"].is_null() ? 0xFFFFFFFFu : s["console_session"].get<std::uint32_t>();
}

std::uint32_t SimulatedIdentity::GetCurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

// Only the current process is known; any other id fails with kErrorInvalidParameter.
bool SimulatedIdentity::ProcessIdToSessionId(std::uint32_t process_id, std::uint32_t* session_id) {
  if (fail("ProcessIdToSessionId")) return false;
  if (process_id != GetCurrentProcessId()) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  *session_id = section()["process_session"].get<std::uint32_t>();
  return true;
}

// Answers only for the console session and only the user or domain name; the buffer must be
// released with WTSFreeMemory.
bool SimulatedIdentity::WTSQuerySessionInformationW(std::uint32_t session_id, std::uint32_t info_class,
                                                    char16_t** buffer, std::uint32_t* bytes_returned) {
  if (fail("WTSQuerySessionInformationW")) return false;
  const Json s = section();
  if (s["console_session"].is_null() || session_id != s["console_session"].get<std::uint32_t>() ||
      (info_class != platform::kWtsUserName && info_class != platform::kWtsDomainName)) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  *buffer = allocate_text(s[info_class == platform::kWtsUserName ? "user" : "domain"].get<std::string>(),
                          bytes_returned);
  return true;
}

// Frees only pointers this object handed out, and each of them once; unknown pointers and repeat
// frees are ignored.
void SimulatedIdentity::WTSFreeMemory(void* memory) {
  std::lock_guard guard(mutex_);
  if (buffers_.erase(memory) == 1) ::operator delete(memory);
}

// Fails without the query access bit; otherwise each token gets a new handle, starting at 0x7001,
// which CloseHandle must release.
bool SimulatedIdentity::OpenProcessToken(std::uint32_t desired_access, platform::Handle* token) {
  if (fail("OpenProcessToken")) return false;
  if ((desired_access & platform::kTokenQuery) == 0) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  std::lock_guard guard(mutex_);
  *token = ++next_token_;
  tokens_.insert(*token);
  return true;
}

// The handle is checked before the class, so a closed handle fails with the invalid-handle error
// whatever class is asked for.
bool SimulatedIdentity::GetTokenInformation(platform::Handle token, int info_class, void* buffer,
                                            std::uint32_t length, std::uint32_t* return_length) {
  if (fail("GetTokenInformation")) return false;
  {
    std::lock_guard guard(mutex_);
    if (!tokens_.count(token)) {
      last_error_.set(kErrorInvalidHandleLastError);
      return false;
    }
  }
  if (info_class != platform::kTokenUser) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  const std::string sid = simulated_sid(section()["token_user"].get<std::string>());
  const auto needed = static_cast<std::uint32_t>(sizeof(TokenUserLayout) + sid.size());
  *return_length = needed;
  if (buffer == nullptr || length < needed) {
    last_error_.set(kErrorInsufficientBuffer);
    return false;
  }
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // The header's SID pointer points into the caller's buffer just past the header, so it stays
  // valid only as long as that buffer does.
  TokenUserLayout layout{bytes + sizeof(TokenUserLayout), 0, 0};
  std::memcpy(bytes, &layout, sizeof layout);
  std::memcpy(bytes + sizeof layout, sid.data(), sid.size());
  return true;
}

// Only token handles are known here; anything else, or a second close, fails with the
// invalid-handle error.
bool SimulatedIdentity::CloseHandle(platform::Handle handle) {
  std::lock_guard guard(mutex_);
  if (tokens_.erase(handle) == 1) return true;
  last_error_.set(kErrorInvalidHandleLastError);
  return false;
}

// Copies the header out with memcpy, so the caller's buffer need not be aligned.
const void* SimulatedIdentity::TokenUserSid(const void* token_user) {
  TokenUserLayout layout{};
  std::memcpy(&layout, token_user, sizeof layout);
  return layout.sid;
}

// Reads the sub-authority count from the second byte: 8 fixed bytes plus 4 per sub-authority.
std::uint32_t SimulatedIdentity::GetLengthSid(const void* sid) {
  return 8 + 4 * static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(sid)[1]);
}

// Matches the name, ignoring ASCII case, against the console account and the token account; any
// other name fails with kErrorNoneMapped.
bool SimulatedIdentity::LookupAccountNameW(const std::u16string& account_name, void* sid, std::uint32_t* sid_size,
                                           char16_t* domain, std::uint32_t* domain_size, std::uint32_t* use) {
  if (fail("LookupAccountNameW")) return false;
  const Json s = section();
  const std::string account = platform::utf16_to_utf8(account_name);
  const std::string console = s["domain"].get<std::string>() + "\\" + s["user"].get<std::string>();
  const std::string token = s["token_user"].get<std::string>();
  if (fold(account) != fold(console) && fold(account) != fold(token)) {
    last_error_.set(kErrorNoneMapped);
    return false;
  }
  const std::string bytes = simulated_sid(account);
  // The domain is the text before the first backslash; for a name without one, find returns npos
  // and the whole name is used.
  const std::u16string domain_name = platform::utf8_to_utf16(account.substr(0, account.find('\\')));
  const auto sid_needed = static_cast<std::uint32_t>(bytes.size());
  const auto domain_needed = static_cast<std::uint32_t>(domain_name.size() + 1);
  // If either buffer is missing or short, both needed sizes are written, the domain count
  // including the terminator, so one retry with those sizes succeeds.
  if (sid == nullptr || domain == nullptr || *sid_size < sid_needed || *domain_size < domain_needed) {
    *sid_size = sid_needed;
    *domain_size = domain_needed;
    last_error_.set(kErrorInsufficientBuffer);
    return false;
  }
  std::memcpy(sid, bytes.data(), bytes.size());
  // On success the domain count excludes the terminator, e.g. "TALVEX-SIM" needs 11 units but 10
  // is reported.
  std::memcpy(domain, domain_name.c_str(), domain_needed * sizeof(char16_t));
  *sid_size = sid_needed;
  *domain_size = domain_needed - 1;
  *use = kSidTypeUser;
  return true;
}

// Compares the lengths taken from each SID's own count byte before the bytes, so SIDs with
// different counts never match.
bool SimulatedIdentity::EqualSid(const void* a, const void* b) {
  const std::uint32_t n = GetLengthSid(a);
  return n == GetLengthSid(b) && std::memcmp(a, b, n) == 0;
}

// Returns the fault's error code directly rather than setting the last error. The name is empty
// when unjoined and "TALVEX" otherwise, and must be freed with NetApiBufferFree.
std::uint32_t SimulatedIdentity::NetGetJoinInformation(char16_t** name_buffer, std::uint32_t* status) {
  if (auto error = pc_->fault_for("NetGetJoinInformation")) return *error;
  const Json s = section();
  const std::string join = s["join"];
  *status = join == "domain" ? platform::kNetSetupDomainName
            : join == "workgroup" ? platform::kNetSetupWorkgroupName
                                  : platform::kNetSetupUnjoined;
  *name_buffer = allocate_text(join == "unjoined" ? "" : "TALVEX", nullptr);
  return 0;
}

// Shares the buffer set with WTSFreeMemory, so a buffer from either family can be freed by either
// call.
std::uint32_t SimulatedIdentity::NetApiBufferFree(void* buffer) {
  WTSFreeMemory(buffer);
  return 0;
}

// Hands out a buffer only when cloud_join is true and leaves nullptr otherwise, which
// NetFreeAadJoinInformation accepts.
std::int32_t SimulatedIdentity::NetGetAadJoinInformation(void** info) {
  if (auto error = pc_->fault_for("NetGetAadJoinInformation")) return static_cast<std::int32_t>(*error);
  *info = section()["cloud_join"] == true ? allocate_text("cloud", nullptr) : nullptr;
  return 0;
}

void SimulatedIdentity::NetFreeAadJoinInformation(void* info) {
  if (info != nullptr) WTSFreeMemory(info);
}

// Returns the fault code as its result; registered is true only when identity.mdm is true.
std::int32_t SimulatedIdentity::IsDeviceRegisteredWithManagement(bool* registered) {
  if (auto error = pc_->fault_for("IsDeviceRegisteredWithManagement")) return static_cast<std::int32_t>(*error);
  *registered = section()["mdm"] == true;
  return 0;
}

// Lets tests check that every buffer was freed and every token closed.
std::size_t SimulatedIdentity::live_buffers() {
  std::lock_guard guard(mutex_);
  return buffers_.size();
}

std::size_t SimulatedIdentity::live_tokens() {
  std::lock_guard guard(mutex_);
  return tokens_.size();
}

// Journals every call with its verb, file and mask, adding the error when a fault is set; hInstApp
// is 2 on a fault and 42 otherwise, and nothing is launched.
bool SimulatedSettingsShell::ShellExecuteExW(platform::ShellExecuteInfo* info) {
  Json entry{{"call", "ShellExecuteExW"}, {"verb", platform::utf16_to_utf8(info->lpVerb)},
             {"file", platform::utf16_to_utf8(info->lpFile)}, {"mask", info->fMask}};
  bool ok = true;
  if (auto error = pc_->fault_for("ShellExecuteExW")) {
    last_error_.set(*error);
    entry["error"] = *error;
    info->hInstApp = 2;
    ok = false;
  } else {
    info->hInstApp = 42;
  }
  pc_->journal(entry);
  return ok;
}

}  // namespace talvex::sim

namespace talvex::platform {

// Both factories bind a new object to the process-wide shared simulated PC.
std::shared_ptr<Identity> open_identity() {
  return std::make_shared<sim::SimulatedIdentity>(sim::SimulatedPc::shared());
}

std::shared_ptr<SettingsShell> open_settings_shell() {
  return std::make_shared<sim::SimulatedSettingsShell>(sim::SimulatedPc::shared());
}

}  // namespace talvex::platform
