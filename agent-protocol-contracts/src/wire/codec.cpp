/*
 * Encodes, measures and decodes protobuf messages by walking their descriptor tables, reaching
 * each field through the row's count, read and write functions. Encoding takes two passes:
 * encoded_length measures, then write_message fills a buffer of that size without bounds checks,
 * so both must agree on every record. Decoding runs through Decoder, which reads a key, looks up
 * its row and then stores or skips the value, recursing for nested messages. Failures travel back
 * as false, with the details in one shared DecodeError.
 */
#include "agent_protocol_contracts/wire/codec.hpp"

#include <bit>
#include <cstring>

namespace agent_protocol_contracts::wire {
namespace {

constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kStartGroup = 3;
constexpr std::uint32_t kEndGroup = 4;
constexpr std::uint32_t kFixed32 = 5;

bool is_varint_kind(Kind kind) {
  return kind == Kind::Uint32 || kind == Kind::Uint64 || kind == Kind::Enum || kind == Kind::Bool;
}

std::uint32_t wire_type_of(Kind kind) {
  return is_varint_kind(kind) ? kVarint : kLengthDelimited;
}

// Seven payload bits fit in a byte, so this is the bit width divided by 7, rounded up. The | 1
// makes zero take one byte; 300 has 9 bits and takes (9 + 6) / 7 = 2.
std::size_t varint_size(std::uint64_t value) {
  return (static_cast<std::size_t>(std::bit_width(value | 1)) + 6) / 7;
}

// Writes the low seven bits first, with the high bit set on every byte but the last: 300 becomes
// AC 02. Returns the position after the last byte; the caller must have made room.
std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

// Scalars are loaded and stored by width through memcpy: enum fields are stored as enum types,
// which must not be read through an int32_t pointer.
std::uint64_t load_varint_value(Kind kind, const void* value) {
  switch (kind) {
    case Kind::Uint32: {
      std::uint32_t v;
      std::memcpy(&v, value, sizeof v);
      return v;
    }
    case Kind::Uint64: {
      std::uint64_t v;
      std::memcpy(&v, value, sizeof v);
      return v;
    }
    case Kind::Enum: {
      std::int32_t v;
      std::memcpy(&v, value, sizeof v);
      // A negative enum value therefore always takes ten bytes on the wire.
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));  // sign-extended
    }
    case Kind::Bool: {
      bool v;
      std::memcpy(&v, value, sizeof v);
      return v ? 1 : 0;
    }
    default:
      return 0;
  }
}

void store_varint_value(Kind kind, void* field, std::uint64_t value) {
  switch (kind) {
    case Kind::Uint32: {
      // Wider values are cut to their low 32 bits, not refused: 2^32 + 5 is stored as 5.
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
      const bool v = value != 0;
      std::memcpy(field, &v, sizeof v);
      break;
    }
    default:
      break;
  }
}

// The key is number << 3 plus the wire type, so 15 still gives at most 125 and fits one byte,
// while 16 gives at least 128. Two bytes suffice up to 2047, well above kMaxFieldNumber.
std::size_t key_size(std::uint32_t number) {
  return number < 16 ? 1 : 2;
}

