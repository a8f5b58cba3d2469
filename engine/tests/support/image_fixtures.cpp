/*
 * Builds image files in memory for tests: PNG, JPEG, WebP, BMP and TIFF files, including crafted
 * ones whose headers claim far more pixels, text or runs than their few bytes hold. Small big- and
 * little-endian byte writers and a PNG CRC underlie the hand-built formats, and PNG chunks all
 * pass through append_chunk. JPEGs with real pixels come from libjpeg writing into a malloc'd
 * memory buffer that is copied into a string and freed. Hand-built JPEGs use JpegBits to pack
 * entropy-coded bits. zlib_repeat makes long constant streams from one reused compressed block and
 * feeds zero_png, text_bomb_png and zero_tiff.
 */
#include "support/image_fixtures.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace lumaret::testing {

// Overwrites four existing bytes at pos, most significant first; operator[] does not grow the
// string, so it must already hold pos+4 bytes. Example: 13 becomes 00 00 00 0D.
void put_be32(std::string& s, size_t pos, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[pos + i] = char(v >> (24 - 8 * i));
}
// Least significant first: 42 becomes 2A 00 00 00.
void put_le32(std::string& s, size_t pos, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[pos + i] = char(v >> (8 * i));
}
void put_le16(std::string& s, size_t pos, uint16_t v) {
  s[pos] = char(v & 0xFF);
  s[pos + 1] = char(v >> 8);
}

