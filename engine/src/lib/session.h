#pragma once
// Feeding float tensors to an open session and reading its outputs.
#include <onnxruntime_c_api.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/engine.h"

namespace lumaret {

// One ONNX Runtime value with what it needs kept alive. Move-only; the
// destructor releases it (value, then an owned memory info, then the data).
class TensorValue {
 public:
  TensorValue() = default;
  TensorValue(TensorValue&& other) noexcept;
  TensorValue& operator=(TensorValue&& other) noexcept;
  TensorValue(const TensorValue&) = delete;
  ~TensorValue() { release(); }

  void release();

  OrtValue* value = nullptr;
  const OrtMemoryInfo* memory_info = nullptr;
  bool owns_memory_info = false;
  std::vector<float> data;  // only for tensors made by make_tensor
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> shape;
};

using NamedValue = std::pair<std::string, TensorValue>;
// Every output of a run, in the session's output order.
using RunOutputs = std::vector<NamedValue>;

// Read-only view of a float tensor; valid while the value lives.
struct TensorView {
  std::vector<int64_t> shape;
  const float* data = nullptr;
  size_t count = 0;
};

EngineResult<TensorValue> make_tensor(const std::array<int64_t, 4>& shape, std::vector<float> data);
EngineResult<RunOutputs> run_session(const ModelSession& session, std::vector<NamedValue> inputs);
// The usual model run: one float tensor under the input name "input". Fails
// when the run returns no output at all, so front() is always there.
EngineResult<RunOutputs> run_with_input(const ModelSession& session, const std::array<int64_t, 4>& shape,
                                        std::vector<float> data);
// Null when no output has exactly this name.
const TensorValue* output_by_name(const RunOutputs& outputs, std::string_view name);
EngineResult<TensorView> read_tensor(const TensorValue& value);
inline void release_value(TensorValue& value) { value.release(); }
inline void release_outputs(RunOutputs& outputs) { outputs.clear(); }

}  // namespace lumaret
