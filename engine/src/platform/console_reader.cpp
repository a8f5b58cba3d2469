#include "platform/console_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "platform/utf16.h"

namespace lumaret {
namespace {

constexpr char16_t kCtrlZ = 0x1A;

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

}  // namespace

std::ptrdiff_t ConsoleReader::read(std::span<char> buffer) {
  // One spare unit in front for a leading surrogate held over from the last read.
  std::array<char16_t, kConsoleReadUnits + 1> units;
  for (;;) {
    const std::size_t held = pending_high_ ? 1 : 0;
    if (held) units[0] = *pending_high_;
    // Up to three UTF-8 bytes per unit; a joined pair needs four for its two units,
    // one more than the held unit's share, hence the one unit less.
    const std::size_t ask = std::min(kConsoleReadUnits, buffer.size() / 3) - held;
    const Utf16Read got = source_.read(std::span<char16_t>(units.data() + held, ask));
    switch (got.status) {
      case Utf16Read::Status::Cancelled: continue;
      case Utf16Read::Status::Failed: return -1;
      case Utf16Read::Status::End:
        // A leading surrogate with nothing after it does not convert.
        return pending_high_ ? -1 : 0;
      case Utf16Read::Status::Data: break;
    }
    if (got.count == 0) return pending_high_ ? -1 : 0;
    std::size_t n = held + std::min(got.count, ask);
    pending_high_.reset();
    if (units[n - 1] == kCtrlZ) {
      --n;
    } else if (is_high_surrogate(units[n - 1])) {
      // Its trailing half comes with the next read.
      pending_high_ = units[--n];
      if (n == 0) continue;
    }
    const auto text = utf16_to_utf8(std::u16string_view(units.data(), n));
    if (!text) return -1;
    if (text->empty()) return 0;
    std::memcpy(buffer.data(), text->data(), text->size());
    return static_cast<std::ptrdiff_t>(text->size());
  }
}

}  // namespace lumaret
