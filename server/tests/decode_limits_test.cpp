// Files whose headers claim huge images, sent to the real server under a 1 GiB address
// space cap: each is refused with the codec's text before its buffers are allocated, and
// the server carries on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mcp/json.h"
#include "support/image_fixtures.h"
#include "support/process.h"
#include "support/process_assertions.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using lumaret::JsonValue;
using lumaret::testing::TempDir;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    std::error_code ec;
    if (end > start && fs::is_regular_file(candidate, ec)) return candidate.string();
    start = end + 1;
  }
  return {};
}

std::string split_scan_line(const std::string& path, int id) {
  JsonValue::Object arguments{{"path", JsonValue(path)}, {"output_dir", JsonValue(path + ".crops")}};
  JsonValue::Object params{{"name", JsonValue("split_scan")}, {"arguments", JsonValue(std::move(arguments))}};
  JsonValue::Object request{{"jsonrpc", JsonValue("2.0")},
                            {"id", JsonValue(id)},
                            {"method", JsonValue("tools/call")},
                            {"params", JsonValue(std::move(params))}};
  return lumaret::to_json(JsonValue(std::move(request))) + "\n";
}

TEST(DecodeBombs, RefusedWithinAOneGibibyteAddressSpace) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space cap";
  const std::string prlimit = find_program("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit (util-linux) is not installed";

  TempDir dir;
  const std::string limit = "Memory limit exceeded";
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t sparse_size;  // the file is extended to this size with a hole, when non-zero
    std::string want;      // the codec's text after "cannot open <path>: "
  };
  // Progressive: the pixels alone (13377 x 13377 x 3) fit just under the limit; the
  // whole-image coefficient buffers do not.
  const std::string progressive =
      lumaret::testing::with_jpeg_frame_size(lumaret::testing::progressive_jpeg(lumaret::testing::noise_image(32, 32, 3)),
                                             13377, 13377);
  const Case cases[] = {
      {"grey.png", lumaret::testing::png_header_file(0x7fffffff, 1, 8, 0), 0, limit},
      {"rgb.png", lumaret::testing::png_header_file(0x7fffffff, 1, 8, 2), 0, limit},
      {"rgba16.png", lumaret::testing::png_header_file(0x7fffffff, 1, 16, 6), 0, limit},
      {"width_past_the_format.png", lumaret::testing::png_header_file(0x80000000u, 1, 8, 0), 0,
       "Format error decoding Png: PNG unsigned integer out of range"},
      {"progressive.jpg", progressive, 0, limit},
      {"sparse.webp", lumaret::testing::webp_header(16383, 16383, 0x7ffffff8), 0x80000000ull, limit},
      // Small enough in pixels, but the decoder would need the whole file in memory.
      {"sparse_small.webp", lumaret::testing::webp_header(64, 64, 0x7ffffff8), 0x80000000ull, limit},
  };
  std::string input;
  int id = 1;
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    lumaret::testing::write_file(path, c.bytes);
    if (c.sparse_size) fs::resize_file(path, c.sparse_size);
    input += split_scan_line(path, id++);
  }
  input += "{\"jsonrpc\":\"2.0\",\"id\":\"last\",\"method\":\"ping\"}\n";

  lumaret::testing::ProcessOptions options;
  options.args = {"--as=1073741824", LUMARET_MCP_BINARY};
  const auto result = lumaret::testing::run_process(prlimit, input, options);
  EXPECT_TRUE(lumaret::testing::ExitedCleanly(result));

  std::vector<std::string> lines;
  for (size_t start = 0, end; start < result.out.size(); start = end + 1) {
    end = result.out.find('\n', start);
    if (end == std::string::npos) end = result.out.size();
    lines.push_back(result.out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << result.out << result.err;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto reply = lumaret::parse_json(lines[i]);
    ASSERT_TRUE(reply.has_value()) << lines[i];
    const JsonValue* res = reply->find("result");
    ASSERT_NE(res, nullptr) << lines[i];
    EXPECT_TRUE(res->find("isError")->as_bool()) << cases[i].name;
    EXPECT_EQ(res->find("content")->as_array().at(0).find("text")->as_string(),
              "cannot open " + dir.file(cases[i].name) + ": " + cases[i].want)
        << cases[i].name;
  }
  EXPECT_NE(lines.back().find("\"last\""), std::string::npos) << lines.back();
}

}  // namespace
