// The two tools end to end: the real server binary over pipes, with the
// generated test models in a temporary model folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "image/codec.h"
#include "image/rgb_buffer.h"
#include "mcp/json.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "support/process.h"
#include "support/image_fixtures.h"
#include "support/process_assertions.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using lumaret::JsonValue;
using lumaret::RgbBuffer;
using lumaret::testing::ProcessOptions;
using lumaret::testing::ExitedCleanly;
using lumaret::testing::ProcessResult;
using lumaret::testing::Started;
using lumaret::testing::TempDir;

namespace {

// The text the server gives when its search finds no model folder. Tests compare it whole or look
// for it with find.
constexpr const char* kNotInstalled =
    "the Lumaret models are not installed. Open the Corvane Lumaret app once and let it download its "
    "models, then retry.";

// A tools/call answer reduced to result.isError and the text of the first item in result.content.
struct Reply {
  bool is_error = false;
  std::string text;
};

// The LF ends each request, so several requests can be joined into one input. The id defaults to
// 1, so calls in one run share it and replies are matched to calls by order alone.
std::string call_line(const std::string& tool, const JsonValue& arguments, int id = 1) {
  JsonValue::Object params{{"name", JsonValue(tool)}, {"arguments", arguments}};
  JsonValue::Object request{{"jsonrpc", JsonValue("2.0")},
                            {"id", JsonValue(id)},
                            {"method", JsonValue("tools/call")},
                            {"params", JsonValue(std::move(params))}};
  return lumaret::to_json(JsonValue(std::move(request))) + "\n";
}

// args({}) is an empty object, which FailureTexts expects the server to treat as a missing path.
JsonValue args(std::initializer_list<std::pair<const std::string, JsonValue>> members) {
  return JsonValue(JsonValue::Object(members));
}

// Splits standard output at each LF. A final LF ends the loop, so no empty line is parsed. A line
// that fails to parse or has no result adds a test failure and yields no Reply, so the caller's
// count check fails as well.
std::vector<Reply> replies_of(const ProcessResult& result) {
  std::vector<Reply> replies;
  size_t start = 0;
  while (start < result.out.size()) {
    size_t end = result.out.find('\n', start);
    if (end == std::string::npos) end = result.out.size();
    auto parsed = lumaret::parse_json(std::string_view(result.out).substr(start, end - start));
    EXPECT_TRUE(parsed.has_value()) << result.out;
    if (parsed) {
      const JsonValue* res = parsed->find("result");
      EXPECT_NE(res, nullptr) << result.out;
      if (res != nullptr) {
        Reply r;
        r.is_error = res->find("isError")->as_bool();
        r.text = res->find("content")->as_array().at(0).find("text")->as_string();
        replies.push_back(std::move(r));
      }
    }
    start = end + 1;
  }
  return replies;
}

// Environment with no model folder anywhere unless the test gives one.
ProcessOptions no_models() {
  ProcessOptions o;
  o.env["LUMARET_MODEL_DIR"] = std::nullopt;
  o.env["LOCALAPPDATA"] = std::nullopt;
  return o;
}

// LOCALAPPDATA stays removed, so only the given folder can be found.
ProcessOptions with_models(const std::string& dir) {
  ProcessOptions o = no_models();
  o.env["LUMARET_MODEL_DIR"] = dir;
  return o;
}

// run_process writes all the lines and then closes standard input. Each test expects one reply per
// line and a clean exit at end of input.
ProcessResult run_calls(const std::vector<std::string>& lines, const ProcessOptions& options) {
  std::string input;
  for (const auto& l : lines) input += l;
  return lumaret::testing::run_process(LUMARET_MCP_BINARY, input, options);
}

// With no reply, a default Reply (is_error false, empty text) is returned, so the caller's text
// checks fail instead of indexing past the end. raw receives a copy for checks on stderr.
Reply run_one(const std::string& tool, const JsonValue& arguments, const ProcessOptions& options,
              ProcessResult* raw = nullptr) {
  ProcessResult r = run_calls({call_line(tool, arguments)}, options);
  EXPECT_TRUE(ExitedCleanly(r));
  if (raw != nullptr) *raw = r;
  auto replies = replies_of(r);
  EXPECT_EQ(replies.size(), 1u);
  return replies.empty() ? Reply{} : replies[0];
}

// One call to a running server, then a ping: the server must answer both.
std::optional<Reply> call_then_ping(lumaret::testing::ChildProcess& child, const std::string& call) {
  // The ping shows the server still answers after the call, for example one whose output name
  // holds a FIFO. Its reply is compared as text, so the member order of the server's output
  // matters.
  EXPECT_TRUE(child.write(call));
  auto line = child.read_line(std::chrono::seconds(30));
  if (!line) {
    ADD_FAILURE() << "no answer to the call";
    return std::nullopt;
  }
  EXPECT_TRUE(child.write("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n"));
  EXPECT_EQ(child.read_line(std::chrono::seconds(30)), "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}")
      << "no answer to the ping";
  // The call's reply is wrapped in a ProcessResult only so that replies_of can parse it.
  ProcessResult raw;
  raw.out = *line;
  auto replies = replies_of(raw);
  if (replies.size() != 1) return std::nullopt;
  return replies[0];
}

void save(const RgbBuffer& image, const std::string& path) {
  // A fatal assertion here returns from save only, so the calling test keeps running.
  auto saved = lumaret::save_image(image, path);
  ASSERT_TRUE(saved.has_value()) << path;
}

// Pixels are packed RGB, three bytes each, so pixel i starts at byte i*3.
RgbBuffer solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  RgbBuffer img(w, h);
  for (size_t i = 0; i < img.pixel_count(); ++i) {
    img.pixels[i * 3] = r;
    img.pixels[i * 3 + 1] = g;
    img.pixels[i * 3 + 2] = b;
  }
  return img;
}

// A white page with three textured photos, one per 200-pixel band.
RgbBuffer three_photo_scan() {
  // The page is 500x700. Each photo spans x 60 to 419 and 150 rows starting at y 40, 260 or 480,
  // leaving 70 blank rows between photos. Tests expect crops near 356x148, a few pixels inside the
  // 360x150 drawn.
  RgbBuffer page = solid(500, 700, 250, 250, 248);
  const uint32_t tops[] = {40, 260, 480};
  for (int k = 0; k < 3; ++k) {
    for (uint32_t y = tops[k]; y < tops[k] + 150; ++y) {
      for (uint32_t x = 60; x < 420; ++x) {
        uint8_t* p = page.at(x, y);
        // The texture depends on x, y and k, so no photo is a flat block and the three photos
        // differ from each other.
        p[0] = static_cast<uint8_t>(40 + (x * 7 + y * 3 + k * 50) % 90);
        p[1] = static_cast<uint8_t>(30 + (x * 5 + y * 11) % 80);
        p[2] = static_cast<uint8_t>(60 + k * 30);
      }
    }
  }
  return page;
}

RgbBuffer decode(const std::string& path) {
  // A failed decode gives an empty buffer, so size and pixel checks fail rather than crash.
  auto d = lumaret::decode_image(path);
  EXPECT_TRUE(d.has_value()) << path;
  return d ? lumaret::convert_to_rgb(*d) : RgbBuffer{};
}

// A model folder assembled from the generated models.
class ModelFolder {
 public:
  // Each pair names a subfolder of the generated models and a file in it. All the files are copied
  // flat into one temporary folder, which is the layout the server searches.
  explicit ModelFolder(std::initializer_list<std::pair<const char*, const char*>> files) {
    for (const auto& [sub, name] : files) {
      fs::copy_file(fs::path(lumaret::testing::test_models_dir()) / sub / name, dir_.path() / name);
    }
  }
  std::string str() const { return dir_.str(); }

 private:
  TempDir dir_;
};

