#include <cstdio>
#include <cstdlib>

#include "lib/engine.h"

namespace lumaret {

// The code is written against API level 27; a newer runtime still serves it.
static constexpr uint32_t kOrtApiLevel = 27;

const OrtApi& ort_api() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(kOrtApiLevel);
  if (api == nullptr) {
    std::fputs("[lumaret-mcp] ONNX Runtime does not offer C API level 27\n", stderr);
    std::abort();
  }
  return *api;
}

}  // namespace lumaret
