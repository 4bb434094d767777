// Preloaded into a traced program: every call that changes a file or directory under the root
// directory, and every sync of one, is passed on and then appended to the log (log_format.hpp),
// so the replay can rebuild what a power cut at any sync would have left on the disk.
//
// Only the calls through the C library's entry points are seen; the traced program and SQLite
// write with open/pwrite/write/fsync/fdatasync/rename/unlink, which is all this needs. Calls
// are logged after they returned, under one lock, so the log's order is the order in which the
// kernel took them.
#undef _FORTIFY_SOURCE  // its inline wrappers would stand where these definitions go
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "log_format.hpp"

namespace {

using powerloss::Op;
using powerloss::RecordHead;

// What an open descriptor refers to. The path is the one it was opened by; the replay finds
// written and synced files by inode and uses the path for directory syncs.
struct Tracked {
  std::string path;
  std::uint64_t inode = 0;
  bool directory = false;
};

// Shared by all the wrappers and guarded by the mutex. A log of -1 turns logging off, and an empty
// root matches no path. `files` is keyed by descriptor, from open to close.
struct State {
  int log = -1;
  std::string root;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_map<int, Tracked> files;
};

// Built on first use, because the program may make a call before this library's own globals would
// be ready, and never freed, so calls made during exit still find it.
State& state() {
  static State* s = [] {
    auto* made = new State;
    const char* log = std::getenv(powerloss::kLogVariable);
    const char* root = std::getenv(powerloss::kRootVariable);
    // With either variable missing, calls are passed on and nothing is logged.
    if (log != nullptr && root != nullptr) {
      made->root = root;
      // A raw system call, because open is defined below and would come back to state() while it
      // is still being built.
      made->log = static_cast<int>(
          ::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    }
    return made;
  }();
  return *s;
}

// Finds the definition that follows this library's in the search order, normally the C library's.
// Callers keep it in a static, so each name is looked up once.
template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Holds the lock for a scope. The mutex is not recursive: code that holds it must use the real
// functions or raw system calls, since calling a wrapper below would wait for itself.
class Locked {
 public:
  Locked() { pthread_mutex_lock(&state().mutex); }
  ~Locked() { pthread_mutex_unlock(&state().mutex); }
};

// One record in one append, so that records of this process and a test's notes never mix.
void append(Op op, std::string_view path, std::uint64_t inode, std::uint64_t offset,
            const void* data, std::size_t size) {
  State& s = state();
  if (s.log < 0) return;
  RecordHead head{op, static_cast<std::uint32_t>(path.size()), inode, offset, size};
  iovec parts[3] = {{&head, sizeof head},
                    {const_cast<char*>(path.data()), path.size()},
                    {const_cast<void*>(data), size}};
  const std::size_t total = sizeof head + path.size() + size;
  // Raw as well, since the caller holds the lock. The log is open for appending, so the three
  // parts land together at its end.
  const ssize_t n = ::syscall(SYS_writev, s.log, parts, 3);
  if (n != static_cast<ssize_t>(total)) std::abort();  // a torn log would mislead the replay
}

// The slash test keeps siblings out: with root "/r/data", "/r/data/x" matches and "/r/database"
// does not. Only text is compared, so the root must be spelled as absolute() would spell its
// paths.
bool under_root(const std::string& path) {
  const std::string& root = state().root;
  return !root.empty() &&
         (path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                           path[root.size()] == '/'));
}

std::string current_directory() {
  char buffer[PATH_MAX];
  if (::syscall(SYS_getcwd, buffer, sizeof buffer) < 0) return {};
  return buffer;
}

// The absolute path of `name` as seen from `dirfd`; empty when it cannot be told.
std::string absolute(int dirfd, const char* name) {
  if (name == nullptr) return {};
  // An absolute name ignores dirfd, as the kernel does.
  if (name[0] == '/') return name;
  std::string base;
  if (dirfd == AT_FDCWD) {
    base = current_directory();
  } else {
    // The table answers for directories opened under the root; for others, the kernel's link under
    // /proc tells the path.
    auto found = state().files.find(dirfd);
    if (found != state().files.end()) {
      base = found->second.path;
    } else {
      char link[64];
      char target[PATH_MAX];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      const ssize_t n = ::syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
      if (n <= 0) return {};
      // readlinkat writes no terminating zero, so the length has to come from n.
      base.assign(target, static_cast<std::size_t>(n));
    }
  }
  if (base.empty()) return {};
  return base + "/" + name;
}

// Does not follow a final symbolic link, so a link whose target is gone still counts as an
// existing name.
bool exists(const std::string& path) {
  struct stat st {};
  return ::syscall(SYS_newfstatat, AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// After an open that succeeded: remember the descriptor and say what its name now refers to.
void opened(int fd, const std::string& path, int flags, bool existed) {
  if (fd < 0 || !under_root(path)) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  Tracked tracked{path, static_cast<std::uint64_t>(st.st_ino), S_ISDIR(st.st_mode)};
  // Directories and files opened only for reading change nothing and get no record here, but are
  // still remembered below, because a later sync through them must be logged.
  if (!tracked.directory && (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0) {
    append(existed ? Op::link : Op::create, path, tracked.inode, 0, nullptr, 0);
    if ((flags & O_TRUNC) != 0 && existed) append(Op::truncate, path, tracked.inode, 0, nullptr, 0);
  }
  // Overwrites any older entry under the same descriptor number.
  state().files[fd] = std::move(tracked);
}

// The common path of the whole open family; plain open passes AT_FDCWD. The lock is held from the
// lookup to the record, so no other wrapped call that takes it can come between.
int traced_open(int dirfd, const char* name, int flags, mode_t mode) {
  using OpenAt = int (*)(int, const char*, int, ...);
  static auto real = next<OpenAt>("openat");
  Locked lock;
  const std::string path = absolute(dirfd, name);
  // With O_CREAT the lookup must precede the real open, since afterwards the name is there in
  // either case.
  const bool existed = (flags & O_CREAT) != 0 && !path.empty() && exists(path);
  const int fd = real(dirfd, name, flags, mode);
  // The bookkeeping makes system calls that may change errno, while the program must see what the
  // real call left. The other wrappers save and restore it for the same reason.
  const int saved = errno;
  if (!path.empty()) opened(fd, path, flags, existed);
  errno = saved;
  return fd;
}

// Reads the mode only when the flags call for one, since fetching an argument that was not passed
// is undefined. The bare __O_TMPFILE bit is tested because O_TMPFILE includes O_DIRECTORY and
// would match plain directory opens too.
mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | __O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// Null for a descriptor that is not tracked. The pointer leads into the table, so it may be used
// only under the lock and before the entry is erased.
const Tracked* tracked(int fd) {
  auto found = state().files.find(fd);
  return found == state().files.end() ? nullptr : &found->second;
}

// Logs what the kernel took, not what was asked: if 100 of 300 bytes were written, the record
// holds 100. A failed or empty write leaves none.
void wrote(int fd, std::uint64_t offset, const void* data, ssize_t n) {
  if (n <= 0) return;
  if (const Tracked* t = tracked(fd); t != nullptr && !t->directory) {
    append(Op::write, t->path, t->inode, offset, data, static_cast<std::size_t>(n));
  }
}

// The same call means different things by descriptor: on a directory it makes names durable, on a
// file its bytes.
void synced(int fd) {
  if (const Tracked* t = tracked(fd)) {
    append(t->directory ? Op::sync_dir : Op::sync, t->path, t->inode, 0, nullptr, 0);
  }
}

// For calls the replay applies by path alone, hence the zero inode. The path is built from text,
// so it can be told even after the name is gone.
void path_op(Op op, int dirfd, const char* name) {
  const std::string path = absolute(dirfd, name);
  if (under_root(path)) append(op, path, 0, 0, nullptr, 0);
}

// Logged only when both names lie under the root; the target travels as the record's data.
void renamed(int from_dir, const char* from, int to_dir, const char* to) {
  const std::string source = absolute(from_dir, from);
  const std::string target = absolute(to_dir, to);
  if (under_root(source) && under_root(target)) {
    append(Op::rename, source, 0, 0, target.data(), target.size());
  }
}

}  // namespace

extern "C" {

// From here on the functions carry the C library's own names, so that a preloaded library's
// definitions are found first. The 64-bit variants are separate symbols, and a program may be
// bound to either.
int open(const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return traced_open(AT_FDCWD, name, flags, mode);
}

int open64(const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return traced_open(AT_FDCWD, name, flags, mode);
}

int openat(int dirfd, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return traced_open(dirfd, name, flags, mode);
}

int openat64(int dirfd, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return traced_open(dirfd, name, flags, mode);
}

// The C library's fortified headers call this form when open is given no mode, so there is none to
// pass on.
int __open_2(const char* name, int flags) {
  return traced_open(AT_FDCWD, name, flags, 0);
}

int __open64_2(const char* name, int flags) {
  return traced_open(AT_FDCWD, name, flags, 0);
}

// By definition an open with these three flags.
int creat(const char* name, mode_t mode) {
  return traced_open(AT_FDCWD, name, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int creat64(const char* name, mode_t mode) {
  return traced_open(AT_FDCWD, name, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int close(int fd) {
  static auto real = next<int (*)(int)>("close");
  Locked lock;
  // Forgotten before the real close, under the same lock: once closed, the number may go to
  // another file, whose writes would then be logged under the old path.
  state().files.erase(fd);
  return real(fd);
}

ssize_t write(int fd, const void* data, size_t size) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  // Pipes and sockets may block: only the traced files' writes are made under the lock.
  bool traced = false;
  {
    Locked lock;
    traced = tracked(fd) != nullptr;
  }
  if (!traced) return real(fd, data, size);
  Locked lock;
  const ssize_t n = real(fd, data, size);
  const int saved = errno;
  // Asked again, because the lock was released after the first check and another thread may have
  // closed the descriptor since.
  if (n > 0 && tracked(fd) != nullptr) {
    // write does not say where it wrote, so the start is the position afterwards less n: 10 bytes
    // ending at 110 began at 100. This also holds for appends, which move the position to the new
    // end. A failed lseek gives -1, which the next test rejects.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= n) wrote(fd, static_cast<std::uint64_t>(end - n), data, n);
  }
  errno = saved;
  return n;
}

// The offset is given, so the file position is not needed. Pipes and sockets refuse this call
// rather than block, so no check is needed before taking the lock.
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  Locked lock;
  const ssize_t n = real(fd, data, size, offset);
  const int saved = errno;
  wrote(fd, static_cast<std::uint64_t>(offset), data, n);
  errno = saved;
  return n;
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  Locked lock;
  const ssize_t n = real(fd, data, size, offset);
  const int saved = errno;
  wrote(fd, static_cast<std::uint64_t>(offset), data, n);
  errno = saved;
  return n;
}

int ftruncate(int fd, off_t length) {
  static auto real = next<int (*)(int, off_t)>("ftruncate");
  Locked lock;
  const int rc = real(fd, length);
  const int saved = errno;
  if (rc == 0) {
    if (const Tracked* t = tracked(fd); t != nullptr && !t->directory) {
      // The new length goes in the offset field, where Disk::apply looks for it.
      append(Op::truncate, t->path, t->inode, static_cast<std::uint64_t>(length), nullptr, 0);
    }
  }
  errno = saved;
  return rc;
}

// Takes no lock itself, because ftruncate does.
int ftruncate64(int fd, off64_t length) {
  return ftruncate(fd, static_cast<off_t>(length));
}

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  Locked lock;
  const int rc = real(fd);
  const int saved = errno;
  // A failed sync leaves no record, so the replay goes on treating the earlier writes as not
  // durable.
  if (rc == 0) synced(fd);
  errno = saved;
  return rc;
}

// Logged just like fsync: the replay models only bytes and length, and fdatasync also flushes a
// changed length.
int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  Locked lock;
  const int rc = real(fd);
  const int saved = errno;
  if (rc == 0) synced(fd);
  errno = saved;
  return rc;
}

int unlink(const char* name) {
  static auto real = next<int (*)(const char*)>("unlink");
  Locked lock;
  const int rc = real(name);
  const int saved = errno;
  if (rc == 0) path_op(Op::unlink, AT_FDCWD, name);
  errno = saved;
  return rc;
}

// May remove a file or, with AT_REMOVEDIR, a directory. Both become the same record, as the replay
// erases the entry by path whatever its kind.
int unlinkat(int dirfd, const char* name, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  Locked lock;
  const int rc = real(dirfd, name, flags);
  const int saved = errno;
  if (rc == 0) path_op(Op::unlink, dirfd, name);
  errno = saved;
  return rc;
}

// Logged as an unlink, since to the parent directory it is likewise the loss of one entry.
int rmdir(const char* name) {
  static auto real = next<int (*)(const char*)>("rmdir");
  Locked lock;
  const int rc = real(name);
  const int saved = errno;
  if (rc == 0) path_op(Op::unlink, AT_FDCWD, name);
  errno = saved;
  return rc;
}

int mkdir(const char* name, mode_t mode) {
  static auto real = next<int (*)(const char*, mode_t)>("mkdir");
  Locked lock;
  const int rc = real(name, mode);
  const int saved = errno;
  if (rc == 0) path_op(Op::mkdir, AT_FDCWD, name);
  errno = saved;
  return rc;
}

// A relative name is resolved from dirfd, both by the kernel and for the record.
int mkdirat(int dirfd, const char* name, mode_t mode) {
  static auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
  Locked lock;
  const int rc = real(dirfd, name, mode);
  const int saved = errno;
  if (rc == 0) path_op(Op::mkdir, dirfd, name);
  errno = saved;
  return rc;
}

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  Locked lock;
  const int rc = real(from, to);
  const int saved = errno;
  if (rc == 0) renamed(AT_FDCWD, from, AT_FDCWD, to);
  errno = saved;
  return rc;
}

// Each name is resolved from its own directory descriptor.
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  Locked lock;
  const int rc = real(from_dir, from, to_dir, to);
  const int saved = errno;
  if (rc == 0) renamed(from_dir, from, to_dir, to);
  errno = saved;
  return rc;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  Locked lock;
  const int rc = real(from_dir, from, to_dir, to, flags);
  const int saved = errno;
  if (rc == 0) renamed(from_dir, from, to_dir, to);
  errno = saved;
  return rc;
}

int link(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("link");
  Locked lock;
  const int rc = real(from, to);
  const int saved = errno;
  if (rc == 0) {
    const std::string target = absolute(AT_FDCWD, to);
    struct stat st {};
    // The new name shares the old one's inode, so looking it up after the call gives the number by
    // which the replay ties it to the same bytes. If the lookup fails, nothing is logged.
    if (under_root(target) && ::stat(to, &st) == 0) {
      append(Op::link, target, static_cast<std::uint64_t>(st.st_ino), 0, nullptr, 0);
    }
  }
  errno = saved;
  return rc;
}

}  // extern "C"