// The files used as detector, face repairer, colorizer, quality upscaler and fast upscaler.
// StageArgumentRules shows which stage loads which file.
const std::pair<const char*, const char*> kDetector{"faces-detector", "yunet_2023mar.onnx"};
const std::pair<const char*, const char*> kRepairer{"faces-repairer", "gfpgan_v1.4_fp16.onnx"};
const std::pair<const char*, const char*> kColorizer{"color-colorizer", "ddcolor_fp16.onnx"};
const std::pair<const char*, const char*> kQuality{"color-upscale", "realesrgan_x4plus.onnx"};
const std::pair<const char*, const char*> kFast{"color-upscale", "realesr_general_x4v3.onnx"};

// Standard error holds our own lines only: what the runtime's GPU layer writes there
// (no adapter found) is silenced, so every check below is exact.
// The separator that the server's own joins use.
const std::string kSep(1, lumaret::kNativeSeparator);

// A file-system path from UTF-8 text, on every platform.
fs::path u8path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// split_scan's answer for the three crops of three_photo_scan() named after `stem` in
// `folder`; each crop is checked on disk.
std::string three_crops_listed(const std::string& folder, const std::string& stem) {
  // A folder F and the stem scan give the header line, then F, the separator and "scan photo
  // 1.png", and so on, one per line. Each crop's width must also be 356 within 3.
  std::string listed = "Split the scan into 3 photo(s):";
  for (int i = 1; i <= 3; ++i) {
    const std::string crop = folder + kSep + stem + " photo " + std::to_string(i) + ".png";
    listed += "\n" + crop;
    EXPECT_NEAR(decode(crop).width, 356, 3) << crop;
  }
  return listed;
}

std::string startup_line(const std::string& dir, const char* backend) {
  // The one line the server writes to stderr when it creates its engine. In these tests the
  // backend reads WebGpu when the folder holds the fast upscaler and Cpu otherwise.
  return "[lumaret-mcp] models " + dir + " (" + backend + ")\n";
}

}  // namespace

