#pragma once
// The production tool handler: runs `restore_photo` and `split_scan` and owns
// the engine once the first restore has created it.
#include <optional>
#include <string>
#include <string_view>

#include "image/rgb_buffer.h"
#include "lib/engine.h"
#include "mcp/server.h"

namespace lumaret {

class ToolCallHandler final : public ToolHandler {
 public:
  ToolResult call(std::string_view name, JsonValue arguments) override;

  bool has_engine() const { return engine_.has_value(); }

 private:
  // Each names the step it is in through step before the step runs.
  ToolResult split_scan(const JsonValue& arguments, const std::string& path, RgbBuffer image, std::string_view& step);
  ToolResult restore_photo(const JsonValue& arguments, const std::string& path, RgbBuffer image,
                           std::string_view& step);

  std::optional<Engine> engine_;  // torn down with the handler
};

// The plain text of an engine error: its outermost message.
std::string engine_error_text(EngineError error);

}  // namespace lumaret
