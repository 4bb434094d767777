// Attachments the page hands over to be opened in the system's application for their type, or
// saved where the person chooses; and the table through which such a presentation is cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "shell/dialogs.hpp"
#include "shell/ipc.hpp"
#include "support/error.hpp"
#include "support/mutex.hpp"

namespace orbivel_desktop::shell {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct PresentationSettings {
  // A cancel that names no running presentation leaves an entry so that a presentation asked
  // for just after still stops; this long, then it goes, or 64 stale ones would block the rest.
  std::chrono::steady_clock::duration cancel_entry_lifetime = std::chrono::seconds(60);
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// The running presentations by (window label, presentation id), at most 64.
class Presentations {
 public:
  static constexpr std::size_t max_entries = 64;

  explicit Presentations(PresentationSettings settings = {}) : settings_(std::move(settings)) {}

  // The key's cancel flag for a presentation that starts now (an entry an earlier cancel made
  // keeps its set flag); null when the table is full.
  CancelFlag begin(std::string_view window, std::string_view id);
  // The presentation of that key has finished, whatever its outcome.
  void finish(std::string_view window, std::string_view id);
  // Sets the key's flag, making the entry when there is none; ignored when the table is full and
  // holds no entry for the key.
  void cancel(std::string_view window, std::string_view id);
  // A page load in the window, or its end: every presentation of the window stops at its next
  // stopping point.
  void cancel_window(std::string_view window);

  std::size_t size();

 private:
  struct Entry {
    CancelFlag flag;
    std::size_t running = 0;
    std::chrono::steady_clock::time_point made;
  };
  using Key = std::pair<std::string, std::string>;

  void expire() SUPPORT_REQUIRES(mutex_);

  PresentationSettings settings_;
  support::Mutex mutex_;
  std::map<Key, Entry> entries_ SUPPORT_GUARDED_BY(mutex_);
};

enum class PresentAction { open, save };

struct PresentRequest {
  std::string id;
  PresentAction action = PresentAction::open;
  std::string name;
};

// The three headers "x-orbivel-id", "x-orbivel-action" and "x-orbivel-name" of a raw body;
// "Invalid attachment" ("attachment.invalid") for anything the command refuses.
support::Result<PresentRequest> read_present_request(const RawBody& body);

// Letters, digits, "-", "." and "_" stay; every other character becomes "_"; at most 160
// characters; "Attachment" when nothing is left.
std::string safe_attachment_name(std::string_view name);

struct PresentEnvironment {
  // Where cached copies for "open" go (made 0700), e.g. <cache>/<application id>/attachment-view.
  std::filesystem::path cache_directory;
  // Copies older than this are swept by the next "open".
  std::chrono::seconds cache_age = std::chrono::seconds(86400);
  std::function<support::Result<void>(const std::filesystem::path&)> open_path;
  std::shared_ptr<Dialogs> dialogs;
  boost::asio::any_io_executor blocking;
};

// Opens or saves `bytes`: true when opened or saved, false when the save dialog was dismissed,
// else the failure for the page: "attachment.cancelled", "attachment.cache_failed",
// "attachment.open_failed" or "attachment.save_failed".
boost::asio::awaitable<support::Result<bool>> present_attachment(
    const PresentEnvironment& environment, std::string window, CancelFlag cancelled,
    PresentRequest request, std::string bytes);

}  // namespace orbivel_desktop::shell
