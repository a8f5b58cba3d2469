#pragma once
// Reading a console's UTF-16 input as a UTF-8 byte stream. The rules are pure code over
// an abstract source of UTF-16 pieces, so they run without a console; the Windows
// standard-input reader plugs the console into it.
#include <cstddef>
#include <optional>
#include <span>

namespace lumaret {

// At most this many UTF-16 units are asked for per read: a third of the 12,288-byte input
// buffer, so that the converted UTF-8 always fits.
inline constexpr std::size_t kConsoleReadUnits = 4096;

struct Utf16Read {
  enum class Status { Data, End, Cancelled, Failed };
  Status status;
  std::size_t count = 0;  // units placed in the buffer, for Data
};

class Utf16Source {
 public:
  virtual ~Utf16Source() = default;
  // Reads up to buffer.size() units. Cancelled: the read was broken off by Ctrl+C.
  virtual Utf16Read read(std::span<char16_t> buffer) = 0;
};

class ConsoleReader {
 public:
  explicit ConsoleReader(Utf16Source& source) : source_(source) {}

  // UTF-8 bytes placed in buffer (> 0), 0 at the end of input, < 0 on a failure that ends
  // the input (a failed read, or text that does not convert from UTF-16). A read that ends
  // in Ctrl+Z (U+001A) drops it, so one alone ends the input; a cancelled read is repeated;
  // a surrogate pair split between reads is joined. buffer must hold at least 6 bytes.
  std::ptrdiff_t read(std::span<char> buffer);

 private:
  Utf16Source& source_;
  std::optional<char16_t> pending_high_;  // a leading surrogate that ended the last read
};

}  // namespace lumaret