// All the cases go to one server run, so reply i answers case i, and the extra Photo.JPG call
// comes last.
TEST(CommonChecks, FailureTexts) {
  TempDir tmp;
  save(solid(8, 8, 1, 2, 3), tmp.file("Photo.JPG"));
  save(solid(8, 8, 1, 2, 3), tmp.file("real.png"));
  // These files all hold PNG bytes. The cases show that the extension chooses the decoder: .gif
  // and .xyz are refused, .jpg fails inside the JPEG decoder, and a file with no extension cannot
  // be determined.
  fs::copy_file(tmp.file("real.png"), tmp.file("scan"));
  fs::copy_file(tmp.file("real.png"), tmp.file("anim.gif"));
  fs::copy_file(tmp.file("real.png"), tmp.file("fake.jpg"));
  fs::copy_file(tmp.file("real.png"), tmp.file("odd.xyz"));
  const std::string scan = tmp.file("scan"), gif = tmp.file("anim.gif"), fake = tmp.file("fake.jpg");

  struct Case {
    JsonValue arguments;
    std::string text;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  // Arguments that are not an object, or a path that is not a string, all read as a missing path.
  // A folder and an empty path both read as not found.
  const std::vector<Case> cases = {
      {args({}), "missing required argument: path"},
      {JsonValue(JsonValue::Array{JsonValue("x")}), "missing required argument: path"},
      {args({{"path", JsonValue(5)}}), "missing required argument: path"},
      {args({{"path", JsonValue(nullptr)}}), "missing required argument: path"},
      {args({{"path", JsonValue(tmp.str())}}), "file not found: " + tmp.str()},
      {args({{"path", JsonValue(tmp.file("missing.png"))}}), "file not found: " + tmp.file("missing.png")},
      {args({{"path", JsonValue("")}}), "file not found: "},
      {args({{"path", JsonValue(scan)}}), "cannot open " + scan + ": The image format could not be determined"},
      {args({{"path", JsonValue(gif)}}), "cannot open " + gif + ": The image format Gif is not supported"},
      {args({{"path", JsonValue(tmp.file("odd.xyz"))}}),
       "cannot open " + tmp.file("odd.xyz") + ": The file extension `.xyz` was not recognized as an image format"},
      {args({{"path", JsonValue(fake)}}), "cannot open " + fake + ": Format error decoding Jpeg", true},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(call_line("split_scan", c.arguments));
  // A JPG in capitals decodes as JPEG: a plain page then gets past the common checks.
  lines.push_back(call_line("split_scan", args({{"path", JsonValue(tmp.file("Photo.JPG"))}})));

  ProcessResult r = run_calls(lines, no_models());
  ASSERT_TRUE(ExitedCleanly(r));
  auto replies = replies_of(r);
  ASSERT_EQ(replies.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(replies[i].is_error) << i;
    if (cases[i].prefix) {
      // rfind at position 0 tests for a prefix, since the JPEG decoder's text after it may vary.
      EXPECT_EQ(replies[i].text.rfind(cases[i].text, 0), 0u) << replies[i].text;
    } else {
      EXPECT_EQ(replies[i].text, cases[i].text) << i;
    }
  }
  // An 8x8 plain page passes the common checks and reaches detection, which finds nothing.
  EXPECT_EQ(replies.back().text, "no individual photos were detected on the scan");
  EXPECT_EQ(r.err, "");
}

// A read that fails inside a decoder reports the system's own message and code.
TEST(CommonChecks, ReadErrorsGiveTheSystemsOwnCode) {
  // A folder set by the build whose files open but fail when read.
  const std::string dir = LUMARET_UNREADABLE_DIR;
  const std::string probe = dir + kSep + "photo.png";
#ifdef _WIN32
  // What the system itself answers for a read of that file.
  const HANDLE h = ::CreateFileW(TempDir::from_utf8(probe).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  // Without the file there is nothing to compare with, so the test is skipped rather than failed.
  if (h == INVALID_HANDLE_VALUE) GTEST_SKIP() << probe << " is missing: it is the host's /proc/self/mem, seen through Wine";
  char byte;
  DWORD got = 0;
  ASSERT_FALSE(::ReadFile(h, &byte, 1, &got, nullptr));
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  const std::string expected = lumaret::testing::os_error_text(code);
#else
  // EIO as the server words it: the system's message, then its number in parentheses.
  const std::string expected = "Input/output error (os error 5)";
#endif
  // One name per decoder, so each decoder must report the read failure in the same words.
  const std::vector<std::string> names = {"photo.png", "photo.jpg", "photo.webp", "photo.tif", "photo.bmp"};
  std::vector<std::string> lines;
  for (const auto& name : names) lines.push_back(call_line("split_scan", args({{"path", JsonValue(dir + kSep + name)}})));
  ProcessResult r = run_calls(lines, no_models());
  ASSERT_TRUE(ExitedCleanly(r));
  auto replies = replies_of(r);
  ASSERT_EQ(replies.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(replies[i].is_error);
    EXPECT_EQ(replies[i].text, "cannot open " + dir + kSep + names[i] + ": " + expected);
  }
}

TEST(SplitScan, WritesEachPhotoInReadingOrder) {
  TempDir tmp;
  // The name has two dots. Only the last extension is dropped, so the crops are named "page.one
  // photo N.png".
  const std::string scan = tmp.file("page.one.jpg");
  save(three_photo_scan(), scan);
  ProcessResult raw;
  Reply reply = run_one("split_scan", args({{"path", JsonValue(scan)}}), no_models(), &raw);
  const std::string p1 = tmp.file("page.one photo 1.png"), p2 = tmp.file("page.one photo 2.png"),
                    p3 = tmp.file("page.one photo 3.png");
  EXPECT_FALSE(reply.is_error);
  EXPECT_EQ(reply.text, "Split the scan into 3 photo(s):\n" + p1 + "\n" + p2 + "\n" + p3);
  for (const auto& p : {p1, p2, p3}) {
    RgbBuffer crop = decode(p);
    EXPECT_NEAR(crop.width, 356, 3);
    EXPECT_NEAR(crop.height, 148, 3);
  }
  // split_scan never creates the engine: no start-up line even without models.
  EXPECT_EQ(raw.err, "");
}

// A scan that scanner software saved as JPEG-compressed TIFF (YCbCr, 2x2 subsampled) splits
// to the same crops on every build: the digest of the crop files is pinned, so the Linux and
// the Windows run are held to one value.
TEST(SplitScan, JpegCompressedTiffGivesTheSameCropsOnEveryBuild) {
  TempDir tmp;
  const RgbBuffer page = three_photo_scan();
  const std::string scan = tmp.file("scan.tif");
  // JPEGCOLORMODE_RGB lets libtiff take the RGB pixels and do the YCbCr conversion itself.
  lumaret::testing::write_tiff(scan, {page.width, page.height, 3, 8, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG,
                                      std::string(page.pixels.begin(), page.pixels.end()), false,
                                      [](TIFF* t) { TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB); }});
  Reply reply = run_one("split_scan", args({{"path", JsonValue(scan)}}), no_models());
  EXPECT_FALSE(reply.is_error);
  EXPECT_EQ(reply.text, three_crops_listed(tmp.str(), "scan"));
  // The three crop files are joined in order 1 to 3 and then hashed. Any change in decoding,
  // cropping or PNG encoding changes the digest.
  std::string crops;
  for (int i = 1; i <= 3; ++i) {
    const auto bytes = lumaret::testing::read_file(tmp.file("scan photo " + std::to_string(i) + ".png"));
    crops.append(bytes.begin(), bytes.end());
  }
  EXPECT_EQ(lumaret::testing::fnv1a64(crops), 0x7eea5a489236966eu);
}

// Five calls in one run, with the working folder set to cwd. The replies are checked in call
// order.
TEST(SplitScan, OutputFolderRules) {
  TempDir tmp;
  save(three_photo_scan(), tmp.file("scan.png"));
  save(solid(300, 200, 255, 255, 255), tmp.file("blank.png"));
  fs::create_directory(tmp.path() / "cwd");
  fs::create_directory(tmp.path() / "third");
  fs::create_directory(tmp.path() / "third" / "scan photo 3.png");  // the third save fails
  lumaret::testing::write_file(tmp.file("a-file"), "x");

  ProcessOptions options = no_models();
  options.working_dir = tmp.file("cwd");
  const std::string nested = tmp.file("out/deeper/still");
  ProcessResult r = run_calls(
      {
          call_line("split_scan", args({{"path", JsonValue(tmp.file("blank.png"))},
                                        {"output_dir", JsonValue(tmp.file("blank-out"))}})),
          call_line("split_scan", args({{"path", JsonValue(tmp.file("scan.png"))}, {"output_dir", JsonValue(nested)}})),
          call_line("split_scan", args({{"path", JsonValue(tmp.file("scan.png"))}, {"output_dir", JsonValue("")}})),
          call_line("split_scan",
                    args({{"path", JsonValue(tmp.file("scan.png"))}, {"output_dir", JsonValue(tmp.file("a-file"))}})),
          call_line("split_scan",
                    args({{"path", JsonValue(tmp.file("scan.png"))}, {"output_dir", JsonValue(tmp.file("third"))}})),
      },
      options);
  ASSERT_TRUE(ExitedCleanly(r));
  auto replies = replies_of(r);
  ASSERT_EQ(replies.size(), 5u);

  // A page with no photos still gets its output folder created.
  EXPECT_EQ(replies[0].text, "no individual photos were detected on the scan");
  EXPECT_TRUE(fs::is_directory(tmp.file("blank-out")));

  EXPECT_FALSE(replies[1].is_error);
  // Missing parent folders of output_dir are created.
  EXPECT_TRUE(fs::exists(nested + "/scan photo 3.png"));

  // An empty output_dir means the working folder, and the crops are then listed by bare name.
  EXPECT_EQ(replies[2].text, "Split the scan into 3 photo(s):\nscan photo 1.png\nscan photo 2.png\nscan photo 3.png");
  EXPECT_TRUE(fs::exists(tmp.path() / "cwd" / "scan photo 1.png"));

#ifdef _WIN32
  // The Windows texts come from os_error_text for these codes, while the POSIX texts are literal.
  const std::string exists = lumaret::testing::os_error_text(183), is_folder = lumaret::testing::os_error_text(5);
#else
  const std::string exists = "File exists (os error 17)", is_folder = "Is a directory (os error 21)";
#endif
  EXPECT_TRUE(replies[3].is_error);
  // An output_dir that names a regular file fails as an existing entry.
  EXPECT_EQ(replies[3].text, exists);

  EXPECT_TRUE(replies[4].is_error);
  EXPECT_EQ(replies[4].text, is_folder);
  // Crops 1 and 2 stay on disk after the third save fails, so earlier saves are not undone.
  EXPECT_TRUE(fs::exists(tmp.path() / "third" / "scan photo 1.png"));
  EXPECT_TRUE(fs::exists(tmp.path() / "third" / "scan photo 2.png"));
}

#ifdef _WIN32
// The system drops a trailing space or dot from the last name of a path, not from a folder
// inside one: the folder made for the crops must be the one they are written into.
TEST(SplitScan, OutputFolderEndingInASpaceOrADot) {
  TempDir tmp;
  const std::string scan = tmp.file("scan.png");
  save(three_photo_scan(), scan);
  struct Case {
    std::string output_dir;
    std::string made;  // the folder's name on disk
  };
  // The folder "trail." is expected to be made as "trail", while the reply still lists the crops
  // under the output_dir text as given.
  const Case cases[] = {{tmp.str() + "\\trailsp ", "trailsp "}, {tmp.str() + "\\trail.", "trail"}};
  std::vector<std::string> lines;
  for (const Case& c : cases)
    lines.push_back(call_line("split_scan", args({{"path", JsonValue(scan)}, {"output_dir", JsonValue(c.output_dir)}})));
  ProcessResult r = run_calls(lines, no_models());
  ASSERT_TRUE(ExitedCleanly(r));
  auto replies = replies_of(r);
  ASSERT_EQ(replies.size(), 2u);
  std::set<std::string> expected_names = {"scan.png"};
  for (size_t i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.output_dir);
    EXPECT_EQ(replies[i].text, three_crops_listed(c.output_dir, "scan"));
    EXPECT_EQ(lumaret::testing::entry_names(tmp.str() + "\\" + c.made),
              (std::set<std::string>{"scan photo 1.png", "scan photo 2.png", "scan photo 3.png"}));
    expected_names.insert(c.made);
  }
  // The top folder holds only the scan and the two folders made, so no second folder was created
  // under the other spelling.
  EXPECT_EQ(lumaret::testing::entry_names(tmp.str()), expected_names);
}
#endif

#ifdef _WIN32
// A text that is the system's own message for the code it ends with.
bool is_system_message(const std::string& text) {
  const std::string marker = " (os error ";
  const size_t at = text.rfind(marker);
  if (at == std::string::npos) return false;
  // stoul stops at the closing parenthesis, so "... (os error N)" yields N, and the whole text
  // must then equal os_error_text(N).
  return text == lumaret::testing::os_error_text(std::stoul(text.substr(at + marker.size())));
}

// Device names mean what the system makes of them, and a stream is refused: no folder named
// after a device, no empty file holding a stream, and the server answers each call.
TEST(OutputFiles, DeviceNamesAndStreamsMakeNothing) {
  TempDir tmp;
  const std::string scan = tmp.file("scan.png"), photo = tmp.file("photo.jpg");
  save(three_photo_scan(), scan);
  save(solid(12, 12, 5, 6, 7), photo);
  ModelFolder models({kFast});
  // prn.txt is expected to be refused just like the bare device names.
  const std::vector<std::string> devices = {"aux", "CON", "nul", "com1", "prn.txt"};
  std::vector<std::string> lines;
  for (const std::string& name : devices)
    lines.push_back(
        call_line("split_scan", args({{"path", JsonValue(scan)}, {"output_dir", JsonValue(tmp.str() + "\\" + name)}})));
  // crops:s names a stream on a crops folder. The later output_path names a stream on the photo
  // itself.
  lines.push_back(
      call_line("split_scan", args({{"path", JsonValue(scan)}, {"output_dir", JsonValue(tmp.str() + "\\crops:s")}})));
  lines.push_back(call_line("restore_photo", args({{"path", JsonValue(photo)},
                                                   {"restore_faces", JsonValue(false)},
                                                   {"output_path", JsonValue(photo + ":restored.png")}})));
  ProcessResult r = run_calls(lines, with_models(models.str()));
  ASSERT_TRUE(ExitedCleanly(r));
  auto replies = replies_of(r);
  ASSERT_EQ(replies.size(), devices.size() + 2);
  // Each system refuses devices as folders in its own way (Wine: 183, 6, 3, 183, 2).
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(devices[i]);
    EXPECT_TRUE(replies[i].is_error);
    EXPECT_TRUE(is_system_message(replies[i].text)) << replies[i].text;
  }
  const std::string invalid_name = lumaret::testing::os_error_text(ERROR_INVALID_NAME);
  // Both streams give the invalid-name text: the folder stream from split_scan, the file stream
  // from restore_photo.
  EXPECT_EQ(replies[devices.size()].text, invalid_name);
  EXPECT_EQ(replies[devices.size() + 1].text, invalid_name);
  // Nothing was created: the folder still holds only the two inputs.
  EXPECT_EQ(lumaret::testing::entry_names(tmp.str()), (std::set<std::string>{"scan.png", "photo.jpg"}));
}
#endif

