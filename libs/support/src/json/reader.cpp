// The reader's error values and the readers of the built-in types.
#include <charconv>

#include "support/encoding/quote.hpp"
#include "support/json/record.hpp"

namespace support::json {
namespace {

// One name gives "`a`", two give "`a` or `b`", three or more give "one of `a`, `b`, `c`". An empty
// span would leave a bare "one of ", so unknown_field and unknown_variant test for that before
// calling.
std::string backquoted_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out += "`";
    out += names[0];
    out += "`";
  } else if (names.size() == 2) {
    out += "`";
    out += names[0];
    out += "` or `";
    out += names[1];
    out += "`";
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += "`";
      out += names[i];
      out += "`";
    }
  }
  return out;
}

template <typename N>
std::string decimal(N n) {
  // 24 bytes hold the longest 64-bit result, which is 20 characters: 18446744073709551615, or a
  // minus sign and 19 digits. to_chars writes no terminator, so the string ends at r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

}  // namespace

// Scalars are shown with their content, arrays and objects only by kind. The pointers are
// dereferenced unchecked because the switch has already settled which kind is held.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return *v.if_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::u64:
      return "integer `" + decimal(*v.if_u64()) + "`";
    case Kind::i64:
      return "integer `" + decimal(*v.if_i64()) + "`";
    case Kind::f64: {
      std::string out = "floating point `";
      write_double(*v.if_f64(), out);
      out += "`";
      return out;
    }
    case Kind::string: {
      std::string out = "string ";
      encoding::append_quoted(*v.if_string(), '"', out);
      return out;
    }
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

// Copies the current path into failure_path_: at most kInline steps from inline_, then those in
// deep_. Because the copy is made here, a caller must still be inside the failing member or
// element when it calls, and may leave() afterwards. A later failure overwrites both path and
// anchor.
Error Reader::fail(ErrorKind kind, std::string detail, Anchor anchor) {
  failure_path_.assign(inline_, inline_ + (depth_ < kInline ? depth_ : kInline));
  failure_path_.insert(failure_path_.end(), deep_.begin(), deep_.end());
  failure_anchor_ = anchor;
  return Error{kind, std::move(detail)};
}

// Codec<bool> given the integer 3 yields "invalid type: integer `3`, expected a boolean".
Error Reader::invalid_type(const Value& found, std::string_view expected) {
  std::string detail = "invalid type: " + describe(found) + ", expected ";
  detail += expected;
  return fail(ErrorKind::invalid_type, std::move(detail), Anchor::value);
}

// `found` goes into the message as given, so callers supply their own wording and backquotes, as
// in "integer `300`".
Error Reader::invalid_value(std::string_view found, std::string_view expected) {
  std::string detail = "invalid value: ";
  detail += found;
  detail += ", expected ";
  detail += expected;
  return fail(ErrorKind::invalid_value, std::move(detail), Anchor::value);
}

Error Reader::invalid_length(std::size_t length, std::string_view expected) {
  std::string detail = "invalid length " + decimal(length) + ", expected ";
  detail += expected;
  return fail(ErrorKind::invalid_length, std::move(detail), Anchor::end);
}

// The absent key is named only in the message. It is not entered, so the recorded path stays that
// of the container.
Error Reader::missing_field(std::string_view key) {
  std::string detail = "missing field `";
  detail += key;
  detail += "`";
  return fail(ErrorKind::missing_field, std::move(detail), Anchor::end);
}

Error Reader::duplicate_field(std::string_view key) {
  std::string detail = "duplicate field `";
  detail += key;
  detail += "`";
  // Entering the key makes the recorded path end at the repeated member instead of the object
  // around it. leave() then gives the caller its own path back.
  enter(key);
  Error e = fail(ErrorKind::duplicate_key, std::move(detail), Anchor::key);
  leave();
  return e;
}

Error Reader::unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string detail = "unknown field `";
  detail += key;
  // With no names to offer, a separate wording is used, since backquoted_list has nothing to print
  // for an empty span.
  detail +=
      expected.empty() ? "`, there are no fields" : "`, expected " + backquoted_list(expected);
  enter(key);
  Error e = fail(ErrorKind::unknown_field, std::move(detail), Anchor::key);
  leave();
  return e;
}

Error Reader::unknown_variant(std::string_view text, std::span<const std::string_view> expected) {
  std::string detail = "unknown variant `";
  detail += text;
  detail +=
      expected.empty() ? "`, there are no variants" : "`, expected " + backquoted_list(expected);
  return fail(ErrorKind::unknown_variant, std::move(detail), Anchor::value);
}

Error Reader::expected_value() {
  return fail(ErrorKind::syntax, "expected value", Anchor::start);
}

Error Reader::custom(ErrorKind kind, std::string detail, Anchor anchor) {
  return fail(kind, std::move(detail), anchor);
}

Expected<void, Error> Codec<bool>::read(const Value& v, bool& out, Reader& r) {
  const bool* b = v.if_bool();
  if (!b) return unexpected(r.invalid_type(v, "a boolean"));
  out = *b;
  return {};
}

// Integers are accepted as well as floating point values. Above 2^53 the conversion may round:
// 9007199254740993 becomes 9007199254740992.
Expected<void, Error> Codec<double>::read(const Value& v, double& out, Reader& r) {
  if (const double* d = v.if_f64()) {
    out = *d;
  } else if (const std::uint64_t* u = v.if_u64()) {
    out = static_cast<double>(*u);
  } else if (const std::int64_t* i = v.if_i64()) {
    out = static_cast<double>(*i);
  } else {
    return unexpected(r.invalid_type(v, "f64"));
  }
  return {};
}

