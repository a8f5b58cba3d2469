// UTF-8 checked whole and in pieces that cut sequences anywhere.
#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace lumaret {
namespace {

TEST(Utf8, PiecesAnswerAsTheWholeText) {
  struct Case { std::string text; bool valid; };
  const Case cases[] = {
      {"", true},
      {"plain ASCII, longer than one word", true},
      {"\xC3\xA9t\xC3\xA9 \xE3\x80\x80 \xF0\x9F\x93\xB7 \xF4\x8F\xBF\xBF", true},  // 2, 3 and 4 bytes, U+10FFFF
      {"abcdefgh\xC3\xA9", true},                // after a whole ASCII word
      {"abcdefg\xFF", false},                     // not a lead byte
      {"\xC0\xAF", false},                        // overlong
      {"\xED\xA0\x80", false},                    // surrogate
      {"\xF4\x90\x80\x80", false},                // beyond U+10FFFF
      {"ab\xE3\x80", false},                      // cut short at the end
      {"\xE3\x80" "abc", false},                  // cut short inside
      {"\x80" "abc", false},                      // a lone continuation byte
      {"\xF0\x9F\x93\xB7\x80", false},            // one continuation byte too many
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    // Every cut into two pieces, and pieces of every size up to five bytes.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      Utf8Checker checker;
      checker.add(std::string_view(c.text).substr(0, cut));
      checker.add(std::string_view(c.text).substr(cut));
      EXPECT_EQ(checker.valid(), c.valid) << "cut at " << cut;
    }
    for (size_t size = 1; size <= 5; ++size) {
      Utf8Checker checker;
      for (size_t at = 0; at < c.text.size(); at += size) checker.add(std::string_view(c.text).substr(at, size));
      EXPECT_EQ(checker.valid(), c.valid) << "pieces of " << size;
    }
  }
}

}  // namespace
}  // namespace lumaret
