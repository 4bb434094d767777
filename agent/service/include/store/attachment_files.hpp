// The files of attachments, all directly in the attachment root: the content "<id>.bin", the
// preview "<id>.preview.png" and staged files "<id>.<6 letters or digits>.part", each 0600.
//
// A path is only ever made from an identifier of the store's own form, "att_" and 48
// lowercase hexadecimal digits, so no text from a request can name a file elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/error.hpp"
#include "store/sqlite_store.hpp"
#include "support/files/unique_fd.hpp"

namespace orbivel_agent::store::attachments {

inline constexpr std::string_view kInvalidAttachmentId = "invalid attachment id";
inline constexpr std::string_view kPersistFailed = "failed to persist temporary file: ";

// "att_" followed by 48 lowercase hexadecimal digits.
bool is_attachment_id(std::string_view id);

// A new identifier from 24 bytes of the operating system's secure random source.
StoreResult<std::string> new_attachment_id();

// The content file and the preview of `id`; kInvalidAttachmentId for any other text. Neither
// touches the file system.
StoreResult<std::filesystem::path> attachment_path(const SqliteStore& store, std::string_view id);
StoreResult<std::filesystem::path> attachment_preview_path(const SqliteStore& store,
                                                           std::string_view id);

// An open file in the attachment root that is removed when the handle goes, unless it was
// moved to its final name first.
class StagedFile {
 public:
  StagedFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const std::filesystem::path& path() const { return path_; }

  StoreResult<void> write(std::string_view bytes);
  StoreResult<void> sync();
  // The length of the open file.
  StoreResult<std::uint64_t> length() const;
  // Syncs the file and renames it onto `target`, replacing a file of that name; a failed
  // rename reads kPersistFailed and the file system's text. Afterwards nothing is removed.
  StoreResult<void> persist(const std::filesystem::path& target);

 private:
  void discard();

  support::files::UniqueFd fd_;
  std::filesystem::path path_;
  bool persisted_ = false;
};

// A new staged file for `id`, created exclusively with mode 0600 (another random part is drawn
// when the name is taken). kInvalidAttachmentId when `id` is not of the store's form.
StoreResult<StagedFile> staged_attachment_file(const SqliteStore& store, std::string_view id);

}  // namespace orbivel_agent::store::attachments
