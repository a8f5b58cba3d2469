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

wchar_t ascii_upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 in any letter case, also with an
// extension or a stream after them and spaces before that: the names the system keeps for
// its devices.
bool is_device_name(std::wstring_view component) {
  std::wstring_view base = component.substr(0, component.find_first_of(L".:"));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  if (base.size() != 3 && base.size() != 4) return false;
  const wchar_t upper[3] = {ascii_upper(base[0]), ascii_upper(base[1]), ascii_upper(base[2])};
  const std::wstring_view stem(upper, 3);
  if (base.size() == 3) return stem == L"CON" || stem == L"PRN" || stem == L"AUX" || stem == L"NUL";
  return (stem == L"COM" || stem == L"LPT") && base[3] >= L'1' && base[3] <= L'9';
}

bool has_device_name(std::wstring_view path) {
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find_first_of(L"\\/", start);
    if (end == std::wstring_view::npos) end = path.size();
    if (is_device_name(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::wstring convert(std::wstring path) {
  // Already in the system's own form, or a device: the caller means it as it is.
  if (starts_with(path, L"\\\\?\\") || starts_with(path, L"\\\\.\\")) return path;
  std::wstring full = full_path(path);
  if (full.empty()) return path;
  if (starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\")) return full;
  // Marked, a device name would be taken as a plain one: "\\?\C:\x\aux" makes a folder that
  // no other program can open or remove. Unmarked, the system decides what it names.
  if (has_device_name(full)) return full;
  std::wstring marked = starts_with(full, L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  if (marked.size() > kMaxSystemPath) return path;
  return marked;
}

}  // namespace

bool names_a_stream(std::wstring_view path) {
  if (starts_with(path, L"\\\\?\\") || starts_with(path, L"\\\\.\\")) path.remove_prefix(4);
  size_t start = path.find_last_of(L"\\/");
  start = start == std::wstring_view::npos ? 0 : start + 1;
  // A drive ("C:", "C:name") is no stream.
  if (start == 0 && path.size() >= 2 && path[1] == L':') start = 2;
  return path.find(L':', start) != std::wstring_view::npos;
}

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