// Size of a record without its key. It must mirror write_record case by case, length prefix
// included: the string abc counts 1 + 3 = 4.
std::size_t record_value_size(const FieldDesc& field, const void* value) {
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

std::uint8_t* write_message(const MessageDesc& desc, const void* message, std::uint8_t* out);

// Writes the key and then the value, and returns the position after them. Each nesting level
// measures its content again for the prefix, so deep messages are measured repeatedly.
std::uint8_t* write_record(const FieldDesc& field, const void* value, std::uint8_t* out) {
  out = put_varint(out, (field.number << 3) | wire_type_of(field.kind));
  switch (field.kind) {
    case Kind::String:
    case Kind::Bytes: {
      const auto& text = *static_cast<const std::string*>(value);
      out = put_varint(out, text.size());
      if (!text.empty()) std::memcpy(out, text.data(), text.size());
      return out + text.size();
    }
    case Kind::Message:
      // The nested length is measured, not buffered: the prefix goes straight before the content.
      out = put_varint(out, encoded_length(*field.nested, value));
      return write_message(*field.nested, value, out);
    default:
      return put_varint(out, load_varint_value(field.kind, value));
  }
}

std::uint8_t* write_message(const MessageDesc& desc, const void* message, std::uint8_t* out) {
  // Records go out in row order, the same walk that encoded_length makes.
  for (std::size_t f = 0; f < desc.field_count; ++f) {
    const FieldDesc& field = desc.fields[f];
    const std::size_t records = field.count(message);
    for (std::size_t i = 0; i < records; ++i)
      out = write_record(field, field.read(message, i), out);
  }
  return out;
}

// The unread bytes, from at up to but not including end. A nested message gets its own Input, so
// its fields cannot read into the parent's bytes.
struct Input {
  const std::uint8_t* at;
  const std::uint8_t* end;
  std::size_t remaining() const { return static_cast<std::size_t>(end - at); }
};

class Decoder {
 public:
  explicit Decoder(DecodeError& error) : error_(error) {}

  // Reads fields until the input is used up, adding to what the message already holds. Fields
  // decoded before a failure stay in the message. The budget is the number of further nesting
  // levels allowed.
  bool merge_fields(const MessageDesc& desc, void* message, Input in, int budget) {
    while (in.at != in.end) {
      std::uint32_t wire_type;
      std::uint64_t number;
      if (!read_key(in, wire_type, number)) return false;
      const FieldDesc* field = desc.find(number);
      if (field == nullptr) {
        // Unknown fields are checked for form but their content is dropped, so encoding the
        // message again does not bring them back.
        if (!skip(in, wire_type, number, budget)) return false;
        continue;
      }
      if (!read_record(*field, wire_type, message, in, budget)) {
        // Each level adds its own step while the calls unwind, so the path runs from the innermost
        // field outwards.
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

  bool read_varint(Input& in, std::uint64_t& value) {
    // Shortcut for values below 128, which take a single byte.
    if (in.at != in.end && *in.at < 0x80) {
      value = *in.at++;
      return true;
    }
    std::uint64_t result = 0;
    for (int i = 0; i < 10; ++i) {
      if (in.at == in.end) return fail("input ends inside a varint");
      const std::uint8_t byte = *in.at++;
      // Nine bytes supply 63 bits, so the tenth may add only bit 63 and must be 0 or 1.
      if (i == 9) {
        if (byte & 0x80) return fail("varint is longer than 10 bytes");
        if (byte > 1) return fail("varint exceeds 64 bits");
      }
      // The groups arrive lowest first: AC 02 gives 0x2C | 2 << 7 = 44 + 256 = 300.
      result |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if (byte < 0x80) {
        value = result;
        return true;
      }
    }
    return fail("varint is longer than 10 bytes");
  }

  // Splits a key into its low three bits, the wire type, and the field number above them: 0x12 is
  // wire type 2, field 2.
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

  bool read_record(const FieldDesc& field, std::uint32_t wire_type, void* message, Input& in,
                   int budget) {
    // The wire type must match the row exactly, so a packed run of scalars is refused for a varint
    // field.
    if (wire_type != wire_type_of(field.kind)) {
      return fail(wire_type_of(field.kind) == kVarint
                      ? "wire type mismatch: expected varint"
                      : "wire type mismatch: expected length-delimited");
    }
    if (is_varint_kind(field.kind)) {
      std::uint64_t value;
      // The value is read before field.write is called, so a broken varint neither makes an
      // optional present nor appends an element.
      if (!read_varint(in, value)) return false;
      store_varint_value(field.kind, field.write(message), value);
      return true;
    }
    std::uint64_t length;
    if (!read_length(in, length)) return false;
    const std::uint8_t* bytes = in.at;
    // The parent moves past the whole value first; the nested call works on a separate Input over
    // those bytes.
    in.at += length;
    if (field.kind == Kind::Message) {
      // Checked before field.write, so hitting the limit creates no empty nested message.
      if (budget == 0) return fail("recursion limit reached");
      return merge_fields(*field.nested, field.write(message), Input{bytes, bytes + length},
                          budget - 1);
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes), length);
    // Only String is checked; Bytes may hold anything. The check comes before the write, so a
    // refused string leaves the field as it was.
    if (field.kind == Kind::String && !is_valid_utf8(text)) {
      return fail("string is not valid UTF-8");
    }
    static_cast<std::string*>(field.write(message))->assign(text);
    return true;
  }

  // Moves past one value whose key has already been read. The number matters only for groups,
  // whose end key must repeat it.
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
          // Fields inside a group cost one level: with a budget of 1, an empty group passes but
          // one holding any field reaches the limit.
          if (!skip(in, inner_type, inner_number, budget - 1)) return false;
        }
      // read_key has already refused wire types above 5, so only an end-group key arrives here.
      default:
        return fail("end-group key without an open group");
    }
  }

  DecodeError& error_;
};

}  // namespace

// Joins the description and the path, innermost step first, as in: field number 0 at Inner.item,
// Outer.inner.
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
  for (std::size_t f = 0; f < desc.field_count; ++f) {
    const FieldDesc& field = desc.fields[f];
    const std::size_t records = field.count(message);
    for (std::size_t i = 0; i < records; ++i) {
      total += key_size(field.number) + record_value_size(field, field.read(message, i));
    }
  }
  return total;
}

// Appends to out and keeps the bytes already there, which lets a caller put a prefix in front.
void encode(const MessageDesc& desc, const void* message, std::vector<std::uint8_t>& out) {
  const std::size_t length = encoded_length(desc, message);
  const std::size_t start = out.size();
  out.resize(start + length);
  write_message(desc, message, out.data() + start);
}

support::Expected<std::size_t, EncodeError> encode_to(const MessageDesc& desc, const void* message,
                                                      std::span<std::uint8_t> out) {
  const std::size_t length = encoded_length(desc, message);
  // Checked before the first byte is written, so a buffer that is too small stays untouched.
  if (length > out.size()) return support::unexpected(EncodeError{length, out.size()});
  write_message(desc, message, out.data());
  return length;
}

// Merges into the message as it stands: singular scalars are overwritten, repeated fields grow and
// nested messages merge. For a plain decode, pass a fresh message.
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