TEST(SplitScan, BareFileNameWritesIntoTheCurrentFolder) {
  TempDir tmp;
  save(three_photo_scan(), tmp.file("s.png"));
  ProcessOptions options = no_models();
  options.working_dir = tmp.str();
  // A bare input name resolves against the working folder, and the crops are then listed by bare
  // name too.
  Reply reply = run_one("split_scan", args({{"path", JsonValue("s.png")}}), options);
  EXPECT_EQ(reply.text, "Split the scan into 3 photo(s):\ns photo 1.png\ns photo 2.png\ns photo 3.png");
}

TEST(RestorePhoto, ModelsNotInstalledThenInstalled) {
  TempDir tmp;
  const std::string photo = tmp.file("old.png");
  save(solid(10, 6, 9, 8, 7), photo);
  const std::string models = tmp.file("models");
  // The folder does not exist yet. The same process must find it once it has been made.
  ProcessOptions options = with_models(models);  // not there yet

  lumaret::testing::ChildProcess child(LUMARET_MCP_BINARY, options);
  ASSERT_TRUE(Started(child));
  const JsonValue call = args({{"path", JsonValue(photo)}, {"restore_faces", JsonValue(false)}});
  ASSERT_TRUE(child.write(call_line("restore_photo", call, 1)));
  // read_line consumes this reply, so the out from finish, and replies_of with it, hold only the
  // later two.
  auto first = child.read_line();
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find(std::string("\"isError\":true")), std::string::npos);
  EXPECT_NE(first->find(kNotInstalled), std::string::npos);

  fs::create_directory(models);
  fs::copy_file(fs::path(lumaret::testing::test_models_dir()) / "color-upscale" / "realesr_general_x4v3.onnx",
                fs::path(models) / "realesr_general_x4v3.onnx");
  // Calls 2 and 3 show that the server searches again after a failed search instead of keeping the
  // failure.
  ASSERT_TRUE(child.write(call_line("restore_photo", call, 2)));
  ASSERT_TRUE(child.write(call_line("restore_photo", call, 3)));
  ProcessResult r = child.finish();
  ASSERT_TRUE(ExitedCleanly(r));
  auto replies = replies_of(r);
  ASSERT_EQ(replies.size(), 2u);
  const std::string out = tmp.file("old (restored).png");
  EXPECT_EQ(replies[0].text, "Restored photo written to " + out + " (10x6)");
  EXPECT_EQ(replies[1].text, replies[0].text);  // the existing output is replaced
  // One start-up line for the process, none for the failed search.
  EXPECT_EQ(r.err, startup_line(models, "WebGpu"));
  RgbBuffer written = decode(out);
  // With faces off and no upscale asked for, the 10x6 result keeps the input's exact pixels.
  EXPECT_EQ(written.pixels, solid(10, 6, 9, 8, 7).pixels);
}

