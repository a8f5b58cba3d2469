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

// The form of a UTF-8 path that every wide file API call gets: made absolute and normalised
// once by GetFullPathNameW ('/' to '\\', "." and "..", a last component's trailing dots
// and spaces), then marked "\\?\" ("\\?\UNC\" for shares) so that the system takes
// it as it is, at any length. A path already so marked or naming a device ("\\.\", and
// the device names such as NUL that GetFullPathNameW turns into one) gets no mark, nor does
// one with a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension)
// in any other component: the system then decides what it names. One that cannot be made
// whole within the system's limit is handed on unchanged, for the system to refuse. Texts
// shown to the user keep the caller's spelling.
std::wstring wide_path(std::string_view utf8);
// The same for a folder, normalised as it appears inside the paths of its files (as if a
// separator followed it), so that a trailing dot or space names the same folder in both.
std::wstring wide_folder_path(std::string_view utf8);

// Whether the last component of a path names a stream of a file ("photo.jpg:restored.png":
// a ':' after the drive).
bool names_a_stream(std::wstring_view path);

// Full path of the running executable as the system gives it; nullopt when it cannot be had.
std::optional<std::wstring> module_file_name();

}  // namespace lumaret
#endif
