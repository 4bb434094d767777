/*
 * Answers a directory listing request, from JSON payload to JSON text. The payload is decoded
 * strictly, the folder is resolved to its canonical path, and entries are read one at a time,
 * classified, filtered and written as JSON at once, so that their size can be counted against the
 * limit. After the last one they are sorted by name and joined between a prepared head and tail. A
 * failure at any step ends the work with a coded Error, so the caller gets the complete listing or
 * none.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "coordinator/filesystem.hpp"

#include "agent_protocol_contracts/rpc/requests.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/record.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::coordinator::filesystem {

namespace {

namespace json = support::json;
using support::Error;
using support::encoding::is_valid_utf8;

struct ListDirectoryOptions {
  std::optional<std::string> type;
  std::optional<bool> include_hidden;
};

struct ListDirectoryRequest {
  std::optional<std::string> path;
  std::optional<ListDirectoryOptions> options;
};

// The unnamed pointer carries no data; its type alone picks the overload. Unknown keys are
// refused, so a misspelt option fails the request instead of being silently ignored.
const json::RecordSpec<ListDirectoryOptions>& json_record(const ListDirectoryOptions*) {
  static const json::RecordSpec<ListDirectoryOptions> spec{
      "ListDirectoryOptions",
      {json::optional<&ListDirectoryOptions::type>("type"),
       json::optional<&ListDirectoryOptions::include_hidden>("include_hidden")},
      json::UnknownFields::refuse};
  return spec;
}

const json::RecordSpec<ListDirectoryRequest>& json_record(const ListDirectoryRequest*) {
  static const json::RecordSpec<ListDirectoryRequest> spec{
      "ListDirectoryRequest",
      {json::optional<&ListDirectoryRequest::path>("path"),
       json::optional<&ListDirectoryRequest::options>("options")},
      json::UnknownFields::refuse};
  return spec;
}

enum class Filter { all, files, directories };

Error invalid(std::string message) {
  return Error(std::string(kInvalid), std::move(message));
}

Error refused(std::string_view code, std::string_view message) {
  return Error(std::string(code), std::string(message));
}

// An operating-system failure, by its errno.
Error fs_error(int error) {
  // The code for every errno not singled out below, such as ENOTDIR or ELOOP; the system's own
  // text still tells them apart.
  std::string_view code = "filesystem.io_error";
  if (error == ENOENT) code = "filesystem.not_found";
  if (error == EACCES || error == EPERM) code = "filesystem.permission_denied";
  return refused(code, std::strerror(error));
}

Error too_large() {
  return refused("filesystem.listing_too_large", "directory listing exceeds 4 MiB");
}

std::string_view kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "directory";
  return "other";
}

// The kind an entry shows, judged by what it points to. A link whose target is missing or
// loops is "other"; every other failure fails the listing.
support::Expected<std::string_view, Error> classify_entry(int dir, const char* name,
                                                          bool is_symlink) {
  struct stat followed {};
  // Flags of 0 make fstatat follow links, and the name is looked up relative to the open
  // directory.
  if (::fstatat(dir, name, &followed, 0) == 0) return kind_of(followed.st_mode);
  const int error = errno;
  if (is_symlink && (error == ENOENT || error == ELOOP)) return std::string_view("other");
  return support::unexpected(fs_error(error));
}

// The name stays beside the finished JSON so that sorting needs no look into the text.
struct Listed {
  std::string name;
  std::string json;  // the entry's object, written once
};

std::string entry_json(std::string_view folder, std::string_view name, std::string_view kind,
                       bool hidden, bool is_symlink) {
  std::string out;
  // The name is written twice, alone and within the path; 80 covers keys and punctuation. Escaping
  // may need more, and then the string simply grows.
  out.reserve(2 * name.size() + folder.size() + 80);
  json::TextWriter w(out);
  w.begin_object();
  w.key("name");
  w.string(name);
  w.key("path");
  std::string path(folder);
  // The root already ends in a slash: "/" and "etc" give "/etc", while "/srv" and "a" need one
  // added for "/srv/a".
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  w.string(path);
  w.key("kind");
  w.string(kind);
  w.key("hidden");
  w.boolean(hidden);
  w.key("is_symlink");
  w.boolean(is_symlink);
  w.end_object();
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

support::Expected<ListDirectoryRequest, Error> decode(std::string_view payload) {
  // No payload at all is a valid request: the default folder, without a filter.
  if (payload.empty()) return ListDirectoryRequest{};
  auto request = json::read_text<ListDirectoryRequest>(payload);
  if (!request)
    return support::unexpected(invalid("invalid request: " + request.error().message()));
  return std::move(*request);
}

support::Expected<std::string, Error> default_folder() {
  // A variable that is unset or empty falls through to the next, and after both to the working
  // directory.
  for (const char* variable : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  // With a null buffer getcwd allocates the text itself, so it has to be given back with free.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return support::unexpected(fs_error(errno));
  return std::string(cwd.get());
}

}  // namespace

// "/srv/a" gives "/srv", "/srv" gives "/", and "/" has no parent, nor has text without a slash. A
// trailing slash would count as a separator, but the canonical path passed in below has none
// except for the root.
std::optional<std::string> parent_path(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (path == "/" || slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

support::Expected<std::string, Error> list_directory(std::string_view payload) {
  auto request = decode(payload);
  SUPPORT_RETURN_IF_ERROR(request);

  Filter filter = Filter::all;
  if (request->options && request->options->type) {
    const std::string& type = *request->options->type;
    if (type == "files") {
      filter = Filter::files;
    } else if (type == "directories") {
      filter = Filter::directories;
    } else if (type != "all") {
      return support::unexpected(invalid("unsupported entry type filter"));
    }
  }
  // An absent optional compares unequal to false, so hidden entries are left out only on an
  // explicit false.
  const bool include_hidden = !request->options || request->options->include_hidden != false;

  std::string folder;
  if (request->path) {
    if (request->path->empty() || request->path->front() != '/') {
      return support::unexpected(invalid("path must be absolute"));
    }
    folder = *request->path;
  } else {
    auto home = default_folder();
    SUPPORT_RETURN_IF_ERROR(home);
    folder = std::move(*home);
  }

  // Resolves links, "." and "..", so the path in the answer can differ from the one asked for. The
  // result is allocated by realpath and freed by the holder.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return support::unexpected(fs_error(errno));
  const std::string canonical(resolved.get());
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) return support::unexpected(fs_error(errno));
  if (!S_ISDIR(info.st_mode)) {
    return support::unexpected(refused("filesystem.not_directory", "path is not a directory"));
  }
  if (!is_valid_utf8(canonical)) {
    return support::unexpected(
        refused("filesystem.unsupported_name", "directory path is not UTF-8"));
  }

  // The answer without its entries; the entries are counted against the limit as they are
  // read, so a huge folder is refused without building its whole listing first.
  std::string head;
  {
    json::TextWriter w(head);
    w.begin_object();
    w.key("path");
    w.string(canonical);
    w.key("parent_path");
    if (auto parent = parent_path(canonical)) {
      w.string(*parent);
    } else {
      w.null();
    }
    w.key("entries");
    w.begin_array();
  }
  // Closes the array and the object that the head leaves open; its two bytes are counted from the
  // start.
  constexpr std::string_view kTail = "]}";
  std::size_t total = head.size() + kTail.size();
  if (total > kListingLimit) return support::unexpected(too_large());

  std::unique_ptr<DIR, DirCloser> dir(::opendir(canonical.c_str()));
  if (!dir) return support::unexpected(fs_error(errno));
  const int dir_fd = ::dirfd(dir.get());

  std::vector<Listed> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Without this reset an old errno would turn a normal end into an error.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return support::unexpected(fs_error(errno));
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Checked before the hidden filter, so even a hidden name that would be skipped fails the
    // listing when it is not UTF-8.
    if (!is_valid_utf8(name)) {
      return support::unexpected(refused("filesystem.unsupported_name", "entry name is not UTF-8"));
    }
    const bool hidden = name.front() == '.';
    if (hidden && !include_hidden) continue;

    // The directory entry's own type spares a stat call when the file system reports it.
    bool is_symlink = false;
    std::string_view kind;
    // Links take the slower way as well, since their kind depends on the target.
    if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) {
      kind = entry->d_type == DT_REG ? "file" : entry->d_type == DT_DIR ? "directory" : "other";
    } else {
      struct stat own {};
      if (::fstatat(dir_fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
        return support::unexpected(fs_error(errno));
      }
      is_symlink = S_ISLNK(own.st_mode);
      if (is_symlink) {
        auto followed = classify_entry(dir_fd, entry->d_name, true);
        SUPPORT_RETURN_IF_ERROR(followed);
        kind = *followed;
      } else {
        kind = kind_of(own.st_mode);
      }
    }
    // A link is filtered by its target: one to a folder passes "directories". Kind "other" shows
    // up only when no filter is set.
    if (filter == Filter::files && kind != "file") continue;
    if (filter == Filter::directories && kind != "directory") continue;

    // The folder is valid UTF-8 and so is the name: their join is too.
    Listed listed{std::string(name), entry_json(canonical, name, kind, hidden, is_symlink)};
    // Every entry but the first brings a comma. Three entries of 100 bytes add 100, 101 and 101,
    // or 302 in all, just what the join below writes. Filtered entries do not count.
    total += listed.json.size() + (entries.empty() ? 0 : 1);
    if (total > kListingLimit) return support::unexpected(too_large());
    entries.push_back(std::move(listed));
  }

  // readdir promises no order. Names compare byte by byte, so "B" comes before "a".
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Listed& a, const Listed& b) { return a.name < b.name; });
  std::string out;
  // The total is the exact length of the answer, so the appends need no further allocation.
  out.reserve(total);
  out.append(head);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(entries[i].json);
  }
  out.append(kTail);
  return out;
}

}  // namespace orbivel_agent::coordinator::filesystem
