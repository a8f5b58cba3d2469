/*
 * The NUL-byte check and its error, shared by both platforms' path calls.
 */
#include "platform/os.h"

namespace lumaret {

bool has_nul_byte(const std::string& path) { return path.find('\0') != std::string::npos; }

IoError nul_byte_error() { return IoError{0, "path contains a NUL byte"}; }

}  // namespace lumaret
