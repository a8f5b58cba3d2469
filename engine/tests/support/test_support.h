#pragma once
// Helpers shared by the test executables.
#include <filesystem>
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
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Folder that holds the generated test models.
std::string test_models_dir();
// The shared folder beside the repository (real models, photos); may be absent.
std::filesystem::path shared_dir();

std::vector<unsigned char> read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// Deterministic pseudo-random image for tests that need texture.
RgbBuffer noise_image(uint32_t width, uint32_t height, uint32_t seed);

}  // namespace lumaret::testing
