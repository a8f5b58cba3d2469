#pragma once
// The error value of the restoration engine: a message and, optionally, the
// error it wraps. Its plain text is the outermost message alone.
#include <memory>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace lumaret {

struct EngineError {
  std::string message;
  std::unique_ptr<EngineError> cause;

  // Tag that opens every message coming from the ONNX Runtime layer.
  static constexpr std::string_view kRuntimeTag = "ort: ";

  static EngineError plain(std::string message) { return EngineError{std::move(message), nullptr}; }
  static EngineError runtime(std::string_view detail) {
    return EngineError{std::string(kRuntimeTag) + std::string(detail), nullptr};
  }
  // Wraps this error as the cause of a new outer error.
  EngineError with_context(std::string outer) && {
    return EngineError{std::move(outer), std::make_unique<EngineError>(std::move(*this))};
  }
  const std::string& text() const { return message; }
};

template <class T>
using EngineResult = Expected<T, EngineError>;

}  // namespace lumaret
