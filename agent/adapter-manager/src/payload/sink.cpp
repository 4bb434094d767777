/*
 * Writes runtime entries below a destination directory and holds them to shared limits. Both
 * directory() and file() go through path(), which checks the name, strips an optional leading
 * prefix and records the spelling of each path level, so its count and maps carry over from entry
 * to entry. file() also charges the declared size to a running total before it creates anything,
 * and fails unless the source holds exactly that many bytes.
 */
#include "orbivel_adapter_manager/payload/sink.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <limits>

#include "../archive/fs_util.hpp"
#include "orbivel_adapter_manager/payload/path.hpp"
#include "support/encoding/utf8.hpp"

namespace orbivel_adapter_manager::payload {
namespace {

locale_t utf8_locale() {
  // Made once and kept, so folding does not depend on the locale the program runs under. If
  // newlocale fails the value is null, and lower_case then leaves non-ASCII letters as they are.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string lower_case(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  const locale_t locale = utf8_locale();
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = support::encoding::next_scalar(utf8, i);
    if (!c) {
      out.push_back(utf8[i - 1]);
      continue;
    }
    char32_t lower = *c;
    if (lower < 0x80) {
      if (lower >= 'A' && lower <= 'Z') lower += 'a' - 'A';
    } else if (locale != static_cast<locale_t>(0)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(lower), locale));
    }
    support::encoding::append_utf8(lower, out);
  }
  return out;
}

Expected<std::optional<std::filesystem::path>> Sink::path(std::string_view name, bool directory) {
  if (++entry_count_ > max_entries_) return fail("too many runtime entries");
  auto safe = safe_runtime_path(name);
  SUPPORT_RETURN_IF_ERROR(safe);
  if (!seen_names_.emplace(name).second) return fail("duplicate runtime archive entry");

  std::string_view relative = name;
  if (strip_prefix_) {
    if (name == *strip_prefix_) {
      if (!directory) return fail("archive root must be a directory");
      return std::optional<std::filesystem::path>();
    }
    // With prefix "pkg", "pkg/bin/x" becomes "bin/x", while "pkgs/x" fails because the prefix is
    // followed by 's' and not a slash.
    if (!(name.size() > strip_prefix_->size() && name.starts_with(*strip_prefix_) &&
          name[strip_prefix_->size()] == '/')) {
      return fail("unexpected runtime archive root");
    }
    relative = name.substr(strip_prefix_->size() + 1);
  }

  for (std::size_t from = 0;;) {
    const std::size_t slash = relative.find('/', from);
    const std::string_view part = relative.substr(0, slash);
    const bool part_is_directory = slash != std::string_view::npos || directory;
    // Each pass takes a longer part of the path: "Bin/Tool" records "bin" as directory "Bin", then
    // "bin/tool" as file "Bin/Tool". A repeat passes only with the same spelling and as a
    // directory both times, so a later "bin/x" fails even where the file system tells case apart.
    auto [it, inserted] =
        folded_paths_.try_emplace(lower_case(part), std::string(part), part_is_directory);
    if (!inserted && !(it->second.first == part && it->second.second && part_is_directory)) {
      return fail("duplicate, conflicting or case-colliding runtime path");
    }
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return std::optional<std::filesystem::path>(destination_ / std::string(relative));
}

Expected<void> Sink::directory(std::string_view name) {
  auto target = path(name, true);
  SUPPORT_RETURN_IF_ERROR(target);
  if (!*target) return {};
  return fs_util::create_directories(**target);
}

Expected<void> Sink::file(std::string_view name, std::uint64_t size, bool executable,
                          archive::ByteSource& reader) {
  // Tested by subtraction, since the sum itself could wrap round and slip under the limit.
  if (size > std::numeric_limits<std::uint64_t>::max() - expanded_bytes_) {
    return fail("runtime size overflow");
  }
  expanded_bytes_ += size;
  if (expanded_bytes_ > kMaxRuntimeBytes) return fail("runtime exceeds expanded size limit");
  auto target = path(name, false);
  SUPPORT_RETURN_IF_ERROR(target);
  // A file name equal to the prefix was refused above, so a file always has a path.
  const std::filesystem::path& output = **target;
  auto parents = fs_util::create_directories(output.parent_path());
  SUPPORT_RETURN_IF_ERROR(parents);
  auto fd = fs_util::create_new_file(output);
  SUPPORT_RETURN_IF_ERROR(fd);

  std::array<std::uint8_t, 65536> buffer;
  std::uint64_t copied = 0;
  // One byte beyond the declared size is asked for, so a longer source is noticed.
  while (copied <= size) {
    // With size 10 the first request is for 11 bytes. A source of 10 then ends with copied at 10,
    // while an 11th byte brings copied to 11 and fails the check below.
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), size + 1 - copied);
    auto n = reader.read(std::span(buffer).first(static_cast<std::size_t>(want)));
    SUPPORT_RETURN_IF_ERROR(n);
    if (*n == 0) break;
    auto written = fs_util::write_all(fd->get(), buffer.data(), *n, output);
    SUPPORT_RETURN_IF_ERROR(written);
    copied += *n;
  }
  if (copied != size) return fail("runtime entry size mismatch");
  return fs_util::sync_and_chmod(fd->get(), executable ? 0700 : 0600, output);
}

}  // namespace orbivel_adapter_manager::payload
