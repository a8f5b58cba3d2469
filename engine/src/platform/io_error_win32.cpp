#ifdef _WIN32
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <memory>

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
  // Released however the conversion ends, a failed allocation included.
  const std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(text, &::LocalFree);
  std::wstring_view view(text, n);
  while (!view.empty() && std::iswspace(view.back())) view.remove_suffix(1);
  return from_wide(view);
}

}  // namespace

IoError IoError::from_os(int code) { return IoError{code, system_message(static_cast<DWORD>(code))}; }

int last_stream_error_code() {
  const unsigned long system = _doserrno;
  if (system != 0) return static_cast<int>(system);
  // The runtime's own failures: its numbers mean other things to the system (28 is "out of
  // paper" there, not "no space left").
  switch (errno) {
    case ENOSPC: return ERROR_DISK_FULL;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EACCES: return ERROR_ACCESS_DENIED;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    default: return ERROR_IO_DEVICE;
  }
}

}  // namespace lumaret
#endif
