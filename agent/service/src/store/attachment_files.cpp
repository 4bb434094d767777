/*
 * Names attachment files and writes them in two stages. An identifier is checked before it becomes
 * part of a path under the attachment root. New content goes into a uniquely named .part file held
 * by a StagedFile, which is written, synced and then renamed to its final path by persist(). A
 * StagedFile destroyed before that removes its file, so an abandoned upload leaves nothing behind
 * unless the process dies first.
 */
#include "store/attachment_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "support/crypto/random.hpp"
#include "support/encoding/hex.hpp"
#include "support/files/unique_file.hpp"

namespace orbivel_agent::store::attachments {
namespace {

constexpr std::string_view kIdPrefix = "att_";
constexpr std::size_t kIdRandomBytes = 24;
constexpr std::size_t kStagedRandomChars = 6;
constexpr int kStagedNameAttempts = 64;

// The identifier check must come before the path is built: it admits only the prefix and hex
// digits, so no slash or dot can lead out of the attachment root.
StoreResult<std::filesystem::path> file_of(const SqliteStore& store, std::string_view id,
                                           std::string_view suffix) {
  if (!is_attachment_id(id)) return fail(kInvalidAttachmentId);
  std::string name(id);
  name += suffix;
  return store.attachment_root() / name;
}

}  // namespace

// Accepts exactly what new_attachment_id() produces: 4 prefix characters plus 24 random bytes as
// 48 lower-case hex digits, 52 characters in all.
bool is_attachment_id(std::string_view id) {
  return id.size() == kIdPrefix.size() + 2 * kIdRandomBytes && id.starts_with(kIdPrefix) &&
         support::encoding::is_lower_hex(id.substr(kIdPrefix.size()));
}

StoreResult<std::string> new_attachment_id() {
  auto bytes = support::crypto::random_bytes(kIdRandomBytes);
  if (!bytes) return fail(bytes.error().message);
  return std::string(kIdPrefix) +
         support::encoding::hex_encode(support::encoding::ByteView(bytes->data(), bytes->size()));
}

StoreResult<std::filesystem::path> attachment_path(const SqliteStore& store, std::string_view id) {
  return file_of(store, id, ".bin");
}

StoreResult<std::filesystem::path> attachment_preview_path(const SqliteStore& store,
                                                           std::string_view id) {
  return file_of(store, id, ".preview.png");
}

// The source is marked persisted, so its destructor does not unlink the file that now belongs to
// this object.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      persisted_(std::exchange(other.persisted_, true)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed and, if not persisted, removed before the new one is taken
    // over.
    discard();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    persisted_ = std::exchange(other.persisted_, true);
  }
  return *this;
}

StagedFile::~StagedFile() {
  discard();
}

void StagedFile::discard() {
  fd_.reset();
  if (!persisted_ && !path_.empty()) ::unlink(path_.c_str());
  // Makes a second discard() harmless, as when the destructor follows an assignment.
  persisted_ = true;
}

StoreResult<void> StagedFile::write(std::string_view bytes) {
  // write may take only part of the data: if 4 of 10 bytes are written, the next turn starts at
  // the fifth. An interrupted call is repeated with the same bytes.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return support::unexpected(system_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

StoreResult<void> StagedFile::sync() {
  if (::fsync(fd_.get()) != 0) return support::unexpected(system_error(errno));
  return {};
}

StoreResult<std::uint64_t> StagedFile::length() const {
  struct stat status {};
  if (::fstat(fd_.get(), &status) != 0) return support::unexpected(system_error(errno));
  return static_cast<std::uint64_t>(status.st_size);
}

// The data is synced before the rename, so the final name does not appear ahead of its content. An
// existing target is replaced. On failure persisted_ stays false and the destructor still removes
// the staged file.
StoreResult<void> StagedFile::persist(const std::filesystem::path& target) {
  auto synced = sync();
  if (!synced) return synced;
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return fail(std::string(kPersistFailed) +
                std::error_code(errno, std::system_category()).message());
  }
  persisted_ = true;
  path_ = target;
  return {};
}

StoreResult<StagedFile> staged_attachment_file(const SqliteStore& store, std::string_view id) {
  if (!is_attachment_id(id)) return fail(kInvalidAttachmentId);
  // The name is the identifier, a dot, six random letters and .part, so several uploads of one
  // attachment can be staged side by side. The .part ending is what
  // cleanup_staged_attachment_files() searches for.
  auto created = support::files::create_unique_file(store.attachment_root(),
                                                    {.prefix = std::string(id) + ".",
                                                     .suffix = ".part",
                                                     .random_letters = kStagedRandomChars,
                                                     .attempts = kStagedNameAttempts});
  if (!created) return support::unexpected(to_store_error(created.error()));
  return StagedFile(created->fd.release(), std::move(created->path));
}

}  // namespace orbivel_agent::store::attachments
