/*
 * Keeps an object's members in one sequence ordered by key, so lookups are binary searches.
 * Value's accessors build on that and turn a null value into an object or array on first use.
 */
#include "support/json/value.hpp"

#include <algorithm>

namespace support::json {

namespace {
bool key_less(const Object::value_type& m, std::string_view key) {
  return m.first < key;
}
}  // namespace

Object::Object(std::initializer_list<value_type> members) {
  for (const value_type& m : members) emplace(m.first, m.second);
}

// The order is taken on trust: members must already be sorted by key without duplicates, or the
// binary searches miss entries.
Object Object::from_sorted(std::vector<value_type> members) {
  Object o;
  o.members_ = std::move(members);
  return o;
}

Object::iterator Object::lower_bound(std::string_view key) {
  return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

Object::iterator Object::find(std::string_view key) {
  auto it = lower_bound(key);
  // lower_bound gives the first key not less than the one sought, so equality must still be
  // checked.
  return it != members_.end() && it->first == key ? it : members_.end();
}

Object::const_iterator Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  return it != members_.end() && it->first == key ? it : members_.end();
}

Value& Object::operator[](std::string_view key) {
  return emplace(key).first->second;
}

std::size_t Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == members_.end()) return 0;
  members_.erase(it);
  return 1;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

// The value must be null or an object; the pointer is dereferenced without a check.
Value& Value::operator[](std::string_view key) {
  if (is_null()) data_ = Object{};
  return (*if_object())[key];
}

void Value::push_back(Value v) {
  if (is_null()) data_ = Array{};
  if_array()->push_back(std::move(v));
}

}  // namespace support::json
