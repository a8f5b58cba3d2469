/*
 * Upscales in tiles. plan_tiles lays overlapping tiles over the source, tile_input turns each into
 * model input, the chosen upscaler runs it, and accumulate_tile adds its output at 4x its origin
 * into a Canvas band of colour sums and weights. When the next tile starts a new tile row,
 * roll_canvas averages the finished rows into the 4x image allocated up front and slides the band
 * down; resolve_canvas writes the rows left after the last tile. A 2x request resizes the finished
 * 4x image. Progress is reported before each tile, and cancelling gives an empty outcome rather
 * than an error.
 */
#include "lib/upscale.h"
#include "common/numeric.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "image/resize.h"
#include "lib/session.h"

namespace lumaret {
namespace {

// The scale at which tile outputs are placed: each tile lands at 4x its source origin.
constexpr uint64_t kFactor = 4;
// Weight floor of the final division, so that unreached pixels give 0.
constexpr float kMinWeight = 0.000001f;

// With no callback set the run always continues.
bool report(const ProgressFn& progress, uint64_t done, uint64_t total) {
  return progress.fn == nullptr || progress.fn(progress.context, done, total);
}

// True when the product fits in 64 bits; out then holds it.
bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

std::string dims_text(uint64_t w, uint64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

EngineError too_large(uint64_t width, uint64_t height) {
  return EngineError::plain("the upscaled image of " + dims_text(width, height) + " pixels is too large");
}

// Whether a width x height grid can be counted in floats and become an image
// (whose width and height are 32-bit).
bool grid_fits(uint64_t width, uint64_t height) {
  // For example a 16000x12000 grid (4x of 4000x3000) gives 192,000,000 pixels and 576,000,000
  // values, which fit.
  uint64_t pixels = 0, values = 0;
  return width <= std::numeric_limits<uint32_t>::max() && height <= std::numeric_limits<uint32_t>::max() &&
         checked_mul(width, height, pixels) && checked_mul(pixels, 3, values) &&
         values <= std::vector<float>().max_size();
}

// The 4x image, allocated before the first tile and before the canvas band:
// for a large picture it is the larger of the two, so a picture too large for
// memory fails here, before anything is touched or run.
EngineResult<RgbBuffer> make_image(uint64_t width, uint64_t height) {
  // Either allocation failure is reported as the same too-large error as a grid that fails the
  // size check.
  if (!grid_fits(width, height)) return unexpected(too_large(width, height));
  try {
    return RgbBuffer(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  } catch (const std::bad_alloc&) {
    return unexpected(too_large(width, height));
  } catch (const std::length_error&) {
    return unexpected(too_large(width, height));
  }
}

// The band's height in grid rows is the weight count over the width; a zero-width canvas has no
// rows.
uint64_t band_rows(const Canvas& canvas) { return canvas.width == 0 ? 0 : canvas.weights.size() / canvas.width; }

// Averaged bytes of `pixels` consecutive canvas pixels.
void resolve_pixels(const float* sum, const float* weight, size_t pixels, uint8_t* dst) {
  size_t i = 0;
#if defined(__SSE2__)
  // Four pixels (twelve channels) at a time, byte for byte as the loop below.
  const __m128 floor_weight = _mm_set1_ps(kMinWeight);
  // Four pixel weights are spread over twelve interleaved channels, giving divisors w0 w0 w0 w1 /
  // w1 w1 w2 w2 / w2 w3 w3 w3 to match R0 G0 B0 R1 / G1 B1 R2 G2 / B2 R3 G3 B3.
  for (; i + 4 <= pixels; i += 4) {
    const __m128 w = _mm_max_ps(_mm_loadu_ps(weight + i), floor_weight);
    const __m128 d0 = _mm_shuffle_ps(w, w, _MM_SHUFFLE(1, 0, 0, 0));
    const __m128 d1 = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 1, 1));
    const __m128 d2 = _mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 3, 2));
    const float* s = sum + 3 * i;
    const __m128i b0 = unit_to_bytes4(_mm_div_ps(_mm_loadu_ps(s), d0));
    const __m128i b1 = unit_to_bytes4(_mm_div_ps(_mm_loadu_ps(s + 4), d1));
    const __m128i b2 = unit_to_bytes4(_mm_div_ps(_mm_loadu_ps(s + 8), d2));
    // Saturating packs narrow 32-bit values to 16 and then 8 bits. b2 is packed twice, but only 12
    // bytes are copied, so the duplicate is dropped.
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(b0, b1), _mm_packs_epi32(b2, b2));
    alignas(16) uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), packed);
    std::memcpy(dst + 3 * i, bytes, 12);
  }
