#pragma once
// Operating-system queries. The POSIX forms live in os_posix.cpp; a Windows form would
// sit beside it.
#include <optional>
#include <string>

#include "common/expected.h"
#include "platform/io_error.h"

namespace lumaret {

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

// Full path of the running executable, nullopt when it cannot be had.
std::optional<std::string> executable_path();

}  // namespace lumaret
