/*
 * Decides which agent process owns a data directory, through an exclusive flock and a record file
 * that tells others how to reach the holder. acquire_with_timeout opens the lock file and runs
 * attempts under an overall limit. Each pass takes the lock and yields a Lease or, if reuse is
 * allowed, checks and probes the holder's record and yields that Record. The Lease then holds the
 * lock, publishes the record and removes it at the end. Discovery lives outside the cancellable
 * passes, so a timeout can still report how far they got.
 */
#include "instance/lease.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "data_directory/build.hpp"
#include "instance/probe.hpp"
#include "support/async/timeout.hpp"
#include "support/files/atomic_write.hpp"

namespace orbivel_agent::instance {
namespace {

namespace asio = boost::asio;

enum class Lock { taken, held_elsewhere, failed };

// Does not block, since it runs inside a coroutine. Read code only after Lock::failed: a retry
// after EINTR that then succeeds leaves the old errno in it.
Lock try_lock(int fd, int& code) {
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::taken;
    code = errno;
    if (code == EINTR) continue;
    return code == EWOULDBLOCK ? Lock::held_elsewhere : Lock::failed;
  }
}

// Paths compared by their components: repeated separators, "." components and a trailing
// separator make no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // "/a//b/./c/" becomes "/", "a", "b", "c". A leading "." is kept, so "./x" differs from "x", and
  // neither ".." nor symbolic links are resolved.
  auto components = [](const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path) {
      if (part.empty() || (part == "." && !parts.empty())) continue;
      parts.push_back(part);
    }
    return parts;
  };
  return components(a) == components(b);
}

// Whether the record is one this agent may hand its parent in place of serving.
support::Expected<void, Error> check_record(const Record& record,
                                            const data_directory::Paths& paths) {
  if (record.version != kRecordVersion || record.event != "ready") {
    return support::unexpected(Error("Unsupported local Agent record"));
  }
  if (record.configuration != build::kConfiguration || record.environment != build::kEnvironment) {
    return support::unexpected(
        Error("The running Agent and requested build configurations do not match"));
  }
  if (!same_path(record.data_dir, paths.data_dir) ||
      !same_path(record.database_path, paths.database)) {
    return support::unexpected(Error("Local Agent storage identity does not match"));
  }
  return {};
}

// The state the passes leave for the limit's report.
struct Discovery {
  // What the limit reports if no probe ever began: zero attempts and no usable record seen.
  DiscoveryDiagnostic diagnostic{0, "not_published", "record"};
  StageCell stage{"record"};
};

// The reference parameters must outlive every suspension; acquire_with_timeout keeps them in its
// own frame. The lock is moved from only when a Lease is returned.
asio::awaitable<support::Expected<Acquired, Error>> attempts(
    support::files::UniqueFd& lock, const std::filesystem::path& record_path,
    const data_directory::Paths& paths, bool reuse, const LeaseSettings& settings,
    Discovery& discovery) {
  while (true) {
    int code = 0;
    Lock state = try_lock(lock.get(), code);
    if (state == Lock::taken) {
      // Removing a record that does not exist is no error, so the first start in a directory
      // passes here too.
      std::error_code removed;
      std::filesystem::remove(record_path, removed);  // a dead holder's record
      if (removed) co_return support::unexpected(system_error(removed));
      co_return Acquired(std::in_place_type<Lease>, record_path, std::move(lock));
    }
    if (state == Lock::failed) co_return support::unexpected(system_error(code));
    if (!reuse) co_return support::unexpected(Error(std::string(kAlreadyOwned)));

    auto record = read_record(record_path);
    SUPPORT_CO_RETURN_IF_ERROR(record);
    if (*record) {  // else the holder is still starting
      // A mismatched record ends the search at once, as waiting would not change the holder's
      // build or storage. Only an absent record or a failed probe is retried.
      auto usable = check_record(**record, paths);
      SUPPORT_CO_RETURN_IF_ERROR(usable);
      net::PairingInfo target = (*record)->pairing;
      if ((*record)->local_addr) target.addr = *(*record)->local_addr;

      auto& diagnostic = discovery.diagnostic;
      ++diagnostic.attempts;
      discovery.stage.set("validation");
      // Set before the wait, so that a probe cut short by either limit already carries the right
      // reason. A finished probe overwrites it below.
      diagnostic.reason = "timeout";
      auto probe = co_await support::async::with_timeout(
          authenticate_probe(std::move(target), discovery.stage), settings.probe_limit);
      diagnostic.stage = discovery.stage.get();
      // Abandoned for the overall limit: a probe cut off says nothing about the holder, and the
      // diagnostic stays as the limit found it.
      auto state_of_task = co_await asio::this_coro::cancellation_state;
      if (state_of_task.cancelled() != asio::cancellation_type::none) {
        co_return support::unexpected(Error("abandoned"));
      }
      if (probe) diagnostic.reason = *probe ? "ready" : probe->error().message;

      if (probe && *probe) {
        // The holder may have exited after answering. Its record is handed on only if the lock is
        // still held by someone else.
        state = try_lock(lock.get(), code);
        if (state == Lock::held_elsewhere) co_return Acquired(std::move(**record));
        if (state == Lock::failed) co_return support::unexpected(system_error(code));
        // The holder has just gone: the next pass takes the lease as its own.
        if (::flock(lock.get(), LOCK_UN) != 0) co_return support::unexpected(system_error(errno));
      }
    }
    co_await support::async::sleep_for(settings.pause);
  }
}

}  // namespace

