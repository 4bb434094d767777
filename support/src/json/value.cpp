/*
 * Looks members up and grows JSON values in place: writing through a null value turns it into an
 * object or an array first, while a lookup leaves the value unchanged.
 */
#include "support/json/value.hpp"

namespace support::json {

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  if (is_null()) data_ = Object{};
  Object& o = *if_object();
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

void Value::push_back(Value v) {
  if (is_null()) data_ = Array{};
  if_array()->push_back(std::move(v));
}

}  // namespace support::json
