#include "support/json/parse.hpp"
#include "support/encoding/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <system_error>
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

// The seed of the key hash: chosen once per process, so that a sender cannot prepare keys that
// all land in one slot of the duplicate check.
std::uint64_t key_hash_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^
           reinterpret_cast<std::uintptr_t>(&device);
  }();
  return seed;
}

// A multiply-and-fold hash over eight bytes at a time; keys are short.
std::uint64_t hash_key(std::string_view key, std::uint64_t seed) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = seed ^ (key.size() * kMul);
  const char* p = key.data();
  std::size_t n = key.size();
  auto mix = [&](std::uint64_t word) {
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  };
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    mix(word);
  }
  if (n != 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    mix(word ^ (std::uint64_t{0xff} << 56));
  }
  mix(seed);
  return h;
}

// The first eight bytes of a key as a big-endian number (zero-padded): comparing two of them
// orders the keys by those bytes, and only a tie needs the keys themselves.
std::uint64_t key_prefix(std::string_view key) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, key.data(), key.size() < 8 ? key.size() : 8);
  std::uint64_t prefix = 0;
  for (unsigned char b : bytes) prefix = (prefix << 8) | b;
  return prefix;
}

// The parser's work stacks: fixed chunks of 256 entries rather than one growing array. Growing
// an array frees its old block, and freeing a block of 64 KiB or more makes the allocator hand
// its free memory back to the system, which the rest of the parse then faults in again: on a
// large document that cost more than the parse. Chunks are never freed during a parse, and a
// thread keeps what its recent parses needed (freeing them between parses, scattered among the
// document's blocks, leads to the same trimming when the document is freed).
template <typename T>
class ChunkStack {
 public:
  static constexpr std::size_t kShift = 8;
  static constexpr std::size_t kPer = std::size_t{1} << kShift;

  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return chunks_[i >> kShift][i & (kPer - 1)]; }
  T& back() { return (*this)[size_ - 1]; }

  // Makes room for one more entry and answers it; what it holds is unspecified (an entry
  // moved from, or a default one).
  T& grow() {
    if (size_ == chunks_.size() * kPer) chunks_.push_back(std::make_unique<T[]>(kPer));
    if (size_ == peak_) ++peak_;
    return (*this)[size_++];
  }
  void push_back(T&& v) { grow() = std::move(v); }
  // Drops the entries from `n` on, releasing what they hold.
  void truncate(std::size_t n) {
    for (std::size_t i = n; i < size_; ++i) (*this)[i] = T{};
    size_ = n;
  }
  // Between parses: a stack that holds more than four times what the last parse needed
  // keeps twice that (at least `floor` chunks), so one huge document does not pin its memory.
  void end_parse(std::size_t floor) {
    const std::size_t needed = (peak_ + kPer - 1) / kPer;
    if (chunks_.size() > floor && chunks_.size() > 4 * needed) {
      chunks_.resize(std::max(floor, 2 * needed));
    }
    peak_ = size_;
  }
  void clear() { truncate(0); }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
  std::size_t peak_ = 0;
};

// The keys an object has read so far, for the duplicate check of an object past a handful of
// members: open addressing over the member indexes, with the hash's upper half beside each
// index so that most probes compare no key. Each slot is (hash >> 32) << 32 | (index + 1), 0
// when empty. Kept per depth and reused; only the part an object uses is cleared.
class KeyTable {
 public:
  // Starts an empty table for a new object, sized for the last object at this depth: objects
  // side by side tend to have the same size, and the clearing costs no more than that object's
  // own keys did.
  void start() {
    std::size_t size = 64;
    while (size < 2 * last_count_) size *= 2;
    if (slots_.size() < size) slots_.resize(size);
    std::fill_n(slots_.begin(), size, 0);
    mask_ = size - 1;
    used_ = 0;
    peak_ = std::max(peak_, size);
  }
  // The object closed with `count` members.
  void finish(std::size_t count) { last_count_ = count; }

  // The index of the member whose key equals `key`, or inserts `index` and answers npos.
  template <typename KeyOf>
  std::size_t find_or_insert(std::string_view key, std::uint64_t hash, std::size_t index,
                             const KeyOf& key_of) {
    const std::uint64_t tag = hash & 0xffffffff00000000ull;
    for (std::size_t at = static_cast<std::size_t>(hash >> 32) & mask_;; at = (at + 1) & mask_) {
      const std::uint64_t slot = slots_[at];
      if (slot == 0) {
        slots_[at] = tag | (index + 1);
        if (++used_ * 2 > mask_ + 1) grow();
        return std::string::npos;
      }
      if ((slot & 0xffffffff00000000ull) == tag) {
        const std::size_t earlier = static_cast<std::size_t>(slot & 0xffffffffu) - 1;
        if (key_of(earlier) == key) return earlier;
      }
    }
  }

