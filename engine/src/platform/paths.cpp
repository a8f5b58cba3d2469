/*
 * Pure text operations on paths, with the separator form passed in. root_length,
 * trim_trailing_separators and last_component_start cut a path into root, components and trailing
 * separators. file_name and parent_path are built from those three positions, and the remaining
 * functions compose them with join_path. In the Windows form both '/' and '\' separate and an "X:"
 * prefix belongs to the root.
 */
#include "platform/paths.h"

#include <algorithm>

namespace lumaret {
namespace {

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the root prefix: "/" runs in POSIX form; an optional "X:" drive followed by
// optional separators in Windows form.
size_t root_length(std::string_view path, char sep) {
  size_t i = 0;
  // Examples in the Windows form: "C:\a" has root 3, "C:a" has root 2; "//x" has root 2 in either
  // form.
  if (sep == '\\' && path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') i = 2;
  while (i < path.size() && is_path_separator(path[i], sep)) ++i;
  return i;
}

size_t trim_trailing_separators(std::string_view path, size_t root, char sep) {
  size_t end = path.size();
  while (end > root && is_path_separator(path[end - 1], sep)) --end;
  return end;
}

// Position just past the last separator in path[root, end), or root when there is none.
size_t last_component_start(std::string_view path, size_t root, size_t end, char sep) {
  size_t i = end;
  while (i > root && !is_path_separator(path[i - 1], sep)) --i;
  return i;
}

}  // namespace

bool is_path_separator(char c, char sep) { return c == '/' || (sep == '\\' && c == '\\'); }

std::string join_path(std::string_view dir, std::string_view name, char sep) {
  std::string out(dir);
  const bool bare_drive =
      sep == '\\' && dir.size() == 2 && is_drive_letter(dir[0]) && dir[1] == ':';
  // A bare drive takes no separator: "D:" and "x" give "D:x", relative to that drive's current
  // folder.
  if (!dir.empty() && !is_path_separator(dir.back(), sep) && !bare_drive) out.push_back(sep);
  out.append(name);
  return out;
}

std::optional<std::string> file_name(std::string_view path, char sep) {
  const size_t root = root_length(path, sep);
  const size_t end = trim_trailing_separators(path, root, sep);
  // Empty path or nothing but a root: "/" gives root 1 and end 1.
  if (end == root) return std::nullopt;
  const size_t start = last_component_start(path, root, end, sep);
  std::string_view name = path.substr(start, end - start);
  if (name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::optional<std::string> parent_path(std::string_view path, char sep) {
  const size_t root = root_length(path, sep);
  const size_t end = trim_trailing_separators(path, root, sep);
  if (end == root) return std::nullopt;
  const size_t start = last_component_start(path, root, end, sep);
  // Drop the separators between the parent and the last component, keeping the root.
  size_t parent_end = start;
  while (parent_end > root && is_path_separator(path[parent_end - 1], sep)) --parent_end;
  return std::string(path.substr(0, parent_end));
}

std::optional<std::string> remove_last_component(std::string_view path, char sep) {
  return parent_path(path, sep);
}

std::string replace_last_component(std::string_view path, std::string_view name, char sep) {
  // file_name succeeding means end passed root, so parent_path is set too. A path ending in ".."
  // has no file name, so name goes after it: "a/.." gives "a/../x".
  if (file_name(path, sep)) return join_path(*parent_path(path, sep), name, sep);
  return join_path(path, name, sep);
}

std::string work_name_beside(std::string_view path, unsigned attempt, std::string_view kind, char sep) {
  const std::string name = file_name(path, sep).value_or("");
  constexpr size_t kKept = 200;
  // 200 bytes leaves room for the dots, the attempt number and the kind under 255.
  size_t keep = std::min(name.size(), kKept);
  // Never split a UTF-8 sequence: the name must stay valid text for the system.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  std::string hidden = "." + name.substr(0, keep) + "." + std::to_string(attempt) + ".";
  hidden += kind;
  // Example: "dir/a.txt", attempt 3, "tmp" gives "dir/.a.txt.3.tmp"; a bare "a.txt" has parent ""
  // and gives ".a.txt.3.tmp".
  return join_path(parent_path(path, sep).value_or(""), hidden, sep);
}

StemAndExtension split_stem_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // Examples: ".bashrc" keeps the whole name as stem; "a.tar.gz" splits into "a.tar" and "gz";
  // "a." gives an empty extension, not nullopt.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::optional<std::string> file_stem(std::string_view path, char sep) {
  auto name = file_name(path, sep);
  if (!name) return std::nullopt;
  return split_stem_extension(*name).stem;
}

std::optional<std::string> file_extension(std::string_view path, char sep) {
  auto name = file_name(path, sep);
  if (!name) return std::nullopt;
  return split_stem_extension(*name).extension;
}

}  // namespace lumaret
