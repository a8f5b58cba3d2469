/*
 * Wraps model runs in ONNX Runtime values that free themselves. make_tensor builds a float input
 * tensor over a buffer that its TensorValue keeps. run_session feeds named inputs and takes one
 * TensorValue for each output the session describes, and describe_output fills in each output's
 * kind, element type, shape and memory info. read_tensor checks those fields before it hands out a
 * pointer into the runtime's data. TensorValue releases the runtime value before the memory info
 * and buffer it may own, and run_with_input is the single-input path built on make_tensor and
 * run_session.
 */
#include "lib/session.h"

#include <utility>

#include "lib/ort_handles.h"

namespace lumaret {

namespace {

// Short type names used only in read_tensor's refusal message; a type not listed reads as
// "unknown".
std::string_view element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "f32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "u8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "i8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "u16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "i16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "i32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "i64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "String";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "f16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "f64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "u32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "u64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64: return "c64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128: return "c128";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bf16";
    default: return "unknown";
  }
}

// Kind names for read_tensor's refusal of a value that is not a tensor, including one that
// describe_output left unknown.
std::string_view value_kind_name(ONNXType kind) {
  switch (kind) {
    case ONNX_TYPE_TENSOR: return "Tensor";
    case ONNX_TYPE_SEQUENCE: return "Sequence";
    case ONNX_TYPE_MAP: return "Map";
    case ONNX_TYPE_OPAQUE: return "Opaque";
    case ONNX_TYPE_SPARSETENSOR: return "SparseTensor";
    case ONNX_TYPE_OPTIONAL: return "Optional";
    default: return "Unknown";
  }
}

// Product of the dimensions; a negative dimension means nothing is held.
size_t element_count(const int64_t* dims, size_t rank) {
  // Starting at 1 makes rank 0 count one element. An overflowing product saturates at SIZE_MAX
  // instead of wrapping; for example dims [1, 3, -1, 4] give 0.
  size_t count = 1;
  for (size_t i = 0; i < rank; ++i) {
    if (dims[i] < 0) return 0;
    if (__builtin_mul_overflow(count, static_cast<size_t>(dims[i]), &count)) return SIZE_MAX;
  }
  return count;
}

// For example dims {1, 3, 256, 256} give "[1, 3, 256, 256]".
std::string shape_text(const int64_t* dims, size_t rank) {
  std::string text = "[";
  for (size_t i = 0; i < rank; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(dims[i]);
  }
  return text + "]";
}

// Fills in the kind, element type, shape and memory info of a run output.
std::optional<EngineError> describe_output(TensorValue& out) {
  const OrtApi& api = ort_api();
  if (out.value == nullptr) return std::nullopt;  // stays of unknown kind; read_tensor refuses it

  // For non-tensor kinds CastTypeInfoToTensorInfo yields null, so element type and shape keep
  // their defaults.
  OrtTypeInfo* raw = nullptr;
  if (auto err = status_error(api.GetTypeInfo(out.value, &raw))) return err;
  TypeInfoOwner type_info(raw);
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  if (auto err = status_error(api.GetOnnxTypeFromTypeInfo(type_info.get(), &kind))) return err;
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (auto err = status_error(api.CastTypeInfoToTensorInfo(type_info.get(), &tensor))) return err;
  if (tensor != nullptr) {
    if (auto err = status_error(api.GetTensorElementType(tensor, &out.element_type))) return err;
    size_t rank = 0;
    if (auto err = status_error(api.GetDimensionsCount(tensor, &rank))) return err;
    out.shape.resize(rank);
    if (auto err = status_error(api.GetDimensions(tensor, out.shape.data(), rank))) return err;
  }
  // The tensor info borrowed from the type info is not used past here, so the type info can go.
  type_info.reset();

  int is_tensor = 0;
  if (auto err = status_error(api.IsTensor(out.value, &is_tensor))) return err;
  // IsTensor decides. A value whose type info says tensor but which IsTensor denies becomes
  // unknown, so read_tensor refuses it.
  out.kind = is_tensor != 0 ? ONNX_TYPE_TENSOR : (kind == ONNX_TYPE_TENSOR ? ONNX_TYPE_UNKNOWN : kind);
  if (is_tensor != 0) {
    // This memory info belongs to the value, so owns_memory_info stays false and release() leaves
    // it alone.
    if (auto err = status_error(api.GetTensorMemoryInfo(out.value, &out.memory_info))) return err;
  }
  return std::nullopt;
}

}  // namespace

