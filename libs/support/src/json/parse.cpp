#include "support/json/parse.hpp"
#include "support/encoding/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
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

// Where the run of plain string bytes from `p` ends: eight bytes at a time while none of them
// needs attention, then byte by byte.
const char* plain_run_end(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // A byte below 0x20 or from 0x80 up, a quotation mark or a reverse solidus.
    const std::uint64_t special =
        ((w - 0x20 * kOnes) & ~w) | w | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes));
    if (special & kHigh) break;
    p += 8;
  }
  while (p != end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// What each single-character escape stands for, 0 for a character that is no such escape.
constexpr auto kEscaped = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// The first eight bytes of a key as a big-endian number (zero-padded): comparing two of them
// orders the keys by those bytes, and only a tie needs the keys themselves. Read as at most
// three loads, which the compiler turns into whole-word reads: copying a short key into a
// zeroed buffer first made the read of the buffer wait for the copy's byte stores.
std::uint64_t key_prefix(std::string_view key) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t n = key.size();
  auto be32 = [](const unsigned char* q) {
    return std::uint64_t{q[0]} << 24 | std::uint64_t{q[1]} << 16 | std::uint64_t{q[2]} << 8 |
           std::uint64_t{q[3]};
  };
  if (n >= 8) return be32(p) << 32 | be32(p + 4);
  // Shorter keys: two reads that overlap (four bytes and more) or three single bytes, each
  // shifted to where its last byte belongs.
  if (n >= 4) return be32(p) << 32 | be32(p + n - 4) << (64 - 8 * n);
  if (n == 0) return 0;
  return std::uint64_t{p[0]} << 56 | std::uint64_t{p[n / 2]} << (56 - 8 * (n / 2)) |
         std::uint64_t{p[n - 1]} << (64 - 8 * n);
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
  // Drops the entries from `n` on, each of which has been moved from by move construction:
  // such a move cannot throw, so it leaves nothing behind to release.
  void drop_moved(std::size_t n) { size_ = n; }
  void clear() { truncate(0); }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
  std::size_t peak_ = 0;
};

struct SortKey {
  std::uint64_t prefix;
  std::size_t index;
};

// Sorts `n` keys by prefix, stably: a least-significant-byte-first radix sort over the byte
// positions set in `differ` (the bits where some prefix differs from another). One pass counts
// those bytes of every key, then each position scatters the keys once, between `keys` and
// `spare` in turn. Answers the array that holds the result.
SortKey* radix_sort(SortKey* keys, SortKey* spare, std::size_t n, std::uint64_t differ) {
  int shifts[8];
  int places = 0;
  for (int shift = 0; shift < 64; shift += 8) {
    if ((differ >> shift) & 0xff) shifts[places++] = shift;
  }
  std::uint32_t counts[8][256];
  for (int p = 0; p < places; ++p) std::fill_n(counts[p], 256, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t prefix = keys[i].prefix;
    for (int p = 0; p < places; ++p) ++counts[p][(prefix >> shifts[p]) & 0xff];
  }
  SortKey* from = keys;
  SortKey* to = spare;
  for (int p = 0; p < places; ++p) {
    std::uint32_t* count = counts[p];
    const int shift = shifts[p];
    std::uint32_t at = 0;
    for (int d = 0; d < 256; ++d) at += std::exchange(count[d], at);
    for (std::size_t i = 0; i < n; ++i) {
      const SortKey key = from[i];
      to[count[(key.prefix >> shift) & 0xff]++] = key;
    }
    std::swap(from, to);
  }
  return from;
}

// One parse. Recursive descent with a depth budget; errors are recorded once and every caller
// unwinds on `false`, which keeps the hot path free of result objects.
class Parser {
 public:
  struct Scratch {
    ChunkStack<Value> elements;
    ChunkStack<Object::value_type> members;
    std::vector<SortKey> order;
    std::vector<SortKey> spare;  // the radix sort's other half
    std::size_t order_peak = 0;  // the longest object this parse sorted
    // Beside each member on the stack: the offset just past its key, where a repeat of an
    // earlier key is reported.
    ChunkStack<std::size_t> key_ends;
    std::vector<std::size_t> open;  // where the members of each open object start, outermost first
  };

  Parser(std::string_view text, const ParseOptions& options, Scratch& scratch)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        options_(options),
        elements_(scratch.elements),
        members_(scratch.members),
        order_(scratch.order),
        spare_(scratch.spare),
        order_peak_(scratch.order_peak),
        key_ends_(scratch.key_ends),
        open_(scratch.open) {}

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

  // Records the parse's error. A repeated key in an object still open comes before it in the
  // text (see earlier_member), so that repeat is the error instead: the outermost object's
  // first, since every member an outer object holds so far precedes the inner objects.
  bool fail(ErrorKind kind, std::string detail, std::size_t consumed) {
    error_.kind = kind;
    error_.detail = std::move(detail);
    consumed_ = consumed;
    if (options_.refuse_duplicate_keys) {
      for (std::size_t k = 0; k < open_.size(); ++k) {
        const std::size_t end = k + 1 < open_.size() ? open_[k + 1] : members_.size();
        if (end - open_[k] <= kLinear) continue;  // checked as they were read
        const std::size_t repeat = first_repeat(open_[k], end);
        if (repeat != std::string::npos) {
          error_.kind = ErrorKind::duplicate_key;
          error_.detail = duplicate_detail(repeat);
          consumed_ = key_ends_[repeat];
          break;
        }
      }
    }
    return false;
  }
  std::string duplicate_detail(std::size_t member) {
    return "duplicate field `" + members_[member].first + "`";
  }

