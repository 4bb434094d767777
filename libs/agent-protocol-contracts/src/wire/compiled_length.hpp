// The encoded length of a message, counted by code made from its table at compile time.
//
// It counts what encoded_length(desc, message) counts, field by field in the same way, but
// with the table a template argument: each row's kind and label pick their branch while
// compiling, and the accessors, constant function pointers, are called directly and inlined.
// The table walk pays an indirect call and a switch or two for each field; for the envelopes
// the hub queues (measured for every one) that was most of the count.
//
// Only for tables visible where it is instantiated (the package's tables, in descriptors.cpp),
// and only for schemas without recursion, which the tables cannot express anyway: a table
// names only tables defined before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "agent_protocol_contracts/wire/descriptor.hpp"
#include "wire/scalars.hpp"

namespace agent_protocol_contracts::wire {

template <const MessageDesc* D>
std::size_t compiled_length(const void* message);

namespace detail {

// The rows of the oneof whose first row is `First`.
template <const MessageDesc* D, std::size_t First>
consteval std::size_t oneof_rows() {
  std::size_t rows = 0;
  while (First + rows < D->field_count && D->fields[First + rows].label == Label::Oneof &&
         D->oneof_first[First + rows] == First) {
    ++rows;
  }
  return rows;
}

// What follows the key of row I's record holding `value`.
template <const MessageDesc* D, std::size_t I>
[[gnu::always_inline]] inline std::size_t compiled_value_size(const void* value) {
  constexpr Kind kind = D->fields[I].kind;
  if constexpr (kind == Kind::String || kind == Kind::Bytes) {
    const auto& text = *static_cast<const std::string*>(value);
    return varint_size(text.size()) + text.size();
  } else if constexpr (kind == Kind::Message) {
    const std::size_t length = compiled_length<D->fields[I].nested>(value);
    return varint_size(length) + length;
  } else {
    return varint_size(load_varint_value(kind, value));
  }
}

template <const MessageDesc* D, std::size_t First, std::size_t... K>
[[gnu::always_inline]] inline std::size_t compiled_oneof_size(const void* message, std::size_t held,
                                                              std::index_sequence<K...>) {
  std::size_t total = 0;
  (void)((held == K
              ? (total = key_size(D->fields[First + K].number) +
                         compiled_value_size<D, First + K>(D->fields[First + K].value(message)),
                 true)
              : false) ||
         ...);
  return total;
}

// The bytes of row I's records in `message`.
template <const MessageDesc* D, std::size_t I>
[[gnu::always_inline]] inline std::size_t compiled_row_size(const void* message) {
  constexpr const FieldDesc& field = D->fields[I];
  constexpr std::size_t key = key_size(field.number);
  if constexpr (field.label == Label::Plain) {
    const void* value = field.value(message);
    if constexpr (field.kind == Kind::String || field.kind == Kind::Bytes) {
      const auto& text = *static_cast<const std::string*>(value);
      return text.empty() ? 0 : key + varint_size(text.size()) + text.size();
    } else {
      const std::uint64_t number = load_varint_value(field.kind, value);
      return number == 0 ? 0 : key + varint_size(number);
    }
  } else if constexpr (field.label == Label::Optional || field.label == Label::Message) {
    const void* value = field.value(message);
    return value ? key + compiled_value_size<D, I>(value) : 0;
  } else if constexpr (field.label == Label::Repeated) {
    const Elements elements = field.elements(message);
    const auto* element = static_cast<const std::uint8_t*>(elements.data);
    std::size_t total = elements.count * key;
    for (std::size_t n = 0; n < elements.count; ++n, element += elements.stride) {
      total += compiled_value_size<D, I>(element);
    }
    return total;
  } else if constexpr (D->oneof_first[I] == I) {  // a oneof, counted at its first row
    return compiled_oneof_size<D, I>(message, field.held(message),
                                     std::make_index_sequence<oneof_rows<D, I>()>{});
  } else {
    return 0;
  }
}

template <const MessageDesc* D, std::size_t... I>
std::size_t compiled_rows_size(const void* message, std::index_sequence<I...>) {
  return (std::size_t{0} + ... + compiled_row_size<D, I>(message));
}

}  // namespace detail

template <const MessageDesc* D>
std::size_t compiled_length(const void* message) {
  return detail::compiled_rows_size<D>(message, std::make_index_sequence<D->field_count>{});
}

}  // namespace agent_protocol_contracts::wire
