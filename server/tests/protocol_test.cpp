/*
 * Tests the stdio request loop two ways. In process, a ScriptSource feeds request_loop the input
 * in small reads, a sink collects each reply line, and a RecordingHandler stands in for the tools.
 * The loop owns the McpServer it is given, and the handler records each tools/call and sets a flag
 * when the server is destroyed. The McpBinary tests run the built server as a child process on
 * stdin and stdout and compare its whole output byte for byte. Between them they check replies,
 * notifications, UTF-8 handling, read failures and running out of memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "main/catalogue.h"
#include "memory/allocation_limit.h"
#include "mcp/request_loop.h"
#include "support/process.h"
#include "support/process_assertions.h"

namespace lumaret {
namespace {

using testing::ExitedCleanly;
using testing::ProcessOptions;
using testing::run_process;

// Hands the input out in small reads, so lines straddle read boundaries; -1 ends it as a failure.
class ScriptSource final : public ByteSource {
 public:
  // The default chunk of 7 bytes splits even a short request over several reads, so line assembly
  // across reads is always exercised.
  explicit ScriptSource(std::string bytes, std::size_t chunk = 7, bool fail_at_end = false)
      : bytes_(std::move(bytes)), chunk_(chunk), fail_at_end_(fail_at_end) {}
  // Each read copies at most the chunk size, the buffer size or what is left. For example, 25
  // bytes with chunk 7 come out as 7, 7, 7, 4, then 0 for end of input, or -1 when fail_at_end is
  // set.
  std::ptrdiff_t read(std::span<char> buffer) override {
    if (pos_ == bytes_.size()) return fail_at_end_ ? -1 : 0;
    std::size_t n = std::min({chunk_, buffer.size(), bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buffer.data());
    pos_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  bool fail_at_end_;
  std::size_t pos_ = 0;
};

// Stores each reply as the loop hands it over. Tests compare these without a trailing line feed,
// while the binary's output has one after each reply.
class LineSink final : public ReplySink {
 public:
  void write_line(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

struct Call {
  std::string name;
  std::string arguments;
};

// Records each call and answers with a fixed result.
class RecordingHandler final : public ToolHandler {
 public:
  // Holds references into an InProcessRun, so that run must outlive the server that owns this
  // handler.
  RecordingHandler(std::vector<Call>& calls, bool& destroyed, ToolResult answer)
      : calls_(calls), destroyed_(destroyed), answer_(std::move(answer)) {}
  ~RecordingHandler() override { destroyed_ = true; }
  // Arguments are kept as their canonical JSON text, so tests compare them with sorted keys and no
  // whitespace.
  ToolResult call(std::string_view name, JsonValue arguments) override {
    calls_.push_back({std::string(name), to_json(arguments)});
    return answer_;
  }

 private:
  std::vector<Call>& calls_;
  bool& destroyed_;
  ToolResult answer_;
};

// Holds what a loop run leaves behind once the server, and with it the handler, is gone.
struct InProcessRun {
  std::vector<std::string> replies;
  std::vector<Call> calls;
  bool handler_destroyed = false;
};

// Uses the real catalogue and server constants, so tool-name checks in the loop match the shipped
// server. The handler is owned by the returned server.
McpServer recording_server(InProcessRun& run, ToolResult answer) {
  McpServer server;
  server.tools = build_catalogue();
  server.name = kServerName;
  server.version = kServerVersion;
  server.instructions = kServerInstructions;
  server.handler = std::make_unique<RecordingHandler>(run.calls, run.handler_destroyed, std::move(answer));
  return server;
}

// The server is moved into request_loop, so by the time it returns the handler has been destroyed
// and handler_destroyed can be checked.
InProcessRun run_loop(std::string input, ToolResult answer = {false, "ok"}, std::size_t chunk = 7,
                      bool fail_at_end = false) {
  InProcessRun run;
  ScriptSource source(std::move(input), chunk, fail_at_end);
  LineSink sink;
  request_loop(recording_server(run, std::move(answer)), source, sink);
  run.replies = std::move(sink.lines);
  return run;
}

// Finds no memory for its first `failures` replies, then writes them down.
class ShortOfMemorySink final : public ReplySink {
 public:
  // Each of the first `failures` calls throws bad_alloc instead of storing the line, which
  // simulates running out of memory while a reply is built.
  explicit ShortOfMemorySink(int failures) : failures_(failures) {}
  void write_line(std::string_view line) override {
    if (failures_ > 0) {
      --failures_;
      throw std::bad_alloc();
    }
    lines.emplace_back(line);
  }
  std::vector<std::string> lines;

 private:
  int failures_;
};

// A null "arguments" is passed on as null, a missing one as an empty object, and an object as
// given, with sorted keys. Only the first reply is spelled out, since all three answer the same
// fixed result.
TEST(RequestLoop, PassesToolCallArgumentsToTheHandler) {
  InProcessRun run = run_loop(
      "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"restore_photo\",\"arguments\":null}}\n"
      "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"split_scan\"}}\n"
      "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"arguments\":{\"path\":\"a.png\",\"x\":[1]},"
      "\"name\":\"split_scan\"}}\n");
  ASSERT_EQ(run.calls.size(), 3u);
  EXPECT_EQ(run.calls[0].name, "restore_photo");
  EXPECT_EQ(run.calls[0].arguments, "null");
  EXPECT_EQ(run.calls[1].name, "split_scan");
  EXPECT_EQ(run.calls[1].arguments, "{}");
  EXPECT_EQ(run.calls[2].arguments, "{\"path\":\"a.png\",\"x\":[1]}");
  ASSERT_EQ(run.replies.size(), 3u);
  EXPECT_EQ(run.replies[0],
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"ok\",\"type\":\"text\"}],"
            "\"isError\":false}}");
  EXPECT_TRUE(run.handler_destroyed);
}

// Tool names are matched case-sensitively. A missing name, a non-string name and array params are
// all reported as the empty name. The last two lines are notifications (no id, or a null id), so
// they get neither a call nor a reply, leaving four replies for six lines.
TEST(RequestLoop, RejectsToolsOutsideTheCatalogueWithoutCallingTheHandler) {
  InProcessRun run = run_loop(
      "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"Restore_Photo\"}}\n"
      "{\"id\":2,\"method\":\"tools/call\"}\n"
      "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":7}}\n"
      "{\"id\":4,\"method\":\"tools/call\",\"params\":[\"restore_photo\"]}\n"
      // Notifications never run a tool.
      "{\"method\":\"tools/call\",\"params\":{\"name\":\"restore_photo\"}}\n"
      "{\"id\":null,\"method\":\"tools/call\",\"params\":{\"name\":\"split_scan\"}}\n");
  EXPECT_TRUE(run.calls.empty());
  const std::vector<std::string> expected = {
      "{\"error\":{\"code\":-32602,\"message\":\"unknown tool: Restore_Photo\"},\"id\":1,\"jsonrpc\":\"2.0\"}",
      "{\"error\":{\"code\":-32602,\"message\":\"unknown tool: \"},\"id\":2,\"jsonrpc\":\"2.0\"}",
      "{\"error\":{\"code\":-32602,\"message\":\"unknown tool: \"},\"id\":3,\"jsonrpc\":\"2.0\"}",
      "{\"error\":{\"code\":-32602,\"message\":\"unknown tool: \"},\"id\":4,\"jsonrpc\":\"2.0\"}",
  };
  EXPECT_EQ(run.replies, expected);
}

// The line has no final line feed and is still answered. The handler's line breaks and quotes are
// escaped, which keeps the reply on one line.
TEST(RequestLoop, KeepsEachReplyOnOneLine) {
  InProcessRun run = run_loop(
      "{\"id\":\"a\",\"method\":\"tools/call\",\"params\":{\"name\":\"split_scan\"}}",
      ToolResult{true, "failed:\nline two\r\n\"quoted\""});
  ASSERT_EQ(run.replies.size(), 1u);
  EXPECT_EQ(run.replies[0],
            "{\"id\":\"a\",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"failed:\\nline "
            "two\\r\\n\\\"quoted\\\"\",\"type\":\"text\"}],\"isError\":true}}");
}

// The 100000-byte id is read with chunks of 1 byte, 4096 bytes and 1 MiB. A "\r\n" line end is
// accepted, and the final line without a line feed is answered.
TEST(RequestLoop, ReadsLinesOfAnyLengthAcrossReads) {
  std::string id(100000, 'x');
  std::string input = "{\"id\":\"" + id + "\",\"method\":\"ping\"}\r\n{\"id\":2,\"method\":\"ping\"}";
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
    InProcessRun run = run_loop(input, {}, chunk);
    ASSERT_EQ(run.replies.size(), 2u) << chunk;
    EXPECT_EQ(run.replies[0], "{\"id\":\"" + id + "\",\"jsonrpc\":\"2.0\",\"result\":{}}");
    EXPECT_EQ(run.replies[1], "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}");
  }
}

// Each bad line comes after one ping and before another. Only the first ping is answered, because
// the bad line ends the loop. The server is still destroyed on that exit path.
TEST(RequestLoop, EndsAtInvalidUtf8OrAReadFailure) {
  const std::string ping1 = "{\"id\":1,\"method\":\"ping\"}\n";
  const std::string ping2 = "{\"id\":2,\"method\":\"ping\"}\n";
  const char* bad_lines[] = {
      "\xFF\n",
      "{\"id\":3,\"method\":\"\xC0\xAF\"}\n",        // overlong
      "{\"id\":3,\"method\":\"\xED\xA0\x80\"}\n",    // surrogate
      "{\"id\":3,\"method\":\"\xF4\x90\x80\x80\"}\n",  // beyond U+10FFFF
      "{\"id\":3,\"method\":\"\xE3\x80\"}\n",        // truncated
  };
  for (const char* bad : bad_lines) {
    InProcessRun run = run_loop(ping1 + bad + ping2);
    ASSERT_EQ(run.replies.size(), 1u) << bad;
    EXPECT_TRUE(run.handler_destroyed);
  }
  // A read failure drops the unfinished line instead of answering it.
  InProcessRun failed = run_loop(ping1 + "{\"id\":2,\"method\":\"ping\"}", {}, 7, /*fail_at_end=*/true);
  EXPECT_EQ(failed.replies.size(), 1u);
}

