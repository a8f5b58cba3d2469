#pragma once
#include <string>

namespace lumaret {

// A file-system failure: an operating-system error code, or (code 0) a failure that
// has only a description.
struct IoError {
  int code = 0;
  std::string description;

  static IoError from_os(int code);
  // From a C library errno value (stream reads and writes). On POSIX that is the OS code;
  // on Windows the matching system code, or the C library's text when there is none.
  static IoError from_errno(int code);
};

// "<system message> (os error N)" for an OS error, the description otherwise.
std::string io_error_text(IoError error);

}  // namespace lumaret