Lease::Lease(std::filesystem::path record_path, support::files::UniqueFd lock)
    : record_path_(std::move(record_path)), lock_(std::move(lock)) {}

// The destructor tells an owner by its lock, so the moved-from lease, left without one, does not
// delete the record its successor now owns.
Lease::Lease(Lease&& other) noexcept
    : record_path_(std::exchange(other.record_path_, {})), lock_(std::move(other.lock_)) {}

Lease::~Lease() {
  if (!lock_) return;
  std::error_code ignored;
  // The body runs before lock_ is destroyed, so the record goes while the lock is still held. In
  // the other order, a new holder's freshly published record could be deleted.
  std::filesystem::remove(record_path_, ignored);
}

support::Expected<void, Error> Lease::publish(const Record& record) const {
  auto text = encode(record);
  SUPPORT_RETURN_IF_ERROR(text);
  // read_record applies the same bound, so a larger record would be written but refused by every
  // reader.
  if (text->size() > kRecordBound)
    return support::unexpected(Error("Local Agent record is too large"));
  // The temporary file goes beside the record this lease owns, whatever the record says.
  auto written = support::files::write_private_file(
      record_path_, *text, {support::files::Replace::existing, kRecordBound});
  if (!written) return support::unexpected(Error(written.error().message));
  return {};
}

asio::awaitable<support::Expected<Acquired, LeaseError>> acquire_with_timeout(
    data_directory::Paths paths, bool reuse, LeaseSettings settings) {
  std::filesystem::path lock_path = paths.data_dir / kLockFile;
  // O_CLOEXEC matters for the lock itself: a flock belongs to the open file description, so a
  // descriptor inherited across exec would keep it held after this process lets go.
  support::files::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) co_return support::unexpected(system_error(errno));
  std::filesystem::path record_path = paths.data_dir / kRecordFile;

  Discovery discovery;
  auto acquired = co_await support::async::with_timeout(
      attempts(lock, record_path, paths, reuse, settings, discovery), settings.limit);
  // The outer result says whether the passes finished within the limit, the inner one how they
  // ended.
  if (acquired) {
    if (!*acquired) co_return support::unexpected(LeaseError(std::move(*acquired).error()));
    co_return std::move(**acquired);
  }
  // Abandoned wherever the passes were; the lock file closes on the way out.
  LeaseError unavailable{Error(std::string(kUnavailableCode), std::string(kUnavailable))};
  unavailable.discovery = discovery.diagnostic;
  // diagnostic.stage is updated only after a probe returns; the cell has the stage reached when
  // the limit struck.
  unavailable.discovery->stage = discovery.stage.get();
  co_return support::unexpected(std::move(unavailable));
}

}  // namespace orbivel_agent::instance
