/*
 * Presents an attachment handed over by the page: a private cached copy is opened, or the bytes
 * are saved where the person chooses. read_present_request checks headers and size, and
 * present_attachment then does the work, with file access on the blocking executor. Presentations
 * maps a window and an id to a shared cancel flag, which begin hands out and finish removes.
 * Cancelling only sets the flag; the work tests it between steps, so a write already under way
 * runs to its end.
 */
#include "shell/presentations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "shell/file_drop.hpp"
#include "support/async/offload.hpp"
#include "support/crypto/random.hpp"

namespace orbivel_desktop::shell {

namespace {

constexpr std::size_t max_id_bytes = 128;
constexpr std::size_t max_safe_name = 160;
constexpr std::string_view invalid = "Invalid attachment";
constexpr std::string_view cancelled_text = "File presentation cancelled";

support::Unexpected<support::Error> cancelled_failure() {
  return support::fail("attachment.cancelled", std::string(cancelled_text));
}

support::Unexpected<support::Error> save_failure() {
  return support::fail("attachment.save_failed", "Could not save attachment");
}

// Accepts tab and the bytes 32 to 126. An empty value passes.
bool visible_ascii(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

// Only the stored key is folded to lower case, so name must be given in lower case. The first
// match wins, and the returned pointer refers into body.
const std::string* header(const RawBody& body, std::string_view name) {
  for (const auto& [key, value] : body.headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      char c = key[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return &value;
  }
  return nullptr;
}

// A null flag counts as not cancelled.
bool is_set(const CancelFlag& flag) {
  return flag && flag->load();
}

// Writes all of `bytes` to `fd`; false on any failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

support::Result<void> save_copy(const std::filesystem::path& path, const std::string& bytes,
                                const CancelFlag& cancelled) {
  // Tested before the open, because O_TRUNC would already have emptied an existing file.
  if (is_set(cancelled)) return cancelled_failure();
  // The person chose this path and confirmed any overwrite in the dialog.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return save_failure();
  bool written = write_all(fd, bytes);
  // close comes first in the test, so the descriptor is released even after a failed write. Its
  // own error counts too, since some file systems report a lost write only then.
  if (::close(fd) != 0 || !written) return save_failure();
  return {};
}

// Goes by the last modification: with an age of 3600 seconds a file is removed at 3601 and stays
// at 3600. lstat and unlink act on a symbolic link itself and not on its target, and unlink leaves
// directories alone.
void sweep(const std::filesystem::path& directory, std::chrono::seconds age) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(directory, ec);
  if (ec) return;
  const std::time_t now = std::time(nullptr);
  for (const auto& entry : entries) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    if (now - info.st_mtime > age.count()) ::unlink(entry.path().c_str());
  }
}

support::Result<bool> open_copy(const PresentEnvironment& environment, const CancelFlag& cancelled,
                                const std::string& safe_name, const std::string& bytes) {
  auto failed = [] {
    return support::fail("attachment.cache_failed", "Could not cache attachment");
  };
  const auto& directory = environment.cache_directory;
  if (directory.empty()) return failed();
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  // create_directories does not change the mode of a directory that already exists, so the mode is
  // set on each call.
  if (ec || ::chmod(directory.c_str(), 0700) != 0) return failed();
  sweep(directory, environment.cache_age);
  auto uuid = support::crypto::random_uuid();
  if (!uuid) return failed();
  // The random prefix keeps two attachments of the same name apart. The name comes last, so its
  // extension survives for the program that opens the file.
  std::filesystem::path copy = directory / (uuid->to_string() + "-" + safe_name);
  // Private and new: the content came from another computer and is nobody else's to read, and a
  // file planted at the name must not be written through.
  int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed();
  bool written = write_all(fd, bytes);
  if (::close(fd) != 0 || !written) return failed();
  // The last chance to cancel: once open_path has been given the file, it cannot be taken back.
  if (is_set(cancelled)) {
    ::unlink(copy.c_str());
    return cancelled_failure();
  }
  if (!environment.open_path || !environment.open_path(copy)) {
    ::unlink(copy.c_str());
    return support::fail("attachment.open_failed", "Could not open attachment");
  }
  // The copy stays, since the other program may still be reading it; the sweep of a later call
  // removes it by age.
  return true;
}

}  // namespace

// The caller must hold mutex_. Only an entry with no running presentation ages out, which means a
// cancel that arrived before its begin.
void Presentations::expire() {
  auto now = settings_.now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.running == 0 && now - it->second.made > settings_.cancel_entry_lifetime) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// Null means the table is full. After a flag has been handed out the caller must call finish,
// because an entry that counts as running does not expire.
CancelFlag Presentations::begin(std::string_view window, std::string_view id) {
  support::MutexLock lock(mutex_);
  expire();
  if (entries_.size() >= max_entries) return nullptr;
  // If cancel came first, this finds its entry with the flag already true, and the presentation
  // starts out cancelled.
  auto [it, made] = entries_.try_emplace(Key(window, id));
  if (made) it->second.flag = std::make_shared<std::atomic<bool>>(false);
  ++it->second.running;
  return it->second.flag;
}

void Presentations::finish(std::string_view window, std::string_view id) {
  support::MutexLock lock(mutex_);
  entries_.erase(Key(window, id));
}

void Presentations::cancel(std::string_view window, std::string_view id) {
  support::MutexLock lock(mutex_);
  expire();
  Key key(window, id);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    if (entries_.size() >= max_entries) return;
    // A cancel can overtake the request it belongs to, so a flag already set is left for begin to
    // find. With running at 0, expire drops the entry if begin never comes.
    Entry entry{std::make_shared<std::atomic<bool>>(true), 0, settings_.now()};
    entries_.emplace(std::move(key), std::move(entry));
    return;
  }
  found->second.flag->store(true);
}

