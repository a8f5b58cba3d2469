#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <new>

#include "platform/file_io.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "platform/replace_with_backup.h"
#include "platform/win32.h"

namespace lumaret {

namespace {

IoError last_error() { return IoError::from_os(static_cast<int>(::GetLastError())); }

// Hands an open handle over to a C stream, which then owns it.
Expected<FilePtr, IoError> to_stream(HANDLE h, int flags, const char* mode) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    ::CloseHandle(h);
    return unexpected(IoError::from_os(ERROR_TOO_MANY_OPEN_FILES));
  }
  FilePtr file(::_fdopen(fd, mode));
  if (!file) {
    ::_close(fd);
    return unexpected(IoError::from_os(ERROR_NOT_ENOUGH_MEMORY));
  }
  return file;
}

bool is_read_only_file(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// True unless the system says that nothing is at the name.
bool entry_exists(const std::wstring& path) {
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD err = ::GetLastError();
  return err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND;
}

int move_without_replacing(const std::wstring& from, const std::wstring& to) {
  return ::MoveFileExW(from.c_str(), to.c_str(), 0) ? 0 : static_cast<int>(::GetLastError());
}

class SystemReplaceCalls final : public ReplaceCalls {
 public:
  SystemReplaceCalls(const std::wstring& target, const std::wstring& source, const std::wstring& backup)
      : target_(target), source_(source), backup_(backup) {}

  int replace() override {
    // Attributes or access lists that cannot be merged (a share without them) stop no save;
    // what can be kept is kept.
    constexpr DWORD kFlags = REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS;
    if (::ReplaceFileW(target_.c_str(), source_.c_str(), backup_.c_str(), kFlags, nullptr, nullptr)) return 0;
    return static_cast<int>(::GetLastError());
  }
  bool destination_exists() override { return entry_exists(target_); }
  bool backup_exists() override { return entry_exists(backup_); }
  int restore_backup() override { return move_without_replacing(backup_, target_); }
  int move_replacement() override { return move_without_replacing(source_, target_); }
  void remove_backup() override { ::DeleteFileW(backup_.c_str()); }

 private:
  const std::wstring& target_;
  const std::wstring& source_;
  const std::wstring& backup_;
};

// A name beside `to` where nothing is yet: ReplaceFileW would put the replaced file over
// whatever is at its backup name.
Expected<std::wstring, IoError> free_backup_name(const std::string& to) {
  for (unsigned attempt = 0; attempt < kWorkNameAttempts; ++attempt) {
    std::wstring candidate = wide_path(work_name_beside(to, attempt, "bak"));
    if (!entry_exists(candidate)) return candidate;
  }
  return unexpected(IoError::from_os(ERROR_FILE_EXISTS));
}

}  // namespace

Expected<FilePtr, IoError> open_for_reading(const std::string& path) {
  if (has_nul_byte(path)) return unexpected(nul_byte_error());
  const HANDLE h = ::CreateFileW(wide_path(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return unexpected(last_error());
  return to_stream(h, _O_RDONLY | _O_BINARY, "rb");
}

Expected<FilePtr, IoError> create_new_file(const std::string& path) {
  if (has_nul_byte(path)) return unexpected(nul_byte_error());
  const std::wstring wide = wide_path(path);
  // A stream cannot be written whole beside its file and then take another's place, and
  // creating one would leave its file behind, empty: such a name is refused before anything
  // is made.
  if (names_a_stream(wide)) return unexpected(IoError::from_os(ERROR_INVALID_NAME));
  // CREATE_NEW fails on any existing entry, a link included, without following it.
  const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return unexpected(last_error());
  auto file = to_stream(h, _O_WRONLY | _O_BINARY, "wb");
  // The caller never saw the file, so it cannot clean it up.
  if (!file) ::DeleteFileW(wide.c_str());
  return file;
}

bool is_name_taken(const IoError& error) {
  return error.code == ERROR_FILE_EXISTS || error.code == ERROR_ALREADY_EXISTS;
}

Expected<void, IoError> prepare_replacement(std::FILE*, const std::string& destination) {
  if (has_nul_byte(destination)) return unexpected(nul_byte_error());
  if (is_read_only_file(::GetFileAttributesW(wide_path(destination).c_str())))
    return unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
  return {};
}

Expected<void, ReplaceError> replace_file(const std::string& from, const std::string& to) {
  if (has_nul_byte(from) || has_nul_byte(to)) return unexpected(ReplaceError{nul_byte_error()});
  const std::wstring source = wide_path(from), target = wide_path(to);
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  // Windows refuses to replace a read-only file; Wine's MoveFileExW would do it anyway.
  if (is_read_only_file(attributes)) return unexpected(ReplaceError{IoError::from_os(ERROR_ACCESS_DENIED)});
  const bool plain_file =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (plain_file) {
    auto backup = free_backup_name(to);
    if (!backup) return unexpected(ReplaceError{std::move(backup).error()});
    SystemReplaceCalls calls(target, source, *backup);
    const ReplaceOutcome outcome = replace_with_backup(calls);
    if (outcome.error == 0) return {};
    ReplaceError failure{IoError{outcome.error, {}}, outcome.keep_replacement};
    // The replacement may be the only copy of the new file now: a message that finds no
    // memory must not lose it on the way out.
    try {
      failure.error = IoError::from_os(outcome.error);
    } catch (const std::bad_alloc&) {
    }
    return unexpected(std::move(failure));
  }
  // Nothing there, a link (replaced, never followed) or a folder (which the system refuses).
  if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
    return unexpected(ReplaceError{last_error()});
  return {};
}

void remove_file(const NativePath& path) noexcept {
  if (path.find(L'\0') == NativePath::npos) ::DeleteFileW(path.c_str());
}

}  // namespace lumaret
#endif
