// Test doubles of the virtual display tests: a scratch folder, a copy of the shipped package
// and a shell whose known folders lie in the scratch folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/driver_shell.h"
#include "virtual_displays/driver_package.h"

namespace talvex::vdd::testing {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "talvex-vdd-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& root() const { return root_; }
  fs::path operator/(const std::string& name) const { return root_ / name; }

  // A copy of drivers/mttvdd of the source tree.
  fs::path package() const {
    const fs::path folder = root_ / "package";
    if (!fs::exists(folder)) fs::copy(fs::path(TALVEX_SOURCE_DIR) / "drivers" / "mttvdd", folder);
    return folder;
  }

 private:
  fs::path root_;
};

// "CODE: message" of the VirtualDisplayError a call throws, or "none".
inline std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const VirtualDisplayError& e) {
    return e.code() + ": " + e.message();
  }
  return "none";
}

inline void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Known folders under one root; the elevated start answers as configured.
class FakeShell : public platform::DriverShell {
 public:
  explicit FakeShell(fs::path root) : root_(std::move(root)) {}

  bool ShellExecuteExW(platform::DriverShellExecuteInfo* info) override {
    started = *info;
    ++starts;
    if (start_error != 0) {
      error = start_error;
      return false;
    }
    info->hProcess = 0x44;
    if (on_start) on_start();
    return true;
  }
  std::uint32_t WaitForSingleObject(platform::Handle handle, std::uint32_t milliseconds) override {
    waited_for = handle;
    wait_milliseconds = milliseconds;
    return wait_answer;
  }
  bool CloseHandle(platform::Handle handle) override {
    closed[handle]++;
    return true;
  }
  std::int32_t SHGetKnownFolderPath(const platform::KnownFolderId& id, std::uint32_t, platform::Handle,
                                    char16_t** path) override {
    if (folder_fails) {
      *path = nullptr;
      return static_cast<std::int32_t>(0x80070005);
    }
    const fs::path folder = id == platform::kFolderIdLocalAppData ? root_ / "LocalAppData" : root_ / "ProgramFiles";
    const std::u16string text = platform::utf8_to_utf16(folder.string());
    auto* memory = new char16_t[text.size() + 1]();
    std::copy(text.begin(), text.end(), memory);
    *path = memory;
    ++allocated;
    return 0;
  }
  void CoTaskMemFree(void* memory) override {
    if (memory) --allocated;
    delete[] static_cast<char16_t*>(memory);
  }
  std::uint32_t GetWindowsDirectoryW(char16_t* buffer, std::uint32_t size) override {
    const std::u16string text = platform::utf8_to_utf16((root_ / "Windows").string());
    if (size <= text.size()) return static_cast<std::uint32_t>(text.size() + 1);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return static_cast<std::uint32_t>(text.size());
  }
  bool IsUserAnAdmin() override { return false; }
  std::uint32_t last_error() override { return error; }

  fs::path job_folder() const { return root_ / "LocalAppData" / "Talvex" / "driver-jobs"; }

  std::uint32_t start_error = 0;
  std::uint32_t wait_answer = platform::kWaitObject0;
  bool folder_fails = false;
  std::function<void()> on_start;
  platform::DriverShellExecuteInfo started;
  int starts = 0;
  platform::Handle waited_for = 0;
  std::uint32_t wait_milliseconds = 0;
  std::map<platform::Handle, int> closed;
  int allocated = 0;
  std::uint32_t error = 0;

 private:
  fs::path root_;
};

}  // namespace talvex::vdd::testing
