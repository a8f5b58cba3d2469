#ifdef _WIN32
#include <windows.h>

#include "platform/win32.h"

namespace lumaret {

namespace {

// The longest path the system's calls take, in UTF-16 units, without the terminator.
constexpr size_t kMaxSystemPath = 32767;

bool starts_with(std::wstring_view text, std::wstring_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// GetFullPathNameW's answer, or nothing when it has none.
std::wstring full_path(const std::wstring& path) {
  std::wstring full(path.size() + MAX_PATH, L'\0');
  // A second try only when the current folder is longer than MAX_PATH; a third when it
  // changed meanwhile.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return {};
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n);  // too small: n counts the terminator as well
  }
  return {};
}

std::wstring convert(std::wstring path) {
  // Already in the system's own form, or a device: the caller means it as it is.
  if (starts_with(path, L"\\\\?\\") || starts_with(path, L"\\\\.\\")) return path;
  std::wstring full = full_path(path);
  if (full.empty()) return path;
  if (starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\")) return full;
  std::wstring marked = starts_with(full, L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  if (marked.size() > kMaxSystemPath) return path;
  return marked;
}

}  // namespace

std::wstring wide_path(std::string_view utf8) { return convert(to_wide(utf8)); }

std::wstring wide_folder_path(std::string_view utf8) {
  std::wstring path = to_wide(utf8);
  // A bare drive ("D:") is that drive's current folder, and its files are joined to it
  // without a separator: one added here would make it the drive's root.
  const bool closed = !path.empty() && path.back() != L'\\' && path.back() != L'/' && path.back() != L':';
  std::wstring folder = convert(closed ? path + L'\\' : std::move(path));
  // The folder itself is created and queried without the separator; a root keeps its own.
  if (folder.size() > 1 && folder.back() == L'\\' && folder[folder.size() - 2] != L':') folder.pop_back();
  return folder;
}

}  // namespace lumaret
#endif
