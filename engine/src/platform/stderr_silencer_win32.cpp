#ifdef _WIN32
#include <windows.h>

#include <cstdio>

#include "platform/stderr_silencer.h"

namespace lumaret {

namespace {

// Opened once and never closed: a runtime library that starts up while stderr is
// silenced keeps this handle as its own stderr, so it must stay valid for the process.
HANDLE null_device() {
  static const HANDLE h = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
  return h;
}

}  // namespace

// Only the standard handle is swapped. Our own C runtime's stderr is not ours to worry
// about here, and redirecting its descriptor 2 would close the original handle, which a
// runtime library may still hold.
StderrSilencer::StderrSilencer() {
  const HANDLE null_handle = null_device();
  if (null_handle == INVALID_HANDLE_VALUE) return;
  std::fflush(stderr);
  saved_handle_ = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!::SetStdHandle(STD_ERROR_HANDLE, null_handle)) {
    saved_handle_ = nullptr;
    return;
  }
  null_handle_ = null_handle;
}

StderrSilencer::~StderrSilencer() {
  if (null_handle_ == nullptr) return;
  ::SetStdHandle(STD_ERROR_HANDLE, saved_handle_);
}

}  // namespace lumaret
#endif
