// Files the page may read: only those the person dropped onto the same window, once, shortly
// after the drop; and the bounded reader that turns paths into file records for the page (also
// used for pasted files).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/mutex.hpp"

namespace orbivel_desktop::shell {

inline constexpr std::size_t max_read_files = 10;
// The desktop's bound for file content handed to or taken from the page.
inline constexpr std::size_t max_page_bytes = 20 * 1024 * 1024;

struct DroppedFile {
  std::string name;
  std::string mime_type;
  std::string bytes;
};

// The MIME type the page is told for a file name, by its extension.
std::string_view dropped_file_type(std::string_view file_name);

// Reads every path in order, following symbolic links; the first failure ends the read and
// nothing read so far is answered. Blocking: callers run it on the blocking pool. A path that is
// not a regular file (a FIFO included) is refused without blocking on it. Codes:
// "files.too_many", "files.unreadable", "files.not_a_file", "files.too_large",
// "files.unsupported_name".
support::Result<std::vector<DroppedFile>> read_dropped_files(const std::vector<std::string>& paths);

// The page's JSON for a list of files: [{"name":..,"mimeType":..,"bytes":[..]}, ...].
void write_dropped_files(const std::vector<DroppedFile>& files, std::string& out);

struct FileDropSettings {
  std::chrono::steady_clock::duration grant_lifetime = std::chrono::seconds(60);
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// One grant per window: the paths last dropped onto it and when. The table lives in memory only.
class FileDropAccess {
 public:
  explicit FileDropAccess(FileDropSettings settings = {}) : settings_(std::move(settings)) {}

  // A drop onto the window: replaces any earlier grant of that window whole.
  void grant(std::string_view window, const std::vector<std::string>& paths);
  // A page load in the window, or the window's end.
  void revoke(std::string_view window);
  // Checks the request against the window's grant and consumes the whole grant on success. A
  // refusal leaves the table as it was: "drop.not_granted" when the window holds no grant,
  // "drop.refused" when the request does not fit it (expired, empty, too many, other paths).
  support::Result<void> claim(std::string_view window, const std::vector<std::string>& paths);

 private:
  struct Grant {
    std::chrono::steady_clock::time_point granted;
    std::set<std::filesystem::path> paths;
  };

  FileDropSettings settings_;
  support::Mutex mutex_;
  std::map<std::string, Grant, std::less<>> grants_ SUPPORT_GUARDED_BY(mutex_);
};

}  // namespace orbivel_desktop::shell
