#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_io.h"
#include "platform/os.h"

namespace lumaret {

Expected<FilePtr, IoError> open_for_reading(const std::string& path) {
  if (has_nul_byte(path)) return unexpected(nul_byte_error());
  FilePtr file(std::fopen(path.c_str(), "rbe"));
  if (!file) return unexpected(IoError::from_os(errno));
  return file;
}

Expected<FilePtr, IoError> create_new_file(const std::string& path) {
  if (has_nul_byte(path)) return unexpected(nul_byte_error());
  // O_EXCL alone already refuses a link at path; O_NOFOLLOW keeps that true on systems
  // that bend the rule.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(IoError::from_os(errno));
  FilePtr file(::fdopen(fd, "wb"));
  if (!file) {
    const int err = errno;
    ::close(fd);
    // The caller never saw the file, so it cannot clean it up.
    ::unlink(path.c_str());
    return unexpected(IoError::from_os(err));
  }
  return file;
}

Expected<void, IoError> replace_file(const std::string& from, const std::string& to) {
  if (has_nul_byte(from) || has_nul_byte(to)) return unexpected(nul_byte_error());
  if (std::rename(from.c_str(), to.c_str()) != 0) return unexpected(IoError::from_os(errno));
  return {};
}

void remove_file(const std::string& path) {
  if (!has_nul_byte(path)) ::unlink(path.c_str());
}

}  // namespace lumaret
#endif
