// Crafted input sent to the real server: headers claiming huge images, tiny files that
// decode into huge buffers or take thousands of passes, and a request line larger than the
// server's memory. Each gets its reply and the server carries on; on Linux it runs under a
// 1 GiB address space cap.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

using lumaret::testing::kAddressSanitizer;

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

std::string ping_line(int id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":\"ping " + std::to_string(id) + "\",\"method\":\"ping\"}\n";
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; start < out.size(); start = end + 1) {
    end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
  }
  return lines;
}

// The text of a tools/call reply that reports a failure, or what was wrong with the line.
std::string failure_text(const std::string& line) {
  auto reply = lumaret::parse_json(line);
  const JsonValue* result = reply ? reply->find("result") : nullptr;
  if (result == nullptr) return "<not a result: " + line + ">";
  const JsonValue* is_error = result->find("isError");
  if (is_error == nullptr || !is_error->is_bool() || !is_error->as_bool()) return "<not a failure: " + line + ">";
  return result->find("content")->as_array().at(0).find("text")->as_string();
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

  const std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << result.out << result.err;
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(failure_text(lines[i]), "cannot open " + dir.file(cases[i].name) + ": " + cases[i].want) << cases[i].name;
  EXPECT_NE(lines.back().find("\"last\""), std::string::npos) << lines.back();
}

// Tiny files that once cost the server an abort, over a gigabyte or two minutes. Each
// gets its reply, and the ping after it is answered. Without a cap (on Windows) the grey
// images and the tall bitmap are within every limit and decode in full. Files refused from
// their headers go first, in a server of their own, whose peak stays that of an idle one.
TEST(DecodeBombs, CraftedFilesEachGetAReplyAndThePingAfterIt) {
#ifdef _WIN32
  const bool capped = false;
  const std::string program = LUMARET_MCP_BINARY;
  lumaret::testing::ProcessOptions options;
#else
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space cap";
  const bool capped = true;
  const std::string program = find_program("prlimit");
  if (program.empty()) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  lumaret::testing::ProcessOptions options;
  options.args = {"--as=1073741824", LUMARET_MCP_BINARY};
#endif
  namespace t = lumaret::testing;
  TempDir dir;
  const std::string limit = "Memory limit exceeded";
  const std::string no_photos = "no individual photos were detected on the scan";
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t size;          // the file is extended to this size with zeros, when larger
    std::string capped;     // the reply's text under the cap
    std::string uncapped;   // and without it
  };
  auto refused = [&](const char* name, const std::string& why) { return "cannot open " + dir.file(name) + ": " + why; };
  const std::string scans = "Format error decoding Jpeg: more than 256 scans";
  const std::vector<Case> from_headers = {
      // SDL pads every one-byte row to four.
      {"rle8.bmp", t::empty_run_length_bmp(1, 134217728, false), 0, refused("rle8.bmp", limit),
       refused("rle8.bmp", limit)},
      {"rle4.bmp", t::empty_run_length_bmp(1, 134217728, true), 0, refused("rle4.bmp", limit),
       refused("rle4.bmp", limit)},
      // libwebp's ARGB canvas alone passes the limit.
      {"lossless.webp", t::zero_bit_webp(13377, 13377), 0, refused("lossless.webp", limit),
       refused("lossless.webp", limit)},
      // The RGBA image fits, the 400 MB tile buffer beside it does not.
      {"tiled.tiff", t::zero_tiled_tiff(11584, 11584, 16384, 8192), 0, refused("tiled.tiff", limit),
       refused("tiled.tiff", limit)},
      // A thousand text chunks of 8 MB each, which the decoder never needs.
      {"text.png", t::text_bomb_png(999, 8000000), 0, no_photos, no_photos},
  };
  const std::vector<Case> decoded = {
      // The grey samples fit the limit with libpng's and zlib's buffers beside them, but
      // their RGB copy is three times as large.
      {"grey.png", t::zero_png(23170, 23150, 0), 0, refused("grey.png", limit), no_photos},
      {"grey_alpha.png", t::zero_png(16383, 16370, 4), 0, refused("grey_alpha.png", limit), no_photos},
      // The decode holds stb_image's buffer alone, so the RGB copy still fits under the cap.
      {"whole32.bmp", t::bmp_header(11585, 11585, 32), t::bmp_file_size(11585, 11585, 32), no_photos, no_photos},
      // The scan splitter's resize weights for one column of 120 million rows do not fit.
      {"tall24.bmp", t::bmp_header(1, 120000000, 24), t::bmp_file_size(1, 120000000, 24),
       "not enough memory to find the photos on the scan", no_photos},
      // Every scan is a pass over 2.7 million blocks.
      {"scans.jpg", t::eob_run_jpeg(8456, 20584, 5000), 0, refused("scans.jpg", scans), refused("scans.jpg", scans)},
  };

  auto run = [&](const std::vector<Case>& cases) {
    std::string input;
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string path = dir.file(cases[i].name);
      lumaret::testing::write_file(path, cases[i].bytes);
      if (cases[i].size > cases[i].bytes.size()) fs::resize_file(path, cases[i].size);
      input += split_scan_line(path, int(i));
      input += ping_line(int(i));
    }
    const auto result = lumaret::testing::run_process(program, input, options);
    EXPECT_TRUE(lumaret::testing::ExitedCleanly(result));
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 2 * cases.size()) << result.out << result.err;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      EXPECT_EQ(failure_text(lines[2 * i]), capped ? c.capped : c.uncapped) << c.name;
      EXPECT_EQ(lines[2 * i + 1], "{\"id\":\"ping " + std::to_string(i) + "\",\"jsonrpc\":\"2.0\",\"result\":{}}")
          << c.name;
    }
  };
  run(from_headers);
