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

}  // namespace

Expected<FilePtr, IoError> open_for_reading(const std::string& path) {
  if (has_nul_byte(path)) return unexpected(nul_byte_error());
  const HANDLE h = ::CreateFileW(to_wide(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return unexpected(last_error());
  return to_stream(h, _O_RDONLY | _O_BINARY, "rb");
}

Expected<FilePtr, IoError> create_new_file(const std::string& path) {
  if (has_nul_byte(path)) return unexpected(nul_byte_error());
  // CREATE_NEW fails on any existing entry, a link included, without following it.
  const HANDLE h = ::CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return unexpected(last_error());
  auto file = to_stream(h, _O_WRONLY | _O_BINARY, "wb");
  // The caller never saw the file, so it cannot clean it up.
  if (!file) ::DeleteFileW(to_wide(path).c_str());
  return file;
}

Expected<void, IoError> replace_file(const std::string& from, const std::string& to) {
  if (has_nul_byte(from) || has_nul_byte(to)) return unexpected(nul_byte_error());
  if (!::MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return unexpected(last_error());
  }
  return {};
}

void remove_file(const std::string& path) {
  if (has_nul_byte(path)) return;
  ::DeleteFileW(to_wide(path).c_str());
}

}  // namespace lumaret
#endif
