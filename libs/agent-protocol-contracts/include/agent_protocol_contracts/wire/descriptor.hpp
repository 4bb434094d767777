// The description of one protobuf message: what the table-driven codec needs to measure,
// encode, decode, merge and skip it.
//
// Every message of the package has one constant table of FieldDesc rows, one row per declared
// field in ascending number order; the codec in codec.hpp walks these tables and never has
// per-message loops. A row says the field's number, name, kind (which fixes its wire type),
// label (which fixes presence and repetition), the nested message's table for message fields,
// and small functions that reach the field inside a message value. Those functions are made
// from a member pointer by the builders at the end of this file (plain, optional, repeated,
// oneof_member), so a table reads like the schema it encodes.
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

// The elements of a repeated field, laid out as in its std::vector.
struct Elements {
  const void* data;
  std::size_t count;
  std::size_t stride;
};

inline constexpr std::size_t kNoAlternative = static_cast<std::size_t>(-1);

struct FieldDesc {
  std::uint32_t number;
  std::string_view name;
  Kind kind;
  Label label;
  const MessageDesc* nested;  // the field's message table when kind is Message
  std::size_t alternative;    // oneof rows: the member's index in its variant
  // Singular fields: the stored value, or null when there is none (an absent optional or
  // message field, an unheld oneof member). A plain field always has one; the codec leaves it
  // out when it holds its default.
  const void* (*value)(const void* message);
  // Repeated fields: the stored elements.
  Elements (*elements)(const void* message);
  // Oneof rows: the held alternative, or kNoAlternative; the same for every row of a oneof.
  std::size_t (*held)(const void* message);
  // Where the next decoded record goes: the value itself for plain fields, the value made
  // present (kept when already present, so messages merge) for optional and message fields,
  // a newly appended default element for repeated fields, and the member for a oneof (kept when
  // held, otherwise a default member replaces whatever the oneof held).
  void* (*write)(void* message);
  // Repeated fields: whether the stored elements fill what is allocated, and room for `count`
  // more; the decoder counts the records ahead when full, so that a long field grows once.
  bool (*full)(const void* message);
  void (*reserve)(void* message, std::size_t count);
};

// Field numbers the lookup table covers directly; the package declares nothing above 26.
inline constexpr std::uint32_t kMaxFieldNumber = 31;

struct MessageDesc {
  std::string_view name;
  const FieldDesc* fields;
  std::size_t field_count;
  // slot[n] is 1 + the index of the row numbered n, or 0 when n is not declared.
  std::array<std::uint8_t, kMaxFieldNumber + 1> slot;
  // For each row of a oneof: the index of the oneof's first row.
  std::array<std::uint8_t, kMaxFieldNumber + 1> oneof_first;

  const FieldDesc* find(std::uint64_t number) const {
    if (number > kMaxFieldNumber || slot[number] == 0) return nullptr;
    return &fields[slot[number] - 1];
  }
};

