/*
 * Starts a program with posix_spawn, hands its piped standard streams to the caller and follows
 * the child until its exit status is collected. try_exit_status() and async_exited() only look at
 * the exit, while wait() and async_wait() also reap the child. They share reaped_: once it is true
 * the pid is neither signalled nor waited for, because the system may already have given the
 * number to another process. An object that still owns a child kills and waits for it when
 * destroyed or assigned over, unless release() has given the child up.
 */
#include "host/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "context/errors.hpp"

extern char** environ;

namespace orbivel_desktop::host {
namespace {

using support::files::UniqueFd;

// Every failure here is the system's own: its errno sentence under one code.
support::Error os_failure(int error) {
  return context::os_error("host.process_failed", error);
}

// Ties the destroy calls to scope, so each way out of spawn() frees both objects. Copying is
// deleted because two copies would destroy the same attributes.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The program as the child's own PATH finds it: the desktop's PATH may differ from the one the
// child is given.
support::Expected<std::string, int> resolve(const std::string& program, const Environment& env) {
  // A name with a slash skips the search, so a missing file there is only reported by posix_spawn.
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return support::unexpected(ENOENT);
  std::string_view path = "/usr/bin:/bin";
  for (const auto& [name, value] : env) {
    if (name == "PATH") {
      path = value;
      break;
    }
  }
  int error = ENOENT;
  std::size_t i = 0;
  // The "<=" lets a trailing colon yield one last empty piece: "/bin:" gives "/bin", then at i = 5
  // an empty piece, which stands for the current directory.
  while (i <= path.size()) {
    std::size_t end = path.find(':', i);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(i, end - i));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      // A file that exists but cannot be executed does not end the search; it only turns the final
      // error from ENOENT into EACCES.
      error = EACCES;
    }
    i = end + 1;
  }
  return support::unexpected(error);
}

std::optional<ExitStatus> from_siginfo(const siginfo_t& info) {
  // With WNOHANG, waitid succeeds and leaves si_pid at 0 while the child still runs. The callers
  // zero the structure first, which makes this test reliable.
  if (info.si_pid == 0) return std::nullopt;
  ExitStatus status;
  // The callers ask for WEXITED alone, so any other code is a death by signal, and si_status then
  // holds the signal number instead of an exit code.
  status.signalled = info.si_code != CLD_EXITED;
  status.value = info.si_status;
  return status;
}

}  // namespace

std::string ExitStatus::text() const {
  if (!signalled) return "exit status: " + std::to_string(value);
  // Signal 9 reads "signal: 9 (SIGKILL)"; a number the library has no abbreviation for gives a
  // null pointer and reads "unknown".
  const char* abbrev = ::sigabbrev_np(value);
  std::string name = abbrev ? std::string("SIG") + abbrev : std::string("unknown");
  return "signal: " + std::to_string(value) + " (" + name + ")";
}

support::Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  auto program = resolve(options.program, options.environment);
  if (!program) return support::fail(os_failure(program.error()));

  UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device) return support::fail(os_failure(errno));
  UniqueFd parent_ends[3];
  UniqueFd child_ends[3];
  const Stream streams[3] = {options.standard_input, options.standard_output,
                             options.standard_error};
  for (int fd = 0; fd < 3; ++fd) {
    if (streams[fd] != Stream::pipe) continue;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return support::fail(os_failure(errno));
    // The child reads descriptor 0 and writes 1 and 2, so the parent keeps the write end of the
    // first pipe and the read ends of the others.
    parent_ends[fd].reset(fd == 0 ? ends[1] : ends[0]);
    child_ends[fd].reset(fd == 0 ? ends[0] : ends[1]);
  }

  SpawnSetup setup;
  for (int fd = 0; fd < 3; ++fd) {
    const int source = child_ends[fd] ? child_ends[fd].get() : null_device.get();
    // The copies made by dup2 do not carry close-on-exec, so they survive into the program while
    // the originals do not. Streams that are not piped get /dev/null.
    posix_spawn_file_actions_adddup2(&setup.actions, source, fd);
  }
  // Actions run in the order they were added, so this must follow the dup2 calls, whose sources
  // normally lie at 3 or above.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal and a blocked mask are both inherited through exec. Resetting them lets the
  // child die of SIGPIPE as command-line programs expect.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&setup.attr, &no_mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_process_group) {
    // Group 0 makes the child the leader of a new group whose id equals its pid, which is what
    // kill() relies on when it signals -pid_.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  // The child sees the name as it was given, although the file that runs is the resolved path.
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  entries.reserve(options.environment.size());
  for (const auto& [name, value] : options.environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers refer into entries, so they are taken only once it is complete, and it has to
  // live until posix_spawn returns.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return support::fail(os_failure(rc));

  ChildProcess child;
  child.pid_ = pid;
  child.own_group_ = options.new_process_group;
  child.reaped_ = false;
  // The child is not reaped yet, so the pid still names it. If the call fails, async_exited()
  // falls back to sampling.
  child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // The child's ends close here when child_ends goes out of scope; a write end left open in this
  // process would keep the output pipes from ever reaching their end.
  child.stdin_ = std::move(parent_ends[0]);
  child.stdout_ = std::move(parent_ends[1]);
  child.stderr_ = std::move(parent_ends[2]);
  return child;
}