// Only the flags change here. The entries stay until finish or expire removes them.
void Presentations::cancel_window(std::string_view window) {
  support::MutexLock lock(mutex_);
  for (auto& [key, entry] : entries_) {
    if (key.first == window) entry.flag->store(true);
  }
}

std::size_t Presentations::size() {
  support::MutexLock lock(mutex_);
  expire();
  return entries_.size();
}

// All three x-orbivel headers must be present. The JSON test matches a prefix, so
// "application/json; charset=utf-8" is refused as well, while a missing content type passes. The
// name is returned as sent, and present_attachment replaces its unsuitable characters later.
support::Result<PresentRequest> read_present_request(const RawBody& body) {
  auto refuse = [] { return support::fail("attachment.invalid", std::string(invalid)); };
  const std::string* id = header(body, "x-orbivel-id");
  if (!id || !visible_ascii(*id)) return refuse();
  const std::string* action = header(body, "x-orbivel-action");
  if (!action || !visible_ascii(*action)) return refuse();
  const std::string* name = header(body, "x-orbivel-name");
  if (!name || !visible_ascii(*name)) return refuse();
  // The content is the body's bytes themselves, never a JSON document about them.
  if (const std::string* type = header(body, "content-type");
      type && type->rfind("application/json", 0) == 0) {
    return refuse();
  }
  if (body.bytes.size() > max_page_bytes || id->size() > max_id_bytes) return refuse();
  PresentRequest request;
  if (*action == "open") {
    request.action = PresentAction::open;
  } else if (*action == "save") {
    request.action = PresentAction::save;
  } else {
    return refuse();
  }
  request.id = *id;
  request.name = *name;
  return request;
}

// "a b/é.pdf" becomes "a_b__.pdf": the space, the slash and the two-byte é each turn into one "_".
// Each character yields one byte, so the result has no slash and is at most 160 bytes long. An
// empty name becomes "Attachment".
std::string safe_attachment_name(std::string_view name) {
  std::string safe;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size() && characters < max_safe_name; ++characters) {
    auto byte = static_cast<unsigned char>(name[i]);
    bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_';
    safe += kept ? static_cast<char>(byte) : '_';
    // One "_" per character: skip the rest of a multi-byte sequence.
    ++i;
    if (byte >= 0xC0) {
      while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return safe.empty() ? "Attachment" : safe;
}

// True means opened or saved, and false that the person closed the dialog without choosing.
// environment is held by reference, so it must outlive the coroutine.
boost::asio::awaitable<support::Result<bool>> present_attachment(
    const PresentEnvironment& environment, std::string window, CancelFlag cancelled,
    PresentRequest request, std::string bytes) {
  if (is_set(cancelled)) co_return cancelled_failure();
  std::string safe_name = safe_attachment_name(request.name);
  if (request.action == PresentAction::save) {
    if (!environment.dialogs) co_return save_failure();
    auto chosen = co_await environment.dialogs->save_file(window, safe_name);
    if (chosen && !*chosen) co_return false;
    // The dialog may have been open for a long time, so the flag is read again. A cancel takes
    // precedence over an error from the dialog.
    if (is_set(cancelled)) co_return cancelled_failure();
    if (!chosen) co_return save_failure();
    // Named, not a temporary of the co_await: g++ 12 would destroy such a closure twice.
    auto save = [path = **chosen, &bytes, &cancelled] { return save_copy(path, bytes, cancelled); };
    auto saved = co_await support::async::offload(environment.blocking, std::move(save));
    if (!saved) co_return support::fail(std::move(saved).error());
    co_return true;
  }
  // Capturing by reference works because the coroutine frame holds the name, bytes and flag, and
  // stays suspended until the offloaded work is done.
  auto open = [&environment, &cancelled, &safe_name, &bytes] {
    return open_copy(environment, cancelled, safe_name, bytes);
  };
  co_return co_await support::async::offload(environment.blocking, std::move(open));
}

}  // namespace orbivel_desktop::shell
