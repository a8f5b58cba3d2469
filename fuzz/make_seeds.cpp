// Writes the starting corpus of the decoder fuzzers: small images from the project's own
// encoders, one folder per format, so the fuzzers start from files that decode.
#include <cstdio>
#include <filesystem>
#include <string>

#include "image/codec.h"

namespace {

lumaret::RgbBuffer pattern(uint32_t width, uint32_t height) {
  lumaret::RgbBuffer image(width, height);
  uint32_t state = 2463534242u ^ (width * 131u + height);
  for (auto& v : image.pixels) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    v = static_cast<uint8_t>(state);
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const struct {
    const char* folder;
    const char* extension;
  } formats[] = {{"png", "png"}, {"jpeg", "jpg"}, {"webp", "webp"}, {"tiff", "tif"}, {"bmp", "bmp"}};
  const struct {
    uint32_t width, height;
  } sizes[] = {{1, 1}, {7, 5}, {16, 16}};
  for (const auto& format : formats) {
    std::filesystem::create_directories(out / format.folder);
    for (const auto& size : sizes) {
      const auto path = out / format.folder /
                        (std::to_string(size.width) + "x" + std::to_string(size.height) + "." + format.extension);
      auto saved = lumaret::save_image(pattern(size.width, size.height), path.string());
      if (!saved) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), saved.error().text.c_str());
        return 1;
      }
    }
  }
  return 0;
}
