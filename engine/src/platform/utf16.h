#pragma once
// UTF-16 <-> UTF-8 conversion for the text that crosses the Windows API (console input,
// paths, environment values, system messages). Pure code, exercised on every platform.
#include <optional>
#include <string>
#include <string_view>

namespace lumaret {

// UTF-8 of the UTF-16 text, or nullopt when it holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// UTF-8 of the UTF-16 text with each unpaired surrogate shown as U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// UTF-16 of the UTF-8 text; each malformed byte becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace lumaret
