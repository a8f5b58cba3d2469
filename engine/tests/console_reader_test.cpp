/*
 * Tests ConsoleReader, which pulls UTF-16 text from a Utf16Source and hands it out as UTF-8
 * chunks. FakeConsole replays a scripted list of text pieces, Ctrl+C cancellations and failures.
 * drain reads into a 12,288-byte buffer until the reader returns zero or a negative count. The
 * cases cover surrogate pairs split across reads, Ctrl+Z placement, Ctrl+C retries, failures, and
 * the largest read size the reader asks for. The Utf16 helpers are also checked for lossy and
 * strict conversion of unpaired surrogates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/console_reader.h"
#include "platform/utf16.h"

namespace lumaret {
namespace {

// A console stand-in: each event is one piece of typed text (handed over in reads no
// larger than asked for, like a console line), a Ctrl+C cancellation or a failure.
struct Event {
  enum Kind { Text, CtrlC, Fail } kind = Text;
  std::u16string text;
};
Event text(std::u16string t) { return {Event::Text, std::move(t)}; }
const Event kCtrlC{Event::CtrlC, {}};
const Event kFail{Event::Fail, {}};

class FakeConsole final : public Utf16Source {
 public:
  explicit FakeConsole(std::vector<Event> events) : events_(std::move(events)) {}

  Utf16Read read(std::span<char16_t> buffer) override {
    // Records the largest buffer ever requested, for the kConsoleReadUnits check.
    largest_ask = std::max(largest_ask, buffer.size());
    if (next_ == events_.size()) return {Utf16Read::Status::End};
    Event& e = events_[next_];
    // Each Ctrl+C or failure event is consumed by one read that reports Cancelled or Failed.
    if (e.kind != Event::Text) {
      ++next_;
      return {e.kind == Event::CtrlC ? Utf16Read::Status::Cancelled : Utf16Read::Status::Failed};
    }
    // Text is given out in pieces no larger than the buffer, and the rest waits for the next call.
    // A 4097-unit line read with 4096-unit asks comes out as 4096 units, then 1.
    const std::size_t n = std::min(buffer.size(), e.text.size());
    std::copy_n(e.text.begin(), n, buffer.begin());
    e.text.erase(0, n);
    if (e.text.empty()) ++next_;
    return {Utf16Read::Status::Data, n};
  }

  std::size_t largest_ask = 0;

 private:
  std::vector<Event> events_;
  std::size_t next_ = 0;
};

// Every chunk the reader hands over, then "<end>" or "<fail>".
std::vector<std::string> drain(ConsoleReader& reader) {
  std::vector<std::string> chunks;
  // 4096 units at three UTF-8 bytes each is 12,288 bytes.
  std::vector<char> buffer(12288);
  // Bounds a reader that never reports end or failure.
  for (int guard = 0; guard < 100; ++guard) {
    const std::ptrdiff_t n = reader.read(buffer);
    // The comma operator appends the marker, then returns the vector.
    if (n == 0) return chunks.push_back("<end>"), chunks;
    if (n < 0) return chunks.push_back("<fail>"), chunks;
    chunks.emplace_back(buffer.data(), static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "reader never ended";
  return chunks;
}

std::string sizes(const std::vector<std::string>& chunks) {
  std::string out;
  // Chunks of up to 8 bytes are shown as text and longer ones by their size.
  for (const std::string& c : chunks) out += (c.size() <= 8 ? c : std::to_string(c.size())) + " ";
  return out;
}

std::string euro_bytes(std::size_t n) {
  std::string out;
  // Each euro sign is three UTF-8 bytes, so n of them make 3n bytes.
  for (std::size_t i = 0; i < n; ++i) out += "€";
  return out;
}

TEST(ConsoleReader, ReadsUtf16AsUtf8ByTheConsoleRules) {
  const std::u16string euros(4096, u'€');
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain line, then end", {text(u"{}\r\n")}, {"{}\r\n", "<end>"}},
      {"outside ASCII", {text(u"Fotos Ünïcødé\n")}, {"Fotos Ünïcødé\n", "<end>"}},
      {"pair in one read", {text(u"\U0001F600\n")}, {"\xF0\x9F\x98\x80\n", "<end>"}},
      {"pair split between reads", {text(u"a\xD83D"), text(u"\xDE00\n")}, {"a", "\xF0\x9F\x98\x80\n", "<end>"}},
      {"read holding only a leading half", {text(u"\xD83D"), text(u"\xDE00")}, {"\xF0\x9F\x98\x80", "<end>"}},
      {"Ctrl+Z ending a read is dropped", {text(u"ab\x1A"), text(u"cd\n")}, {"ab", "cd\n", "<end>"}},
      {"Ctrl+Z at the start of a line ends input", {text(u"ab\n"), text(u"\x1A"), text(u"cd\n")}, {"ab\n", "<end>"}},
      {"Ctrl+Z inside a read is kept", {text(u"a\x1A" u"b\n")}, {"a\x1A" "b\n", "<end>"}},
      {"Ctrl+C repeats the read", {kCtrlC, text(u"x\n"), kCtrlC, kCtrlC, text(u"y")}, {"x\n", "y", "<end>"}},
      {"lone trailing half fails", {text(u"a\xDE00\n")}, {"<fail>"}},
      {"leading half then end fails", {text(u"ok\n"), text(u"\xD83D")}, {"ok\n", "<fail>"}},
      {"leading half then no trailing half fails", {text(u"\xD83D"), text(u"x\n")}, {"<fail>"}},
      {"leading half then Ctrl+Z fails", {text(u"\xD83D"), text(u"\x1A")}, {"<fail>"}},
      {"failed read ends the input", {text(u"a"), kFail, text(u"b")}, {"a", "<fail>"}},
      // 4096 units of three UTF-8 bytes each fill the 12,288-byte buffer exactly.
      {"long line comes in 4096-unit reads", {text(euros + u"\n")}, {euro_bytes(4096), "\n", "<end>"}},
      // A held leading half takes one unit of the next read's share, so the joined text still fits.
      {"held half and a full read", {text(u"\xD83D"), text(u"\xDE00" + euros)},
       {"\xF0\x9F\x98\x80" + euro_bytes(4094), euro_bytes(2), "<end>"}},
  };
  for (const Case& c : cases) {
    FakeConsole console(c.events);
    ConsoleReader reader(console);
    const std::vector<std::string> got = drain(reader);
    // The reader must never ask the source for more than kConsoleReadUnits units.
    EXPECT_LE(console.largest_ask, kConsoleReadUnits) << c.name;
    // Whole chunks compared; on failure only their sizes, as the long ones are 12 KB.
    EXPECT_TRUE(got == c.want) << c.name << ": got sizes " << sizes(got) << ", want " << sizes(c.want);
  }
}

// Lossy conversion turns each unpaired surrogate into U+FFFD, while strict conversion yields no
// value. Only strict successes are converted back and must round-trip.
TEST(Utf16, UnpairedSurrogatesShowAsReplacementOrFail) {
  struct Case { std::u16string in; std::string lossy; bool converts; };
  const Case cases[] = {
      {u"C:\\Fotos Ünïcødé", "C:\\Fotos Ünïcødé", true},
      {u"\U0001F600", "\xF0\x9F\x98\x80", true},
      {u"a\xD800" "b", "a\uFFFD" "b", false},
      {u"a\xDC00\xD800", "a\uFFFD\uFFFD", false},
      {u"\xD800", "\uFFFD", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16_to_utf8_lossy(c.in), c.lossy);
    EXPECT_EQ(utf16_to_utf8(c.in).has_value(), c.converts);
    if (c.converts) {
      EXPECT_EQ(utf8_to_utf16(c.lossy), c.in);
    }
  }
  // An invalid UTF-8 byte becomes U+FFFD going to UTF-16.
  EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), u"a\uFFFD" "b");
}

}  // namespace
}  // namespace lumaret
