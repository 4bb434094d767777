/*
 * Keeps prepared runtimes in a shared cache, one directory per key, where the key is a hash over
 * the preparation recipe and the artifact digest. A package refers to its entry through a small
 * record holding that key, and the entry carries a record with the same key beside its payload.
 * prepare builds a missing or damaged entry in staging and moves it into place before writing the
 * package record; reference_cached writes that record alone. root follows the record back and
 * checks the entry again before giving out its path.
 */
#include "orbivel_adapter_manager/payload/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "../archive/fs_util.hpp"
#include "orbivel_adapter_manager/archive/byte_source.hpp"
#include "orbivel_adapter_manager/catalog/rules.hpp"
#include "orbivel_adapter_manager/payload/staging.hpp"
#include "orbivel_adapter_manager/payload/unpack.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/hex.hpp"
#include "support/files/bounded_read.hpp"
#include "support/files/directory.hpp"

namespace orbivel_adapter_manager::payload {
namespace json = support::json;
namespace {

constexpr std::uint64_t kMaxArtifactBytes = 1'073'741'824;
// Written beside an entry's payload once that has been validated; completed and root compare its
// key with the one they expect.
constexpr std::string_view kPrepared = ".prepared.json";
constexpr std::string_view kReference = ".runtime.json";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Expected<std::string> read_reference(const std::filesystem::path& file) {
  auto text =
      support::files::read_bounded(file, kMaxReferenceBytes, support::files::ModeRepair::leave);
  if (!text) return fail(text.error().message);
  auto record = json::read_text<Reference>(*text);
  if (!record) return fail(record.error().message());
  return std::move(record->key);
}

Expected<void> write_reference(const std::filesystem::path& file, std::string_view key,
                               bool replace) {
  return fs_util::write_new_file(file, json::write_text(Reference{std::string(key)}), replace);
}

Expected<std::string> file_digest(const std::filesystem::path& artifact) {
  struct stat info;
  auto fd = fs_util::open_regular(artifact, info);
  // The reported size rejects an oversized file before reading, and the count in the loop covers a
  // file that grows meanwhile. 1073741824 bytes are still accepted, one more is not.
  if (!fd || static_cast<std::uint64_t>(info.st_size) > kMaxArtifactBytes) {
    return fail("invalid runtime artifact");
  }
  archive::FdSource reader(fd->get());
  support::crypto::Sha256Stream hasher;
  std::array<std::uint8_t, 65536> buffer;
  std::uint64_t total = 0;
  while (total <= kMaxArtifactBytes) {
    auto n = reader.read(buffer);
    SUPPORT_RETURN_IF_ERROR(n);
    if (*n == 0) break;
    hasher.update(support::encoding::ByteView(buffer.data(), *n));
    total += *n;
  }
  if (total > kMaxArtifactBytes) return fail("invalid runtime artifact");
  auto digest = hasher.finish();
  if (!digest) return fail(digest.error().message);
  return support::encoding::hex_encode(*digest);
}

Expected<void> must_be_directory(const std::filesystem::path& dir) {
  auto status = fs_util::own_status(dir);
  SUPPORT_RETURN_IF_ERROR(status);
  if (!S_ISDIR(status->st_mode)) return fail("runtime cache must be a directory");
  return {};
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Moves `prepared` into place at `target`, setting a damaged entry aside first and restoring it
// when the move fails.
Expected<void> activate(const std::filesystem::path& prepared, const std::filesystem::path& target,
                        const std::filesystem::path& runtimes_dir,
                        const std::filesystem::path& staging_dir) {
  auto aside = StagingDirectory::create(staging_dir);
  SUPPORT_RETURN_IF_ERROR(aside);
  const std::filesystem::path previous = aside->path() / "previous";
  // Whatever is at the target, a dangling link included, is set aside.
  struct stat info;
  if (::lstat(target.c_str(), &info) == 0) {
    if (::rename(target.c_str(), previous.c_str()) != 0) {
      return fail("stage damaged runtime", fs_util::system_error("rename", target, errno));
    }
  }
  if (::rename(prepared.c_str(), target.c_str()) != 0) {
    Error failure = fs_util::system_error("rename", prepared, errno);
    // previous exists just when an entry was set aside, so a first-time move has nothing to
    // restore.
    if (::lstat(previous.c_str(), &info) == 0 && ::rename(previous.c_str(), target.c_str()) != 0) {
      return fail("restore damaged runtime", fs_util::system_error("rename", previous, errno));
    }
    return fail("activate prepared runtime", std::move(failure));
  }
  auto synced = support::files::sync_directory(runtimes_dir);
  if (!synced) return fail(synced.error().message);
  return {};
}

}  // namespace

const json::RecordSpec<Reference>& json_record(const Reference*) {
  static const json::RecordSpec<Reference> spec{
      "Reference", {json::required<&Reference::key>("key")}, json::UnknownFields::refuse};
  return spec;
}

// Hashes a JSON array whose positions carry the meaning, so reordering or adding an element
// changes the keys and existing entries are no longer found. Package id and version are not part
// of it, which lets packages with equal recipes and digests share one entry.
Expected<std::string> cache_key(const catalog::Package& package, std::string_view artifact_digest) {
  if (!package.runtime.preparation) return fail("runtime preparation missing");
  const catalog::RuntimePreparation& prep = *package.runtime.preparation;
  json::Array recipe;
  recipe.emplace_back(prep.schema_version);
  recipe.emplace_back(package.platform);
  recipe.emplace_back(catalog::format_text(prep.format));
  // A missing prefix is stored as null so that the later elements keep their positions.
  recipe.push_back(prep.strip_prefix ? json::Value(*prep.strip_prefix) : json::Value());
  recipe.push_back(json::to_value(prep.executable_files));
  recipe.emplace_back(package.runtime.executable);
  recipe.push_back(json::to_value(package.runtime.required_files));
  // The digest may come from the catalog or from hashing the artifact; lower case makes AB12 and
  // ab12 give one key.
  recipe.emplace_back(ascii_lower(artifact_digest));
  auto digest = support::crypto::sha256(json::to_text(json::Value(std::move(recipe))));
  if (!digest) return fail(digest.error().message);
  return support::encoding::hex_encode(*digest);
}

// Checks the type and location of the listed runtime files and, except for Windows packages, their
// execute bits. It does not compare contents.
Expected<void> validate(const catalog::Package& package, const std::filesystem::path& payload) {
  if (!package.runtime.preparation) return {};
  const auto& runtime = package.runtime;
  const auto& prep = *runtime.preparation;
  std::vector<std::string_view> resources{runtime.executable};
  for (const auto& f : runtime.required_files) resources.push_back(f);
  for (const auto& f : prep.executable_files) resources.push_back(f);

  std::error_code ec;
  const std::filesystem::path canonical_root = std::filesystem::canonical(payload, ec);
  if (ec) return support::unexpected(fs_util::system_error("resolve", payload, ec.value()));
  for (std::string_view resource : resources) {
    const std::filesystem::path path = payload / std::string(resource);
    auto status = fs_util::own_status(path);
    if (!status) return fail("required runtime file missing", std::move(status).error());
    if (!S_ISREG(status->st_mode)) return fail("runtime resource must be a regular file");
    const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return support::unexpected(fs_util::system_error("resolve", path, ec.value()));
    // Compares whole path components. With root /s/payload, a bin directory linked to /opt makes
    // bin/tool resolve to /opt/tool, which differs at the first name and leaves root_end short of
    // the end. A plain string prefix test would let /s/payload-old through.
    auto [root_end, path_it] = std::mismatch(canonical_root.begin(), canonical_root.end(),
                                             canonical.begin(), canonical.end());
    if (root_end != canonical_root.end()) return fail("runtime resource escaped cache");
  }
  if (package.platform.starts_with("windows-")) return {};
  std::vector<std::string_view> executables{runtime.executable};
  for (const auto& f : prep.executable_files) executables.push_back(f);
  for (std::string_view executable : executables) {
    const std::filesystem::path path = payload / std::string(executable);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
      return support::unexpected(fs_util::system_error("stat", path, errno));
    }
    // Any one of the owner, group or other execute bits is enough.
    if ((info.st_mode & 0111) == 0) return fail("runtime resource is not executable");
  }
  return {};
}

// Passes when the entry is a directory, its payload validates and its record holds the expected
// key. prepare and cached_download treat any failure alike, as an entry not ready for use.
Expected<void> completed(const catalog::Package& package, const std::filesystem::path& runtime_dir,
                         std::string_view expected_key) {
  auto directory = must_be_directory(runtime_dir);
  SUPPORT_RETURN_IF_ERROR(directory);
  auto valid = validate(package, runtime_dir / "payload");
  SUPPORT_RETURN_IF_ERROR(valid);
  auto key = read_reference(runtime_dir / kPrepared);
  SUPPORT_RETURN_IF_ERROR(key);
  if (*key != expected_key) return fail("runtime cache identity mismatch");
  return {};
}

// Makes sure the cache holds the runtime built from artifact, then points the package at it. A
// complete entry is reused without unpacking. in_use lists keys whose entries must not be
// replaced.
Expected<void> prepare(const catalog::Package& package, const std::filesystem::path& package_dir,
                       const std::filesystem::path& artifact,
                       const std::filesystem::path& runtimes_dir,
                       const std::filesystem::path& staging_dir,
                       const std::set<std::string>& in_use) {
  if (!package.runtime.preparation) return fail("runtime preparation missing");
  const auto& prep = *package.runtime.preparation;
  auto digest =
      prep.format == catalog::RuntimeFormat::files ? tree_digest(artifact) : file_digest(artifact);
  SUPPORT_RETURN_IF_ERROR(digest);
  auto key = cache_key(package, *digest);
  SUPPORT_RETURN_IF_ERROR(key);
  const std::filesystem::path target = runtimes_dir / *key;

  if (!completed(package, target, *key)) {
    // A listed key stops the rebuild, because activate would move the existing directory away from
    // under its users.
    if (in_use.contains(*key)) {
      return fail("damaged runtime is in use; stop its sessions before reinstalling");
    }
    auto work = StagingDirectory::create(staging_dir);
    SUPPORT_RETURN_IF_ERROR(work);
    const std::filesystem::path payload = work->path() / "payload";
    if (::mkdir(payload.c_str(), 0777) != 0) {
      return support::unexpected(fs_util::system_error("create", payload, errno));
    }
    const bool archive =
        prep.format == catalog::RuntimeFormat::zip || prep.format == catalog::RuntimeFormat::tar_gz;
    // The prefix is passed on just for the two archive formats; other formats get none even if the
    // recipe sets one.
    Sink sink(payload, archive ? prep.strip_prefix : std::nullopt);
    auto unpacked = unpack(prep.format, artifact, package.runtime.executable, sink);
    SUPPORT_RETURN_IF_ERROR(unpacked);

    std::vector<std::string_view> executables{package.runtime.executable};
    for (const auto& f : prep.executable_files) executables.push_back(f);
    for (std::string_view executable : executables) {
      const std::filesystem::path path = payload / std::string(executable);
      struct stat info;
      // lstat rejects a symbolic link here, which matters because chmod would follow it and change
      // the file it points to.
      if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return fail("runtime executable missing");
      }
      if (::chmod(path.c_str(), 0700) != 0) {
        return support::unexpected(fs_util::system_error("chmod", path, errno));
      }
    }
    // Validation runs after the modes are set, since it tests the execute bits, and before the
    // record is written that marks the entry as prepared.
    auto valid = validate(package, payload);
    SUPPORT_RETURN_IF_ERROR(valid);
    auto identity = write_reference(work->path() / kPrepared, *key, true);
    SUPPORT_RETURN_IF_ERROR(identity);
    auto activated = activate(work->path(), target, runtimes_dir, staging_dir);
    // On success the staging directory itself has become the cache entry, so work must let go of a
    // path that has moved. activate can also fail after the rename, while syncing, so the path is
    // tested too.
    if (activated || !exists_following_links(work->path())) work->release();
    SUPPORT_RETURN_IF_ERROR(activated);
  }
  // Written after the entry is complete, so the package does not refer to a runtime that failed to
  // build.
  return write_reference(package_dir / kReference, *key, false);
}

