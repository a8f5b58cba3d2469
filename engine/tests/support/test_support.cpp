/*
 * Test helpers: a temp folder that draws a random unused name and removes its whole tree when
 * destroyed, UTF-8 path handling for file reads and writes, environment variables, folder listing,
 * deterministic noise images and an FNV-1a digest. String paths are taken as UTF-8 and turned into
 * paths through TempDir::from_utf8. On Windows, removal and listing go through "\\?\"-marked wide
 * paths; elsewhere std::filesystem does the work.
 */
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace lumaret::testing {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  // create_directory returns false when the name already exists, so a clash simply draws another
  // random number and tries again.
  for (;;) {
    path_ = base / ("lumaret-test-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(path_, ec)) break;
  }
}

#ifdef _WIN32
namespace {
// What the tests leave may be read-only or nested past MAX_PATH, where the C++ library's
// removal stops; marked paths reach any depth.
void remove_tree(const std::wstring& marked) {
  WIN32_FIND_DATAW entry;
  const HANDLE find = ::FindFirstFileW((marked + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = marked + L"\\" + name;
      ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      // A reparse point is not recursed into, so the walk never enters a link's target; it is
      // removed as an entry instead.
      const bool folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                          (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
      if (folder) {
        remove_tree(child);
      } else if (!::DeleteFileW(child.c_str())) {
        ::RemoveDirectoryW(child.c_str());  // a link to a folder
      }
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(marked.c_str());
}
}  // namespace

// The marked path lets remove_tree reach entries nested past MAX_PATH.
TempDir::~TempDir() { remove_tree(L"\\\\?\\" + path_.wstring()); }

std::filesystem::path long_path(const std::string& utf8) {
  return L"\\\\?\\" + TempDir::from_utf8(utf8).wstring();
}

std::set<std::string> entry_names(const std::string& folder) {
  std::set<std::string> names;
  WIN32_FIND_DATAW entry;
  const HANDLE find = ::FindFirstFileW((long_path(folder).wstring() + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::filesystem::path name = entry.cFileName;
    if (name != "." && name != "..") names.insert(TempDir::utf8(name));
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
  return names;
}
#else
std::filesystem::path long_path(const std::string& utf8) { return TempDir::from_utf8(utf8); }

std::set<std::string> entry_names(const std::string& folder) {
  std::set<std::string> names;
  // directory_iterator throws when the folder cannot be opened, where the Windows branch returns
  // an empty set.
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(TempDir::utf8(e.path().filename()));
  return names;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}
#endif

std::string test_models_dir() { return LUMARET_TEST_MODELS_DIR; }

std::filesystem::path shared_dir() { return LUMARET_SHARED_DIR; }

std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(TempDir::from_utf8(path), std::ios::binary);
  // A missing file gives an empty vector, since the failed stream yields no characters.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(TempDir::from_utf8(path), std::ios::binary | std::ios::trunc);
  out << bytes;
}

RgbBuffer noise_image(uint32_t width, uint32_t height, uint32_t seed) {
  RgbBuffer img(width, height);
  std::mt19937 gen(seed);
  // mt19937 is fully specified by the standard, so a seed gives the same bytes in every build.
  for (auto& b : img.pixels) b = static_cast<uint8_t>(gen() & 0xFF);
  return img;
}

uint64_t fnv1a64(const std::string& bytes) {
  // FNV-1a's 64-bit offset basis and prime: XOR each byte in, then multiply. An empty string
  // returns the basis itself.
  uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3u;
  return h;
}

#ifdef _WIN32
namespace {
std::wstring widen(const std::string& text) {
  // The first call only measures the wide length; the second fills the string sized from it.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}
}  // namespace

// The C runtime's _putenv removes a variable given an empty value, so the process
// environment is set directly.
std::string os_error_text(unsigned long code) {
  wchar_t buf[512];
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf, 512,
                             nullptr);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
  char out[2048];
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out, sizeof out, nullptr, nullptr);
  return std::string(out, static_cast<std::size_t>(len)) + " (os error " + std::to_string(code) + ")";
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
}
#else
void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
#endif

}  // namespace lumaret::testing
