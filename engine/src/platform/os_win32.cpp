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

// The folder holding `folder` (a wide_folder_path form), cut from the same text so that it
// is the very folder the files below will name; nothing above a root or for a path the
// system was handed unmarked.
std::optional<std::wstring> wide_parent(const std::wstring& folder) {
  constexpr std::wstring_view kShare = L"\\\\?\\UNC\\", kMarked = L"\\\\?\\";
  size_t root = 0;  // length of the root, its separator included
  if (folder.rfind(kShare, 0) == 0) {
    const size_t server_end = folder.find(L'\\', kShare.size());
    const size_t share_end = server_end == std::wstring::npos ? server_end : folder.find(L'\\', server_end + 1);
    if (share_end == std::wstring::npos) return std::nullopt;
    root = share_end + 1;
  } else if (folder.rfind(kMarked, 0) == 0) {
    const size_t volume_end = folder.find(L'\\', kMarked.size());
    if (volume_end == std::wstring::npos) return std::nullopt;
    root = volume_end + 1;
  } else {
    return std::nullopt;
  }
  if (folder.size() <= root) return std::nullopt;
  const size_t cut = folder.rfind(L'\\');
  return folder.substr(0, std::max(cut, root));
}

Expected<void, IoError> create_folder_tree(const std::wstring& folder) {
  if (::CreateDirectoryW(folder.c_str(), nullptr)) return {};
  DWORD err = ::GetLastError();
  if (err == ERROR_PATH_NOT_FOUND) {
    const auto parent = wide_parent(folder);
    if (!parent) return unexpected(IoError{0, "failed to create whole tree"});
    if (auto made = create_folder_tree(*parent); !made) return made;
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return {};
    err = ::GetLastError();
  }
  // Also covers a folder that a concurrent process created first, and a drive root.
  const auto info = entry_info(folder);
  if (info && is_folder(*info)) return {};
  return unexpected(IoError::from_os(static_cast<int>(err)));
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
  return create_folder_tree(wide_folder_path(path));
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
