// The Windows build under Wine against the Linux build, both driven over pipes as an MCP
// client drives them:
//   compare_windows [windows-build-folder]
// Prints, for each figure, the median of a few runs on each side and the Windows/Linux ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "a4_scan.h"
#include "image/codec.h"
#include "mcp/json.h"
#include "support/process.h"

namespace {

using lumaret::JsonValue;
using lumaret::testing::ChildProcess;
using lumaret::testing::ProcessOptions;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// path_prefix goes in front of every host path put into a request or the environment. It is empty
// for Linux and "Z:" for the Windows build, which sees host paths under that drive.
struct Side {
  std::string name;
  std::string binary;  // what is started
  ProcessOptions options;
  std::string path_prefix;  // how the program spells a path of this machine
};

// Each request is one JSON-RPC 2.0 object on a single line. The trailing newline marks the end of
// the message, just as replies are taken one line at a time by read_line.
std::string request(int id, const std::string& method, JsonValue params) {
  JsonValue::Object r{{"jsonrpc", JsonValue("2.0")}, {"id", JsonValue(id)}, {"method", JsonValue(method)},
                      {"params", std::move(params)}};
  return lumaret::to_json(JsonValue(std::move(r))) + "\n";
}

std::string initialize_line() {
  // Only the arrival of the reply is awaited; its content is never checked.
  return request(1, "initialize", JsonValue(JsonValue::Object{{"protocolVersion", JsonValue("2025-06-18")}}));
}

std::string call_line(int id, const std::string& tool, JsonValue::Object arguments) {
  return request(id, "tools/call",
                 JsonValue(JsonValue::Object{{"name", JsonValue(tool)}, {"arguments", JsonValue(std::move(arguments))}}));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts the program, answers initialize, then times one exchange per line of `calls`.
// Returns the time to the initialize reply followed by each call's time.
std::vector<double> session(const Side& side, const std::vector<std::string>& calls) {
  std::vector<double> times;
  const auto start = Clock::now();
  // The clock starts before the process is spawned, so the first figure includes process start,
  // and Wine's start on the Windows side.
  ChildProcess child(side.binary, side.options);
  // An empty vector means failure; main checks the size it expects instead.
  if (!child.started() || !child.write(initialize_line())) return {};
  auto reply = child.read_line(std::chrono::seconds(120));
  if (!reply) return {};
  times.push_back(seconds_since(start));
  for (const std::string& line : calls) {
    const auto call_start = Clock::now();
    if (!child.write(line)) return {};
    reply = child.read_line(std::chrono::seconds(600));
    // The reply is not parsed. A tool failure is found by substring and, like a missing reply, is
    // printed and ends the session.
    if (!reply || reply->find("\"isError\":true") != std::string::npos) {
      std::fprintf(stderr, "%s: %s\n", side.name.c_str(), reply ? reply->c_str() : "no reply");
      return {};
    }
    times.push_back(seconds_since(call_start));
  }
  child.finish();
  return times;
}

// Takes a copy in order to sort. For an even count it picks the upper middle value; with kRuns = 3
// it picks index 1, the true middle. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path source = fs::path(LUMARET_SOURCE_DIR);
  const fs::path windows_build = argc > 1 ? fs::absolute(argv[1]) : source / "build-windows";
  const fs::path exe = windows_build / "lumaret-mcp-windows-x64" / "lumaret-mcp.exe";
  if (!fs::exists(exe)) {
    std::fprintf(stderr, "%s is missing: run make windows first\n", exe.c_str());
    return 1;
  }
  const fs::path models = fs::path(LUMARET_SHARED_DIR) / "models";
  // Checked before any input is written, so a missing model fails at once.
  if (!fs::exists(models / "realesr_general_x4v3.onnx")) {
    std::fprintf(stderr, "the real fast upscaler is missing from %s\n", models.c_str());
    return 1;
  }

  const fs::path work = fs::temp_directory_path() / "lumaret-compare-windows";
  // Clears anything left from an earlier run before the inputs are written.
  fs::remove_all(work);
  fs::create_directories(work);
  const std::string scan = (work / "a4 scan.png").string();
  const std::string photo = (work / "tile.png").string();
  const lumaret::RgbBuffer page = lumaret::bench::make_a4_scan();
  // The first photo is centred at (1250, 1500) and measures 1800 by 1200 unturned, so it spans x
  // 350..2150 and y 900..2100. The tile, at x 1000..1255 and y 1300..1555, therefore holds only
  // photo pixels.
  lumaret::RgbBuffer tile(256, 256);  // from inside the first photo
  for (uint32_t y = 0; y < tile.height; ++y) {
    std::copy_n(page.at(1000, 1300 + y), 3 * tile.width, tile.at(0, y));
  }
  if (!lumaret::save_image(page, scan) || !lumaret::save_image(tile, photo)) {
    std::fprintf(stderr, "could not write the inputs into %s\n", work.c_str());
    return 1;
  }

  Side linux_side{"linux", LUMARET_MCP_BINARY, {}, ""};
  Side windows_side{"windows", (source / "scripts" / "wine_run.sh").string(), {}, "Z:"};
  // The script gets the Wine folder and the .exe as its arguments.
  windows_side.options.args = {(windows_build / "wine").string(), exe.string()};
  for (Side* side : {&linux_side, &windows_side}) {
    // The model folder is passed through the environment, spelled as each side sees it.
    side->options.env["LUMARET_MODEL_DIR"] = side->path_prefix + models.string();
  }

  struct Figure {
    const char* name;
    std::vector<double> linux_times, windows_times;
  };
  Figure startup{"start to the initialize reply", {}, {}}, split{"split_scan, A4 600 dpi", {}, {}},
      tile_cold{"one 256-pixel tile, fast upscaler, first call (loads the model)", {}, {}},
      tile_warm{"one 256-pixel tile, fast upscaler, model loaded", {}, {}};
  constexpr int kRuns = 3;
  // Both sides are measured inside each run, so every run adds one sample per side to each figure.
  for (int run = 0; run < kRuns; ++run) {
    for (Side* side : {&linux_side, &windows_side}) {
      const bool is_linux = side == &linux_side;
      auto keep = [&](Figure& f, double t) { (is_linux ? f.linux_times : f.windows_times).push_back(t); };
      const std::string out = side->path_prefix + (work / side->name).string();
      // Each figure gets a fresh process. A session with no calls returns only its startup time.
      auto t = session(*side, {});
      if (t.size() != 1) return 1;
      keep(startup, t[0]);
      t = session(*side, {call_line(2, "split_scan", {{"path", JsonValue(side->path_prefix + scan)},
                                                     {"output_dir", JsonValue(out)}})});
      if (t.size() != 2) return 1;
      // t[0] is this session's startup time and is dropped; t[1] is the split_scan call.
      keep(split, t[1]);
      const JsonValue::Object upscale{{"path", JsonValue(side->path_prefix + photo)},
                                      {"output_path", JsonValue(out + "/tile x4.png")},
                                      {"restore_faces", JsonValue(false)},
                                      {"upscale", JsonValue(4)},
                                      {"fast_upscale", JsonValue(true)}};
      // Two identical calls in one process with ids 2 and 3. The first includes loading the model
      // and the second finds it loaded; both write the same output file.
      t = session(*side, {call_line(2, "restore_photo", upscale), call_line(3, "restore_photo", upscale)});
      if (t.size() != 3) return 1;
      keep(tile_cold, t[1]);
      keep(tile_warm, t[2]);
    }
  }
  std::printf("%-66s %10s %10s %8s\n", "median of 3 runs", "linux s", "windows s", "ratio");
  for (const Figure* f : {&startup, &split, &tile_cold, &tile_warm}) {
    const double l = median(f->linux_times), w = median(f->windows_times);
    // The ratio is Windows over Linux, so 2.0 s against 1.0 s prints 2.00, and a ratio above 1
    // means Windows was slower.
    std::printf("%-66s %10.3f %10.3f %8.2f\n", f->name, l, w, w / l);
  }
  fs::remove_all(work);
  return 0;
}
