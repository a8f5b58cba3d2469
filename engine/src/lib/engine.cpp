/*
 * Opens ONNX Runtime inference sessions for the engine's model kinds. One process-wide OrtEnv
 * lives in a mutex-guarded static slot, and each session holds a shared reference to it, so the
 * environment outlives every session. get_session caches one session per kind inside the Engine:
 * it loads the runtime, fetches or creates the environment, builds session options with the WebGPU
 * provider only when asked, then opens the model file and records the name, element type and
 * dimensions of each input and output. Runtime output to stderr is silenced while the library
 * loads and while sessions are built.
 */
#include "lib/engine.h"

#include <cstdio>
#include <mutex>
#include <type_traits>
#include <utility>

#include "lib/ort_handles.h"
#include "platform/native_path.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "platform/stderr_silencer.h"

namespace lumaret {

// The file is looked up in engine.model_dir by get_session.
std::string_view model_file_name(ModelKind kind) {
  switch (kind) {
    case ModelKind::FaceDetector: return "yunet_2023mar.onnx";
    case ModelKind::FaceRepairer: return "gfpgan_v1.4_fp16.onnx";
    case ModelKind::Colorizer: return "ddcolor_fp16.onnx";
    case ModelKind::Upscaler: return "realesrgan_x4plus.onnx";
    case ModelKind::FastUpscaler: return "realesr_general_x4v3.onnx";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string_view backend_name(Backend backend) {
  // Every value other than WebGpu reports Cpu.
  return backend == Backend::WebGpu ? "WebGpu" : "Cpu";
}

// The process-wide OrtEnv. Sessions share ownership of it so that it is
// released only after the last of them.
class Environment {
 public:
  // Takes ownership of env; copying is deleted so ReleaseEnv runs exactly once.
  explicit Environment(OrtEnv* env) : env_(env) {}
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment() { ort_api().ReleaseEnv(env_); }

  OrtEnv* handle() const { return env_; }

 private:
  OrtEnv* env_;
};

namespace {

struct EnvironmentSlot {
  std::mutex mutex;
  // The slot's own reference keeps the environment until static destruction
  // at exit; a session still alive then holds its own reference.
  std::shared_ptr<Environment> env;
};

EnvironmentSlot& environment_slot() {
  // Function-local static: built on first call, with its construction guarded by the language's
  // thread-safe static initialisation.
  static EnvironmentSlot slot;
  return slot;
}

// Every runtime log line ends here, so the verbose level set below never reaches any output.
void discard_log_message(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

// Checked only on x86 builds; other targets compile to an empty function.
void warn_if_no_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  if (!__builtin_cpu_supports("avx2")) {
    std::fputs(
        "[lumaret-mcp] warning: this processor does not offer AVX2; the linked ONNX Runtime build "
        "requires AVX2 and the process is likely to stop with an illegal-instruction fault\n",
        stderr);
  }
#endif
}

// Every caller after the first successful one gets the same environment; the lock makes concurrent
// first calls create only one.
EngineResult<std::shared_ptr<Environment>> shared_environment() {
  // Load the runtime before the slot exists, so that the slot (and with it the
  // environment) is torn down before the runtime's own statics at exit.
  if (auto loaded = load_ort_api(); !loaded) return unexpected(std::move(loaded).error());
  EnvironmentSlot& slot = environment_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.env) return slot.env;

  warn_if_no_avx2();
  const OrtApi& api = ort_api();
  OrtEnv* raw = nullptr;
  if (auto err = status_error(api.CreateEnvWithCustomLogger(discard_log_message, nullptr,
                                                             ORT_LOGGING_LEVEL_VERBOSE, "default", &raw))) {
    return unexpected(std::move(*err));
  }
  // Wrapped at once so that a failure below releases the raw handle.
  auto env = std::make_shared<Environment>(raw);
  if (auto err = status_error(api.EnableTelemetryEvents(env->handle()))) {
    return unexpected(std::move(*err));  // env released here, nothing stored
  }
  // Stored only after both steps succeed, so a failed attempt leaves the slot empty for the next
  // call to retry.
  slot.env = env;
  return env;
}

// A failure to set the device policy is ignored, while a failure to set the optimisation level is
// an error.
EngineResult<SessionOptionsOwner> new_session_options(bool use_gpu) {
  const OrtApi& api = ort_api();
  OrtSessionOptions* raw = nullptr;
  if (auto err = status_error(api.CreateSessionOptions(&raw))) return unexpected(std::move(*err));
  // The owner releases the options on every early return below.
  SessionOptionsOwner opts(raw);
  ignore_status(api.SessionOptionsSetEpSelectionPolicy(opts.get(), OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY));
  if (auto err = status_error(api.SetSessionGraphOptimizationLevel(opts.get(), ORT_ENABLE_LAYOUT))) {
    return unexpected(std::move(*err));
  }
  // Without the provider the session still opens, on the CPU provider alone.
  if (use_gpu) ignore_status(api.SessionOptionsAppendExecutionProvider(opts.get(), "WebGPU", nullptr, nullptr, 0));
  return opts;
}

// Owns a name handed out by the allocator.
struct AllocatedName {
  // The allocator that handed out name and must free it.
  OrtAllocator* allocator;
  char* name = nullptr;
  ~AllocatedName() {
    if (name != nullptr) ignore_status(ort_api().AllocatorFree(allocator, name));
  }
};

using NameGetter = OrtStatus*(ORT_API_CALL*)(const OrtSession*, size_t, OrtAllocator*, char**);
using TypeInfoGetter = OrtStatus*(ORT_API_CALL*)(const OrtSession*, size_t, OrtTypeInfo**);

// Serves inputs and outputs alike: the caller passes the matching name and type-info getters.
EngineResult<TensorInfo> describe(const OrtSession* session, size_t index, OrtAllocator* allocator,
                                  NameGetter get_name, TypeInfoGetter get_type_info) {
  const OrtApi& api = ort_api();
  TensorInfo info;
  {
    // The block frees the runtime's copy of the name as soon as it is copied into info.name.
    AllocatedName name{allocator};
    if (auto err = status_error(get_name(session, index, allocator, &name.name))) return unexpected(std::move(*err));
    info.name = name.name;
  }
  OrtTypeInfo* raw = nullptr;
  if (auto err = status_error(get_type_info(session, index, &raw))) return unexpected(std::move(*err));
  TypeInfoOwner type_info(raw);

  ONNXType onnx_type = ONNX_TYPE_UNKNOWN;
  if (auto err = status_error(api.GetOnnxTypeFromTypeInfo(type_info.get(), &onnx_type))) {
    return unexpected(std::move(*err));
  }
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (auto err = status_error(api.CastTypeInfoToTensorInfo(type_info.get(), &tensor))) {
    return unexpected(std::move(*err));
  }
  // For a non-tensor value only the name is filled in: element type stays undefined and dims stays
  // empty.
  if (onnx_type != ONNX_TYPE_TENSOR || tensor == nullptr) return info;  // no element type or shape to read

  if (auto err = status_error(api.GetTensorElementType(tensor, &info.element_type))) {
    return unexpected(std::move(*err));
  }
  size_t rank = 0;
  if (auto err = status_error(api.GetDimensionsCount(tensor, &rank))) return unexpected(std::move(*err));
  info.dims.resize(rank);
  if (auto err = status_error(api.GetDimensions(tensor, info.dims.data(), rank))) return unexpected(std::move(*err));
  std::vector<const char*> symbolic(rank, nullptr);
  if (auto err = status_error(api.GetSymbolicDimensions(tensor, symbolic.data(), rank))) {
    return unexpected(std::move(*err));
  }
  info.symbolic_dims.reserve(rank);
  // A dimension with no symbolic name is stored as an empty string, keeping symbolic_dims the same
  // length as dims.
  for (const char* s : symbolic) info.symbolic_dims.emplace_back(s != nullptr ? s : "");
  return info;
}

EngineResult<ModelSession> open_session(const std::string& path, std::shared_ptr<Environment> env,
                                        const OrtSessionOptions* opts) {
  const OrtApi& api = ort_api();
  // A folder passes here; the runtime then refuses it.
  if (query_entry(path) == EntryKind::Missing) {
    return unexpected(EngineError::runtime("File at `" + path + "` does not exist"));
  }

  static_assert(std::is_same_v<ORTCHAR_T, NativePathChar>);
  const NativePath native = native_path(path);
  OrtSession* raw = nullptr;
  if (auto err = status_error(api.CreateSession(env->handle(), native.c_str(), opts, &raw))) {
    return unexpected(std::move(*err));
  }
  // The owner releases the session if any step below fails.
  SessionOwner session(raw);

  OrtAllocator* allocator = nullptr;
  if (auto err = status_error(api.GetAllocatorWithDefaultOptions(&allocator))) return unexpected(std::move(*err));
  const OrtMemoryInfo* memory_info = nullptr;
  if (auto err = status_error(api.AllocatorGetInfo(allocator, &memory_info))) return unexpected(std::move(*err));

  size_t input_count = 0;
  size_t output_count = 0;
  if (auto err = status_error(api.SessionGetInputCount(session.get(), &input_count))) {
    return unexpected(std::move(*err));
  }
  if (auto err = status_error(api.SessionGetOutputCount(session.get(), &output_count))) {
    return unexpected(std::move(*err));
  }

  std::vector<TensorInfo> inputs;
  inputs.reserve(input_count);
  for (size_t i = 0; i < input_count; ++i) {
    auto info = describe(session.get(), i, allocator, api.SessionGetInputName, api.SessionGetInputTypeInfo);
    if (!info) return unexpected(std::move(info).error());
    inputs.push_back(std::move(*info));
  }
  std::vector<TensorInfo> outputs;
  outputs.reserve(output_count);
  for (size_t i = 0; i < output_count; ++i) {
    auto info = describe(session.get(), i, allocator, api.SessionGetOutputName, api.SessionGetOutputTypeInfo);
    if (!info) return unexpected(std::move(info).error());
    outputs.push_back(std::move(*info));
  }
  // Ownership moves to ModelSession only after every description has been read.
  return ModelSession(session.release(), allocator, memory_info, std::move(env), std::move(inputs),
                      std::move(outputs));
}

}  // namespace

ModelSession::ModelSession(OrtSession* session, OrtAllocator* allocator, const OrtMemoryInfo* memory_info,
                           std::shared_ptr<Environment> env, std::vector<TensorInfo> inputs,
                           std::vector<TensorInfo> outputs)
    : session_(session),
      allocator_(allocator),
      memory_info_(memory_info),
      env_(std::move(env)),
      inputs_(std::move(inputs)),
      outputs_(std::move(outputs)) {}

// The moved-from session keeps null handles, so its destructor releases nothing.
ModelSession::ModelSession(ModelSession&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      allocator_(std::exchange(other.allocator_, nullptr)),
      memory_info_(std::exchange(other.memory_info_, nullptr)),
      env_(std::move(other.env_)),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {}

// A moved-from session has a null handle and skips ReleaseSession.
ModelSession::~ModelSession() {
  // The session goes before the descriptions and before the environment reference.
  if (session_ != nullptr) ort_api().ReleaseSession(session_);
  session_ = nullptr;
  inputs_.clear();
  outputs_.clear();
  env_.reset();
}

Engine::~Engine() {
  model_dir.clear();
  model_dir.shrink_to_fit();
  // The loop resets slots from index 0 upward; the array's own destruction would go from the last
  // element down.
  for (auto& slot : sessions) slot.reset();  // kind order; std::array would go backwards
}

// The returned pointer points into engine.sessions, so it stays valid until the engine is
// destroyed or moved.
EngineResult<ModelSession*> get_session(Engine& engine, ModelKind kind) {
  auto& slot = engine.sessions[static_cast<size_t>(kind)];
  if (slot) return &*slot;

  // The face detector always runs on the CPU, whatever the engine's backend.
  const bool use_gpu = engine.backend == Backend::WebGpu && kind != ModelKind::FaceDetector;
  const std::string path = join_path(engine.model_dir, model_file_name(kind));

  // The runtime's GPU layer writes to the process's stderr when it finds no adapter,
  // past the logger; only our own lines belong there. A C runtime that the library
  // brings keeps the stderr it finds when it loads, so the library loads silenced too
  // (the environment is created outside, where the AVX2 warning may need stderr).
  {
    const StderrSilencer quiet;
    if (auto loaded = load_ort_api(); !loaded) return unexpected(std::move(loaded).error());
  }
  // Runs outside the silencer so the AVX2 warning can still reach stderr.
  auto env = shared_environment();
  if (!env) return unexpected(std::move(env).error());
  // Stays in place until return, covering both option building and session creation.
  const StderrSilencer quiet;
  auto opts = new_session_options(use_gpu);
  if (!opts) return unexpected(std::move(opts).error());

  auto session = open_session(path, std::move(*env), opts->get());
  // Frees the options as soon as the session attempt returns, success or failure.
  opts->reset();
  // The path becomes the outer message, and the runtime's error is kept as its cause.
  if (!session) return unexpected(std::move(session).error().with_context("loading " + path));
  // Cached only on success, so a failed open is retried on the next call.
  slot.emplace(std::move(*session));
  return &*slot;
}

}  // namespace lumaret
