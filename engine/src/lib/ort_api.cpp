#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/engine.h"
#include "platform/runtime_library.h"

namespace lumaret {

namespace {

// The code is written against API level 27; a newer runtime still serves it.
constexpr uint32_t kOrtApiLevel = 27;

struct Runtime {
  const OrtApi* api = nullptr;
  std::string error;
};

// The runtime library is loaded on the first model use, not at process start:
// its start-up work would otherwise delay every reply, including those of
// calls that never touch a model. The library stays loaded until exit.
const Runtime& runtime() {
  // Never destroyed: the environment is released during static destruction
  // and still needs the table then.
  static const Runtime* rt = [] {
    auto* r = new Runtime;
    auto entry = load_runtime_symbol("OrtGetApiBase");
    if (!entry) {
      r->error = std::move(entry).error();
      return r;
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBase>(*entry);
    const OrtApiBase* base = get_base != nullptr ? get_base() : nullptr;
    r->api = base != nullptr ? base->GetApi(kOrtApiLevel) : nullptr;
    if (r->api == nullptr) r->error = std::string(runtime_library_name()) + " does not offer C API level 27";
    return r;
  }();
  return *rt;
}

}  // namespace

EngineResult<const OrtApi*> load_ort_api() {
  const Runtime& rt = runtime();
  if (rt.api == nullptr) return unexpected(EngineError::runtime(rt.error));
  return rt.api;
}

const OrtApi& ort_api() {
  const Runtime& rt = runtime();
  if (rt.api == nullptr) {
    // Only reachable by a caller that skipped load_ort_api(); get_session never does.
    std::fprintf(stderr, "[lumaret-mcp] %s\n", rt.error.c_str());
    std::abort();
  }
  return *rt.api;
}

}  // namespace lumaret