// The moved-from object keeps null handles and no ownership, so its destructor frees nothing that
// this object now holds.
TensorValue::TensorValue(TensorValue&& other) noexcept
    : value(std::exchange(other.value, nullptr)),
      memory_info(std::exchange(other.memory_info, nullptr)),
      owns_memory_info(std::exchange(other.owns_memory_info, false)),
      data(std::move(other.data)),
      kind(std::exchange(other.kind, ONNX_TYPE_UNKNOWN)),
      element_type(std::exchange(other.element_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED)),
      shape(std::move(other.shape)) {
  // A moved-from vector is only valid but unspecified, so it is emptied explicitly.
  other.data.clear();
  other.shape.clear();
}

TensorValue& TensorValue::operator=(TensorValue&& other) noexcept {
  if (this != &other) {
    // The handles held so far are freed before being overwritten. The self-move guard matters
    // because release() would otherwise destroy what is about to be taken.
    release();
    value = std::exchange(other.value, nullptr);
    memory_info = std::exchange(other.memory_info, nullptr);
    owns_memory_info = std::exchange(other.owns_memory_info, false);
    data = std::move(other.data);
    kind = std::exchange(other.kind, ONNX_TYPE_UNKNOWN);
    element_type = std::exchange(other.element_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED);
    shape = std::move(other.shape);
    other.data.clear();
    other.shape.clear();
  }
  return *this;
}

void TensorValue::release() {
  // The value reads the memory info and the buffer, so it goes first.
  if (value != nullptr) ort_api().ReleaseValue(value);
  value = nullptr;
  // Only memory info created by make_tensor is freed here; an output's memory info belongs to its
  // runtime value.
  if (owns_memory_info && memory_info != nullptr) {
    ort_api().ReleaseMemoryInfo(const_cast<OrtMemoryInfo*>(memory_info));
  }
  memory_info = nullptr;
  owns_memory_info = false;
  // Swapping with an empty vector frees the capacity, which clear() would keep.
  std::vector<float>().swap(data);
  kind = ONNX_TYPE_UNKNOWN;
  element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  shape.clear();
}

// For example shape {1, 3, 256, 256} needs 196608 floats. A mismatch is refused before the runtime
// is given a buffer of the wrong length.
EngineResult<TensorValue> make_tensor(const std::array<int64_t, 4>& shape, std::vector<float> data) {
  const size_t count = element_count(shape.data(), shape.size());
  if (data.size() != count) {
    return unexpected(EngineError::runtime("invalid argument: tensor of shape " + shape_text(shape.data(), 4) +
                                           " holds " + std::to_string(count) + " elements but its data holds " +
                                           std::to_string(data.size())));
  }
  const OrtApi& api = ort_api();
  TensorValue tensor;
  tensor.data = std::move(data);  // the vector's buffer moves with it, so the pointer below stays valid

  OrtMemoryInfo* memory_info = nullptr;
  if (auto err = status_error(api.CreateMemoryInfo("Cpu", OrtDeviceAllocator, 0, OrtMemTypeDefault, &memory_info))) {
    return unexpected(std::move(*err));
  }
  tensor.memory_info = memory_info;
  // Ownership is marked at once, so an early return in the next step still frees this memory info
  // through the destructor.
  tensor.owns_memory_info = true;

  // The runtime value points at tensor.data without copying it, which is why release() frees the
  // value before the buffer.
  if (auto err = status_error(api.CreateTensorWithDataAsOrtValue(
          memory_info, tensor.data.data(), count * sizeof(float), shape.data(), shape.size(),
          ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &tensor.value))) {
    return unexpected(std::move(*err));  // tensor releases the memory info and the buffer
  }
  tensor.kind = ONNX_TYPE_TENSOR;
  tensor.element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  tensor.shape.assign(shape.begin(), shape.end());
  return tensor;
}

