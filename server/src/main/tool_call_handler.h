#pragma once
// The production tool handler that the server owns.
#include <string_view>

#include "mcp/server.h"

namespace lumaret {

class ToolCallHandler final : public ToolHandler {
 public:
  ToolResult call(std::string_view name, JsonValue arguments) override;
};

}  // namespace lumaret
