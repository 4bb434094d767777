// The link of this computer to a hosted account.
//
// One Account lives for the whole process, shared by the account worker, the owner API and the
// relay connector. It keeps the saved record (agent.account.json) in memory behind a read-write
// lock; only `save` replaces it, after the file was written, so memory never runs ahead of the
// disk. The worker's passes and the owner's operations run one at a time under the operation
// lock. Lock order: the saved record's read lock, then the last-error mutex, then the access
// table's state lock; the request cache's mutex is taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "access/access.hpp"
#include "account/failure.hpp"
#include "account/http_client.hpp"
#include "account/requests.hpp"
#include "account/saved.hpp"
#include "data_directory/error.hpp"
#include "data_directory/socket_address.hpp"
#include "relay_grants/binding.hpp"
#include "support/async/lock.hpp"
#include "support/async/watch.hpp"
#include "support/expected.hpp"
#include "support/json/value.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::account {

using Duration = std::chrono::steady_clock::duration;

// How the worker waits between passes. The default sleeps on the steady clock; tests put one
// in that records the pauses and returns at once.
class Pacer {
 public:
  virtual ~Pacer() = default;
  // Waits `fixed`, then until `more` has passed or a wake-up arrives through `wake` (one that
  // arrived earlier, and was not yet seen, ends the wait at once).
  virtual boost::asio::awaitable<void> pause(
      Duration fixed, Duration more, support::async::WatchReceiver<std::uint64_t>& wake) = 0;
};

