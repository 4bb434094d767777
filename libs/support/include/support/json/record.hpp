// Table-driven records: reading them from JSON values or text, writing them as values or text.
//
// A record type declares one field table, found by argument-dependent lookup, and gets every
// reader and writer from it:
//
//   struct ProtocolRange {
//     std::uint32_t min = 0;
//     std::uint32_t max = 0;
//   };
//   struct Presentation {
//     std::string category;
//     std::optional<std::string> title;  // missing or null: absent; left out when written
//   };
//   struct ListModelsResult {
//     std::vector<ModelDescriptor> models;  // missing: empty; null refused
//     bool partial = false;                 // missing: the default above; null refused
//   };
//
// A std::map<std::string, T> member reads from and writes an object, a std::set member an array
// (repeated elements collapse).
//
//   // In the record's header:
//   const support::json::RecordSpec<ProtocolRange>& json_record(const ProtocolRange*);
//   // In its source file:
//   const support::json::RecordSpec<ProtocolRange>& json_record(const ProtocolRange*) {
//     namespace json = support::json;
//     static const json::RecordSpec<ProtocolRange> spec{
//         "ProtocolRange",
//         {json::required<&ProtocolRange::min>("min"),
//         json::required<&ProtocolRange::max>("max")}};
//     return spec;
//   }
//
//   auto range = json::read<ProtocolRange>(value);         // from a decoded value
//   auto again = json::read_text<ProtocolRange>(text);     // from text; messages carry positions
//   json::Value v = json::to_value(*range);                // object: keys in byte order
//   std::string t = json::write_text(*range);              // text: declaration order
//
// Reading follows the system's record conventions: keys match exactly; unknown keys are skipped
// (or refused with RecordSpec's UnknownFields::refuse); the first missing required key in
// declaration order fails with "missing field `k`"; a record may also be given as an array of
// its field values in declaration order, trailing non-required ones may be left off; an error
// inside a nested record refuses the whole record and keeps the inner message.
//
// Enumerations without data declare their texts, indexed by the enumerator's value:
//
//   enum class ItemStatus { pending, running, completed, failed, cancelled };
//   inline std::span<const std::string_view> json_enum_texts(ItemStatus) {
//     static constexpr std::string_view texts[] = {"pending", "running", "completed",
//                                                  "failed", "cancelled"};
//     return texts;
//   }
//
// They are written as their text and read from the text or from {"text":null}.
//
// Any other type (an internally tagged union, say) provides, found by argument-dependent lookup,
//   support::Expected<void, json::Error> json_read(const json::Value&, T&, json::Reader&);
//   json::Value json_value(const T&);
//   void json_write(const T&, json::TextWriter&);
// built from the pieces below (Reader's error makers, read_tag, read_fields, write_fields).
// Readers always receive a value-initialised `T`.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/expected.hpp"
#include "support/json/error.hpp"
#include "support/json/parse.hpp"
#include "support/json/value.hpp"
#include "support/json/write.hpp"

namespace support::json {

// How a JSON value is described in "invalid type" messages: null, "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence" or "map".
std::string describe(const Value& v);

// The state of one read: where in the document it is, so that text readers can say where an
// error happened, and the makers of the reader's error values.
class Reader {
 public:
  // Which position of the current value an error refers to (text readers only).
  enum class Anchor : std::uint8_t {
    value,  // a scalar's last byte; the byte before an array or object
    start,  // the value's first byte
    end,    // the value's last byte (closing bracket of an array or object)
    key,    // the closing quotation mark of the member key named by the error
  };
  struct Segment {
    std::string_view key;  // member key when is_key
    std::size_t index = 0;
    bool is_key = false;
  };

  explicit Reader(bool from_text = false) : from_text_(from_text) {}
  bool from_text() const { return from_text_; }

  Error invalid_type(const Value& found, std::string_view expected);
  Error invalid_value(std::string_view found, std::string_view expected);
  Error invalid_length(std::size_t length, std::string_view expected);
  Error missing_field(std::string_view key);
  Error duplicate_field(std::string_view key);
  Error unknown_field(std::string_view key, std::span<const std::string_view> expected);
  Error unknown_variant(std::string_view text, std::span<const std::string_view> expected);
  // Text readers refuse some values with the parser's "expected value".
  Error expected_value();
  Error custom(ErrorKind kind, std::string detail, Anchor anchor = Anchor::value);

