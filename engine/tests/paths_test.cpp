#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/io_error.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace lumaret {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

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

TEST(Paths, ReplaceLastComponent) {
  EXPECT_EQ(replace_last_component("C:\\photos\\old.jpg", "old (restored).png", '\\'),
            "C:\\photos\\old (restored).png");
  EXPECT_EQ(replace_last_component("old.jpg", "old (restored).png", '/'), "old (restored).png");
  EXPECT_EQ(replace_last_component("/old.jpg", "x.png", '/'), "/x.png");
  EXPECT_EQ(replace_last_component("D:x.jpg", "y.png", '\\'), "D:y.png");
}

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

TEST(Os, GetEnvTellsUnsetFromEmpty) {
  testing::set_env("LUMARET_PATHS_TEST_VAR", nullopt);
  EXPECT_EQ(get_env("LUMARET_PATHS_TEST_VAR"), nullopt);
  testing::set_env("LUMARET_PATHS_TEST_VAR", "");
  EXPECT_EQ(get_env("LUMARET_PATHS_TEST_VAR"), "");
  testing::set_env("LUMARET_PATHS_TEST_VAR", " a b ");
  EXPECT_EQ(get_env("LUMARET_PATHS_TEST_VAR"), " a b ");
  testing::set_env("LUMARET_PATHS_TEST_VAR", nullopt);
}

TEST(Os, EntryQueriesFollowSymlinks) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
#endif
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
  EXPECT_TRUE(create_directories(""));
  const std::string deep = dir.file("a/b/c/");
  ASSERT_TRUE(create_directories(deep));
  EXPECT_EQ(query_entry(dir.file("a/b/c")), EntryKind::Folder);
  EXPECT_TRUE(create_directories(deep));  // existing folder is fine

  testing::write_file(dir.file("file"), "x");
  auto in_the_way = create_directories(dir.file("file"));
  ASSERT_FALSE(in_the_way);
  EXPECT_EQ(in_the_way.error().code, 17);
  EXPECT_EQ(io_error_text(in_the_way.error()), "File exists (os error 17)");

  auto below_file = create_directories(dir.file("file/x/y"));
  ASSERT_FALSE(below_file);
  EXPECT_EQ(io_error_text(below_file.error()), "Not a directory (os error 20)");
}

TEST(Os, IoErrorTextForCodeAndForDescriptionOnly) {
  EXPECT_EQ(io_error_text(IoError::from_os(2)), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(IoError{0, "failed to create whole tree"}), "failed to create whole tree");
}

TEST(Os, ExecutablePathNamesThisTestBinary) {
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(file_name(*exe), "paths_test");
  EXPECT_TRUE(is_regular_file(*exe));
}

}  // namespace
}  // namespace lumaret
