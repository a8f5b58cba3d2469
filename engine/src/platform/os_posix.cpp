/*
 * POSIX forms of the operating-system queries. Path arguments holding a NUL byte are refused
 * before stat or mkdir sees them, and stat follows symbolic links, so a link reads as whatever it
 * points to. create_directories walks up by recursion through parent_path and builds downward as
 * each call returns.
 */
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/native_path.h"
#include "platform/os.h"
#include "platform/paths.h"

namespace lumaret {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return !has_nul_byte(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

EntryKind query_entry(const std::string& path) {
  struct stat st {};
  if (has_nul_byte(path) || ::stat(path.c_str(), &st) != 0) return EntryKind::Missing;
  return S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::Other;
}

Expected<void, IoError> create_directories(const std::string& path) {
  if (path.empty()) return {};
  if (has_nul_byte(path)) return unexpected(nul_byte_error());
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  // Saved at once, since query_entry's stat may overwrite errno.
  int err = errno;
  // ENOENT means an ancestor is missing; any other error may still leave a folder at the name.
  if (err != ENOENT) {
    // Also covers a folder that a concurrent process created first.
    if (query_entry(path) == EntryKind::Folder) return {};
    return unexpected(IoError::from_os(err));
  }
  // Example: "a/b/c" with only "a" present: mkdir of c fails with ENOENT, the call for "a/b" makes
  // b, then c is made here. A bare name has parent "", which needs nothing.
  auto parent = parent_path(path, '/');
  if (!parent) return unexpected(IoError{0, "failed to create whole tree"});
  if (auto made = create_directories(*parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  err = errno;
  // A folder made by another process between the two mkdir calls also counts as success.
  if (query_entry(path) == EntryKind::Folder) return {};
  return unexpected(IoError::from_os(err));
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (has_nul_byte(a) || has_nul_byte(b)) return false;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Same device and inode: one file whatever the spelling, hard links included.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<std::string> executable_path() {
  std::vector<char> buf(512);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink truncates silently: a result that fills the buffer may be cut short.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    // The buffer starts at 512 and doubles; after 11 doublings it reaches 1048576 and a result
    // that still fills it gives up.
    if (buf.size() >= (size_t{1} << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

NativePath native_path(const std::string& utf8) { return utf8; }

}  // namespace lumaret
#endif
