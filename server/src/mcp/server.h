#pragma once
// The server record that the request loop owns for its whole run.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/json.h"

namespace lumaret {

// The outcome of one tool call; failures are results too, never protocol errors.
struct ToolResult {
  bool is_error = false;
  std::string text;
};

// One row of the tool catalogue. The texts are constants of the program.
struct ToolEntry {
  std::string_view name;
  std::string_view description;
  JsonValue input_schema;  // always an object
};

// Runs a tool of the catalogue to completion.
class ToolHandler {
 public:
  virtual ~ToolHandler() = default;
  virtual ToolResult call(std::string_view name, JsonValue arguments) = 0;
};

struct McpServer {
  std::vector<ToolEntry> tools;
  std::string_view name;
  std::string_view version;
  std::string_view instructions;
  std::unique_ptr<ToolHandler> handler;
};

}  // namespace lumaret