#ifndef _WIN32
  // The largest peak of the servers this test process has waited for so far.
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "kB at the peak";
#endif
  run(decoded);
}

#ifndef _WIN32
// A line of 1.4 GB cannot be held under a 1 GiB cap: it is read to its end, answered as a
// line the reader could not finish, and the ping after it is answered. The test writes it
// in pieces, never holding it.
TEST(OversizedInput, ALineTooLongToHoldIsAnsweredThenThePingAfterIt) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space cap";
  const std::string prlimit = find_program("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  lumaret::testing::ProcessOptions options;
  options.args = {"--as=1073741824", LUMARET_MCP_BINARY};
  lumaret::testing::ChildProcess child(prlimit, options);
  ASSERT_TRUE(lumaret::testing::Started(child));

  constexpr uint64_t kLineLength = 1400000000;
  const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"pad\":\"", tail = "\"}}\r\n";
  const std::string piece(1 << 20, 'a');
  bool written = child.write(head);
  // The carriage return and line feed are not part of the line's length.
  for (uint64_t left = kLineLength - head.size() - (tail.size() - 2); written && left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, piece.size());
    written = child.write(std::string_view(piece).substr(0, n));
    left -= n;
  }
  if (written) written = child.write(tail + ping_line(2));
  if (!written) FAIL() << "the server stopped reading: it " << child.finish().describe();
  EXPECT_EQ(child.read_line(std::chrono::seconds(120)),
            "{\"error\":{\"code\":-32700,\"message\":\"parse error: EOF while parsing a value at line 1 column " +
                std::to_string(kLineLength) + "\"},\"id\":null,\"jsonrpc\":\"2.0\"}");
  EXPECT_EQ(child.read_line(std::chrono::seconds(60)), "{\"id\":\"ping 2\",\"jsonrpc\":\"2.0\",\"result\":{}}");
  const auto ended = child.finish();
  EXPECT_TRUE(lumaret::testing::ExitedCleanly(ended));
  EXPECT_EQ(ended.err, "");
}
#endif