// Gives the directory that runtime paths are relative to: the package itself when nothing was
// prepared, else the payload of its cache entry. The entry is checked on each call, so a file that
// has gone missing since installation shows up as an error.
Expected<std::filesystem::path> root(const catalog::Package& package,
                                     const std::filesystem::path& package_dir,
                                     const std::filesystem::path& runtimes_dir) {
  if (!package.runtime.preparation) return package_dir;
  auto key = reference(package_dir);
  SUPPORT_RETURN_IF_ERROR(key);
  const std::filesystem::path dir = runtimes_dir / *key;
  auto directory = must_be_directory(dir);
  SUPPORT_RETURN_IF_ERROR(directory);
  auto prepared = read_reference(dir / kPrepared);
  SUPPORT_RETURN_IF_ERROR(prepared);
  if (*prepared != *key) return fail("runtime cache identity mismatch");
  auto valid = validate(package, dir / "payload");
  SUPPORT_RETURN_IF_ERROR(valid);
  return dir / "payload";
}

Expected<std::string> reference(const std::filesystem::path& package_dir) {
  auto key = read_reference(package_dir / kReference);
  SUPPORT_RETURN_IF_ERROR(key);
  // The key becomes a directory name under the cache, so its form is checked before use: 64 hex
  // digits, the length of a SHA-256 digest.
  if (!catalog::is_hex_of_length(*key, 64)) return fail("invalid runtime cache reference");
  return key;
}

