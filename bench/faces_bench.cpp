// Our own per-face work around the repair model (alignment, crop, tensors,
// paste-back) and the detector's preparation and decoding on a 12 MP photo;
// the model runs themselves are left out.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "face/alignment.h"
#include "face/paste_back.h"
#include "geometry/warp_affine.h"
#include "lib/face_repair.h"
#include "yunet/detect_faces.h"

using namespace lumaret;

namespace {

RgbBuffer noise(uint32_t w, uint32_t h) {
  RgbBuffer img(w, h);
  std::mt19937 gen(42);
  for (auto& b : img.pixels) b = static_cast<uint8_t>(gen() & 0xFF);
  return img;
}

// Template landmarks scaled by `scale` around photo point (cx, cy), slightly turned.
FaceRecord face(float cx, float cy, float scale) {
  FaceRecord f;
  const float c = std::cos(0.2f), s = std::sin(0.2f);
  for (size_t k = 0; k < 5; ++k) {
    const float dx = (kTemplateMeanX + kTemplateOffsets[k][0] - 256.0f) * scale;
    const float dy = (kTemplateMeanY + kTemplateOffsets[k][1] - 300.0f) * scale;
    f.landmarks[2 * k] = cx + c * dx - s * dy;
    f.landmarks[2 * k + 1] = cy + s * dx + c * dy;
  }
  return f;
}

size_t box_pixels(const PasteBox& b) {
  return b.empty() ? 0 : size_t(b.x_hi - b.x_lo + 1) * (b.y_hi - b.y_lo + 1);
}

// Arg: face size in photo pixels per crop pixel, in percent.
void BM_FaceWorkPerFace(benchmark::State& state) {
  const float scale = float(state.range(0)) / 100.0f;
  const RgbBuffer photo = noise(4000, 3000);
  RgbBuffer result = photo;
  const FaceRecord f = face(2000, 1500, scale);
  // Stands in for the model output: the input tensor itself.
  const std::vector<float> model_output = repair_input(noise(512, 512));
  size_t pasted = 0;
  for (auto _ : state) {
    const auto m = fit_alignment(f.landmarks);
    const RgbBuffer crop = warp_affine(photo, *m, kFaceCropSide, kFaceCropSide);
    std::vector<float> tensor = repair_input(crop);
    benchmark::DoNotOptimize(tensor.data());
    const RgbBuffer repaired = repaired_crop(model_output.data());
    paste_back(result, repaired, *m);
    benchmark::ClobberMemory();
    pasted = box_pixels(paste_box(*m, photo.width, photo.height));
  }
  state.counters["pasted_px"] = double(pasted);
  state.counters["ns_per_pasted_px"] =
      benchmark::Counter(double(pasted) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}
BENCHMARK(BM_FaceWorkPerFace)->Arg(50)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);

void BM_PasteBackOnly(benchmark::State& state) {
  const float scale = float(state.range(0)) / 100.0f;
  RgbBuffer result = noise(4000, 3000);
  const auto m = fit_alignment(face(2000, 1500, scale).landmarks);
  const RgbBuffer repaired = noise(512, 512);
  for (auto _ : state) {
    paste_back(result, repaired, *m);
    benchmark::ClobberMemory();
  }
  const double pasted = double(box_pixels(paste_box(*m, result.width, result.height)));
  state.counters["ns_per_pasted_px"] = benchmark::Counter(
      pasted * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PasteBackOnly)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

// detect_faces without the model run: letterbox resize, tensor fill and the
// decoding of a full set of outputs with a few faces in it.
void BM_DetectWithoutModel12MP(benchmark::State& state) {
  const RgbBuffer photo = noise(4000, 3000);
  DetectorOutputs outputs;
  const size_t anchors[3] = {6400, 1600, 400};
  const size_t per[4] = {1, 1, 4, 10};
  for (size_t i = 0; i < kDetectorOutputNames.size(); ++i) {
    detector_output(outputs, i).assign(anchors[i % 3] * per[i / 3], 0.1f);
  }
  for (size_t j : {100, 2000, 4000, 6000}) {
    outputs.cls_8[j] = 0.9f;
    outputs.obj_8[j] = 0.9f;
  }
  for (auto _ : state) {
    const Letterbox box = compute_letterbox(photo.width, photo.height);
    std::vector<float> input = detector_input(photo, box);
    benchmark::DoNotOptimize(input.data());
    auto faces = decode_detections(outputs, box.scale);
    benchmark::DoNotOptimize(faces.data());
  }
}
BENCHMARK(BM_DetectWithoutModel12MP)->Unit(benchmark::kMillisecond);

// The per-face stages one at a time, at face scale 1.
void BM_StageWarp(benchmark::State& state) {
  const RgbBuffer photo = noise(4000, 3000);
  const auto m = fit_alignment(face(2000, 1500, 1.0f).landmarks);
  for (auto _ : state) {
    RgbBuffer crop = warp_affine(photo, *m, 512, 512);
    benchmark::DoNotOptimize(crop.pixels.data());
  }
}
BENCHMARK(BM_StageWarp)->Unit(benchmark::kMillisecond);

void BM_StageInput(benchmark::State& state) {
  const RgbBuffer crop = noise(512, 512);
  for (auto _ : state) {
    auto t = repair_input(crop);
    benchmark::DoNotOptimize(t.data());
  }
}
BENCHMARK(BM_StageInput)->Unit(benchmark::kMillisecond);

void BM_StageOutput(benchmark::State& state) {
  const std::vector<float> out = repair_input(noise(512, 512));
  for (auto _ : state) {
    auto c = repaired_crop(out.data());
    benchmark::DoNotOptimize(c.pixels.data());
  }
}
BENCHMARK(BM_StageOutput)->Unit(benchmark::kMillisecond);

}  // namespace
