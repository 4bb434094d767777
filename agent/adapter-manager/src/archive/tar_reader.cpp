/*
 * Reads a tar stream one entry at a time, without seeking. next() skips what is left of the
 * previous entry, folds metadata records into the entry that follows them, and returns its
 * description; read() then hands out that entry's data. The two share remaining_, the data bytes
 * still unread, and padding_, the filler up to the next 512-byte boundary, and both must be exact
 * or the next header is read from the wrong place. An empty optional from next() marks the end of
 * the archive.
 */
#include "orbivel_adapter_manager/archive/tar_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace orbivel_adapter_manager::archive {
namespace {

constexpr std::size_t kBlock = 512;

// Cuts a text field at its first NUL, or uses its full width if it has none. The view points into
// the header block and must not outlive it.
std::string_view field(const std::array<std::uint8_t, kBlock>& h, std::size_t offset,
                       std::size_t length) {
  std::string_view s(reinterpret_cast<const char*>(h.data()) + offset, length);
  return s.substr(0, s.find('\0'));
}

// Octal, optionally padded with spaces or NULs; GNU's base-256 form when the high bit is set.
std::optional<std::uint64_t> numeric(const std::array<std::uint8_t, kBlock>& h, std::size_t offset,
                                     std::size_t length) {
  if (h[offset] & 0x80) {
    if (h[offset] != 0x80) return std::nullopt;  // negative or over-wide values
    std::uint64_t n = 0;
    for (std::size_t i = 1; i < length; ++i) {
      // Another shift by 8 would push out the top byte, so a value already using bits 56 to 63 is
      // refused. Otherwise the bytes build up in big-endian order: a trailing 01 00 gives 256.
      if (n >> 56) return std::nullopt;
      n = (n << 8) | h[offset + i];
    }
    return n;
  }
  std::string_view s(reinterpret_cast<const char*>(h.data()) + offset, length);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  // A blank field means zero, not an error.
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 8);
  // The whole trimmed text must be octal digits. "0000644" gives 420, while "12x", an inner NUL or
  // a value over 64 bits gives no value.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

bool checksum_matches(const std::array<std::uint8_t, kBlock>& h) {
  auto stored = numeric(h, 148, 8);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The sum is defined with the checksum field's own eight bytes taken as spaces, since the
    // value is not known while it is being computed.
    const std::uint8_t b = (i >= 148 && i < 156) ? ' ' : h[i];
    unsigned_sum += b;
    signed_sum += static_cast<std::int8_t>(b);
  }
  // Some old tar writers summed the bytes as signed chars, so either sum is accepted. The two
  // differ only when the header holds bytes above 127.
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// PAX records: "<length> <key>=<value>\n", the length counting the whole record.
Expected<void> apply_pax(std::string_view records, std::optional<std::string>& path,
                         std::optional<std::string>& link, std::optional<std::uint64_t>& size) {
  // For "12 path=a/b\n" the space is at 2 and the length is 12, so the record is the 8 characters
  // "path=a/b" and the next one starts at offset 12. A repeated key overwrites the earlier value,
  // and keys not listed below are ignored.
  while (!records.empty()) {
    auto space = records.find(' ');
    std::uint64_t length = 0;
    // Requiring the length to exceed space + 1 keeps the subtraction below from wrapping. A number
    // too large for 64 bits leaves length at 0 and fails the same test.
    if (space == std::string_view::npos ||
        std::from_chars(records.data(), records.data() + space, length).ptr !=
            records.data() + space ||
        length <= space + 1 || length > records.size() || records[length - 1] != '\n') {
      return fail("malformed extended header");
    }
    std::string_view record = records.substr(space + 1, length - space - 2);
    records.remove_prefix(length);
    auto equals = record.find('=');
    if (equals == std::string_view::npos) return fail("malformed extended header");
    std::string_view key = record.substr(0, equals);
    std::string_view value = record.substr(equals + 1);
    if (key == "path") {
      path = std::string(value);
    } else if (key == "linkpath") {
      link = std::string(value);
    } else if (key == "size") {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return fail("malformed extended header size");
      }
      size = n;
    }
  }
  return {};
}

}  // namespace

// Parsed on request rather than in next(), so a bad mode field fails only for callers that need
// the mode. Unlike numeric, an empty field is an error here.
Expected<std::uint32_t> TarEntry::mode() const {
  std::string_view s = mode_field;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 8);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n > 07777777) {
    return fail("invalid tar mode field");
  }
  return n;
}

Expected<std::size_t> TarReader::read(std::span<std::uint8_t> out) {
  if (remaining_ == 0 || out.empty()) return 0;
  // Clipped to the current entry so that a large buffer cannot run into the padding or the next
  // header.
  if (out.size() > remaining_) out = out.first(static_cast<std::size_t>(remaining_));
  auto n = source_.read(out);
  SUPPORT_RETURN_IF_ERROR(n);
  if (*n == 0) {
    // The source ended while entry data was still due. The caller sees only a 0, and skip_rest
    // turns the flag into an error on the next call to next().
    truncated_ = true;
    return 0;
  }
  remaining_ -= *n;
  return *n;
}