#endif
  // Finishes the last one to three pixels, or every pixel without SSE2. A pixel of weight 0 has
  // sums of 0, so it divides to 0.
  for (; i < pixels; ++i) {
    const float d = weight[i] < kMinWeight ? kMinWeight : weight[i];
    dst[3 * i] = unit_to_byte(sum[3 * i] / d);
    dst[3 * i + 1] = unit_to_byte(sum[3 * i + 1] / d);
    dst[3 * i + 2] = unit_to_byte(sum[3 * i + 2] / d);
  }
}

// The image and canvas are allocated before any model runs, so an oversized picture fails before
// any tile is run.
UpscaleOutcome upscale_tiles(Engine& engine, const RgbBuffer& src, bool quality, uint32_t scale,
                             ProgressFn progress) {
  const ModelKind kind = quality ? ModelKind::Upscaler : ModelKind::FastUpscaler;
  const std::vector<Tile> tiles = plan_tiles(src.width, src.height);
  auto image = make_image(kFactor * src.width, kFactor * src.height);
  if (!image) return unexpected(std::move(image).error());
  auto canvas = make_canvas(src.width, src.height);
  if (!canvas) return unexpected(std::move(canvas).error());

  const uint64_t total = tiles.size();
  for (uint64_t n = 0; n < total; ++n) {
    const Tile& tile = tiles[n];
    // A cancelled run returns an empty optional, not an error; the band and image are simply
    // dropped.
    if (!report(progress, n, total)) return UpscaleOutcome(std::optional<RgbBuffer>());

    std::vector<float> input = tile_input(src, tile);
    auto session = get_session(engine, kind);
    if (!session) return unexpected(std::move(session).error());
    // The input shape is N=1, C=3, then height before width.
    auto outputs = run_with_input(**session, {1, 3, int64_t(tile.h), int64_t(tile.w)}, std::move(input));
    if (!outputs) return unexpected(std::move(outputs).error());
    auto out = read_tensor(outputs->front().second);
    if (!out) return unexpected(std::move(out).error());

    // The shape is checked before dimensions 2 and 3 are read; negative sizes are refused as well.
    if (out->shape.size() < 4 || out->shape[2] < 0 || out->shape[3] < 0) {
      return unexpected(EngineError::plain("the upscaler output has " + std::to_string(out->shape.size()) +
                                           " dimensions, not the four of 1x3xHxW"));
    }
    const auto out_h = static_cast<uint64_t>(out->shape[2]);
    const auto out_w = static_cast<uint64_t>(out->shape[3]);
    uint64_t needed = 0;
    // For example a 1024x1024 output needs 3,145,728 values. An overflowing or larger need is
    // refused before accumulate_tile reads out->data.
    if (!checked_mul(out_h, out_w, needed) || !checked_mul(needed, 3, needed) || out->count < needed) {
      return unexpected(EngineError::plain("the upscaler output holds " + std::to_string(out->count) +
                                           " values, fewer than three planes of " + dims_text(out_w, out_h)));
    }
    accumulate_tile(*canvas, tile, out->data, out_h, out_w);
    // No later tile reaches above the next tile row's top.
    if (n + 1 < total && tiles[n + 1].y != tile.y) roll_canvas(*canvas, kFactor * tiles[n + 1].y, *image);
  }
  report(progress, total, total);  // the answer no longer matters

  // The rows left in the final band go to the image.
  resolve_canvas(*canvas, *image);
  *canvas = Canvas{};  // give the band back before the reduction allocates
  // Scale 4 returns the image as it stands; otherwise the 4x image is reduced to twice the source
  // size with Catmull-Rom.
  if (scale == 4) return UpscaleOutcome(std::move(*image));
  return UpscaleOutcome(resize_image(*image, 2 * src.width, 2 * src.height, ResizeFilter::CatmullRom));
}

}  // namespace

