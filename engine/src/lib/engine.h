#pragma once
// The restoration engine: a model folder, a backend and one lazily opened
// inference session per model kind.
#include <onnxruntime_c_api.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/engine_error.h"

namespace lumaret {

enum class Backend : uint8_t { Cpu = 0, WebGpu = 1 };

enum class ModelKind : uint8_t { FaceDetector = 0, FaceRepairer, Colorizer, Upscaler, FastUpscaler };
inline constexpr size_t kModelKindCount = 5;

// File name of the kind's model inside the model folder.
std::string_view model_file_name(ModelKind kind);

std::string_view backend_name(Backend backend);

// Loads the ONNX Runtime library on first use and fetches its function table
// at API level 27, once per process.
EngineResult<const OrtApi*> load_ort_api();
// The loaded table; only valid once load_ort_api() has succeeded.
const OrtApi& ort_api();

struct TensorInfo {
  std::string name;
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;              // -1 for a symbolic dimension
  std::vector<std::string> symbolic_dims;  // name of each dimension ("" when fixed)
};

class Environment;  // the process-wide OrtEnv, see engine.cpp

// One open inference session with its input and output descriptions.
class ModelSession {
 public:
  ModelSession(OrtSession* session, OrtAllocator* allocator, const OrtMemoryInfo* memory_info,
               std::shared_ptr<Environment> env, std::vector<TensorInfo> inputs,
               std::vector<TensorInfo> outputs);
  ModelSession(ModelSession&& other) noexcept;
  ModelSession& operator=(ModelSession&&) = delete;
  ModelSession(const ModelSession&) = delete;
  ~ModelSession();

  OrtSession* handle() const { return session_; }
  OrtAllocator* allocator() const { return allocator_; }
  const OrtMemoryInfo* memory_info() const { return memory_info_; }
  const std::vector<TensorInfo>& inputs() const { return inputs_; }
  const std::vector<TensorInfo>& outputs() const { return outputs_; }

 private:
  OrtSession* session_;
  OrtAllocator* allocator_;            // ONNX Runtime's default allocator, not ours to release
  const OrtMemoryInfo* memory_info_;   // belongs to the allocator
  std::shared_ptr<Environment> env_;   // keeps the environment alive past every session
  std::vector<TensorInfo> inputs_;
  std::vector<TensorInfo> outputs_;
};

struct Engine {
  std::string model_dir;
  std::array<std::optional<ModelSession>, kModelKindCount> sessions;
  Backend backend = Backend::Cpu;

  Engine(std::string dir, Backend b) : model_dir(std::move(dir)), backend(b) {}
  Engine(Engine&&) = default;
  Engine& operator=(Engine&&) = delete;
  Engine(const Engine&) = delete;
  // Teardown: folder text first, then the sessions in kind order.
  ~Engine();
};

// The kind's session, opened with the engine's options on first use.
EngineResult<ModelSession*> get_session(Engine& engine, ModelKind kind);

}  // namespace lumaret
