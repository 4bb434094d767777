/*
 * Works out the environment for programs started on the host and opens URLs and files through the
 * desktop's opener commands. import() copies the process environment, strips what an AppImage
 * added, and runs the login shell to dump its own variables, keeping the stripped copy if that
 * fails. The choice is applied to this process and stored for host_environment(), which the
 * openers use. The first stored value stays for good, so import() has to run before anything calls
 * host_environment().
 */
#include "host/shell_environment.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "context/errors.hpp"
#include "host/paths.hpp"

namespace orbivel_desktop::host::shell_environment {
namespace {

// Every way the login shell's capture fails; start-up falls back the same way for each.
constexpr const char* kCaptureFailed = "host.login_environment_unavailable";

using Clock = std::chrono::steady_clock;

// Returns a pointer into the given environment, valid only while that is left unchanged. With
// duplicate names the first one counts.
const std::string* find_value(const Environment& environment, std::string_view name) {
  for (const auto& [key, value] : environment) {
    if (key == name) return &value;
  }
  return nullptr;
}

bool is_path_list(std::string_view name) {
  return std::find(kPathListVariables.begin(), kPathListVariables.end(), name) !=
         kPathListVariables.end();
}

// Reads what the pipe holds now, without waiting. False on a read error or when the output
// would grow past the limit (`error` says which); `end` is set at the end of output.
bool read_available(int output, std::string& bytes, bool& end, std::size_t max_output,
                    support::Error& error) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(output, chunk, sizeof chunk);
    if (n > 0) {
      // Checked before appending, so bytes never grows past the limit, and output of exactly
      // max_output still passes.
      if (bytes.size() + static_cast<std::size_t>(n) > max_output) {
        error = support::Error(kCaptureFailed, "the shell's output was too large");
        return false;
      }
      bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      end = true;
      return true;
    }
    if (errno == EINTR) continue;
    // The pipe is non-blocking, so EAGAIN means it is empty for now. On a blocking descriptor the
    // loop would hang in read instead.
    if (errno == EAGAIN) return true;
    error = support::Error::wrap("read failed", context::os_error(kCaptureFailed, errno));
    return false;
  }
}

// The shell's output once the shell has exited and the pipe has given up what it holds, or why
// not. The shell exits only after `env` has written the whole dump into the pipe, so its exit
// ends the capture: a process that the start-up files moved out of the shell's group and that
// keeps the pipe open cannot hold start-up until the limit.
support::Result<std::string> run_shell(ChildProcess& shell, int output,
                                       const ImportSettings& settings) {
  const auto deadline = Clock::now() + settings.limit;
  std::string bytes;
  support::Error error;
  bool end_of_output = false;
  for (;;) {
    // The exit is asked for before the pipe is read, so the read that follows an exit picks up
    // whatever was written since the last round.
    auto status = shell.try_exit_status();
    if (!status)
      return support::fail(support::Error::wrap("exit status unreadable", std::move(status).error(),
                                                kCaptureFailed));
    if (*status) {
      if (!(*status)->success()) {
        return support::fail(kCaptureFailed, "the shell ended with " + (*status)->text());
      }
      if (!end_of_output &&
          !read_available(output, bytes, end_of_output, settings.max_output, error)) {
        return support::unexpected(std::move(error));
      }
      return bytes;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return support::fail(kCaptureFailed, "the shell did not finish in time");
    }
    // Waits for the shorter of the time left and the poll interval, so an exit is noticed even if
    // the pipe stays silent. Rounding up keeps a rest of 0.4 ms from becoming a timeout of 0 and a
    // busy loop.
    const auto wait = std::min(deadline - now, Clock::duration(settings.status_poll));
    const int timeout_ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    // A pipe whose writers are gone polls as ready at once, so from here on the loop sleeps
    // between status checks.
    if (end_of_output) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    pollfd readable{output, POLLIN, 0};
    const int ready = ::poll(&readable, 1, timeout_ms);
    if (ready < 0 && errno != EINTR)
      return support::fail(
          support::Error::wrap("poll failed", context::os_error(kCaptureFailed, errno)));
    if (ready > 0 && !read_available(output, bytes, end_of_output, settings.max_output, error)) {
      return support::unexpected(std::move(error));
    }
  }
}

std::mutex host_environment_mutex;
// Readers load the pointer without the mutex. The release store pairs with their acquire load, so
// whoever sees the pointer also sees a fully built environment.
std::atomic<const Environment*> host_environment_value{nullptr};

