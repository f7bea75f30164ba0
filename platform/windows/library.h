// A system library loaded for the lifetime of the services that call into it.
#pragma once

#include <windows.h>

namespace talvex::platform {

class Library {
 public:
  explicit Library(const wchar_t* name) : module_(::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  // Null when the library or the function is missing.
  template <typename F>
  F function(const char* name) const {
    if (module_ == nullptr) return nullptr;
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
  }

 private:
  HMODULE module_;
};

}  // namespace talvex::platform
