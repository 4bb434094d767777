// Positions for errors found after parsing: the reader records the path to the value it
// refused, and the text is walked once more along that path. Only failures pay for this.
#include <string>

#include "position.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/record.hpp"

namespace support::json::detail {
namespace {

class Walker {
 public:
  explicit Walker(std::string_view text) : t_(text) {}

  std::size_t pos() const { return i_; }
  bool at_end() const { return i_ >= t_.size(); }
  char peek() const { return at_end() ? '\0' : t_[i_]; }
  void skip_space() {
    while (!at_end() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
      ++i_;
    }
  }
  bool eat(char c) {
    skip_space();
    if (peek() != c) return false;
    ++i_;
    return true;
  }

  // Reads a string token (at its opening quote) and decodes it.
  std::string string() {
    std::string out;
    ++i_;
    while (!at_end() && t_[i_] != '"') {
      if (t_[i_] != '\\') {
        out.push_back(t_[i_++]);
        continue;
      }
      ++i_;
      char c = peek();
      ++i_;
      switch (c) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t code = hex4();
          if (code >= 0xD800 && code <= 0xDBFF && peek() == '\\') {
            i_ += 2;
            code = 0x10000 + ((code - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          encoding::append_utf8(code, out);
          break;
        }
        default:
          out.push_back(c);
      }
    }
    ++i_;
    return out;
  }

  // Skips one value (at its first byte).
  void value() {
    char c = peek();
    if (c == '"') {
      string();
    } else if (c == '[' || c == '{') {
      ++i_;
      skip_space();
      char close = c == '[' ? ']' : '}';
      if (peek() == close) {
        ++i_;
        return;
      }
      for (;;) {
        skip_space();
        if (c == '{') {
          string();
          eat(':');
          skip_space();
        }
        value();
        skip_space();
        if (peek() != ',') break;
        ++i_;
      }
      eat(close);
    } else {
      while (!at_end()) {
        char d = t_[i_];
        if (d == ',' || d == ']' || d == '}' || d == ' ' || d == '\t' || d == '\n' || d == '\r') {
          break;
        }
        ++i_;
      }
    }
  }

  // Moves into the member `key` of the object here; stops at the member's value and leaves
  // the end of its key in `key_end`.
  bool member(std::string_view key, std::size_t& key_end) {
    skip_space();
    if (peek() != '{') return false;
    ++i_;
    std::size_t found = std::string::npos;
    std::size_t found_end = 0;
    // The last of repeated members is the one a lenient parse kept.
    for (;;) {
      skip_space();
      if (peek() != '"') break;
      bool match = string() == key;
      std::size_t end = i_;
      eat(':');
      skip_space();
      if (match) {
        found = i_;
        found_end = end;
      }
      value();
      if (!eat(',')) break;
    }
    if (found == std::string::npos) return false;
    i_ = found;
    key_end = found_end;
    return true;
  }

  bool element(std::size_t index) {
    skip_space();
    if (peek() != '[') return false;
    ++i_;
    for (std::size_t k = 0; k < index; ++k) {
      skip_space();
      value();
      if (!eat(',')) return false;
    }
    skip_space();
    return true;
  }

 private:
  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4 && !at_end(); ++k) {
      char c = t_[i_++];
      v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

void place_error(std::string_view text, const Reader& r, Error& error) {
  Walker w(text);
  w.skip_space();
  std::size_t key_end = 0;
  for (const Reader::Segment& s : r.failure_path()) {
    bool ok = s.is_key ? w.member(s.key, key_end) : w.element(s.index);
    if (!ok) {
      set_position(text, text.size(), error);
      return;
    }
  }
  std::size_t start = w.pos();
  std::size_t consumed = start;
  switch (r.failure_anchor()) {
    case Reader::Anchor::key:
      consumed = key_end;
      break;
    case Reader::Anchor::start:
      consumed = start + 1;
      break;
    case Reader::Anchor::value:
      if (w.peek() == '{' || w.peek() == '[') break;
      [[fallthrough]];
    case Reader::Anchor::end:
      w.value();
      consumed = w.pos();
      break;
  }
  set_position(text, consumed, error);
}

}  // namespace support::json::detail
