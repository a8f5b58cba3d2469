#pragma once
// UTF-8 in and out: input lines must be valid, text that came from outside (paths from
// the environment or the file system) is made valid before it is written, and the
// platform converts to and from UTF-16.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumaret {

// Decodes one scalar value at `i` and advances past it; -1 (and `i` unchanged)
// on malformed UTF-8.
std::int32_t decode_utf8(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, std::uint32_t cp);

bool is_valid_utf8(std::string_view s);

// Appends `s` with every malformed byte replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view s);

}  // namespace lumaret
