#include "image/png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "image/codec_internal.h"

namespace lumaret::codec_detail {
namespace {

constexpr size_t kBpp = 3;                // bytes per pixel of 8-bit RGB
constexpr size_t kIdatSize = 8192;        // libpng's IDAT size
constexpr size_t kStageSize = size_t(64) << 10;
constexpr uInt kMaxFeed = 1u << 30;       // per deflate call, below uInt's limit
constexpr int kLevel = 6;                 // libpng's defaults for filtered IDAT data
constexpr int kMemLevel = 8;
constexpr int kStrategy = Z_FILTERED;
// Row sums are added in 32 bits per block of this many bytes (each adds at most 128).
constexpr size_t kSumBlock = size_t(1) << 24;

// ---- adaptive filtering, as libpng 1.6 chooses per row --------------------------------

// A filtered byte taken as signed, by magnitude: the measure a row's filter is chosen by.
inline uint32_t weight(uint8_t d) { return d < 128 ? d : 256u - d; }

inline uint8_t paeth(int a, int b, int c) {
  const int p = b - c, q = a - c;
  const int pa = p < 0 ? -p : p, pb = q < 0 ? -q : q, pc = p + q < 0 ? -(p + q) : p + q;
  return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Runs `filtered(i)` for i in [from, to), stores each byte in out and returns the sum
// of their weights. Blocked so that the inner sum stays 32-bit and vectorises.
template <class F>
uint64_t filter_span(size_t from, size_t to, uint8_t* out, F filtered) {
  uint64_t sum = 0;
  for (size_t start = from; start < to; start += kSumBlock) {
    const size_t end = std::min(to, start + kSumBlock);
    uint32_t part = 0;
    for (size_t i = start; i < end; ++i) {
      const uint8_t d = filtered(i);
      out[i] = d;
      part += weight(d);
    }
    sum += part;
  }
  return sum;
}

enum FilterType : unsigned { kNone, kSub, kUp, kAverage, kPaeth, kFilterTypes };

// The filters libpng tries for an image: all five, but none that needs a row above on
// a one-row image, nor one that needs a pixel to the left on a one-column image.
unsigned filter_mask(uint32_t width, uint32_t height) {
  unsigned mask = (1u << kFilterTypes) - 1;
  if (height == 1) mask &= ~(1u << kUp | 1u << kAverage | 1u << kPaeth);
  if (width == 1) mask &= ~(1u << kSub | 1u << kAverage | 1u << kPaeth);
  return mask;
}

// Filters one row of n bytes with each allowed filter and keeps the one with the
// smallest weight, ties to the earlier filter (None, Sub, Up, Average, Paeth).
class RowFilter {
 public:
  RowFilter(size_t n, unsigned mask) : n_(n), mask_(mask), rows_(kFilterTypes * (n + 1)) {
    for (unsigned f = 0; f < kFilterTypes; ++f) rows_[f * (n + 1)] = uint8_t(f);
  }

  // The filtered row, its filter-type byte first (n + 1 bytes). prev is the raw row
  // above, or nullptr for the image's first row (taken as zeros).
  const uint8_t* filter(const uint8_t* prev, const uint8_t* row) {
    if (prev == nullptr) {
      zero_.resize(n_, 0);
      prev = zero_.data();
    }
    const size_t n = n_;
    const auto out = [&](unsigned f) { return rows_.data() + f * (n + 1) + 1; };
    uint64_t sums[kFilterTypes] = {};
    sums[kNone] = filter_span(0, n, out(kNone), [&](size_t i) { return row[i]; });
    if (mask_ & 1u << kSub) {
      sums[kSub] = filter_span(0, kBpp, out(kSub), [&](size_t i) { return row[i]; }) +
                   filter_span(kBpp, n, out(kSub), [&](size_t i) { return uint8_t(row[i] - row[i - kBpp]); });
    }
    if (mask_ & 1u << kUp) {
      sums[kUp] = filter_span(0, n, out(kUp), [&](size_t i) { return uint8_t(row[i] - prev[i]); });
    }
    if (mask_ & 1u << kAverage) {
      sums[kAverage] =
          filter_span(0, kBpp, out(kAverage), [&](size_t i) { return uint8_t(row[i] - (prev[i] >> 1)); }) +
          filter_span(kBpp, n, out(kAverage), [&](size_t i) {
            return uint8_t(row[i] - ((unsigned(row[i - kBpp]) + prev[i]) >> 1));
          });
    }
    if (mask_ & 1u << kPaeth) {
      // Without a left neighbour Paeth predicts from the byte above.
      sums[kPaeth] = filter_span(0, kBpp, out(kPaeth), [&](size_t i) { return uint8_t(row[i] - prev[i]); }) +
                     filter_span(kBpp, n, out(kPaeth), [&](size_t i) {
                       return uint8_t(row[i] - paeth(row[i - kBpp], prev[i], prev[i - kBpp]));
                     });
    }
    unsigned best = kNone;
    for (unsigned f = kSub; f < kFilterTypes; ++f)
      if ((mask_ & 1u << f) && sums[f] < sums[best]) best = f;
    return out(best) - 1;
  }

 private:
  size_t n_;
  unsigned mask_;
  std::vector<uint8_t> rows_;
  std::vector<uint8_t> zero_;
};

// ---- zlib stream pieces --------------------------------------------------------------

struct Deflater {
  z_stream s{};
  bool live = false;
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  ~Deflater() {
    if (live) deflateEnd(&s);
  }
};

std::string zlib_text(const z_stream& s, int code) {
  if (s.msg != nullptr) return s.msg;
  if (code == Z_MEM_ERROR) return "insufficient memory";
  return zError(code);
}

// libpng narrows the window for small images (zlib wants 262 bytes beyond the data).
int window_bits(uint64_t image_bytes) {
  int bits = 15;
  if (image_bytes <= 16384) {
    uint64_t half = uint64_t(1) << (bits - 1);
    while (image_bytes + 262 <= half) {
      half >>= 1;
      --bits;
    }
  }
  return bits;
}

// libpng then lowers the header's window size further where the data allows, keeping
// the header check valid.
void narrow_header(uint8_t* header, uint64_t image_bytes) {
  if (image_bytes > 16384) return;
  unsigned cmf = header[0];
  if ((cmf & 0x0f) != 8 || (cmf & 0xf0) > 0x70) return;
  unsigned cinfo = cmf >> 4;
  unsigned half = 1u << (cinfo + 7);
  if (image_bytes > half) return;
  do {
    half >>= 1;
    --cinfo;
  } while (cinfo > 0 && image_bytes <= half);
  cmf = (cinfo << 4) | 8;
  header[0] = uint8_t(cmf);
  unsigned flg = header[1] & 0xe0;
  flg += 0x1f - ((cmf << 8) + flg) % 0x1f;
  header[1] = uint8_t(flg);
}

// ---- chunk output --------------------------------------------------------------------

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

class ChunkWriter {
 public:
  explicit ChunkWriter(std::FILE* file) : file_(file) {}

  bool raw(const void* data, size_t n) {
    if (n == 0 || std::fwrite(data, 1, n, file_) == n) return true;
    os_error_ = last_stream_error_code();
    return false;
  }

  bool chunk(const char* type, const uint8_t* data, size_t n) {
    uint8_t head[8];
    put_u32(head, uint32_t(n));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (n > 0) crc = crc32(crc, data, uInt(n));
    uint8_t tail[4];
    put_u32(tail, uint32_t(crc));
    return raw(head, 8) && raw(data, n) && raw(tail, 4);
  }

  int os_error() const { return os_error_; }

 private:
  std::FILE* file_;
  int os_error_ = 0;
};

// Cuts the zlib stream into IDAT chunks of kIdatSize bytes, the last one shorter.
class IdatSink {
 public:
  IdatSink(ChunkWriter& out, uint64_t image_bytes) : out_(out), image_bytes_(image_bytes) {}

  bool operator()(const uint8_t* data, size_t n) {
    while (n > 0) {
      const size_t take = std::min(n, kIdatSize - used_);
      std::memcpy(buf_ + used_, data, take);
      used_ += take;
      data += take;
      n -= take;
      if (used_ == kIdatSize && !flush()) return false;
    }
    return true;
  }

  bool finish() { return used_ == 0 || flush(); }

 private:
  bool flush() {
    if (first_ && used_ >= 2) narrow_header(buf_, image_bytes_);
    first_ = false;
    const bool ok = out_.chunk("IDAT", buf_, used_);
    used_ = 0;
    return ok;
  }

  ChunkWriter& out_;
  uint64_t image_bytes_;
  uint8_t buf_[kIdatSize];
  size_t used_ = 0;
  bool first_ = true;
};

struct MemorySink {
  std::vector<uint8_t>& bytes;
  bool operator()(const uint8_t* data, size_t n) {
    bytes.insert(bytes.end(), data, data + n);
    return true;
  }
};

// ---- bands ---------------------------------------------------------------------------

struct BandPlan {
  const RgbBuffer* image;
  size_t row_bytes;   // 3 * width
  unsigned bands;
  int window_bits;
};

struct BandResult {
  std::vector<uint8_t> bytes;  // compressed, for bands after the first
  uLong adler = 1;             // of this band's filtered data
  uint64_t length = 0;         // bytes of filtered data
  std::string zlib_error;      // set when zlib failed
  bool sink_failed = false;    // the sink refused data (a write failure)
};

uint32_t band_start(const BandPlan& plan, unsigned b) {
  return uint32_t(uint64_t(plan.image->height) * b / plan.bands);
}

const uint8_t* raw_row(const BandPlan& plan, uint32_t y) {
  return plan.image->pixels.data() + size_t(y) * plan.row_bytes;
}

// Feeds data to the stream and hands every produced byte to sink. Returns a zlib
// error code, Z_OK, or Z_ERRNO when the sink failed.
template <class Sink>
int pump(z_stream& s, const uint8_t* data, size_t n, int flush, uint8_t* stage, Sink& sink) {
  do {
    const uInt feed = uInt(std::min<size_t>(n, kMaxFeed));
    const int mode = feed == n ? flush : Z_NO_FLUSH;
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = feed;
    do {
      s.next_out = stage;
      s.avail_out = uInt(kStageSize);
      const int ret = deflate(&s, mode);
      if (ret == Z_STREAM_ERROR) return ret;
      const size_t produced = kStageSize - s.avail_out;
      if (produced > 0 && !sink(stage, produced)) return Z_ERRNO;
    } while (s.avail_out == 0);
    data += feed;
    n -= feed;
  } while (n > 0);
  return Z_OK;
}

// Filters and deflates the rows of band b. The first band carries the zlib header;
// later ones are raw deflate primed with the window of filtered data before them.
// Every band but the last ends on a byte boundary (sync flush); the last finishes,
// and with a single band that includes the stream's own checksum.
template <class Sink>
void run_band(const BandPlan& plan, unsigned b, Sink& sink, BandResult& result, const std::atomic<bool>& stop) {
  try {
    const uint32_t y0 = band_start(plan, b), y1 = band_start(plan, b + 1);
    const size_t n = plan.row_bytes;
    Deflater z;
    const int wbits = b == 0 ? plan.window_bits : -plan.window_bits;
    int ret = deflateInit2(&z.s, kLevel, Z_DEFLATED, wbits, kMemLevel, kStrategy);
    if (ret != Z_OK) {
      result.zlib_error = zlib_text(z.s, ret);
      return;
    }
    z.live = true;
    RowFilter filter(n, filter_mask(plan.image->width, plan.image->height));

    if (b > 0) {
      const uint64_t before = uint64_t(y0) * (n + 1);
      const size_t dict = size_t(std::min<uint64_t>(before, uint64_t(1) << plan.window_bits));
      const uint32_t rows = uint32_t(std::min<uint64_t>(y0, (dict + n) / (n + 1)));
      std::vector<uint8_t> tail(size_t(rows) * (n + 1));
      for (uint32_t k = 0; k < rows; ++k) {
        const uint32_t y = y0 - rows + k;
        const uint8_t* f = filter.filter(y ? raw_row(plan, y - 1) : nullptr, raw_row(plan, y));
        std::memcpy(tail.data() + size_t(k) * (n + 1), f, n + 1);
      }
      ret = deflateSetDictionary(&z.s, tail.data() + tail.size() - dict, uInt(dict));
      if (ret != Z_OK) {
        result.zlib_error = zlib_text(z.s, ret);
        return;
      }
    }

    const bool last = b + 1 == plan.bands;
    std::vector<uint8_t> stage(kStageSize);
    for (uint32_t y = y0; y < y1; ++y) {
      if (stop.load(std::memory_order_relaxed)) return;
      const uint8_t* f = filter.filter(y ? raw_row(plan, y - 1) : nullptr, raw_row(plan, y));
      if (b > 0) result.adler = adler32_z(result.adler, f, n + 1);
      const int flush = y + 1 < y1 ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
      ret = pump(z.s, f, n + 1, flush, stage.data(), sink);
      if (ret == Z_ERRNO) {
        result.sink_failed = true;
        return;
      }
      if (ret != Z_OK) {
        result.zlib_error = zlib_text(z.s, ret);
        return;
      }
    }
    if (b == 0) result.adler = z.s.adler;  // a zlib-wrapped stream sums its own input
    result.length = uint64_t(y1 - y0) * (n + 1);
  } catch (const std::bad_alloc&) {
    result.zlib_error = "insufficient memory";
  }
}

// Joins every started thread when it goes out of scope, whatever the way out.
struct ThreadGroup {
  std::vector<std::thread> threads;
  ~ThreadGroup() {
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }
};

}  // namespace

unsigned png_band_count(uint32_t width, uint32_t height, unsigned threads) {
  const uint64_t bytes = (uint64_t(width) * kBpp + 1) * height;
  uint64_t bands = std::min<uint64_t>(std::max(threads, 1u), bytes / kMinPngBandBytes);
  bands = std::min<uint64_t>(bands, height);
  return unsigned(std::max<uint64_t>(bands, 1));
}

Expected<void, ImageError> write_png_bands(const RgbBuffer& image, std::FILE* file, unsigned bands) {
  bands = std::clamp(bands, 1u, std::max(image.height, 1u));
  const size_t row_bytes = size_t(image.width) * kBpp;
  const uint64_t image_bytes = uint64_t(row_bytes + 1) * image.height;
  const BandPlan plan{&image, row_bytes, bands, window_bits(image_bytes)};

  ChunkWriter out(file);
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  uint8_t ihdr[13] = {};
  put_u32(ihdr, image.width);
  put_u32(ihdr + 4, image.height);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // colour type RGB; compression, filter method and interlace stay 0
  if (!out.raw(kSignature, sizeof kSignature) || !out.chunk("IHDR", ihdr, sizeof ihdr))
    return unexpected(io_error(out.os_error()));

  std::vector<BandResult> results(bands);
  std::atomic<bool> stop{false};
  IdatSink idat(out, image_bytes);
  {
    ThreadGroup group;
    group.threads.reserve(bands - 1);
    for (unsigned b = 1; b < bands; ++b) {
      auto work = [&plan, &results, &stop, b] {
        MemorySink sink{results[b].bytes};
        run_band(plan, b, sink, results[b], stop);
      };
      try {
        group.threads.emplace_back(work);
      } catch (const std::system_error&) {
        work();  // no thread to be had: the band runs here instead
      }
    }
    // The first band streams straight into the file while the others deflate.
    run_band(plan, 0, idat, results[0], stop);
    if (results[0].sink_failed || !results[0].zlib_error.empty()) stop.store(true);
  }

  for (const BandResult& r : results)
    if (!r.zlib_error.empty()) return unexpected(encode_error(ImageFormat::Png, r.zlib_error));
  if (results[0].sink_failed) return unexpected(io_error(out.os_error()));

  uLong adler = results[0].adler;
  for (unsigned b = 1; b < bands; ++b) {
    if (!idat(results[b].bytes.data(), results[b].bytes.size())) return unexpected(io_error(out.os_error()));
    std::vector<uint8_t>().swap(results[b].bytes);
    adler = adler32_combine(adler, results[b].adler, z_off_t(results[b].length));
  }
  if (bands > 1) {
    uint8_t trailer[4];
    put_u32(trailer, uint32_t(adler));
    if (!idat(trailer, 4)) return unexpected(io_error(out.os_error()));
  }
  if (!idat.finish() || !out.chunk("IEND", nullptr, 0)) return unexpected(io_error(out.os_error()));
  return {};
}

}  // namespace lumaret::codec_detail
