/*
 * Reads and writes JSON text for the protocol layer. `parse_json` runs a one-pass
 * recursive-descent `Parser` over a `string_view` that tracks a byte offset and a nesting depth.
 * It returns either a `JsonValue` or a `JsonError` whose line and column are computed from that
 * offset. Integers that fit stay exact as U64 or I64, and every other number becomes a double.
 * `write_json` walks a value recursively and emits compact text. It escapes strings, replaces
 * bytes that are not valid UTF-8 with U+FFFD, prints doubles in shortest round-trip form and
 * writes non-finite doubles as `null`.
 */
#include "mcp/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/utf8.h"

namespace lumaret {

// Non-numbers give 0.0. U64 values above 2^53 lose low bits, so 2^53+1 comes back as 2^53.
double JsonValue::number_as_double() const {
  switch (kind()) {
    case Kind::U64: return static_cast<double>(as_u64());
    case Kind::I64: return static_cast<double>(as_i64());
    case Kind::F64: return as_f64();
    default: return 0.0;
  }
}

// `Object` uses `std::less<>`, so lookup by `string_view` needs no temporary string.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& members = as_object();
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

std::string JsonError::message() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kOutOfRange = "number out of range";
constexpr const char* kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyNotString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kHexEscapeEnd = "unexpected end of hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingChars = "trailing characters";
constexpr const char* kRecursion = "recursion limit exceeded";

using ParseResult = Expected<JsonValue, JsonError>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex byte; `parse_hex4` checks for that.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive descent over the text. `pos_` is the count of bytes consumed. An error reported
// "here" points at the last consumed byte; one reported "ahead" points at the next, unconsumed
// byte (or at the end of the text when there is none).
class Parser {
 public:
  // Holds only a view, so the text must outlive the parser; `parse_json` keeps both within one
  // expression.
  explicit Parser(std::string_view text) : text_(text) {}

  ParseResult parse_document() {
    auto value = parse_value();
    if (!value) return value;
    skip_whitespace();
    if (pos_ < text_.size()) return fail_ahead(kTrailingChars);
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  JsonError error_at(std::size_t index, const char* description) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return JsonError{description, line, index - line_start};
  }
  Unexpected<JsonError> fail_here(const char* description) const {
    return unexpected(error_at(pos_, description));
  }
  Unexpected<JsonError> fail_ahead(const char* description) const {
    // The clamp keeps an error at end of text from pointing past one beyond the last byte.
    return unexpected(error_at(std::min(text_.size(), pos_ + 1), description));
  }

  // Dispatches on the first byte after white space; anything not starting a value fails with the
  // column of that byte.
  ParseResult parse_value() {
    skip_whitespace();
    if (at_end()) return fail_ahead(kEofValue);
    switch (peek()) {
      case 'n':
        if (auto r = parse_ident("null"); !r) return unexpected(std::move(r).error());
        return JsonValue();
      case 't':
        if (auto r = parse_ident("true"); !r) return unexpected(std::move(r).error());
        return JsonValue(true);
      case 'f':
        if (auto r = parse_ident("false"); !r) return unexpected(std::move(r).error());
        return JsonValue(false);
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return parse_number();
      case '"': {
        ++pos_;
        std::string s;
        if (auto r = parse_string(s); !r) return unexpected(std::move(r).error());
        return JsonValue(std::move(s));
      }
      case '[': return parse_array();
      case '{': return parse_object();
      default: return fail_ahead(kExpectedValue);
    }
  }

