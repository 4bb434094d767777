/*
 * Turns values into compact JSON text, appended to a string the caller owns. TextWriter emits one
 * token at a time and tracks in need_comma_ whether a comma is due, so callers never write
 * separators themselves. write_string and write_double produce the individual tokens. Ill-formed
 * UTF-8 does not stop the output: it is replaced, and ok() reports it at the end.
 */
#include "support/json/write.hpp"
#include "support/encoding/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace support::json {
namespace {

// Bytes that leave a plain run: the quotation mark, the reverse solidus, control characters
// and the start of a multi-byte sequence (checked, never escaped).
bool plain(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c < 0x80;
}

void append_escape(unsigned char c, std::string& out) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

// "d.ddde±x" with the fewest digits that read back as `d`.
const char* shortest_scientific(double d, char* buf, std::size_t size) {
#if defined(__cpp_lib_to_chars)
  return std::to_chars(buf, buf + size, d, std::chars_format::scientific).ptr;
#else
  // libc++ before 14 has no floating-point to_chars: the correctly rounded form with the
  // fewest digits that round-trips is the shortest one, and the nearest among equals.
  int n = 0;
  // Precision counts digits after the point, so this tries 1 to 17 significant digits. Seventeen
  // are enough for any finite double to read back unchanged.
  for (int precision = 0; precision < 17; ++precision) {
    n = std::snprintf(buf, size, "%.*e", precision, d);
    if (std::strtod(buf, nullptr) == d) return buf + n;
  }
  n = std::snprintf(buf, size, "%.16e", d);
  return buf + n;
#endif
}

}  // namespace

// Copies plain runs in one piece and stops only at bytes needing attention. Returns false if
// anything was replaced, though the text is still complete and closed.
bool write_string(std::string_view s, std::string& out) {
  bool ok = true;
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end) {
    const char* run = p;
    while (p != end && plain(static_cast<unsigned char>(*p))) ++p;
    out.append(run, p);
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      std::size_t n =
          encoding::utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
      if (n == 0) {
        // These bytes are U+FFFD, the replacement character. Only one input byte is skipped, so
        // decoding resumes at the very next one.
        out += "\xEF\xBF\xBD";
        ok = false;
        ++p;
      } else {
        out.append(p, n);
        p += n;
      }
      continue;
    }
    append_escape(c, out);
    ++p;
  }
  out.push_back('"');
  return ok;
}

// The shortest digits that read back as the same double, laid out as fixed notation for
// magnitudes from 1e-5 up to 1e16 and as scientific notation ("1e16", "1.5e-7") beyond.
void write_double(double d, std::string& out) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  const char* end = shortest_scientific(d, buf, sizeof buf);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int length = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exponent = 0;
  // from_chars does not accept a leading plus sign, so "e+03" must be entered after it.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  int k = exponent - (length - 1);  // value = digits * 10^k
  int kk = length + k;              // 10^(kk-1) <= value < 10^kk
  // 1200 arrives as "1.2e+03": digits 12, k = 2, kk = 4, giving "1200.0". The added ".0" keeps
  // whole doubles distinct from integers.
  if (k >= 0 && kk <= 16) {
    out.append(digits, length);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has digits 12 and kk = -3, so three zeros go between the point and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, length);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, length - 1);
    }
    out.push_back('e');
    char exp[8];
    auto r = std::to_chars(exp, exp + sizeof exp, kk - 1);
    out.append(exp, r.ptr);
  }
}

// Called before each value. After key() or an opening bracket need_comma_ is false, so no comma
// appears; the value then sets it for whatever follows.
void TextWriter::separate() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

void TextWriter::null() {
  separate();
  out_ += "null";
}

void TextWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void TextWriter::number(std::uint64_t n) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void TextWriter::number(std::int64_t n) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void TextWriter::number(double d) {
  separate();
  write_double(d, out_);
}

void TextWriter::string(std::string_view s) {
  separate();
  if (!write_string(s, out_)) ok_ = false;
}

void TextWriter::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
}

// Handles its own comma and clears the flag, so that the member's value follows the colon
// directly. In {"a":1,"b":2} the comma is written by the second key.
void TextWriter::key(std::string_view k) {
  if (need_comma_) out_.push_back(',');
  if (!write_string(k, out_)) ok_ = false;
  out_.push_back(':');
  need_comma_ = false;
}

// The closed object is itself a finished value, so the flag is set again for its next sibling,
// even if the object was empty.
void TextWriter::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}

void TextWriter::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}

void TextWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}

// Recurses once per nesting level, so stack use grows with the depth of the value. Object members
// come out in stored order.
void TextWriter::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      null();
      return;
    case Kind::boolean:
      boolean(*v.if_bool());
      return;
    case Kind::u64:
      number(*v.if_u64());
      return;
    case Kind::i64:
      number(*v.if_i64());
      return;
    case Kind::f64:
      number(*v.if_f64());
      return;
    case Kind::string:
      string(*v.if_string());
      return;
    case Kind::array:
      begin_array();
      for (const Value& item : *v.if_array()) value(item);
      end_array();
      return;
    case Kind::object:
      begin_object();
      for (const auto& [k, item] : *v.if_object()) {
        key(k);
        value(item);
      }
      end_object();
      return;
  }
}

bool write(const Value& v, std::string& out) {
  TextWriter w(out);
  w.value(v);
  return w.ok();
}

// Drops the result of write(), so a caller that must know about replaced bytes should use write()
// instead.
std::string to_text(const Value& v) {
  std::string out;
  write(v, out);
  return out;
}

}  // namespace support::json
