/*
 * Windows standard streams. A console handle is read through ReadConsoleW under a ConsoleReader
 * and written as UTF-16 through WriteConsoleW. Any other handle, pipe or file, moves the raw bytes
 * through ReadFile and WriteFile. StandardInput::State decides once, at construction, which way
 * reads go, while write_all fetches the handle anew on every call.
 */
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/console_reader.h"
#include "platform/std_streams.h"
#include "platform/win32.h"

namespace lumaret {
namespace {

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0;
}

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

class ConsoleSource final : public Utf16Source {
 public:
  explicit ConsoleSource(HANDLE h) : h_(h) {}

  Utf16Read read(std::span<char16_t> buffer) override {
    // Wake on Ctrl+Z as on Enter, so that one typed alone ends the input at once.
    CONSOLE_READCONSOLE_CONTROL control{};
    control.nLength = sizeof control;
    // 0x1A is the Ctrl+Z character; the mask holds one bit per control character.
    control.dwCtrlWakeupMask = 1u << 0x1A;
    DWORD got = 0;
    ::SetLastError(0);
    // The error code was cleared first, so an abort code left by an earlier call is not taken for
    // this read's.
    const BOOL ok = ::ReadConsoleW(h_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &control);
    // Ctrl+C breaks the read off, reported either way.
    if (::GetLastError() == ERROR_OPERATION_ABORTED && (!ok || got == 0)) return {Utf16Read::Status::Cancelled};
    if (!ok) return {Utf16Read::Status::Failed};
    // A successful read of no units is taken as the end of input.
    if (got == 0) return {Utf16Read::Status::End};
    return {Utf16Read::Status::Data, got};
  }

 private:
  HANDLE h_;
};

void write_all(DWORD which, std::string_view bytes) {
  const HANDLE h = ::GetStdHandle(which);
  if (!usable(h) || bytes.empty()) return;
  if (is_console(h)) {
    const std::wstring wide = to_wide(bytes);
    std::wstring_view left = wide;
    while (!left.empty()) {
      DWORD done = 0;
      // Chunks of at most 2^20 units; a failed write or one of no units stops with the rest
      // unwritten.
      const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(left.size(), 1u << 20));
      if (!::WriteConsoleW(h, left.data(), ask, &done, nullptr) || done == 0) return;
      left.remove_prefix(done);
    }
    return;
  }
  while (!bytes.empty()) {
    DWORD done = 0;
    // Chunks of at most 2^30 bytes keep each request within a DWORD.
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), ask, &done, nullptr) || done == 0) return;
    bytes.remove_prefix(done);
  }
}

}  // namespace

struct StandardInput::State {
  // The console test is made once. Members are built in declaration order, so source exists before
  // reader is given it.
  explicit State(HANDLE h) : handle(h), console(usable(h) && is_console(h)), source(h), reader(source) {}
  HANDLE handle;
  bool console;
  ConsoleSource source;
  ConsoleReader reader;
};

StandardInput::StandardInput() : state_(std::make_unique<State>(::GetStdHandle(STD_INPUT_HANDLE))) {}
StandardInput::~StandardInput() = default;

std::ptrdiff_t StandardInput::read(std::span<char> buffer) {
  // No handle at all reads as the end of input.
  if (!usable(state_->handle)) return 0;
  if (state_->console) return state_->reader.read(buffer);
  for (;;) {
    DWORD got = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (::ReadFile(state_->handle, buffer.data(), ask, &got, nullptr)) return static_cast<std::ptrdiff_t>(got);
    switch (::GetLastError()) {
      // An aborted read is tried again.
      case ERROR_OPERATION_ABORTED: continue;
      // The writer closed its end, or there is no usable input at all.
      case ERROR_BROKEN_PIPE:
      case ERROR_INVALID_HANDLE: return 0;
      // Any other error ends the input as a failure.
      default: return -1;
    }
  }
}

void write_standard_output(std::string_view bytes) { write_all(STD_OUTPUT_HANDLE, bytes); }
void write_standard_error(std::string_view bytes) { write_all(STD_ERROR_HANDLE, bytes); }

// A vanished reader shows up as a failed write, which is ignored; nothing to arrange.
void prepare_standard_streams() {}

}  // namespace lumaret
#endif
