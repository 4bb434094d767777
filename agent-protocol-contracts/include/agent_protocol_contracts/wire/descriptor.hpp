// The description of one protobuf message: what the table-driven codec needs to measure,
// encode, decode, merge and skip it.
//
// Every message of the package has one constant table of FieldDesc rows, one row per declared
// field in ascending number order; the codec in codec.hpp walks these tables and never has
// per-message loops. A row says the field's number, name, kind (which fixes its wire type),
// label (which fixes presence and repetition), the nested message's table for message fields,
// and three small functions that reach the field inside a message value. Those functions are
// made from a member pointer by the builders at the end of this file (plain, optional,
// repeated, oneof_member), so a table reads like the schema it encodes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace agent_protocol_contracts::wire {

// What is stored and how it is written. Integers, bools and enums are varints (wire type 0);
// strings, bytes and messages are length-delimited (wire type 2). The package has no signed,
// zigzag or fixed-width fields.
enum class Kind : std::uint8_t { Uint32, Uint64, Enum, Bool, String, Bytes, Message };

// Plain: no presence, skipped at its default. Optional (a scalar or text) and Message (a field
// of message type): std::optional, written whenever set. Repeated: std::vector, one record per
// element, never packed. Oneof: one member of a std::optional<std::variant<...>>; the row's name
// is the oneof's, as failures name it.
enum class Label : std::uint8_t { Plain, Optional, Message, Repeated, Oneof };

struct MessageDesc;

struct FieldDesc {
  std::uint32_t number;
  std::string_view name;
  Kind kind;
  Label label;
  const MessageDesc* nested;  // the field's message table when kind is Message
  // Number of records the field writes: 0 or 1 for singular fields (a plain field at its
  // default, an absent optional or an unheld oneof member write nothing), the element count
  // for repeated fields.
  std::size_t (*count)(const void* message);
  // The stored value of record `index` (index < count).
  const void* (*read)(const void* message, std::size_t index);
  // Where the next decoded record goes: the value itself for plain fields, the value made
  // present (kept when already present, so messages merge) for optional and message fields,
  // a newly appended default element for repeated fields, and the member for a oneof (kept when
  // held, otherwise a default member replaces whatever the oneof held).
  void* (*write)(void* message);
};

// Field numbers the lookup table covers directly; the package declares nothing above 26.
inline constexpr std::uint32_t kMaxFieldNumber = 31;

struct MessageDesc {
  std::string_view name;
  const FieldDesc* fields;
  std::size_t field_count;
  // slot[n] is 1 + the index of the row numbered n, or 0 when n is not declared.
  std::array<std::uint8_t, kMaxFieldNumber + 1> slot;

  const FieldDesc* find(std::uint64_t number) const {
    if (number > kMaxFieldNumber || slot[number] == 0) return nullptr;
    return &fields[slot[number] - 1];
  }
};

// Builds a message table; rejects (at compile time, when used in a constant expression) rows
// out of ascending order or numbered outside 1..kMaxFieldNumber.
template <std::size_t N>
consteval MessageDesc describe(std::string_view name, const FieldDesc (&fields)[N]) {
  MessageDesc desc{name, fields, N, {}};
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].number <= previous || fields[i].number > kMaxFieldNumber) {
      throw "field rows must be numbered 1..31 in ascending order";
    }
    if ((fields[i].kind == Kind::Message) != (fields[i].nested != nullptr)) {
      throw "a message field needs its table, and only a message field has one";
    }
    previous = fields[i].number;
    desc.slot[fields[i].number] = static_cast<std::uint8_t>(i + 1);
  }
  return desc;
}

