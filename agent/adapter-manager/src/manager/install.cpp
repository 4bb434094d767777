// Installation: download, verify, unpack, place or prepare the runtime, write the receipt,
// publish by one rename, and make the version current.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include "../archive/fs_util.hpp"
#include "orbivel_adapter_manager/archive/extract.hpp"
#include "orbivel_adapter_manager/archive/validate_files.hpp"
#include "orbivel_adapter_manager/manager/manager.hpp"
#include "orbivel_adapter_manager/payload/cache.hpp"
#include "orbivel_adapter_manager/payload/staging.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/hex.hpp"

namespace orbivel_adapter_manager::manager {
namespace {

constexpr std::size_t kChunk = 65'536;

struct TransferTexts {
  Progress::Phase phase;
  const char* interrupted;
  const char* exceeds;
  const char* incomplete;
  bool keep_cause = false;
};

// Streams exactly `expected` bytes into `fd`, reporting each chunk, and returns their digest.
Expected<support::encoding::Sha256Digest> transfer(archive::ByteSource& source, int fd,
                                                   const std::filesystem::path& path,
                                                   std::uint64_t expected,
                                                   const TransferTexts& texts,
                                                   const Manager::ProgressCallback& progress) {
  progress(Progress{.phase = texts.phase, .downloaded = 0, .total = expected});
  support::crypto::Sha256Stream hasher;
  std::array<std::uint8_t, kChunk> buffer;
  std::uint64_t total = 0;
  for (;;) {
    auto n = source.read(buffer);
    if (!n) {
      if (texts.keep_cause) return fail(texts.interrupted, std::move(n).error());
      return fail(texts.interrupted);
    }
    // A read of zero bytes means the end of the stream, so the loop goes on past a full count
    // until the source confirms it. With 100000 expected, reads of 65536 and 34464 reach the total
    // and a third read must return 0.
    if (*n == 0) break;
    // Rules out wraparound in the sum on the next check; a wrapped total would look small and pass
    // the limit.
    if (*n > std::numeric_limits<std::uint64_t>::max() - total)
      return fail("download size overflow");
    // Checked before the write, so surplus bytes reach neither the file nor the hash. At 100000 of
    // 100000, one more byte gives 100001 and fails.
    if (total + *n > expected) return fail(texts.exceeds);
    auto written = fs_util::write_all(fd, buffer.data(), *n, path);
    SUPPORT_RETURN_IF_ERROR(written);
    hasher.update(support::encoding::ByteView(buffer.data(), *n));
    total += *n;
    progress(Progress{.phase = texts.phase, .downloaded = total, .total = expected});
  }
  if (total != expected) return fail(texts.incomplete);
  auto digest = hasher.finish();
  if (!digest) return fail(digest.error().message);
  return *digest;
}

// An unnamed file inside `dir` where the system offers one, else a named one removed at once.
Expected<support::files::UniqueFd> anonymous_file(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return support::files::UniqueFd(fd);
  const std::filesystem::path path = dir / "download";
  // O_EXCL makes this fail if the name already exists, so the descriptor refers to a file created
  // here. Once the name is unlinked, the data stays reachable through the descriptor until that is
  // closed.
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return support::unexpected(fs_util::system_error("create", path, errno));
  ::unlink(path.c_str());
  return support::files::UniqueFd(fd);
}

// lstat looks at the entry itself, so a dangling symbolic link counts as present.
bool present(const std::filesystem::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

// Makes a version current without checking its files, so it must already be in place.
// install_from_readers calls this after read_package accepts the version or after the publishing
// rename.
Expected<void> Manager::activate(const catalog::Package& package,
                                 const ProgressCallback& progress) {
  progress(Progress{.phase = Progress::Phase::activating});
  // The edit is made on a copy, so this function leaves state_.current alone if the save fails.
  // The ready report waits for the save to succeed.
  auto next = state_.current;
  next[package.id] = package.version;
  auto saved = save_current(std::move(next));
  SUPPORT_RETURN_IF_ERROR(saved);
  progress(Progress{.phase = Progress::Phase::ready, .id = package.id, .version = package.version});
  return {};
}

Expected<void> Manager::install(const std::string& id, DownloadClient& client,
                                const ProgressCallback& progress) {
  auto found = catalog_.find(id, host_);
  SUPPORT_RETURN_IF_ERROR(found);
  const catalog::Package package = **found;
  if (present(packages_dir() / package.id / package.version) &&
      read_package(package.id, package.version)) {
    // With an intact version in place, install_from_readers is expected to return through
    // activation without reading. If the version were damaged in between, this empty source ends a
    // transfer short instead of supplying data.
    struct NoBytes : archive::ByteSource {
      Expected<std::size_t> read(std::span<std::uint8_t>) override { return 0; }
    } nothing;
    return install_from_readers(id, nothing, std::nullopt, progress);
  }
  auto package_stream = download_response(client, package.url, package.archive_bytes);
  SUPPORT_RETURN_IF_ERROR(package_stream);
  std::optional<RuntimeOpener> runtime_stream;
  const auto download = package.runtime.external_download();
  if (download && !payload::cached_download(package, runtimes_dir())) {
    // The request is deferred until the opener is called, after the package archive has been
    // verified and unpacked. client is held by reference, so the opener must not outlive it.
    runtime_stream = [&client, download]() -> Expected<std::unique_ptr<archive::ByteSource>> {
      auto response = download_response(client, download->url, download->bytes);
      SUPPORT_RETURN_IF_ERROR(response);
      return std::move(response->body);
    };
  }
  return install_from_readers(id, *package_stream->body, std::move(runtime_stream), progress);
}

// Carries one package from byte streams to a current version. The new tree is built in a staging
// directory and moved into the provider directory by rename, so a failure before the renames
// leaves an existing version directory untouched.
Expected<void> Manager::install_from_readers(const std::string& id,
                                             archive::ByteSource& package_stream,
                                             std::optional<RuntimeOpener> runtime_stream,
                                             const ProgressCallback& progress) {
  auto found = catalog_.find(id, host_);
  SUPPORT_RETURN_IF_ERROR(found);
  const catalog::Package package = **found;
  const std::filesystem::path provider_dir = packages_dir() / package.id;
  auto made = fs_util::create_directories(provider_dir);
  SUPPORT_RETURN_IF_ERROR(made);
  auto provider_status = fs_util::own_status(provider_dir);
  SUPPORT_RETURN_IF_ERROR(provider_status);
  if (!S_ISDIR(provider_status->st_mode)) return fail("provider store is not a directory");

  const std::filesystem::path version_dir = provider_dir / package.version;
  const bool replacing = present(version_dir);
  if (replacing) {
    // A version that read_package accepts is kept and just made current, provided its receipt
    // matches the catalog entry. One it rejects counts as damaged and goes on to be replaced, if
    // it is a directory and has no lease.
    if (auto installed = read_package(package.id, package.version)) {
      if (catalog::package_value(*installed) != catalog::package_value(package)) {
        return fail("an immutable installed version differs from the catalog");
      }
      return activate(package, progress);
    }
    auto status = fs_util::own_status(version_dir);
    SUPPORT_RETURN_IF_ERROR(status);
    if (!S_ISDIR(status->st_mode)) return fail("installed package must be a directory");
    if (leases_->in_use(package.id, package.version)) return fail("adapter version is in use");
  }

  const auto download = package.runtime.external_download();
  const bool cached = payload::cached_download(package, runtimes_dir());
  if (cached && download) {
    // Nothing is downloaded, but a declared signature must still hold for the declared digest.
    auto declared = support::encoding::hex_decode(download->verification.sha256);
    if (!declared) return fail(declared.error().message);
    support::encoding::Sha256Digest digest{};
    // The copy below writes into a fixed-size array, so the length has to match first: 64 hex
    // digits decode to the 32 bytes of a SHA-256 digest.
    if (declared->size() != digest.size()) return fail("package checksum mismatch");
    std::copy(declared->begin(), declared->end(), digest.begin());
    auto verified = verify_digest(download->verification, digest);
    SUPPORT_RETURN_IF_ERROR(verified);
  }
  // The opener must be present exactly when a download is declared and not cached. A cached
  // runtime with an opener fails just like an uncached one without it, before any staging begins.
  if (runtime_stream.has_value() != (download && !cached)) {
    return fail("official runtime stream required exactly when declared");
  }

  auto work = payload::StagingDirectory::create(staging_dir());
  SUPPORT_RETURN_IF_ERROR(work);
  auto archive_file = anonymous_file(work->path());
  SUPPORT_RETURN_IF_ERROR(archive_file);
  auto digest = transfer(
      package_stream, archive_file->get(), work->path() / "download", package.archive_bytes,
      {Progress::Phase::downloading, "package download interrupted; retry installation",
       "download exceeds catalog size", "incomplete package download"},
      progress);
  SUPPORT_RETURN_IF_ERROR(digest);
  progress(Progress{.phase = Progress::Phase::verifying});
  // Extraction comes after this check, so an archive whose digest does not match the catalog is
  // not unpacked.
  auto verified = verify_digest(package.verification, *digest);
  SUPPORT_RETURN_IF_ERROR(verified);

  progress(Progress{.phase = Progress::Phase::extracting});
  // transfer leaves the file offset at the end, so without the rewind a read from this descriptor
  // would find no archive data.
  if (::lseek(archive_file->get(), 0, SEEK_SET) != 0) {
    return support::unexpected(fs_util::system_error("rewind", work->path(), errno));
  }
  const std::filesystem::path payload = work->path() / "payload";
  if (::mkdir(payload.c_str(), 0777) != 0) {
    return support::unexpected(fs_util::system_error("create", payload, errno));
  }
  auto extracted = archive::extract(archive_file->get(), payload);
  SUPPORT_RETURN_IF_ERROR(extracted);

  // This form puts one downloaded executable straight into the package tree; the preparation
  // branch further down goes through the shared runtime cache.
  if (package.runtime.download) {
    const std::filesystem::path target = payload / package.runtime.executable;
    if (!target.has_parent_path()) return fail("missing runtime parent");
    auto parents = fs_util::create_directories(target.parent_path());
    SUPPORT_RETURN_IF_ERROR(parents);
    // The target is created before the opener runs, so an archive that already holds a file at
    // this path is refused without requesting the runtime.
    auto file = fs_util::create_new_file(target);
    if (!file)
      return fail("official runtime path must not be included in archive", std::move(file).error());
    if (!runtime_stream) return fail("missing official runtime stream");
    auto body = (*runtime_stream)();
    if (!body) return fail("official runtime download interrupted; retry installation");
    auto runtime_digest = transfer(**body, file->get(), target, package.runtime.download->bytes,
                                   {Progress::Phase::downloading_runtime,
                                    "official runtime download interrupted; retry installation",
                                    "runtime exceeds catalog size", "incomplete runtime download"},
                                   progress);
    SUPPORT_RETURN_IF_ERROR(runtime_digest);
    progress(Progress{.phase = Progress::Phase::verifying});
    auto ok = verify_digest(package.runtime.download->verification, *runtime_digest);
    SUPPORT_RETURN_IF_ERROR(ok);
    auto synced = fs_util::sync_and_chmod(file->get(), 0700, target);
    SUPPORT_RETURN_IF_ERROR(synced);
  }

  if (const auto& prep = package.runtime.preparation) {
    // The cache is checked again rather than reusing the earlier answer. A hit needs just a
    // reference from the package to the shared entry; a miss needs an artifact, either downloaded
    // or bundled in the archive.
    if (payload::cached_download(package, runtimes_dir())) {
      auto referenced = payload::reference_cached(package, payload);
      SUPPORT_RETURN_IF_ERROR(referenced);
    } else {
      std::filesystem::path artifact;
      if (const catalog::RuntimeDownload* source = prep->source.download()) {
        artifact = work->path() / "runtime-artifact";
        int fd =
            ::open(artifact.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return support::unexpected(fs_util::system_error("create", artifact, errno));
        support::files::UniqueFd artifact_file(fd);
        // Reached without an opener if the cache entry was intact at the first check but not at
        // this one; the installation then stops instead of dereferencing an empty optional.
        if (!runtime_stream) return fail("runtime stream missing");
        auto body = (*runtime_stream)();
        if (!body)
          return fail("runtime download interrupted; retry installation", std::move(body).error());
        auto runtime_digest =
            transfer(**body, fd, artifact, source->bytes,
                     {Progress::Phase::downloading_runtime,
                      "runtime download interrupted; retry installation",
                      "runtime exceeds catalog size", "incomplete runtime download", true},
                     progress);
        SUPPORT_RETURN_IF_ERROR(runtime_digest);
        progress(Progress{.phase = Progress::Phase::verifying});
        auto ok = verify_digest(source->verification, *runtime_digest);
        SUPPORT_RETURN_IF_ERROR(ok);
        if (::fsync(fd) != 0)
          return support::unexpected(fs_util::system_error("sync", artifact, errno));
      } else {
        // A bundled artifact was unpacked with the archive, so the digest check on the whole
        // archive already covered it.
        artifact = payload / prep->source.bundled()->path;
      }
      progress(Progress{.phase = Progress::Phase::extracting});
      auto keep = protected_runtime_keys();
      SUPPORT_RETURN_IF_ERROR(keep);
      auto prepared =
          payload::prepare(package, payload, artifact, runtimes_dir(), staging_dir(), *keep);
      SUPPORT_RETURN_IF_ERROR(prepared);
    }
  }

  // The tree is checked with its runtime files or reference in place, and the receipt is added
  // afterwards. read_package needs that receipt, so a tree without one does not count as
  // installed.
  auto files = archive::validate_files(package, payload);
  SUPPORT_RETURN_IF_ERROR(files);
  auto receipt =
      fs_util::write_new_file(payload / ".package.json", catalog::receipt_text(package), true);
  SUPPORT_RETURN_IF_ERROR(receipt);

  const std::filesystem::path previous = work->path() / "previous";
  // rename cannot replace a directory that has contents, so the old version must give up the name
  // first. Between the two renames the version path does not exist.
  if (replacing && ::rename(version_dir.c_str(), previous.c_str()) != 0) {
    return fail("stage previous installation", fs_util::system_error("rename", version_dir, errno));
  }
  if (::rename(payload.c_str(), version_dir.c_str()) != 0) {
    Error failure = fs_util::system_error("rename", payload, errno);
    // The old version was kept in staging so that it can go back under its name. If that fails
    // too, its error is reported in place of the publishing error, since neither version is then
    // at the path.
    if (replacing && ::rename(previous.c_str(), version_dir.c_str()) != 0) {
      return fail("restore previous installation",
                  fs_util::system_error("rename", previous, errno));
    }
    return fail("publish installed adapter", std::move(failure));
  }
  // Syncing the parent makes the rename durable before the saved selection names this version. In
  // the other order, a crash could leave a selection pointing at a missing directory.
  auto synced = sync_directory(provider_dir);
  SUPPORT_RETURN_IF_ERROR(synced);
  return activate(package, progress);
}

}  // namespace orbivel_adapter_manager::manager
