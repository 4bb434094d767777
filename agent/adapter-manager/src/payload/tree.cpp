/*
 * Reads a runtime kept as a plain directory tree, either to compute a digest over it or to copy it
 * into a Sink. Both jobs hand a visitor to walk_tree, which lists, sorts and checks the entries
 * and calls the visitor on a directory before anything inside it. The first error stops the whole
 * walk. The visitors open each file themselves and take its size and mode from that open, not from
 * the status the walk recorded.
 */
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <vector>

#include "../archive/fs_util.hpp"
#include "orbivel_adapter_manager/payload/path.hpp"
#include "orbivel_adapter_manager/payload/unpack.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/write.hpp"
#include "tree_walk.hpp"

namespace orbivel_adapter_manager::payload {
Expected<void> walk_tree(const std::filesystem::path& root, const std::filesystem::path& directory,
                         const TreeVisitor& visit) {
  struct stat info;
  // lstat reports a link itself and not its target, so a link to a directory fails the S_ISDIR
  // test.
  if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail("bundled runtime must be a directory");
  }
  // Names are gathered before any visit because the iterator gives them in no fixed order, and the
  // digest depends on the order of visits.
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return support::unexpected(fs_util::system_error("list", directory, ec.value()));
  std::sort(names.begin(), names.end());  // byte order: std::string compares as unsigned char
  for (const std::string& name : names) {
    const std::filesystem::path full = directory / name;
    // Relative to the root at every depth, so the digest does not depend on where the tree is
    // stored.
    const std::string relative = full.lexically_relative(root).generic_string();
    if (!support::encoding::is_valid_utf8(relative)) return fail("runtime path must be UTF-8");
    auto status = fs_util::own_status(full);
    SUPPORT_RETURN_IF_ERROR(status);
    const bool is_directory = S_ISDIR(status->st_mode);
    if (!is_directory && !S_ISREG(status->st_mode)) {
      return fail("bundled runtime links and special files are unsupported");
    }
    auto ok = visit(TreeEntry{full, relative, is_directory, *status});
    SUPPORT_RETURN_IF_ERROR(ok);
    if (is_directory) {
      auto inner = walk_tree(root, full, visit);
      SUPPORT_RETURN_IF_ERROR(inner);
    }
  }
  return {};
}

Expected<std::string> tree_digest(const std::filesystem::path& root) {
  support::crypto::Sha256Stream hasher;
  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  auto visit = [&](const TreeEntry& entry) -> Expected<void> {
    if (++entries > kMaxRuntimeEntries) return fail("too many runtime entries");
    auto safe = safe_runtime_path(entry.relative);
    SUPPORT_RETURN_IF_ERROR(safe);
    // The record is a JSON array such as ["bin/x",false]. Quoting and escaping the name keeps it
    // from running into the flag.
    std::string record = "[";
    support::json::write_string(entry.relative, record);
    record += entry.is_directory ? ",true]" : ",false]";
    hasher.update(record);
    if (entry.is_directory) return {};

    struct stat info;
    auto fd = fs_util::open_regular(entry.path, info);
    if (!fd) return fail("bundled runtime links and special files are unsupported");
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    if (size > std::numeric_limits<std::uint64_t>::max() - total) {
      return fail("runtime size overflow");
    }
    total += size;
    if (total > kMaxRuntimeBytes) return fail("runtime exceeds expanded size limit");
    std::array<std::uint8_t, 9> head{};
    // One byte tells whether any execute bit is set; the other permission bits do not count. The
    // size follows in eight bytes, lowest first: 258 gives 2, 1 and six zeros. With the size ahead
    // of the contents, the end of one file cannot be taken for the start of the next record.
    head[0] = (info.st_mode & 0111) ? 1 : 0;
    for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    hasher.update(head);

    archive::FdSource reader(fd->get());
    std::array<std::uint8_t, 65536> buffer;
    std::uint64_t read = 0;
    while (read <= size) {
      // Asking for one byte past the size shows a file that has grown; one that has shrunk ends
      // early. Both fail the comparison after the loop.
      const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), size + 1 - read);
      auto n = reader.read(std::span(buffer).first(static_cast<std::size_t>(want)));
      SUPPORT_RETURN_IF_ERROR(n);
      if (*n == 0) break;
      hasher.update(support::encoding::ByteView(buffer.data(), *n));
      read += *n;
    }
    if (read != size) return fail("runtime file size changed");
    return {};
  };
  auto walked = walk_tree(root, root, visit);
  SUPPORT_RETURN_IF_ERROR(walked);
  auto digest = hasher.finish();
  if (!digest) return fail(digest.error().message);
  return support::encoding::hex_encode(*digest);
}

// Names, entry count and total size are checked by the sink, not here. The descriptor has to stay
// open until sink.file returns, because the reader draws on it.
Expected<void> copy_tree(const std::filesystem::path& root, Sink& sink) {
  return walk_tree(root, root, [&](const TreeEntry& entry) -> Expected<void> {
    if (entry.is_directory) return sink.directory(entry.relative);
    struct stat info;
    auto fd = fs_util::open_regular(entry.path, info);
    if (!fd) return fail("bundled runtime links and special files are unsupported");
    archive::FdSource reader(fd->get());
    return sink.file(entry.relative, static_cast<std::uint64_t>(info.st_size),
                     (info.st_mode & 0111) != 0, reader);
  });
}

}  // namespace orbivel_adapter_manager::payload
