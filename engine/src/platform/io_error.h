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

// "<system message> (os error N)" for an OS error, the description otherwise.
std::string io_error_text(IoError error);

}  // namespace lumaret