  // The switch in `parse_value` already matched the first letter, so it is skipped here. Each
  // later byte is consumed before it is compared, so for "nulx" the error is at column 4, the x.
  Expected<void, JsonError> parse_ident(std::string_view word) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (at_end()) return fail_here(kEofValue);
      char c = text_[pos_++];
      if (c != word[i]) return fail_here(kExpectedIdent);
    }
    return {};
  }

  // Opens one nesting level at the current bracket, or refuses the one too many.
  bool enter() {
    // With a limit of 127, a 128th nested bracket fails. The bracket is not consumed, so the
    // recursion error's column is that bracket's own column.
    if (depth_ == kJsonMaxDepth) return false;
    ++depth_;
    ++pos_;
    return true;
  }

  // Every item after the first needs a leading comma. "[1 2]" fails with "expected `,` or `]`" and
  // "[1,]" fails with "trailing comma", both pointing at the offending byte.
  ParseResult parse_array() {
    if (!enter()) return fail_ahead(kRecursion);
    JsonValue::Array items;
    bool first = true;
    for (;;) {
      skip_whitespace();
      if (at_end()) return fail_ahead(kEofList);
      char c = peek();
      if (c == ']') break;
      if (!first) {
        if (c != ',') return fail_ahead(kExpectedListEnd);
        ++pos_;
        skip_whitespace();
        if (at_end()) return fail_ahead(kEofValue);
        if (peek() == ']') return fail_ahead(kTrailingComma);
      }
      first = false;
      auto item = parse_value();
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    // Consumes the `]` and closes the level that `enter` opened.
    ++pos_;
    --depth_;
    return JsonValue(std::move(items));
  }

  // Follows the same comma rules as arrays, with each member parsed as a quoted key, a colon and a
  // value.
  ParseResult parse_object() {
    if (!enter()) return fail_ahead(kRecursion);
    JsonValue::Object members;
    bool first = true;
    for (;;) {
      skip_whitespace();
      if (at_end()) return fail_ahead(kEofObject);
      char c = peek();
      if (c == '}') break;
      if (!first) {
        if (c != ',') return fail_ahead(kExpectedObjectEnd);
        ++pos_;
        skip_whitespace();
        if (at_end()) return fail_ahead(kEofValue);
        c = peek();
        if (c == '}') return fail_ahead(kTrailingComma);
      }
      first = false;
      // Keys must be strings, so `{1:2}` fails here, pointing at the 1.
      if (c != '"') return fail_ahead(kKeyNotString);
      ++pos_;
      std::string key;
      if (auto r = parse_string(key); !r) return unexpected(std::move(r).error());
      skip_whitespace();
      if (at_end()) return fail_ahead(kEofObject);
      if (peek() != ':') return fail_ahead(kExpectedColon);
      ++pos_;
      auto value = parse_value();
      if (!value) return value;
      // A repeated key keeps its last value.
      members.insert_or_assign(std::move(key), std::move(*value));
    }
    ++pos_;
    --depth_;
    return JsonValue(std::move(members));
  }

  // Called just past the opening quote; consumes through the closing quote.
  Expected<void, JsonError> parse_string(std::string& out) {
    // Unescaped runs are appended in one piece, and escapes are decoded one at a time between
    // them. Bytes of 0x80 and above are copied as they are.
    std::size_t run_start = pos_;
    for (;;) {
      while (pos_ < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        // Raw bytes below 0x20, such as a literal tab, must be escaped, so they stop the run and
        // fail just below.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (at_end()) return fail_here(kEofString);
      out.append(text_.substr(run_start, pos_ - run_start));
      char c = text_[pos_++];
      if (c == '"') return {};
      if (c != '\\') return fail_here(kControlChar);
      if (auto r = parse_escape(out); !r) return r;
      run_start = pos_;
    }
  }

  Expected<void, JsonError> parse_escape(std::string& out) {
    if (at_end()) return fail_here(kEofString);
    char c = text_[pos_++];
    switch (c) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      default: return fail_here(kInvalidEscape);
    }
    auto first = parse_hex4();
    if (!first) return unexpected(std::move(first).error());
    std::uint32_t cp = *first;
    // A low surrogate can appear only as the second half of a pair.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here(kLoneSurrogate);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (at_end()) return fail_here(kEofString);
        if (text_[pos_++] != expected) return fail_here(kHexEscapeEnd);
      }
      auto second = parse_hex4();
      if (!second) return unexpected(std::move(second).error());
      if (*second < 0xDC00 || *second > 0xDFFF) return fail_here(kLoneSurrogate);
      // For example, D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    append_utf8(out, cp);
    return {};
  }

  // Four hex digits, consumed as a group.
  Expected<std::uint32_t, JsonError> parse_hex4() {
    // With fewer than four bytes left, the parser jumps to the end of text and reports EOF there.
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      return fail_here(kEofString);
    }
    std::uint32_t n = 0;
    bool ok = true;
    // All four bytes are read before any is judged, so the error for a bad digit points at the
    // group's last byte.
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(text_[pos_ + i]);
      ok = ok && h >= 0;
      n = (n << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!ok) return fail_here(kInvalidEscape);
    return n;
  }

  void skip_digits() {
    while (!at_end() && is_digit(peek())) ++pos_;
  }

  ParseResult parse_number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;

    if (at_end()) return fail_here(kEofValue);
    const std::size_t int_start = pos_;
    char c = text_[pos_++];
    // A leading zero may not be followed by a digit. "01" fails with "invalid number" at column 2.
    if (c == '0') {
      if (!at_end() && is_digit(peek())) return fail_ahead(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      skip_digits();
    } else {
      return fail_here(kInvalidNumber);
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    bool mantissa_zero = true;
    // Whether every mantissa digit is zero matters only when the exponent is huge, which is
    // checked below.
    for (std::size_t i = int_start; i < int_end; ++i) mantissa_zero = mantissa_zero && text_[i] == '0';

    if (!at_end() && peek() == '.') {
      ++pos_;
      const std::size_t frac_start = pos_;
      skip_digits();
      // "1." at end of text reports EOF, while "1.x" reports an invalid number.
      if (pos_ == frac_start) return fail_ahead(at_end() ? kEofValue : kInvalidNumber);
      for (std::size_t i = frac_start; i < pos_; ++i) mantissa_zero = mantissa_zero && text_[i] == '0';
      is_float = true;
    }

    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      bool positive_exp = true;
      if (!at_end() && (peek() == '+' || peek() == '-')) positive_exp = text_[pos_++] == '+';
      if (at_end()) return fail_here(kEofValue);
      if (!is_digit(text_[pos_++])) return fail_here(kInvalidNumber);
      std::int64_t exp = text_[pos_ - 1] - '0';
      while (!at_end() && is_digit(peek())) {
        exp = exp * 10 + (text_[pos_++] - '0');
        // Past the int32 range, "1e99999999999" fails as out of range, while "1e-99999999999" and
        // "0e99999999999" give 0.0 and a leading minus gives -0.0.
        if (exp > std::numeric_limits<std::int32_t>::max()) {
          // An exponent this large either overflows at once or leaves nothing but zero.
          if (!mantissa_zero && positive_exp) return fail_here(kOutOfRange);
          skip_digits();
          return JsonValue(negative ? -0.0 : 0.0);
        }
      }
      is_float = true;
    }

    // The digits are read without the sign. "-0" gets no I64 because its magnitude is zero, so it
    // falls through to strtod and becomes -0.0. A U64 overflow such as 18446744073709551616 also
    // falls through and becomes a double.
    if (!is_float) {
      std::uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(text_.data() + int_start, text_.data() + int_end, magnitude);
      (void)ptr;
      if (ec == std::errc()) {
        if (!negative) return JsonValue(magnitude);
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (magnitude != 0 && magnitude <= kMinMagnitude) {
          // Unsigned wrap-around gives the two's-complement bits, so a magnitude of 2^63 becomes
          // INT64_MIN.
          return JsonValue(static_cast<std::int64_t>(0 - magnitude));
        }
      }
    }

    // strtod rounds correctly; the syntax was checked above and the C locale is in effect.
    std::string digits(text_.substr(start, pos_ - start));
    double value = std::strtod(digits.c_str(), nullptr);
    // Only overflow is refused, as in 1e400; an underflow to zero is accepted.
    if (std::isinf(value)) return fail_here(kOutOfRange);
    return JsonValue(value);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // The number of brackets currently open, checked against `kJsonMaxDepth`.
  int depth_ = 0;
};

