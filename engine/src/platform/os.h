#pragma once
// Operating-system queries. The POSIX forms live in os_posix.cpp; a Windows form would
// sit beside it.
#include <optional>
#include <string>

#include "common/expected.h"
#include "platform/io_error.h"

namespace lumaret {

// A path holding a NUL byte names no file: the system would see only the text
// before it, a different file from the one the client asked for.
bool has_nul_byte(const std::string& path);
IoError nul_byte_error();

// The variable's value, "" when set but empty, nullopt when unset.
std::optional<std::string> get_env(const std::string& name);

// True only when the entry's status (symbolic links followed) can be read and shows a
// regular file.
bool is_regular_file(const std::string& path);

enum class EntryKind { Missing, Folder, Other };
// Status with symbolic links followed; any failure to read it counts as Missing.
EntryKind query_entry(const std::string& path);

// Creates path and its missing ancestors. An existing folder is success; an empty path
// needs nothing.
Expected<void, IoError> create_directories(const std::string& path);

// Whether both paths name one existing file, however they are spelled.
bool same_file(const std::string& a, const std::string& b);

// Full path of the running executable, nullopt when it cannot be had.
std::optional<std::string> executable_path();

}  // namespace lumaret