std::vector<uint64_t> tile_origins(uint64_t n) {
  // Origins step by 224 after 208. For n = 500: 0 (reaches 256), 208 (reaches 464), 432 (reaches
  // 688, past 500), so three origins. n = 256 or less gives only 0.
  std::vector<uint64_t> origins{0};
  for (uint64_t k = 1; origins.back() + kTileSide < n; ++k) origins.push_back(224 * k - 16);
  return origins;
}

std::vector<Tile> plan_tiles(uint64_t width, uint64_t height) {
  const std::vector<uint64_t> xs = tile_origins(width);
  const std::vector<uint64_t> ys = tile_origins(height);
  std::vector<Tile> tiles;
  tiles.reserve(xs.size() * ys.size());
  for (uint64_t y : ys) {
    for (uint64_t x : xs) {
      // Every origin is below the axis length, except 0 on an empty axis, so the subtraction
      // cannot wrap. The last tile is cut to fit, for example 500 - 432 = 68.
      tiles.push_back({x, y, std::min(width - x, kTileSide), std::min(height - y, kTileSide)});
    }
  }
  return tiles;
}

EngineResult<Canvas> make_canvas(uint32_t width, uint32_t height) {
  const uint64_t cw = kFactor * width, ch = kFactor * height;
  if (!grid_fits(cw, ch)) return unexpected(too_large(cw, ch));
  // For example a 4000-pixel-wide source gives 16000 columns by 1024 rows: 16,384,000 weights and
  // three times as many sums.
  const uint64_t band = std::min(ch, kBandRows) * cw;  // no overflow: at most the grid
  try {
    Canvas canvas;
    canvas.width = cw;
    canvas.height = ch;
    canvas.sums.assign(3 * band, 0.0f);
    canvas.weights.assign(band, 0.0f);
    return canvas;
  } catch (const std::bad_alloc&) {
    return unexpected(too_large(cw, ch));
  } catch (const std::length_error&) {
    return unexpected(too_large(cw, ch));
  }
}

std::vector<float> tile_input(const RgbBuffer& src, const Tile& tile) {
  // At most 256 x 256 = 65536 pixels per plane.
  const uint64_t plane = tile.w * tile.h;
  std::vector<float> input(3 * plane);
  // An empty tile yields an empty input without touching the source.
  if (plane == 0) return input;
  float* r = input.data();
  float* g = r + plane;
  float* b = g + plane;
  for (uint64_t ty = 0; ty < tile.h; ++ty) {
    // The source is interleaved RGB, and this points at the tile's left edge in source row tile.y
    // + ty; the output is planar.
    const uint8_t* s = src.pixels.data() + ((tile.y + ty) * src.width + tile.x) * 3;
    const uint64_t row = ty * tile.w;
    for (uint64_t tx = 0; tx < tile.w; ++tx) {
      r[row + tx] = static_cast<float>(s[3 * tx]) / 255.0f;
      g[row + tx] = static_cast<float>(s[3 * tx + 1]) / 255.0f;
      b[row + tx] = static_cast<float>(s[3 * tx + 2]) / 255.0f;
    }
  }
  return input;
}

