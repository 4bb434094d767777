// Members of replies and stored records, read strictly: a string is a string, and an integer is
// a JSON number without fraction or exponent within the signed 64-bit range.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/value.hpp"

namespace orbivel_desktop::account {

inline const std::string* string_member(const support::json::Value& object, std::string_view key) {
  const support::json::Value* member = object.find(key);
  return member ? member->if_string() : nullptr;
}

inline std::optional<std::int64_t> i64_member(const support::json::Value& object,
                                              std::string_view key) {
  const support::json::Value* member = object.find(key);
  if (!member) return std::nullopt;
  if (const std::int64_t* n = member->if_i64()) return *n;
  if (const std::uint64_t* n = member->if_u64();
      n && *n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(*n);
  }
  return std::nullopt;
}

}  // namespace orbivel_desktop::account