// Memory that runs out outside a tool call, here while a reply is built, ends no loop: the
// line is answered as one the reader could not finish, and the next line is served.
TEST(RequestLoop, MemoryRunningOutWhileAReplyIsBuiltIsAnsweredAndTheLoopGoesOn) {
  // The first line is 30 bytes without its "\r", which is why the parse error reports column 30.
  // Its tools/list reply is the one that fails, and the line is then answered as text that ends
  // early at its own length.
  const std::string input = "{\"id\":1,\"method\":\"tools/list\"}\r\n{\"id\":2,\"method\":\"ping\"}\n";
  const std::string unfinished =
      "{\"error\":{\"code\":-32700,\"message\":\"parse error: EOF while parsing a value at line 1 column 30\"},"
      "\"id\":null,\"jsonrpc\":\"2.0\"}";
  const std::string pong = "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}";
  struct Case { int failures; std::vector<std::string> replies; };
  // With two failures the parse-error reply finds no memory either, and is lost.
  const Case cases[] = {{1, {unfinished, pong}}, {2, {pong}}};
  for (const Case& c : cases) {
    InProcessRun run;
    ScriptSource source(input);
    ShortOfMemorySink sink(c.failures);
    request_loop(recording_server(run, {false, "ok"}), source, sink);
    EXPECT_EQ(sink.lines, c.replies) << c.failures;
    EXPECT_TRUE(run.handler_destroyed);
  }
}

