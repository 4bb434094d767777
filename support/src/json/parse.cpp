#include "support/json/parse.hpp"
#include "support/encoding/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "position.hpp"

namespace support::json {
namespace {

// String bytes that need no attention: everything but the quotation mark, the reverse solidus,
// control characters and the bytes of multi-byte sequences (which are checked).
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// One parse. Recursive descent with a depth budget; errors are recorded once and every caller
// unwinds on `false`, which keeps the hot path free of result objects.
class Parser {
 public:
  struct Scratch {
    std::vector<Value> elements;
    std::vector<Object::value_type> members;
    std::vector<std::size_t> order;
  };

  Parser(std::string_view text, const ParseOptions& options, Scratch& scratch)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        options_(options),
        elements_(scratch.elements),
        members_(scratch.members),
        order_(scratch.order) {}

  bool document(Value& out) {
    skip_whitespace();
    if (!value(out)) return false;
    skip_whitespace();
    if (p_ != end_)
      return fail(ErrorKind::trailing_characters, "trailing characters", offset() + 1);
    return true;
  }

  Error take_error(std::string_view text) {
    set_position(text, consumed_, error_);
    return std::move(error_);
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  bool fail(ErrorKind kind, std::string detail, std::size_t consumed) {
    error_.kind = kind;
    error_.detail = std::move(detail);
    consumed_ = consumed;
    return false;
  }
  bool fail_here(std::string detail) {
    return fail(ErrorKind::syntax, std::move(detail), offset());
  }
  bool fail_peek(std::string detail) {
    return fail(ErrorKind::syntax, std::move(detail), offset() + 1);
  }

  bool is_space(char c) const {
    return c == ' ' || c == '\t' || c == '\r' ||
           (c == '\n' && options_.whitespace == Whitespace::json);
  }
  void skip_whitespace() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  bool value(Value& out) {
    if (p_ == end_) return fail_here("EOF while parsing a value");
    switch (*p_) {
      case 'n':
        return literal("null") && (out = Value(), true);
      case 't':
        return literal("true") && (out = Value(true), true);
      case 'f':
        return literal("false") && (out = Value(false), true);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case '[':
        return array(out);
      case '{':
        return object(out);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
        return fail_peek("expected value");
    }
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return fail_here("EOF while parsing a value");
      if (*p_ != c) {
        ++p_;
        return fail_here("expected ident");
      }
      ++p_;
    }
    return true;
  }

  bool enter() {
    ++p_;
    if (depth_ >= options_.max_depth) {
      return fail(ErrorKind::recursion_limit, "recursion limit exceeded", offset());
    }
    ++depth_;
    return true;
  }

  // Elements and members are gathered on stacks shared by every level, then moved into an
  // array or object of exactly their size: one allocation per container.
  bool array(Value& out) {
    if (!enter()) return false;
    // Short arrays gather on the shared stack; a long one moves to a vector of its own, so the
    // stack stays small and a huge array grows only once.
    constexpr std::size_t kShort = 64;
    std::size_t base = elements_.size();
    Array long_items;
    skip_whitespace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        Value item;
        if (!value(item)) return false;
        if (!long_items.empty()) {
          long_items.push_back(std::move(item));
        } else if (elements_.size() - base < kShort) {
          elements_.push_back(std::move(item));
        } else {
          long_items.reserve(4 * kShort);
          take_elements(base, long_items);
          long_items.push_back(std::move(item));
        }
        skip_whitespace();
        if (p_ == end_) return fail_here("EOF while parsing a list");
        if (*p_ == ']') {
          ++p_;
          break;
        }
        if (*p_ != ',') return fail_peek("expected `,` or `]`");
        ++p_;
        skip_whitespace();
        if (p_ != end_ && *p_ == ']') return fail_peek("trailing comma");
      }
    }
    --depth_;
    if (long_items.empty()) {
      long_items.reserve(elements_.size() - base);
      take_elements(base, long_items);
    }
    out = Value(std::move(long_items));
    return true;
  }

