#pragma once
#include <string>

namespace lumaret {

// A file-system failure: an operating-system error code, or (code 0) a failure that
// has only a description.
struct IoError {
  int code = 0;
  std::string description;

  static IoError from_os(int code);
};

// The system's code for the C stream call (fread, fwrite, fflush, fclose, fseeko) that has
// just failed, for IoError::from_os. POSIX: errno, or EIO when it holds none. Windows: the
// system code that the C runtime kept from the failing call (_doserrno); when the runtime
// failed on its own account (a full disk, a bad stream), its errno translated.
int last_stream_error_code();

// "<system message> (os error N)" for an OS error, the description otherwise.
std::string io_error_text(IoError error);

}  // namespace lumaret