// A line that memory cannot hold is read to its end, answered as a text the reader could
// not finish at the line's length, and the loop goes on; unless, like any line, it is not
// UTF-8, which ends the loop.
TEST(RequestLoop, ALineTooLongToHoldIsAnsweredAndTheLoopGoesOn) {
  // The line carries a 1 MiB pad, far more than the limit allows. The expected column is the whole
  // line's length even though only part of it was held. Index 30 lies inside the held part, and
  // size-100 lies past it.
  const std::string pad(1 << 20, 'a');
  const std::string line = "{\"id\":1,\"method\":\"ping\",\"params\":{\"pad\":\"" + pad + "\"}}";
  const std::string unfinished = "{\"error\":{\"code\":-32700,\"message\":\"parse error: EOF while parsing a value at line 1 column " +
                                 std::to_string(line.size()) + "\"},\"id\":null,\"jsonrpc\":\"2.0\"}";
  const std::string ping = "{\"id\":2,\"method\":\"ping\"}\n";
  const std::string pong = "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}";
  std::string invalid_late = line, invalid_early = line;
  invalid_late[line.size() - 100] = '\xFF';
  invalid_early[30] = '\xC3';  // a sequence cut short in the part that was held
  struct Case { const char* label; std::string input; std::vector<std::string> replies; };
  const Case cases[] = {
      {"line feed", line + "\n" + ping, {unfinished, pong}},
      {"carriage return and line feed", line + "\r\n" + ping, {unfinished, pong}},
      {"the last line, without a line feed", ping + line, {pong, unfinished}},
      {"not UTF-8 past what was held", invalid_late + "\n" + ping, {}},
      {"not UTF-8 in what was held", invalid_early + "\n" + ping, {}},
  };
  // Measures the counter's own use first, so the limit of that plus 65536 bytes leaves the same
  // room in every case.
  const uint64_t table = AllocationLimit(1).in_use();  // the counter's own, which counts too
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    InProcessRun run;
    ScriptSource source(c.input, 4096);
    LineSink sink;
    // The server is built before the limit is installed, so building the catalogue cannot hit the
    // cap.
    McpServer server = recording_server(run, {false, "ok"});
    {
      // Room for a ping and its reply, not for the long line.
      AllocationLimit limit(table + (64 << 10));
      request_loop(std::move(server), source, sink);
      // The limit is exceeded in every case, including the two that end the loop with no reply at
      // all.
      EXPECT_TRUE(limit.exceeded());
    }
    EXPECT_EQ(sink.lines, c.replies);
  }
}