// Builds a message table. Rejects, at compile time, rows out of ascending order or numbered
// outside 1..kMaxFieldNumber, and oneofs whose rows are not together in alternative order (so
// that the held member is found by its index and written at its own number's place).
template <std::size_t N>
consteval MessageDesc describe(std::string_view name, const FieldDesc (&fields)[N]) {
  MessageDesc desc{name, fields, N, {}, {}};
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const FieldDesc& field = fields[i];
    if (field.number <= previous || field.number > kMaxFieldNumber) {
      throw "field rows must be numbered 1..31 in ascending order";
    }
    if ((field.kind == Kind::Message) != (field.nested != nullptr)) {
      throw "a message field needs its table, and only a message field has one";
    }
    previous = field.number;
    desc.slot[field.number] = static_cast<std::uint8_t>(i + 1);
  }
  for (std::size_t i = 0; i < N;) {
    std::size_t end = i + 1;
    if (fields[i].label == Label::Oneof) {
      if (fields[i].alternative != 0) throw "a oneof's rows start with its first alternative";
      while (end < N && fields[end].label == Label::Oneof && fields[end].name == fields[i].name) {
        if (fields[end].alternative != end - i) throw "oneof rows must be in alternative order";
        ++end;
      }
      for (std::size_t row = i; row < end; ++row)
        desc.oneof_first[row] = static_cast<std::uint8_t>(i);
    }
    i = end;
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

// New values are made as `T{}` and moved into place: for the package's aggregates `T()` (what
// emplace() with no arguments does) zero-fills the whole object first, which costs more than
// the decode of a small message.
template <auto M>
struct PlainAccess {
  static const void* value(const void* m) { return &(static_cast<const Owner<M>*>(m)->*M); }
  static void* write(void* m) { return &(static_cast<Owner<M>*>(m)->*M); }
};

template <auto M>
struct OptionalAccess {
  static const void* value(const void* m) {
    const auto& field = static_cast<const Owner<M>*>(m)->*M;
    return field ? &*field : nullptr;
  }
  static void* write(void* m) {
    auto& field = static_cast<Owner<M>*>(m)->*M;
    if (!field) field.emplace(typename Value<M>::value_type{});
    return &*field;
  }
};

template <auto M>
struct RepeatedAccess {
  static Elements elements(const void* m) {
    const auto& field = static_cast<const Owner<M>*>(m)->*M;
    return {field.data(), field.size(), sizeof(typename Value<M>::value_type)};
  }
  static void* write(void* m) {
    return &(static_cast<Owner<M>*>(m)->*M).emplace_back(typename Value<M>::value_type{});
  }
  static bool full(const void* m) {
    const auto& field = static_cast<const Owner<M>*>(m)->*M;
    return field.size() == field.capacity();
  }
  static void reserve(void* m, std::size_t count) {
    auto& field = static_cast<Owner<M>*>(m)->*M;
    field.reserve(field.size() + count);
  }
};

template <auto M, std::size_t I>
struct OneofAccess {
  static std::size_t held(const void* m) {
    const auto& field = static_cast<const Owner<M>*>(m)->*M;
    return field ? field->index() : kNoAlternative;
  }
  static const void* value(const void* m) {
    const auto& field = static_cast<const Owner<M>*>(m)->*M;
    return field && field->index() == I ? &std::get<I>(*field) : nullptr;
  }
  static void* write(void* m) {
    auto& field = static_cast<Owner<M>*>(m)->*M;
    using Alternative = std::variant_alternative_t<I, typename Value<M>::value_type>;
    if (!field) {
      field.emplace(std::in_place_index<I>, Alternative{});
    } else if (field->index() != I) {
      field->template emplace<I>(Alternative{});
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
  return {number, name, K, Label::Plain, nullptr, 0, &A::value, nullptr, nullptr, &A::write};
}

// A field with presence: an optional scalar or string, or a message field (give its table).
template <Kind K, auto M>
consteval FieldDesc optional(std::uint32_t number, std::string_view name,
                             const MessageDesc* nested = nullptr) {
  using V = detail::Value<M>;
  static_assert(detail::IsOptional<V>::value, "fields with presence are std::optional");
  static_assert(detail::stores<K, typename V::value_type>(), "member type does not match the kind");
  using A = detail::OptionalAccess<M>;
  const Label label = K == Kind::Message ? Label::Message : Label::Optional;
  return {number, name, K, label, nested, 0, &A::value, nullptr, nullptr, &A::write};
}

// A repeated string or message field (give the element table for messages).
template <Kind K, auto M>
consteval FieldDesc repeated(std::uint32_t number, std::string_view name,
                             const MessageDesc* nested = nullptr) {
  static_assert(detail::stores<K, typename detail::Value<M>::value_type>(),
                "element type does not match the kind");
  using A = detail::RepeatedAccess<M>;
  return {number,  name,         K,       Label::Repeated, nested,   0,
          nullptr, &A::elements, nullptr, &A::write,       &A::full, &A::reserve};
}

// Alternative I of a oneof stored as std::optional<std::variant<...>>; every member of the
// package's oneofs is a message. `oneof_name` names the oneof in failures.
template <auto M, std::size_t I>
consteval FieldDesc oneof_member(std::uint32_t number, std::string_view oneof_name,
                                 const MessageDesc* nested) {
  using A = detail::OneofAccess<M, I>;
  return {number, oneof_name, Kind::Message, Label::Oneof, nested,
          I,      &A::value,  nullptr,       &A::held,     &A::write};
}

}  // namespace agent_protocol_contracts::wire