// Text from outside the protocol (paths from the environment or the file
// system) may hold bytes that are not UTF-8: they go out as U+FFFD so that every
// reply stays valid JSON.
void write_string(std::string& out, const std::string& s) {
  // Plain bytes stay in a pending run from `run_start` and are copied in bulk when an escape or
  // replacement interrupts them.
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t next = i;
      // On a sequence it accepts, `decode_utf8` moves `next` past it. Otherwise one byte becomes
      // U+FFFD and scanning resumes after it.
      if (decode_utf8(s, next) >= 0) {
        i = next;
        continue;
      }
      out.append(s, run_start, i - run_start);
      out += "\xEF\xBF\xBD";
      run_start = ++i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s, run_start, i - run_start);
    run_start = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s, run_start, std::string::npos);
  out += '"';
}

void write_double(std::string& out, double d) {
  // JSON has no form for NaN or infinity, so they are written as `null`.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Zero is written with a decimal point, so it reads back as a double, and its sign is kept.
  if (d == 0.0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits, taken apart from the scientific form "d.ddde±XX".
  char buf[64];
  // `to_chars` in scientific form with no precision gives the shortest digits that read back to
  // `d`. For 1234.5 that is "1.2345e+03", so digits is "12345" and exp10 is 3.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  // Value is 0.d1d2... x 10^k.
  const int k = exp10 + 1;
  // Plain notation covers k from -4 to 16. For 1234.5, k=4 and n=5 give "1234.5", and 0.001 (k=-2)
  // gives "0.001". 1e15 (k=16) gives "1000000000000000.0", while 1e16 and 1e-6 use exponent form.
  if (k > -5 && k <= 16) {
    if (k <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-k), '0');
      out += digits;
    } else if (k >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(k - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(k));
      out += '.';
      out.append(digits, static_cast<std::size_t>(k), std::string::npos);
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  // The exponent is not padded, so 1.5e-7 is written as "1.5e-7".
  out += exp10 < 0 ? '-' : '+';
  out += std::to_string(exp10 < 0 ? -exp10 : exp10);
}

}  // namespace

JsonError unreadable_text_error(std::size_t length) { return JsonError{kEofValue, 1, length}; }

Expected<JsonValue, JsonError> parse_json(std::string_view text) {
  return Parser(text).parse_document();
}

// Recurses once per nesting level. Object members come out in the map's byte order of keys, and
// integers are written exactly.
void write_json(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += value.as_bool() ? "true" : "false"; break;
    case JsonValue::Kind::U64: out += std::to_string(value.as_u64()); break;
    case JsonValue::Kind::I64: out += std::to_string(value.as_i64()); break;
    case JsonValue::Kind::F64: write_double(out, value.as_f64()); break;
    case JsonValue::Kind::String: write_string(out, value.as_string()); break;
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& item : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_json(out, item);
      }
      out += ']';
      break;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write_json(out, member);
      }
      out += '}';
      break;
    }
  }
}

std::string to_json(const JsonValue& value) {
  std::string out;
  write_json(out, value);
  return out;
}

}  // namespace lumaret