// Every time limit and pace of the account link.
struct AccountSettings {
  HttpLimits http;                                     // 3 s connect, 6 s per call, 128 KiB replies
  Duration uninterruptible = std::chrono::seconds(3);  // of a pause after a failed pass
  Duration linked_pause = std::chrono::seconds(30);
  Duration waiting_pause = std::chrono::seconds(5);  // not linked, or enrollment waiting
  Duration failure_base = std::chrono::seconds(5);   // doubled per failure, at most 4 times
  Duration failure_cap = std::chrono::seconds(60);
  std::uint32_t max_jitter_ms = 500;
  std::chrono::milliseconds request_window{180'000};       // longest a relayed request is offered
  std::chrono::milliseconds enrollment_window{600'000};    // an enrollment without challenge
  std::shared_ptr<Pacer> pacer;                            // null: the steady clock
  Duration decision_lock_wait = std::chrono::seconds(30);  // a decision gives up after this
  // Where the record's writes and the snapshot merges into the access table run: the agent's
  // blocking pool, whose owner keeps it running while the account is in use. Required.
  boost::asio::any_io_executor blocking;
};

// The worker's pause after a pass: failures double 5 s up to 60 s; otherwise 30 s once
// linked and 5 s before. Jitter comes on top.
Duration base_pause(const AccountSettings& settings, std::uint32_t failures, bool linked);

// "Account services are unavailable or this registration needs attention. Local coding is
// still available."
extern const std::string_view kWorkerFailure;

// Where and how to reach the relay gateway.
struct RelayRegistration {
  std::string gateway_url;  // "wss://.../relay/api/v1/" (ws for a loopback stand-in)
  std::string ticket;
  std::shared_ptr<const orbivel_relay_grants::Binding> binding;  // shared with the streams
};

class Account {
 public:
  // Reads the saved record, or starts one in memory (not written), and checks it against this
  // computer, its certificate and the control plane it was built for. Writes nothing.
  static support::Expected<std::shared_ptr<Account>, Error> open(
      std::filesystem::path path, std::string computer_id, std::string fingerprint,
      data_directory::SocketAddress local_address, std::string url,
      std::shared_ptr<access::Access> access, AccountSettings settings = {});

  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // --- The worker -------------------------------------------------------------------------
  // Passes until the removal of this computer is complete; errors only show in the status.
  static boost::asio::awaitable<void> run(std::shared_ptr<Account> account);
  // One pass under the operation lock.
  boost::asio::awaitable<support::Expected<void, Failure>> tick();
  // The rotation steps of a pass, on its working copy.
  boost::asio::awaitable<support::Expected<void, Failure>> rotate_pending(Saved& working);

  // --- Control-plane calls ----------------------------------------------------------------
  // One POST below the saved record's base address; the reply's JSON value.
  boost::asio::awaitable<support::Expected<support::json::Value, Failure>> remote(
      const Saved& saved, std::string_view path, std::optional<std::string_view> credential,
      const support::json::Value& body);
  // The sync with the worker credential (rotating while a rotation is pending). The caller holds
  // the operation lock and saves the working copy afterwards.
  boost::asio::awaitable<support::Expected<void, Failure>> sync(Saved& working);
  boost::asio::awaitable<support::Expected<void, Failure>> sync_as(Saved& working,
                                                                   std::string credential,
                                                                   bool rotating);
  // Writes the record, then makes it the one in memory.
  boost::asio::awaitable<support::Expected<void, Failure>> save(Saved record);
  // A relay ticket, or nothing while the relay is not available to this computer.
  boost::asio::awaitable<support::Expected<std::optional<RelayRegistration>, Failure>>
  relay_registration();

  // --- The owner's operations (each under the operation lock) ------------------------------
  // Starts an enrollment, or keeps the one under way; a linked computer changes nothing.
  boost::asio::awaitable<support::Expected<void, Failure>> link();
  // Starts a rotation of the worker credential unless one is pending, and wakes the worker.
  boost::asio::awaitable<support::Expected<void, Failure>> rotate_credential();
  // Approves or rejects a relayed access request the owner was shown; the request's new state.
  boost::asio::awaitable<support::Expected<std::string, Failure>> decide_access(
      std::string request_id, bool approve, std::string binding_digest);

  // --- Status and requests ----------------------------------------------------------------
  // {"authorization_version","computer_id","error","fingerprint","name","state",...}.
  support::json::Value status() const;
  // Wakes the worker; several wake-ups before it waits again count as one.
  void refresh();
  // The relay connector's report, shown by the status of a linked computer as "relay".
  void set_relay_connected(bool connected);
  // Replaces the request cache with the snapshot's pending requests, all checked, or fails and
  // keeps it.
  support::Expected<void, Error> cache_requests(const Saved& saved, const Snapshot& snapshot);
  // {"requests":[...],"sync_sequence":N}: the requests still ahead of their deadline.
  support::json::Value access_requests();

  // A copy of the saved record, taken under its read lock.
  Saved saved() const;
  const std::string& name() const { return name_; }
  std::optional<std::string> last_error() const;
  support::async::AsyncLock& operation_lock() { return operation_lock_; }
  std::uint64_t sync_sequence() const { return sync_counter_.load(); }

 private:
  Account(std::filesystem::path path, std::string name, data_directory::SocketAddress local_address,
          std::shared_ptr<access::Access> access, Saved saved, AccountSettings settings);

  boost::asio::awaitable<support::Expected<bool, Failure>> enroll(Saved& working);
  // A new enrollment in place of the working copy's worker (keeping its worker credential when
  // `keep_credential`), saved, with the worker woken.
  boost::asio::awaitable<support::Expected<void, Failure>> start_enrollment(Saved& working,
                                                                            bool keep_credential);
  void set_last_error(bool failed);

  const std::filesystem::path path_;
  const std::string name_;  // the default enrollment name
  const data_directory::SocketAddress local_address_;
  const std::shared_ptr<access::Access> access_;
  const AccountSettings settings_;

  mutable support::SharedMutex saved_mutex_;  // see support/lock_order.hpp
  Saved saved_ SUPPORT_GUARDED_BY(saved_mutex_);
  support::async::AsyncLock operation_lock_;
  mutable support::Mutex error_mutex_ SUPPORT_ACQUIRED_AFTER(saved_mutex_);  // a leaf lock
  bool failed_ SUPPORT_GUARDED_BY(error_mutex_) = false;
  support::async::WatchSender<std::uint64_t> wake_{0};
  support::Mutex cache_mutex_;  // a leaf lock
  std::map<std::string, CachedRequest> cache_ SUPPORT_GUARDED_BY(cache_mutex_);
  std::atomic<std::uint64_t> sync_counter_{0};
  std::atomic<bool> pending_enrollment_{false};
  std::atomic<bool> relay_connected_{false};
};

}  // namespace orbivel_agent::account
