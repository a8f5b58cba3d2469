#include "mcp/request_loop.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "platform/std_streams.h"

namespace lumaret {

namespace {

class StandardInputSource final : public ByteSource {
 public:
  std::ptrdiff_t read(std::span<char> buffer) override { return input_.read(buffer); }

 private:
  StandardInput input_;
};

class StandardOutputSink final : public ReplySink {
 public:
  void write_line(std::string_view line) override {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes += '\n';
    // One write per reply so a reader never sees half a line from us; a broken pipe loses the reply.
    write_standard_output(bytes);
  }
};

}  // namespace

namespace {

constexpr std::size_t kReadBufferSize = 12288;

// One line of input, kept with its line feed; or, for a line too long to be held in memory,
// only what its answer needs.
struct InputLine {
  std::string text;
  bool held = true;
  // For a line not held: its length without the line ending, and whether it is valid UTF-8.
  std::uint64_t length = 0;
  bool valid_utf8 = true;
};

// Splits the input into lines. Lines have no length limit but memory.
class LineReader {
 public:
  explicit LineReader(ByteSource& source) : source_(source), buffer_(kReadBufferSize) {}

  // The next line, or nothing at the end of input. A read failure ends the input at once,
  // dropping any partial line; a clean end delivers the last line without a line feed.
  std::optional<InputLine> next() {
    if (ended_) return std::nullopt;
    InputLine line;
    try {
      if (!read_line([&](std::string_view piece) { line.text.append(piece); }, false)) return std::nullopt;
      return line;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Too long to hold: the rest is read to its end and only counted and checked. The piece
    // that found no room is still in the buffer, so the line has begun.
    Utf8Checker utf8;
    std::uint64_t length = 0;
    char last = 0, before_last = 0;
    auto count = [&](std::string_view piece) {
      if (piece.empty()) return;
      utf8.add(piece);
      length += piece.size();
      before_last = piece.size() > 1 ? piece[piece.size() - 2] : last;
      last = piece.back();
    };
    count(line.text);
    std::string().swap(line.text);
    if (!read_line(count, true)) return std::nullopt;
    if (last == '\n') length -= before_last == '\r' ? 2 : 1;
    line.held = false;
    line.length = length;
    line.valid_utf8 = utf8.valid();
    return line;
  }

 private:
  // Hands the bytes up to and including the next line feed to `take`, piece by piece; a
  // piece leaves the buffer only once taken. False when the input fails, or ends before the
  // line has begun.
  template <class Take>
  bool read_line(Take&& take, bool begun) {
    for (;;) {
      if (start_ == end_) {
        const std::ptrdiff_t n = source_.read(buffer_);
        if (n <= 0) {
          ended_ = true;
          return n == 0 && begun;
        }
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const char* from = buffer_.data() + start_;
      const void* lf = std::memchr(from, '\n', end_ - start_);
      const std::size_t size =
          lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1 : end_ - start_;
      take(std::string_view(from, size));
      start_ += size;
      begun = true;
      if (lf != nullptr) return true;
    }
  }

  ByteSource& source_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

bool is_unicode_white_space(std::int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Expects valid UTF-8.
bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!is_unicode_white_space(decode_utf8(s, i))) return false;
  }
  return true;
}

JsonValue::Object single(std::string key, JsonValue value) {
  JsonValue::Object o;
  o.emplace(std::move(key), std::move(value));
  return o;
}

JsonValue initialize_result(const McpServer& server, const JsonValue& params) {
  std::string_view version = kDefaultProtocolVersion;
  if (const JsonValue* asked = params.find("protocolVersion"); asked && asked->is_string()) {
    version = asked->as_string();
  }
  JsonValue::Object result;
  result.emplace("capabilities", single("tools", single("listChanged", false)));
  result.emplace("instructions", server.instructions);
  result.emplace("protocolVersion", version);
  JsonValue::Object info;
  info.emplace("name", server.name);
  info.emplace("version", server.version);
  result.emplace("serverInfo", std::move(info));
  return result;
}

JsonValue tools_list_result(const McpServer& server) {
  JsonValue::Array tools;
  tools.reserve(server.tools.size());
  for (const ToolEntry& entry : server.tools) {
    JsonValue::Object tool;
    tool.emplace("description", entry.description);
    tool.emplace("inputSchema", entry.input_schema);
    tool.emplace("name", entry.name);
    tools.emplace_back(std::move(tool));
  }
  return single("tools", std::move(tools));
}

void call_tool(McpServer& server, JsonValue id, const JsonValue& params, ReplySink& output) {
  std::string_view name;
  if (const JsonValue* n = params.find("name"); n && n->is_string()) name = n->as_string();

  const ToolEntry* entry = nullptr;
  for (const ToolEntry& candidate : server.tools) {
    if (candidate.name == name) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) {
    send_error(output, std::move(id), kInvalidParams, "unknown tool: " + std::string(name));
    return;
  }

  const JsonValue* given = params.find("arguments");
  JsonValue arguments = given ? *given : JsonValue(JsonValue::Object{});
  ToolResult outcome = server.handler->call(entry->name, std::move(arguments));

  JsonValue::Object content;
  content.emplace("text", std::move(outcome.text));
  content.emplace("type", "text");
  JsonValue::Object result;
  result.emplace("content", JsonValue::Array{JsonValue(std::move(content))});
  result.emplace("isError", outcome.is_error);
  send_result(output, std::move(id), std::move(result));
}

void handle_line(McpServer& server, std::string_view line, ReplySink& output) {
  if (is_blank(line)) return;

  auto parsed = parse_json(line);
  if (!parsed) {
    send_error(output, JsonValue(), kParseError, "parse error: " + parsed.error().message());
    return;
  }
  const JsonValue& message = *parsed;
  // Batches, scalars and empty objects get no reply.
  if (!message.is_object() || message.as_object().empty()) return;

  std::string_view method;
  if (const JsonValue* m = message.find("method"); m && m->is_string()) method = m->as_string();
  const JsonValue* id = message.find("id");
  // Notifications are never answered, whatever they ask for.
  if (id == nullptr || id->is_null()) return;
  const JsonValue* given_params = message.find("params");
  const JsonValue params = given_params ? *given_params : JsonValue();

  if (method == "initialize") {
    send_result(output, *id, initialize_result(server, params));
  } else if (method == "ping") {
    send_result(output, *id, JsonValue::Object{});
  } else if (method == "tools/list") {
    send_result(output, *id, tools_list_result(server));
  } else if (method == "tools/call") {
    call_tool(server, *id, params, output);
  } else if (method == "prompts/list") {
    send_result(output, *id, single("prompts", JsonValue::Array{}));
  } else if (method == "resources/list") {
    send_result(output, *id, single("resources", JsonValue::Array{}));
  } else {
    send_error(output, *id, kMethodNotFound, "method not found: " + std::string(method));
  }
}

// A line that memory could not hold, or not handle, is answered as one the reader could not
// finish. When even that reply finds no memory it is lost, like one that cannot be written.
void answer_unreadable(ReplySink& output, std::uint64_t length) noexcept {
  try {
    send_error(output, JsonValue(), kParseError, "parse error: " + unreadable_text_error(length).message());
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

}  // namespace

void send_result(ReplySink& output, JsonValue id, JsonValue result) {
  JsonValue::Object envelope;
  envelope.emplace("id", std::move(id));
  envelope.emplace("jsonrpc", "2.0");
  envelope.emplace("result", std::move(result));
  output.write_line(to_json(JsonValue(std::move(envelope))));
}

void send_error(ReplySink& output, JsonValue id, std::int64_t code, std::string_view message) {
  JsonValue::Object error;
  error.emplace("code", code);
  error.emplace("message", message);
  JsonValue::Object envelope;
  envelope.emplace("error", std::move(error));
  envelope.emplace("id", std::move(id));
  envelope.emplace("jsonrpc", "2.0");
  output.write_line(to_json(JsonValue(std::move(envelope))));
}

void request_loop(McpServer server, ByteSource& input, ReplySink& output) {
  {
    LineReader reader(input);
    while (std::optional<InputLine> line = reader.next()) {
      if (!line->held) {
        if (!line->valid_utf8) break;
        answer_unreadable(output, line->length);
        continue;
      }
      // Invalid UTF-8 ends the input just as its end does.
      if (!is_valid_utf8(line->text)) break;
      std::string_view text = line->text;
      if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      }
      // A tool call answers its own failed allocations; this one struck while the line was
      // parsed or its reply built.
      try {
        handle_line(server, text, output);
      } catch (const std::bad_alloc&) {
        answer_unreadable(output, text.size());
      } catch (const std::length_error&) {
        answer_unreadable(output, text.size());
      }
    }
  }
  // The catalogue goes before the handler, whose teardown may release an engine.
  server.tools.clear();
  server.tools.shrink_to_fit();
  server.handler.reset();
}

void request_loop(McpServer server) {
  StandardInputSource input;
  StandardOutputSink output;
  request_loop(std::move(server), input, output);
}

}  // namespace lumaret
