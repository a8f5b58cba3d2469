#pragma once
// UTF-8 checks for what crosses the protocol: input lines must be valid, and
// text that came from outside (paths from the environment or the file system)
// is made valid before it is written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumaret {

// Decodes one scalar value at `i` and advances past it; -1 (and `i` unchanged)
// on malformed UTF-8.
std::int32_t decode_utf8(std::string_view s, std::size_t& i);

bool is_valid_utf8(std::string_view s);

// Appends `s` with every malformed byte replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view s);

}  // namespace lumaret
