// Tiled upscaling against generated upscalers (see models/gen_color_models.py):
// color-upscale holds an identity-like quality model (nearest 4x) and an
// inverting fast one (1 - nearest 4x); color-overlap's output depends on the
// tile's size, so overlapping tiles disagree and their average is visible.
#include "lib/upscale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "image/resize.h"
#include "image/codec.h"
#include "support/test_support.h"

namespace lumaret {
namespace {

using testing::noise_image;
using testing::test_models_dir;

using Call = std::pair<uint64_t, uint64_t>;

// Records every progress call; answers false at done == cancel_at.
struct Recorder {
  std::vector<Call> calls;
  uint64_t cancel_at = std::numeric_limits<uint64_t>::max();

  static bool on_progress(void* self, uint64_t done, uint64_t total) {
    auto* r = static_cast<Recorder*>(self);
    r->calls.emplace_back(done, total);
    return done != r->cancel_at;
  }
  ProgressFn fn() { return {this, &Recorder::on_progress}; }
};

std::string models(const char* folder) { return test_models_dir() + "/" + folder; }

bool session_open(const Engine& engine, ModelKind kind) { return engine.sessions[size_t(kind)].has_value(); }

uint8_t to_byte(float c) {
  if (std::isnan(c)) return 0;
  return static_cast<uint8_t>(std::round(std::clamp(c, 0.0f, 1.0f) * 255.0f));
}

// Independent reference of the canvas: for each 4x pixel, gathers the values
// of every tile output that reaches it, in tile order, and averages them.
// A tile's output has rows.num / rows.den rows per tile row (columns alike).
struct RefTile {
  uint64_t x, y, w, h;
};
struct Ratio {
  uint64_t num, den;
};
using RefModel = std::function<float(const RefTile&, uint64_t ox, uint64_t oy, int c)>;

RgbBuffer reference_grid(const std::vector<RefTile>& tiles, uint32_t w, uint32_t h, Ratio rows, Ratio cols,
                         const RefModel& model) {
  RgbBuffer out(4 * w, 4 * h);
  for (uint64_t y = 0; y < 4ull * h; ++y) {
    for (uint64_t x = 0; x < 4ull * w; ++x) {
      float sum[3] = {0, 0, 0};
      float weight = 0;
      for (const RefTile& t : tiles) {
        if (x < 4 * t.x || y < 4 * t.y) continue;
        const uint64_t ox = x - 4 * t.x, oy = y - 4 * t.y;
        if (ox >= t.w * cols.num / cols.den || oy >= t.h * rows.num / rows.den) continue;
        for (int c = 0; c < 3; ++c) sum[c] += model(t, ox, oy, c);
        weight += 1;
      }
      const float d = std::max(weight, 0.000001f);
      for (int c = 0; c < 3; ++c) out.at(uint32_t(x), uint32_t(y))[c] = to_byte(sum[c] / d);
    }
  }
  return out;
}

RgbBuffer reference_4x(const std::vector<RefTile>& tiles, uint32_t w, uint32_t h, uint64_t out_factor_num,
                       uint64_t out_factor_den, const RefModel& model) {
  const Ratio factor{out_factor_num, out_factor_den};
  return reference_grid(tiles, w, h, factor, factor, model);
}

float channel(const RgbBuffer& src, uint64_t x, uint64_t y, int c) {
  return static_cast<float>(src.at(uint32_t(x), uint32_t(y))[c]) / 255.0f;
}

void expect_same_image(const RgbBuffer& got, const RgbBuffer& want) {
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  for (size_t i = 0; i < want.pixels.size(); ++i) {
    const size_t px = i / 3;
    ASSERT_EQ(int(got.pixels[i]), int(want.pixels[i]))
        << "pixel (" << px % want.width << ", " << px / want.width << ") channel " << i % 3;
  }
}

TEST(TilePlan, ColumnsAndRowsByLength) {
  struct Case {
    uint64_t n;
    std::vector<uint64_t> origins, sizes;
  };
  const Case cases[] = {
      {256, {0}, {256}},
      {257, {0, 208}, {256, 49}},
      {464, {0, 208}, {256, 256}},
      {465, {0, 208, 432}, {256, 256, 33}},
      {1000, {0, 208, 432, 656, 880}, {256, 256, 256, 256, 120}},
      {8, {0}, {8}},
      {0, {0}, {0}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.n);
    EXPECT_EQ(tile_origins(tc.n), tc.origins);
    const auto columns = plan_tiles(tc.n, 1);
    const auto rows = plan_tiles(1, tc.n);
    ASSERT_EQ(columns.size(), tc.origins.size());
    ASSERT_EQ(rows.size(), tc.origins.size());
    for (size_t i = 0; i < tc.origins.size(); ++i) {
      EXPECT_EQ(columns[i].x, tc.origins[i]);
      EXPECT_EQ(columns[i].w, tc.sizes[i]);
      EXPECT_EQ(rows[i].y, tc.origins[i]);
      EXPECT_EQ(rows[i].h, tc.sizes[i]);
    }
  }
}

TEST(TilePlan, RowMajorOrder) {
  const auto tiles = plan_tiles(300, 300);
  ASSERT_EQ(tiles.size(), 4u);
  const uint64_t want[4][4] = {{0, 0, 256, 256}, {208, 0, 92, 256}, {0, 208, 256, 92}, {208, 208, 92, 92}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tiles[i].x, want[i][0]);
    EXPECT_EQ(tiles[i].y, want[i][1]);
    EXPECT_EQ(tiles[i].w, want[i][2]);
    EXPECT_EQ(tiles[i].h, want[i][3]);
  }
}

TEST(Upscale, OverlappingTilesAreAveragedWithEqualWeight) {
  // 300x300: four tiles; the band 208..255 of each axis is shared by two
  // tiles, and the square where both bands meet by all four.
  const RgbBuffer src = noise_image(300, 300, 11);
  Engine engine(models("color-overlap"), Backend::Cpu);
  Recorder progress;
  auto out = upscale_image(engine, src, false, 4, progress.fn());
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(progress.calls, (std::vector<Call>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));

  const std::vector<RefTile> tiles = {{0, 0, 256, 256}, {208, 0, 92, 256}, {0, 208, 256, 92}, {208, 208, 92, 92}};
  const RgbBuffer want = reference_4x(tiles, 300, 300, 4, 1, [&](const RefTile& t, uint64_t ox, uint64_t oy, int c) {
    const float term = static_cast<float>(t.w) / 2048.0f + static_cast<float>(t.h) / 4096.0f;
    return channel(src, t.x + ox / 4, t.y + oy / 4, c) * 0.5f + term;
  });
  expect_same_image(**out, want);

  // By hand, on a black image: the tile terms are 0.1875 (256x256),
  // 0.107421875 (92x256), 0.1474609375 (256x92) and 0.0673828125 (92x92).
  RgbBuffer black(300, 300);
  Engine engine2(models("color-overlap"), Backend::Cpu);
  auto flat = upscale_image(engine2, black, false, 4, {});
  ASSERT_TRUE(flat && flat->has_value());
  EXPECT_EQ((*flat)->at(4 * 230, 4 * 230)[0], 32);  // four tiles: 0.12744 * 255 = 32.50
  EXPECT_EQ((*flat)->at(4 * 230, 4 * 100)[0], 38);  // two tiles: 0.14746 * 255 = 37.60
  EXPECT_EQ((*flat)->at(4 * 100, 4 * 100)[0], 48);  // one tile: 0.1875 * 255 = 47.81
}

TEST(Upscale, TallImageMatchesTheWholeCanvasAverage) {
  // 30x700: one tile column, tile rows at 0, 208, 432 and 656 (the last 44
  // high). The ramp models add the output row / 4096, so where tile rows
  // overlap their outputs disagree and the average shows; the tall one
  // reaches twice as far down as a 4x output, the half one half as far.
  const RgbBuffer src = noise_image(30, 700, 13);
  const std::vector<RefTile> tiles = {{0, 0, 30, 256}, {0, 208, 30, 256}, {0, 432, 30, 256}, {0, 656, 30, 44}};
  struct Case {
    const char* folder;
    uint64_t rows_per_row, cols_per_col;
    bool ramp;
  };
  for (const Case& tc : {Case{"color-ramp", 4, 4, true}, Case{"color-tall", 8, 4, true},
                         Case{"color-half", 2, 2, false}}) {
    SCOPED_TRACE(tc.folder);
    Engine engine(models(tc.folder), Backend::Cpu);
    Recorder progress;
    auto out = upscale_image(engine, src, false, 4, progress.fn());
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ(progress.calls, (std::vector<Call>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
    const RgbBuffer want = reference_grid(
        tiles, 30, 700, {tc.rows_per_row, 1}, {tc.cols_per_col, 1},
        [&](const RefTile& t, uint64_t ox, uint64_t oy, int c) {
          const float v = channel(src, t.x + ox / tc.cols_per_col, t.y + oy / tc.rows_per_row, c);
          return tc.ramp ? v * 0.5f + static_cast<float>(oy) / 4096.0f : v;
        });
    expect_same_image(**out, want);
  }
}

TEST(Upscale, ProbeSizedImageWithEachModel) {
  const RgbBuffer src = noise_image(8, 8, 3);
  for (bool quality : {true, false}) {
    SCOPED_TRACE(quality ? "quality" : "fast");
    Engine engine(models("color-upscale"), Backend::Cpu);
    Recorder progress;
    auto out = upscale_image(engine, src, quality, 4, progress.fn());
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ(progress.calls, (std::vector<Call>{{0, 1}, {1, 1}}));
    EXPECT_EQ(session_open(engine, ModelKind::Upscaler), quality);
    EXPECT_EQ(session_open(engine, ModelKind::FastUpscaler), !quality);
    const RgbBuffer& img = **out;
    ASSERT_EQ(img.width, 32u);
    ASSERT_EQ(img.height, 32u);
    for (uint32_t y = 0; y < 32; ++y) {
      for (uint32_t x = 0; x < 32; ++x) {
        for (int c = 0; c < 3; ++c) {
          const int v = src.at(x / 4, y / 4)[c];
          ASSERT_EQ(img.at(x, y)[c], quality ? v : 255 - v) << x << ", " << y;
        }
      }
    }
  }
}

TEST(Upscale, SmallerOutputLeavesUnreachedPixelsBlack) {
  // A 2x model: each tile still lands at 4x its origin but covers only half
  // of its area, so gaps stay black.
  RgbBuffer src = noise_image(300, 8, 5);
  for (auto& b : src.pixels) b |= 0x10;  // nothing black in the source
  Engine engine(models("color-half"), Backend::Cpu);
  auto out = upscale_image(engine, src, false, 4, {});
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->has_value());
  const std::vector<RefTile> tiles = {{0, 0, 256, 8}, {208, 0, 92, 8}};
  const RgbBuffer want = reference_4x(tiles, 300, 8, 2, 1, [&](const RefTile& t, uint64_t ox, uint64_t oy, int c) {
    return channel(src, t.x + ox / 2, t.y + oy / 2, c);
  });
  expect_same_image(**out, want);
  EXPECT_EQ((*out)->at(600, 5)[0], 0);   // between the two outputs
  EXPECT_EQ((*out)->at(20, 20)[0], 0);   // below the first output
}

TEST(Upscale, ScaleTwoReducesTheFourTimesImage) {
  const RgbBuffer src = noise_image(300, 200, 9);
  Engine engine(models("color-upscale"), Backend::Cpu);
  auto out4 = upscale_image(engine, src, true, 4, {});
  auto out2 = upscale_image(engine, src, true, 2, {});
  ASSERT_TRUE(out4 && out4->has_value());
  ASSERT_TRUE(out2) << out2.error().text();
  ASSERT_TRUE(out2->has_value());
  EXPECT_EQ((*out2)->width, 600u);
  EXPECT_EQ((*out2)->height, 400u);
  expect_same_image(**out2, resize_image(**out4, 600, 400, ResizeFilter::CatmullRom));
}

TEST(Upscale, RejectsScalesOtherThanTwoAndFour) {
  const RgbBuffer src = noise_image(8, 8, 1);
  for (uint32_t scale : {3u, 0u, 1u, 8u}) {
    Engine engine(models("color-upscale"), Backend::Cpu);
    Recorder progress;
    auto out = upscale_image(engine, src, false, scale, progress.fn());
    ASSERT_FALSE(out) << scale;
    EXPECT_EQ(out.error().text(), "scale must be 2 or 4");
    EXPECT_TRUE(progress.calls.empty());
    EXPECT_FALSE(session_open(engine, ModelKind::FastUpscaler));
  }
}

TEST(Upscale, CancellingStopsBeforeTheTile) {
  const RgbBuffer src = noise_image(300, 300, 2);
  for (uint64_t at : {0u, 2u}) {
    SCOPED_TRACE(at);
    Engine engine(models("color-upscale"), Backend::Cpu);
    Recorder progress;
    progress.cancel_at = at;
    auto out = upscale_image(engine, src, false, 4, progress.fn());
    ASSERT_TRUE(out) << "cancelling is not an error: " << out.error().text();
    EXPECT_FALSE(out->has_value());
    std::vector<Call> want;
    for (uint64_t n = 0; n <= at; ++n) want.emplace_back(n, 4);
    EXPECT_EQ(progress.calls, want);
    EXPECT_EQ(session_open(engine, ModelKind::FastUpscaler), at > 0);
  }
}

TEST(Upscale, UnusableModelOutputsAreErrors) {
  const RgbBuffer src = noise_image(8, 8, 4);
  for (const char* folder : {"color-flat", "color-thin"}) {
    SCOPED_TRACE(folder);
    Engine engine(models(folder), Backend::Cpu);
    Recorder progress;
    auto out = upscale_image(engine, src, false, 4, progress.fn());
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().text().find("upscaler output"), std::string::npos) << out.error().text();
    EXPECT_EQ(progress.calls, (std::vector<Call>{{0, 1}}));
  }

  testing::TempDir empty;
  Engine missing(empty.str(), Backend::Cpu);
  Recorder progress;
  auto out = upscale_image(missing, noise_image(300, 10, 1), true, 4, progress.fn());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text().rfind("loading ", 0), 0u) << out.error().text();
  EXPECT_EQ(progress.calls, (std::vector<Call>{{0, 2}}));
}