void set_host_environment_once(Environment environment) {
  std::lock_guard lock(host_environment_mutex);
  // The first value wins. Replacing it would break the references already handed out.
  if (host_environment_value.load(std::memory_order_relaxed) != nullptr) return;
  // Lives as long as the process: readers keep references to it.
  host_environment_value.store(new Environment(std::move(environment)), std::memory_order_release);
}

}  // namespace

// Removes three AppImage variables and, from path lists, the entries inside APPDIR. With
// APPDIR=/tmp/x, a list "/tmp/x/bin:/usr/bin" becomes "/usr/bin", and a list wholly inside APPDIR
// loses its variable. Without an absolute APPDIR nothing is changed.
Environment clean_appimage_environment(Environment environment) {
  const std::string* appdir_value = find_value(environment, "APPDIR");
  if (!appdir_value || appdir_value->empty() || appdir_value->front() != '/') return environment;
  const std::string appdir = *appdir_value;
  Environment out;
  for (auto& [name, value] : environment) {
    if (name == "ARGV0" || name == "APPDIR" || name == "APPIMAGE") continue;
    if (!is_path_list(name)) {
      out.emplace_back(std::move(name), std::move(value));
      continue;
    }
    std::string kept;
    // Tracked apart from kept because an empty piece is kept too: ":/usr/bin" needs its leading
    // colon back although kept is still empty at that point.
    bool any = false;
    std::size_t i = 0;
    while (i <= value.size()) {
      std::size_t end = value.find(':', i);
      if (end == std::string::npos) end = value.size();
      std::string_view piece(value.data() + i, end - i);
      if (!path_within(piece, appdir)) {
        if (any) kept += ':';
        kept += piece;
        any = true;
      }
      i = end + 1;
    }
    if (any) out.emplace_back(std::move(name), std::move(kept));
  }
  return out;
}

support::Result<Environment> parse(std::string_view dump) {
  // Each record ends with NUL, so a dump that does not was cut short and is refused whole.
  if (dump.empty() || dump.back() != '\0') {
    return support::fail(kCaptureFailed, "the dump does not end with NUL");
  }
  // Drops the final terminator, since the loop would otherwise find an empty record behind it and
  // fail for want of a name.
  dump.remove_suffix(1);
  Environment out;
  std::size_t i = 0;
  while (i <= dump.size()) {
    std::size_t end = dump.find('\0', i);
    if (end == std::string_view::npos) end = dump.size();
    std::string_view record = dump.substr(i, end - i);
    // Only the first "=" separates, and records end at NUL, so values may hold both "=" and line
    // breaks.
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return support::fail(kCaptureFailed, "an entry has no name");
    }
    out.emplace_back(std::string(record.substr(0, eq)), std::string(record.substr(eq + 1)));
    i = end + 1;
  }
  return out;
}

support::Result<Environment> capture_login_environment(const Environment& environment,
                                                       const ImportSettings& settings) {
  const std::string* shell_value = find_value(environment, "SHELL");
  SpawnOptions options;
  options.program = shell_value ? *shell_value : std::string("/bin/sh");
  // An interactive login shell reads the user's profile and interactive start-up files before it
  // runs the dump command.
  options.args = {"-ilc", std::string(kDumpCommand)};
  options.environment = environment;
  options.standard_output = Stream::pipe;
  // Its own group lets the kill() below reach processes that the start-up files left behind.
  options.new_process_group = true;
  auto shell = ChildProcess::spawn(options);
  if (!shell)
    return support::fail(support::Error::wrap("the shell could not start", std::move(shell).error(),
                                              kCaptureFailed));
  support::files::UniqueFd output = shell->take_stdout();
  // read_available() depends on this flag to return when the pipe is empty.
  const int flags = ::fcntl(output.get(), F_GETFL);
  ::fcntl(output.get(), F_SETFL, flags | O_NONBLOCK);

  auto bytes = run_shell(*shell, output.get(), settings);
  // Runs on success as well as failure. run_shell() only observes the exit, so the shell is still
  // unreaped here and its group id cannot have been reused; wait() then collects it.
  shell->kill();
  (void)shell->wait();
  if (!bytes) return support::unexpected(std::move(bytes).error());

  // Start-up files may print text of their own first, so all output up to and including the marker
  // is dropped.
  const std::size_t marker = bytes->find(kMarker);
  if (marker == std::string::npos) return support::fail(kCaptureFailed, "no marker");
  return parse(std::string_view(*bytes).substr(marker + kMarker.size()));
}

