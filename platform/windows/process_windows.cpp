// The runner's process calls forwarded to Windows: SearchPathW over PATH and PATHEXT,
// CreateProcessW without a console window and with an explicit list of inherited handles (the
// input pipe and the null device only), and the pipe and process handle calls.
#include <windows.h>

#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace talvex::platform {

namespace {

// Converts UTF-8 to UTF-16 in two passes: the first call only measures how many UTF-16 units are
// needed, and the second fills a string of exactly that size. The explicit input length means no
// terminator is counted. An empty input returns at once, because a zero length is never handed to
// the converter.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Mirrors widen in the other direction: a measuring call sizes the UTF-8 string, then a second
// call fills it, and empty text returns an empty string without calling the converter.
std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr,
                      nullptr);
  return utf8;
}

// The first call reports the size including the terminator, and the second reports the length
// without it. For a value of four characters, size is 5 and length is 4, so the resize drops the
// trailing NUL. An unset variable, or a failed call, gives an empty string.
std::wstring environment(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length);
  return value;
}

// A copy of this process's environment block with the requested variables set over it (names
// compared without case, as Windows does); empty when nothing is requested.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& changes) {
  // An empty result makes CreateProcess pass no block, so the child inherits this process's
  // environment unchanged.
  if (changes.empty()) return {};
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  for (const auto& [name, value] : changes) wide.emplace_back(widen(name), widen(value));
  std::wstring block;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    // The block is a run of NUL-terminated strings ending with an empty string, so each step skips
    // the entry plus its terminator until it reaches an empty entry.
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring text = entry;
      // Entries such as "=C:=C:\\" name per-drive folders: their name starts after the first '='.
      const std::size_t equals = text.find(L'=', 1);
      // With no '=' after the first character, find gives npos and the whole entry is taken as the
      // name.
      const std::wstring name = text.substr(0, equals);
      bool replaced = false;
      // An inherited entry whose name matches any requested one is dropped rather than edited. For
      // example, a requested "Path" removes "PATH", and the new value is appended after all
      // inherited entries.
      for (const auto& change : wide) {
        replaced = replaced || CompareStringOrdinal(name.c_str(), static_cast<int>(name.size()), change.first.c_str(),
                                                    static_cast<int>(change.first.size()), TRUE) == CSTR_EQUAL;
      }
      if (!replaced) block += text + L'\0';
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : wide) block += name + L"=" + value + L'\0';
  // This extra NUL ends the block after the last entry's own terminator.
  block += L'\0';
  return block;
}

// Splits on ';' and drops empty pieces: "a;;b;" gives {"a", "b"}, and an empty text gives no
// parts.
std::vector<std::wstring> split(const std::wstring& text) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find(L';', start);
    const std::wstring part = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return parts;
}

// Owns one kernel handle and closes it on destruction; null is the only empty state. out() lets a
// Windows call write a handle straight into the slot, so it is used only on an empty Handle, since
// writing through it does not close a handle already held.
class Handle {
 public:
  Handle() = default;
  // INVALID_HANDLE_VALUE is stored as null, so code that builds a Handle from a call's result only
  // has to check for null.
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  // Returns true when empty; otherwise returns CloseHandle's result. The handle is cleared even
  // when the close fails, so a later reset or the destructor never closes it twice.
  bool reset() {
    if (handle_ == nullptr) return true;
    const BOOL ok = CloseHandle(handle_);
    handle_ = nullptr;
    return ok != FALSE;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Holds the child's process handle, the parent's write end of its input pipe and the read end of
// its output pipe. Each call that fails stores GetLastError in error_ for last_error to report.
class WindowsChildProcess : public ChildProcess {
 public:
  WindowsChildProcess(HANDLE process, DWORD process_id, HANDLE input, HANDLE output)
      : process_(process), process_id_(process_id), input_(input), output_(output) {}

  std::int64_t process_id() const override { return process_id_; }

  // A synchronous write that can report fewer bytes than requested. The size is narrowed to DWORD.
  std::optional<std::size_t> WriteFile(std::string_view bytes) override {
    DWORD written = 0;
    if (!::WriteFile(input_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      error_ = GetLastError();
      return std::nullopt;
    }
    return written;
  }

  // Closing the write end is what lets the child see end of input. A second call finds the Handle
  // empty and returns true.
  bool CloseInput() override {
    if (input_.reset()) return true;
    error_ = GetLastError();
    return false;
  }

  // After the child has closed its end of the output pipe, the read fails with an error that
  // is_broken_pipe_error recognises.
  std::optional<std::size_t> ReadFile(char* buffer, std::size_t size) override {
    DWORD read = 0;
    if (!::ReadFile(output_.get(), buffer, static_cast<DWORD>(size), &read, nullptr)) {
      error_ = GetLastError();
      return std::nullopt;
    }
    return read;
  }

  bool CloseOutput() override {
    if (output_.reset()) return true;
    error_ = GetLastError();
    return false;
  }

  // Returns the raw wait code, such as WAIT_TIMEOUT; only WAIT_FAILED records an error.
  std::uint32_t WaitForSingleObject(std::uint32_t milliseconds) override {
    const DWORD result = ::WaitForSingleObject(process_.get(), milliseconds);
    if (result == WAIT_FAILED) error_ = GetLastError();
    return result;
  }

  // A process that is still running reports STILL_ACTIVE (259) here, not a final code.
  std::optional<std::int64_t> GetExitCodeProcess() override {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) {
      error_ = GetLastError();
      return std::nullopt;
    }
    return static_cast<std::int64_t>(code);
  }

  bool TerminateProcess(std::uint32_t exit_code) override {
    if (::TerminateProcess(process_.get(), exit_code)) return true;
    error_ = GetLastError();
    return false;
  }

  std::uint32_t last_error() const override { return error_; }

 private:
  Handle process_;
  DWORD process_id_;
  Handle input_;
  Handle output_;
  std::uint32_t error_ = 0;
};

class WindowsProcessApi : public ProcessApi {
 public:
  // Tries each PATH folder in order, and within a folder each extension in order, so the first
  // folder holding any match wins. SearchPathW adds the extension only when the name has none. A
  // result that does not fit the buffer comes back as the size required and is treated as a miss.
  // error_ keeps the last failure.
  std::optional<std::string> SearchPath(const std::string& name) override {
    const std::wstring wide_name = widen(name);
    std::vector<std::wstring> extensions = split(environment(L"PATHEXT"));
    if (extensions.empty()) extensions = {L".COM", L".EXE", L".BAT", L".CMD"};
    for (const auto& folder : split(environment(L"PATH"))) {
      for (const auto& extension : extensions) {
        wchar_t found[MAX_PATH * 4];
        const DWORD length = ::SearchPathW(folder.c_str(), wide_name.c_str(), extension.c_str(),
                                           static_cast<DWORD>(sizeof found / sizeof found[0]), found, nullptr);
        if (length > 0 && length < sizeof found / sizeof found[0]) return narrow(std::wstring(found, length));
        error_ = GetLastError();
      }
    }
    return std::nullopt;
  }

  std::unique_ptr<ChildProcess> CreateProcess(const ProcessStart& start) override {
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    Handle read_end, write_end, output_read, output_write;
    // Standard input is either the null device opened for reading or a fresh pipe whose read end
    // goes to the child.
    if (start.null_input) {
      *read_end.out() = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    0, nullptr);
      // out() bypasses the constructor's mapping, so CreateFileW's INVALID_HANDLE_VALUE is turned
      // into null here before the check.
      if (read_end.get() == INVALID_HANDLE_VALUE) *read_end.out() = nullptr;
      if (read_end.get() == nullptr) return fail();
    } else {
      if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) return fail();
      // The parent keeps the write end; clearing its inherit flag keeps it out of the child.
      if (!SetHandleInformation(write_end.get(), HANDLE_FLAG_INHERIT, 0)) return fail();
    }
    if (start.capture_output) {
      if (!CreatePipe(output_read.out(), output_write.out(), &inherit, 0)) return fail();
      if (!SetHandleInformation(output_read.get(), HANDLE_FLAG_INHERIT, 0)) return fail();
    }
    // The constructor maps a failed open to null for the check below. This handle receives
    // standard error, and also standard output when output is not captured.
    Handle null_device(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr));
    if (null_device.get() == nullptr) return fail();

