// The field-table walkers every record shares.
#include <algorithm>
#include <cstdlib>

#include "support/json/record.hpp"

namespace support::json::detail {

// Prepares the lookup order and the error texts once, for use by each later read. A record named
// Point with two fields gets "struct Point" and "struct Point with 2 elements".
RecordTable::RecordTable(std::string_view name, std::vector<FieldEntry> fields,
                         UnknownFields unknown)
    : fields_(std::move(fields)), unknown_(unknown) {
  // Presence is kept as one bit per field while reading.
  if (fields_.size() > 64) std::abort();
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    by_key_.push_back(i);
    keys_.push_back(fields_[i].key);
  }
  // Only the indices are sorted. fields_ and keys_ keep the declared order, which array positions,
  // the presence bits and the names listed for an unknown field rely on.
  std::sort(by_key_.begin(), by_key_.end(),
            [&](std::size_t a, std::size_t b) { return fields_[a].key < fields_[b].key; });
  expecting_ = "struct ";
  expecting_ += name;
  with_length_ = expecting_ + " with " + std::to_string(fields_.size()) +
                 (fields_.size() == 1 ? " element" : " elements");
}

Expected<void, Error> RecordTable::read(const Value& v, void* record, Reader& r) const {
  if (const Object* o = v.if_object()) return read_members(*o, record, r, {});
  if (const Array* a = v.if_array()) return read_elements(*a, 0, record, r);
  return unexpected(r.invalid_type(v, expecting_));
}

// With fields a and c and members a, b, c: a matches and `next` moves to c; b stops there without
// a match and is ignored or refused according to unknown_; c then matches. A non-empty skip_key
// names a member to pass over. A failure returns at once, leaving fields already read in the
// record.
Expected<void, Error> RecordTable::read_members(const Object& o, void* record, Reader& r,
                                                std::string_view skip_key) const {
  // Members and fields are both in byte order of their keys: one merge walk matches them.
  std::uint64_t seen = 0;
  std::size_t next = 0;
  for (const auto& [key, value] : o) {
    if (!skip_key.empty() && key == skip_key) continue;
    while (next < by_key_.size() && fields_[by_key_[next]].key < key) ++next;
    if (next < by_key_.size() && fields_[by_key_[next]].key == key) {
      std::size_t index = by_key_[next];
      r.enter(key);
      auto ok = fields_[index].read(value, record, r);
      r.leave();
      if (!ok) return ok;
      seen |= std::uint64_t{1} << index;
      ++next;
    } else if (unknown_ == UnknownFields::refuse) {
      return unexpected(r.unknown_field(key, keys_));
    }
  }
  // Runs in declared order, so of several missing required fields the first declared is reported.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].presence == Presence::required && !(seen & (std::uint64_t{1} << i))) {
      return unexpected(r.missing_field(fields_[i].key));
    }
  }
  return {};
}

Expected<void, Error> RecordTable::read_elements(const Array& a, std::size_t first, void* record,
                                                 Reader& r) const {
  // Three elements with `first` at 1 give 2. The comparison keeps the unsigned subtraction from
  // wrapping when the array is shorter than `first`.
  std::size_t given = a.size() > first ? a.size() - first : 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i >= given) {
      if (fields_[i].presence == Presence::required) {
        // The position of the missing field, not the count given: the two differ when an
        // optional field before it was left off too.
        return unexpected(r.invalid_length(i, with_length_));
      }
      continue;
    }
    r.enter(first + i);
    auto ok = fields_[i].read(a[first + i], record, r);
    r.leave();
    if (!ok) return ok;
  }
  if (given > fields_.size()) {
    if (r.from_text()) {
      // The path is set to the first surplus element, so the error points there and not at the
      // whole array.
      r.enter(first + fields_.size());
      Error e =
          r.custom(ErrorKind::trailing_characters, "trailing characters", Reader::Anchor::start);
      r.leave();
      return unexpected(std::move(e));
    }
    return unexpected(r.invalid_length(a.size(), "fewer elements in array"));
  }
  return {};
}

// An absent field becomes null or is left out, depending on null_when_absent. A member already in
// `out` under the same key is replaced; others stay.
void RecordTable::to_object(const void* record, Object& out) const {
  for (const FieldEntry& f : fields_) {
    if (f.absent(record)) {
      if (f.null_when_absent) out.insert_or_assign(f.key, Value());
      continue;
    }
    out.insert_or_assign(f.key, f.to_value(record));
  }
}

// Writes no braces: the caller must have an object open in `w`, and can add members of its own
// around these.
void RecordTable::write_members(const void* record, TextWriter& w) const {
  for (const FieldEntry& f : fields_) {
    if (f.absent(record)) {
      if (f.null_when_absent) {
        w.key(f.key);
        w.null();
      }
      continue;
    }
    w.key(f.key);
    f.write(record, w);
  }
}

}  // namespace support::json::detail