  void take_elements(std::size_t base, Array& into) {
    auto first = elements_.begin() + static_cast<std::ptrdiff_t>(base);
    into.insert(into.end(), std::make_move_iterator(first),
                std::make_move_iterator(elements_.end()));
    elements_.erase(first, elements_.end());
  }

  // Where the member `key` of the object whose members start at `base` already is, or npos.
  // Small objects are searched directly; a large one keeps an index so that an adapter cannot
  // make the check quadratic.
  std::size_t earlier_member(std::size_t base, const std::string& key,
                             std::unordered_map<std::string, std::size_t>& index) {
    constexpr std::size_t kLinear = 16;
    std::size_t count = members_.size() - base;
    if (count <= kLinear) {
      for (std::size_t i = base; i < members_.size(); ++i) {
        if (members_[i].first == key) return i;
      }
      return std::string::npos;
    }
    if (index.empty()) {
      for (std::size_t i = base; i < members_.size(); ++i) index.emplace(members_[i].first, i);
    }
    auto it = index.find(key);
    return it == index.end() ? std::string::npos : it->second;
  }

  // The members from `base` on, sorted by key. Members are sorted through their indexes so
  // that each one moves once.
  std::vector<Object::value_type> take_sorted_members(std::size_t base) {
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    std::size_t n = members_.size() - base;
    std::vector<Object::value_type> sorted;
    sorted.reserve(n);
    bool in_order = true;
    for (std::size_t i = base + 1; i < members_.size() && in_order; ++i) {
      in_order = members_[i - 1].first < members_[i].first;
    }
    if (in_order) {
      sorted.assign(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
    } else {
      order_.resize(n);
      for (std::size_t i = 0; i < n; ++i) order_[i] = base + i;
      std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
        return members_[a].first < members_[b].first;
      });
      for (std::size_t i : order_) sorted.push_back(std::move(members_[i]));
    }
    members_.erase(first, members_.end());
    return sorted;
  }

  bool object(Value& out) {
    if (!enter()) return false;
    std::size_t base = members_.size();
    std::unordered_map<std::string, std::size_t> index;
    skip_whitespace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_) return fail_here("EOF while parsing an object");
        if (*p_ != '"') return fail_peek("key must be a string");
        std::string key;
        if (!string(key)) return false;
        std::size_t earlier = earlier_member(base, key, index);
        if (earlier != std::string::npos && options_.refuse_duplicate_keys) {
          return fail(ErrorKind::duplicate_key, "duplicate field `" + key + "`", offset());
        }
        skip_whitespace();
        if (p_ == end_) return fail_here("EOF while parsing an object");
        if (*p_ != ':') return fail_peek("expected `:`");
        ++p_;
        skip_whitespace();
        if (earlier == std::string::npos && p_ != end_ && *p_ != '{' && *p_ != '[') {
          // A scalar cannot touch the member stack: read it in place.
          if (!index.empty()) index.emplace(key, members_.size());
          members_.emplace_back(std::move(key), Value());
          if (!value(members_.back().second)) return false;
        } else {
          Value member;
          if (!value(member)) return false;
          if (earlier != std::string::npos) {
            members_[earlier].second = std::move(member);  // the last of repeated keys wins
          } else {
            if (!index.empty()) index.emplace(key, members_.size());
            members_.emplace_back(std::move(key), std::move(member));
          }
        }
        skip_whitespace();
        if (p_ == end_) return fail_here("EOF while parsing an object");
        if (*p_ == '}') {
          ++p_;
          break;
        }
        if (*p_ != ',') return fail_peek("expected `,` or `}`");
        ++p_;
        skip_whitespace();
        if (p_ != end_ && *p_ == '}') return fail_peek("trailing comma");
      }
    }
    --depth_;
    out = Value(Object::from_sorted(take_sorted_members(base)));
    return true;
  }

  // Reads a string token into `out`, escapes decoded and UTF-8 checked.
  bool string(std::string& out) {
    ++p_;  // opening quotation mark
    const char* run = p_;
    for (;;) {
      // Plain ASCII is the common case: find the end of the run first, copy it once.
      while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return fail_here("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        std::size_t n = encoding::utf8_sequence_length(
            std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        if (n == 0) {
          ++p_;
          return fail_here("invalid unicode code point");
        }
        p_ += n;
        continue;
      }
      if (c < 0x20) {
        ++p_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      out.append(run, p_);
      if (!escape(out)) return false;
      run = p_;
    }
  }

  bool escape(std::string& out) {
    ++p_;  // reverse solidus
    if (p_ == end_) return fail_here("EOF while parsing a string");
    char c = *p_++;
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return fail_here("invalid escape");
    }
    std::uint32_t unit = 0;
    if (!hex4(unit)) return false;
    std::uint32_t code = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        if (p_ == end_ || (p_[0] == '\\' && end_ - p_ < 2)) {
          return fail_here("EOF while parsing a string");
        }
        return fail_here("lone leading surrogate in hex escape");
      }
      p_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_here("invalid unicode code point");
      code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return fail_here("invalid unicode code point");
    }
    encoding::append_utf8(code, out);
    return true;
  }

  bool hex4(std::uint32_t& out) {
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_here("EOF while parsing a string");
      char c = *p_++;
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail_here("invalid escape");
      }
      out = out * 16 + d;
    }
    return true;
  }

  bool digit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }

  bool number(Value& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
      if (p_ == end_) return fail_here("EOF while parsing a value");
      if (!digit()) {
        ++p_;
        return fail_here("invalid number");
      }
    }
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
      if (digit()) {
        ++p_;
        return fail_here("invalid number");
      }
    } else {
      while (digit()) {
        auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
        magnitude = magnitude * 10 + d;
        ++p_;
      }
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!digit()) {
        if (p_ == end_) return fail_here("EOF while parsing a value");
        ++p_;
        return fail_here("invalid number");
      }
      while (digit()) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) {
        if (p_ == end_) return fail_here("EOF while parsing a value");
        ++p_;
        return fail_here("invalid number");
      }
      while (digit()) ++p_;
    }
    if (integral && !overflow) {
      if (!negative) {
        out = Value(magnitude);
        return true;
      }
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        out = Value(static_cast<std::int64_t>(0 - magnitude));
        return true;
      }
    }
    double d = 0;
    if (!to_double(start, p_, d))
      return fail(ErrorKind::number_out_of_range, "number out of range", offset());
    out = Value(d);
    return true;
  }

  // Correctly rounded conversion of a checked number token. Underflow reads as zero (or the
  // nearest subnormal); overflow is refused.
  static bool to_double(const char* first, const char* last, double& out) {
#if defined(__cpp_lib_to_chars)
    auto [ptr, ec] = std::from_chars(first, last, out);
    if (ec == std::errc() && ptr == last) return true;
#endif
    // No floating-point from_chars (libc++ 14), or out of range: strtod on a terminated copy;
    // the token holds only digits, sign, '.', 'e', so the locale's decimal point never matters
    // in the C locale the system runs in.
    char local[64];
    std::string heap;
    const char* text;
    auto n = static_cast<std::size_t>(last - first);
    if (n < sizeof local) {
      std::memcpy(local, first, n);
      local[n] = '\0';
      text = local;
    } else {
      heap.assign(first, last);
      text = heap.c_str();
    }
    out = std::strtod(text, nullptr);
    return out != HUGE_VAL && out != -HUGE_VAL;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const ParseOptions& options_;
  std::uint32_t depth_ = 0;
  Error error_;
  std::size_t consumed_ = 0;
  std::vector<Value>& elements_;
  std::vector<Object::value_type>& members_;
  std::vector<std::size_t>& order_;
};

}  // namespace

Expected<Value, Error> parse(std::string_view text, const ParseOptions& options) {
  // The stacks are kept per thread so that small documents parse without growing them; a
  // failed parse leaves members behind, and a huge one would pin its memory: both reset here.
  thread_local Parser::Scratch scratch;
  constexpr std::size_t kKeep = 4096;
  Parser parser(text, options, scratch);
  Value out;
  bool ok = parser.document(out);
  if (!ok || scratch.elements.capacity() > kKeep || scratch.members.capacity() > kKeep) {
    scratch = Parser::Scratch{};
  }
  if (!ok) return unexpected(parser.take_error(text));
  return out;
}

}  // namespace support::json
