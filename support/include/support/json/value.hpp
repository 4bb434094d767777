// The one JSON value type of the system.
//
// Numbers keep their exact kind: a number without fraction or exponent is an unsigned 64-bit
// integer when it is not negative and fits, a signed 64-bit integer when it is negative and
// fits, and a double otherwise. Objects hold each key once, in ascending byte order of the key,
// so a value built in any order is written with sorted keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace support::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  // Any integer: non-negative values are held as u64, negative ones as i64.
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      Value(I n) {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        data_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(n);
  }
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const {
    return kind() == Kind::u64 || kind() == Kind::i64 || kind() == Kind::f64;
  }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Typed access: a pointer to the held alternative, or nullptr when the value is another kind.
  const bool* if_bool() const { return std::get_if<bool>(&data_); }
  const std::uint64_t* if_u64() const { return std::get_if<std::uint64_t>(&data_); }
  const std::int64_t* if_i64() const { return std::get_if<std::int64_t>(&data_); }
  const double* if_f64() const { return std::get_if<double>(&data_); }
  const std::string* if_string() const { return std::get_if<std::string>(&data_); }
  std::string* if_string() { return std::get_if<std::string>(&data_); }
  const Array* if_array() const { return std::get_if<Array>(&data_); }
  Array* if_array() { return std::get_if<Array>(&data_); }
  const Object* if_object() const { return std::get_if<Object>(&data_); }
  Object* if_object() { return std::get_if<Object>(&data_); }

  // Member lookup; nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const;
  // Object member access for building values: a null value becomes an empty object first.
  // Must not be called on a value of another kind.
  Value& operator[](std::string_view key);
  // Array append for building values: a null value becomes an empty array first.
  void push_back(Value v);

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
};

}  // namespace support::json
