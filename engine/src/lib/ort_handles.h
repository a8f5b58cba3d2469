#pragma once
// Owners for ONNX Runtime handles and the conversion of a runtime status into
// an EngineError. Private to the engine's runtime layer.
#include <onnxruntime_c_api.h>

#include <memory>
#include <optional>

#include "lib/engine.h"
#include "lib/engine_error.h"

namespace lumaret {

template <class T, auto Release>
struct OrtDeleter {
  void operator()(T* handle) const {
    if (handle != nullptr) (ort_api().*Release)(handle);
  }
};

template <class T, auto Release>
using OrtOwner = std::unique_ptr<T, OrtDeleter<T, Release>>;

using StatusOwner = OrtOwner<OrtStatus, &OrtApi::ReleaseStatus>;
using SessionOptionsOwner = OrtOwner<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using SessionOwner = OrtOwner<OrtSession, &OrtApi::ReleaseSession>;
using TypeInfoOwner = OrtOwner<OrtTypeInfo, &OrtApi::ReleaseTypeInfo>;

// Null for success; otherwise the runtime's message behind the runtime tag.
// The status is released either way.
inline std::optional<EngineError> status_error(OrtStatus* status) {
  if (status == nullptr) return std::nullopt;
  StatusOwner owner(status);
  return EngineError::runtime(ort_api().GetErrorMessage(status));
}

// Drops a status whose failure is deliberately ignored.
inline void ignore_status(OrtStatus* status) { StatusOwner owner(status); }

}  // namespace lumaret
