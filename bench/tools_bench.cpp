// The two tools end to end through the tool handler, next to our own work in
// each of their stages timed alone: split_scan on a 600 dpi A4 JPEG scan, and
// restore_photo on a 2000x1500 photo with the tiny test models (so the
// end-to-end figure is almost all ours; the model runs are left out of the
// stage figures).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "a4_scan.h"
#include "face/alignment.h"
#include "face/paste_back.h"
#include "geometry/warp_affine.h"
#include "image/codec.h"
#include "image/resize.h"
#include "lib/colorize.h"
#include "lib/face_repair.h"
#include "lib/upscale.h"
#include "main/tool_call_handler.h"
#include "split/crop_photo.h"
#include "split/find_photos.h"
#include "yunet/detect_faces.h"

namespace {

using namespace lumaret;
namespace fs = std::filesystem;

// Size of the generated photo; the blocky 4x image and the 2x reductions in BM_RestoreEncode are
// derived from it too.
constexpr uint32_t kPhotoWidth = 2000;
constexpr uint32_t kPhotoHeight = 1500;

// Removed with everything in it when the process exits.
struct TempFolder {
  // Stays empty when mkdtemp fails, which inputs() turns into a setup error.
  fs::path path;
  TempFolder() {
    // mkdtemp rewrites the trailing XXXXXX in place, so it is handed the string's own writable
    // buffer and the edited pattern becomes the path.
    std::string pattern = (fs::temp_directory_path() / "tools_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing while statics are being
    // destroyed.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

const fs::path& temp_folder() {
  // A function-local static, so the folder is made on first use and removed by its destructor at
  // exit.
  static const TempFolder folder;
  return folder.path;
}

// A photo-like picture: smooth shapes, a vignette and some grain.
RgbBuffer make_photo() {
  RgbBuffer img(kPhotoWidth, kPhotoHeight);
  // The fixed seed makes the grain, and so the photo and its JPEG, the same on every run.
  std::mt19937 gen(11);
  for (uint32_t y = 0; y < kPhotoHeight; ++y)
    for (uint32_t x = 0; x < kPhotoWidth; ++x) {
      const double u = double(x) / kPhotoWidth - 0.5, v = double(y) / kPhotoHeight - 0.5;
      // Falls from 1 at the centre to 0.6 at a corner, where u and v are 0.5 and their squares sum
      // to 0.5.
      const double shade = 1.0 - 0.8 * (u * u + v * v);
      // Grain runs from -5 to 5; the clamps below keep each channel in 0..255 before the cast.
      const int grain = int(gen() % 11) - 5;
      uint8_t* px = img.at(x, y);
      px[0] = uint8_t(std::clamp(shade * (140 + 60 * std::sin(x / 37.0 + y / 91.0)) + grain, 0.0, 255.0));
      px[1] = uint8_t(std::clamp(shade * (120 + 50 * std::cos(y / 53.0)) + grain, 0.0, 255.0));
      px[2] = uint8_t(std::clamp(shade * (100 + 40 * std::sin((x + y) / 71.0)) + grain, 0.0, 255.0));
    }
  return img;
}

// The files every benchmark reads, written once.
struct Inputs {
  std::string scan_path, photo_path, split_dir, model_dir;
  std::string error;  // set when the setup failed
};

// Copies models/sub/file to to/file, replacing any earlier copy; on failure it writes the message
// into error and returns false.
bool copy_model(const fs::path& models, const char* sub, const char* file, const fs::path& to, std::string& error) {
  std::error_code ec;
  fs::copy_file(models / sub / file, to / file, fs::copy_options::overwrite_existing, ec);
  if (ec) error = "cannot copy test model " + (models / sub / file).string() + ": " + ec.message();
  return !ec;
}

const Inputs& inputs() {
  // Runs once; each failure sets error and returns at once, so later paths may be set but their
  // files never written.
  static const Inputs in = [] {
    Inputs r;
    const fs::path& root = temp_folder();
    if (root.empty()) {
      r.error = "cannot create a temp folder";
      return r;
    }
    r.scan_path = (root / "scan.jpg").string();
    r.photo_path = (root / "photo.jpg").string();
    r.split_dir = (root / "split").string();
    r.model_dir = (root / "models").string();
    // Because of ||, the photo is not written when the scan could not be.
    if (!save_image(bench::make_a4_scan(4), r.scan_path) || !save_image(make_photo(), r.photo_path)) {
      r.error = "cannot write the input images";
      return r;
    }
    fs::create_directories(r.model_dir);
    const fs::path models = LUMARET_TEST_MODELS_DIR;
    // The chain stops at the first failed copy, whose message copy_model has already stored in
    // r.error.
    if (!copy_model(models, "faces-detector", "yunet_2023mar.onnx", r.model_dir, r.error) ||
        !copy_model(models, "faces-repairer", "gfpgan_v1.4_fp16.onnx", r.model_dir, r.error) ||
        !copy_model(models, "color-colorizer", "ddcolor_fp16.onnx", r.model_dir, r.error) ||
        !copy_model(models, "color-upscale", "realesrgan_x4plus.onnx", r.model_dir, r.error) ||
        !copy_model(models, "color-upscale", "realesr_general_x4v3.onnx", r.model_dir, r.error)) {
      return r;
    }
    // Set only after all five models are in place; the final 1 replaces any value already in the
    // environment.
    setenv("LUMARET_MODEL_DIR", r.model_dir.c_str(), 1);
    return r;
  }();
  return in;
}

bool ready(benchmark::State& state) {
  // The first call builds the inputs, so every benchmark pays for the setup before its timed loop,
  // and each one skips with the same setup message.
  if (inputs().error.empty()) return true;
  state.SkipWithError(inputs().error.c_str());
  return false;
}

// An empty buffer when the file cannot be decoded.
RgbBuffer decode_rgb(const std::string& path) {
  auto decoded = decode_image(path);
  return decoded ? convert_to_rgb(std::move(*decoded)) : RgbBuffer{};
}

const RgbBuffer& decoded_scan() {
  // Decoded once and shared by the split stage benchmarks.
  static const RgbBuffer scan = decode_rgb(inputs().scan_path);
  return scan;
}

const RgbBuffer& decoded_photo() {
  static const RgbBuffer photo = decode_rgb(inputs().photo_path);
  return photo;
}

void report_peak_rss(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = double(usage.ru_maxrss) / 1024.0;
}

// ---- split_scan ----

// Adds the time from its creation to `lap` into a phase total.
class PhaseClock {
 public:
  // Adds the time since the last lap, or since construction, to total_ms and restarts from now, so
  // back-to-back laps split an iteration without gaps: laps at 3 ms and 10 ms add 3 to the first
  // total and 7 to the second.
  void lap(double& total_ms) {
    const auto now = std::chrono::steady_clock::now();
    total_ms += std::chrono::duration<double, std::milli>(now - last_).count();
    last_ = now;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

void BM_SplitScanEndToEnd(benchmark::State& state) {
  if (!ready(state)) return;
  // One handler for every iteration, so only its first call pays for any setup it keeps.
  ToolCallHandler handler;
  for (auto _ : state) {
    JsonValue::Object args{{"path", inputs().scan_path}, {"output_dir", inputs().split_dir}};
    const ToolResult result = handler.call("split_scan", JsonValue(std::move(args)));
    // rfind with position 0 only matches at the start, so this skips unless the reply begins with
    // the four-photo text; any other count stops the benchmark.
    if (result.is_error || result.text.rfind("Split the scan into 4 photo(s):", 0) != 0) {
      state.SkipWithError(("split_scan: " + result.text).c_str());
      return;
    }
  }
  report_peak_rss(state);
}
BENCHMARK(BM_SplitScanEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(3);

// Arg 1: the converted image takes over the decoder's buffer; arg 0: it is
// copied, as the handler's call does today.
void BM_SplitDecode(benchmark::State& state) {
  if (!ready(state)) return;
  // Arg 1 moves the decoded image into the conversion; arg 0 converts it by reference and leaves
  // it whole.
  const bool take_over = state.range(0) != 0;
  for (auto _ : state) {
    auto decoded = decode_image(inputs().scan_path);
    if (!decoded) {
      state.SkipWithError("cannot decode the scan");
      return;
    }
    RgbBuffer rgb = take_over ? convert_to_rgb(std::move(*decoded)) : convert_to_rgb(*decoded);
    benchmark::DoNotOptimize(rgb.pixels.data());
  }
}
BENCHMARK(BM_SplitDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SplitDetect(benchmark::State& state) {
  if (!ready(state)) return;
  const RgbBuffer& scan = decoded_scan();
  size_t found = 0;
  for (auto _ : state) {
    auto rects = find_photos(scan);
    found = rects.size();
    benchmark::DoNotOptimize(rects.data());
  }
  state.counters["photos"] = double(found);
}
BENCHMARK(BM_SplitDetect)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SplitCrops(benchmark::State& state) {
  if (!ready(state)) return;
  const RgbBuffer& scan = decoded_scan();
  // The rectangles are found once so the loop times only the crops.
  const std::vector<PhotoRect> rects = find_photos(scan);
  for (auto _ : state) {
    for (const PhotoRect& rect : rects) {
      RgbBuffer crop = crop_photo(scan, rect);
      benchmark::DoNotOptimize(crop.pixels.data());
    }
  }
  state.counters["photos"] = double(rects.size());
}
BENCHMARK(BM_SplitCrops)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SplitEncode(benchmark::State& state) {
  if (!ready(state)) return;
  const RgbBuffer& scan = decoded_scan();
  std::vector<RgbBuffer> crops;
  double megapixels = 0;
  // Crops are made before the loop and their sizes summed in megapixels for the counter.
  for (const PhotoRect& rect : find_photos(scan)) {
    crops.push_back(crop_photo(scan, rect));
    megapixels += double(crops.back().pixel_count()) / 1e6;
  }
  const fs::path out = temp_folder() / "encoded";
  fs::create_directories(out);
  for (auto _ : state) {
    for (size_t i = 0; i < crops.size(); ++i) {
      // Names run from "crop 1.png"; each iteration overwrites the same files.
      if (!save_image(crops[i], (out / ("crop " + std::to_string(i + 1) + ".png")).string())) {
        state.SkipWithError("cannot write a crop");
        return;
      }
    }
  }
  state.counters["crop_MP"] = megapixels;
}
BENCHMARK(BM_SplitEncode)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole call against decoding the scan alone, the two timed in turn in each
// iteration so that a busy machine weighs on both alike.
void BM_SplitScanOverDecode(benchmark::State& state) {
  if (!ready(state)) return;
  ToolCallHandler handler;
  double decode_ms = 0, call_ms = 0;
  for (auto _ : state) {
    // Made at the start of each iteration, so the first lap measures the decode block.
    PhaseClock clock;
    {
      auto decoded = decode_image(inputs().scan_path);
      if (!decoded) {
        state.SkipWithError("cannot decode the scan");
        return;
      }
      RgbBuffer rgb = convert_to_rgb(std::move(*decoded));  // as the handler does
      benchmark::DoNotOptimize(rgb.pixels.data());
    }
    clock.lap(decode_ms);
    JsonValue::Object args{{"path", inputs().scan_path}, {"output_dir", inputs().split_dir}};
    const ToolResult result = handler.call("split_scan", JsonValue(std::move(args)));
    clock.lap(call_ms);
    if (result.is_error || result.text.rfind("Split the scan into 4 photo(s):", 0) != 0) {
      state.SkipWithError(("split_scan: " + result.text).c_str());
      return;
    }
  }
  // Per-iteration averages; the ratio is of the totals, so 30 ms of decoding against 90 ms of
  // calls gives 3.0.
  const double n = double(state.iterations());
  state.counters["decode_ms"] = decode_ms / n;
  state.counters["call_ms"] = call_ms / n;
  state.counters["call_over_decode"] = call_ms / decode_ms;
}
// Wall-clock time, since the handler's work may not all run on this thread's CPU clock.
BENCHMARK(BM_SplitScanOverDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- restore_photo ----

// One shared handler: its first call creates the engine, timed apart.
ToolCallHandler& restore_handler(double& first_call_ms) {
  static ToolCallHandler handler;
  // The lambda runs only on the first call of restore_handler; its result is ignored, and later
  // benchmarks get the same stored figure.
  static double first = [] {
    JsonValue::Object args{{"path", inputs().photo_path}, {"restore_faces", false}};
    const auto start = std::chrono::steady_clock::now();
    handler.call("restore_photo", JsonValue(std::move(args)));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }();
  first_call_ms = first;
  return handler;
}

// Args: upscale factor, fast upscaler (0/1). Faces and full colour always on.
void BM_RestoreEndToEnd(benchmark::State& state) {
  if (!ready(state)) return;
  double first_call_ms = 0;
  ToolCallHandler& handler = restore_handler(first_call_ms);
  // Every iteration writes the same file, replacing the last one.
  const std::string out = (temp_folder() / "restored.png").string();
  for (auto _ : state) {
    JsonValue::Object args{{"path", inputs().photo_path},
                           {"output_path", out},
                           {"restore_faces", true},
                           {"colorize", 1},
                           {"upscale", uint64_t(state.range(0))},
                           {"fast_upscale", state.range(1) != 0}};
    const ToolResult result = handler.call("restore_photo", JsonValue(std::move(args)));
    if (result.is_error) {
      state.SkipWithError(("restore_photo: " + result.text).c_str());
      return;
    }
  }
  state.counters["first_call_ms"] = first_call_ms;
  report_peak_rss(state);
}
// Each upscale factor, 4 and 2, runs with the full upscaler and with the fast one.
BENCHMARK(BM_RestoreEndToEnd)
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_RestoreDecode(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    auto decoded = decode_image(inputs().photo_path);
    RgbBuffer rgb = convert_to_rgb(*decoded);  // the copy the handler makes
    benchmark::DoNotOptimize(rgb.pixels.data());
  }
}
BENCHMARK(BM_RestoreDecode)->Unit(benchmark::kMillisecond);

// Detector outputs with one face of about 300 px on the photo; every other
// anchor scores zero.
DetectorOutputs one_face_outputs() {
  DetectorOutputs outputs;
  const size_t anchors[3] = {6400, 1600, 400};
  const size_t per[4] = {1, 1, 4, 10};
  for (size_t i = 0; i < kDetectorOutputNames.size(); ++i) {
    // i % 3 picks the anchor count and i / 3 the values per anchor, so output 11 gets 400 * 10 =
    // 4000 zeros.
    detector_output(outputs, i).assign(anchors[i % 3] * per[i / 3], 0.0f);
  }
  // Slots are laid out row by row, 20 to a row, so row 7, column 10 is slot 150.
  const size_t j = 7 * 20 + 10;  // stride 32, row 7, column 10
  outputs.cls_32[j] = 0.95f;
  outputs.obj_32[j] = 0.95f;
  const float box[4] = {0.5f, 0.5f, std::log(3.0f), std::log(3.0f)};
  // The box takes the four values at 4 * j, and the ten landmark values are written at 10 * j
  // below.
  std::copy(box, box + 4, outputs.bbox_32.begin() + 4 * j);
  // Eyes 130 px apart, as on a face of that size.
  const float kps[10] = {-0.15f, 0.05f, 1.15f, 0.05f, 0.5f, 0.6f, 0.0f, 1.15f, 1.0f, 1.15f};
  std::copy(kps, kps + 10, outputs.kps_32.begin() + 10 * j);
  return outputs;
}

void BM_FacesDetectOurs(benchmark::State& state) {
  if (!ready(state)) return;
  const RgbBuffer& photo = decoded_photo();
  // Built once; only the letterbox, the input tensor and the decoding are timed.
  const DetectorOutputs outputs = one_face_outputs();
  size_t faces = 0;
  for (auto _ : state) {
    const Letterbox box = compute_letterbox(photo.width, photo.height);
    std::vector<float> input = detector_input(photo, box);
    benchmark::DoNotOptimize(input.data());
    auto found = decode_detections(outputs, box.scale);
    faces = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["faces"] = double(faces);
}
BENCHMARK(BM_FacesDetectOurs)->Unit(benchmark::kMillisecond);

// Everything repair_faces does for one face apart from the model run, the
// copy of the photo it blends into included.
void BM_FacesRepairOurs(benchmark::State& state) {
  if (!ready(state)) return;
  const RgbBuffer& photo = decoded_photo();
  // Decoded with the letterbox of the 2000x1500 photo; exactly one face must come out, or the
  // benchmark skips.
  const std::vector<FaceRecord> faces = decode_detections(one_face_outputs(), compute_letterbox(2000, 1500).scale);
  if (faces.size() != 1) {
    state.SkipWithError("the planted face was not decoded");
    return;
  }
  const auto alignment = fit_alignment(faces[0].landmarks);
  if (!alignment) {
    state.SkipWithError("the planted face has no alignment");
    return;
  }
  // Stands in for the model output: the input tensor itself.
  const std::vector<float> model_output =
      repair_input(warp_affine(photo, *alignment, kFaceCropSide, kFaceCropSide));
  for (auto _ : state) {
    // A fresh copy each iteration, so pasted faces never pile up across iterations.
    RgbBuffer result = photo;
    // Fitted again inside the loop so its cost is timed; the same landmarks gave a value above, so
    // it is dereferenced unchecked.
    const auto m = fit_alignment(faces[0].landmarks);
    const RgbBuffer crop = warp_affine(photo, *m, kFaceCropSide, kFaceCropSide);
    std::vector<float> tensor = repair_input(crop);
    benchmark::DoNotOptimize(tensor.data());
    const RgbBuffer repaired = repaired_crop(model_output.data());
    paste_back(result, repaired, *m);
    benchmark::DoNotOptimize(result.pixels.data());
  }
  const PasteBox b = paste_box(*alignment, photo.width, photo.height);
  state.counters["face_w_px"] = faces[0].w;
  // The paste box bounds are inclusive, so x 100..399 by y 50..349 counts 300 * 300 = 90000
  // pixels.
  state.counters["pasted_px"] = b.empty() ? 0.0 : double(b.x_hi - b.x_lo + 1) * double(b.y_hi - b.y_lo + 1);
}
BENCHMARK(BM_FacesRepairOurs)->Unit(benchmark::kMillisecond);

void BM_ColorizeOurs(benchmark::State& state) {
  if (!ready(state)) return;
  const RgbBuffer& photo = decoded_photo();
  std::vector<float> chroma(kChromaValues);
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> ab(-40.0f, 40.0f);
  for (float& v : chroma) v = ab(gen);
  double input_ms = 0, apply_ms = 0;
  for (auto _ : state) {
    PhaseClock clock;
    std::vector<float> input = grey_planes(resize_image(photo, kColorSide, kColorSide, ResizeFilter::Triangle));
    benchmark::DoNotOptimize(input.data());
    clock.lap(input_ms);
    // Allocating the full-size output is counted in the apply phase.
    RgbBuffer out(photo.width, photo.height);
    apply_chroma(photo, chroma.data(), 1.0f, out);
    benchmark::DoNotOptimize(out.pixels.data());
    clock.lap(apply_ms);
  }
  const double n = double(state.iterations());
  state.counters["input_ms"] = input_ms / n;
  state.counters["apply_ms"] = apply_ms / n;
}
BENCHMARK(BM_ColorizeOurs)->Unit(benchmark::kMillisecond);

// Arg: scale. All tiles' inputs and accumulation with a stand-in output, the
// canvas and its resolution, and the reduction for 2x.
void BM_UpscaleOurs(benchmark::State& state) {
  if (!ready(state)) return;
  const RgbBuffer& photo = decoded_photo();
  const auto scale = uint32_t(state.range(0));
  std::vector<float> output(3 * 16 * kTileSide * kTileSide);
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (float& v : output) v = unit(gen);
  size_t tiles_done = 0;
  double canvas_ms = 0, tiles_ms = 0, resolve_ms = 0, reduce_ms = 0;
  for (auto _ : state) {
    PhaseClock clock;
    // Planning, canvas creation and the image allocation together make up canvas_ms.
    const std::vector<Tile> tiles = plan_tiles(photo.width, photo.height);
    auto canvas = make_canvas(photo.width, photo.height);
    if (!canvas) {
      state.SkipWithError(canvas.error().text().c_str());
      return;
    }
    RgbBuffer image(uint32_t(canvas->width), uint32_t(canvas->height));
    clock.lap(canvas_ms);
    // Rows are resolved as the band rolls, so part of the conversion lands in tiles_ms.
    for (size_t n = 0; n < tiles.size(); ++n) {
      std::vector<float> input = tile_input(photo, tiles[n]);
      benchmark::DoNotOptimize(input.data());
      accumulate_tile(*canvas, tiles[n], output.data(), 4 * tiles[n].h, 4 * tiles[n].w);
      // The band rolls only when the next tile starts a new row, moved to four times that row's y;
      // after the last tile, resolve_canvas finishes the rest instead.
      if (n + 1 < tiles.size() && tiles[n + 1].y != tiles[n].y) roll_canvas(*canvas, 4 * tiles[n + 1].y, image);
    }
    clock.lap(tiles_ms);
    resolve_canvas(*canvas, image);
    *canvas = Canvas{};
    clock.lap(resolve_ms);
    // Only the 2x case resizes, so at 4x reduce_ms holds little more than the lap itself.
    if (scale == 2) image = resize_image(image, 2 * photo.width, 2 * photo.height, ResizeFilter::CatmullRom);
    benchmark::DoNotOptimize(image.pixels.data());
    clock.lap(reduce_ms);
    tiles_done = tiles.size();
  }
  const double n = double(state.iterations());
  state.counters["tiles"] = double(tiles_done);
  state.counters["canvas_ms"] = canvas_ms / n;
  state.counters["tiles_ms"] = tiles_ms / n;
  state.counters["resolve_ms"] = resolve_ms / n;
  // Each phase total divided by the iteration count.
  state.counters["reduce_ms"] = reduce_ms / n;
}
BENCHMARK(BM_UpscaleOurs)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

// Args: scale of the written image; content: 0 blocky as the test
// upscalers leave it (nearest 4x, then the 2x reduction), 1 smooth as a real
// upscaler's output would be. PNG time depends strongly on which.
void BM_RestoreEncode(benchmark::State& state) {
  if (!ready(state)) return;
  const auto scale = uint32_t(state.range(0));
  const RgbBuffer& photo = decoded_photo();
  RgbBuffer image;
  if (state.range(1) == 0) {
    // Nearest-neighbour 4x: pixel (x, y) takes photo pixel (x / 4, y / 4), so each source pixel
    // fills a 4x4 block of the 8000x6000 image.
    RgbBuffer blocky(4 * kPhotoWidth, 4 * kPhotoHeight);
    for (uint32_t y = 0; y < blocky.height; ++y)
      for (uint32_t x = 0; x < blocky.width; ++x) std::copy_n(photo.at(x / 4, y / 4), 3, blocky.at(x, y));
    // At scale 4 the blocky image is written as is; any other scale reduces it to 2x with the same
    // filter as the upscale path.
    image = scale == 4 ? std::move(blocky)
                       : resize_image(blocky, 2 * kPhotoWidth, 2 * kPhotoHeight, ResizeFilter::CatmullRom);
  } else {
    // The smooth content resizes the photo straight to the requested scale.
    image = resize_image(photo, scale * kPhotoWidth, scale * kPhotoHeight, ResizeFilter::Triangle);
  }
  const std::string out = (temp_folder() / "encoded.png").string();
  for (auto _ : state) {
    if (!save_image(image, out)) {
      state.SkipWithError("cannot write the restored image");
      return;
    }
  }
  std::error_code ec;
  // The size is that of the last write, read once after the loop.
  state.counters["file_MiB"] = double(fs::file_size(out, ec)) / 1048576.0;
}
BENCHMARK(BM_RestoreEncode)
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
