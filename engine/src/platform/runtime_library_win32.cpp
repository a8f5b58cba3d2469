#ifdef _WIN32
#include <windows.h>

#include "platform/io_error.h"
#include "platform/runtime_library.h"
#include "platform/stderr_silencer.h"
#include "platform/win32.h"

namespace lumaret {

namespace {
constexpr const wchar_t* kLibraryName = L"onnxruntime.dll";
}  // namespace

std::string_view runtime_library_name() { return "onnxruntime.dll"; }

Expected<void*, std::string> load_runtime_symbol(const char* symbol) {
  // From the executable's own folder, by full path, so that its neighbours (DirectML.dll
  // and the shader compilers) are found there too and nothing else is picked up.
  std::wstring path = kLibraryName;
  if (auto exe = module_file_name()) {
    const std::size_t cut = exe->find_last_of(L"\\/");
    if (cut != std::wstring::npos) path = exe->substr(0, cut + 1) + kLibraryName;
  }
  HMODULE lib = nullptr;
  {
    // The library's C runtime takes its stderr at load: let it keep the null device.
    const StderrSilencer quiet;
    lib = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  if (lib == nullptr) {
    const IoError why = IoError::from_os(static_cast<int>(::GetLastError()));
    return unexpected("cannot load " + from_wide(path) + ": " + io_error_text(why));
  }
  return reinterpret_cast<void*>(::GetProcAddress(lib, symbol));
}

}  // namespace lumaret
#endif