// The expected tools/list reply, verbatim. Object keys appear in byte order, as the writer sorts
// them.
const std::string kToolsListReply =
    R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"description":"Restore an old or damaged photo using )"
    R"(local models: sharpen and repair faces (GFPGAN), optionally colorize black-and-white photos )"
    R"((DDColor), and optionally upscale 2x or 4x (Real-ESRGAN). Stages run in that order; enable only )"
    R"(what the photo needs. Writes a PNG copy and returns its path. The original file is never )"
    R"(modified.","inputSchema":{"properties":{"colorize":{"description":"Colorize strength 0-1 for )"
    R"(black-and-white photos. Omit to leave colors untouched.","type":"number"},"fast_upscale":)"
    R"({"description":"Use the fast upscaler instead of the quality one. Default false.","type":)"
    R"("boolean"},"output_path":{"description":"Where to write the result (PNG). Default: '<name> )"
    R"((restored).png' next to the original.","type":"string"},"path":{"description":"Absolute path )"
    R"(of the photo (jpg, png, webp, bmp, tiff).","type":"string"},"restore_faces":{"description":)"
    R"("Repair and sharpen faces. Default true.","type":"boolean"},"upscale":{"description":"Upscale )"
    R"(factor. Omit to keep the original size.","enum":[2,4],"type":"integer"}},"required":["path"],)"
    R"("type":"object"},"name":"restore_photo"},{"description":"Detect the individual photos on a )"
    R"(flatbed scan (several photos scanned on one page) and save each one as a separate PNG. Returns )"
    R"(the paths of the cropped photos.","inputSchema":{"properties":{"output_dir":{"description":)"
    R"("Directory for the cropped photos. Default: next to the scan.","type":"string"},"path":)"
    R"({"description":"Absolute path of the scan image.","type":"string"}},"required":["path"],"type":)"
    R"("object"},"name":"split_scan"}]}})";

// The expected initialize result, with VERSION as a placeholder for the protocol version each
// request is answered with.
const std::string kInitializeResult =
    R"("result":{"capabilities":{"tools":{"listChanged":false}},"instructions":"Corvane Lumaret repairs )"
    R"(old photos locally on this machine. Nothing is uploaded. Pass absolute file paths. The first )"
    R"(call loads the models and can take a few seconds.","protocolVersion":"VERSION","serverInfo":)"
    R"({"name":"corvane-lumaret","version":"0.1.0"}}})";