namespace detail {

template <typename T>
struct MemberPointer;
template <typename C, typename V>
struct MemberPointer<V C::*> {
  using Owner = C;
  using Value = V;
};

template <auto M>
using Owner = typename MemberPointer<decltype(M)>::Owner;
template <auto M>
using Value = typename MemberPointer<decltype(M)>::Value;

// The codec reads and writes scalars by their byte width (through memcpy), so each kind must
// be stored in exactly the type it expects.
template <Kind K, typename V>
consteval bool stores() {
  switch (K) {
    case Kind::Uint32:
      return std::is_same_v<V, std::uint32_t>;
    case Kind::Uint64:
      return std::is_same_v<V, std::uint64_t>;
    case Kind::Enum:
      if constexpr (std::is_enum_v<V>) {
        return std::is_same_v<std::underlying_type_t<V>, std::int32_t>;
      } else {
        return false;
      }
    case Kind::Bool:
      return std::is_same_v<V, bool> && sizeof(bool) == 1;
    case Kind::String:
    case Kind::Bytes:
      return std::is_same_v<V, std::string>;
    case Kind::Message:
      return std::is_class_v<V>;
  }
  return false;
}

template <typename V>
bool is_default(const V& value) {
  if constexpr (std::is_same_v<V, std::string>) {
    return value.empty();
  } else {
    return value == V{};
  }
}

template <auto M>
struct PlainAccess {
  static std::size_t count(const void* m) {
    return is_default(static_cast<const Owner<M>*>(m)->*M) ? 0 : 1;
  }
  static const void* read(const void* m, std::size_t) {
    return &(static_cast<const Owner<M>*>(m)->*M);
  }
  static void* write(void* m) { return &(static_cast<Owner<M>*>(m)->*M); }
};

template <auto M>
struct OptionalAccess {
  static std::size_t count(const void* m) {
    return (static_cast<const Owner<M>*>(m)->*M).has_value() ? 1 : 0;
  }
  static const void* read(const void* m, std::size_t) {
    return &*(static_cast<const Owner<M>*>(m)->*M);
  }
  static void* write(void* m) {
    auto& field = static_cast<Owner<M>*>(m)->*M;
    if (!field) field.emplace();
    return &*field;
  }
};

template <auto M>
struct RepeatedAccess {
  static std::size_t count(const void* m) { return (static_cast<const Owner<M>*>(m)->*M).size(); }
  static const void* read(const void* m, std::size_t index) {
    return &(static_cast<const Owner<M>*>(m)->*M)[index];
  }
  static void* write(void* m) { return &(static_cast<Owner<M>*>(m)->*M).emplace_back(); }
};

template <auto M, std::size_t I>
struct OneofAccess {
  static std::size_t count(const void* m) {
    const auto& field = static_cast<const Owner<M>*>(m)->*M;
    return field && field->index() == I ? 1 : 0;
  }
  static const void* read(const void* m, std::size_t) {
    return &std::get<I>(*(static_cast<const Owner<M>*>(m)->*M));
  }
  static void* write(void* m) {
    auto& field = static_cast<Owner<M>*>(m)->*M;
    if (!field) {
      field.emplace(std::in_place_index<I>);
    } else if (field->index() != I) {
      field->template emplace<I>();
    }
    return &std::get<I>(*field);
  }
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// A plain scalar, string or bytes field.
template <Kind K, auto M>
consteval FieldDesc plain(std::uint32_t number, std::string_view name) {
  static_assert(K != Kind::Message, "message fields have presence: use optional");
  static_assert(detail::stores<K, detail::Value<M>>(), "member type does not match the kind");
  using A = detail::PlainAccess<M>;
  return {number, name, K, Label::Plain, nullptr, &A::count, &A::read, &A::write};
}

// A field with presence: an optional scalar or string, or a message field (give its table).
template <Kind K, auto M>
consteval FieldDesc optional(std::uint32_t number, std::string_view name,
                             const MessageDesc* nested = nullptr) {
  using V = detail::Value<M>;
  static_assert(detail::IsOptional<V>::value, "fields with presence are std::optional");
  static_assert(detail::stores<K, typename V::value_type>(), "member type does not match the kind");
  using A = detail::OptionalAccess<M>;
  return {number, name,      K,        K == Kind::Message ? Label::Message : Label::Optional,
          nested, &A::count, &A::read, &A::write};
}

// A repeated string or message field (give the element table for messages).
template <Kind K, auto M>
consteval FieldDesc repeated(std::uint32_t number, std::string_view name,
                             const MessageDesc* nested = nullptr) {
  static_assert(detail::stores<K, typename detail::Value<M>::value_type>(),
                "element type does not match the kind");
  using A = detail::RepeatedAccess<M>;
  return {number, name, K, Label::Repeated, nested, &A::count, &A::read, &A::write};
}

// Alternative I of a oneof stored as std::optional<std::variant<...>>; every member of the
// package's oneofs is a message. `oneof_name` names the oneof in failures.
template <auto M, std::size_t I>
consteval FieldDesc oneof_member(std::uint32_t number, std::string_view oneof_name,
                                 const MessageDesc* nested) {
  using A = detail::OneofAccess<M, I>;
  return {number, oneof_name, Kind::Message, Label::Oneof, nested, &A::count, &A::read, &A::write};
}

}  // namespace agent_protocol_contracts::wire
