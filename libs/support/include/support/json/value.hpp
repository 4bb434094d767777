// The one JSON value type of the system.
//
// Numbers keep their exact kind: a number without fraction or exponent is an unsigned 64-bit
// integer when it is not negative and fits, a signed 64-bit integer when it is negative and
// fits, and a double otherwise. Objects hold each key once, in ascending byte order of the key,
// so a value built in any order is written with sorted keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace support::json {

class Value;

// An object: members kept sorted by key (byte order), each key once. Held as one contiguous
// array rather than a node tree: a parsed object costs one allocation, and lookups are binary
// searches over a handful of members. The interface is the part of std::map the system uses.
class Object {
 public:
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Object() = default;
  // Members in any order; of repeated keys the first one stays (as std::map keeps it).
  Object(std::initializer_list<value_type> members);
  // Adopts members already sorted by key with no key repeated (the parser's result).
  static Object from_sorted(std::vector<value_type> members);

  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  // Defined after Value: a member's size needs the complete pair type under some compilers.
  std::size_t size() const;
  bool empty() const;

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

  // The member `key`, inserted as null when missing.
  Value& operator[](std::string_view key);
  // Inserts when `key` is missing; otherwise changes nothing and answers false.
  template <typename K, typename... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args);
  template <typename K, typename... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    return emplace(std::forward<K>(key), std::forward<Args>(args)...);
  }
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& v);
  std::size_t erase(std::string_view key);

  friend bool operator==(const Object& a, const Object& b);

 private:
  iterator lower_bound(std::string_view key);

  std::vector<value_type> members_;
};

using Array = std::vector<Value>;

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

inline bool operator==(const Object& a, const Object& b) {
  return a.members_ == b.members_;
}
inline std::size_t Object::size() const {
  return members_.size();
}
inline bool Object::empty() const {
  return members_.empty();
}
inline bool Object::contains(std::string_view key) const {
  return find(key) != end();
}

template <typename K, typename... Args>
std::pair<Object::iterator, bool> Object::emplace(K&& key, Args&&... args) {
  std::string_view k(key);
  auto it = lower_bound(k);
  if (it != members_.end() && it->first == k) return {it, false};
  it = members_.emplace(it, std::string(std::forward<K>(key)), Value(std::forward<Args>(args)...));
  return {it, true};
}

template <typename V>
std::pair<Object::iterator, bool> Object::insert_or_assign(std::string_view key, V&& v) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) {
    it->second = Value(std::forward<V>(v));
    return {it, false};
  }
  it = members_.emplace(it, std::string(key), Value(std::forward<V>(v)));
  return {it, true};
}

}  // namespace support::json