  // The member among [begin, end) of the stack that first repeats an earlier key, or npos; a
  // key the error cut short does not count. Only on the way to an error, so plainly: the
  // indexes in key order, ties in stack order.
  std::size_t first_repeat(std::size_t begin, std::size_t end) {
    std::vector<std::size_t> order;
    order.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      if (key_ends_[i] != std::string::npos) order.push_back(i);
    }
    auto key = [&](std::size_t i) -> std::string_view { return members_[i].first; };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    std::size_t first = std::string::npos;
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (key(order[i]) == key(order[i - 1])) first = std::min(first, order[i]);
    }
    return first;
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

  // The first this many members of an object are checked for a repeated key as they are
  // read, each against the earlier ones. Past them the check waits for the object's end,
  // where its members are sorted anyway and a repeat lies beside what it repeats: a table of
  // the keys read so far, probed at random, cost more than the whole rest of the parse of a
  // large object. An error found before that end still reports a repeat that came first
  // (see fail), so which error a document gets does not change.
  static constexpr std::size_t kLinear = 16;

  // Where an earlier member of the object whose members start at `base` has the key of its
  // last member (`key`, the same bytes), or npos: npos too once the object is past kLinear
  // members.
  std::size_t earlier_member(std::size_t base, std::string_view key) {
    const std::size_t count = members_.size() - 1 - base;
    if (count >= kLinear) return std::string::npos;
    for (std::size_t i = base; i < base + count; ++i) {
      if (members_[i].first == key) return i;
    }
    return std::string::npos;
  }

  // From this many members on an object's keys are ordered by radix sort: below it the fixed
  // cost of the byte counts outweighs what they save over comparisons.
  static constexpr std::size_t kRadix = 64;

  // Moves the members from `base` on into `sorted`, in key order (`in_order` when they already
  // are): sorted as short prefixes beside their indexes, then each member moves once. Keys
  // that are the same sort by index, so a repeat lies right after what it repeats: refused
  // (false, with the error recorded), or else only the last of them kept.
  bool take_sorted_members(std::size_t base, bool in_order,
                           std::vector<Object::value_type>& sorted) {
    const std::size_t n = members_.size() - base;
    sorted.reserve(n);
    if (in_order) {  // each key above the last: none repeats
      for (std::size_t i = base; i < members_.size(); ++i) sorted.push_back(std::move(members_[i]));
      drop_members(base);
      return true;
    }
    // Keys often share a start ("field_1", "field_2", ...): the prefixes of a large object are
    // taken after the part every key shares, so that they decide most comparisons. A few keys
    // are sorted sooner than that part is found.
    std::string_view first_key = members_[base].first;
    std::size_t shared = n > kLinear ? first_key.size() : 0;
    for (std::size_t i = 1; i < n && shared != 0; ++i) {
      std::string_view k = members_[base + i].first;
      std::size_t j = 0;
      const std::size_t limit = std::min(shared, k.size());
      while (j < limit && k[j] == first_key[j]) ++j;
      shared = j;
    }
    order_.resize(n);
    order_peak_ = std::max(order_peak_, n);
    std::uint64_t differ = 0;  // the prefix bits that are not the same in every key
    for (std::size_t i = 0; i < n; ++i) {
      order_[i] = {key_prefix(std::string_view(members_[base + i].first).substr(shared)), i};
      differ |= order_[i].prefix ^ order_[0].prefix;
    }
    auto rest = [&](const SortKey& k) {
      return std::string_view(members_[base + k.index].first).substr(shared);
    };
    auto less = [&](const SortKey& a, const SortKey& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const int c = rest(a).compare(rest(b));
      return c != 0 ? c < 0 : a.index < b.index;
    };
    auto same_key = [&](const SortKey& a, const SortKey& b) {
      return a.prefix == b.prefix && rest(a) == rest(b);
    };
    // A repeat can only follow a key with the same prefix.
    auto repeats = [&](const SortKey* from, const SortKey* to) {
      for (const SortKey* k = from + 1; k < to; ++k) {
        if (same_key(*k, k[-1])) return true;
      }
      return false;
    };
    SortKey* order = order_.data();
    bool repeated = false;
    if (n <= kLinear) {  // checked as they were read: no repeats
      for (std::size_t i = 1; i < n; ++i) {
        const SortKey moving = order[i];
        std::size_t j = i;
        for (; j > 0 && less(moving, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = moving;
      }
    } else if (n < kRadix || n > std::numeric_limits<std::uint32_t>::max()) {  // 32-bit counts
      std::sort(order, order + n, less);
      repeated = repeats(order, order + n);
    } else {
      spare_.resize(n);
      order = radix_sort(order, spare_.data(), n, differ);
      // Keys whose prefixes tie (the same eight bytes after the shared start) lie side by
      // side: each such run is ordered by the keys themselves.
      for (std::size_t i = 0; i + 1 < n;) {
        std::size_t end = i + 1;
        while (end < n && order[end].prefix == order[i].prefix) ++end;
        if (end - i > 1) {
          std::sort(order + i, order + end, less);
          repeated = repeated || repeats(order + i, order + end);
        }
        i = end;
      }
    }
    std::size_t kept = n;
    if (repeated) {
      if (options_.refuse_duplicate_keys) {
        std::size_t first = n;
        for (std::size_t i = 1; i < n; ++i) {
          if (same_key(order[i], order[i - 1])) first = std::min(first, order[i].index);
        }
        // This object's members leave the stack first: past the enclosing object's own, they
        // would count as that object's.
        std::string detail = duplicate_detail(base + first);
        const std::size_t at = key_ends_[base + first];
        members_.truncate(base);
        key_ends_.truncate(base);
        return fail(ErrorKind::duplicate_key, std::move(detail), at);
      }
      // The last of repeated keys wins: each run of one key keeps its last member.
      kept = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < n && same_key(order[i + 1], order[i])) continue;
        order[kept++] = order[i];
      }
    }
    // The members are read in key order, scattered over the stack: fetching a few ahead hides
    // the cache misses of a large object.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < kept; ++i) {
      if (i + kAhead < kept) {
        const char* ahead =
            reinterpret_cast<const char*>(&members_[base + order[i + kAhead].index]);
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + sizeof(Object::value_type) - 1);
      }
      sorted.push_back(std::move(members_[base + order[i].index]));
    }
    if (kept == n) {
      drop_members(base);
    } else {
      members_.truncate(base);  // the repeats dropped still hold their values
      key_ends_.drop_moved(base);
    }
    return true;
  }

  // Drops the members from `n` on, each of which has been moved from.
  void drop_members(std::size_t n) {
    members_.drop_moved(n);
    key_ends_.drop_moved(n);
  }

  bool object(Value& out) {
    if (!enter()) return false;
    const std::size_t base = members_.size();
    open_.push_back(base);
    bool in_order = true;
    skip_whitespace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_) return fail_here("EOF while parsing an object");
        if (*p_ != '"') return fail_peek("key must be a string");
        // The key is read where the member will live.
        const char* key_text = p_ + 1;
        std::string& key = members_.grow().first;
        std::size_t& key_end = key_ends_.grow();
        key_end = std::string::npos;  // until the key has been read whole
        key.clear();
        if (!string(key)) return false;
        key_end = offset();
        // A key with no escape (each escape is longer than what it stands for) is compared
        // where it stands in the text: reading the copy just made would wait on the copy's
        // stores.
        const std::string_view key_bytes = static_cast<std::size_t>(p_ - 1 - key_text) == key.size()
                                               ? std::string_view(key_text, key.size())
                                               : std::string_view(key);
        const std::size_t earlier = earlier_member(base, key_bytes);
        if (earlier != std::string::npos) {
          if (options_.refuse_duplicate_keys) {
            return fail(ErrorKind::duplicate_key, duplicate_detail(members_.size() - 1), offset());
          }
          members_.truncate(members_.size() - 1);
          key_ends_.truncate(key_ends_.size() - 1);
        } else if (in_order && members_.size() - base > 1) {
          in_order = std::string_view(members_[members_.size() - 2].first) < key_bytes;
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
    open_.pop_back();
    std::vector<Object::value_type> sorted;
    if (!take_sorted_members(base, in_order, sorted)) return false;
    out = Value(Object::from_sorted(std::move(sorted)));
    return true;
  }

  // Reads a string token into `out`, escapes decoded and UTF-8 checked.
  bool string(std::string& out) {
    ++p_;  // opening quotation mark
    const char* run = p_;
    for (;;) {
      // Plain ASCII is the common case: find the end of the run first, copy it once.
      p_ = plain_run_end(p_, end_);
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
    const char c = *p_++;
    if (c != 'u') {
      const char decoded = kEscaped[static_cast<unsigned char>(c)];
      if (decoded == 0) return fail_here("invalid escape");
      out.push_back(decoded);
      return true;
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
  std::vector<SortKey>& spare_;
  std::size_t& order_peak_;
  ChunkStack<std::size_t>& key_ends_;
  std::vector<std::size_t>& open_;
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
    scratch.key_ends.clear();
  }
  scratch.elements.end_parse(kKeepChunks);
  scratch.members.end_parse(kKeepChunks);
  if (scratch.order.capacity() > kKeep && scratch.order.capacity() > 4 * scratch.order_peak) {
    scratch.order = {};
  }
  if (scratch.spare.capacity() > kKeep && scratch.spare.capacity() > 4 * scratch.order_peak) {
    scratch.spare = {};
  }
  scratch.order_peak = 0;
  scratch.key_ends.end_parse(kKeepChunks);
  scratch.open.clear();
  if (!ok) return unexpected(parser.take_error(text));
  return out;
}

}  // namespace support::json
