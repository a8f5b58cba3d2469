#include "main/tool_call_handler.h"

#include <string>

namespace lumaret {

ToolResult ToolCallHandler::call(std::string_view name, JsonValue /*arguments*/) {
  return ToolResult{true, "unknown tool: " + std::string(name)};
}

}  // namespace lumaret
