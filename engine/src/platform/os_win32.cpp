#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/native_path.h"
#include "platform/os.h"
#include "platform/win32.h"

namespace lumaret {

namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Metadata of the entry at a path as wide_path gives it, links and junctions followed;
// nullopt on any failure.
std::optional<BY_HANDLE_FILE_INFORMATION> entry_info(const std::wstring& path) {
  // No access rights asked: metadata only. Backup semantics let folders open too.
  Handle h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return info;
}

std::optional<BY_HANDLE_FILE_INFORMATION> entry_info(const std::string& path) {
  if (has_nul_byte(path)) return std::nullopt;
  return entry_info(wide_path(path));
}

bool is_folder(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Length of the root of a marked path (\\?\C:\ or \\?\UNC\server\share\ with its last
// separator); 0 for a path the system was handed unmarked.
size_t root_length(const std::wstring& path) {
  constexpr std::wstring_view kShare = L"\\\\?\\UNC\\", kMarked = L"\\\\?\\";
  size_t end = std::wstring::npos;
  if (path.rfind(kShare, 0) == 0) {
    const size_t server_end = path.find(L'\\', kShare.size());
    if (server_end != std::wstring::npos) end = path.find(L'\\', server_end + 1);
  } else if (path.rfind(kMarked, 0) == 0) {
    end = path.find(L'\\', kMarked.size());
  }
  return end == std::wstring::npos ? 0 : end + 1;
}

bool is_existing_folder(const std::wstring& path) {
  const auto info = entry_info(path);
  return info && is_folder(*info);
}

// Creates `folder` (as wide_folder_path gives it) and its missing ancestors. Each ancestor is
// cut from the same text, so it is the very folder that the files below will name. A loop,
// not a recursion: a path of 32,767 units may hold 16,000 folders.
Expected<void, IoError> create_folder_tree(const std::wstring& folder) {
  const size_t root = root_length(folder);
  std::vector<size_t> missing;  // lengths of the folders still to make, deepest first
  for (size_t length = folder.size();;) {
    const std::wstring here = folder.substr(0, length);
    if (::CreateDirectoryW(here.c_str(), nullptr)) break;
    const DWORD err = ::GetLastError();
    if (err == ERROR_PATH_NOT_FOUND) {
      if (root == 0 || length <= root) return unexpected(IoError{0, "failed to create whole tree"});
      missing.push_back(length);
      length = std::max(folder.rfind(L'\\', length - 1), root);
      continue;
    }
    // Also covers a folder that a concurrent process created first, and a drive root.
    if (is_existing_folder(here)) break;
    return unexpected(IoError::from_os(static_cast<int>(err)));
  }
  for (auto length = missing.rbegin(); length != missing.rend(); ++length) {
    const std::wstring here = folder.substr(0, *length);
    if (::CreateDirectoryW(here.c_str(), nullptr)) continue;
    const DWORD err = ::GetLastError();
    if (!is_existing_folder(here)) return unexpected(IoError::from_os(static_cast<int>(err)));
  }
  return {};
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  if (has_nul_byte(name)) return std::nullopt;
  const std::wstring wide_name = to_wide(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    // An empty value also gives 0; only the error code tells it from an unset one.
    ::SetLastError(0);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Too small: n is the size needed, terminator included.
    if (n >= buf.size()) {
      buf.resize(n);
      continue;
    }
    return from_wide(std::wstring_view(buf.data(), n));
  }
}

bool is_regular_file(const std::string& path) {
  const auto info = entry_info(path);
  return info && !is_folder(*info);
}

EntryKind query_entry(const std::string& path) {
  const auto info = entry_info(path);
  if (!info) return EntryKind::Missing;
  return is_folder(*info) ? EntryKind::Folder : EntryKind::Other;
}

Expected<void, IoError> create_directories(const std::string& path) {
  if (path.empty()) return {};
  if (has_nul_byte(path)) return unexpected(nul_byte_error());
  const std::wstring folder = wide_folder_path(path);
  // A stream is no folder: refused as a file's stream is, before anything is made.
  if (names_a_stream(folder)) return unexpected(IoError::from_os(ERROR_INVALID_NAME));
  return create_folder_tree(folder);
}

bool same_file(const std::string& a, const std::string& b) {
  const auto ia = entry_info(a);
  const auto ib = entry_info(b);
  return ia && ib && ia->dwVolumeSerialNumber == ib->dwVolumeSerialNumber &&
         ia->nFileIndexHigh == ib->nFileIndexHigh && ia->nFileIndexLow == ib->nFileIndexLow;
}

std::optional<std::wstring> module_file_name() {
  std::vector<wchar_t> buf(512);
  for (;;) {
    ::SetLastError(0);
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 && ::GetLastError() != 0) return std::nullopt;
    // A path that fills the buffer has been cut short.
    if (n == buf.size() && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      if (buf.size() > UINT32_MAX / 2) return std::nullopt;
      buf.resize(buf.size() * 2);
      continue;
    }
    return std::wstring(buf.data(), n);
  }
}

std::optional<std::string> executable_path() {
  auto path = module_file_name();
  if (!path) return std::nullopt;
  return from_wide(*path);
}

NativePath native_path(const std::string& utf8) { return wide_path(utf8); }

}  // namespace lumaret
#endif
