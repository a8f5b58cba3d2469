#pragma once
// Helpers shared by the test executables.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "image/rgb_buffer.h"

// AddressSanitizer ends the program on an allocation it cannot serve instead of throwing,
// and reserves terabytes of address space up front: tests that need an allocation to fail,
// or that cap the address space (prlimit --as), skip when this is true. GCC defines
// __SANITIZE_ADDRESS__; clang before 15 only answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define LUMARET_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMARET_ADDRESS_SANITIZER 1
#endif
#endif

namespace lumaret::testing {

#ifdef LUMARET_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A fresh folder under the system's temp folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // UTF-8, as the server's clients write paths; a plain string() would use another
  // encoding on Windows.
  std::string str() const { return utf8(path_); }
  std::string file(const std::string& name) const { return utf8(path_ / from_utf8(name)); }

  static std::string utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
  }
  static std::filesystem::path from_utf8(const std::string& s) { return std::u8string(s.begin(), s.end()); }

 private:
  std::filesystem::path path_;
};

// Folder that holds the generated test models.
std::string test_models_dir();
// The shared folder beside the repository (real models, photos); may be absent.
std::filesystem::path shared_dir();

std::vector<unsigned char> read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// Sets the process's environment variable, or removes it for nullopt; an empty value stays
// set, on Windows too.
void set_env(const std::string& name, const std::optional<std::string>& value);

// The names in a folder, as UTF-8; on Windows at any depth and whatever the names end in.
std::set<std::string> entry_names(const std::string& folder);

// A path for the tests' own file calls (std::filesystem, streams) that works at any length:
// marked "\\?\" on Windows, where `utf8` must then be absolute and use '\\' only.
std::filesystem::path long_path(const std::string& utf8);

#ifdef _WIN32
// "<message> (os error N)" with the system's own message for the code, as FormatMessageW
// words it in this installation, without its line break.
std::string os_error_text(unsigned long code);
#endif

// Deterministic pseudo-random image for tests that need texture.
RgbBuffer noise_image(uint32_t width, uint32_t height, uint32_t seed);

// 64-bit FNV-1a: a digest that pins bytes every build must produce alike.
uint64_t fnv1a64(const std::string& bytes);

}  // namespace lumaret::testing
