/*
 * Runs one tool call: it checks the `path` argument, decodes the file to RGB, then hands the image
 * to the split or restore routine, and turns every failure into an error `ToolResult` rather than
 * an exception. Each routine writes the name of the stage it is in into a `string_view` owned by
 * `call`. A `bad_alloc` or `length_error` caught in `call` can therefore name the stage that ran
 * out of memory, and an empty name means the decode. `restore_photo` starts the engine on its
 * first use and keeps it in `engine_` for later calls. It then applies faces, colorize and upscale
 * in that order before saving.
 */
#include "main/tool_call_handler.h"

#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/numeric.h"
#include "image/codec.h"
#include "lib/colorize.h"
#include "lib/face_repair.h"
#include "lib/upscale.h"
#include "main/engine_startup.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "split/crop_photo.h"
#include "split/find_photos.h"
#include "yunet/detect_faces.h"

namespace lumaret {

// Takes the message by move, since `error` is a by-value copy owned by this call.
std::string engine_error_text(EngineError error) { return std::move(error.message); }

namespace {

// The first field marks the result as an error; successful results elsewhere in this file pass
// false there.
ToolResult failure(std::string text) { return ToolResult{true, std::move(text)}; }

// Gives nullptr both when `arguments` is not an object and when it lacks the key, as
// `JsonValue::find` does.
const JsonValue* member(const JsonValue& arguments, std::string_view key) { return arguments.find(key); }

// A member of another kind counts as absent, so `"path": 5` is reported as a missing argument.
const std::string* string_member(const JsonValue& arguments, std::string_view key) {
  const JsonValue* v = member(arguments, key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// True only for a JSON bool equal to `value`. Absent or non-bool members give false, which sets
// the defaults: `restore_faces` is on unless it is literally false, and `fast_upscale` is off
// unless it is literally true.
bool is_bool(const JsonValue* v, bool value) { return v != nullptr && v->is_bool() && v->as_bool() == value; }

}  // namespace

ToolResult ToolCallHandler::call(std::string_view name, JsonValue arguments) {
  const std::string* path = string_member(arguments, "path");
  if (path == nullptr) return failure("missing required argument: path");
  // A folder or a missing path both fail here, before any decode is tried.
  if (!is_regular_file(*path)) return failure("file not found: " + *path);

  // The step under way, for a failed allocation that no step turned into its own text:
  // the call then ends with a line naming that step, and the server goes on serving.
  std::string_view step;  // empty while decoding
  try {
    RgbBuffer image;
    {
      // The decoded form goes out of scope at the closing brace, so only the RGB copy lives on
      // into the tool.
      auto decoded = decode_image(*path);
      if (!decoded) return failure("cannot open " + *path + ": " + image_error_text(std::move(decoded).error()));
      // The decoded image and its RGB copy live at once here: running out of memory for
      // the copy is the decode's failure.
      image = convert_to_rgb(std::move(*decoded));
    }

    // The image is moved in, so each tool may replace it stage by stage without copying.
    if (name == "split_scan") return split_scan(arguments, *path, std::move(image), step);
    if (name == "restore_photo") return restore_photo(arguments, *path, std::move(image), step);
    return failure("unknown tool: " + std::string(name));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Both caught exceptions end here. An empty step means the failure came from decoding or
  // converting, so it is reported with the same text as the decoder's own memory-limit error.
  if (step.empty()) return failure("cannot open " + *path + ": " + image_error_text(memory_limit_error()));
  return failure("not enough memory to " + std::string(step));
}

ToolResult ToolCallHandler::split_scan(const JsonValue& arguments, const std::string& path, RgbBuffer image,
                                       std::string_view& step) {
  step = "create the output folder";
  std::string folder;
  if (const std::string* dir = string_member(arguments, "output_dir")) {
    folder = *dir;
  } else {
    // Without `output_dir` the crops go beside the scan, or into "." when the path has no parent.
    folder = parent_path(path).value_or(".");
  }
  if (auto made = create_directories(folder); !made) return failure(io_error_text(std::move(made).error()));

  const std::string stem = file_stem(path).value_or("");
  step = "find the photos on the scan";
  const std::vector<PhotoRect> rects = find_photos(image);
  if (rects.empty()) return failure("no individual photos were detected on the scan");

  std::vector<std::string> written;
  // Files are numbered from 1. For a scan with stem `album` and two detected photos, this writes
  // `album photo 1.png` and `album photo 2.png` into the folder.
  for (size_t i = 0; i < rects.size(); ++i) {
    step = "crop the photos from the scan";
    const RgbBuffer crop = crop_photo(image, rects[i]);
    std::string out = join_path(folder, stem + " photo " + std::to_string(i + 1) + ".png");
    step = "save the photos";
    // A failed save ends the call; crops already written stay on disk and are not listed in the
    // text.
    if (auto saved = save_image(crop, out); !saved) return failure(image_error_text(std::move(saved).error()));
    written.push_back(std::move(out));
  }

  std::string text = "Split the scan into " + std::to_string(written.size()) + " photo(s):";
  for (const std::string& p : written) {
    text += '\n';
    text += p;
  }
  return ToolResult{false, std::move(text)};
}

ToolResult ToolCallHandler::restore_photo(const JsonValue& arguments, const std::string& path, RgbBuffer image,
                                          std::string_view& step) {
  step = "check the output path";
  const std::string* output_path = string_member(arguments, "output_path");
  // The original is never written to, whatever spelling of it the client passes.
  if (output_path != nullptr && same_file(*output_path, path)) {
    return failure("output_path names the input photo; choose another file so the original is kept");
  }

  step = "start the restoration engine";
  // A start failure leaves `engine_` empty, so the next restore tries to start it again.
  if (!engine_) {
    auto started = start_engine();
    if (!started) return failure(std::move(started).error());
    engine_.emplace(std::move(*started));
  }
  Engine& engine = *engine_;

  if (!is_bool(member(arguments, "restore_faces"), false)) {
    step = "restore the faces";
    // Repair runs only when detection finds at least one face; its output replaces the working
    // image.
    auto faces = detect_faces(engine, image);
    if (!faces) return failure(engine_error_text(std::move(faces).error()));
    if (!faces->empty()) {
      auto repaired = repair_faces(engine, image, *faces);
      if (!repaired) return failure(engine_error_text(std::move(repaired).error()));
      image = std::move(*repaired);
    }
  }

  // Any JSON number kind is accepted and narrowed to the nearest float before colorizing.
  if (const JsonValue* colorize = member(arguments, "colorize"); colorize != nullptr && colorize->is_number()) {
    step = "colorize the photo";
    const float strength = nearest_float(colorize->number_as_double());
    auto colored = colorize_image(engine, image, strength);
    if (!colored) return failure(engine_error_text(std::move(colored).error()));
    image = std::move(*colored);
  }

  // Only an unsigned-integer JSON value starts an upscale; a float such as 2.0 or a negative
  // number skips this stage.
  if (const JsonValue* upscale = member(arguments, "upscale");
      upscale != nullptr && upscale->kind() == JsonValue::Kind::U64) {
    const uint64_t scale = upscale->as_u64();
    if (scale != 2 && scale != 4) return failure("upscale must be 2 or 4");
    const bool quality = !is_bool(member(arguments, "fast_upscale"), true);
    step = "upscale the photo";
    // The result holds an engine error or an optional image, and an empty optional means the run
    // was cancelled.
    auto upscaled = upscale_image(engine, image, quality, static_cast<uint32_t>(scale), kNeverCancel);
    if (!upscaled) return failure(engine_error_text(std::move(upscaled).error()));
    if (!upscaled->has_value()) return failure("the upscale was cancelled");
    image = std::move(**upscaled);
  }

  // By default the output sits beside the input, so `photo.jpg` becomes `photo (restored).png`.
  const std::string out = output_path != nullptr
                              ? *output_path
                              : replace_last_component(path, file_stem(path).value_or("") + " (restored).png");
  step = "save the restored photo";
  if (auto saved = save_image(image, out); !saved) return failure(image_error_text(std::move(saved).error()));

  // The reported size is taken after upscaling, so a 4x upscale of a 100x80 image reports 400x320.
  return ToolResult{false, "Restored photo written to " + out + " (" + std::to_string(image.width) + "x" +
                               std::to_string(image.height) + ")"};
}

}  // namespace lumaret
