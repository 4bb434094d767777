/*
 * Encodes messages to Protocol Buffers wire bytes and decodes them back, guided by MessageDesc
 * tables. Encoding takes two passes: encoded_length adds up the record sizes, then write fills a
 * buffer of exactly that size from its last byte to its first. Both passes go through
 * for_each_record_backward, so they agree on which records exist. Decoding starts in merge:
 * merge_fields reads a key, looks its number up and passes the record to read_record, which
 * recurses for nested messages, or to skip for unknown numbers. Failures return false, with the
 * reason kept in one shared DecodeError.
 */
#include "agent_protocol_contracts/wire/codec.hpp"
#include "support/encoding/utf8.hpp"
#include "wire/scalars.hpp"

#include <cassert>
#include <cstring>

namespace agent_protocol_contracts::wire {
namespace {

using detail::key_size;
using detail::load_varint_value;
using detail::varint_size;

// The low three bits of a key; the field number sits above them. Field 2 with a length-delimited
// value has the key (2 << 3) | 2 = 18. Groups and fixed widths are only ever skipped, as
// wire_type_of yields neither.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kStartGroup = 3;
constexpr std::uint32_t kEndGroup = 4;
constexpr std::uint32_t kFixed32 = 5;

// A scalar kind must be listed here and handled in both load_varint_value and store_varint_value.
// A kind not listed counts as length-delimited, and read_record then treats its field as a
// std::string or a message.
bool is_varint_kind(Kind kind) {
  return kind == Kind::Uint32 || kind == Kind::Uint64 || kind == Kind::Enum || kind == Kind::Bool;
}

std::uint32_t wire_type_of(Kind kind) {
  return is_varint_kind(kind) ? kVarint : kLengthDelimited;
}

// Emits seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes AC
// 02. It writes up to ten bytes without a bounds check, so the caller must have made room.
std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

// Mirrors load_varint_value; `field` must point at storage of the width that `kind` implies. A
// value too wide for Uint32 is cut, not refused: 2^32 + 5 is stored as 5.
void store_varint_value(Kind kind, void* field, std::uint64_t value) {
  switch (kind) {
    case Kind::Uint32: {
      const auto v = static_cast<std::uint32_t>(value);
      std::memcpy(field, &v, sizeof v);
      break;
    }
    case Kind::Uint64:
      std::memcpy(field, &value, sizeof value);
      break;
    case Kind::Enum: {
      // The low 32 bits, read as a signed number; unnamed values are kept.
      const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
      std::memcpy(field, &v, sizeof v);
      break;
    }
    case Kind::Bool: {
      // Tests all 64 bits, so 256 is true as well, and it is written back as 1.
      const bool v = value != 0;
      std::memcpy(field, &v, sizeof v);
      break;
    }
    default:
      break;
  }
}

// Asked only for plain fields. Optional fields, oneof members and repeated elements bypass it,
// which is why a zero or empty value in one of those is still written.
[[gnu::always_inline]] inline bool holds_default(Kind kind, const void* value) {
  switch (kind) {
    case Kind::String:
    case Kind::Bytes:
      return static_cast<const std::string*>(value)->empty();
    case Kind::Message:
      return false;
    default:
      return load_varint_value(kind, value) == 0;
  }
}

// Calls `emit(field, value)` for every record the message writes, in descending number order:
// plain fields not at their default, present optional and message fields, each element of a
// repeated field, and the held member of each oneof. Descending, because the writer fills its
// buffer from the back: a nested message's length is then known when its prefix is written,
// so nothing is measured twice however deep messages nest.
template <typename Emit>
void for_each_record_backward(const MessageDesc& desc, const void* message, Emit&& emit) {
  // The test comes before the decrement, so the body sees field_count - 1 down to 0 and an empty
  // table never enters it.
  for (std::size_t i = desc.field_count; i-- > 0;) {
    const FieldDesc& field = desc.fields[i];
    switch (field.label) {
      case Label::Oneof: {
        // The walk meets a oneof at its last row, and `held` counts from its first. With first = 3
        // and i = 5, held 0 to 2 selects rows 3 to 5, and a larger value means that no member is
        // written.
        const std::size_t first = desc.oneof_first[i];
        const std::size_t held = field.held(message);
        if (held <= i - first)
          emit(desc.fields[first + held], desc.fields[first + held].value(message));
        // Leaves the loop's decrement to step to the row before the group; otherwise the same
        // oneof would be visited again for each of its other rows.
        i = first;
        break;
      }
      case Label::Repeated: {
        const Elements elements = field.elements(message);
        // Starts one past the last element and steps back before each emit: three elements of
        // stride 8 are visited at offsets 16, 8 and 0.
        const auto* element =
            static_cast<const std::uint8_t*>(elements.data) + elements.count * elements.stride;
        for (std::size_t n = elements.count; n > 0; --n) {
          element -= elements.stride;
          emit(field, element);
        }
        break;
      }
      case Label::Plain: {
        const void* value = field.value(message);
        if (!holds_default(field.kind, value)) emit(field, value);
        break;
      }
      // Here presence is a non-null pointer, whatever the value it points to.
      default:
        if (const void* value = field.value(message)) emit(field, value);
        break;
    }
  }
}

// Must match write_record_before byte for byte, leaving out the key, because the buffer is sized
// from this count.
[[gnu::always_inline]] inline std::size_t record_value_size(const FieldDesc& field,
                                                            const void* value) {
  switch (field.kind) {
    case Kind::String:
    case Kind::Bytes: {
      const auto& text = *static_cast<const std::string*>(value);
      return varint_size(text.size()) + text.size();
    }
    case Kind::Message: {
      const std::size_t length = encoded_length(*field.nested, value);
      return varint_size(length) + length;
    }
    default:
      return varint_size(load_varint_value(field.kind, value));
  }
}

// Writes `value` so that it ends at `end`; returns where it begins.
[[gnu::always_inline]] inline std::uint8_t* put_varint_before(std::uint8_t* end,
                                                              std::uint64_t value) {
  if (value < 0x80) {  // keys, lengths of short texts, small numbers
    *--end = static_cast<std::uint8_t>(value);
    return end;
  }
  // The bytes run forward from the low bits, so the start has to be found first. For 300 the size
  // is 2: AC lands at end - 2 and 02 at end - 1.
  std::uint8_t* begin = end - varint_size(value);
  put_varint(begin, value);
  return begin;
}

// Declared ahead because it and write_record_before call each other for nested messages.
std::uint8_t* write_message_before(const MessageDesc& desc, const void* message, std::uint8_t* end);

// Lays down the value, then its length, then the key, each ending where the previous one began.
// For "hi" in field 1, 68 69 go in first, 02 before them and 0A before that, so the result is end
// - 4.
[[gnu::always_inline]] inline std::uint8_t* write_record_before(const FieldDesc& field,
                                                                const void* value,
                                                                std::uint8_t* end) {
  std::uint8_t* at = end;
  switch (field.kind) {
    case Kind::String:
    case Kind::Bytes: {
      const auto& text = *static_cast<const std::string*>(value);
      at -= text.size();
      if (!text.empty()) std::memcpy(at, text.data(), text.size());
      at = put_varint_before(at, text.size());
      break;
    }
    case Kind::Message: {
      at = write_message_before(*field.nested, value, at);
      // The distance just moved is the nested length. An empty nested message gives 0 and still
      // gets its length byte and key.
      at = put_varint_before(at, static_cast<std::uint64_t>(end - at));
      break;
    }
    default:
      at = put_varint_before(at, load_varint_value(field.kind, value));
      break;
  }
  return put_varint_before(at, (field.number << 3) | wire_type_of(field.kind));
}

std::uint8_t* write_message_before(const MessageDesc& desc, const void* message,
                                   std::uint8_t* end) {
  for_each_record_backward(desc, message, [&](const FieldDesc& field, const void* value) {
    // `end` is captured by reference: where one record begins is where the next one written must
    // end.
    end = write_record_before(field, value, end);
  });
  return end;
}

// A half-open range of unread bytes. Readers take it by reference to advance it; merge_fields and
// count_records take a copy, so their caller's position stays put.
struct Input {
  const std::uint8_t* at;
  const std::uint8_t* end;
  std::size_t remaining() const { return static_cast<std::size_t>(end - at); }
};

// Keeps no position of its own, only the error to fill. Nothing is rolled back on failure: fields
// stored before the bad record stay in the message.
class Decoder {
 public:
  explicit Decoder(DecodeError& error) : error_(error) {}

