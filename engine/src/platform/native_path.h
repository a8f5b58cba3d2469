#pragma once
// The form in which the system's own path interfaces take a path: UTF-16 on Windows,
// the UTF-8 bytes unchanged on POSIX. Matches the runtime's ORTCHAR_T on both.
#include <string>

namespace lumaret {

#ifdef _WIN32
using NativePathChar = wchar_t;
#else
using NativePathChar = char;
#endif
using NativePath = std::basic_string<NativePathChar>;

NativePath native_path(const std::string& utf8);

}  // namespace lumaret
