// The upward walk of the development layout, in both path forms, over a
// made-up file system.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "main/engine_startup.h"

using lumaret::EntryKind;
using lumaret::find_dev_model_dir;

namespace {

struct FakeFs {
  std::map<std::string, EntryKind> entries;
  std::vector<std::string> asked;
  lumaret::EntryQuery query() {
    return [this](const std::string& p) {
      asked.push_back(p);
      auto it = entries.find(p);
      return it == entries.end() ? EntryKind::Missing : it->second;
    };
  }
};

}  // namespace

TEST(DevelopmentLayout, WindowsFormStopsAtTheFirstMarkedFolder) {
  FakeFs fs;
  fs.entries = {{"C:\\W\\CMakeLists.txt", EntryKind::Other},
                {"C:\\W\\engine", EntryKind::Folder},
                {"C:\\W\\spike\\ship", EntryKind::Folder},
                // A manifest that is a folder and one without a package folder don't stop the walk.
                {"C:\\W\\a\\b\\CMakeLists.txt", EntryKind::Folder},
                {"C:\\W\\a\\CMakeLists.txt", EntryKind::Other},
                // A higher valid layout is never reached.
                {"C:\\CMakeLists.txt", EntryKind::Other},
                {"C:\\engine", EntryKind::Folder},
                {"C:\\spike\\ship", EntryKind::Folder}};
  EXPECT_EQ(find_dev_model_dir("C:\\W\\a\\b\\x.exe", '\\', fs.query()), "C:\\W\\spike\\ship");
  EXPECT_EQ(fs.asked.front(), "C:\\W\\a\\b\\CMakeLists.txt");

  fs.entries.erase("C:\\W\\spike\\ship");
  EXPECT_EQ(find_dev_model_dir("C:\\W\\a\\b\\x.exe", '\\', fs.query()), std::nullopt);
}

TEST(DevelopmentLayout, PosixFormWalksUpToTheRoot) {
  FakeFs fs;
  fs.entries = {{"/CMakeLists.txt", EntryKind::Other}, {"/engine", EntryKind::Folder}, {"/spike/ship", EntryKind::Folder}};
  EXPECT_EQ(find_dev_model_dir("/usr/local/bin/lumaret-mcp", '/', fs.query()), "/spike/ship");
  fs.entries.clear();
  fs.asked.clear();
  EXPECT_EQ(find_dev_model_dir("/usr/bin/lumaret-mcp", '/', fs.query()), std::nullopt);
  // Every folder from the executable's own up to the root was examined.
  EXPECT_EQ(fs.asked, (std::vector<std::string>{"/usr/bin/CMakeLists.txt", "/usr/CMakeLists.txt", "/CMakeLists.txt"}));
}