  bool merge_fields(const MessageDesc& desc, void* message, Input in, int budget) {
    while (in.at != in.end) {
      std::uint32_t wire_type;
      std::uint64_t number;
      if (!read_key(in, wire_type, number)) return false;
      const FieldDesc* field = desc.find(number);
      if (field == nullptr) {
        if (!skip(in, wire_type, number, budget)) return false;
        continue;
      }
      if (!read_record(*field, wire_type, message, in, budget)) {
        // Added while the calls unwind, so the innermost field comes first. A bad key or a failed
        // skip adds no entry for the message it occurs in, only for the fields enclosing it.
        error_.path.push_back({desc.name, field->name});
        return false;
      }
    }
    return true;
  }

 private:
  bool fail(const char* description) {
    error_.description = description;
    return false;
  }

  // One-byte values take the short path. `value` is set only on success, but `in` may already have
  // moved when the read fails.
  bool read_varint(Input& in, std::uint64_t& value) {
    if (in.at != in.end && *in.at < 0x80) {
      value = *in.at++;
      return true;
    }
    std::uint64_t result = 0;
    for (int i = 0; i < 10; ++i) {
      if (in.at == in.end) return fail("input ends inside a varint");
      const std::uint8_t byte = *in.at++;
      // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone and must be 0 or 1.
      // Without this check the shift by 63 would silently drop the higher bits.
      if (i == 9) {
        if (byte & 0x80) return fail("varint is longer than 10 bytes");
        if (byte > 1) return fail("varint exceeds 64 bits");
      }
      result |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if (byte < 0x80) {
        value = result;
        return true;
      }
    }
    return fail("varint is longer than 10 bytes");
  }

