#pragma once
// Helpers shared by the test executables.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "image/rgb_buffer.h"

namespace lumaret::testing {

// Paths as the UTF-8 text the system takes, and back. (path::string() is the ANSI code page
// on Windows.)
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_of(const std::string& utf8);

// A fresh folder under the system's temp folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_text(path_); }
  std::string file(const std::string& name) const { return path_text(path_ / path_of(name)); }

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

// Deterministic pseudo-random image for tests that need texture.
RgbBuffer noise_image(uint32_t width, uint32_t height, uint32_t seed);

}  // namespace lumaret::testing
