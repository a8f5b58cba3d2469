#pragma once
// Helpers shared by the *_win32.cpp files: text at the API boundary is UTF-8 inside the
// program and UTF-16 (wchar_t) outside.
#ifdef _WIN32
#include <optional>
#include <string>
#include <string_view>

#include "platform/utf16.h"

namespace lumaret {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline std::wstring to_wide(std::string_view utf8) {
  const std::u16string u = utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

// Each unpaired surrogate becomes U+FFFD.
inline std::string from_wide(std::wstring_view wide) {
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

// Full path of the running executable as the system gives it; nullopt when it cannot be had.
std::optional<std::wstring> module_file_name();

}  // namespace lumaret
#endif