// Bitwise CRC-32 as PNG uses it: the register starts as all ones and is inverted at the end.
uint32_t png_crc(const char* data, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= static_cast<unsigned char>(data[i]);
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

namespace {

// Length field counts the data alone, big-endian; the CRC covers type and data but not the length,
// hence chunk.data() + 4. type must point at four readable bytes.
void append_chunk(std::string& out, const char* type, const std::string& data) {
  std::string chunk(8, '\0');
  put_be32(chunk, 0, static_cast<uint32_t>(data.size()));
  chunk.replace(4, 4, type, 4);
  chunk += data;
  std::string crc(4, '\0');
  put_be32(crc, 0, png_crc(chunk.data() + 4, chunk.size() - 4));
  out += chunk + crc;
}

}  // namespace

// Only width, height, depth and colour type are set in IHDR; the remaining IHDR bytes stay zero,
// and IDAT never depends on the declared size.
std::string png_header_file(uint32_t width, uint32_t height, uint8_t depth, uint8_t color) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr(13, '\0');
  put_be32(ihdr, 0, width);
  put_be32(ihdr, 4, height);
  ihdr[8] = char(depth);
  ihdr[9] = char(color);
  append_chunk(png, "IHDR", ihdr);
  append_chunk(png, "IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9));  // one zero byte
  append_chunk(png, "IEND", "");
  return png;
}

namespace {

// A JPEG (quality 75) of width x height RGB pixels, each row from row_at(y), with the scan
// layout that set_scans chooses.
template <class RowAt>
std::string encode_jpeg(uint32_t width, uint32_t height, RowAt row_at, void (*set_scans)(jpeg_compress_struct&)) {
  // jpeg_std_error's default handler ends the process on a fatal error instead of throwing, so bad
  // sizes stop the whole test run.
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates buffer with malloc and sets size when compression finishes, which is why the
  // copy below is followed by std::free.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so it must come after it, and it clears any scan
  // script, so set_scans must come after it.
  jpeg_set_defaults(&cinfo);
  set_scans(cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // next_scanline rises by one per written row, so row_at sees 0, 1, ..., height-1 in order.
  while (cinfo.next_scanline < height) {
    JSAMPROW row = const_cast<JSAMPROW>(row_at(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// Rows are width*3 packed bytes; y is widened to size_t before the multiply so large images do not
// wrap in 32 bits.
std::string jpeg_with_scans(const RgbBuffer& image, void (*set_scans)(jpeg_compress_struct&)) {
  return encode_jpeg(
      image.width, image.height, [&](uint32_t y) { return image.pixels.data() + size_t(y) * image.width * 3; },
      set_scans);
}

}  // namespace

// Every row points at the same zero row, and the empty lambda keeps the default sequential scan
// layout.
std::string black_jpeg(uint32_t width, uint32_t height) {
  const std::vector<uint8_t> row(size_t(width) * 3, 0);
  return encode_jpeg(width, height, [&](uint32_t) { return row.data(); }, [](jpeg_compress_struct&) {});
}

std::string progressive_jpeg(const RgbBuffer& image) {
  return jpeg_with_scans(image, [](jpeg_compress_struct& cinfo) { jpeg_simple_progression(&cinfo); });
}

std::string one_scan_per_component_jpeg(const RgbBuffer& image) {
  return jpeg_with_scans(image, [](jpeg_compress_struct& cinfo) {
    // static because libjpeg keeps only the pointer and reads the script during compression, after
    // this lambda has returned.
    static jpeg_scan_info scans[3];
    // One component per scan (component c), coefficients 0..63, no successive approximation: each
    // colour channel gets its own full scan.
    for (int c = 0; c < 3; ++c) scans[c] = jpeg_scan_info{1, {c, 0, 0, 0}, 0, 63, 0, 0};
    cinfo.scan_info = scans;
    cinfo.num_scans = 3;
  });
}

// Same flow as encode_jpeg with one channel; samples must hold at least width*height bytes, row
// after row.
std::string grey_jpeg(uint32_t width, uint32_t height, const std::string& samples) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<char*>(samples.data() + size_t(cinfo.next_scanline) * width));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

std::string with_jpeg_frame_size(std::string jpeg, uint16_t width, uint16_t height) {
  // The first SOFn marker (C0..CF, except DHT C4, JPG C8 and DAC CC).
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    // From the 0xFF: marker, two length bytes and the precision byte, then height at +5 and width
    // at +7, big-endian; the loop bound keeps all four writes inside the string.
    const auto m = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF || m < 0xC0 || m > 0xCF || m == 0xC4 || m == 0xC8 || m == 0xCC)
      continue;
    jpeg[i + 5] = char(height >> 8);
    jpeg[i + 6] = char(height & 0xFF);
    jpeg[i + 7] = char(width >> 8);
    jpeg[i + 8] = char(width & 0xFF);
    return jpeg;
  }
  // Reached for an empty or truncated string with no matching marker.
  throw std::runtime_error("no frame header");
}

// A 41-byte lossless WebP header; riff_size is written as given rather than measured, so tests can
// claim sizes the file does not have. The chunk size is riff_size - 12, which wraps below 12.
// Width and height must be 1..16384 to fit their 14 bits; 0 wraps and spills into the other
// fields.
std::string webp_header(uint32_t width, uint32_t height, uint32_t riff_size) {
  std::string s = std::string("RIFF") + std::string(4, '\0') + "WEBPVP8L" + std::string(4, '\0');
  put_le32(s, 4, riff_size);
  put_le32(s, 16, riff_size - 12);
  // VP8L: signature byte, then 14-bit width-1, 14-bit height-1, alpha bit, 3-bit version.
  const uint32_t bits = (width - 1) | ((height - 1) << 14);
  s += char(0x2f);
  s += std::string(4, '\0');
  // The four VP8L header bytes sit at 21..24; bits uses only the low 28, so alpha and version stay
  // zero.
  put_le32(s, 21, bits);
  // Sixteen zero bytes pad the file past the header.
  s += std::string(16, '\0');
  return s;
}

// ---- TIFF in any compression --------------------------------------------------------------

void write_tiff(const std::string& path, const TiffStrip& image) {
  // Writes the whole image as strip 0 through libtiff to a file on disk.
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) throw std::runtime_error("cannot create " + path);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, image.samples);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, image.bits);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // One strip holds every row, so strip 0 is the only strip.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, image.height);
  TIFFSetField(t, TIFFTAG_COMPRESSION, image.compression);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, image.photometric);
  // Runs after the standard tags, so it can add fields or override any of them before the strip is
  // written.
  if (image.settings) image.settings(t);
  std::string data = image.data;  // libtiff may scribble on what it is given
  const tmsize_t n = tmsize_t(data.size());
  // A raw write must store every byte to count; an encoded write returns -1 on failure and
  // otherwise a size that need not equal n.
  const bool written = image.raw ? TIFFWriteRawStrip(t, 0, data.data(), n) == n
                                 : TIFFWriteEncodedStrip(t, 0, data.data(), n) >= 0;
  // Writing the directory explicitly lets its failure be seen; TIFFClose runs either way so the
  // handle is released before any throw.
  const bool closed = TIFFWriteDirectory(t);
  TIFFClose(t);
  if (!written || !closed) throw std::runtime_error("libtiff could not write " + path);
}