Expected<void> TarReader::skip_rest() {
  std::array<std::uint8_t, 8192> scratch;
  while (remaining_ > 0 && !truncated_) {
    auto n = read(scratch);
    SUPPORT_RETURN_IF_ERROR(n);
  }
  if (truncated_) return fail("unexpected end of archive");
  while (padding_ > 0) {
    // Padding is at most 511 bytes, so it fits in scratch. It follows the data, which is why the
    // data is drained first.
    auto n = source_.read(std::span(scratch).first(static_cast<std::size_t>(padding_)));
    SUPPORT_RETURN_IF_ERROR(n);
    if (*n == 0) return fail("unexpected end of archive");
    padding_ -= *n;
  }
  return {};
}

Expected<std::string> TarReader::read_record(std::uint64_t size) {
  // The size comes from the archive, so it is bounded before memory is allocated for it.
  if (size > kMaxMetadataRecord) return fail("extended header too large");
  std::string data(static_cast<std::size_t>(size), '\0');
  auto n = read_full(source_, std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
  SUPPORT_RETURN_IF_ERROR(n);
  if (*n != data.size()) return fail("unexpected end of archive");
  remaining_ = 0;
  return data;
}

Expected<std::optional<TarEntry>> TarReader::next() {
  if (ended_) return std::optional<TarEntry>();
  // These live across rounds of the loop, so several metadata records can pile up for one entry.
  // They start empty on each call and so never leak into a later entry.
  std::optional<std::string> long_path, long_link, pax_path, pax_link;
  std::optional<std::uint64_t> pax_size;
  for (;;) {
    auto skipped = skip_rest();
    SUPPORT_RETURN_IF_ERROR(skipped);
    std::array<std::uint8_t, kBlock> header;
    auto n = read_full(source_, header);
    SUPPORT_RETURN_IF_ERROR(n);
    if (*n != kBlock) return fail("unexpected end of archive");
    // A single zero block ends the archive, and ended_ makes later calls return empty without
    // reading. A stream that stops without such a block is an error above.
    if (std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; })) {
      ended_ = true;
      return std::optional<TarEntry>();
    }
    if (!checksum_matches(header)) return fail("tar header checksum mismatch");
    auto size = numeric(header, 124, 12);
    if (!size) return fail("invalid tar size field");
    const char type = static_cast<char>(header[156]);
    // Metadata records apply to the entry after them; their own data is read here.
    if (type == 'x' || type == 'L' || type == 'K') {
      auto data = read_record(*size);
      SUPPORT_RETURN_IF_ERROR(data);
      // Bytes to the next block boundary: size 1000 leaves 488 in its last block, so 24 follow.
      // The outer modulus makes an exact multiple give 0 instead of 512.
      padding_ = (kBlock - *size % kBlock) % kBlock;
      if (type == 'x') {
        auto ok = apply_pax(*data, pax_path, pax_link, pax_size);
        SUPPORT_RETURN_IF_ERROR(ok);
      } else {
        std::string name = std::move(*data);
        // The stored name may carry a terminating NUL, so it is cut at the first one.
        name.erase(std::find(name.begin(), name.end(), '\0'), name.end());
        (type == 'L' ? long_path : long_link) = std::move(name);
      }
      continue;
    }

    TarEntry entry;
    entry.type = type;
    // A PAX size replaces the header's, and the data length and padding below must follow the
    // replaced value.
    entry.size = pax_size.value_or(*size);
    entry.mode_field = std::string(field(header, 100, 8));
    // Only the POSIX magic, "ustar" with a NUL after it, marks bytes 345 to 499 as a path prefix;
    // the older GNU format puts other data there. Prefix "usr/lib" and name "a.so" give
    // "usr/lib/a.so".
    const bool posix = field(header, 257, 6) == "ustar" && header[262] == 0;
    std::string name(field(header, 0, 100));
    if (posix && !field(header, 345, 155).empty()) {
      name = std::string(field(header, 345, 155)) + "/" + name;
    }
    // A PAX path wins over a GNU long name, which wins over the header's own fields.
    entry.path = pax_path ? *pax_path : long_path ? *long_path : name;
    entry.link = pax_link    ? *pax_link
                 : long_link ? *long_link
                             : std::string(field(header, 157, 100));
    remaining_ = entry.size;
    padding_ = (kBlock - entry.size % kBlock) % kBlock;
    return std::optional<TarEntry>(std::move(entry));
  }
}

}  // namespace orbivel_adapter_manager::archive