    // This sizing call fails by design and only fills list_size.
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_memory(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return fail();
    // output_write is null when output is not captured, so the count of 2 leaves it out.
    HANDLE inherited[3] = {read_end.get(), null_device.get(), output_write.get()};
    const DWORD inherited_count = start.capture_output ? 3 : 2;
    // With this handle list, the child inherits only the listed handles even though inheritance is
    // switched on in CreateProcessW.
    const BOOL listed = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  inherited_count * sizeof(HANDLE), nullptr, nullptr);
    if (!listed) {
      error_ = GetLastError();
      DeleteProcThreadAttributeList(list);
      return nullptr;
    }
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = read_end.get();
    info.StartupInfo.hStdOutput = start.capture_output ? output_write.get() : null_device.get();
    info.StartupInfo.hStdError = null_device.get();
    info.lpAttributeList = list;

    // argv[0] is passed as the application path and is used as given, not searched for.
    const std::wstring application = widen(start.argv.at(0));
    // Kept non-const because CreateProcessW takes a writable command line.
    std::wstring command_line = widen(msvcrt_command_line(start.argv));
    const std::wstring cwd = widen(start.cwd);
    std::wstring block = environment_block(start.environment);
    PROCESS_INFORMATION process{};
    const DWORD flags =
        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | (block.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT);
    const BOOL created = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                                          block.empty() ? nullptr : block.data(), cwd.c_str(), &info.StartupInfo,
                                          &process);
    if (!created) error_ = GetLastError();
    // The attribute list is released whether or not creation succeeded.
    DeleteProcThreadAttributeList(list);
    if (!created) return nullptr;
    // Only the process handle is kept; the primary thread's handle is not needed.
    CloseHandle(process.hThread);
    // The parent's two ends are taken out of their Handles so the destructors leave them open for
    // the child object. The child's ends and the null device close when this method returns, so
    // the parent sees end of output once the child exits.
    HANDLE input = write_end.get();
    *write_end.out() = nullptr;
    HANDLE output = output_read.get();
    *output_read.out() = nullptr;
    // A success clears any error left by an earlier call.
    error_ = 0;
    return std::make_unique<WindowsChildProcess>(process.hProcess, process.dwProcessId, input, output);
  }

  std::uint32_t last_error() const override { return error_; }
  bool native_needs_exe_suffix() const override { return true; }

 private:
  // Records the failing call's error; the nullptr converts to an empty unique_ptr at each return.
  std::nullptr_t fail() {
    error_ = GetLastError();
    return nullptr;
  }

  std::uint32_t error_ = 0;
};

}  // namespace

// ERROR_BROKEN_PIPE comes from reading after the writer has closed; ERROR_NO_DATA comes from
// writing after the reader has closed.
bool is_broken_pipe_error(std::uint32_t error) { return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA; }

std::shared_ptr<ProcessApi> open_process_api() { return std::make_shared<WindowsProcessApi>(); }

}  // namespace talvex::platform
