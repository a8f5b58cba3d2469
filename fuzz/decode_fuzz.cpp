// Feeds arbitrary bytes to one decoder (chosen at compile time by LUMARET_FUZZ_FORMAT) the way
// decode_image does: as an open file positioned at its start, under the decode's allocation
// limit. The file lives in memory
// (memfd) so that it is a real descriptor, seekable and statable, without touching the disk.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "image/codec.h"
#include "image/codec_internal.h"

namespace {

using namespace lumaret;
using namespace lumaret::codec_detail;

constexpr ImageFormat kFormat = ImageFormat::LUMARET_FUZZ_FORMAT;

// PNG guards every chunk with a CRC, so nearly every mutation would stop at the first
// checksum. The checksums are set right before decoding so that mutations reach the
// decoder; a wrong checksum is the library's own business.
void fix_png_checksums(std::vector<uint8_t>& png) {
  auto be32 = [&](size_t at) {
    return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
  };
  for (size_t at = 8; png.size() - at >= 12;) {  // past the signature: length, type, data, CRC
    const uint64_t length = be32(at);
    if (length > png.size() - at - 12) break;
    const uLong crc = crc32(0, png.data() + at + 4, uInt(4 + length));
    const size_t crc_at = at + 8 + size_t(length);
    for (int i = 0; i < 4; ++i) png[crc_at + i] = uint8_t(crc >> (24 - 8 * i));
    at = crc_at + 4;
  }
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "decode_fuzz: %s\n", what);
  std::abort();
}

// What every caller of a decoder relies on when it succeeds.
void check_image(const DecodedImage& image) {
  if (image.width == 0 || image.height == 0) fail("decoded an empty image");
  const uint64_t bytes_per_sample = is_16bit(image.layout) ? 2 : 1;
  const uint64_t samples = uint64_t(image.width) * image.height * channel_count(image.layout);
  if (samples * bytes_per_sample > kDecodeMemoryLimit) fail("decoded pixels exceed the memory limit");
  const size_t held = is_16bit(image.layout) ? image.samples16.size() : image.samples.size();
  if (held != samples) fail("sample buffer does not match width, height and layout");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> input(data, data + size);
  if (kFormat == ImageFormat::Png && size >= 8) fix_png_checksums(input);
  data = input.data();

  const int fd = memfd_create("lumaret-fuzz", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create failed");
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) fail("write to memfd failed");
    done += size_t(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) fail("lseek failed");
  std::FILE* file = fdopen(fd, "rb");
  if (!file) fail("fdopen failed");
  std::setvbuf(file, nullptr, _IOFBF, kIoBufferSize);
  auto image = decode_file(file, kFormat, "input");
  std::fclose(file);
  if (image) check_image(*image);
  return 0;
}
