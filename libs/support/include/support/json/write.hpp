// Compact JSON writing: no white space; strings as UTF-8 with only the quotation mark, the
// reverse solidus and control characters escaped (\" \\ \b \f \n \r \t, others as \u00xx in
// lower case); integers in decimal; doubles in their shortest round-trip form ("1.0", "0.1",
// "1e16", "1.5e-7"; a non-finite double, which JSON cannot hold, is written as null).
//
// `TextWriter` streams a document in the order its caller gives, which is how records are
// written in declaration order; `to_text` writes a `Value`, whose objects come out in key order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/json/value.hpp"

namespace support::json {

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void null();
  void boolean(bool b);
  void number(std::uint64_t n);
  void number(std::int64_t n);
  void number(double d);
  void string(std::string_view s);
  void value(const Value& v);

  void begin_object();
  void key(std::string_view k);  // then exactly one value
  void end_object();
  void begin_array();
  void end_array();

  // False once a string that is not valid UTF-8 was written (its bad bytes came out as U+FFFD).
  bool ok() const { return ok_; }

 private:
  void separate();

  std::string& out_;
  bool need_comma_ = false;
  bool ok_ = true;
};

// Appends the compact text of `v`; false when a string held invalid UTF-8 (see TextWriter::ok).
bool write(const Value& v, std::string& out);
std::string to_text(const Value& v);

// Pieces for writers of their own: a quoted, escaped string and a double's shortest form.
// write_string is false when `s` is not valid UTF-8 (its bad bytes come out as U+FFFD).
bool write_string(std::string_view s, std::string& out);
void write_double(double d, std::string& out);

}  // namespace support::json