  // Key 18 splits into wire type 2 and number 2. The range check comes first, which keeps numbers
  // below 2^29.
  bool read_key(Input& in, std::uint32_t& wire_type, std::uint64_t& number) {
    std::uint64_t key;
    if (!read_varint(in, key)) return false;
    if (key > 0xffffffffu) return fail("field key exceeds 32 bits");
    wire_type = static_cast<std::uint32_t>(key & 7);
    if (wire_type > kFixed32) return fail("invalid wire type");
    number = key >> 3;
    if (number == 0) return fail("field number 0");
    return true;
  }

  bool read_length(Input& in, std::uint64_t& length) {
    if (!read_varint(in, length)) return false;
    // Checked before anything is allocated for the value.
    if (length > in.remaining()) return fail("length exceeds the remaining input");
    return true;
  }

  // The records keyed `key` from `in` on, the one whose key was just read included. A hint
  // only: the count stops at the first record it cannot step over, which the decode itself
  // then reports.
  static std::size_t count_records(Input in, std::uint64_t key) {
    std::size_t count = 1;
    // The scan gets its own error, so that a failure while looking ahead cannot overwrite the one
    // the caller sees.
    DecodeError ignored;
    Decoder scan(ignored);
    // `in` stands just after a key, so that record's value must be passed before another key can
    // be read.
    if (!scan.step_over(in, static_cast<std::uint32_t>(key & 7))) return count;
    while (in.at != in.end) {
      std::uint64_t next;
      if (!scan.read_varint(in, next)) break;
      if (next == key) ++count;
      if (!scan.step_over(in, static_cast<std::uint32_t>(next & 7))) break;
    }
    return count;
  }

  // Steps over one record's value of a wire type other than a group.
  bool step_over(Input& in, std::uint32_t wire_type) {
    std::uint64_t value;
    switch (wire_type) {
      case kVarint:
        return read_varint(in, value);
      case kLengthDelimited:
        if (!read_length(in, value)) return false;
        in.at += value;
        return true;
      case kFixed64:
      case kFixed32: {
        const std::size_t width = wire_type == kFixed64 ? 8 : 4;
        if (in.remaining() < width) return false;
        in.at += width;
        return true;
      }
      default:
        return false;
    }
  }

  bool read_record(const FieldDesc& field, std::uint32_t wire_type, void* message, Input& in,
                   int budget) {
    // The match is strict: a repeated number sent packed, as one length-delimited record, is
    // refused too.
    if (wire_type != wire_type_of(field.kind)) {
      return fail(wire_type_of(field.kind) == kVarint
                      ? "wire type mismatch: expected varint"
                      : "wire type mismatch: expected length-delimited");
    }
    // Counting scans the rest of this message, so it is done only when `full` reports true, not
    // for every element.
    if (field.label == Label::Repeated && field.full(message)) {
      field.reserve(message, count_records(in, (std::uint64_t{field.number} << 3) | wire_type));
    }
    if (is_varint_kind(field.kind)) {
      std::uint64_t value;
      // Read before field.write is called, so a broken varint leaves the field untouched.
      if (!read_varint(in, value)) return false;
      store_varint_value(field.kind, field.write(message), value);
      return true;
    }
    std::uint64_t length;
    if (!read_length(in, length)) return false;
    const std::uint8_t* bytes = in.at;
    // The outer position passes the whole value first; the nested decode gets a range of its own
    // and cannot run into the records that follow.
    in.at += length;
    if (field.kind == Kind::Message) {
      // With a budget of 1, a message may hold a nested one, but that one may not hold another.
      // The test is for exactly 0, so the starting budget must not be negative.
      if (budget == 0) return fail("recursion limit reached");
      return merge_fields(*field.nested, field.write(message), Input{bytes, bytes + length},
                          budget - 1);
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes), length);
    // Only String is checked, and before the assignment, so rejected text is never stored.
    if (field.kind == Kind::String && !support::encoding::is_valid_utf8(text)) {
      return fail("string is not valid UTF-8");
    }
    static_cast<std::string*>(field.write(message))->assign(text);
    return true;
  }