TEST(RestorePhoto, StageArgumentRules) {
  TempDir tmp;
  const std::string photo = tmp.file("p.png");
  save(solid(100, 80, 200, 100, 50), photo);
  // Only the fast upscaler: any stage that needs another model reports its file.
  ModelFolder models({kFast});
  const std::string detector = models.str() + kSep + "yunet_2023mar.onnx";
  const std::string colorizer = models.str() + kSep + "ddcolor_fp16.onnx";
  const std::string quality = models.str() + kSep + "realesrgan_x4plus.onnx";
  const std::string out = tmp.file("p (restored).png");
  // Starts from faces off and adds or overrides members; for example, with({{"upscale",
  // JsonValue(3)}}) asks for a 3x upscale.
  auto with = [&](std::initializer_list<std::pair<const std::string, JsonValue>> extra) {
    JsonValue a = args({{"path", JsonValue(photo)}, {"restore_faces", JsonValue(false)}});
    for (const auto& [k, v] : extra) a.as_object()[k] = v;
    return a;
  };
  struct Case {
    JsonValue arguments;
    std::string text;
  };
  // Expected by these cases: only JSON false turns faces off, so the string "false", 0, null or no
  // value all need the detector. Any number for colorize, 0 and -1.5 included, needs the
  // colorizer, while the string "0.5" is ignored. upscale 3 or 0 is refused, and 2.0, -2 and "4"
  // leave 100x80 unchanged. 4 needs the quality model unless fast_upscale is JSON true, which
  // gives 400x320; fast 2 gives 200x160.
  const std::vector<Case> cases = {
      {args({{"path", JsonValue(photo)}, {"restore_faces", JsonValue("false")}}), "loading " + detector},
      {args({{"path", JsonValue(photo)}, {"restore_faces", JsonValue(0)}}), "loading " + detector},
      {args({{"path", JsonValue(photo)}, {"restore_faces", JsonValue(nullptr)}}), "loading " + detector},
      {args({{"path", JsonValue(photo)}}), "loading " + detector},
      {with({{"colorize", JsonValue(0)}}), "loading " + colorizer},
      {with({{"colorize", JsonValue(-1.5)}}), "loading " + colorizer},
      {with({{"colorize", JsonValue("0.5")}}), "Restored photo written to " + out + " (100x80)"},
      {with({{"upscale", JsonValue(3)}}), "upscale must be 2 or 4"},
      {with({{"upscale", JsonValue(0)}}), "upscale must be 2 or 4"},
      {with({{"upscale", JsonValue(2.0)}}), "Restored photo written to " + out + " (100x80)"},
      {with({{"upscale", JsonValue(-2)}}), "Restored photo written to " + out + " (100x80)"},
      {with({{"upscale", JsonValue("4")}}), "Restored photo written to " + out + " (100x80)"},
      {with({{"upscale", JsonValue(4)}}), "loading " + quality},
      {with({{"upscale", JsonValue(4)}, {"fast_upscale", JsonValue("true")}}), "loading " + quality},
      {with({{"upscale", JsonValue(4)}, {"fast_upscale", JsonValue(false)}}), "loading " + quality},
      {with({{"upscale", JsonValue(4)}, {"fast_upscale", JsonValue(true)}}),
       "Restored photo written to " + out + " (400x320)"},
      {with({{"upscale", JsonValue(2)}, {"fast_upscale", JsonValue(true)}}),
       "Restored photo written to " + out + " (200x160)"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(call_line("restore_photo", c.arguments));
  ProcessResult r = run_calls(lines, with_models(models.str()));
  ASSERT_TRUE(ExitedCleanly(r));
  auto replies = replies_of(r);
  ASSERT_EQ(replies.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(replies[i].text, cases[i].text) << "case " << i;
    // Every expected text that does not start with Restored must come back as an error.
    EXPECT_EQ(replies[i].is_error, cases[i].text.rfind("Restored", 0) != 0) << "case " << i;
  }
  // All seventeen calls share one process, so there is exactly one start-up line.
  EXPECT_EQ(r.err, startup_line(models.str(), "WebGpu"));
}

TEST(RestorePhoto, RejectedUpscaleWritesNothing) {
  TempDir tmp;
  save(solid(20, 10, 1, 2, 3), tmp.file("p.png"));
  ModelFolder models({kFast});
  Reply reply = run_one("restore_photo",
                        args({{"path", JsonValue(tmp.file("p.png"))},
                              {"restore_faces", JsonValue(false)},
                              {"upscale", JsonValue(3)}}),
                        with_models(models.str()));
  EXPECT_EQ(reply.text, "upscale must be 2 or 4");
  // The rejection comes before any output file is created.
  EXPECT_FALSE(fs::exists(tmp.file("p (restored).png")));
}

// The 64x48 photo grows to 256x192 with either 4x model. out.jpg keeps 64x48, and an output name
// with no extension is refused without any file being written.
TEST(RestorePhoto, AllStagesWithFastUpscaleAndOutputFormats) {
  TempDir tmp;
  const std::string photo = tmp.file("face.png");
  save(lumaret::testing::noise_image(64, 48, 7), photo);
  ModelFolder models({kDetector, kRepairer, kColorizer, kQuality, kFast});
  // The first call leaves restore_faces unset with every model present, so faces, colour and the
  // fast 4x upscale all run.
  ProcessResult r = run_calls(
      {
          call_line("restore_photo", args({{"path", JsonValue(photo)},
                                           {"colorize", JsonValue(1)},
                                           {"upscale", JsonValue(4)},
                                           {"fast_upscale", JsonValue(true)},
                                           {"output_path", JsonValue(tmp.file("fast.png"))}})),
          call_line("restore_photo", args({{"path", JsonValue(photo)},
                                           {"restore_faces", JsonValue(false)},
                                           {"upscale", JsonValue(4)},
                                           {"output_path", JsonValue(tmp.file("quality.png"))}})),
          call_line("restore_photo", args({{"path", JsonValue(photo)},
                                           {"restore_faces", JsonValue(false)},
                                           {"output_path", JsonValue(tmp.file("out.jpg"))}})),
          call_line("restore_photo", args({{"path", JsonValue(photo)},
                                           {"restore_faces", JsonValue(false)},
                                           {"output_path", JsonValue(tmp.file("noext"))}})),
      },
      with_models(models.str()));
  ASSERT_TRUE(ExitedCleanly(r));
  auto replies = replies_of(r);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].text, "Restored photo written to " + tmp.file("fast.png") + " (256x192)");
  EXPECT_EQ(replies[1].text, "Restored photo written to " + tmp.file("quality.png") + " (256x192)");
  EXPECT_EQ(replies[2].text, "Restored photo written to " + tmp.file("out.jpg") + " (64x48)");
  EXPECT_TRUE(replies[3].is_error);
  EXPECT_EQ(replies[3].text, "The image format could not be determined");
  EXPECT_FALSE(fs::exists(tmp.file("noext")));

  // The quality model copies its input 4x, the fast one inverts it.
  RgbBuffer quality = decode(tmp.file("quality.png"));
  RgbBuffer source = decode(photo);
  ASSERT_EQ(quality.width, 256u);
  // Under a 4x copy, pixel (5, 9) comes from source pixel (5/4, 9/4), which is (1, 2).
  EXPECT_EQ(quality.at(5, 9)[0], source.at(1, 2)[0]);
  auto jpeg = lumaret::testing::read_file(tmp.file("out.jpg"));
  ASSERT_GE(jpeg.size(), 3u);
  // 0xFF 0xD8 is the JPEG start-of-image marker, so out.jpg was written as JPEG, not PNG.
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
}

TEST(RestorePhoto, NeverOverwritesTheInput) {
  TempDir tmp;
  const std::string photo = tmp.file("keep.png");
  save(solid(12, 12, 5, 6, 7), photo);
  auto before = lumaret::testing::read_file(photo);
  ModelFolder models({kFast});
  fs::create_directory(tmp.path() / "sub");
  // sub/.. leads back to keep.png, so the server must compare resolved paths rather than the text.
  Reply reply = run_one("restore_photo",
                        args({{"path", JsonValue(photo)},
                              {"restore_faces", JsonValue(false)},
                              {"output_path", JsonValue(tmp.str() + "/sub/../keep.png")}}),
                        with_models(models.str()));
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(reply.text, "output_path names the input photo; choose another file so the original is kept");
  EXPECT_EQ(lumaret::testing::read_file(photo), before);
}