// Hand-built little-endian TIFF: 8-byte header, the strip at offset 8, then one directory at an
// even offset, padded after odd strips. Example: a 5-byte strip puts the directory at 8+5+1 = 14.
// Every entry has count 1; SHORT values fill the first two bytes of the value field.
std::string one_strip_tiff(std::vector<TiffEntry> entries, const std::string& strip) {
  constexpr uint16_t kShort = 3, kLong = 4;
  const uint32_t ifd = uint32_t(8 + strip.size() + strip.size() % 2);
  // Offset 8 is where the strip lands, right after the header.
  entries.push_back({273, kLong, 8});
  entries.push_back({279, kLong, uint32_t(strip.size())});
  // Entries are sorted by tag because TIFF directories list tags in ascending order, whatever
  // order the caller gave.
  std::sort(entries.begin(), entries.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
  std::string s = std::string("II") + std::string(6, '\0') + strip;
  put_le16(s, 2, 42);
  put_le32(s, 4, ifd);
  // The resize also zero-fills the pad byte and the trailing next-directory offset, so the file
  // ends after one directory.
  s.resize(ifd + 2 + entries.size() * 12 + 4, '\0');
  put_le16(s, ifd, uint16_t(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = ifd + 2 + i * 12;
    put_le16(s, at, entries[i].tag);
    put_le16(s, at + 2, entries[i].type);
    put_le32(s, at + 4, 1);
    if (entries[i].type == kShort)
      put_le16(s, at + 8, uint16_t(entries[i].value));
    else
      put_le32(s, at + 8, entries[i].value);
  }
  return s;
}

// ---- crafted files ------------------------------------------------------------------------

namespace {

// count bytes of one value as raw deflate, ending on a byte boundary with a fresh window:
// the bytes can follow any other such block.
std::string deflated_run(size_t count, uint8_t value) {
  z_stream z{};
  // Negative window bits give raw deflate with no zlib header or checksum, which zlib_repeat
  // supplies itself.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::vector<unsigned char> run(count, value);
  // deflateBound sizes a finished stream; the extra 64 bytes leave room for the flush marker so
  // one call consumes all input.
  std::vector<unsigned char> out(deflateBound(&z, uLong(count)) + 64);
  z.next_in = run.data();
  z.avail_in = uInt(count);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  // A full flush ends on a byte boundary and drops the history, yet leaves the stream open, so
  // success is Z_OK, not Z_STREAM_END.
  const int status = deflate(&z, Z_FULL_FLUSH);
  deflateEnd(&z);
  if (status != Z_OK || z.avail_in != 0) throw std::runtime_error("deflate");
  return std::string(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
}

}  // namespace

// A complete zlib stream inflating to count copies of value, while compressing only one 1 MiB run;
// each full MiB reuses that block, which the full flush makes independent. Example: 2.5 MiB gives
// the block twice, one 0.5 MiB run, the empty final block and the trailer. count 0 yields only
// header, final block and trailer.
std::string zlib_repeat(uint64_t count, uint8_t value) {
  constexpr size_t kBlock = size_t(1) << 20;
  std::string out("\x78\xda", 2);
  const std::string block = deflated_run(kBlock, value);
  const std::vector<unsigned char> run(kBlock, value);
  const uLong block_adler = adler32_z(adler32(0, nullptr, 0), run.data(), kBlock);
  uLong adler = adler32(0, nullptr, 0);
  for (uint64_t done = 0; done < count;) {
    const size_t n = size_t(std::min<uint64_t>(kBlock, count - done));
    out += n == kBlock ? block : deflated_run(n, value);
    // adler32_combine joins a run's checksum given its length, so the total is built without
    // hashing count bytes.
    adler = adler32_combine(adler, n == kBlock ? block_adler : adler32_z(adler32(0, nullptr, 0), run.data(), n),
                            z_off_t(n));
    done += n;
  }
  out += std::string("\x03\x00", 2);  // a last, empty block with fixed codes
  std::string trailer(4, '\0');
  // zlib keeps the Adler-32 big-endian after the deflate data.
  put_be32(trailer, 0, uint32_t(adler));
  return out + trailer;
}

std::string zero_png(uint32_t width, uint32_t height, uint8_t color) {
  // Colour type 2 gives 3 samples, 4 gives 2, 6 gives 4, any other value 1.
  const uint64_t channels = color == 2 ? 3 : color == 4 ? 2 : color == 6 ? 4 : 1;
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr(13, '\0');
  put_be32(ihdr, 0, width);
  put_be32(ihdr, 4, height);
  ihdr[8] = 8;
  ihdr[9] = char(color);
  append_chunk(png, "IHDR", ihdr);
  // Every row: filter type 0, then zero samples.
  append_chunk(png, "IDAT", zlib_repeat(uint64_t(height) * (1 + width * channels), 0));
  append_chunk(png, "IEND", "");
  return png;
}

// Puts chunks zTXt chunks, each inflating to text_bytes letters, into a 1x1 all-zero PNG; the
// inflated text totals chunks*text_bytes while the file holds one compressed copy per chunk.
std::string text_bomb_png(uint32_t chunks, uint32_t text_bytes) {
  std::string png = zero_png(1, 1, 0);
  std::string text;
  const std::string letters = zlib_repeat(text_bytes, 'a');
  // Keyword "k", its terminator, compression method 0, the compressed text.
  for (uint32_t i = 0; i < chunks; ++i) append_chunk(text, "zTXt", "k" + std::string(2, '\0') + letters);
  // 8 signature bytes plus IHDR's 25: length, type, 13 data bytes, CRC.
  return png.insert(8 + 25, text);  // right after the signature and IHDR
}

uint64_t bmp_file_size(uint32_t width, uint32_t height, uint16_t bits) {
  // 54 is the 14-byte file header plus the 40-byte info header. Example: width 3 at 24 bits is 9
  // bytes padded to 12, so height 2 gives 78.
  return 54 + (uint64_t(width) * bits / 8 + 3) / 4 * 4 * height;  // rows padded to 4 bytes
}

// Header only; both size fields clamp to 32 bits so dimensions claiming over 4 GiB still produce a
// header.
std::string bmp_header(uint32_t width, uint32_t height, uint16_t bits) {
  const uint64_t size = bmp_file_size(width, height, bits);
  std::string s(54, '\0');
  s[0] = 'B';
  s[1] = 'M';
  put_le32(s, 2, uint32_t(std::min<uint64_t>(size, 0xffffffffu)));
  put_le32(s, 10, 54);
  put_le32(s, 14, 40);
  put_le32(s, 18, width);
  put_le32(s, 22, height);
  put_le16(s, 26, 1);
  put_le16(s, 28, bits);
  put_le32(s, 34, uint32_t(std::min<uint64_t>(size - 54, 0xffffffffu)));
  return s;
}

// Headers with an info header of info_size bytes and a full palette for 8 bits or fewer. Example:
// 8 bits with info_size 40 gives 14+40+256*4 = 1078. Only size 12 takes the 16-bit layout, which
// truncates width and height.
std::string bmp_headers(uint32_t info_size, uint32_t width, uint32_t height, uint16_t bits) {
  const bool core = info_size == 12;  // 16-bit sizes, three-byte palette entries
  const uint32_t entry = core ? 3 : 4;
  const uint32_t offset = 14 + info_size + (bits <= 8 ? (1u << bits) * entry : 0);
  std::string s(offset, '\0');
  s[0] = 'B';
  s[1] = 'M';
  put_le32(s, 10, offset);
  put_le32(s, 14, info_size);
  if (core) {
    put_le16(s, 18, uint16_t(width));
    put_le16(s, 20, uint16_t(height));
    put_le16(s, 22, 1);
    put_le16(s, 24, bits);
  } else {
    put_le32(s, 18, width);
    put_le32(s, 22, height);
    put_le16(s, 26, 1);
    put_le16(s, 28, bits);
  }
  // Each entry's first three bytes get the low byte of its own offset, so neighbouring entries
  // differ; a fourth byte stays zero.
  for (size_t at = 14 + info_size; at < offset; at += entry) s[at] = s[at + 1] = s[at + 2] = char(at);
  return s;
}

// A two-colour palette BMP whose run-length data is only the end-of-bitmap code, so the stream
// sets no pixels at all.
std::string empty_run_length_bmp(uint32_t width, uint32_t height, bool four_bit) {
  std::string s(62, '\0');
  s[0] = 'B';
  s[1] = 'M';
  put_le32(s, 10, 62);
  put_le32(s, 14, 40);
  put_le32(s, 18, width);
  put_le32(s, 22, height);
  put_le16(s, 26, 1);
  put_le16(s, 28, four_bit ? 4 : 8);
  // The value at 30 selects the run-length form matching the bit depth chosen above.
  put_le32(s, 30, four_bit ? 2 : 1);
  put_le32(s, 46, 2);
  // The first entry at 54 stays black; the one at 58 is white.
  s[58] = s[59] = s[60] = char(0xff);  // palette: black, white
  s += std::string("\x00\x01", 2);        // end of bitmap
  // 62 header bytes plus the two code bytes: 64.
  put_le32(s, 2, uint32_t(s.size()));
  put_le32(s, 34, 2);
  return s;
}

// A 28-byte lossless WebP whose codes each hold one symbol, so every pixel costs zero bits
// whatever width and height claim.
std::string zero_bit_webp(uint32_t width, uint32_t height) {
  std::string s = std::string("RIFF") + std::string(4, '\0') + "WEBPVP8L" + std::string(4, '\0');
  s += char(0x2f);
  s += std::string(4, '\0');
  put_le32(s, 21, (width - 1) | ((height - 1) << 14));  // no alpha, version 0
  // Least significant bit first: no transform, no colour cache, no meta codes, then five
  // simple codes (1) of one symbol (0) of one bit (0) that is symbol 0 (0).
  s += std::string("\x88\x88\x08", 3);
  // RIFF size counts all after byte 8 (20); the VP8L chunk counts all after byte 20 (8).
  put_le32(s, 4, uint32_t(s.size() - 8));
  put_le32(s, 16, uint32_t(s.size() - 20));
  return s;
}

// A TIFF whose strips or tiles each repeat the same zlib_repeat stream of zeros. A nonzero
// tile_width selects tiles; strips span the full width. Example: 1000x1000 in 256x256 tiles gives
// 4 across, 4 down, 16 chunks of 65536 bytes per sample.
std::string zero_tiff(const ZeroTiff& layout) {
  const bool tiled = layout.tile_width != 0;
  const uint32_t chunk_width = tiled ? layout.tile_width : layout.width;
  const uint32_t chunk_height = tiled ? layout.tile_height : std::min(layout.rows_per_strip, layout.height);
  const uint32_t across = (layout.width + chunk_width - 1) / chunk_width;
  const uint32_t down = (layout.height + chunk_height - 1) / chunk_height;
  // Planar 2 gives one chunk per sample at every position.
  const bool separate = layout.planar == 2;
  const uint32_t chunks = across * down * (separate ? layout.samples : 1);
  // PixarLog stores 16-bit samples before it compresses them.
  const uint64_t sample_bytes = layout.compression == 32909 ? 2 : 1;
  const uint64_t chunk_bytes =
      uint64_t(chunk_width) * chunk_height * (separate ? 1 : layout.samples) * sample_bytes;
  std::string chunk = zlib_repeat(chunk_bytes, 0);
  // libtiff refuses a large chunk stored in less than a thousandth of its size; what follows
  // the end of the stream is never read.
  chunk.resize(std::max<size_t>(chunk.size(), size_t(chunk_bytes / 1000 + 1)), '\0');
  // claimed_bytes lets a test declare a per-chunk byte count different from what is stored; zero
  // means the true size.
  const uint64_t claimed = layout.claimed_bytes ? layout.claimed_bytes : chunk.size();

  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  constexpr uint16_t kShort = 3, kLong = 4;
  // Bits per sample is written as 8 for every sample, whatever the compression.
  std::vector<Entry> entries = {
      {256, kLong, 1, layout.width},
      {257, kLong, 1, layout.height},
      {258, kShort, layout.samples, 0},  // the bits per sample, filled in below
      {259, kShort, 1, layout.compression},
      {262, kShort, 1, layout.photometric},
      {277, kShort, 1, layout.samples},
      {284, kShort, 1, layout.planar},
  };
  if (layout.extra_samples) entries.push_back({338, kShort, 1, layout.extra_samples});
  if (tiled) {
    entries.push_back({322, kLong, 1, layout.tile_width});
    entries.push_back({323, kLong, 1, layout.tile_height});
    // The count is one per chunk; values come after the directory unless one fits the entry.
    entries.push_back({324, kLong, chunks, 0});
    entries.push_back({325, kLong, chunks, 0});
  } else {
    entries.push_back({273, kLong, chunks, 0});
    entries.push_back({278, kLong, 1, chunk_height});
    entries.push_back({279, kLong, chunks, 0});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

  // Header, directory, then the arrays that do not fit an entry, then the chunks.
  const uint32_t ifd = 8;
  // Directory size: 2-byte count, 12 bytes per entry, 4-byte next-directory offset.
  uint32_t extra = ifd + 2 + uint32_t(entries.size()) * 12 + 4;
  uint32_t bits_at = 0, offsets_at = 0, counts_at = 0;
  // Values over four bytes get slots after the directory, in tag order; bits, offsets and counts
  // positions are kept for filling below.
  for (Entry& e : entries) {
    const uint32_t bytes = e.count * (e.type == kShort ? 2 : 4);
    if (bytes <= 4) continue;
    e.value = extra;
    if (e.tag == 258) bits_at = extra;
    if (e.tag == 273 || e.tag == 324) offsets_at = extra;
    if (e.tag == 279 || e.tag == 325) counts_at = extra;
    extra += bytes;
  }
  const uint32_t data_at = extra;
  std::string s(data_at, '\0');
  s[0] = s[1] = 'I';
  put_le16(s, 2, 42);
  put_le32(s, 4, ifd);
  put_le16(s, ifd, uint16_t(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const size_t at = ifd + 2 + i * 12;
    put_le16(s, at, e.tag);
    put_le16(s, at + 2, e.type);
    put_le32(s, at + 4, e.count);
    const bool inline_short = e.type == kShort && e.count * 2 <= 4;
    const bool single_long = e.type == kLong && e.count == 1;
    // Example: samples 2 fit two 8s in the entry; samples 3 need 6 bytes and go to bits_at
    // instead.
    if (e.tag == 258 && inline_short) {
      for (uint32_t c = 0; c < e.count; ++c) put_le16(s, at + 8 + 2 * c, 8);
    } else if (inline_short) {
      put_le16(s, at + 8, uint16_t(e.value));
    } else if (single_long && (e.tag == 273 || e.tag == 324)) {
      put_le32(s, at + 8, data_at);
    } else if (single_long && (e.tag == 279 || e.tag == 325)) {
      put_le32(s, at + 8, uint32_t(claimed));
    } else {
      put_le32(s, at + 8, e.value);
    }
  }
  if (bits_at)
    for (uint32_t c = 0; c < layout.samples; ++c) put_le16(s, bits_at + 2 * c, 8);
  // offsets_at stays zero when the offsets fit inline, which skips the loop; chunk t starts at
  // data_at + t * chunk.size().
  for (uint32_t t = 0; offsets_at && t < chunks; ++t) {
    put_le32(s, offsets_at + 4 * t, uint32_t(data_at + t * chunk.size()));
    put_le32(s, counts_at + 4 * t, uint32_t(claimed));
  }
  for (uint32_t t = 0; t < chunks; ++t) s += chunk;
  return s;
}

// Every field but the size and tile size keeps its ZeroTiff default.
std::string zero_tiled_tiff(uint32_t width, uint32_t height, uint32_t tile_width, uint32_t tile_height) {
  ZeroTiff layout;
  layout.width = width;
  layout.height = height;
  layout.tile_width = tile_width;
  layout.tile_height = tile_height;
  return zero_tiff(layout);
}

std::string with_icc_profile(const std::string& lossless_webp, uint32_t width, uint32_t height, uint32_t icc_bytes) {
  // RIFF, then VP8X (flags: an ICC profile; the canvas size less one, 24 bits each), ICCP,
  // and the VP8L chunk as it stands in the simple file.
  std::string vp8x(10, '\0');
  vp8x[0] = 0x20;
  // Example: width 640 stores 639 as 7F 02 00 in bytes 4..6.
  for (int i = 0; i < 3; ++i) {
    vp8x[4 + i] = char(((width - 1) >> (8 * i)) & 0xff);
    vp8x[7 + i] = char(((height - 1) >> (8 * i)) & 0xff);
  }
  // RIFF pads an odd body with a zero byte that its size does not count.
  auto chunk = [](const char* type, const std::string& body) {
    std::string c = std::string(type, 4) + std::string(4, '\0') + body;
    put_le32(c, 4, uint32_t(body.size()));
    if (body.size() % 2) c += '\0';
    return c;
  };
  std::string s = std::string("RIFF") + std::string(4, '\0') + "WEBP" + chunk("VP8X", vp8x) +
                  chunk("ICCP", std::string(icc_bytes, '\0')) + lossless_webp.substr(12);
  put_le32(s, 4, uint32_t(s.size() - 8));
  return s;
}
namespace {

// Entropy-coded bits, most significant first, with a zero byte stuffed after each 0xFF.
class JpegBits {
 public:
  // Shifts in the low count bits of bits; each eighth bit flushes a byte.
  void put(uint32_t bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      byte_ = uint8_t(byte_ << 1 | ((bits >> i) & 1));
      if (++used_ == 8) flush_byte();
    }
  }
  // Pads the last byte with ones, as the format asks.
  std::string finish() {
    while (used_ != 0) put(1, 1);
    // out_ is moved out, so the object is spent after finish.
    return std::move(out_);
  }

 private:
  void flush_byte() {
    out_ += char(byte_);
    // A zero after each 0xFF byte keeps data from reading as a marker.
    if (byte_ == 0xff) out_ += '\0';
    byte_ = 0;
    used_ = 0;
  }
  std::string out_;
  uint8_t byte_ = 0;
  int used_ = 0;
};

std::string jpeg_segment(uint8_t marker, const std::string& body) {
  std::string s{char(0xff), char(marker), '\0', '\0'};
  // The length counts its own two bytes plus the body, big-endian, so the body must stay under
  // 65534 bytes.
  s[2] = char((body.size() + 2) >> 8);
  s[3] = char((body.size() + 2) & 0xff);
  return s + body;
}

// A Huffman table (class 0 DC, 1 AC) holding one symbol with the one-bit code 0.
std::string one_symbol_table(int table_class, uint8_t symbol) {
  std::string body(1 + 16, '\0');
  // Class in the high nibble, table id 0 in the low; sixteen counts per code length follow, then
  // the symbols.
  body[0] = char(table_class << 4);
  body[1] = 1;  // one code of length 1
  return jpeg_segment(0xc4, body + char(symbol));
}

}  // namespace

// A progressive greyscale JPEG whose DC scan gives every block a zero difference and whose AC
// scans are only end-of-band runs, so a decoder must walk every block of the frame while the file
// stays small. ac_scans repeats the same AC scan.
std::string eob_run_jpeg(uint16_t width, uint16_t height, int ac_scans) {
  // Example: 100x20 gives 13 * 3 = 39 blocks.
  const uint64_t blocks = uint64_t((width + 7) / 8) * ((height + 7) / 8);
  std::string out("\xff\xd8", 2);
  // Table 0, 8-bit entries, every entry 1.
  out += jpeg_segment(0xdb, std::string(1, '\0') + std::string(64, '\1'));
  // 8-bit precision, one component with id 1, sampling 1x1, quantisation table 0.
  std::string frame{8, char(height >> 8), char(height & 0xff), char(width >> 8), char(width & 0xff), 1, 1, 0x11, 0};
  out += jpeg_segment(0xc2, frame);
  out += one_symbol_table(0, 0x00);  // DC difference of category 0
  out += one_symbol_table(1, 0xe0);  // EOB14: a run of 2^14 blocks plus 14 extra bits
  // The DC scan: one bit per block.
  out += jpeg_segment(0xda, std::string{1, 1, 0x00, 0, 0, 0});
  JpegBits dc;
  // Code 0 means category 0, which needs no extra bits: one bit per block.
  for (uint64_t b = 0; b < blocks; ++b) dc.put(0, 1);
  out += dc.finish();
  // Each AC scan: runs of 32767 blocks until every block is covered.
  JpegBits ac;
  // The one-bit code 0 then fourteen extra bits all ones: a run of 16384 + 16383 = 32767 blocks.
  for (uint64_t b = 0; b < blocks; b += 32767) ac.put(0x3fff, 15);
  const std::string ac_scan = jpeg_segment(0xda, std::string{1, 1, 0x00, 1, 63, 0}) + ac.finish();
  for (int i = 0; i < ac_scans; ++i) out += ac_scan;
  // The end-of-image marker closes the file.
  return out + std::string("\xff\xd9", 2);
}

}  // namespace lumaret::testing
