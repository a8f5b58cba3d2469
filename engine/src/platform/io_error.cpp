#include "platform/io_error.h"

#include <cerrno>
#include <cstring>

namespace lumaret {

#ifndef _WIN32
namespace {
std::string os_message(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return msg ? std::string(msg) : std::string("Unknown error");
}
}  // namespace

IoError IoError::from_os(int code) { return IoError{code, os_message(code)}; }

int last_stream_error_code() { return errno != 0 ? errno : EIO; }
#endif

std::string io_error_text(IoError error) {
  if (error.code == 0) return std::move(error.description);
  return std::move(error.description) + " (os error " + std::to_string(error.code) + ")";
}

}  // namespace lumaret
