#pragma once
// Loading the ONNX Runtime shared library: libonnxruntime.so.1 through the executable's
// search path on POSIX, onnxruntime.dll from the executable's own folder on Windows.
#include <string>
#include <string_view>

#include "common/expected.h"

namespace lumaret {

// The library's file name, for messages.
std::string_view runtime_library_name();

// Loads the library for the rest of the process and returns the address of its export
// `symbol` (nullptr when it has none), or the reason it could not be loaded.
Expected<void*, std::string> load_runtime_symbol(const char* symbol);

}  // namespace lumaret
