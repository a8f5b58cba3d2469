#pragma once
// Opening, creating and replacing files. The POSIX forms live in file_io_posix.cpp, the
// Windows forms in file_io_win32.cpp. All paths are UTF-8; a path holding a NUL byte
// fails with nul_byte_error().
#include <cstdio>
#include <memory>
#include <string>

#include "common/expected.h"
#include "platform/io_error.h"
#include "platform/native_path.h"

namespace lumaret {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens an existing file for binary reading, shared with other readers, writers and deleters.
Expected<FilePtr, IoError> open_for_reading(const std::string& path);
// Creates a new file for binary writing. Fails (with the OS error) when any entry already
// exists at path; a symbolic link there is not followed.
Expected<FilePtr, IoError> create_new_file(const std::string& path);
// Whether a failed create_new_file found its name taken, by whatever kind of entry.
bool is_name_taken(const IoError& error);
// Readies `replacement`, a file just made by create_new_file, to take the place of
// `destination`. A destination this process may not write is refused with the error that
// opening it for writing would give (POSIX: the permission check of open, so root still
// may; Windows: the read-only attribute). POSIX: an existing regular file's permission
// bits, and its owner and group where the process may set them, pass to the replacement
// (on Windows, replace_file keeps them).
Expected<void, IoError> prepare_replacement(std::FILE* replacement, const std::string& destination);
// A failed replace_file: the system's error, and whether `from` must stay. It must when the
// destination holds neither the old file nor the new one (possible on Windows only), since
// `from` then is the only copy of the new one; otherwise the destination holds what it held.
struct ReplaceError {
  IoError error;
  bool keep_from = false;
};
// Renames `from` over `to`, replacing an existing entry at `to` (a link there is replaced,
// never followed). POSIX: rename(2). Windows: over an existing file ReplaceFileW, which keeps
// its attributes and security settings, with a backup name beside it so that no answer of
// the system loses either file (merge and access-list errors are ignored, as a share without
// them needs); MoveFileExW otherwise.
Expected<void, ReplaceError> replace_file(const std::string& from, const std::string& to);
// Removes a file named in the system's own form; used for cleanup, so failures are not
// reported. It allocates nothing, so it also works when memory has run out.
void remove_file(const NativePath& path) noexcept;

}  // namespace lumaret
