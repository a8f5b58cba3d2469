#pragma once
// 4x upscaling in overlapping tiles of at most 256x256 source pixels, the
// outputs averaged where they overlap; 2x is the 4x result reduced.
#include <cstdint>
#include <optional>
#include <vector>

#include "image/rgb_buffer.h"
#include "lib/engine.h"
#include "lib/engine_error.h"

namespace lumaret {

// Told (done, total) in tiles before each tile and once after the last;
// answering false cancels the run.
struct ProgressFn {
  void* context = nullptr;
  bool (*fn)(void* context, uint64_t done, uint64_t total) = nullptr;
};

// nullopt is the cancelled result: neither an image nor an error.
using UpscaleOutcome = EngineResult<std::optional<RgbBuffer>>;

inline constexpr uint64_t kTileSide = 256;

struct Tile {
  uint64_t x, y;  // origin in source pixels
  uint64_t w, h;  // at most kTileSide each
};

// Tile origins along an axis of length n: 0, 208, 432, ... (224k - 16),
// ending at the first one whose tile reaches the end. Never empty.
std::vector<uint64_t> tile_origins(uint64_t n);
// All tiles of a width x height image, row-major.
std::vector<Tile> plan_tiles(uint64_t width, uint64_t height);

// Colour sums and weights of a band of the 4x grid: the grid rows from `top`
// down, as many as `weights` holds; zero until tiles add to them.
//
// The band rolls down the picture instead of covering all of it: a canvas of
// the whole grid takes 16 bytes per output pixel (about 3 GiB for a 12 MP
// photo at 4x), and on Linux such an allocation tends to succeed and then
// get the process killed by the OOM killer as its pages are touched, instead
// of failing cleanly. Tile rows run from the top, so the rows above the next
// tile row are final once a tile row is done.
struct Canvas {
  uint64_t width = 0, height = 0;  // of the whole 4x grid
  uint64_t top = 0;                // grid row of the band's first row
  std::vector<float> sums;         // R, G, B per band pixel
  std::vector<float> weights;      // tile outputs that reached each pixel
};

// Grid rows a band starts with: how far one tile row's 4x outputs reach.
inline constexpr uint64_t kBandRows = 4 * kTileSide;

// A zeroed band at the top of the 4 x width by 4 x height grid, or an error
// when the grid is too large to become an image.
EngineResult<Canvas> make_canvas(uint32_t width, uint32_t height);
// Model input of one tile: planes R, G, B of byte / 255.
std::vector<float> tile_input(const RgbBuffer& src, const Tile& tile);
// Adds a tile's output (planes R, G, B of out_h x out_w) at 4x its origin;
// whatever falls outside the grid or above the band is dropped, and the band
// grows when the output reaches below it.
void accumulate_tile(Canvas& canvas, const Tile& tile, const float* output, uint64_t out_h, uint64_t out_w);
// Writes the band's rows above grid row new_top, averaged, into the same rows
// of out (grid-sized), and moves the band down to start at new_top.
void roll_canvas(Canvas& canvas, uint64_t new_top, RgbBuffer& out);
// The band's rows averaged as bytes, into the same rows of out (grid-sized).
void resolve_canvas(const Canvas& canvas, RgbBuffer& out);

UpscaleOutcome upscale_image(Engine& engine, const RgbBuffer& src, bool quality, uint32_t scale, ProgressFn progress);

}  // namespace lumaret
