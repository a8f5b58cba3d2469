#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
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

bool is_name_taken(const IoError& error) { return error.code == EEXIST; }

Expected<void, IoError> prepare_replacement(std::FILE* replacement, const std::string& destination) {
  if (has_nul_byte(destination)) return unexpected(nul_byte_error());
  struct stat old {};
  // Nothing there: nothing to keep. A link, FIFO or device is replaced, never opened, so
  // what it points at or what it is set to has no say.
  if (::lstat(destination.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return {};
  // What the truncating open checked: effective ids, so root may still replace a 0444 file.
  if (::faccessat(AT_FDCWD, destination.c_str(), W_OK, AT_EACCESS) != 0)
    return unexpected(IoError::from_os(errno));
  const int fd = ::fileno(replacement);
  struct stat now {};
  if (::fstat(fd, &now) != 0) return unexpected(IoError::from_os(errno));
  // Owner first: a change of owner may clear mode bits. Only a privileged process may give
  // the file away; the group alone is allowed to its members; otherwise the file stays ours.
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      if (errno != EPERM) return unexpected(IoError::from_os(errno));
      if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM)
        return unexpected(IoError::from_os(errno));
    }
  }
  // The permission bits only: set-id bits have no business on a picture.
  const mode_t mode = old.st_mode & 0777;
  if ((now.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return unexpected(IoError::from_os(errno));
  return {};
}

Expected<void, ReplaceError> replace_file(const std::string& from, const std::string& to) {
  if (has_nul_byte(from) || has_nul_byte(to)) return unexpected(ReplaceError{nul_byte_error()});
  // A failed rename changes nothing.
  if (std::rename(from.c_str(), to.c_str()) != 0) return unexpected(ReplaceError{IoError::from_os(errno)});
  return {};
}

void remove_file(const NativePath& path) noexcept {
  if (path.find('\0') == NativePath::npos) ::unlink(path.c_str());
}

}  // namespace lumaret
#endif