// Short BMP files claiming pictures of up to 512 MiB: the first three are fuzz findings, then
// for each header size one file ending inside the header, one inside the palette and one
// inside the pixels, and run-length streams cut short. The reader once filled every claimed
// row past the end, at seconds and hundreds of megabytes a file. Each is now refused before any row is read, so the server's
// peak stays that of an idle one, and the ping after it is answered.
TEST(DecodeBombs, ShortBitmapsAreRefusedAtOnce) {
  namespace t = lumaret::testing;
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"1x134219264_1_bit", std::string("BM\x40\x00\x00\x00\x00\x00\x00\x00\x3e\x00\x00\x00\x28\x00\x00\x00\x01"
                                        "\x00\x00\x00\x00\x06\x00\x08\x01\x00\x01", 29)},
      {"51x2097152_4_bit", std::string("BM\xf2\x00\x00\x7a\x00\x00\x00\x00\x00\x02\x00\x00\x6c\x00\x00\x00\x33"
                                       "\x00\x00\x00\x00\x00\x20\x00\x01\x00\x04\x00\x00\x00", 32)},
      {"33571638x5_4_bit", std::string("BM\xf2\x00\x00\x7a\x00\x00\x00\x00\x00\x02\x00\x00\x6c\x00\x00\x00\x36"
                                       "\x43\x00\x02\x05\x00\x00\x00\x01\x00\x04\x00\x00\x00", 32)},
  };
  // 8192 x 16384: even four channels a pixel are within the limit. The headers end at most
  // four bytes after the depth, before the compression is whole (inside the depth, for the
  // 12-byte header that ends with it); the pixels after three and a half rows.
  constexpr uint32_t kWidth = 8192, kHeight = 16384;
  enum Where { Header, Palette, Pixels };
  const char* const where_names[] = {"header", "palette", "pixels"};
  const struct {
    uint32_t info_size;
    uint16_t bits;
    Where where;
    size_t header_end;
  } cuts[] = {
      {12, 24, Header, 25},  {12, 8, Palette, 0},  {12, 1, Pixels, 0},   {40, 32, Header, 30},
      {40, 4, Palette, 0},   {40, 16, Pixels, 0},  {56, 16, Header, 31}, {56, 1, Palette, 0},
      {56, 24, Pixels, 0},   {108, 8, Header, 32}, {108, 8, Palette, 0}, {108, 32, Pixels, 0},
      {124, 4, Header, 33},  {124, 4, Palette, 0}, {124, 8, Pixels, 0},
  };
  for (const auto& cut : cuts) {
    std::string bytes = t::bmp_headers(cut.info_size, kWidth, kHeight, cut.bits);
    const size_t row = (size_t(kWidth) * cut.bits / 8 + 3) / 4 * 4;
    if (cut.where == Header)
      bytes.resize(cut.header_end);
    else if (cut.where == Palette)
      bytes.resize((14 + cut.info_size + bytes.size()) / 2);
    else
      bytes += std::string(3 * row + row / 2, '\x55');
    cases.push_back({std::to_string(cut.info_size) + "_byte_header_" + std::to_string(cut.bits) + "_bit_cut_in_" +
                         where_names[cut.where],
                     std::move(bytes)});
  }
  // Run-length streams that end before their end-of-bitmap code: SDL would clear 128 MiB of
  // indices before it found out.
  for (const bool four_bit : {false, true}) {
    std::string bytes = t::empty_run_length_bmp(kWidth, kHeight, four_bit);
    bytes.resize(bytes.size() - 2);
    bytes += std::string("\x04\x11\x00\x00\x00\x03\x12\x34", 8);  // a run, a line's end, three bytes of four
    cases.push_back({std::string(four_bit ? "rle4" : "rle8") + "_stream_cut_before_its_end", std::move(bytes)});
  }

  t::ChildProcess server(LUMARET_MCP_BINARY);
  ASSERT_TRUE(t::Started(server));
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = dir.file(cases[i].name + ".bmp");
    t::write_file(path, cases[i].bytes);
    ASSERT_TRUE(server.write(split_scan_line(path, int(i)) + ping_line(int(i))));
    const auto reply = server.read_line();
    const auto pong = server.read_line();
    ASSERT_TRUE(reply && pong) << cases[i].name << ": the server " << server.finish().describe();
    EXPECT_EQ(failure_text(*reply), "cannot open " + path + ": Format error decoding Bmp: unexpected end of file")
        << cases[i].name;
    EXPECT_EQ(*pong, "{\"id\":\"ping " + std::to_string(i) + "\",\"jsonrpc\":\"2.0\",\"result\":{}}") << cases[i].name;
  }
  // Reading past the end took the claimed picture's memory, 300 MiB and more.
  const auto peaks = server.memory_peaks();
  ASSERT_TRUE(peaks.has_value());
  EXPECT_LT(peaks->resident, 64u << 20);
  EXPECT_TRUE(t::ExitedCleanly(server.finish()));
}