  // A budget of 0 refuses the record whatever its wire type. Each open group uses up one level,
  // which bounds the recursion.
  bool skip(Input& in, std::uint32_t wire_type, std::uint64_t number, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    switch (wire_type) {
      case kVarint: {
        std::uint64_t ignored;
        return read_varint(in, ignored);
      }
      case kFixed64:
      case kFixed32: {
        const std::size_t width = wire_type == kFixed64 ? 8 : 4;
        if (in.remaining() < width) return fail("fixed-width field runs past the input");
        in.at += width;
        return true;
      }
      case kLengthDelimited: {
        std::uint64_t length;
        if (!read_length(in, length)) return false;
        in.at += length;
        return true;
      }
      // A group has no length, so its records are skipped until an end-group key with the same
      // number. Group 3 opens with key 27 and closes with 28.
      case kStartGroup:
        for (;;) {
          if (in.at == in.end) return fail("input ends inside a group");
          std::uint32_t inner_type;
          std::uint64_t inner_number;
          if (!read_key(in, inner_type, inner_number)) return false;
          if (inner_type == kEndGroup) {
            if (inner_number != number) return fail("end-group key does not match the open group");
            return true;
          }
          if (!skip(in, inner_type, inner_number, budget - 1)) return false;
        }
      default:
        return fail("end-group key without an open group");
    }
  }

  DecodeError& error_;
};

}  // namespace

// Gives the description alone when the path is empty, otherwise a form such as "field number 0 at
// Inner.child, Outer.inner".
std::string DecodeError::text() const {
  std::string out = description;
  for (std::size_t i = 0; i < path.size(); ++i) {
    out += i == 0 ? " at " : ", ";
    out.append(path[i].message).append(".").append(path[i].field);
  }
  return out;
}

std::string EncodeError::text() const {
  return "buffer too small: " + std::to_string(required) + " bytes required, " +
         std::to_string(remaining) + " remaining";
}

std::size_t encoded_length(const MessageDesc& desc, const void* message) {
  std::size_t total = 0;
  for_each_record_backward(desc, message, [&](const FieldDesc& field, const void* value) {
    // key_size counts at most two bytes, so this sum holds for field numbers up to 2047.
    total += key_size(field.number) + record_value_size(field, value);
  });
  return total;
}

// `length` must be what encoded_length gives for the same, unchanged message. The writer goes by
// `end` alone: too small a length would put bytes before `out`, too large a one would leave a gap
// at the front.
std::uint8_t* write(const MessageDesc& desc, const void* message, std::uint8_t* out,
                    std::size_t length) {
  std::uint8_t* end = out + length;
  [[maybe_unused]] std::uint8_t* begin = write_message_before(desc, message, end);
  assert(begin == out);
  return end;
}

// Appends, keeping what `out` already holds. The pointer is taken after the resize, which may move
// the storage.
void encode(const MessageDesc& desc, const void* message, std::vector<std::uint8_t>& out) {
  const std::size_t length = encoded_length(desc, message);
  const std::size_t start = out.size();
  out.resize(start + length);
  write(desc, message, out.data() + start, length);
}

// The size is checked before any byte is written, so on failure `out` is untouched. In a larger
// buffer the message starts at the front and the returned length tells where it ends.
support::Expected<std::size_t, EncodeError> encode_to(const MessageDesc& desc, const void* message,
                                                      std::span<std::uint8_t> out) {
  const std::size_t length = encoded_length(desc, message);
  if (length > out.size()) return support::unexpected(EncodeError{length, out.size()});
  write(desc, message, out.data(), length);
  return length;
}

// Decodes on top of what `message` already holds, without clearing it. Empty input succeeds and
// changes nothing.
support::Expected<void, DecodeError> merge(const MessageDesc& desc, void* message,
                                           std::span<const std::uint8_t> input, int depth_budget) {
  DecodeError error;
  Decoder decoder(error);
  if (!decoder.merge_fields(desc, message, Input{input.data(), input.data() + input.size()},
                            depth_budget)) {
    return support::unexpected(std::move(error));
  }
  return {};
}

}  // namespace agent_protocol_contracts::wire
