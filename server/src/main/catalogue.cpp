/*
 * Builds the two tool descriptions the client sees and the server record that carries them.
 * property makes the schema of one argument, object_schema wraps a set of them into an object
 * schema, and the two schema functions fill in the arguments of restore_photo and split_scan.
 * build_catalogue pairs each tool name with its description and schema. make_server puts that list
 * together with the server name, version, instructions and a new ToolCallHandler. Each call builds
 * fresh values, so nothing is shared between servers.
 */
#include "main/catalogue.h"

#include <memory>
#include <string>
#include <utility>

#include "main/tool_call_handler.h"

namespace lumaret {

namespace {

// These texts reach the client unchanged through the catalogue entries built below.
constexpr std::string_view kRestorePhotoDescription =
    "Restore an old or damaged photo using local models: sharpen and repair faces (GFPGAN), "
    "optionally colorize black-and-white photos (DDColor), and optionally upscale 2x or 4x "
    "(Real-ESRGAN). Stages run in that order; enable only what the photo needs. Writes a PNG copy "
    "and returns its path. The original file is never modified.";
constexpr std::string_view kSplitScanDescription =
    "Detect the individual photos on a flatbed scan (several photos scanned on one page) and save "
    "each one as a separate PNG. Returns the paths of the cropped photos.";

// Returns the schema of one argument as an object with two keys: its JSON type and the description
// shown to the client.
JsonValue property(std::string_view type, std::string_view description) {
  JsonValue::Object p;
  p.emplace("type", type);
  p.emplace("description", description);
  return p;
}

// Wraps argument schemas into an object schema in which path is the only required argument, so
// every other argument may be omitted.
JsonValue object_schema(JsonValue::Object properties) {
  JsonValue::Object schema;
  schema.emplace("type", "object");
  schema.emplace("properties", std::move(properties));
  schema.emplace("required", JsonValue::Array{JsonValue("path")});
  return schema;
}

}  // namespace

JsonValue restore_photo_schema() {
  JsonValue::Object props;
  props.emplace("path", property("string", "Absolute path of the photo (jpg, png, webp, bmp, tiff)."));
  props.emplace("output_path",
                property("string",
                         "Where to write the result (PNG). Default: '<name> (restored).png' next to "
                         "the original."));
  props.emplace("restore_faces", property("boolean", "Repair and sharpen faces. Default true."));
  props.emplace("colorize",
                property("number",
                         "Colorize strength 0-1 for black-and-white photos. Omit to leave colors "
                         "untouched."));
  // Built as its own value so that an enum of 2 and 4 can be added to the property object before
  // it is moved into props.
  JsonValue upscale = property("integer", "Upscale factor. Omit to keep the original size.");
  upscale.as_object().emplace("enum", JsonValue::Array{JsonValue(2u), JsonValue(4u)});
  props.emplace("upscale", std::move(upscale));
  props.emplace("fast_upscale",
                property("boolean", "Use the fast upscaler instead of the quality one. Default false."));
  return object_schema(std::move(props));
}

JsonValue split_scan_schema() {
  JsonValue::Object props;
  props.emplace("path", property("string", "Absolute path of the scan image."));
  props.emplace("output_dir",
                property("string", "Directory for the cropped photos. Default: next to the scan."));
  return object_schema(std::move(props));
}

// Builds new schema values on each call, and keeps a fixed order with restore_photo first.
std::vector<ToolEntry> build_catalogue() {
  std::vector<ToolEntry> tools;
  tools.push_back(ToolEntry{kRestorePhotoTool, kRestorePhotoDescription, restore_photo_schema()});
  tools.push_back(ToolEntry{kSplitScanTool, kSplitScanDescription, split_scan_schema()});
  return tools;
}

// Each call creates a new handler, owned by the returned record, so the record can only be moved,
// not copied.
McpServer make_server() {
  McpServer server;
  server.tools = build_catalogue();
  server.name = kServerName;
  server.version = kServerVersion;
  server.instructions = kServerInstructions;
  server.handler = std::make_unique<ToolCallHandler>();
  return server;
}

}  // namespace lumaret