#ifndef _WIN32
// Whatever already sits at an output name, a link to the photo, a FIFO or an earlier
// result, the photo keeps its bytes, the server keeps answering and no stray file is left.
TEST(OutputFiles, LinksFifosAndFailedWritesNeverHarmTheOriginal) {
  TempDir tmp;
  ModelFolder models({kFast});
  const RgbBuffer photo_pixels = lumaret::testing::noise_image(64, 48, 11);

  // DanglingTemporary: a link to nowhere at the first temporary name beside the output.
  enum class Plant { Symlink, HardLink, Fifo, EarlierResult, DanglingTemporary };
  struct Case {
    const char* label;
    bool split;  // split_scan into crops/, else restore_photo to the default name
    Plant plant;
    std::string expected;  // the failure text; empty for success
    size_t file_size_limit = 0;
    const char* output_name = nullptr;  // restore_photo's output_path, in the case's folder
  };
  const std::vector<Case> cases = {
      {"restore symlink", false, Plant::Symlink, ""},
      {"restore hard link", false, Plant::HardLink, ""},
      {"restore fifo", false, Plant::Fifo, ""},
      {"split symlink", true, Plant::Symlink, ""},
      {"split hard link", true, Plant::HardLink, ""},
      {"split fifo", true, Plant::Fifo, ""},
      // The 4x result passes the limit midway; the earlier result must survive.
      {"restore write fails", false, Plant::EarlierResult, "File too large (os error 27)", 4096},
      // An uncompressed TIFF's layout depends on its size alone: this limit is met while
      // libtiff seeks to start a strip, where its own offset check used to hide the cause.
      {"restore tif write fails", false, Plant::EarlierResult, "File too large (os error 27)", 20000, "photo.tif"},
      {"restore past a dangling temporary", false, Plant::DanglingTemporary, ""},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    // Each case gets a folder named by its index, so planted entries from different cases never
    // meet.
    const fs::path dir = tmp.path() / std::to_string(i);
    fs::create_directories(dir / "crops");
    const std::string input = (dir / (c.split ? "scan.png" : "photo.png")).string();
    save(c.split ? three_photo_scan() : photo_pixels, input);
    const fs::path out_dir = c.split ? dir / "crops" : dir;
    // The default names are "scan photo 1.png" in crops/ or "photo (restored).png" beside the
    // photo, unless output_name is given.
    const fs::path out =
        out_dir / (c.output_name ? c.output_name : c.split ? "scan photo 1.png" : "photo (restored).png");
    // The first temporary name beside the output, such as ".photo (restored).png.0.tmp". Only the
    // dangling case plants anything there.
    const fs::path dangling = out_dir / ("." + out.filename().string() + ".0.tmp");
    const std::string earlier = "an earlier result";
    switch (c.plant) {
      // The link targets are relative to the link's own folder, so both links point at the case's
      // input.
      case Plant::Symlink: fs::create_symlink(c.split ? "../scan.png" : "photo.png", out); break;
      case Plant::HardLink: fs::create_hard_link(input, out); break;
      case Plant::Fifo: ASSERT_EQ(::mkfifo(out.c_str(), 0666), 0); break;
      case Plant::EarlierResult: lumaret::testing::write_file(out.string(), earlier); break;
      case Plant::DanglingTemporary: fs::create_symlink("nowhere", dangling); break;
    }
    const auto input_bytes = lumaret::testing::read_file(input);
    // Taken after planting, so each planted entry is expected to stay in the listing under its
    // name.
    std::set<std::string> names_before = lumaret::testing::entry_names(out_dir.string());

    // SIGXFSZ would end the server; ignored, the write fails with EFBIG instead.
    ProcessOptions options = with_models(models.str());
    // $0 is the server binary, the argument after the command. exec keeps the ignored SIGXFSZ, and
    // prlimit --fsize caps how large any file the server writes may grow.
    std::string command = "trap '' XFSZ; exec \"$0\"";
    if (c.file_size_limit != 0)
      command = "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(c.file_size_limit) + " -- \"$0\"";
    options.args = {"-c", command, LUMARET_MCP_BINARY};
    // child is never finished: its destructor kills and reaps the server as each iteration ends.
    lumaret::testing::ChildProcess child("/bin/sh", options);
    ASSERT_TRUE(Started(child));
    // The fast model's 2x result differs from the photo, so a write through a link shows.
    JsonValue arguments =
        c.split ? args({{"path", JsonValue(input)}, {"output_dir", JsonValue((dir / "crops").string())}})
                : args({{"path", JsonValue(input)},
                        {"restore_faces", JsonValue(false)},
                        {"upscale", JsonValue(c.file_size_limit != 0 ? 4 : 2)},
                        {"fast_upscale", JsonValue(true)}});
    if (c.output_name) arguments.as_object()["output_path"] = JsonValue(out.string());
    const auto answered = call_then_ping(child, call_line(c.split ? "split_scan" : "restore_photo", arguments, 1));
    // call_then_ping has already recorded the failure.
    if (!answered) continue;
    const Reply& reply = *answered;

    EXPECT_TRUE(lumaret::testing::read_file(input) == input_bytes) << "the input photo changed";
    const std::set<std::string> names_after = lumaret::testing::entry_names(out_dir.string());
    // A failed write must leave the folder listing and the earlier result as they were, so no
    // temporary file may remain.
    if (!c.expected.empty()) {
      EXPECT_TRUE(reply.is_error);
      EXPECT_EQ(reply.text, c.expected);
      EXPECT_EQ(names_after, names_before);
      const auto kept = lumaret::testing::read_file(out.string());
      EXPECT_TRUE(std::string(kept.begin(), kept.end()) == earlier) << "the earlier result changed";
      continue;
    }
    EXPECT_FALSE(reply.is_error) << reply.text;
    if (c.plant == Plant::DanglingTemporary) {
      // The next name was taken instead, and the link left alone.
      names_before.insert(out.filename().string());
      EXPECT_TRUE(fs::is_symlink(dangling));
    }
    // For a split, crops 2 and 3 appear under new names beside the replaced first crop.
    if (c.split) {
      EXPECT_EQ(reply.text.rfind("Split the scan into 3 photo(s):\n" + out.string() + "\n", 0), 0u) << reply.text;
      names_before.insert({"scan photo 2.png", "scan photo 3.png"});
    } else {
      EXPECT_EQ(reply.text, "Restored photo written to " + out.string() + " (128x96)");
    }
    EXPECT_EQ(names_after, names_before);
    // The planted entry itself was replaced by a regular file holding the result.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out)));
    RgbBuffer result = decode(out.string());
    if (c.split) {
      EXPECT_NEAR(result.width, 356, 3);
    } else {
      EXPECT_EQ(result.width, 128u);
    }
  }
}
#endif