// inputs is taken by value, so the input values live through Run and are released when this
// function returns.
EngineResult<RunOutputs> run_session(const ModelSession& session, std::vector<NamedValue> inputs) {
  const OrtApi& api = ort_api();
  // The name pointers point into strings held by inputs and by the session's output list, both of
  // which outlive the Run call.
  std::vector<const char*> input_names;
  std::vector<const OrtValue*> input_values;
  input_names.reserve(inputs.size());
  input_values.reserve(inputs.size());
  for (const auto& [name, value] : inputs) {
    input_names.push_back(name.c_str());
    input_values.push_back(value.value);
  }
  const auto& described = session.outputs();
  std::vector<const char*> output_names;
  output_names.reserve(described.size());
  for (const auto& out : described) output_names.push_back(out.name.c_str());
  // Every output the session describes is requested, in its order, with null slots for the runtime
  // to fill.
  std::vector<OrtValue*> output_values(described.size(), nullptr);

  OrtStatus* status = api.Run(session.handle(), nullptr, input_names.data(), input_values.data(), inputs.size(),
                              output_names.data(), output_names.size(), output_values.data());

  // Take ownership of whatever came back before looking at the status.
  RunOutputs outputs;
  outputs.reserve(described.size());
  // Every slot is wrapped even when Run failed, so any value it did return is released on the
  // error path.
  for (size_t i = 0; i < described.size(); ++i) {
    TensorValue value;
    value.value = output_values[i];
    outputs.emplace_back(described[i].name, std::move(value));
  }
  if (auto err = status_error(status)) return unexpected(std::move(*err));

  // Outputs are described only after a successful run; a null slot stays unknown, and the first
  // failure to describe one aborts the whole result.
  for (auto& [name, value] : outputs) {
    if (auto err = describe_output(value)) return unexpected(std::move(*err));
  }
  return outputs;
}

const TensorValue* output_by_name(const RunOutputs& outputs, std::string_view name) {
  // A linear scan that returns the first exact match.
  for (const auto& [output_name, value] : outputs) {
    if (output_name == name) return &value;
  }
  return nullptr;
}

EngineResult<TensorView> read_tensor(const TensorValue& value) {
  const OrtApi& api = ort_api();
  // A null value or a kind other than tensor is refused before its memory info is touched.
  if (value.kind != ONNX_TYPE_TENSOR || value.value == nullptr) {
    return unexpected(EngineError::runtime("Cannot extract a Tensor<f32> from " +
                                           std::string(value_kind_name(value.kind))));
  }
  // With no memory info the device check is skipped.
  if (value.memory_info != nullptr) {
    OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
    api.MemoryInfoGetDeviceType(value.memory_info, &device);
    // A non-CPU device passes only when its memory is host accessible.
    if (device != OrtMemoryInfoDeviceType_CPU &&
        api.MemoryInfoGetDeviceMemType(value.memory_info) != OrtDeviceMemoryType_HOST_ACCESSIBLE) {
      const char* name = nullptr;
      if (auto err = status_error(api.MemoryInfoGetName(value.memory_info, &name))) return unexpected(std::move(*err));
      return unexpected(EngineError::runtime("Cannot extract from value on device `" +
                                             std::string(name != nullptr ? name : "") +
                                             "`, which is not CPU accessible"));
    }
  }
  if (value.element_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return unexpected(EngineError::runtime("Cannot extract Tensor<f32> from Tensor<" +
                                           std::string(element_type_name(value.element_type)) + ">"));
  }
  // The view borrows this pointer into the runtime value; nothing is copied.
  void* data = nullptr;
  if (auto err = status_error(api.GetTensorMutableData(value.value, &data))) return unexpected(std::move(*err));

  TensorView view;
  view.shape = value.shape;
  view.data = static_cast<const float*>(data);
  // The count comes from the recorded shape, so a negative dimension gives 0.
  view.count = element_count(value.shape.data(), value.shape.size());
  return view;
}

EngineResult<RunOutputs> run_with_input(const ModelSession& session, const std::array<int64_t, 4>& shape,
                                        std::vector<float> data) {
  auto tensor = make_tensor(shape, std::move(data));
  if (!tensor) return unexpected(std::move(tensor).error());
  std::vector<NamedValue> inputs;
  // A model whose input has another name fails inside Run with the runtime's message.
  inputs.emplace_back("input", std::move(*tensor));
  auto outputs = run_session(session, std::move(inputs));
  // Only a successful run is checked for emptiness; a failed run passes its own error through.
  if (outputs && outputs->empty()) return unexpected(EngineError::plain("the model returned no output"));
  return outputs;
}

}  // namespace lumaret