// Replaces the 7 characters of "VERSION". For example, id "1" with "2024-11-05" gives
// {"id":1,"jsonrpc":"2.0","result":{...,"protocolVersion":"2024-11-05",...}}.
std::string initialize_reply(const std::string& id, const std::string& version) {
  std::string result = kInitializeResult;
  result.replace(result.find("VERSION"), 7, version);
  return "{\"id\":" + id + ",\"jsonrpc\":\"2.0\"," + result;
}

// The cursor in params is ignored, the reply ends with one line feed, and nothing is written to
// stderr.
TEST(McpBinary, ListsTheCatalogueExactly) {
  auto result = run_process(LUMARET_MCP_BINARY, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\",\"params\":{\"cursor\":\"x\"}}\n");
  EXPECT_TRUE(ExitedCleanly(result));
  EXPECT_EQ(result.out, kToolsListReply + "\n");
  EXPECT_EQ(result.err, "");
}

// Each request line with the reply line it must get ("" for none).
struct Exchange {
  std::string request;
  std::string reply;
};

// initialize echoes a string protocolVersion, even an empty one, and answers "2025-06-18" when it
// is absent or not a string. Method names are case-sensitive, and a line with no method gets
// "method not found" with an empty name. Lines that get no reply include: notifications, a null
// id, a batch array, an object or string without a method, and lines that are empty or made of
// whitespace and the listed non-ASCII sequences. The same leading sequence before a request is a
// parse error with a null id. Ids are echoed in canonical form, so 1e2 becomes 100.0 and a
// repeated id keeps its last value.
std::vector<Exchange> conversation() {
  return {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       initialize_reply("1", "2024-11-05")},
      {R"({"id":2,"method":"initialize"})", initialize_reply("2", "2025-06-18")},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":""}})", initialize_reply("3", "")},
      {R"({"id":4,"method":"initialize","params":{"protocolVersion":5}})", initialize_reply("4", "2025-06-18")},
      {R"({"id":"p","method":"ping","jsonrpc":"1.0"})" "\r", R"({"id":"p","jsonrpc":"2.0","result":{}})"},
      {R"({"id":5,"method":"prompts/list"})", R"({"id":5,"jsonrpc":"2.0","result":{"prompts":[]}})"},
      {R"({"id":6,"method":"resources/list"})", R"({"id":6,"jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"id":7,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":8,"result":{}})", R"({"error":{"code":-32601,"message":"method not found: "},"id":8,"jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"tools/call","params":{"name":"nope"}})",
       R"({"error":{"code":-32602,"message":"unknown tool: nope"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"method":"ping"})", ""},
      {R"({"id":null,"method":"no/such"})", ""},
      {R"([{"id":10,"method":"ping"}])", ""},
      {R"({})", ""},
      {R"("ping")", ""},
      {"", ""},
      {" \t ", ""},
      {"\xC2\xA0", ""},
      {"\xE3\x80\x80 \xC2\x85", ""},
      {"\xC2\xA0{\"id\":11,\"method\":\"ping\"}",
       R"({"error":{"code":-32700,"message":"parse error: expected value at line 1 column 1"},"id":null,"jsonrpc":"2.0"})"},
      {"{} x",
       R"({"error":{"code":-32700,"message":"parse error: trailing characters at line 1 column 4"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":{"b":[true],"a":"\u00e9\/"},"method":"ping"})",
       "{\"id\":{\"a\":\"\xC3\xA9/\",\"b\":[true]},\"jsonrpc\":\"2.0\",\"result\":{}}"},
      {R"({"id":1e2,"method":"ping"})", R"({"id":100.0,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-3,"id":12,"method":"ping"})", R"({"id":12,"jsonrpc":"2.0","result":{}})"},
  };
}