// Tells a package without a reference from one with a broken reference: the first gives an empty
// optional, the second an error.
Expected<std::optional<std::string>> referenced_key(const std::filesystem::path& package_dir) {
  struct stat info;
  if (::lstat((package_dir / kReference).c_str(), &info) != 0) {
    return std::optional<std::string>();
  }
  auto key = reference(package_dir);
  SUPPORT_RETURN_IF_ERROR(key);
  return std::optional<std::string>(std::move(*key));
}

bool cached_download(const catalog::Package& package, const std::filesystem::path& runtimes_dir) {
  if (!package.runtime.preparation) return false;
  const catalog::RuntimeDownload* download = package.runtime.preparation->source.download();
  if (!download) return false;
  // The declared digest is used because no artifact has been fetched yet. For a single-file
  // artifact that matches its declaration, prepare arrives at the same key by hashing the file.
  auto key = cache_key(package, download->verification.sha256);
  return key && completed(package, runtimes_dir / *key, *key).has_value();
}

// Does not look at the cache entry itself; cached_download must have returned true first, as
// install_from_readers ensures.
Expected<void> reference_cached(const catalog::Package& package,
                                const std::filesystem::path& package_dir) {
  auto download = package.runtime.external_download();
  if (!download) return fail("external runtime missing");
  auto key = cache_key(package, download->verification.sha256);
  SUPPORT_RETURN_IF_ERROR(key);
  return write_reference(package_dir / kReference, *key, false);
}

}  // namespace orbivel_adapter_manager::payload