void accumulate_tile(Canvas& canvas, const Tile& tile, const float* output, uint64_t out_h, uint64_t out_w) {
  // Placed at 4x the origin whatever the output's size; the size only
  // decides how far it reaches.
  const uint64_t x0 = kFactor * tile.x, y0 = kFactor * tile.y;
  // An origin outside the grid drops the whole output.
  if (x0 >= canvas.width || y0 >= canvas.height) return;
  // Rows below the grid are clipped, and rows above the band's top were already written to the
  // image, so they are skipped.
  const uint64_t end = y0 + std::min(out_h, canvas.height - y0);
  const uint64_t first_row = std::max(y0, canvas.top);
  if (end <= first_row) return;
  // An output taller than 4x its tile can reach below the band.
  if (end - canvas.top > band_rows(canvas)) {
    canvas.sums.resize(3 * (end - canvas.top) * canvas.width, 0.0f);
    canvas.weights.resize((end - canvas.top) * canvas.width, 0.0f);
  }
  // Columns past the grid are clipped, but out_w still strides the output's rows.
  const uint64_t cols = std::min(out_w, canvas.width - x0);
  const uint64_t plane = out_h * out_w;
  for (uint64_t y = first_row; y < end; ++y) {
    // Row y - y0 of the R plane; G and B are one and two planes further on.
    const float* r = output + (y - y0) * out_w;
    const float* g = r + plane;
    const float* b = g + plane;
    const uint64_t first = (y - canvas.top) * canvas.width + x0;
    float* sum = canvas.sums.data() + 3 * first;
    float* weight = canvas.weights.data() + first;
    for (uint64_t ox = 0; ox < cols; ++ox) {
      sum[3 * ox] += r[ox];
      sum[3 * ox + 1] += g[ox];
      sum[3 * ox + 2] += b[ox];
      // Every output pixel weighs 1, so overlapping tiles are averaged equally.
      weight[ox] += 1.0f;
    }
  }
}

void roll_canvas(Canvas& canvas, uint64_t new_top, RgbBuffer& out) {
  // The band only moves down.
  if (new_top <= canvas.top) return;
  const uint64_t width = canvas.width;
  const uint64_t rows = band_rows(canvas);
  // step is how many grid rows are finished, clipped to the grid; done is how many of them the
  // band actually holds.
  const uint64_t step = std::min(new_top, canvas.height) - std::min(canvas.top, canvas.height);
  const uint64_t done = std::min(step, rows);
  if (step > 0) {
    uint8_t* dst = out.pixels.data() + 3 * canvas.top * width;
    resolve_pixels(canvas.sums.data(), canvas.weights.data(), done * width, dst);
    // Rows between the band and new_top were never reached.
    std::fill(dst + 3 * done * width, dst + 3 * step * width, uint8_t{0});
  }

  // The rows from new_top down move to the band's start; the rest start over.
  const uint64_t kept = rows - done;
  // The rows still in use move to the band's start, and the freed rows at its end are zeroed for
  // the next tile row.
  std::copy(canvas.sums.begin() + 3 * done * width, canvas.sums.end(), canvas.sums.begin());
  std::copy(canvas.weights.begin() + done * width, canvas.weights.end(), canvas.weights.begin());
  std::fill(canvas.sums.begin() + 3 * kept * width, canvas.sums.end(), 0.0f);
  std::fill(canvas.weights.begin() + kept * width, canvas.weights.end(), 0.0f);
  canvas.top = new_top;
}

void resolve_canvas(const Canvas& canvas, RgbBuffer& out) {
  // A band that starts below the grid has nothing left to write.
  if (canvas.top >= canvas.height) return;
  // The band can run past the grid's bottom, so only the rows inside the grid are written.
  const uint64_t rows = std::min(band_rows(canvas), canvas.height - canvas.top);
  resolve_pixels(canvas.sums.data(), canvas.weights.data(), rows * canvas.width,
                 out.pixels.data() + 3 * canvas.top * canvas.width);
}

UpscaleOutcome upscale_image(Engine& engine, const RgbBuffer& src, bool quality, uint32_t scale, ProgressFn progress) {
  // The scale is checked before anything is allocated.
  if (scale != 2 && scale != 4) return unexpected(EngineError::plain("scale must be 2 or 4"));
  try {
    return upscale_tiles(engine, src, quality, scale, progress);
  } catch (const std::bad_alloc&) {
    return unexpected(EngineError::plain("not enough memory to upscale an image of " +
                                         dims_text(src.width, src.height) + " pixels"));
  }
}

}  // namespace lumaret
