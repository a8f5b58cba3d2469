// Tensors in, runs, outputs out: through the real runtime and the generated
// core-* models.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/engine.h"
#include "lib/session.h"
#include "support/test_support.h"

using namespace lumaret;
using lumaret::testing::test_models_dir;

namespace {

// Steps by 0.5 from -3 (index 0 gives -3.0, index 12 gives 3.0), so the data holds negatives, zero
// and fractions, all exactly representable in float, which lets outputs be compared with plain
// EXPECT_EQ.
std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.5f - 3.0f;
  return v;
}

// Wraps data in one tensor of the given shape under the given input name and runs the session on
// it. If make_tensor fails, its error becomes the result and nothing is run.
EngineResult<RunOutputs> run_one(const ModelSession& session, const std::array<int64_t, 4>& shape,
                                 std::vector<float> data, const std::string& name = "input") {
  auto tensor = make_tensor(shape, std::move(data));
  if (!tensor) return unexpected(std::move(tensor).error());
  std::vector<NamedValue> inputs;
  inputs.emplace_back(name, std::move(*tensor));
  return run_session(session, std::move(inputs));
}

// Copies the view's count floats into a vector, so a whole tensor is compared in one EXPECT_EQ.
std::vector<float> floats(const TensorView& v) { return {v.data, v.data + v.count}; }

class SessionTest : public ::testing::Test {
 protected:
  // Each call emplaces a fresh CPU engine on the named folder under the test models directory,
  // destroying the engine from any earlier call, then asks it for the session of the given kind.
  ModelSession& open(const std::string& folder, ModelKind kind = ModelKind::Upscaler) {
    engine_.emplace(test_models_dir() + "/" + folder, Backend::Cpu);
    auto r = get_session(*engine_, kind);
    if (!r) ADD_FAILURE() << r.error().text();
    return **r;
  }
  std::optional<Engine> engine_;
};

}  // namespace

// Lengths one short, one long and zero all fail against the 12 elements of a 1x3x2x2 shape. The
// message names the shape, the element count and the data length.
TEST(MakeTensor, RefusesDataOfTheWrongLength) {
  for (size_t length : {size_t{11}, size_t{13}, size_t{0}}) {
    auto r = make_tensor({1, 3, 2, 2}, std::vector<float>(length));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ort: invalid argument: tensor of shape [1, 3, 2, 2] holds 12 elements but its "
                                "data holds " + std::to_string(length));
  }
}

// make_tensor uses the vector it is given as the tensor's storage. After a move construction and a
// move assignment, the view still points at that first buffer, and each moved-from value is left
// null.
TEST(MakeTensor, WrapsTheBufferInPlaceAndSurvivesMoves) {
  auto r = make_tensor({1, 1, 2, 3}, ramp(6));
  ASSERT_TRUE(r) << r.error().text();
  const float* buffer = r->data.data();

  TensorValue moved(std::move(*r));
  EXPECT_EQ(r->value, nullptr);
  TensorValue assigned;
  assigned = std::move(moved);
  EXPECT_EQ(moved.value, nullptr);

  auto view = read_tensor(assigned);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->data, buffer);
  EXPECT_EQ(view->shape, (std::vector<int64_t>{1, 1, 2, 3}));
  EXPECT_EQ(floats(*view), ramp(6));
}

// The core-upscale model repeats each input pixel as a 4x4 block. The expected data indexes the
// input at row y/4 and column x/4 in each channel; for example output (c 0, y 5, x 2) reads input
// row 1, column 0.
TEST_F(SessionTest, UpscalerRunGivesEachPixelAsA4x4Block) {
  ModelSession& s = open("core-upscale");
  const int64_t h = 2, w = 3;
  const std::vector<float> in = ramp(3 * h * w);
  auto out = run_one(s, {1, 3, h, w}, in);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].first, "output");

  auto view = read_tensor((*out)[0].second);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->shape, (std::vector<int64_t>{1, 3, 4 * h, 4 * w}));
  std::vector<float> expected;
  for (int64_t c = 0; c < 3; ++c)
    for (int64_t y = 0; y < 4 * h; ++y)
      for (int64_t x = 0; x < 4 * w; ++x) expected.push_back(in[(c * h + y / 4) * w + x / 4]);
  EXPECT_EQ(floats(*view), expected);
}

// Two rounds show that a refused float16 read does not spoil later runs. The first output is f16
// and is refused; the output named "output" is f32 and holds the input unchanged.
TEST_F(SessionTest, Float16OutputIsRefusedAndTheSessionStaysUsable) {
  ModelSession& s = open("core-f16");
  for (int round = 0; round < 2; ++round) {
    auto out = run_one(s, {1, 3, 1, 2}, ramp(6));
    ASSERT_TRUE(out) << out.error().text();
    auto half = read_tensor((*out)[0].second);
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error().text(), "ort: Cannot extract Tensor<f32> from Tensor<f16>");
    auto full = read_tensor(*output_by_name(*out, "output"));
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(floats(*full), ramp(6));
  }
}

// Outputs come back in the model's own order, not sorted by name. output_by_name returns a pointer
// into the vector, or null for a name that is not there.
TEST_F(SessionTest, OutputsKeepTheModelsOrder) {
  ModelSession& s = open("core-multi");
  const std::vector<float> in = ramp(12);
  auto out = run_one(s, {1, 3, 2, 2}, in);
  ASSERT_TRUE(out) << out.error().text();
  std::vector<std::string> names;
  for (const auto& [name, value] : *out) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "seq", "mid"}));

  // Read out of order, by name; each name finds its own values.
  EXPECT_EQ(output_by_name(*out, "mid"), &(*out)[3].second);
  EXPECT_EQ(output_by_name(*out, "nope"), nullptr);
  std::vector<float> neg, plus_one, twice;
  for (float v : in) {
    neg.push_back(-v);
    plus_one.push_back(v + 1.0f);
    twice.push_back(v * 2.0f);
  }
  auto mid = read_tensor(*output_by_name(*out, "mid"));
  auto alpha = read_tensor(*output_by_name(*out, "alpha"));
  auto zeta = read_tensor(*output_by_name(*out, "zeta"));
  ASSERT_TRUE(mid && alpha && zeta);
  EXPECT_EQ(floats(*mid), neg);
  EXPECT_EQ(floats(*alpha), plus_one);
  EXPECT_EQ(floats(*zeta), twice);

  // The "seq" output is a sequence, which read_tensor refuses with the runtime's own message.
  auto seq = read_tensor(*output_by_name(*out, "seq"));
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().text(), "ort: Cannot extract a Tensor<f32> from Sequence");
}

// A wrong input name fails with an error that starts with "ort: ". A 1x3x1x4 shape with the same
// 12 values also fails. A correct run afterwards still returns all four outputs.
TEST_F(SessionTest, FailedRunReportsTheRuntimeAndLeavesTheSessionUsable) {
  ModelSession& s = open("core-multi");
  auto wrong_name = run_one(s, {1, 3, 2, 2}, ramp(12), "image");
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().text().rfind("ort: ", 0), 0u) << wrong_name.error().text();
  auto wrong_shape = run_one(s, {1, 3, 1, 4}, ramp(12));
  ASSERT_FALSE(wrong_shape);

  auto ok = run_one(s, {1, 3, 2, 2}, ramp(12));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->size(), 4u);
}