TEST(Upscale, EmptyImageRunsOneEmptyTile) {
  Engine engine(models("color-upscale"), Backend::Cpu);
  Recorder progress;
  auto out = upscale_image(engine, RgbBuffer(0, 5), true, 4, progress.fn());
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.front(), Call(0, 1));
  if (!out) GTEST_SKIP() << "the runtime refuses the empty tile: " << out.error().text();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->width, 0u);
  EXPECT_EQ((*out)->height, 20u);
  EXPECT_EQ(progress.calls, (std::vector<Call>{{0, 1}, {1, 1}}));
}

TEST(Upscale, CanvasTooLargeIsAnError) {
  // A 4x width past 32 bits cannot become an image; nothing is allocated.
  EXPECT_FALSE(make_canvas(0x40000000u, 1));
  auto huge = make_canvas(0xFFFFFFFu, 0xFFFFFFFu);  // ~1 EiB of sums
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().text().find("too large"), std::string::npos);
  // Representable, but even a band of it (61 GiB) exceeds memory: the
  // failed allocation comes back as the same error, not as an exception.
  if (testing::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer aborts on a failed allocation";
  EXPECT_FALSE(make_canvas(1000000, 1000000));
}

TEST(Upscale, ImageTooLargeForMemoryIsAnError) {
  // Only the size is read before the 4x image (480 GB here) is allocated,
  // so the source needs no pixels.
  if (testing::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer aborts on a failed allocation";
  RgbBuffer src;
  src.width = 100000;
  src.height = 100000;
  Engine engine(models("color-upscale"), Backend::Cpu);
  Recorder progress;
  auto out = upscale_image(engine, src, false, 4, progress.fn());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "the upscaled image of 400000x400000 pixels is too large");
  EXPECT_TRUE(progress.calls.empty());
  EXPECT_FALSE(session_open(engine, ModelKind::FastUpscaler));
}

