// The replay of a traced program's file system calls (log_format.hpp) as a disk that loses
// power: after any prefix of the calls, what is durable is what was synced. A file's bytes and
// length are durable as of its last fsync or fdatasync; a directory's entries (names created,
// renamed or removed) as of its last sync; a name whose directory was never synced since it
// came is gone, and the file it named with it. That is what POSIX promises, and no more: a file
// system that keeps more (ext4's ordered journal) loses less.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "log_format.hpp"

namespace powerloss {

struct Record {
  Op op;
  std::string path;
  std::uint64_t inode = 0;
  std::uint64_t offset = 0;
  std::string data;
};

// Every record of a log, in order; stops at a record cut short.
std::vector<Record> read_log(const std::filesystem::path& log);
// Appends a note (a test's own record: what it was told, and when in the traced calls).
void append_note(const std::filesystem::path& log, std::string_view text);

class Disk {
 public:
  // What was left after the cut: the unsynced writes dropped, or each of them torn after its
  // first sector (512 bytes) as a disk that lost power mid-write may leave it.
  enum class Cut { clean, torn };
  static constexpr std::size_t kSector = 512;

  // `root` as it is now, all of it durable: the traced program starts on it.
  explicit Disk(std::filesystem::path root);

  void apply(const Record& record);
  // Writes what a cut now would leave of `root` into `target` (made; it must not exist).
  void materialize(const std::filesystem::path& target, Cut cut) const;

 private:
  struct File {
    std::string bytes;    // as the program sees them
    std::string durable;  // as of the last sync
    // The first sector of each write since then, by offset: what a torn cut keeps.
    std::vector<std::pair<std::uint64_t, std::string>> first_sectors;
  };
  struct Entry {
    bool directory = false;
    std::size_t file = 0;  // index into files_ for a file
  };

  std::size_t file_of(const Record& record);
  std::string content(const File& file, Cut cut) const;

  std::filesystem::path root_;
  std::vector<File> files_;
  std::map<std::uint64_t, std::size_t> inodes_;  // the kernel's inode number: the latest file
  std::map<std::string, Entry> live_;            // full path: entry, as the program sees it
  std::map<std::string, Entry> durable_;         // full path: entry, as of its directory's sync
};

}  // namespace powerloss
