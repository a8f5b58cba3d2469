#pragma once
// The process's standard streams. POSIX forms in std_streams_posix.cpp, Windows forms
// (console input as UTF-16, console output through the UTF-16 interface) in
// std_streams_win32.cpp.
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace lumaret {

// Standard input as a stream of UTF-8 bytes. A missing or invalid handle reads as the end.
class StandardInput {
 public:
  StandardInput();
  ~StandardInput();
  StandardInput(const StandardInput&) = delete;
  StandardInput& operator=(const StandardInput&) = delete;

  // Bytes read (> 0), 0 at the end of input, < 0 on a failure that ends the input.
  // Interrupted reads are repeated. buffer must hold at least 6 bytes.
  std::ptrdiff_t read(std::span<char> buffer);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes all of bytes (UTF-8) with as few writes as the system allows; failures are ignored.
void write_standard_output(std::string_view bytes);
void write_standard_error(std::string_view bytes);

// Once at start: a reader of our output that goes away must not end the process.
void prepare_standard_streams();

}  // namespace lumaret
