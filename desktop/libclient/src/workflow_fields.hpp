// Field readers and effect builders shared by the workflows. The checked readers (text, flag,
// number, ...) name the field they refused; the lenient ones (text_of, number_of, flag_of) give
// nothing (or false) for a missing or mistyped member.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libclient/boundary.hpp"
#include "libclient/unicode_lower.hpp"

namespace libclient::fields {

template <typename T>
using Read = support::Result<T>;

// A value that is not an object is treated as if the member were missing, so both get the same
// message. An empty text is accepted; blank can rule it out.
inline Read<std::string> text(const Json& object, std::string_view name) {
  const Json* value = object.is_object() ? object.find(name) : nullptr;
  if (!value || !value->if_string())
    return support::fail("invalid_argument", std::string(name) + " must be a text");
  return *value->if_string();
}

// Absent or null gives nothing; anything but a text is refused.
inline Read<std::optional<std::string>> optional_text(const Json& object, std::string_view name) {
  // Without an object there are no members, so the answer is nothing rather than a refusal.
  const Json* value = object.is_object() ? object.find(name) : nullptr;
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (!value->if_string())
    return support::fail("invalid_argument", std::string(name) + " must be a text");
  return std::optional<std::string>(*value->if_string());
}

inline Read<bool> flag(const Json& object, std::string_view name) {
  const Json* value = object.is_object() ? object.find(name) : nullptr;
  // if_bool is tested for presence, not for its value, so a stored false is read as false and not
  // refused.
  if (!value || !value->if_bool())
    return support::fail("invalid_argument", std::string(name) + " must be a boolean");
  return *value->if_bool();
}

inline Read<std::uint64_t> number(const Json& object, std::string_view name) {
  const Json* value = object.is_object() ? object.find(name) : nullptr;
  if (!value || !value->if_u64())
    return support::fail("invalid_argument", std::string(name) + " must be a whole number");
  return *value->if_u64();
}

inline Read<std::uint32_t> token(const Json& object, std::string_view name = "token") {
  auto value = number(object, name);
  // A failure from number is replaced by this message, so missing, mistyped and too large read
  // alike. 4294967295 passes; 4294967296 is refused before the cast could turn it into 0.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max())
    return support::fail("invalid_argument", std::string(name) + " must be a 32-bit number");
  return static_cast<std::uint32_t>(*value);
}

// The pointer leads into object, so it must not outlive it or be kept across a change to that
// member.
inline const std::string* text_of(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  return value ? value->if_string() : nullptr;
}

// Keeps a stored 0 apart from a missing number.
inline std::optional<std::uint64_t> number_of(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  if (!value || !value->if_u64()) return std::nullopt;
  return *value->if_u64();
}

// Missing, mistyped and false all come out as false; where they must differ, flag refuses the
// first two.
inline bool flag_of(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  return value && value->if_bool() && *value->if_bool();
}

// A refused call, in the boundary's "<type>: <message>" form.
inline Outcome refuse(std::string_view type, std::string_view message) {
  // The error code stays invalid_argument and the type goes into the message only: "Page" and "no
  // id" give "Page: no id".
  return support::fail("invalid_argument", std::string(type) + ": " + std::string(message));
}

inline Json effect(std::string_view type) {
  Json value;
  value["type"] = Json(type);
  return value;
}

// members is taken by value and moved on, so a caller that is done with its object can move it in
// without a copy.
inline Json effect(std::string_view type, support::json::Object members) {
  members.emplace("type", Json(type));
  return Json(std::move(members));
}

inline Json token_effect(std::string_view type, std::uint32_t token) {
  Json value = effect(type);
  value["token"] = Json(token);
  return value;
}

// Sets the member only when there is a text.
inline void put(Json& object, std::string_view key, const std::optional<std::string>& text) {
  // Without a text the key is not written at all, whereas text_or_null gives a null to store.
  if (text) object[key] = Json(*text);
}

inline Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

inline Json release(std::uint32_t token) {
  Json value;
  value["type"] = Json("release");
  value["token"] = Json(token);
  return value;
}

inline Json with_request(std::string_view type, Json request) {
  Json value;
  value["type"] = Json(type);
  value["request"] = std::move(request);
  return value;
}

inline Json schedule(Json request, std::uint32_t delay_ms) {
  // A delay of 250 gives the type "schedule", the request under "request" and delay_ms 250.
  Json value = with_request("schedule", std::move(request));
  value["delay_ms"] = Json(delay_ms);
  return value;
}

// {"revision", "effects"} of one dispatch.
inline Json transition(std::uint64_t revision, std::vector<Json>& effects) {
  Json result;
  result["revision"] = Json(revision);
  // Set before the loop so that a dispatch without effects still carries an empty list instead of
  // no member.
  result["effects"] = Json(support::json::Array{});
  // The effects are moved out: the caller's vector keeps its length, but its elements should not
  // be read afterwards.
  for (auto& effect : effects) result["effects"].push_back(std::move(effect));
  return result;
}

inline bool blank(std::string_view text) {
  // An empty text and one made only of what unicode::trim removes both count as blank.
  return unicode::trim(text).empty();
}

}  // namespace libclient::fields
