// restore_photo at 4x with the real fast upscaler, end to end through the
// tool handler and written as PNG, next to the same model run alone on the
// same tiles (its load included, as the handler's fresh engine loads it too),
// and the PNG writing of the result alone. All three are timed in each
// iteration so the ratios compare runs made side by side; each figure is the
// best of the iterations, as the machine is shared and load comes in bursts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <filesystem>
#include <string>
#include <vector>

#include "image/codec.h"
#include "image/resize.h"
#include "lib/session.h"
#include "lib/upscale.h"
#include "main/tool_call_handler.h"

namespace {

using namespace lumaret;
namespace fs = std::filesystem;

// A few seconds per run: 3x2 tiles of the fast upscaler.
constexpr uint32_t kPhotoWidth = 600;
constexpr uint32_t kPhotoHeight = 450;
constexpr const char* kModelFile = "realesr_general_x4v3.onnx";

// Removed with everything in it when the benchmark ends.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "restore_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

RgbBuffer decode_rgb(const std::string& path) {
  auto decoded = decode_image(path);
  return decoded ? convert_to_rgb(std::move(*decoded)) : RgbBuffer{};
}

// Loads the model into a fresh engine and runs it on every tile's tensor.
bool run_model_alone(const std::string& model_dir, const std::vector<std::vector<float>>& inputs,
                     const std::vector<Tile>& tiles, std::string& error) {
  Engine engine(model_dir, Backend::Cpu);
  for (size_t i = 0; i < tiles.size(); ++i) {
    auto session = get_session(engine, ModelKind::FastUpscaler);
    if (!session) {
      error = session.error().text();
      return false;
    }
    auto outputs = run_with_input(**session, {1, 3, int64_t(tiles[i].h), int64_t(tiles[i].w)}, inputs[i]);
    if (!outputs) {
      error = outputs.error().text();
      return false;
    }
    auto out = read_tensor(outputs->front().second);
    if (!out) {
      error = out.error().text();
      return false;
    }
    benchmark::DoNotOptimize(out->data);
  }
  return true;
}

void BM_RestorePhotoFastUpscale4x(benchmark::State& state) {
  const fs::path model = fs::path(LUMARET_SHARED_DIR) / "models" / kModelFile;
  const fs::path photo_file = fs::path(LUMARET_SHARED_DIR) / "photos" / "astronaut.png";
  if (!fs::exists(model) || !fs::exists(photo_file)) {
    state.SkipWithError("needs the real fast upscaler and astronaut.png in the shared folder");
    return;
  }
  TempFolder temp;
  if (temp.path.empty()) {
    state.SkipWithError("cannot create a temp folder");
    return;
  }
  const fs::path model_dir = temp.path / "models";
  fs::create_directories(model_dir);
  fs::copy_file(model, model_dir / kModelFile);
  setenv("LUMARET_MODEL_DIR", model_dir.c_str(), 1);

  const RgbBuffer full = decode_rgb(photo_file.string());
  if (full.empty()) {
    state.SkipWithError("cannot read the photo");
    return;
  }
  const std::string photo_path = (temp.path / "photo.png").string();
  if (!save_image(resize_image(full, kPhotoWidth, kPhotoHeight, ResizeFilter::CatmullRom), photo_path)) {
    state.SkipWithError("cannot write the scaled photo");
    return;
  }
  // The tensors the handler's run builds, from the photo as it reads it.
  const RgbBuffer photo = decode_rgb(photo_path);
  const std::vector<Tile> tiles = plan_tiles(photo.width, photo.height);
  std::vector<std::vector<float>> inputs;
  for (const Tile& tile : tiles) inputs.push_back(tile_input(photo, tile));

  const std::string out_path = (temp.path / "restored.png").string();
  const std::string again_path = (temp.path / "written again.png").string();
  constexpr double kNone = std::numeric_limits<double>::infinity();
  double end_to_end = kNone, model_alone = kNone, png_alone = kNone;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string error;
    if (!run_model_alone(model_dir.string(), inputs, tiles, error)) {
      state.SkipWithError(("the model alone: " + error).c_str());
      return;
    }
    model_alone = std::min(model_alone, seconds_since(start));

    start = std::chrono::steady_clock::now();
    {
      ToolCallHandler handler;  // a fresh engine: the model is loaded in the call
      JsonValue::Object args{{"path", photo_path},
                             {"output_path", out_path},
                             {"restore_faces", false},
                             {"upscale", uint64_t(4)},
                             {"fast_upscale", true}};
      const ToolResult result = handler.call("restore_photo", JsonValue(std::move(args)));
      if (result.is_error) {
        state.SkipWithError(("restore_photo: " + result.text).c_str());
        return;
      }
    }
    end_to_end = std::min(end_to_end, seconds_since(start));

    state.PauseTiming();
    const RgbBuffer restored = decode_rgb(out_path);
    state.ResumeTiming();
    start = std::chrono::steady_clock::now();
    if (!save_image(restored, again_path)) {
      state.SkipWithError("cannot write the result again");
      return;
    }
    png_alone = std::min(png_alone, seconds_since(start));
  }
  state.counters["tiles"] = double(tiles.size());
  state.counters["end_to_end_s"] = end_to_end;
  state.counters["model_alone_s"] = model_alone;
  state.counters["png_write_s"] = png_alone;
  state.counters["end_to_end_per_model"] = end_to_end / model_alone;
  // Our share: everything but the model runs and the PNG writing.
  state.counters["without_png_per_model"] = (end_to_end - png_alone) / model_alone;
}
BENCHMARK(BM_RestorePhotoFastUpscale4x)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
