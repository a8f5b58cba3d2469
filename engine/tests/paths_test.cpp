/*
 * Table-driven tests pin down the string-level path helpers: joining, splitting names, walking up
 * to a root and building hidden work names. Each case passes its separator explicitly, so both
 * spellings are checked on any host. Platform-specific tests then drive the OS layer against real
 * temporary folders: environment reads, entry queries, folder creation, file creation and
 * replacement, and error text. On Windows they also check how UTF-8 paths become marked wide
 * paths. Each test that sets an environment variable clears it again before it ends.
 */
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_io.h"
#include "platform/io_error.h"
#include "platform/os.h"
#include "platform/paths.h"
#ifdef _WIN32
#include "platform/win32.h"
#endif
#include "support/test_support.h"

namespace lumaret {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

// join_path puts exactly one separator between folder and name. It adds none when the folder is
// empty or already ends in a separator. With '\\' it also adds none after a bare one-letter drive
// such as "D:", so the result stays drive-relative, while "DD:" is not a drive. With '/' a
// trailing backslash is an ordinary character and "D:" gets a slash.
TEST(Paths, JoinAddsOneSeparatorExceptAfterSeparatorEmptyOrBareDrive) {
  struct Case { const char* dir; char sep; const char* want; };
  const Case cases[] = {
      {"", '\\', "n.png"},          {"C:\\photos", '\\', "C:\\photos\\n.png"},
      {"C:\\photos\\", '\\', "C:\\photos\\n.png"}, {"C:/photos/", '\\', "C:/photos/n.png"},
      {"D:", '\\', "D:n.png"},      {"DD:", '\\', "DD:\\n.png"},
      {"", '/', "n.png"},           {"/tmp", '/', "/tmp/n.png"},
      {"/tmp/", '/', "/tmp/n.png"}, {"/", '/', "/n.png"},
      {"D:", '/', "D:/n.png"},      {"a\\", '/', "a\\/n.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.dir, "n.png", c.sep), c.want) << c.dir << " " << c.sep;
}

// The split happens at the last dot. A leading dot only marks a hidden name, so ".scan" and ".."
// have no extension, and ".scan.png" keeps ".scan" as its stem. A trailing dot gives an empty
// extension, which differs from nullopt.
TEST(Paths, StemAndExtensionSplitAtLastDot) {
  struct Case { const char* name; const char* stem; Opt ext; };
  const Case cases[] = {
      {"page.one.jpg", "page.one", "jpg"}, {"photo.JPG", "photo", "JPG"},
      {"scan", "scan", nullopt},           {".scan", ".scan", nullopt},
      {"..", "..", nullopt},               {"a.", "a", ""},
      {".scan.png", ".scan", "png"},       {"", "", nullopt},
  };
  for (const auto& c : cases) {
    auto got = split_stem_extension(c.name);
    EXPECT_EQ(got.stem, c.stem) << c.name;
    EXPECT_EQ(got.extension, c.ext) << c.name;
  }
}

// Doubled and trailing separators are skipped, so "a//b/" has parent "a" and name "b". A bare name
// has an empty parent rather than none. Roots, the empty path and bare drives have no parent and
// no name. "a/.." has a parent but no name. With '/', a backslash is part of the name.
TEST(Paths, ParentFileNameAndStemOfWholePaths) {
  struct Case { const char* path; char sep; Opt parent; Opt name; Opt stem; };
  const Case cases[] = {
      {"old.jpg", '/', "", "old.jpg", "old"},
      {"/a/b/old.jpg", '/', "/a/b", "old.jpg", "old"},
      {"/old.jpg", '/', "/", "old.jpg", "old"},
      {"a//b/", '/', "a", "b", "b"},
      {"/", '/', nullopt, nullopt, nullopt},
      {"", '/', nullopt, nullopt, nullopt},
      {"a/..", '/', "a", nullopt, nullopt},
      {"a\\b.png", '/', "", "a\\b.png", "a\\b"},
      {"C:\\photos\\old.jpg", '\\', "C:\\photos", "old.jpg", "old"},
      {"C:\\old.jpg", '\\', "C:\\", "old.jpg", "old"},
      {"C:old.jpg", '\\', "C:", "old.jpg", "old"},
      {"C:/x/page.one.jpg", '\\', "C:/x", "page.one.jpg", "page.one"},
      {"C:\\", '\\', nullopt, nullopt, nullopt},
      {"C:", '\\', nullopt, nullopt, nullopt},
      {"\\", '\\', nullopt, nullopt, nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_path(c.path, c.sep), c.parent) << c.path;
    EXPECT_EQ(file_name(c.path, c.sep), c.name) << c.path;
    EXPECT_EQ(file_stem(c.path, c.sep), c.stem) << c.path;
  }
}

// Everything up to the last separator is kept, or up to the drive prefix when there is none
// ("D:x.jpg"). The new name replaces the rest.
TEST(Paths, ReplaceLastComponent) {
  EXPECT_EQ(replace_last_component("C:\\photos\\old.jpg", "old (restored).png", '\\'),
            "C:\\photos\\old (restored).png");
  EXPECT_EQ(replace_last_component("old.jpg", "old (restored).png", '/'), "old (restored).png");
  EXPECT_EQ(replace_last_component("/old.jpg", "x.png", '/'), "/x.png");
  EXPECT_EQ(replace_last_component("D:x.jpg", "y.png", '\\'), "D:y.png");
}

// Hidden names beside a file, cut so that a long name still fits the 255-byte limit without
// splitting a character.
TEST(Paths, WorkNamesBesideAFile) {
  // This name is 261 bytes: 199 'a's, a two-byte é, then 60 'b's.
  const std::string long_name = std::string(199, 'a') + "\xC3\xA9" + std::string(60, 'b');
  struct Case { std::string path; char sep; unsigned attempt; const char* kind; std::string want; };
  // A work name is "." + file name + "." + attempt + "." + kind, in the same folder or after the
  // same drive prefix. In the last case only the 199 single-byte 'a's survive: the é is dropped
  // whole, with everything after it, rather than split.
  const Case cases[] = {
      {"C:\\Fotos\\a.png", '\\', 3, "bak", "C:\\Fotos\\.a.png.3.bak"},
      {"D:a.png", '\\', 0, "tmp", "D:.a.png.0.tmp"},
      {"/tmp/a.png", '/', 0, "tmp", "/tmp/.a.png.0.tmp"},
      {"a.png", '/', 12, "tmp", ".a.png.12.tmp"},
      {"/tmp/" + long_name, '/', 0, "tmp", "/tmp/." + std::string(199, 'a') + ".0.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(work_name_beside(c.path, c.attempt, c.kind, c.sep), c.want) << c.path;
}

// Each call strips one component. A relative path ends at "" and a rooted one at its root ("C:\\"
// or "/"). The next call after that yields nullopt, which ends the loop.
TEST(Paths, UpwardWalkVisitsEveryFolderUpToTheRoot) {
  std::vector<std::string> seen;
  std::optional<std::string> p = "W\\a\\b\\x.exe";
  while ((p = remove_last_component(*p, '\\'))) seen.push_back(*p);
  EXPECT_EQ(seen, (std::vector<std::string>{"W\\a\\b", "W\\a", "W", ""}));

  seen.clear();
  p = "C:\\W\\x.exe";
  while ((p = remove_last_component(*p, '\\'))) seen.push_back(*p);
  EXPECT_EQ(seen, (std::vector<std::string>{"C:\\W", "C:\\"}));

  seen.clear();
  p = "/usr/bin/x";
  while ((p = remove_last_component(*p, '/'))) seen.push_back(*p);
  EXPECT_EQ(seen, (std::vector<std::string>{"/usr/bin", "/usr", "/"}));
}

#ifdef _WIN32
// Copies the char8_t bytes of the path's UTF-8 form into a std::string, the form the helpers under
// test take.
std::string utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// get_env tells an unset variable (nullopt) from an empty one. It converts the UTF-16 value to
// UTF-8, so a character outside the basic plane arrives as one four-byte sequence.
TEST(Os, GetEnvTellsUnsetFromEmptyAndReadsUtf16) {
  const wchar_t* name = L"LUMARET_PATHS_TEST_VAR";
  ::SetEnvironmentVariableW(name, nullptr);
  EXPECT_EQ(get_env("LUMARET_PATHS_TEST_VAR"), nullopt);
  ::SetEnvironmentVariableW(name, L"");
  EXPECT_EQ(get_env("LUMARET_PATHS_TEST_VAR"), "");
  ::SetEnvironmentVariableW(name, L"C:\\Fotos \u00DCn\u00EFc\u00F8d\u00E9 \U0001F600");
  EXPECT_EQ(get_env("LUMARET_PATHS_TEST_VAR"), "C:\\Fotos Ünïcødé \xF0\x9F\x98\x80");
  // Each unpaired surrogate shows as U+FFFD.
  ::SetEnvironmentVariableW(name, L"C:\\bad\xD800" L"dir\xDC00");
  EXPECT_EQ(get_env("LUMARET_PATHS_TEST_VAR"), "C:\\bad\uFFFD" "dir\uFFFD");
  // Longer than the first buffer.
  const std::wstring long_value(1000, L'\u00E9');
  ::SetEnvironmentVariableW(name, long_value.c_str());
  // The expected value is 1000 two-byte é sequences, 2000 bytes of UTF-8.
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "é";
  EXPECT_EQ(get_env("LUMARET_PATHS_TEST_VAR"), want);
  ::SetEnvironmentVariableW(name, nullptr);
}

// Non-ASCII names and mixed slashes pass through the entry helpers. query_entry reports a file as
// Other, and a path that continues through a file as Missing. is_regular_file is false for folders
// and for missing entries.
TEST(Os, EntryQueriesTakeNamesOutsideAscii) {
  testing::TempDir dir;
  const std::string folder = utf8(dir.path()) + "\\Fotos Ünïcødé";
  ASSERT_TRUE(create_directories(folder + "/tief\\drin"));
  EXPECT_EQ(query_entry(folder + "\\tief/drin"), EntryKind::Folder);
  const std::string file = folder + "\\Oma été.png";
  {
    // The file is made with the wide system call rather than a helper under test. Its path comes
    // from the UTF-8 bytes reinterpreted as char8_t.
    auto created = ::CreateFileW(std::filesystem::path(std::u8string(file.begin(), file.end())).c_str(), GENERIC_WRITE,
                                 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(created, INVALID_HANDLE_VALUE);
    ::CloseHandle(created);
  }
  EXPECT_TRUE(is_regular_file(file));
  EXPECT_EQ(query_entry(file), EntryKind::Other);
  EXPECT_FALSE(is_regular_file(folder));
  EXPECT_FALSE(is_regular_file(folder + "\\missing.png"));
  EXPECT_EQ(query_entry(folder + "\\missing"), EntryKind::Missing);
  EXPECT_EQ(query_entry(file + "\\x"), EntryKind::Missing);

  // One file however it is spelled; a neighbour is another file.
  EXPECT_TRUE(same_file(file, utf8(dir.path()) + "/Fotos Ünïcødé/tief/../Oma été.png"));
  const std::string other = folder + "\\Opa.png";
  // A real neighbouring file, so that same_file has to compare two existing entries rather than
  // only check that both exist.
  testing::write_file(other, "x");
  EXPECT_FALSE(same_file(file, other));
  EXPECT_FALSE(same_file(file, folder + "\\missing.png"));
}

// When a file stands where a folder should go, the error carries ERROR_ALREADY_EXISTS and its text
// is exactly the system message. Creating folders below that file fails as well.
TEST(Os, CreateDirectoriesReportsTheSystemMessage) {
  testing::TempDir dir;
  testing::write_file(dir.file("file"), "x");
  auto in_the_way = create_directories(dir.file("file"));
  ASSERT_FALSE(in_the_way);
  EXPECT_EQ(in_the_way.error().code, ERROR_ALREADY_EXISTS);
  EXPECT_EQ(io_error_text(in_the_way.error()), testing::os_error_text(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(create_directories(dir.file("file") + "\\x\\y"));
}

// With a nonzero code the text matches the system's message for that code. With code 0 only the
// stored description is returned.
TEST(Os, IoErrorTextIsTheSystemMessageThenTheCode) {
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND}) {
    EXPECT_EQ(io_error_text(IoError::from_os(static_cast<int>(code))), testing::os_error_text(code));
  }
  EXPECT_EQ(io_error_text(IoError{0, "failed to create whole tree"}), "failed to create whole tree");
}

// Every wide file call gets its path from one conversion: made whole once by the system's
// own rules, then marked so that nothing is changed again, at any length.
TEST(Os, WidePathsAreFullNormalisedAndMarked) {
  // The buffer is four times MAX_PATH, so a deep working directory still fits.
  wchar_t cwd_buf[MAX_PATH * 4];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, cwd_buf);
  ASSERT_GT(n, 0u);
  std::wstring cwd(cwd_buf, n);
  // The relative cases append "\\..." to cwd, so a trailing separator, as at a drive root, is
  // dropped first.
  if (cwd.back() == L'\\') cwd.pop_back();
  // A drive's own current folder, kept in the environment as the shells keep it.
  ::SetEnvironmentVariableW(L"=Q:", L"Q:\\Scans");
  const std::string long_name(240, 'n');
  const std::string over_260 = "C:\\" + long_name + "\\" + long_name + ".png";
  // over_260 has two 240-character components. over_32000 grows in 241-byte steps until it reaches
  // 32,000 characters and is still marked. over_limit continues past 33,000 and is handed on
  // unchanged.
  std::string over_32000 = "C:";
  while (over_32000.size() < 32000) over_32000 += "\\" + long_name;
  std::string over_limit = over_32000;
  while (over_limit.size() < 33000) over_limit += "\\" + long_name;
  const std::wstring w_over_260 = to_wide(over_260), w_over_32000 = to_wide(over_32000);
  // What the system itself makes of a path, unmarked: a device name at its end may be the
  // device ("\\.\aux") or, on later systems, a plain name when it has an extension.
  auto unmarked = [](const wchar_t* path) {
    // GetFullPathNameW returns the needed size, which is MAX_PATH or more, when the buffer is too
    // small, and 0 on failure. Either way the lambda yields an empty string.
    wchar_t full[MAX_PATH];
    const DWORD n = ::GetFullPathNameW(path, MAX_PATH, full, nullptr);
    return std::wstring(full, n < MAX_PATH ? n : 0);
  };

  struct Case {
    const char* label;
    std::string path;
    std::wstring file, folder;  // wide_path, wide_folder_path
  };
  const Case cases[] = {
      {"drive", "C:\\Fotos\\Oma été.png", L"\\\\?\\C:\\Fotos\\Oma \u00E9t\u00E9.png", L"\\\\?\\C:\\Fotos\\Oma \u00E9t\u00E9.png"},
      {"drive root", "C:\\", L"\\\\?\\C:\\", L"\\\\?\\C:\\"},
      {"drive-relative", "Q:x\\a.png", L"\\\\?\\Q:\\Scans\\x\\a.png", L"\\\\?\\Q:\\Scans\\x\\a.png"},
      {"relative", "Fotos\\a.png", L"\\\\?\\" + cwd + L"\\Fotos\\a.png", L"\\\\?\\" + cwd + L"\\Fotos\\a.png"},
      {"share", "\\\\server\\share\\a.png", L"\\\\?\\UNC\\server\\share\\a.png", L"\\\\?\\UNC\\server\\share\\a.png"},
      {"share, .. stops at the share", "\\\\server\\share\\x\\..\\..\\y", L"\\\\?\\UNC\\server\\share\\y",
       L"\\\\?\\UNC\\server\\share\\y"},
      {"already marked", "\\\\?\\C:\\x\\..\\y. ", L"\\\\?\\C:\\x\\..\\y. ", L"\\\\?\\C:\\x\\..\\y. "},
      {"device", "\\\\.\\pipe\\a.png", L"\\\\.\\pipe\\a.png", L"\\\\.\\pipe\\a.png"},
      {"slashes", "C:/Fotos//alt/a.png", L"\\\\?\\C:\\Fotos\\alt\\a.png", L"\\\\?\\C:\\Fotos\\alt\\a.png"},
      {"folder with a separator", "C:\\Fotos\\", L"\\\\?\\C:\\Fotos\\", L"\\\\?\\C:\\Fotos"},
      // A last component loses its trailing dots and spaces; a folder keeps what its files'
      // paths keep, where a trailing space survives and a single trailing dot does not.
      {"trailing space", "C:\\Fotos\\trailsp ", L"\\\\?\\C:\\Fotos\\trailsp", L"\\\\?\\C:\\Fotos\\trailsp "},
      {"trailing dot", "C:\\Fotos\\trail.", L"\\\\?\\C:\\Fotos\\trail", L"\\\\?\\C:\\Fotos\\trail"},
      {"trailing dot and space", "C:\\Fotos\\a.png. ", L"\\\\?\\C:\\Fotos\\a.png", L"\\\\?\\C:\\Fotos\\a.png. "},
      {"space inside", "C:\\Fotos\\trailsp \\a.png", L"\\\\?\\C:\\Fotos\\trailsp \\a.png", L"\\\\?\\C:\\Fotos\\trailsp \\a.png"},
      {"dot and dot-dot", "C:\\Fotos\\.\\alt\\..\\a.png", L"\\\\?\\C:\\Fotos\\a.png", L"\\\\?\\C:\\Fotos\\a.png"},
      {"over 260", over_260, L"\\\\?\\" + w_over_260, L"\\\\?\\" + w_over_260},
      {"over 32,000", over_32000, L"\\\\?\\" + w_over_32000, L"\\\\?\\" + w_over_32000},
      // Past what any call takes: handed on as it is, for the system to refuse.
      {"over the limit", over_limit, to_wide(over_limit), to_wide(over_limit)},
      {"empty", "", L"", L""},
      // Marked, a device name would make a plain file or folder of that name that no other
      // program can open: such paths go to the system unmarked, whatever they hold.
      {"device name as the folder", "C:\\Fotos\\aux", unmarked(L"C:\\Fotos\\aux"), L"C:\\Fotos\\aux"},
      {"device name with an extension", "C:\\Fotos\\prn.txt", unmarked(L"C:\\Fotos\\prn.txt"), L"C:\\Fotos\\prn.txt"},
      {"device name inside", "C:\\Fotos\\CON\\a.png", L"C:\\Fotos\\CON\\a.png", L"C:\\Fotos\\CON\\a.png"},
      {"device names in any case, spaces before the dot, a stream", "C:/Fotos/nUl/Lpt9 .jpg/com1:x/a.png",
       L"C:\\Fotos\\nUl\\Lpt9 .jpg\\com1:x\\a.png", L"C:\\Fotos\\nUl\\Lpt9 .jpg\\com1:x\\a.png"},
      {"relative, device name inside", "aux\\a.png", cwd + L"\\aux\\a.png", cwd + L"\\aux\\a.png"},
      {"no device names", "C:\\Fotos\\COM10\\CONSOLE\\LPT0\\nul_\\auxiliary.png",
       L"\\\\?\\C:\\Fotos\\COM10\\CONSOLE\\LPT0\\nul_\\auxiliary.png",
       L"\\\\?\\C:\\Fotos\\COM10\\CONSOLE\\LPT0\\nul_\\auxiliary.png"},
      // A stream keeps its name; creating it is refused elsewhere.
      {"stream", "C:\\Fotos\\photo.jpg:restored.png", L"\\\\?\\C:\\Fotos\\photo.jpg:restored.png",
       L"\\\\?\\C:\\Fotos\\photo.jpg:restored.png"},
  };
  for (const Case& c : cases) {
    // Wide strings are compared with EXPECT_TRUE, so each message converts the actual result back
    // to UTF-8 with from_wide.
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(wide_path(c.path) == c.file) << from_wide(wide_path(c.path));
    EXPECT_TRUE(wide_folder_path(c.path) == c.folder) << from_wide(wide_folder_path(c.path));
  }
  ::SetEnvironmentVariableW(L"=Q:", nullptr);
}

// A path names a stream when its last component holds a colon that is not the drive's.
// "C:photo.jpg:s" and a share path count. "C:photo.png", a bare marked drive, and a colon in an
// earlier folder do not.
TEST(Os, StreamNamesAreTheLastComponentsColonAfterTheDrive) {
  struct Case { const wchar_t* path; bool stream; };
  const Case cases[] = {
      {L"\\\\?\\C:\\Fotos\\photo.jpg:restored.png", true}, {L"C:photo.jpg:s", true},
      {L"\\\\?\\UNC\\server\\share\\a:b", true},        {L"C:\\Fotos\\a.png", false},
      {L"C:photo.png", false},                              {L"\\\\?\\C:", false},
      {L"C:\\a:b\\c.png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_a_stream(c.path), c.stream) << from_wide(c.path);
}

// Paths of any length work in every call; the system's own limit still gives its answer.
TEST(Os, LongPathsWorkInEveryCall) {
  testing::TempDir dir;
  // deep grows from the temporary folder in 101-byte steps until it reaches 600 characters, beyond
  // MAX_PATH.
  std::string deep = dir.str();
  while (deep.size() < 600) deep += "\\" + std::string(100, 'f');
  // The last folder, "y ", ends in a space, which a folder path keeps.
  ASSERT_TRUE(create_directories(deep + "\\x\\y "));
  EXPECT_EQ(query_entry(deep + "\\x"), EntryKind::Folder);
  // An ASSERT inside the lambda only returns from the lambda. On success the text is written
  // through the returned file.
  auto write_new = [](const std::string& path, const char* text) {
    auto created = create_new_file(path);
    ASSERT_TRUE(created) << io_error_text(created.error());
    std::fputs(text, created->get());
  };
  // Into the folder just made, trailing space and all.
  const std::string file = deep + "\\x\\y \\a.png";
  write_new(file, "a");
  EXPECT_TRUE(is_regular_file(file));
  EXPECT_TRUE(same_file(file, deep + "/x/./y /../y /a.png"));
  // Creating the same path again fails, and is_name_taken recognises that error.
  auto again = create_new_file(file);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_name_taken(again.error()));
  // Renamed where nothing is, then replacing an existing file.
  const std::string b = deep + "\\b.png", c = deep + "\\c.png";
  // The first replace_file renames onto a name where nothing is. The second replaces an existing
  // b, so b then starts with 'c' and c is gone.
  ASSERT_TRUE(replace_file(file, b));
  write_new(c, "c");
  ASSERT_TRUE(replace_file(c, b));
  auto read = open_for_reading(b);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::fgetc(read->get()), 'c');
  read->reset();
  EXPECT_EQ(query_entry(c), EntryKind::Missing);
  // remove_file takes native_path(b) rather than the UTF-8 string.
  remove_file(native_path(b));
  EXPECT_EQ(query_entry(b), EntryKind::Missing);

  // too_long passes 33,000 characters. Creating a file there must fail with a nonzero OS code.
  std::string too_long = deep;
  while (too_long.size() < 33000) too_long += "\\" + std::string(100, 'g');
  auto refused = create_new_file(too_long + "\\a.png");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().code, 0);
}

// The one-argument file_name reduces the binary's path to its last component, which carries the
// .exe extension here.
TEST(Os, ExecutablePathNamesThisTestBinary) {
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(file_name(*exe), "paths_test.exe");
  EXPECT_TRUE(is_regular_file(*exe));
}

#else
// Unset and empty are told apart, and leading, inner and trailing spaces come back unchanged.
TEST(Os, GetEnvTellsUnsetFromEmpty) {
  testing::set_env("LUMARET_PATHS_TEST_VAR", nullopt);
  EXPECT_EQ(get_env("LUMARET_PATHS_TEST_VAR"), nullopt);
  testing::set_env("LUMARET_PATHS_TEST_VAR", "");
  EXPECT_EQ(get_env("LUMARET_PATHS_TEST_VAR"), "");
  testing::set_env("LUMARET_PATHS_TEST_VAR", " a b ");
  EXPECT_EQ(get_env("LUMARET_PATHS_TEST_VAR"), " a b ");
  testing::set_env("LUMARET_PATHS_TEST_VAR", nullopt);
}

// Symbolic links are followed. A link to a file is a regular file, a link to a folder is a Folder,
// and a dangling link is Missing, like an absent path. The empty path is not a regular file.
TEST(Os, EntryQueriesFollowSymlinks) {
  testing::TempDir dir;
  testing::write_file(dir.file("f.png"), "x");
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_symlink(dir.file("f.png"), dir.file("link.png"));
  std::filesystem::create_symlink(dir.file("sub"), dir.file("linkdir"));
  std::filesystem::create_symlink(dir.file("gone"), dir.file("dangling"));

  EXPECT_TRUE(is_regular_file(dir.file("f.png")));
  EXPECT_TRUE(is_regular_file(dir.file("link.png")));
  EXPECT_FALSE(is_regular_file(dir.file("sub")));
  EXPECT_FALSE(is_regular_file(dir.file("dangling")));
  EXPECT_FALSE(is_regular_file(dir.file("missing")));
  EXPECT_FALSE(is_regular_file(""));

  EXPECT_EQ(query_entry(dir.file("f.png")), EntryKind::Other);
  EXPECT_EQ(query_entry(dir.file("linkdir")), EntryKind::Folder);
  EXPECT_EQ(query_entry(dir.file("dangling")), EntryKind::Missing);
  EXPECT_EQ(query_entry(dir.file("f.png/x")), EntryKind::Missing);
}

TEST(Os, CreateDirectoriesMakesAncestorsAndReportsOsErrors) {
  testing::TempDir dir;
  // An empty path succeeds. A trailing separator is accepted, and calling again on an existing
  // folder also succeeds.
  EXPECT_TRUE(create_directories(""));
  const std::string deep = dir.file("a/b/c/");
  ASSERT_TRUE(create_directories(deep));
  EXPECT_EQ(query_entry(dir.file("a/b/c")), EntryKind::Folder);
  EXPECT_TRUE(create_directories(deep));  // existing folder is fine

  testing::write_file(dir.file("file"), "x");
  auto in_the_way = create_directories(dir.file("file"));
  ASSERT_FALSE(in_the_way);
  // The text is the system message followed by the code in parentheses.
  EXPECT_EQ(in_the_way.error().code, 17);
  EXPECT_EQ(io_error_text(in_the_way.error()), "File exists (os error 17)");

  auto below_file = create_directories(dir.file("file/x/y"));
  ASSERT_FALSE(below_file);
  // Creating below a file fails with the not-a-directory error.
  EXPECT_EQ(io_error_text(below_file.error()), "Not a directory (os error 20)");
}

TEST(Os, IoErrorTextForCodeAndForDescriptionOnly) {
  // A code gives the system message and "(os error N)". Code 0 gives only the stored description.
  EXPECT_EQ(io_error_text(IoError::from_os(2)), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(IoError{0, "failed to create whole tree"}), "failed to create whole tree");
}

TEST(Os, ExecutablePathNamesThisTestBinary) {
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  // The POSIX test binary has no extension.
  EXPECT_EQ(file_name(*exe), "paths_test");
  EXPECT_TRUE(is_regular_file(*exe));
}

#endif

}  // namespace
}  // namespace lumaret