Expected<void, Error> Codec<std::string>::read(const Value& v, std::string& out, Reader& r) {
  const std::string* s = v.if_string();
  if (!s) return unexpected(r.invalid_type(v, "a string"));
  out = *s;
  return {};
}

namespace detail {

// `name` is the expectation quoted in each error. With a max of 255, 255 is stored and 300 is
// refused as an invalid value. `out` is written only on success.
Expected<void, Error> read_unsigned(const Value& v, std::uint64_t max, const char* name,
                                    std::uint64_t& out, Reader& r) {
  if (const std::uint64_t* u = v.if_u64()) {
    if (*u > max) return unexpected(r.invalid_value("integer `" + decimal(*u) + "`", name));
    out = *u;
    return {};
  }
  if (const std::int64_t* i = v.if_i64()) {
    // An i64 is refused whatever its number, but it is still an integer, so the error is an
    // invalid value and not an invalid type.
    return unexpected(r.invalid_value("integer `" + decimal(*i) + "`", name));
  }
  return unexpected(r.invalid_type(v, name));
}

Expected<void, Error> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                  const char* name, std::int64_t& out, Reader& r) {
  if (const std::uint64_t* u = v.if_u64()) {
    // max is cast so that both sides are unsigned; it must not be negative, or the cast would turn
    // it into a huge bound. Passing this test also guarantees that the cast to int64_t below keeps
    // the number.
    if (*u > static_cast<std::uint64_t>(max)) {
      return unexpected(r.invalid_value("integer `" + decimal(*u) + "`", name));
    }
    out = static_cast<std::int64_t>(*u);
    return {};
  }
  if (const std::int64_t* i = v.if_i64()) {
    if (*i < min) return unexpected(r.invalid_value("integer `" + decimal(*i) + "`", name));
    out = *i;
    return {};
  }
  return unexpected(r.invalid_type(v, name));
}

// Returns the position in `texts` of the matching name. Two forms are accepted: the plain string
// "a", and an object with the single member "a" whose value is null. index_of answers texts.size()
// for no match, and the first position if a name is repeated.
Expected<std::size_t, Error> read_enum(const Value& v, std::span<const std::string_view> texts,
                                       Reader& r) {
  auto index_of = [&](std::string_view text) -> std::size_t {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text) return i;
    }
    return texts.size();
  };
  if (const std::string* s = v.if_string()) {
    std::size_t i = index_of(*s);
    if (i == texts.size()) return unexpected(r.unknown_variant(*s, texts));
    return i;
  }
  if (const Object* o = v.if_object()) {
    if (o->size() != 1) {
      // The same mismatch is reported in two ways: as a syntax error when the reader says its
      // input came from text, otherwise as an invalid value that describes the map.
      if (r.from_text()) return unexpected(r.expected_value());
      return unexpected(r.invalid_value("map", "map with a single key"));
    }
    const auto& [key, inner] = *o->begin();
    std::size_t i = index_of(key);
    if (i == texts.size()) return unexpected(r.unknown_variant(key, texts));
    // {"a": null} means the same as "a", while {"a": 1} is an invalid type. The name is checked
    // first, so an unknown key is reported even when its value is wrong too.
    if (!inner.is_null()) {
      r.enter(key);
      // The error has to be built between enter() and leave(), because fail() copies the path at
      // that moment.
      Error e = r.invalid_type(inner, "unit");
      r.leave();
      return unexpected(std::move(e));
    }
    return i;
  }
  if (r.from_text()) return unexpected(r.expected_value());
  return unexpected(r.invalid_type(v, "string or map"));
}

}  // namespace detail

// Finds which variant a value announces and returns its index in `variants`. An object carries the
// tag under tag_key at any place, an array carries it as its first element. Only the tag is
// examined here; the remaining members or elements are left unread.
Expected<std::size_t, Error> read_tag(const Value& v, std::string_view tag_key,
                                      std::span<const std::string_view> variants,
                                      std::string_view expecting, Reader& r) {
  const Value* tag = nullptr;
  if (const Object* o = v.if_object()) {
    auto it = o->find(tag_key);
    if (it == o->end()) return unexpected(r.missing_field(tag_key));
    tag = &it->second;
    r.enter(it->first);
  } else if (const Array* a = v.if_array()) {
    if (a->empty()) return unexpected(r.missing_field(tag_key));
    tag = &a->front();
    r.enter(std::size_t{0});
  } else {
    return unexpected(r.invalid_type(v, expecting));
  }
  // Both outcomes are kept in `result` instead of returning early, so the single leave() below
  // balances whichever enter() ran above. The initial value is always replaced.
  Expected<std::size_t, Error> result = variants.size();
  if (const std::string* s = tag->if_string()) {
    std::size_t i = 0;
    while (i < variants.size() && variants[i] != *s) ++i;
    if (i == variants.size()) {
      result = unexpected(r.unknown_variant(*s, variants));
    } else {
      result = i;
    }
  } else {
    result = unexpected(r.invalid_type(*tag, "variant identifier"));
  }
  r.leave();
  return result;
}

}  // namespace support::json
