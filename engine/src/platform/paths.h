#pragma once
// Path text operations. Pure string logic: the separator form is a parameter so the
// Windows rules ('\\' joins, '/' also separates, bare drives such as "D:") and the
// POSIX rules can both be exercised anywhere.
#include <optional>
#include <string>
#include <string_view>

namespace lumaret {

#ifdef _WIN32
inline constexpr char kNativeSeparator = '\\';
#else
inline constexpr char kNativeSeparator = '/';
#endif

// True when c separates components in the given form ('/' always; '\\' only in the
// Windows form).
bool is_path_separator(char c, char sep = kNativeSeparator);

// dir + sep + name, without the separator when dir is empty, already ends in a
// separator, or (Windows form) is a bare drive such as "D:".
std::string join_path(std::string_view dir, std::string_view name, char sep = kNativeSeparator);

// The last component; nullopt for an empty path, a root, or a path ending in "." or "..".
// Trailing separators are ignored ("a/b/" -> "b").
std::optional<std::string> file_name(std::string_view path, char sep = kNativeSeparator);

// The path without its last component: "" for a bare file name, nullopt for an empty
// path or a root ("/", "C:\\", "C:").
std::optional<std::string> parent_path(std::string_view path, char sep = kNativeSeparator);

// One step of an upward walk: the path without its last component, nullopt once the
// path is down to its root or drive.
std::optional<std::string> remove_last_component(std::string_view path, char sep = kNativeSeparator);

// The path with its last component replaced by name (name is appended when the path
// has no file name).
std::string replace_last_component(std::string_view path, std::string_view name,
                                   char sep = kNativeSeparator);

// Names tried for one hidden work file before giving up: enough to step over the leftovers
// of writers that were stopped midway.
inline constexpr unsigned kWorkNameAttempts = 100;

// A hidden name beside `path` that the tools never write, for a file that stands in for it
// while it is replaced: "." + its name (cut so that the suffix still fits the usual 255-byte
// limit) + "." + attempt + "." + kind ("tmp" for the new file, "bak" for the replaced one).
std::string work_name_beside(std::string_view path, unsigned attempt, std::string_view kind,
                             char sep = kNativeSeparator);

// Split of a file name at its last dot. A name without a dot, a name whose only dot is
// its first character, and ".." have no extension; the stem is then the whole name.
struct StemAndExtension {
  std::string stem;
  std::optional<std::string> extension;
};
StemAndExtension split_stem_extension(std::string_view name);

// Stem / extension of the path's file name (nullopt when the path has no file name,
// or for the extension, when the name has none).
std::optional<std::string> file_stem(std::string_view path, char sep = kNativeSeparator);
std::optional<std::string> file_extension(std::string_view path, char sep = kNativeSeparator);

}  // namespace lumaret
