/*
 * Converts text between UTF-16 and UTF-8. Both directions decode one code point at a time and
 * re-encode it with the shared helpers from common/utf8.h. The two UTF-16 entry points share one
 * template loop and differ only in the callback for an unpaired surrogate: the strict one aborts,
 * the lossy one writes U+FFFD and goes on.
 */
#include "platform/utf16.h"

#include <cstdint>

#include "common/utf8.h"

namespace lumaret {
namespace {

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Converts text, handing each unpaired surrogate to on_unpaired; stops with false as
// soon as on_unpaired does.
template <class OnUnpaired>
bool convert(std::u16string_view text, std::string& out, OnUnpaired on_unpaired) {
  // Each UTF-16 unit yields at most three UTF-8 bytes, and a pair of units yields four, so this
  // one reservation covers the whole output.
  out.reserve(out.size() + text.size() * 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (is_high_surrogate(u) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      const std::uint32_t cp = 0x10000 + ((std::uint32_t(u) - 0xD800) << 10) + (std::uint32_t(text[i + 1]) - 0xDC00);
      append_utf8(out, cp);
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      if (!on_unpaired(out)) return false;
    } else {
      append_utf8(out, u);
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  if (!convert(text, out, [](std::string&) { return false; })) return std::nullopt;
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  convert(text, out, [](std::string& o) {
    o += "\xEF\xBF\xBD";
    return true;
  });
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // The loop has no step of its own, so it relies on decode_utf8 to move i past each decoded
  // sequence. After a malformed byte, only that one byte is skipped here.
  for (std::size_t i = 0; i < text.size();) {
    const std::int32_t cp = decode_utf8(text, i);
    if (cp < 0) {
      out += u'\xFFFD';
      ++i;
    } else if (cp >= 0x10000) {
      // For example, 0x1F600 gives v = 0xF600, which is written as 0xD800 + 0x3D = D83D followed
      // by 0xDC00 + 0x200 = DE00.
      const std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace lumaret
