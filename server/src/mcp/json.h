#pragma once
// JSON values with a strict reader and a compact writer, as the protocol layer speaks them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/expected.h"

namespace lumaret {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  // std::less on std::string compares bytes as unsigned chars, so members stay in byte order.
  using Object = std::map<std::string, JsonValue, std::less<>>;
  enum class Kind { Null, Bool, U64, I64, F64, String, Array, Object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  // Non-negative integers are held unsigned and negative ones signed, as the reader does.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  JsonValue(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        v_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(n);
  }
  JsonValue(double d) : v_(d) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(Array a) : v_(std::move(a)) {}
  JsonValue(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const { return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64; }

  // Typed access; the caller checks the kind first.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Any number as a double (integers convert with rounding).
  double number_as_double() const;

  // The member under `key` when this is an object that has it, else nullptr.
  const JsonValue* find(std::string_view key) const;

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

// Where and why reading stopped.
struct JsonError {
  std::string description;
  std::size_t line = 1;
  std::size_t column = 0;

  // "<description> at line L column C"
  std::string message() const;
};

// The reader's answer for a text of `length` bytes that it could not read whole for want of
// memory: the text ended, as far as it got, where a value was still due.
JsonError unreadable_text_error(std::size_t length);

// Arrays and objects may nest this deep; the bracket that opens one level more fails.
inline constexpr int kJsonMaxDepth = 127;

// Reads one complete JSON text (white space around it allowed). The text is expected to be UTF-8.
Expected<JsonValue, JsonError> parse_json(std::string_view text);

// Compact text, object members in key order.
std::string to_json(const JsonValue& value);
void write_json(std::string& out, const JsonValue& value);

}  // namespace lumaret
