#pragma once
// MCP over JSON-RPC 2.0: one JSON text per line in, at most one reply line out.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "mcp/json.h"
#include "mcp/server.h"

namespace lumaret {

// Where request bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Bytes read (> 0), 0 at the end of input, < 0 on a failure that ends the input.
  virtual std::ptrdiff_t read(std::span<char> buffer) = 0;
};

// Where reply lines go. Failures are the sink's own business: a lost reply is not retried.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // `line` holds no line feed; the sink adds one and flushes.
  virtual void write_line(std::string_view line) = 0;
};

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

// Serves standard input and output until the input ends or fails, then releases the server.
void request_loop(McpServer server);
void request_loop(McpServer server, ByteSource& input, ReplySink& output);

void send_result(ReplySink& output, JsonValue id, JsonValue result);
void send_error(ReplySink& output, JsonValue id, std::int64_t code, std::string_view message);

}  // namespace lumaret