// Each request is followed by a line feed. A final ping without one checks that the last line is
// still answered.
std::string conversation_input() {
  std::string input;
  for (const Exchange& e : conversation()) input += e.request + "\n";
  // The last line may lack its line feed.
  return input + R"({"id":"last","method":"ping"})";
}

// Exchanges with an empty reply contribute nothing, so the output is exactly the expected replies,
// each ending in a line feed.
std::string conversation_output() {
  std::string output;
  for (const Exchange& e : conversation()) {
    if (!e.reply.empty()) output += e.reply + "\n";
  }
  return output + R"({"id":"last","jsonrpc":"2.0","result":{}})" "\n";
}

// Runs the whole conversation through one process, so each reply must come out in request order
// with nothing extra.
TEST(McpBinary, AnswersAConversationLineByLine) {
  auto result = run_process(LUMARET_MCP_BINARY, conversation_input());
  EXPECT_TRUE(ExitedCleanly(result));
  EXPECT_EQ(result.out, conversation_output());
  EXPECT_EQ(result.err, "");
}

// The arguments look like options and a method name, yet the output must equal the argument-free
// run exactly.
TEST(McpBinary, IgnoresCommandLineArguments) {
  ProcessOptions options;
  options.args = {"--help", "--version", "-x", "tools/list"};
  auto result = run_process(LUMARET_MCP_BINARY, conversation_input(), options);
  EXPECT_TRUE(ExitedCleanly(result));
  EXPECT_EQ(result.out, conversation_output());
}

// An empty but open stdin and a closed stdin must both end with a clean exit and no output on
// either stream.
TEST(McpBinary, EndsQuietlyWithoutInput) {
  for (bool close_stdin : {false, true}) {
    ProcessOptions options;
    options.close_stdin = close_stdin;
    auto result = run_process(LUMARET_MCP_BINARY, "", options);
    EXPECT_TRUE(ExitedCleanly(result)) << close_stdin;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

// The third line is a valid ping but is never answered. The exit is still clean and stderr stays
// empty.
TEST(McpBinary, StopsAtTheFirstLineThatIsNotUtf8) {
  auto result = run_process(LUMARET_MCP_BINARY,
                            "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"\xFF\"}\n"
                            "{\"id\":3,\"method\":\"ping\"}\n");
  EXPECT_TRUE(ExitedCleanly(result));
  EXPECT_EQ(result.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(result.err, "");
}

// With the reader of its stdout closed, every reply write fails. stdin_broken being false shows
// the child still read all 5000 lines, and a term_signal of 0 shows it was not killed by a signal.
TEST(McpBinary, KeepsReadingWhenNobodyReadsItsReplies) {
  // Far more than a pipe buffer: the server must consume it all despite failing writes.
  std::string input;
  for (int i = 0; i < 5000; ++i) input += "{\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
  ProcessOptions options;
  options.close_stdout_reader = true;
  auto result = run_process(LUMARET_MCP_BINARY, input, options);
  EXPECT_FALSE(result.stdin_broken);
  EXPECT_EQ(result.term_signal, 0);
  EXPECT_TRUE(ExitedCleanly(result));
}

// Each reply is read before the next request is written, so the server must answer without waiting
// for more input. finish then finds no unread output left.
TEST(McpBinary, AnswersEachRequestBeforeReadingTheNext) {
  testing::ChildProcess child(LUMARET_MCP_BINARY);
  ASSERT_TRUE(Started(child));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(child.write("{\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n"));
    EXPECT_EQ(child.read_line(), "{\"id\":" + std::to_string(i) + ",\"jsonrpc\":\"2.0\",\"result\":{}}");
  }
  auto result = child.finish();
  EXPECT_TRUE(ExitedCleanly(result));
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace lumaret
