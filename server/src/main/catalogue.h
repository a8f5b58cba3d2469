#pragma once
// The tool catalogue and the texts that a client sees in initialize and tools/list.
#include <string_view>
#include <vector>

#include "mcp/server.h"

namespace lumaret {

inline constexpr std::string_view kServerName = "corvane-lumaret";
inline constexpr std::string_view kServerVersion = "0.1.0";
inline constexpr std::string_view kServerInstructions =
    "Corvane Lumaret repairs old photos locally on this machine. Nothing is uploaded. Pass absolute "
    "file paths. The first call loads the models and can take a few seconds.";

inline constexpr std::string_view kRestorePhotoTool = "restore_photo";
inline constexpr std::string_view kSplitScanTool = "split_scan";

JsonValue restore_photo_schema();
JsonValue split_scan_schema();

// restore_photo, then split_scan.
std::vector<ToolEntry> build_catalogue();

// The whole server record with a fresh production handler.
McpServer make_server();

}  // namespace lumaret
