// One pooled adapter process: its client, the handshake made once for the process, and the
// hold on the installed package it runs from.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapter_protocol/wire.hpp"
#include "data_directory/error.hpp"
#include "harness/bridge_client.hpp"
#include "harness/config.hpp"
#include "support/async/lock.hpp"
#include "support/expected.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::harness {

// An in-use hold on an installed adapter package; released when the last holder drops it.
using PackageLease = std::shared_ptr<void>;

class SharedBridge {
 public:
  using Handshake = std::shared_ptr<const adapter_protocol::wire::InitializeResult>;

  SharedBridge(std::shared_ptr<BridgeClient> client, PackageLease lease);

  // Starts the adapter; on failure the lease is released and the start's error returned.
  static support::Expected<std::shared_ptr<SharedBridge>, Error> spawn_managed(
      const boost::asio::any_io_executor& executor, const AdapterConfig& config,
      const Environment& environment, PackageLease lease, const HarnessSettings& settings = {});

  const std::shared_ptr<BridgeClient>& client() const { return client_; }

  // The adapter's handshake result. The first caller whose handshake succeeds stores it for
  // the life of the process; later and concurrent callers get that one without a request. A
  // failed handshake is not remembered: the next caller runs its own.
  boost::asio::awaitable<support::Expected<Handshake, Error>> initialize(
      std::string client_name, std::string client_version);

  // The stored result, if a handshake succeeded.
  Handshake handshake() const;

 private:
  std::shared_ptr<BridgeClient> client_;
  support::async::AsyncLock handshake_permit_;
  mutable support::Mutex handshake_mutex_;  // a leaf lock (support/lock_order.hpp)
  Handshake handshake_ SUPPORT_GUARDED_BY(handshake_mutex_);
  PackageLease lease_;
};

}  // namespace orbivel_agent::harness