  // Between parses: frees the arrays outgrown during the parse, and the table itself when it
  // is far larger than what this parse needed (as ChunkStack does).
  void end_parse() {
    retired_.clear();
    if (slots_.size() > 8192 && slots_.size() > 8 * peak_) *this = KeyTable{};
    peak_ = 0;
  }

 private:
  // An outgrown array is kept until the parse ends: freeing large blocks mid-parse costs more
  // than holding them (see ChunkStack).
  void grow() {
    const std::size_t old_size = mask_ + 1;
    const std::size_t size = 2 * old_size;
    const std::uint64_t* old;
    if (slots_.size() < size) {
      std::vector<std::uint64_t> bigger(size);
      retired_.push_back(std::move(slots_));
      slots_ = std::move(bigger);
      old = retired_.back().data();
    } else {
      spare_.assign(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(old_size));
      std::fill_n(slots_.begin(), size, 0);
      old = spare_.data();
    }
    mask_ = size - 1;
    peak_ = std::max(peak_, size);
    for (std::size_t i = 0; i < old_size; ++i) {
      const std::uint64_t slot = old[i];
      if (slot == 0) continue;
      std::size_t at = static_cast<std::size_t>(slot >> 32) & mask_;
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = slot;
    }
  }

  std::vector<std::uint64_t> slots_;
  std::vector<std::uint64_t> spare_;
  std::vector<std::vector<std::uint64_t>> retired_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
  std::size_t last_count_ = 0;
  std::size_t peak_ = 0;  // the most slots this parse used
};

struct SortKey {
  std::uint64_t prefix;
  std::size_t index;
};

// One parse. Recursive descent with a depth budget; errors are recorded once and every caller
// unwinds on `false`, which keeps the hot path free of result objects.
class Parser {
 public:
  struct Scratch {
    ChunkStack<Value> elements;
    ChunkStack<Object::value_type> members;
    std::vector<SortKey> order;
    std::size_t order_peak = 0;    // the longest object this parse sorted
    std::vector<KeyTable> tables;  // one per depth
  };

  Parser(std::string_view text, const ParseOptions& options, Scratch& scratch)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        options_(options),
        elements_(scratch.elements),
        members_(scratch.members),
        order_(scratch.order),
        order_peak_(scratch.order_peak),
        tables_(scratch.tables) {}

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
    const std::size_t base = elements_.size();
    skip_whitespace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        if (p_ != end_ && *p_ != '{' && *p_ != '[') {
          // A scalar cannot touch the stack: read it in place.
          if (!value(elements_.grow())) return false;
        } else {
          Value item;
          if (!value(item)) return false;
          elements_.push_back(std::move(item));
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
    Array items;
    items.reserve(elements_.size() - base);
    for (std::size_t i = base; i < elements_.size(); ++i) items.push_back(std::move(elements_[i]));
    elements_.truncate(base);
    out = Value(std::move(items));
    return true;
  }

  // Objects up to this many members are checked for a repeated key by comparing with each
  // earlier one; past it by hashing, so that the check stays linear in the member count.
  static constexpr std::size_t kLinear = 16;

  // Where an earlier member of the object whose members start at `base` has the key of its
  // last member, or npos; `level` names the object's key table, started once the object has
  // kLinear members.
  std::size_t earlier_member(std::size_t base, std::size_t level) {
    const std::size_t count = members_.size() - 1 - base;
    const std::string_view key = members_.back().first;
    if (count < kLinear) {
      for (std::size_t i = base; i < base + count; ++i) {
        if (members_[i].first == key) return i;
      }
      return std::string::npos;
    }
    auto key_of = [&](std::size_t i) -> std::string_view { return members_[base + i].first; };
    KeyTable& table = tables_[level];
    if (count == kLinear) {
      table.start();
      for (std::size_t i = 0; i < count; ++i) {
        table.find_or_insert(key_of(i), hash_key(key_of(i), seed_), i, key_of);
      }
    }
    const std::size_t earlier = table.find_or_insert(key, hash_key(key, seed_), count, key_of);
    return earlier == std::string::npos ? earlier : base + earlier;
  }