  // The path is kept by the readers that descend; pair every enter with a leave.
  void enter(std::string_view key) { push(Segment{key, 0, true}); }
  void enter(std::size_t index) { push(Segment{{}, index, false}); }
  void leave() {
    if (--depth_ >= kInline) deep_.pop_back();
  }

  // Where the latest error was made.
  const std::vector<Segment>& failure_path() const { return failure_path_; }
  Anchor failure_anchor() const { return failure_anchor_; }

 private:
  Error fail(ErrorKind kind, std::string detail, Anchor anchor);
  // Most records nest a few levels: their path lives inline, without allocating.
  static constexpr std::size_t kInline = 16;
  void push(Segment s) {
    if (depth_ < kInline) {
      inline_[depth_] = s;
    } else {
      deep_.push_back(s);
    }
    ++depth_;
  }

  bool from_text_;
  std::size_t depth_ = 0;
  Segment inline_[kInline];
  std::vector<Segment> deep_;
  std::vector<Segment> failure_path_;
  Anchor failure_anchor_ = Anchor::value;
};

// Field tables -----------------------------------------------------------------------------

enum class Presence : std::uint8_t {
  required,   // missing fails with "missing field `k`"; null fails with "invalid type"
  optional,   // std::optional member: missing or null is absent; left out when absent
  list,       // std::vector member: missing reads as empty; null refused; always written
  defaulted,  // missing keeps the member's default; null refused; always written
};

enum class UnknownFields : std::uint8_t { skip, refuse };

namespace detail {

// One field, with the record type erased so that the table walkers live in one source file.
struct FieldEntry {
  std::string_view key;
  Presence presence = Presence::required;
  bool null_when_absent = false;  // an optional member written as null rather than left out
  Expected<void, Error> (*read)(const Value&, void* record, Reader&) = nullptr;
  bool (*absent)(const void* record) = nullptr;
  Value (*to_value)(const void* record) = nullptr;
  void (*write)(const void* record, TextWriter&) = nullptr;
};

class RecordTable {
 public:
  RecordTable(std::string_view name, std::vector<FieldEntry> fields, UnknownFields unknown);

  Expected<void, Error> read(const Value& v, void* record, Reader& r) const;
  // Members of an object but `skip_key`, or array elements from `first` on.
  Expected<void, Error> read_members(const Object& o, void* record, Reader& r,
                                     std::string_view skip_key) const;
  Expected<void, Error> read_elements(const Array& a, std::size_t first, void* record,
                                      Reader& r) const;
  void to_object(const void* record, Object& out) const;
  void write_members(const void* record, TextWriter& w) const;

  const std::string& expecting() const { return expecting_; }  // "struct X"

 private:
  std::vector<FieldEntry> fields_;
  std::vector<std::size_t> by_key_;  // field indexes in byte order of their keys
  std::vector<std::string_view> keys_;
  UnknownFields unknown_;
  std::string expecting_;
  std::string with_length_;  // "struct X with N elements"
};

template <typename M>
struct MemberOf;
template <typename C, typename F>
struct MemberOf<F C::*> {
  using Class = C;
  using Field = F;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
inline constexpr bool always_false = false;

}  // namespace detail

template <typename T>
class RecordSpec {
 public:
  // `name` appears in messages as "struct <name>" and "struct <name> with N elements".
  RecordSpec(std::string_view name, std::initializer_list<detail::FieldEntry> fields,
             UnknownFields unknown = UnknownFields::skip)
      : table_(name, std::vector<detail::FieldEntry>(fields), unknown) {}
  const detail::RecordTable& table() const { return table_; }

