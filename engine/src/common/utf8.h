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

// is_valid_utf8 over text that arrives in pieces, which may cut a sequence in two.
class Utf8Checker {
 public:
  void add(std::string_view piece);
  // Whether all the pieces together are valid UTF-8, ending on a whole sequence.
  bool valid() const { return valid_ && pending_size_ == 0; }

 private:
  char pending_[4] = {};  // the start of a sequence that the last piece cut
  std::size_t pending_size_ = 0;
  bool valid_ = true;
};

// Appends `s` with every malformed byte replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view s);

}  // namespace lumaret
