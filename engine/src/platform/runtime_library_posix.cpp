#ifndef _WIN32
#include <dlfcn.h>

#include "platform/runtime_library.h"

namespace lumaret {

namespace {
constexpr const char* kLibraryName = "libonnxruntime.so.1";
}  // namespace

std::string_view runtime_library_name() { return kLibraryName; }

Expected<void*, std::string> load_runtime_symbol(const char* symbol) {
  void* lib = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
#ifdef LUMARET_ORT_LIBRARY_PATH
  // The search by name goes through the caller's RUNPATH, which an interposed dlopen
  // (as under sanitizers) does not see; the build knows where the library is.
  if (lib == nullptr) lib = ::dlopen(LUMARET_ORT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return unexpected(std::string("cannot load ") + kLibraryName + ": " + (why != nullptr ? why : "unknown error"));
  }
  return ::dlsym(lib, symbol);
}

}  // namespace lumaret
#endif