 private:
  detail::RecordTable table_;
};

// Codecs: how one C++ type reads from and writes to JSON ---------------------------------------

template <typename T>
struct Codec;

template <typename T>
concept RecordType = requires(const T* p) {
  json_record(p).table();
};
template <typename T>
concept TextEnum = std::is_enum_v<T> && requires(T e) {
  { json_enum_texts(e) } -> std::convertible_to<std::span<const std::string_view>>;
};
template <typename T>
concept CustomType = requires(const Value& v, T& t, Reader& r, const T& c, TextWriter& w) {
  { json_read(v, t, r) } -> std::same_as<Expected<void, Error>>;
  { json_value(c) } -> std::same_as<Value>;
  json_write(c, w);
};

namespace detail {
Expected<std::size_t, Error> read_enum(const Value& v, std::span<const std::string_view> texts,
                                       Reader& r);
Expected<void, Error> read_unsigned(const Value& v, std::uint64_t max, const char* name,
                                    std::uint64_t& out, Reader& r);
Expected<void, Error> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                  const char* name, std::int64_t& out, Reader& r);
}  // namespace detail

template <typename T>
struct Codec {
  static Expected<void, Error> read(const Value& v, T& out, Reader& r) {
    if constexpr (RecordType<T>) {
      return json_record(static_cast<const T*>(nullptr)).table().read(v, &out, r);
    } else if constexpr (TextEnum<T>) {
      auto index = detail::read_enum(v, json_enum_texts(T{}), r);
      SUPPORT_RETURN_IF_ERROR(index);
      out = static_cast<T>(*index);
      return {};
    } else if constexpr (CustomType<T>) {
      return json_read(v, out, r);
    } else if constexpr (std::is_integral_v<T>) {
      constexpr const char* name = integer_name_of();
      if constexpr (std::is_signed_v<T>) {
        std::int64_t n = 0;
        auto ok = detail::read_signed(v, std::numeric_limits<T>::min(),
                                      std::numeric_limits<T>::max(), name, n, r);
        if (ok) out = static_cast<T>(n);
        return ok;
      } else {
        std::uint64_t n = 0;
        auto ok = detail::read_unsigned(v, std::numeric_limits<T>::max(), name, n, r);
        if (ok) out = static_cast<T>(n);
        return ok;
      }
    } else {
      static_assert(detail::always_false<T>, "no JSON codec for this type");
    }
  }
  static Value to_value(const T& x) {
    if constexpr (RecordType<T>) {
      Object o;
      json_record(static_cast<const T*>(nullptr)).table().to_object(&x, o);
      return Value(std::move(o));
    } else if constexpr (TextEnum<T>) {
      return Value(json_enum_texts(x)[static_cast<std::size_t>(x)]);
    } else if constexpr (CustomType<T>) {
      return json_value(x);
    } else {
      return Value(x);
    }
  }
  static void write(const T& x, TextWriter& w) {
    if constexpr (RecordType<T>) {
      w.begin_object();
      json_record(static_cast<const T*>(nullptr)).table().write_members(&x, w);
      w.end_object();
    } else if constexpr (TextEnum<T>) {
      w.string(json_enum_texts(x)[static_cast<std::size_t>(x)]);
    } else if constexpr (CustomType<T>) {
      json_write(x, w);
    } else if constexpr (std::is_signed_v<T>) {
      w.number(static_cast<std::int64_t>(x));
    } else {
      w.number(static_cast<std::uint64_t>(x));
    }
  }

