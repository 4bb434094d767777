/*
 * Unpacks a gzip-compressed tar archive into a destination directory. FdSource feeds GzipSource,
 * which feeds TarReader; the path, type and size of an entry are checked before anything is
 * written for it, then a directory is made or write_file copies the data out of the same
 * TarReader. It is a single forward pass, so an entry's data has to be read before next() moves
 * on. The first failure ends the run and leaves earlier entries on disk.
 */
#include "orbivel_adapter_manager/archive/extract.hpp"

#include <array>
#include <limits>
#include <set>
#include <string>

#include "fs_util.hpp"
#include "orbivel_adapter_manager/archive/byte_source.hpp"
#include "orbivel_adapter_manager/archive/tar_reader.hpp"
#include "orbivel_adapter_manager/catalog/rules.hpp"
#include "support/encoding/utf8.hpp"

namespace orbivel_adapter_manager::archive {
namespace {

// Changes ASCII letters only: "Bin/Tool" becomes "bin/tool", while the bytes of multi-byte UTF-8
// characters pass through as they are.
std::string ascii_folded(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Expected<void> write_file(TarReader& tar, const TarEntry& entry,
                          const std::filesystem::path& target) {
  if (!target.has_parent_path()) return fail("missing entry parent");
  auto parents = fs_util::create_directories(target.parent_path());
  SUPPORT_RETURN_IF_ERROR(parents);
  auto file = fs_util::create_new_file(target);
  if (!file) return fail("create package file", std::move(file).error());

  std::array<std::uint8_t, 65536> buffer;
  std::uint64_t copied = 0;
  for (;;) {
    auto n = tar.read(buffer);
    if (!n) return fail("extract package file", std::move(n).error());
    if (*n == 0) break;
    auto written = fs_util::write_all(file->get(), buffer.data(), *n, target);
    if (!written) return fail("extract package file", std::move(written).error());
    copied += *n;
  }
  // TarReader::read returns 0 both at the end of the entry and when the archive runs out, so the
  // byte count is what tells the two apart.
  if (copied != entry.size) return fail("extract package file", Error("unexpected end of archive"));
  auto mode = entry.mode();
  SUPPORT_RETURN_IF_ERROR(mode);
  // Of the archived mode only the presence of an execute bit survives: 0755 and 0711 both give
  // 0700, and 0644 gives 0600.
  return fs_util::sync_and_chmod(file->get(), (*mode & 0111) ? 0700 : 0600, target);
}

}  // namespace

Expected<void> extract(int archive_fd, const std::filesystem::path& destination,
                       const ExtractLimits& limits) {
  FdSource file(archive_fd);
  GzipSource gzip(file, std::numeric_limits<std::uint64_t>::max());
  TarReader tar(gzip);
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (bool first = true;; first = false) {
    auto next = tar.next();
    if (!next) {
      return fail(first ? "invalid package archive" : "invalid archive entry",
                  std::move(next).error());
    }
    if (!*next) return {};
    TarEntry& entry = **next;

    if (!support::encoding::is_valid_utf8(entry.path)) return fail("archive path must be UTF-8");
    std::string path = entry.path;
    // Trailing slashes are dropped so that a directory "a/" and a file "a" meet in the duplicate
    // check below.
    if (entry.is_directory()) {
      while (!path.empty() && path.back() == '/') path.pop_back();
    }
    auto safe = catalog::safe_relative(path);
    SUPPORT_RETURN_IF_ERROR(safe);
    if (path == ".package.json" || path == ".runtime.json") {
      return fail("archive contains reserved receipt path");
    }
    // Tested before the insert, so exactly max_entries entries are accepted and the next one
    // fails.
    if (seen.size() >= limits.max_entries) return fail("archive has too many entries");
    if (!seen.insert(ascii_folded(path)).second) {
      return fail("duplicate or case-colliding archive path");
    }
    if (!entry.is_regular() && !entry.is_directory()) {
      return fail("archive links and special files are unsupported");
    }
    // Comparing with the room left avoids a wrapped sum, which could come out small and pass the
    // limit below. The declared size is counted, so an oversized entry is refused before its data
    // is written.
    if (entry.size > std::numeric_limits<std::uint64_t>::max() - total) {
      return fail("archive size overflow");
    }
    total += entry.size;
    if (total > limits.max_expanded_bytes) return fail("expanded archive exceeds size limit");

    const std::filesystem::path target = destination / path;
    if (entry.is_directory()) {
      auto made = fs_util::create_directories(target);
      if (!made) return fail("create package directory", std::move(made).error());
      continue;
    }
    auto written = write_file(tar, entry, target);
    SUPPORT_RETURN_IF_ERROR(written);
  }
}

}  // namespace orbivel_adapter_manager::archive
