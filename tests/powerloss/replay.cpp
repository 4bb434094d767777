/*
 * Rebuilds a disk from a log of traced file system calls and writes out what a power cut would
 * leave of it. read_log splits the log into records, the caller feeds them to Disk::apply in log
 * order, and Disk::materialize copies the durable side into a fresh directory. Disk keeps two maps
 * from path to entry, one as the program sees the tree and one as of the directory syncs. Both
 * hold indexes into one vector of files, so a file's bytes and its names become durable
 * independently of each other.
 */
#include "replay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace powerloss {
namespace fs = std::filesystem;

namespace {

// Works on the text alone, "/r/a/b" giving "/r/a". Directory syncs compare the result with a
// recorded path, so both must be spelled alike.
std::string parent_of(const std::string& path) {
  return fs::path(path).parent_path().string();
}

// Records carry no mode, so every file gets the same one. The check after the write also catches a
// failed open, since the stream stays failed.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

std::vector<Record> read_log(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Record> records;
  std::size_t at = 0;
  // `at` never passes the end, so the subtraction cannot wrap.
  while (all.size() - at >= sizeof(RecordHead)) {
    RecordHead head{};
    // Copied out rather than cast, because a record may start at any byte and the head may be
    // unaligned.
    std::memcpy(&head, all.data() + at, sizeof head);
    const std::size_t size = sizeof head + head.path_size + head.data_size;
    if (all.size() - at < size) break;
    Record record{head.op, all.substr(at + sizeof head, head.path_size), head.inode, head.offset,
                  all.substr(at + sizeof head + head.path_size, head.data_size)};
    records.push_back(std::move(record));
    at += size;
  }
  return records;
}

// Head and text go out in one appending write, so the note lands whole between the traced calls; a
// short write throws.
void append_note(const fs::path& log, std::string_view text) {
  std::string record(sizeof(RecordHead), '\0');
  const RecordHead head{Op::note, 0, 0, 0, text.size()};
  std::memcpy(record.data(), &head, sizeof head);
  record.append(text);
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open the log");
  const ssize_t n = ::write(fd, record.data(), record.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(record.size())) throw std::runtime_error("cannot write a note");
}

// Reads the whole tree into memory. Later records name files by inode, so the traced program must
// run on this very directory, not on a copy.
Disk::Disk(fs::path root) : root_(std::move(root)) {
  const Entry top{true, 0};
  live_[root_.string()] = top;
  for (const auto& item : fs::recursive_directory_iterator(root_)) {
    const std::string path = item.path().string();
    if (item.is_directory()) {
      live_[path] = Entry{true, 0};
      continue;
    }
    std::ifstream in(item.path(), std::ios::binary);
    File file;
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    file.durable = file.bytes;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    inodes_[st.st_ino] = files_.size();
    live_[path] = Entry{false, files_.size()};
    files_.push_back(std::move(file));
  }
  // Copies paths and indexes only; both maps go on sharing the same files.
  durable_ = live_;
}

// May grow files_, which invalidates references into it, so callers take theirs only after this
// returns.
std::size_t Disk::file_of(const Record& record) {
  if (auto found = inodes_.find(record.inode); found != inodes_.end()) return found->second;
  // A file the program found without creating it and that was not there at the start cannot
  // be: take it as new and empty.
  files_.emplace_back();
  inodes_[record.inode] = files_.size() - 1;
  return files_.size() - 1;
}

void Disk::apply(const Record& record) {
  switch (record.op) {
    // Starts a new file even for a known inode number: the kernel reuses numbers, and the durable
    // map may still name the older file by its own index.
    case Op::create: {
      files_.emplace_back();
      inodes_[record.inode] = files_.size() - 1;
      live_[record.path] = Entry{false, files_.size() - 1};
      return;
    }
    case Op::link:
      live_[record.path] = Entry{false, file_of(record)};
      return;
    // Only the live name goes. The file stays in files_, because the durable map may still point
    // to it.
    case Op::unlink:
      live_.erase(record.path);
      return;
    case Op::rename: {
      const auto found = live_.find(record.path);
      if (found == live_.end()) return;
      // Copied before the erase, which ends the iterator's life. The record's data holds the new
      // name, and a file already there loses it.
      const Entry moved = found->second;
      live_.erase(found);
      live_[record.data] = moved;
      return;
    }
    case Op::mkdir:
      live_[record.path] = Entry{true, 0};
      return;
    case Op::write: {
      File& file = files_[file_of(record)];
      const std::size_t end = record.offset + record.data.size();
      // A write past the end leaves zeros in the gap: 2 bytes at offset 10 of a 3-byte file make
      // it 12 long, with bytes 3 to 9 zero.
      if (file.bytes.size() < end) file.bytes.resize(end, '\0');
      file.bytes.replace(record.offset, record.data.size(), record.data);
      // The part up to the next sector boundary: 1000 bytes at offset 700 start 188 into a sector,
      // so 512 - 188 = 324 are kept.
      const std::size_t first = std::min<std::size_t>(
          record.data.size(), kSector - static_cast<std::size_t>(record.offset % kSector));
      file.first_sectors.emplace_back(record.offset, record.data.substr(0, first));
      return;
    }
    // The offset field carries the new length, which may also lengthen the file with zeros.
    case Op::truncate:
      files_[file_of(record)].bytes.resize(record.offset, '\0');
      return;
    case Op::sync: {
      File& file = files_[file_of(record)];
      file.durable = file.bytes;
      // These writes are now part of the durable bytes; kept, they could overwrite newer synced
      // data in a later torn cut.
      file.first_sectors.clear();
      return;
    }
    // Replaces the directory's direct children only. A file moved between directories can thus be
    // durable under both names or neither until both are synced.
    case Op::sync_dir: {
      for (auto it = durable_.begin(); it != durable_.end();) {
        it = parent_of(it->first) == record.path ? durable_.erase(it) : std::next(it);
      }
      for (const auto& [path, entry] : live_) {
        if (parent_of(path) == record.path) durable_[path] = entry;
      }
      return;
    }
    case Op::note:
      return;
  }
}

std::string Disk::content(const File& file, Cut cut) const {
  std::string bytes = file.durable;
  if (cut == Cut::torn) {
    // Replayed in call order, so the later of two overlapping writes wins. With 100 durable bytes
    // and 600 written at 512, the result is 1024 long, zero from 100 to 511.
    for (const auto& [offset, sector] : file.first_sectors) {
      if (bytes.size() < offset + sector.size()) bytes.resize(offset + sector.size(), '\0');
      bytes.replace(offset, sector.size(), sector);
    }
  }
  return bytes;
}

void Disk::materialize(const fs::path& target, Cut cut) const {
  fs::create_directories(target);
  const std::string root = root_.string();
  // Parents sort before their children, so a name is placed only below a directory that was.
  std::map<std::string, bool> placed{{root, true}};
  for (const auto& [path, entry] : durable_) {
    // A durable name below a directory that is not itself durable is skipped, and with it
    // everything further down.
    if (path == root || !placed.contains(parent_of(path))) continue;
    const fs::path where = target / fs::path(path).lexically_relative(root_);
    if (entry.directory) {
      fs::create_directory(where);
      fs::permissions(where, fs::perms::owner_all);
    } else {
      write_file(where, content(files_[entry.file], cut));
    }
    placed[path] = true;
  }
}

}  // namespace powerloss