 private:
  static constexpr const char* integer_name_of() {
    if constexpr (std::is_integral_v<T>) {
      constexpr bool s = std::is_signed_v<T>;
      switch (sizeof(T)) {
        case 1:
          return s ? "i8" : "u8";
        case 2:
          return s ? "i16" : "u16";
        case 4:
          return s ? "i32" : "u32";
        default:
          return s ? "i64" : "u64";
      }
    }
    return "";
  }
};

template <>
struct Codec<bool> {
  static Expected<void, Error> read(const Value& v, bool& out, Reader& r);
  static Value to_value(bool b) { return Value(b); }
  static void write(bool b, TextWriter& w) { w.boolean(b); }
};

template <>
struct Codec<double> {
  static Expected<void, Error> read(const Value& v, double& out, Reader& r);
  static Value to_value(double d) { return Value(d); }
  static void write(double d, TextWriter& w) { w.number(d); }
};

template <>
struct Codec<std::string> {
  static Expected<void, Error> read(const Value& v, std::string& out, Reader& r);
  static Value to_value(const std::string& s) { return Value(s); }
  static void write(const std::string& s, TextWriter& w) { w.string(s); }
};

// Any JSON value, kept as given.
template <>
struct Codec<Value> {
  static Expected<void, Error> read(const Value& v, Value& out, Reader&) {
    out = v;
    return {};
  }
  static Value to_value(const Value& v) { return v; }
  static void write(const Value& v, TextWriter& w) { w.value(v); }
};

// Null reads as absent; an absent value is written as null where it has to be written at all.
template <typename T>
struct Codec<std::optional<T>> {
  static Expected<void, Error> read(const Value& v, std::optional<T>& out, Reader& r) {
    if (v.is_null()) return {};
    return Codec<T>::read(v, out.emplace(), r);
  }
  static Value to_value(const std::optional<T>& x) { return x ? Codec<T>::to_value(*x) : Value(); }
  static void write(const std::optional<T>& x, TextWriter& w) {
    if (x) {
      Codec<T>::write(*x, w);
    } else {
      w.null();
    }
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static Expected<void, Error> read(const Value& v, std::vector<T>& out, Reader& r) {
    const Array* a = v.if_array();
    if (!a) return unexpected(r.invalid_type(v, "a sequence"));
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      r.enter(i);
      auto ok = Codec<T>::read((*a)[i], out.emplace_back(), r);
      r.leave();
      if (!ok) return ok;
    }
    return {};
  }
  static Value to_value(const std::vector<T>& xs) {
    Array a;
    a.reserve(xs.size());
    for (const T& x : xs) a.push_back(Codec<T>::to_value(x));
    return Value(std::move(a));
  }
  static void write(const std::vector<T>& xs, TextWriter& w) {
    w.begin_array();
    for (const T& x : xs) Codec<T>::write(x, w);
    w.end_array();
  }
};

// An object whose member names are the keys; written in the map's order (byte order of the
// keys for std::less).
template <typename T, typename Compare>
struct Codec<std::map<std::string, T, Compare>> {
  static Expected<void, Error> read(const Value& v, std::map<std::string, T, Compare>& out,
                                    Reader& r) {
    const Object* o = v.if_object();
    if (!o) return unexpected(r.invalid_type(v, "a map"));
    for (const auto& [key, member] : *o) {
      r.enter(key);
      auto ok = Codec<T>::read(member, out[key], r);
      r.leave();
      if (!ok) return ok;
    }
    return {};
  }
  static Value to_value(const std::map<std::string, T, Compare>& m) {
    Object o;
    for (const auto& [key, x] : m) o.insert_or_assign(key, Codec<T>::to_value(x));
    return Value(std::move(o));
  }
  static void write(const std::map<std::string, T, Compare>& m, TextWriter& w) {
    w.begin_object();
    for (const auto& [key, x] : m) {
      w.key(key);
      Codec<T>::write(x, w);
    }
    w.end_object();
  }
};

// An ordered set: read from an array, a repeated element held once; written in the set's order.
template <typename T, typename Compare>
struct Codec<std::set<T, Compare>> {
  static Expected<void, Error> read(const Value& v, std::set<T, Compare>& out, Reader& r) {
    const Array* a = v.if_array();
    if (!a) return unexpected(r.invalid_type(v, "a sequence"));
    for (std::size_t i = 0; i < a->size(); ++i) {
      r.enter(i);
      T x{};
      auto ok = Codec<T>::read((*a)[i], x, r);
      r.leave();
      if (!ok) return ok;
      out.insert(std::move(x));
    }
    return {};
  }
  static Value to_value(const std::set<T, Compare>& xs) {
    Array a;
    a.reserve(xs.size());
    for (const T& x : xs) a.push_back(Codec<T>::to_value(x));
    return Value(std::move(a));
  }
  static void write(const std::set<T, Compare>& xs, TextWriter& w) {
    w.begin_array();
    for (const T& x : xs) Codec<T>::write(x, w);
    w.end_array();
  }
};

// Field makers ------------------------------------------------------------------------------

namespace detail {

template <auto Member>
detail::FieldEntry make_field(std::string_view key, Presence presence, bool null_when_absent) {
  using Class = typename MemberOf<decltype(Member)>::Class;
  using Field = typename MemberOf<decltype(Member)>::Field;
  FieldEntry e;
  e.key = key;
  e.presence = presence;
  e.null_when_absent = null_when_absent;
  e.read = [](const Value& v, void* record, Reader& r) -> Expected<void, Error> {
    return Codec<Field>::read(v, static_cast<Class*>(record)->*Member, r);
  };
  e.absent = [](const void* record) {
    if constexpr (IsOptional<Field>::value) {
      return !(static_cast<const Class*>(record)->*Member).has_value();
    } else {
      return false;
    }
  };
  e.to_value = [](const void* record) {
    return Codec<Field>::to_value(static_cast<const Class*>(record)->*Member);
  };
  e.write = [](const void* record, TextWriter& w) {
    Codec<Field>::write(static_cast<const Class*>(record)->*Member, w);
  };
  return e;
}

}  // namespace detail

template <auto Member>
detail::FieldEntry required(std::string_view key) {
  return detail::make_field<Member>(key, Presence::required, false);
}

enum class WhenAbsent : std::uint8_t { omit, write_null };

template <auto Member>
detail::FieldEntry optional(std::string_view key, WhenAbsent when_absent = WhenAbsent::omit) {
  static_assert(detail::IsOptional<typename detail::MemberOf<decltype(Member)>::Field>::value,
                "an optional field is a std::optional member");
  return detail::make_field<Member>(key, Presence::optional, when_absent == WhenAbsent::write_null);
}

template <auto Member>
detail::FieldEntry list(std::string_view key) {
  static_assert(detail::IsVector<typename detail::MemberOf<decltype(Member)>::Field>::value,
                "a list field is a std::vector member");
  return detail::make_field<Member>(key, Presence::list, false);
}

template <auto Member>
detail::FieldEntry defaulted(std::string_view key) {
  return detail::make_field<Member>(key, Presence::defaulted, false);
}

// Entry points ------------------------------------------------------------------------------

// Reads into a value-initialised `out`; the building block of nested readers.
template <typename T>
Expected<void, Error> read_into(const Value& v, T& out, Reader& r) {
  return Codec<T>::read(v, out, r);
}

template <typename T>
Expected<T, Error> read(const Value& v) {
  Reader r;
  T out{};
  auto ok = Codec<T>::read(v, out, r);
  SUPPORT_RETURN_IF_ERROR(ok);
  return out;
}

namespace detail {
// Gives a read error made while reading `text` the position of the value it refers to.
void place_error(std::string_view text, const Reader& r, Error& error);
}  // namespace detail

// Reads a whole JSON text: at most 127 nesting levels, white space only after the value,
// repeated keys refused, messages ending with " at line L column C".
template <typename T>
Expected<T, Error> read_text(std::string_view text, const ParseOptions& options = {}) {
  auto parsed = parse(text, options);
  SUPPORT_RETURN_IF_ERROR(parsed);
  Reader r(true);
  T out{};
  auto ok = Codec<T>::read(*parsed, out, r);
  if (!ok) {
    Error e = std::move(ok).error();
    detail::place_error(text, r, e);
    return unexpected(std::move(e));
  }
  return out;
}

template <typename T>
Value to_value(const T& x) {
  return Codec<T>::to_value(x);
}

template <typename T>
void write(const T& x, TextWriter& w) {
  Codec<T>::write(x, w);
}

// Compact text; records keep their declaration order.
template <typename T>
std::string write_text(const T& x) {
  std::string out;
  TextWriter w(out);
  Codec<T>::write(x, w);
  return out;
}

// Pieces for internally tagged unions --------------------------------------------------------

// The variant index named by the string member `tag_key` of an object, or by the first element
// of an array. Fails with "invalid type: <found>, expected <expecting>" for other values,
// "missing field `<tag_key>`", "invalid type: <found>, expected variant identifier" or
// "unknown variant `x`, expected ...".
Expected<std::size_t, Error> read_tag(const Value& v, std::string_view tag_key,
                                      std::span<const std::string_view> variants,
                                      std::string_view expecting, Reader& r);

// Reads a variant's fields: an object's members but `tag_key`, or an array's elements after the
// tag. `T` is a record type.
template <typename T>
Expected<void, Error> read_fields(const Value& v, T& out, Reader& r, std::string_view tag_key) {
  const auto& table = json_record(static_cast<const T*>(nullptr)).table();
  if (const Array* a = v.if_array()) return table.read_elements(*a, 1, &out, r);
  return table.read_members(*v.if_object(), &out, r, tag_key);
}

// A record's members without the braces, after a tag the caller wrote.
template <typename T>
void write_fields(const T& x, TextWriter& w) {
  json_record(static_cast<const T*>(nullptr)).table().write_members(&x, w);
}

template <typename T>
void fields_to_object(const T& x, Object& out) {
  json_record(static_cast<const T*>(nullptr)).table().to_object(&x, out);
}

}  // namespace support::json