  // The members from `base` on, sorted by key (`in_order` when they already are): sorted as
  // short prefixes beside their indexes, then each member moves once.
  std::vector<Object::value_type> take_sorted_members(std::size_t base, bool in_order) {
    const std::size_t n = members_.size() - base;
    std::vector<Object::value_type> sorted;
    sorted.reserve(n);
    if (in_order) {
      for (std::size_t i = base; i < members_.size(); ++i) sorted.push_back(std::move(members_[i]));
    } else {
      // Keys often share a start ("field_1", "field_2", ...): the prefixes are taken after
      // the part every key shares, so that they decide most comparisons.
      std::string_view first_key = members_[base].first;
      std::size_t shared = first_key.size();
      for (std::size_t i = 1; i < n && shared != 0; ++i) {
        std::string_view k = members_[base + i].first;
        std::size_t j = 0;
        const std::size_t limit = std::min(shared, k.size());
        while (j < limit && k[j] == first_key[j]) ++j;
        shared = j;
      }
      order_.resize(n);
      order_peak_ = std::max(order_peak_, n);
      for (std::size_t i = 0; i < n; ++i) {
        order_[i] = {key_prefix(std::string_view(members_[base + i].first).substr(shared)), i};
      }
      auto less = [&](const SortKey& a, const SortKey& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return std::string_view(members_[base + a.index].first).substr(shared) <
               std::string_view(members_[base + b.index].first).substr(shared);
      };
      if (n <= kLinear) {
        for (std::size_t i = 1; i < n; ++i) {
          const SortKey moving = order_[i];
          std::size_t j = i;
          for (; j > 0 && less(moving, order_[j - 1]); --j) order_[j] = order_[j - 1];
          order_[j] = moving;
        }
      } else {
        std::sort(order_.begin(), order_.end(), less);
      }
      for (const SortKey& k : order_) sorted.push_back(std::move(members_[base + k.index]));
    }
    members_.truncate(base);
    return sorted;
  }

  bool object(Value& out) {
    if (!enter()) return false;
    const std::size_t base = members_.size();
    const std::size_t level = depth_ - 1;
    if (tables_.size() <= level) tables_.resize(level + 1);
    bool in_order = true;
    skip_whitespace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_) return fail_here("EOF while parsing an object");
        if (*p_ != '"') return fail_peek("key must be a string");
        // The key is read where the member will live.
        std::string& key = members_.grow().first;
        key.clear();
        if (!string(key)) return false;
        const std::size_t earlier = earlier_member(base, level);
        if (earlier != std::string::npos) {
          if (options_.refuse_duplicate_keys) {
            return fail(ErrorKind::duplicate_key, "duplicate field `" + key + "`", offset());
          }
          members_.truncate(members_.size() - 1);
        } else if (in_order && members_.size() - base > 1) {
          in_order = members_[members_.size() - 2].first < key;
        }
        skip_whitespace();
        if (p_ == end_) return fail_here("EOF while parsing an object");
        if (*p_ != ':') return fail_peek("expected `:`");
        ++p_;
        skip_whitespace();
        if (earlier == std::string::npos && p_ != end_ && *p_ != '{' && *p_ != '[') {
          // A scalar cannot touch the member stack: read it in place.
          if (!value(members_.back().second)) return false;
        } else {
          // A container may grow the stack (and move this member): read it aside.
          Value member;
          if (!value(member)) return false;
          if (earlier != std::string::npos) {
            members_[earlier].second = std::move(member);  // the last of repeated keys wins
          } else {
            members_.back().second = std::move(member);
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
    if (members_.size() - base > kLinear) tables_[level].finish(members_.size() - base);
    out = Value(Object::from_sorted(take_sorted_members(base, in_order)));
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
  ChunkStack<Value>& elements_;
  ChunkStack<Object::value_type>& members_;
  std::vector<SortKey>& order_;
  std::size_t& order_peak_;
  std::vector<KeyTable>& tables_;
  const std::uint64_t seed_ = key_hash_seed();
};

}  // namespace

Expected<Value, Error> parse(std::string_view text, const ParseOptions& options) {
  // The work memory is kept per thread, so that documents like the last ones parse without
  // growing it; what a failed parse left on the stacks is released here, and memory far
  // beyond what the last parse needed is freed.
  thread_local Parser::Scratch scratch;
  constexpr std::size_t kKeepChunks = 4;
  constexpr std::size_t kKeep = 4096;
  Parser parser(text, options, scratch);
  Value out;
  const bool ok = parser.document(out);
  if (!ok) {
    scratch.elements.clear();
    scratch.members.clear();
  }
  scratch.elements.end_parse(kKeepChunks);
  scratch.members.end_parse(kKeepChunks);
  if (scratch.order.capacity() > kKeep && scratch.order.capacity() > 4 * scratch.order_peak) {
    scratch.order = {};
  }
  scratch.order_peak = 0;
  for (KeyTable& table : scratch.tables) table.end_parse();
  if (!ok) return unexpected(parser.take_error(text));
  return out;
}

}  // namespace support::json
