#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/file_io.h"
#include "platform/os.h"
#include "platform/win32.h"

namespace lumaret {

namespace {

IoError last_error() { return IoError::from_os(static_cast<int>(::GetLastError())); }

// Hands an open handle over to a C stream, which then owns it.
Expected<FilePtr, IoError> to_stream(HANDLE h, int flags, const char* mode) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    ::CloseHandle(h);
    return unexpected(IoError::from_os(ERROR_TOO_MANY_OPEN_FILES));
  }
  FilePtr file(::_fdopen(fd, mode));
  if (!file) {
    ::_close(fd);
    return unexpected(IoError::from_os(ERROR_NOT_ENOUGH_MEMORY));
  }
  return file;
}

bool is_read_only_file(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

Expected<FilePtr, IoError> open_for_reading(const std::string& path) {
  if (has_nul_byte(path)) return unexpected(nul_byte_error());
  const HANDLE h = ::CreateFileW(wide_path(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return unexpected(last_error());
  return to_stream(h, _O_RDONLY | _O_BINARY, "rb");
}

Expected<FilePtr, IoError> create_new_file(const std::string& path) {
  if (has_nul_byte(path)) return unexpected(nul_byte_error());
  const std::wstring wide = wide_path(path);
  // CREATE_NEW fails on any existing entry, a link included, without following it.
  const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return unexpected(last_error());
  auto file = to_stream(h, _O_WRONLY | _O_BINARY, "wb");
  // The caller never saw the file, so it cannot clean it up.
  if (!file) ::DeleteFileW(wide.c_str());
  return file;
}

bool is_name_taken(const IoError& error) {
  return error.code == ERROR_FILE_EXISTS || error.code == ERROR_ALREADY_EXISTS;
}

Expected<void, IoError> prepare_replacement(std::FILE*, const std::string& destination) {
  if (has_nul_byte(destination)) return unexpected(nul_byte_error());
  if (is_read_only_file(::GetFileAttributesW(wide_path(destination).c_str())))
    return unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
  return {};
}

Expected<void, IoError> replace_file(const std::string& from, const std::string& to) {
  if (has_nul_byte(from) || has_nul_byte(to)) return unexpected(nul_byte_error());
  const std::wstring source = wide_path(from), target = wide_path(to);
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  // Windows refuses to replace a read-only file; Wine's MoveFileExW would do it anyway.
  if (is_read_only_file(attributes)) return unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
  const bool plain_file =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (plain_file) {
    // Takes over the replaced file's attributes and security settings.
    if (::ReplaceFileW(target.c_str(), source.c_str(), nullptr, 0, nullptr, nullptr)) return {};
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return unexpected(last_error());
    // Gone meanwhile: nothing left to keep.
  }
  // Nothing there, a link (replaced, never followed) or a folder (which the system refuses).
  if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return unexpected(last_error());
  return {};
}

void remove_file(const std::string& path) {
  if (has_nul_byte(path)) return;
  ::DeleteFileW(wide_path(path).c_str());
}

}  // namespace lumaret
#endif
