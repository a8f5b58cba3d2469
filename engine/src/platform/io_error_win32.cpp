#ifdef _WIN32
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <cwctype>

#include "platform/io_error.h"
#include "platform/win32.h"

namespace lumaret {

namespace {

// The system's own text for the code, without the line break it ends with.
std::string system_message(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return "Unknown error";
  std::wstring_view view(text, n);
  while (!view.empty() && std::iswspace(view.back())) view.remove_suffix(1);
  std::string message = from_wide(view);
  ::LocalFree(text);
  return message;
}

}  // namespace

IoError IoError::from_os(int code) { return IoError{code, system_message(static_cast<DWORD>(code))}; }

IoError IoError::from_errno(int code) {
  // The C library's numbers overlap the system's with other meanings (28 is "out of
  // paper" there, not "no space left"): translate the ones file I/O can give.
  switch (code) {
    case ENOENT: return from_os(ERROR_FILE_NOT_FOUND);
    case EACCES: return from_os(ERROR_ACCESS_DENIED);
    case EBADF: return from_os(ERROR_INVALID_HANDLE);
    case ENOMEM: return from_os(ERROR_NOT_ENOUGH_MEMORY);
    case EEXIST: return from_os(ERROR_FILE_EXISTS);
    case EINVAL: return from_os(ERROR_INVALID_PARAMETER);
    case EMFILE: return from_os(ERROR_TOO_MANY_OPEN_FILES);
    case ENOSPC: return from_os(ERROR_DISK_FULL);
    case EPIPE: return from_os(ERROR_BROKEN_PIPE);
    default: return IoError{0, std::strerror(code)};
  }
}

}  // namespace lumaret
#endif
