/*
 * Recognises an image format from the first bytes of a file, without decoding or validating the
 * rest. Fixed signatures are compared one after another, and the first match decides. Input that
 * is too short for a signature simply does not match it, so an empty head gives no format.
 */
#include "store/images/format.hpp"

#include <algorithm>
#include <string_view>

namespace orbivel_agent::store::images {
namespace {

bool starts_with(std::span<const std::uint8_t> head, std::string_view signature,
                 std::size_t offset = 0) {
  // This length test must come first, as std::equal reads as many bytes as the signature has.
  if (head.size() < offset + signature.size()) return false;
  // The cast matters where char is signed: there '\x89' is negative and would never equal the byte
  // 0x89.
  return std::equal(signature.begin(), signature.end(), head.begin() + offset,
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// "P1" to "P7" followed by white space, as every Netpbm variant begins.
bool is_pnm(std::span<const std::uint8_t> head) {
  if (head.size() < 3 || head[0] != 'P' || head[1] < '1' || head[1] > '7') return false;
  const std::uint8_t next = head[2];
  return next == ' ' || next == '\t' || next == '\n' || next == '\r';
}

}  // namespace

std::optional<Format> sniff(std::span<const std::uint8_t> head) {
  using namespace std::string_view_literals;
  if (starts_with(head, "\x89PNG\r\n\x1a\n"sv)) return Format::png;
  if (starts_with(head, "\xff\xd8\xff"sv)) return Format::jpeg;
  if (starts_with(head, "GIF87a"sv) || starts_with(head, "GIF89a"sv)) return Format::gif;
  // A RIFF file carries a four-byte size after "RIFF", so the type name starts at offset 8. Both
  // parts are needed, since other RIFF files such as WAV begin the same way.
  if (starts_with(head, "RIFF"sv) && starts_with(head, "WEBP"sv, 8)) return Format::webp;
  if (starts_with(head, "BM"sv)) return Format::bmp;
  // The sv suffix keeps the zero bytes in the signature; taken as a C string, "II*\0" would lose
  // its last byte.
  if (starts_with(head, "II*\0"sv) || starts_with(head, "MM\0*"sv)) return Format::tiff;
  if (starts_with(head, "\0\0\1\0"sv) || starts_with(head, "\0\0\2\0"sv)) return Format::ico;
  if (starts_with(head, "qoif"sv)) return Format::qoi;
  // The box type follows a four-byte box size. The brand after it is not examined, so every file
  // that starts with this box gets the same format.
  if (starts_with(head, "ftyp"sv, 4)) return Format::iso_media;
  if (is_pnm(head)) return Format::pnm;
  return std::nullopt;
}

}  // namespace orbivel_agent::store::images