// The source is left marked as reaped with pid -1, so its destructor does nothing. Without that
// mark, kill() would pass -1, which addresses every process the user may signal.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must be killed and reaped before its pid is overwritten.
    finish();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    reaped_ = std::exchange(other.reaped_, true);
    status_ = other.status_;
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  finish();
}

void ChildProcess::finish() {
  if (reaped_) return;
  // The kill comes first because wait() blocks until the child has ended.
  kill();
  (void)wait();
}

// Leaves the child running and unreaped. A later wait() fails with "host.process_not_ours" unless
// a status was already stored.
void ChildProcess::release() {
  reaped_ = true;
  pidfd_.reset();
}

void ChildProcess::kill() {
  if (reaped_) return;
  // The group signal also takes in descendants that stayed in the child's group.
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

support::Result<std::optional<ExitStatus>> ChildProcess::try_exit_status() {
  if (reaped_) return status_;
  siginfo_t info{};
  int rc;
  do {
    // WNOWAIT leaves the child waitable, so wait() can still collect it and the pid stays reserved
    // until then.
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return support::fail(os_failure(errno));
  return from_siginfo(info);
}

support::Result<ExitStatus> ChildProcess::wait() {
  if (reaped_) {
    if (status_) return *status_;
    return support::fail("host.process_not_ours", "The process was not started here");
  }
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    // ECHILD means there is no such child left to collect, so the pid must not be signalled again.
    if (error == ECHILD) reaped_ = true;
    return support::fail(os_failure(error));
  }
  reaped_ = true;
  pidfd_.reset();
  status_ = from_siginfo(info);
  // Without WNOHANG a successful waitid always reports a child, so the status is present.
  return *status_;
}

boost::asio::awaitable<support::Result<ExitStatus>> ChildProcess::async_wait() {
  auto exited = co_await async_exited();
  if (!exited) co_return exited;
  // The exit has already been seen, so this reaps without holding up the executor's thread.
  co_return wait();
}

// Checks the status before each wait, so an exit that has already happened returns at once. The
// process descriptor turns readable when the child ends, and the next round reads the status. The
// object must stay in place and alive until this completes.
boost::asio::awaitable<support::Result<ExitStatus>> ChildProcess::async_exited() {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto status = try_exit_status();
    if (!status) co_return support::unexpected(std::move(status).error());
    if (*status) co_return **status;
    if (pidfd_) {
      // The descriptor object closes what it holds, so it gets a copy of ours.
      UniqueFd copy(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
      if (!copy) co_return support::fail(os_failure(errno));
      boost::asio::posix::stream_descriptor readable(executor, copy.release());
      co_await readable.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                   boost::asio::use_awaitable);
    } else {
      // Without a process descriptor (an old kernel) the exit is sampled.
      boost::asio::steady_timer tick(executor, std::chrono::milliseconds(20));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
  }
}

// Splits at the first "=", so "A=b=c" becomes A with the value "b=c". The result is a copy that
// later setenv calls do not change.
Environment process_environment() {
  Environment out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

}  // namespace orbivel_desktop::host