// Sets or overwrites variables but removes none. setenv must not run while another thread reads
// the environment, so this belongs before such threads start.
void apply_to_process(const Environment& environment, bool keep_path_lists) {
  for (const auto& [name, value] : environment) {
    // Lets a process started from an AppImage keep its own path lists, while programs given
    // host_environment() get the chosen ones.
    if (keep_path_lists && is_path_list(name)) continue;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

void import(const ImportSettings& settings) {
  const Environment inherited = process_environment();
  Environment cleaned = clean_appimage_environment(inherited);
  auto captured = capture_login_environment(cleaned, settings);
  Environment chosen;
  if (captured) {
    chosen = std::move(*captured);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kImportFailed.size()), kImportFailed.data());
    chosen = std::move(cleaned);
  }
  // Asks the inherited copy, because cleaning has already taken an absolute APPDIR out of the
  // others.
  apply_to_process(chosen, find_value(inherited, "APPDIR") != nullptr);
  set_host_environment_once(std::move(chosen));
}

const Environment& host_environment() {
  if (const Environment* set = host_environment_value.load(std::memory_order_acquire)) {
    return *set;
  }
  // Reached when import() has stored nothing yet. Threads that race here all return the value
  // stored first, which is why the pointer is loaded again.
  set_host_environment_once(clean_appimage_environment(process_environment()));
  return *host_environment_value.load(std::memory_order_acquire);
}

std::vector<OpenerCommand> opener_candidates(std::string_view target, bool under_wsl) {
  const std::string given(target);
  // A target such as "-a.txt" becomes "./-a.txt" so that it is not read as an option. kde-open is
  // given "--" instead and takes the target unchanged.
  const std::string safe = !target.empty() && target.front() == '-' ? "./" + given : given;
  std::vector<OpenerCommand> out;
  if (under_wsl) out.push_back({"wslview", {safe}});
  out.push_back({"xdg-open", {safe}});
  out.push_back({"gio", {"open", safe}});
  out.push_back({"gnome-open", {safe}});
  out.push_back({"kde-open", {"--", given}});
  return out;
}

bool running_under_wsl() {
  struct stat info {};
  if (::stat("/proc/sys/fs/binfmt_misc/WSLInterop", &info) == 0) return true;
  std::ifstream release("/proc/sys/kernel/osrelease");
  std::string text;
  // If the file cannot be read, text stays empty and the answer is false.
  std::getline(release, text);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("microsoft") != std::string::npos;
}

support::Result<ChildProcess> start_opener(const std::vector<OpenerCommand>& candidates,
                                           const Environment& environment) {
  for (const auto& candidate : candidates) {
    SpawnOptions options;
    options.program = candidate.program;
    options.args = candidate.args;
    options.environment = environment;
    options.new_process_group = true;
    auto child = ChildProcess::spawn(options);
    // Only a failure to start moves on to the next candidate; once one runs, its exit status plays
    // no part in the choice.
    if (child) return std::move(*child);
  }
  return support::fail("host.open_failed", "Could not open system application");
}

support::Result<void> open_on_host(std::string_view target, const Environment& environment) {
  auto child = start_opener(opener_candidates(target, running_under_wsl()), environment);
  if (!child) return support::unexpected(std::move(child).error());
  // Shared so that the catch block still holds the child if no thread can be made. Moved into the
  // lambda alone, it would be destroyed there, and its destructor would kill the opener.
  auto opened = std::make_shared<ChildProcess>(std::move(*child));
  try {
    std::thread([opened] { (void)opened->wait(); }).detach();
  } catch (const std::system_error&) {
    // Without a thread to reap it the opener stays a zombie once it ends; it still opened.
    opened->release();
  }
  return {};
}

support::Result<void> open_url(std::string_view url) {
  return open_on_host(url, host_environment());
}

support::Result<void> open_path(const std::filesystem::path& path) {
  struct stat info {};
  // Reports a missing file here, since an opener that started would count as success. stat follows
  // links, so a dangling link is unavailable too.
  if (::stat(path.c_str(), &info) != 0) {
    return support::fail("host.file_unavailable", "File is unavailable");
  }
  return open_on_host(path.string(), host_environment());
}

}  // namespace orbivel_desktop::host::shell_environment
