/*
 * Loads dropped files, writes them as JSON, and keeps for each window a one-time permission to
 * read what was dropped there. A drop is recorded with grant, and a later request must pass claim,
 * which checks its paths and age and uses the grant up. The reading functions consult no grant
 * themselves, so a caller has to claim before it reads. The grants are shared between threads
 * under one mutex; reading and writing files need no lock.
 */
#include "shell/file_drop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/encoding/quote.hpp"
#include "support/encoding/utf8.hpp"
#include "support/files/unique_fd.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::shell {

namespace {

constexpr std::string_view drop_again = "Drop these files onto the composer again.";
// The number is written out by hand here and in read_dropped_files, so both texts must follow
// max_read_files.
constexpr std::string_view drop_fewer = "Drop up to 10 files onto the composer again.";

// The path as a message shows it: quoted, with bytes that are not UTF-8 written as \xNN.
std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t start = i;
    while (i < path.size() && support::encoding::utf8_sequence_length(path, i) != 0) {
      i += support::encoding::utf8_sequence_length(path, i);
    }
    std::string quoted = support::encoding::quoted_text(path.substr(start, i - start));
    // Each valid run is quoted separately and loses its own quotes here, so the pieces join inside
    // one pair. A stray byte 0xE9 between runs becomes \xe9: 0xE9 >> 4 is 14, 'e', and the low
    // half is 9.
    out.append(quoted, 1, quoted.size() - 2);
    if (i < path.size()) {
      static constexpr char digits[] = "0123456789abcdef";
      auto byte = static_cast<unsigned char>(path[i++]);
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
  }
  return out + "\"";
}

// The error number is passed by value, so calls made while building the message cannot change it.
support::Unexpected<support::Error> read_failure(std::string_view path, int error) {
  return support::fail("files.unreadable", "Could not read attachment file " + quoted_path(path) +
                                               ": " + std::strerror(error));
}

// The whole file, or at most `budget` + 1 bytes of it.
support::Result<std::string> read_file(const std::string& path, std::size_t budget) {
  // Non-blocking and without a controlling terminal until the descriptor is known to be a
  // regular file: opening a FIFO for reading would otherwise wait for a writer forever.
  support::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return read_failure(path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return support::fail("files.unreadable", std::strerror(errno));
  }
  // Checked on the open descriptor rather than the path, so the answer holds for the very file
  // that is read even if the path is replaced meanwhile.
  if (!S_ISREG(info.st_mode)) {
    return support::fail("files.not_a_file", "Select files rather than folders.");
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
    return read_failure(path, errno);
  }
  std::string bytes;
  std::array<char, 64 * 1024> buffer{};
  // The extra byte tells a file that just fits from one that is too large without loading the
  // rest. With a budget of 5, a 9-byte file returns 6 bytes and the caller sees the excess.
  const std::size_t limit = budget + 1;
  while (bytes.size() < limit) {
    std::size_t want = std::min(buffer.size(), limit - bytes.size());
    ssize_t got = ::read(fd.get(), buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return read_failure(path, errno);
    }
    // End of file is what stops the loop, not the size from fstat, so a file that shrinks or grows
    // during the read is handled.
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace

std::string_view dropped_file_type(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".png" gets the default type. Only the
  // part after the last dot counts: "a.tar.PNG" is image/png.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string extension(file_name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"png", "image/png"},         {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},   {"avif", "image/avif"},
      {"bmp", "image/bmp"},         {"svg", "image/svg+xml"}, {"pdf", "application/pdf"},
      {"txt", "text/plain"},        {"log", "text/plain"},    {"md", "text/markdown"},
      {"json", "application/json"},
  };
  for (const auto& [ext, type] : table) {
    if (extension == ext) return type;
  }
  return "application/octet-stream";
}

support::Result<std::vector<DroppedFile>> read_dropped_files(
    const std::vector<std::string>& paths) {
  if (paths.size() > max_read_files) {
    return support::fail("files.too_many", "Select up to 10 files at a time.");
  }
  std::vector<DroppedFile> files;
  std::size_t total = 0;
  for (const auto& path : paths) {
    // The total is checked after every file, so it never exceeds the maximum here and the
    // subtraction cannot wrap. One failure discards the files already read.
    auto bytes = read_file(path, max_page_bytes - total);
    if (!bytes) return support::unexpected(bytes.error());
    total += bytes->size();
    if (total > max_page_bytes) {
      return support::fail("files.too_large", "Selected files exceed the 20 MiB total limit.");
    }
    std::string name = std::filesystem::path(path).filename().string();
    // A path ending in a slash has an empty file name. UTF-8 is required because the name is later
    // written as a JSON string.
    if (name.empty() || name == "." || name == ".." || !support::encoding::is_valid_utf8(name)) {
      return support::fail("files.unsupported_name", "Selected file has an unsupported name");
    }
    std::string mime(dropped_file_type(name));
    files.push_back(DroppedFile{std::move(name), std::move(mime), std::move(*bytes)});
  }
  return files;
}

void write_dropped_files(const std::vector<DroppedFile>& files, std::string& out) {
  out += '[';
  bool first = true;
  for (const auto& file : files) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    support::json::write_string(file.name, out);
    out += ",\"mimeType\":";
    support::json::write_string(file.mime_type, out);
    out += ",\"bytes\":[";
    for (std::size_t i = 0; i < file.bytes.size(); ++i) {
      if (i) out += ',';
      // Without the cast a signed char would print byte 0xFF as -1 instead of 255. Each byte takes
      // up to four characters with its comma, so the text can be about four times the size of the
      // data.
      out += std::to_string(static_cast<unsigned char>(file.bytes[i]));
    }
    out += "]}";
  }
  out += ']';
}

// A new drop replaces the window's earlier grant, including its time. The path set is built before
// the lock is taken, which keeps the locked part short.
void FileDropAccess::grant(std::string_view window, const std::vector<std::string>& paths) {
  Grant grant{settings_.now(), {}};
  for (const auto& path : paths) grant.paths.insert(std::filesystem::path(path));
  support::MutexLock lock(mutex_);
  grants_.insert_or_assign(std::string(window), std::move(grant));
}

// Does nothing when the window has no grant, so it may be called repeatedly.
void FileDropAccess::revoke(std::string_view window) {
  support::MutexLock lock(mutex_);
  if (auto found = grants_.find(window); found != grants_.end()) grants_.erase(found);
}

support::Result<void> FileDropAccess::claim(std::string_view window,
                                            const std::vector<std::string>& paths) {
  auto now = settings_.now();
  // Held from the lookup to the erase, so of two simultaneous claims on one grant only one can
  // succeed.
  support::MutexLock lock(mutex_);
  auto found = grants_.find(window);
  if (found == grants_.end()) return support::fail("drop.not_granted", std::string(drop_again));
  const Grant& grant = found->second;
  // An age exactly equal to the lifetime is still accepted. An empty request is refused here, as
  // otherwise it would pass the loop below and use up the grant for nothing.
  bool refused = paths.empty() || paths.size() > max_read_files ||
                 now - grant.granted > settings_.grant_lifetime;
  for (std::size_t i = 0; !refused && i < paths.size(); ++i) {
    // The comparison is by path text, without resolving links or "..". A request may name only
    // some of the dropped files.
    refused = !grant.paths.contains(std::filesystem::path(paths[i]));
  }
  if (refused) return support::fail("drop.refused", std::string(drop_fewer));
  // Only a successful claim uses the grant up; a refused one returns above and leaves it in place.
  grants_.erase(found);
  return {};
}

}  // namespace orbivel_desktop::shell