// Files cut short whose headers claim pictures of hundreds of megabytes. The decoders once
// took and cleared the whole picture before they read a row, and a JPEG decoder went on
// over every row on padding. Rows now come as they are read, and a JPEG stops where its
// data does, so each costs what it held: the server's peak stays that of an idle one.
TEST(DecodeBombs, FilesCutShortCostWhatTheyHeld) {
  namespace t = lumaret::testing;
  TempDir dir;
  t::ZeroTiff strips;
  strips.width = strips.height = 12000;
  strips.rows_per_strip = 16;
  const std::string tiff = t::zero_tiff(strips);
  // Three scans, one a component, cut inside the first: the scans are read whole into
  // coefficient buffers before any row comes out.
  const std::string scans = t::with_jpeg_frame_size(t::one_scan_per_component_jpeg(t::noise_image(64, 64, 3)), 8000, 8000);
  const size_t inside_first_scan = scans.find("\xff\xda") + 200;
  const struct {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"cut.png", t::png_header_file(20000, 20000, 8, 0), "Format error decoding Png: Not enough image data"},
      {"cut.jpg", t::black_jpeg(8000, 8000).substr(0, 2000), "Format error decoding Jpeg: Premature end of input file"},
      {"cut_scans.jpg", scans.substr(0, inside_first_scan), "Format error decoding Jpeg: Premature end of input file"},
      {"cut.tiff", tiff.substr(0, tiff.size() / 64),
       "Format error decoding Tiff: TIFFFillStrip: Read error at scanline 16; got 247 bytes, expected 587"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string path = dir.file(cases[i].name);
    t::write_file(path, cases[i].bytes);
    t::ChildProcess server(LUMARET_MCP_BINARY);
    ASSERT_TRUE(t::Started(server));
    ASSERT_TRUE(server.write(split_scan_line(path, int(i)) + ping_line(int(i))));
    const auto reply = server.read_line();
    const auto pong = server.read_line();
    ASSERT_TRUE(reply && pong) << cases[i].name << ": the server " << server.finish().describe();
    EXPECT_EQ(failure_text(*reply), "cannot open " + path + ": " + cases[i].why) << cases[i].name;
    EXPECT_EQ(*pong, "{\"id\":\"ping " + std::to_string(i) + "\",\"jsonrpc\":\"2.0\",\"result\":{}}") << cases[i].name;
    const auto peaks = server.memory_peaks();
    EXPECT_TRUE(t::ExitedCleanly(server.finish()));
    // The sanitizers write shadow memory for the untouched part of a large block as well.
    if (kAddressSanitizer) continue;
    ASSERT_TRUE(peaks.has_value());
    EXPECT_LT(peaks->resident, 64u << 20) << cases[i].name;
  }
}

}  // namespace

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Crafted files whose libraries would take more than the limit where no header shows it: a
// profile that pushes the image past the part of the file read for its features, a
// codec's own buffer, a reader that holds a strip per sample, a strip that claims a
// gigabyte. Each goes to a server of its own, which refuses it and answers the ping after
// it; its peak stays within the limit and a margin, above an idle server's.
TEST(DecodeBombs, LibraryBuffersCountWhereTheyAreTaken) {
  namespace t = lumaret::testing;
  TempDir dir;
  t::ZeroTiff pixarlog;
  pixarlog.width = pixarlog.height = pixarlog.tile_width = pixarlog.tile_height = 8752;
  pixarlog.compression = 32909;
  t::ZeroTiff planes;
  planes.width = planes.height = 9400;
  planes.samples = 2;
  planes.photometric = 1;
  planes.planar = 2;
  planes.extra_samples = 2;
  t::ZeroTiff claims;
  claims.width = claims.height = 10000;
  claims.samples = 1;
  claims.photometric = 1;
  claims.claimed_bytes = 1000000000;
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t size;  // the file is extended to this size with a hole, when larger
  };
  const Case cases[] = {
      {"profile.webp", t::with_icc_profile(t::zero_bit_webp(13000, 13000), 13000, 13000, 9000), 0},
      {"pixarlog.tiff", t::zero_tiff(pixarlog), 0},
      {"planes.tiff", t::zero_tiff(planes), 0},
      {"claims.tiff", t::zero_tiff(claims), 120000000},
  };

  auto peaks_after = [&](const std::string& request, std::vector<std::string>& replies) {
    lumaret::testing::ChildProcess server(LUMARET_MCP_BINARY);
    std::optional<lumaret::testing::ChildProcess::MemoryPeaks> peaks;
    if (server.started() && server.write(request + ping_line(1))) {
      while (replies.size() < 2) {
        auto line = server.read_line(std::chrono::seconds(120));
        if (!line) break;
        replies.push_back(*line);
      }
      peaks = server.memory_peaks();
    }
    const auto ended = server.finish();
    EXPECT_TRUE(lumaret::testing::ExitedCleanly(ended));
    return peaks;
  };
  std::vector<std::string> idle_replies;
  const auto idle = peaks_after(ping_line(0), idle_replies);
  ASSERT_TRUE(idle.has_value());

  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    lumaret::testing::write_file(path, c.bytes);
    if (c.size > c.bytes.size()) fs::resize_file(path, c.size);
    std::vector<std::string> replies;
    const auto peaks = peaks_after(split_scan_line(path, 1), replies);
    ASSERT_EQ(replies.size(), 2u) << c.name;
    EXPECT_EQ(failure_text(replies[0]), "cannot open " + path + ": Memory limit exceeded") << c.name;
    EXPECT_EQ(replies[1], "{\"id\":\"ping 1\",\"jsonrpc\":\"2.0\",\"result\":{}}") << c.name;
    // The sanitizers' shadow memory and quarantine make these figures meaningless.
    if (kAddressSanitizer) continue;
    ASSERT_TRUE(peaks.has_value()) << c.name;
    EXPECT_LE(peaks->resident, 600 * kMiB) << c.name;
    EXPECT_LE(peaks->virtual_size, idle->virtual_size + 600 * kMiB) << c.name;
  }
}

}  // namespace
