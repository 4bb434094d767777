/*
 * Turns a runtime artifact into calls on a Sink, by a separate route for each format: a single
 * executable, a zip, a gzipped tar or a directory tree. The two archive routes take entries in
 * turn, refuse links and special files, and wrap the current entry's data in a ByteSource for
 * Sink::file to read. Path rules, duplicates and the total of file sizes are left to the sink. The
 * first error ends the work, and entries already written are not undone here.
 */
#include "orbivel_adapter_manager/payload/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <memory>

#include "../archive/fs_util.hpp"
#include "orbivel_adapter_manager/archive/byte_source.hpp"
#include "orbivel_adapter_manager/archive/tar_reader.hpp"
#include "support/encoding/utf8.hpp"

namespace orbivel_adapter_manager::payload {
namespace {

// One above the limit, so a stream that decodes to exactly kMaxRuntimeBytes stays below the cap.
// Tar headers and padding count here too, which the sink's total of file sizes leaves out.
constexpr std::uint64_t kMaxDecodedTar = kMaxRuntimeBytes + 1;

// Reads from whichever entry the tar reader stands at, so it must be used up before the next call
// to next().
class TarEntrySource : public archive::ByteSource {
 public:
  explicit TarEntrySource(archive::TarReader& tar) : tar_(tar) {}
  Expected<std::size_t> read(std::span<std::uint8_t> out) override { return tar_.read(out); }

 private:
  archive::TarReader& tar_;
};

class ZipEntrySource : public archive::ByteSource {
 public:
  explicit ZipEntrySource(zip_file_t* file) : file_(file) {}
  Expected<std::size_t> read(std::span<std::uint8_t> out) override {
    zip_int64_t n = zip_fread(file_, out.data(), out.size());
    if (n < 0) return fail(zip_error_strerror(zip_file_get_error(file_)));
    return static_cast<std::size_t>(n);
  }

 private:
  zip_file_t* file_;
};

// The path check refuses an empty last component, so "bin/" has to become "bin". A name made only
// of slashes becomes empty and is refused there.
std::string_view without_trailing_slashes(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name;
}

Expected<void> unpack_executable(const std::filesystem::path& artifact, std::string_view name,
                                 Sink& sink) {
  struct stat info;
  auto fd = fs_util::open_regular(artifact, info);
  SUPPORT_RETURN_IF_ERROR(fd);
  archive::FdSource reader(fd->get());
  // The execute flag is set whatever mode the artifact has on disk.
  return sink.file(name, static_cast<std::uint64_t>(info.st_size), true, reader);
}

Expected<void> unpack_tar_gz(const std::filesystem::path& artifact, Sink& sink) {
  struct stat info;
  auto fd = fs_util::open_regular(artifact, info);
  SUPPORT_RETURN_IF_ERROR(fd);
  archive::FdSource file(fd->get());
  archive::GzipSource gzip(file, kMaxDecodedTar);
  archive::TarReader tar(gzip);
  for (;;) {
    auto next = tar.next();
    SUPPORT_RETURN_IF_ERROR(next);
    if (!*next) break;
    const archive::TarEntry& entry = **next;
    if (!entry.is_regular() && !entry.is_directory()) {
      return fail("runtime links and special files are unsupported");
    }
    if (!support::encoding::is_valid_utf8(entry.path)) return fail("runtime path must be UTF-8");
    if (entry.is_directory()) {
      auto ok = sink.directory(without_trailing_slashes(entry.path));
      SUPPORT_RETURN_IF_ERROR(ok);
      continue;
    }
    auto mode = entry.mode();
    SUPPORT_RETURN_IF_ERROR(mode);
    TarEntrySource data(tar);
    auto ok = sink.file(entry.path, entry.size, (*mode & 0111) != 0, data);
    SUPPORT_RETURN_IF_ERROR(ok);
  }
  // Whatever follows the end marker still counts against the decoded limit.
  std::array<std::uint8_t, 65536> scratch;
  for (;;) {
    auto n = gzip.read(scratch);
    SUPPORT_RETURN_IF_ERROR(n);
    if (*n == 0) break;
  }
  if (gzip.limit_reached()) return fail("runtime archive exceeds expanded limit");
  return {};
}

struct ZipCloser {
  // The archive is only read, so it is closed by discarding, which writes nothing back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The Unix mode the entry's external attributes give, as a standard ZIP reader reports it.
std::uint32_t zip_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0 ||
      attributes == 0) {
    return 0;
  }
  // The Unix mode sits in the high 16 bits: 0x81ED0000 gives 0x81ED, which is octal 0100755, a
  // regular file with execute bits.
  if (system == ZIP_OPSYS_UNIX) return attributes >> 16;
  if (system == ZIP_OPSYS_DOS) {
    std::uint32_t mode = (attributes & 0x10) ? 040775 : 0100664;
    // The mask clears the type bits as well: 0100664 becomes 0444, which the caller accepts as
    // type 0.
    if (attributes & 0x01) mode &= 0555;
    return mode;
  }
  return 0;
}

Expected<void> unpack_zip(const std::filesystem::path& artifact, Sink& sink) {
  struct stat info;
  auto fd = fs_util::open_regular(artifact, info);
  SUPPORT_RETURN_IF_ERROR(fd);
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(fd->get(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(message);
  }
  // Without the release both owners would close it. On the failure return above, fd still holds
  // the descriptor and closes it.
  fd->release();  // the archive owns the descriptor now

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return fail("unreadable zip central directory");
  if (static_cast<std::uint64_t>(count) > kMaxRuntimeEntries)
    return fail("too many runtime entries");
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const std::uint32_t mode = zip_mode(archive.get(), i);
    const std::uint32_t type = mode & 0xF000;
    // Type 0 means no type is known and is let through. Whether an entry is a directory or a file
    // is then decided by its name, not by these bits.
    if (type != 0 && type != 0x8000 && type != 0x4000) {
      return fail("runtime links and special files are unsupported");
    }
    const char* raw = zip_get_name(archive.get(), i, ZIP_FL_ENC_STRICT);
    if (!raw) return fail(zip_strerror(archive.get()));
    std::string_view name(raw);
    // A final backslash also leads to the directory branch, but only slashes are stripped, so the
    // path check then refuses the name.
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
      auto ok = sink.directory(without_trailing_slashes(name));
      SUPPORT_RETURN_IF_ERROR(ok);
      continue;
    }
    zip_stat_t stat;
    if (zip_stat_index(archive.get(), i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
      return fail(zip_strerror(archive.get()));
    }
    // Closed at the end of each pass, and so before the archive it reads from.
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), i, 0));
    if (!file) return fail(zip_strerror(archive.get()));
    ZipEntrySource data(file.get());
    auto ok = sink.file(name, stat.size, (mode & 0111) != 0, data);
    SUPPORT_RETURN_IF_ERROR(ok);
  }
  return {};
}

}  // namespace

Expected<void> unpack(catalog::RuntimeFormat format, const std::filesystem::path& artifact,
                      std::string_view executable, Sink& sink) {
  switch (format) {
    case catalog::RuntimeFormat::executable:
      return unpack_executable(artifact, executable, sink);
    case catalog::RuntimeFormat::zip:
      return unpack_zip(artifact, sink);
    case catalog::RuntimeFormat::tar_gz:
      return unpack_tar_gz(artifact, sink);
    case catalog::RuntimeFormat::files:
      return copy_tree(artifact, sink);
  }
  // Reached when format holds a value that none of the cases names.
  return fail("unknown runtime format");
}

}  // namespace orbivel_adapter_manager::payload
