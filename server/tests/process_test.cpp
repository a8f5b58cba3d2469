// The child-process helper's own account of a child that did not end well: every test that
// starts the server relies on it to say why.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "support/process.h"
#include "support/test_support.h"

namespace lumaret::testing {
namespace {

TEST(ChildProcess, DescribesHowAChildEnded) {
  TempDir tmp;
  const std::string missing = tmp.file("no such program");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string begins;  // the description up to its running time
    std::string ends;    // and after it
  };
#ifdef _WIN32
  wchar_t system_dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  const std::string shell = TempDir::utf8(std::filesystem::path(std::wstring(system_dir, n)) / "cmd.exe");
  const std::vector<Case> cases = {
      {missing, {}, "could not start: CreateProcessW: " + os_error_text(ERROR_FILE_NOT_FOUND) + " for " + missing, ""},
      {shell, {"/d", "/c", "echo boom>&2& exit 3"}, "exited with code 3 after ", " ms; stderr:\nboom\r\n"},
      // A DLL that could not be found at start-up.
      {shell, {"/d", "/c", "exit -1073741515"}, "exited with status 0xC0000135 after ", " ms; nothing on stderr"},
  };
#else
  const std::vector<Case> cases = {
      {missing, {}, "could not start: posix_spawn: " + std::string(std::strerror(ENOENT)) + " (os error 2) for " + missing, ""},
      {"/bin/sh", {"-c", "echo boom >&2; exit 3"}, "exited with code 3 after ", " ms; stderr:\nboom\n"},
      {"/bin/sh", {"-c", "kill -SEGV $$"}, "killed by signal 11 (Segmentation fault) after ", " ms; nothing on stderr"},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.begins);
    ProcessOptions options;
    options.args = c.args;
    const ProcessResult r = run_process(c.program, "", options);
    EXPECT_FALSE(r.exited_cleanly());
    EXPECT_EQ(r.started, c.ends != "");
    const std::string text = r.describe();
    if (c.ends.empty()) {
      EXPECT_EQ(text, c.begins);
      continue;
    }
    // The running time sits between the two parts.
    ASSERT_GT(text.size(), c.begins.size() + c.ends.size()) << text;
    EXPECT_EQ(text.substr(0, c.begins.size()), c.begins) << text;
    EXPECT_EQ(text.substr(text.size() - c.ends.size()), c.ends) << text;
    const std::string ms = text.substr(c.begins.size(), text.size() - c.begins.size() - c.ends.size());
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace lumaret::testing