TEST(Upscale, FinalConversionMatchesRoundedMean) {
  // Every value the division can produce near a rounding boundary, plus
  // out-of-range values and NaN, for each weight a tile plan can give.
  std::vector<float> values;
  for (int k = 0; k <= 255; ++k) {
    float half = (k + 0.5f) / 255.0f;
    for (int step = 0; step < 8; ++step) {
      values.push_back(half);
      values.push_back(k / 255.0f);
      half = std::nextafter(half, 0.0f);
    }
    half = (k + 0.5f) / 255.0f;
    for (int step = 0; step < 8; ++step) values.push_back(half = std::nextafter(half, 2.0f));
  }
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> any(-0.2f, 1.2f);
  for (int i = 0; i < 20000; ++i) values.push_back(any(gen));
  for (float v : {-0.0f, 1.0f, -1e30f, 1e30f, std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    values.push_back(v);
  }

  const float weights[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
  const size_t pixels = values.size();
  Canvas canvas;
  canvas.width = pixels;
  canvas.height = std::size(weights);
  canvas.sums.resize(3 * pixels * canvas.height);
  canvas.weights.resize(pixels * canvas.height);
  for (size_t row = 0; row < canvas.height; ++row) {
    for (size_t i = 0; i < pixels; ++i) {
      const size_t p = row * pixels + i;
      canvas.weights[p] = weights[row];
      // Sums such that sum / weight lands on the value (or near it).
      for (int c = 0; c < 3; ++c) canvas.sums[3 * p + c] = values[(i + c * 97) % pixels] * std::max(weights[row], 1.0f);
    }
  }
  RgbBuffer out(uint32_t(canvas.width), uint32_t(canvas.height));
  resolve_canvas(canvas, out);
  for (size_t p = 0; p < canvas.weights.size(); ++p) {
    const float d = std::max(canvas.weights[p], 0.000001f);
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(int(out.pixels[3 * p + c]), int(to_byte(canvas.sums[3 * p + c] / d)))
          << "sum " << canvas.sums[3 * p + c] << " weight " << canvas.weights[p];
    }
  }
}

// --- the real fast upscaler, when the shared folder has it ---

// A photo through the project's own codec; empty when it cannot be read.
RgbBuffer read_photo(const std::filesystem::path& path) {
  auto decoded = decode_image(path.string());
  return decoded ? convert_to_rgb(std::move(*decoded)) : RgbBuffer{};
}

TEST(UpscaleRealModel, ResultResemblesThePhoto) {
  const auto model = testing::shared_dir() / "models" / "realesr-animevideov3-x4.onnx";
  const auto photo = testing::shared_dir() / "photos" / "astronaut.png";
  if (!std::filesystem::exists(model) || !std::filesystem::exists(photo)) {
    GTEST_SKIP() << "needs " << model << " and " << photo;
  }
  testing::TempDir dir;
  std::filesystem::copy_file(model, dir.path() / "realesr_general_x4v3.onnx");
  const RgbBuffer full = read_photo(photo);
  ASSERT_GE(full.width, 300u);
  ASSERT_GE(full.height, 280u);
  // A 300x280 crop keeps the run short and still has overlapping tiles.
  RgbBuffer src(300, 280);
  for (uint32_t y = 0; y < src.height; ++y) {
    std::memcpy(src.at(0, y), full.at(100, y + 50), size_t(src.width) * 3);
  }

  Engine engine(dir.str(), Backend::Cpu);
  auto out = upscale_image(engine, src, false, 4, {});
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->has_value());
  const RgbBuffer& big = **out;
  ASSERT_EQ(big.width, 1200u);
  ASSERT_EQ(big.height, 1120u);

  // Each 4x4 block averaged back should stay close to its source pixel.
  double total_error = 0;
  for (uint32_t y = 0; y < src.height; ++y) {
    for (uint32_t x = 0; x < src.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        int sum = 0;
        for (uint32_t dy = 0; dy < 4; ++dy)
          for (uint32_t dx = 0; dx < 4; ++dx) sum += big.at(4 * x + dx, 4 * y + dy)[c];
        total_error += std::abs(sum / 16.0 - src.at(x, y)[c]);
      }
    }
  }
  const double mean_error = total_error / (3.0 * src.pixel_count());
  EXPECT_LT(mean_error, 8.0) << "mean absolute difference of the 4x reduction, in byte levels";
}

}  // namespace
}  // namespace lumaret
