#ifndef _WIN32
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/std_streams.h"

namespace lumaret {
namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct StandardInput::State {};

StandardInput::StandardInput() = default;
StandardInput::~StandardInput() = default;

std::ptrdiff_t StandardInput::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // A closed descriptor is no input at all.
    if (n < 0 && errno == EBADF) return 0;
    return n;
  }
}

void write_standard_output(std::string_view bytes) { write_all(STDOUT_FILENO, bytes); }
void write_standard_error(std::string_view bytes) { write_all(STDERR_FILENO, bytes); }

void prepare_standard_streams() {
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write then fails like any other, and the output's temporary
  // file is removed, instead of the process being killed midway.
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace lumaret
#endif
