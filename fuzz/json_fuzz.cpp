// The protocol's JSON reader on arbitrary bytes. Whatever it accepts, the writer must turn
// into a text that reads again. For input that is valid UTF-8, as every protocol line is,
// the value read back must be the value first read and must write the same text. (Bytes
// that are not UTF-8 are written as U+FFFD, which can merge or reorder object keys.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/json.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumaret;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json(text);
  if (!value) {
    // Touch the error the way a reply would.
    (void)value.error().message();
    return 0;
  }
  const std::string written = to_json(*value);
  auto again = parse_json(written);
  if (!again) {
    std::fprintf(stderr, "json_fuzz: written text does not read back: %s\n", again.error().message().c_str());
    std::abort();
  }
  if (!is_valid_utf8(text)) return 0;
  if (!(*again == *value)) {
    std::fprintf(stderr, "json_fuzz: the value read back differs\n");
    std::abort();
  }
  if (to_json(*again) != written) {
    std::fprintf(stderr, "json_fuzz: writing is not stable\n");
    std::abort();
  }
  return 0;
}