// What the user set on a file that a result replaces stays: a file the user protected is
// refused and left as it was; a replaced file keeps its permissions and, where the server
// may set them, its owner and group.
TEST(OutputFiles, ReplacingKeepsWhatTheUserSetOnTheFile) {
  TempDir tmp;
  const std::string earlier = "an earlier result";
  const std::set<std::string> first_only = {"scan photo 1.png"};
  const std::set<std::string> all_three = {"scan photo 1.png", "scan photo 2.png", "scan photo 3.png"};
#ifdef _WIN32
  struct Case {
    const char* label;
    DWORD attributes;
    std::string expected;  // the failure text; empty for success
  };
  // Wine's MoveFileExW would replace a read-only file; Windows refuses it. A plain file is
  // replaced by way of a backup name, which is gone afterwards. (Wine's ReplaceFileW keeps no
  // attributes, so none beyond the archive bit that every written file gets is checked.)
  const std::vector<Case> cases = {{"read-only", FILE_ATTRIBUTE_READONLY, lumaret::testing::os_error_text(5)},
                                   {"plain", FILE_ATTRIBUTE_ARCHIVE, ""}};
#else
  // Rows that need root are skipped without it. The read-only row then runs with the test user as
  // the file's owner.
  const bool root = ::geteuid() == 0;
  constexpr uid_t kOther = 65534;  // nobody
  struct Case {
    const char* label;
    mode_t mode;
    bool owned_by_other;
    bool server_as_owner;  // as root: the server runs as the other user, who owns the folder
    bool needs_root;
    std::string expected;  // the failure text; empty for success
  };
  // Row 2 runs the server as the file's owner either way: as root, through setpriv as the other
  // user; otherwise as the test user. A 0444 mode then refuses the replacement.
  const std::vector<Case> cases = {
      {"own file 0640", 0640, false, false, false, ""},
      {"read-only 0444, server as its owner", 0444, root, root, false, "Permission denied (os error 13)"},
      // Opening it for writing would have worked: so does replacing it.
      {"read-only 0444, server as root", 0444, false, false, true, ""},
      {"private 0600 of another user, server as root", 0600, true, false, true, ""},
  };
  std::vector<std::string> skipped;
  // A copy of the server that any user may run: the build folder may be closed to others.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path server_copy = tmp.path() / "lumaret-mcp";
  fs::copy_file(LUMARET_MCP_BINARY, server_copy);
#endif

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const fs::path dir = tmp.path() / std::to_string(i);
    fs::create_directories(dir / "crops");
    const std::string scan = TempDir::utf8(dir / "scan.png");
    save(three_photo_scan(), scan);
    const fs::path out = dir / "crops" / "scan photo 1.png";
    // Each row starts with an earlier result under the first crop's name, which split_scan must
    // then replace.
    lumaret::testing::write_file(TempDir::utf8(out), earlier);
    ProcessOptions options = no_models();
#ifdef _WIN32
    ASSERT_TRUE(::SetFileAttributesW(out.c_str(), c.attributes));
    lumaret::testing::ChildProcess child(LUMARET_MCP_BINARY, options);
#else
    if (c.needs_root && !root) {
      skipped.push_back(c.label);
      continue;
    }
    ASSERT_EQ(::chmod(out.c_str(), c.mode), 0);
    if (c.owned_by_other) {
      ASSERT_EQ(::chown(out.c_str(), kOther, kOther), 0);
    }
    std::string binary = LUMARET_MCP_BINARY;
    if (c.server_as_owner) {
      // The crops folder is given to the other user, so a server running as that user can write in
      // it.
      ASSERT_EQ(::chown((dir / "crops").c_str(), kOther, kOther), 0);
      // setpriv switches to the other user's uid and gid and clears the supplementary groups
      // before running the copy.
      binary = "/usr/bin/setpriv";
      options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", server_copy.string()};
      // The leak checker's suppressions may sit where that user cannot read them; this call
      // loads nothing they are about.
      options.env["LSAN_OPTIONS"] = "detect_leaks=0";
    }
    lumaret::testing::ChildProcess child(binary, options);
#endif
    ASSERT_TRUE(child.started());
    const auto reply = call_then_ping(
        child, call_line("split_scan", args({{"path", JsonValue(scan)}, {"output_dir", JsonValue(TempDir::utf8(dir / "crops"))}})));
    if (!reply) continue;
    // finish closes input, so the server ends after answering the ping.
    const ProcessResult ended = child.finish();
    EXPECT_TRUE(ExitedCleanly(ended));

#ifdef _WIN32
    const DWORD attributes_after = ::GetFileAttributesW(out.c_str());
    // Compared under the expected mask, since other attribute bits may also be set.
    EXPECT_EQ(attributes_after & c.attributes, c.attributes);
#else
    struct stat after {};
    ASSERT_EQ(::lstat(out.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    // The replaced file keeps exactly the planted mode, as well as the planted owner and group.
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    const uid_t owner = c.owned_by_other ? kOther : ::geteuid();
    EXPECT_EQ(after.st_uid, owner);
    EXPECT_EQ(after.st_gid, c.owned_by_other ? kOther : ::getegid());
#endif
    if (!c.expected.empty()) {
      EXPECT_TRUE(reply->is_error);
      EXPECT_EQ(reply->text, c.expected);
      const auto kept = lumaret::testing::read_file(TempDir::utf8(out));
      EXPECT_TRUE(std::string(kept.begin(), kept.end()) == earlier) << "the earlier result changed";
      EXPECT_EQ(lumaret::testing::entry_names(TempDir::utf8(dir / "crops")), first_only);  // no temporary file left
      continue;
    }
    EXPECT_FALSE(reply->is_error) << reply->text;
    EXPECT_EQ(lumaret::testing::entry_names(TempDir::utf8(dir / "crops")), all_three);
    EXPECT_NEAR(decode(TempDir::utf8(out)).width, 356, 3);
  }
#ifndef _WIN32
  // The labels of the skipped rows are reported after the rows that ran have been checked.
  if (!skipped.empty()) GTEST_SKIP() << "rows that need root were skipped: " << ::testing::PrintToString(skipped);
#endif
}

TEST(RestorePhoto, PathsWithANulByteNameNoFile) {
  // The system would see only the text before the NUL: another file than the
  // one named, the input photo itself among them.
  TempDir tmp;
  const std::string photo = tmp.file("in.png");
  save(solid(12, 12, 5, 6, 7), photo);
  lumaret::testing::write_file(tmp.file("victim"), "keep me");
  auto before = lumaret::testing::read_file(photo);
  ModelFolder models({kFast});
  const std::string nul_path = photo + std::string(1, '\0') + ".png";
  const std::string nul_out = tmp.file("victim") + std::string(1, '\0') + ".png";
  ProcessResult r = run_calls(
      {
          call_line("restore_photo", args({{"path", JsonValue(nul_path)}, {"restore_faces", JsonValue(false)}})),
          call_line("restore_photo", args({{"path", JsonValue(photo)},
                                           {"restore_faces", JsonValue(false)},
                                           {"output_path", JsonValue(nul_out)}})),
          call_line("split_scan", args({{"path", JsonValue(photo)}, {"output_dir", JsonValue(nul_out)}})),
      },
      with_models(models.str()));
  auto replies = replies_of(r);
  ASSERT_EQ(replies.size(), 3u);
  // An input containing a NUL is reported as not found, and the reply names the full text.
  EXPECT_EQ(replies[0].text, "file not found: " + nul_path);
  // Output paths containing a NUL are refused outright, by restore_photo here and by split_scan
  // next.
  EXPECT_EQ(replies[1].text, "path contains a NUL byte");
  EXPECT_EQ(replies[2].text, "path contains a NUL byte");
  EXPECT_EQ(lumaret::testing::read_file(photo), before);
  EXPECT_EQ(lumaret::testing::read_file(tmp.file("victim")), std::vector<unsigned char>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  EXPECT_FALSE(fs::exists(tmp.file("in.png (restored).png")));
}

TEST(EngineStartup, ModelFolderSearch) {
  TempDir tmp;
  save(solid(8, 8, 1, 1, 1), tmp.file("p.png"));
  ModelFolder fast_only({kFast});
  ModelFolder no_fast({kQuality});
  // The folder the server finds below LOCALAPPDATA, holding the fast model.
  fs::create_directories(tmp.path() / "app" / "com.corvane.lumaret" / "models" / "lumaret");
  fs::copy_file(fs::path(fast_only.str()) / "realesr_general_x4v3.onnx",
                tmp.path() / "app" / "com.corvane.lumaret" / "models" / "lumaret" / "realesr_general_x4v3.onnx");
  // An empty layout under the working folder, found when LOCALAPPDATA is set but empty, and an
  // empty rel folder.
  fs::create_directories(tmp.path() / "cwd" / "com.corvane.lumaret" / "models" / "lumaret");
  fs::create_directories(tmp.path() / "cwd" / "rel");
  const std::string app_models = tmp.str() + "/app" + kSep + "com.corvane.lumaret" + kSep + "models" + kSep + "lumaret";
  const JsonValue call = args({{"path", JsonValue(tmp.file("p.png"))}, {"restore_faces", JsonValue(false)}});

  struct Case {
    std::optional<std::string> model_dir, local_app_data;
    std::string err;  // expected standard error
  };
  // Expected by case: a model folder that exists wins (0, 1, 6). A file, an empty value or a
  // missing folder falls back to LOCALAPPDATA (2 to 4). An empty LOCALAPPDATA gives the layout as
  // a relative path, found in the working folder and shown relative (5). With neither set there is
  // no start-up line, and the reply says the models are not installed (7).
  const std::vector<Case> cases = {
      {fast_only.str(), tmp.str() + "/app", startup_line(fast_only.str(), "WebGpu")},
      {"rel", std::nullopt, startup_line("rel", "Cpu")},  // relative, shown as set; no fast model
      {tmp.file("p.png"), tmp.str() + "/app", startup_line(app_models, "WebGpu")},
      {"", tmp.str() + "/app", startup_line(app_models, "WebGpu")},
      {tmp.file("missing"), tmp.str() + "/app", startup_line(app_models, "WebGpu")},
      {std::nullopt, "", startup_line("com.corvane.lumaret" + kSep + "models" + kSep + "lumaret", "Cpu")},
      {no_fast.str(), std::nullopt, startup_line(no_fast.str(), "Cpu")},
      {std::nullopt, std::nullopt, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each case sets both names itself, so nothing from the runner's environment leaks in.
    ProcessOptions o;
    o.env["LUMARET_MODEL_DIR"] = cases[i].model_dir;
    o.env["LOCALAPPDATA"] = cases[i].local_app_data;
    o.working_dir = tmp.file("cwd");
    ProcessResult raw;
    Reply reply = run_one("restore_photo", call, o, &raw);
    EXPECT_EQ(raw.err, cases[i].err) << "case " << i;
    if (cases[i].err.empty()) {
      EXPECT_EQ(reply.text, kNotInstalled);
    }
  }
}

#ifndef _WIN32
// Windows names are UTF-16; their unpaired surrogates are covered with the environment reader.
TEST(EngineStartup, FolderNamesThatAreNotUtf8AreShownWithReplacementCharacters) {
  TempDir tmp;
  save(solid(8, 8, 1, 1, 1), tmp.file("p.png"));
  // The byte 0xFF never occurs in UTF-8, so the name is not valid text. It is expected back as EF
  // BF BD, the UTF-8 form of U+FFFD.
  const std::string odd = tmp.str() + "/bad\xFF" + "dir";
  fs::create_directory(odd);  // no models: the probe fails and the detector is missing
  ProcessResult raw;
  // restore_faces is not given, so faces are on and the missing detector becomes the reply.
  Reply reply = run_one("restore_photo", args({{"path", JsonValue(tmp.file("p.png"))}}), with_models(odd), &raw);
  const std::string shown = tmp.str() + "/bad\xEF\xBF\xBD" + "dir";
  EXPECT_EQ(raw.err, startup_line(shown, "Cpu"));
  EXPECT_EQ(reply.text, "loading " + shown + "/yunet_2023mar.onnx");
}
#endif

TEST(EngineStartup, DevelopmentLayoutNextToTheExecutable) {
  // W/a/b/lumaret-mcp below a root W holding the manifest and the package folder.
  TempDir tmp;
  // Searching upwards from W/a/b: b has a manifest but no engine folder, a has a folder where the
  // manifest should be, and W has both, so W is the root.
  const fs::path w = tmp.path() / "W";
  fs::create_directories(w / "a" / "b");
  fs::create_directories(w / "engine");
  lumaret::testing::write_file((w / "CMakeLists.txt").string(), "");
  // A decoy below W that holds a manifest folder and a manifest without a package folder.
  fs::create_directories(w / "a" / "CMakeLists.txt");
  lumaret::testing::write_file((w / "a" / "b" / "CMakeLists.txt").string(), "");
  // The server runs from this copy, so its own location drives the search.
  const fs::path exe = w / "a" / "b" / fs::path(LUMARET_MCP_BINARY).filename();
  fs::copy_file(LUMARET_MCP_BINARY, exe);
#ifdef _WIN32
  // The runtime is loaded from the executable's own folder.
  for (const auto& entry : fs::directory_iterator(fs::path(LUMARET_MCP_BINARY).parent_path())) {
    if (entry.path().extension() == ".dll") fs::copy_file(entry.path(), exe.parent_path() / entry.path().filename());
  }
#endif
  save(solid(8, 8, 1, 1, 1), tmp.file("p.png"));
  const JsonValue call = args({{"path", JsonValue(tmp.file("p.png"))}, {"restore_faces", JsonValue(false)}});

  auto run = [&](std::string* err) {
    ProcessResult r = lumaret::testing::run_process(exe.string(), call_line("restore_photo", call), no_models());
    EXPECT_TRUE(ExitedCleanly(r));
    *err = r.err;
    auto replies = replies_of(r);
    return replies.empty() ? std::string() : replies[0].text;
  };
  std::string err;
  EXPECT_EQ(run(&err), kNotInstalled);  // W/spike/ship is missing: the walk ends at W
  EXPECT_EQ(err, "");

  fs::create_directories(w / "spike" / "ship");
  fs::copy_file(fs::path(lumaret::testing::test_models_dir()) / "color-upscale" / "realesr_general_x4v3.onnx",
                w / "spike" / "ship" / "realesr_general_x4v3.onnx");
  // A second run of the same copy finds W/spike/ship once it holds the fast model.
  EXPECT_EQ(run(&err).rfind("Restored photo written to ", 0), 0u);
  EXPECT_EQ(err, startup_line((w / "spike" / "ship").string(), "WebGpu"));
}

TEST(BothTools, FolderNamesOutsideAsciiWithEitherSeparator) {
  TempDir tmp;
  // Windows takes both separators; elsewhere the backslash is part of a name.
#ifdef _WIN32
  const std::vector<std::string> separators = {"\\", "/"};
#else
  const std::vector<std::string> separators = {"/"};
#endif
  for (const std::string& sep : separators) {
    SCOPED_TRACE("separator " + sep);
    // The a or b suffix keeps the folders for the two separators apart.
    const std::string folder = tmp.str() + sep + "Fotos Ünïcødé " + (sep == "/" ? "a" : "b");
    const std::string models = folder + sep + "Modelle ß";
    fs::create_directories(u8path(models));
    fs::copy_file(fs::path(lumaret::testing::test_models_dir()) / "color-upscale" / "realesr_general_x4v3.onnx",
                  u8path(models) / "realesr_general_x4v3.onnx");
    const std::string scan = folder + sep + "Scan ß.png";
    const std::string photo = folder + sep + "Oma été.png";
    save(three_photo_scan(), scan);
    save(solid(10, 6, 9, 8, 7), photo);

    ProcessResult r = run_calls({call_line("split_scan", args({{"path", JsonValue(scan)}})),
                                 call_line("restore_photo", args({{"path", JsonValue(photo)},
                                                                  {"restore_faces", JsonValue(false)}}))},
                                with_models(models));
    ASSERT_TRUE(ExitedCleanly(r));
    auto replies = replies_of(r);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].text, three_crops_listed(folder, "Scan ß"));
    // The given paths used sep, but the reply joins with the native separator, while the start-up
    // line shows the model folder as it was set.
    const std::string restored = folder + kSep + "Oma été (restored).png";
    EXPECT_EQ(replies[1].text, "Restored photo written to " + restored + " (10x6)");
    // Decoding by the UTF-8 name shows the result sits where the reply says it does.
    EXPECT_EQ(decode(restored).pixels, solid(10, 6, 9, 8, 7).pixels);
    EXPECT_EQ(r.err, startup_line(models, "WebGpu"));
  }
}

// Past the old limits of 260 characters for a path and 248 for a folder: the input, the
// crops' folder, the result and the model file all work.
TEST(BothTools, PathsOfAnyLength) {
  TempDir tmp;
  std::string folder = tmp.str();
  while (folder.size() < 300) folder += kSep + std::string(100, 'L');
  const std::string models = folder + kSep + "models", crops = folder + kSep + "crops";
  ASSERT_TRUE(lumaret::create_directories(models));
  fs::copy_file(fs::path(lumaret::testing::test_models_dir()) / "color-upscale" / "realesr_general_x4v3.onnx",
                lumaret::testing::long_path(models + kSep + "realesr_general_x4v3.onnx"));
  const std::string scan = folder + kSep + "scan.png", photo = folder + kSep + "photo.png";
  save(three_photo_scan(), scan);
  save(solid(10, 6, 9, 8, 7), photo);

  ProcessResult r = run_calls(
      {call_line("split_scan", args({{"path", JsonValue(scan)}, {"output_dir", JsonValue(crops)}})),
       call_line("restore_photo", args({{"path", JsonValue(photo)},
                                        {"restore_faces", JsonValue(false)},
                                        {"upscale", JsonValue(2)},
                                        {"fast_upscale", JsonValue(true)}}))},
      with_models(models));
  ASSERT_TRUE(ExitedCleanly(r));
  auto replies = replies_of(r);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].text, three_crops_listed(crops, "scan"));
  const std::string restored = folder + kSep + "photo (restored).png";
  // A fast 2x upscale on 10x6 gives 20x12.
  EXPECT_EQ(replies[1].text, "Restored photo written to " + restored + " (20x12)");
  EXPECT_EQ(decode(restored).width, 20u);
  EXPECT_EQ(r.err, startup_line(models, "WebGpu"));
}
