// Every limit of the coordinator, with the system's values. Tests shorten them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "authentication/endpoint.hpp"
#include "harness/settings.hpp"

namespace orbivel_agent::coordinator {

struct RelaySettings {
  // The wait before reading the store again after a failed read; doubled per failure up to
  // `max_backoff`, back to `initial_backoff` after a good read.
  std::chrono::steady_clock::duration initial_backoff = std::chrono::milliseconds(25);
  std::chrono::steady_clock::duration max_backoff = std::chrono::seconds(1);
};

struct CoordinatorSettings {
  using Clock = std::chrono::steady_clock;

  // The pooled adapter processes the coordinator starts.
  harness::HarnessSettings harness;
  // The sign-in endpoints it creates.
  authentication::EndpointSettings authentication;
  RelaySettings relay;

  // "close_session" when a session runtime is released.
  Clock::duration close_limit = std::chrono::seconds(5);
  // The agent's shutdown: how long each live runtime may take to stop its work. They stop all
  // at once, so the whole takes about this long however many there are.
  Clock::duration shutdown_stop_limit = std::chrono::seconds(30);
  // A whole adapter operation of a harness selection or switch, and the creation of its
  // provider session within it.
  Clock::duration bridge_wait_limit = std::chrono::seconds(25);
  Clock::duration prepare_limit = std::chrono::seconds(20);
  // The idle reaper: the pause between its runs, and how long a runtime must have been idle
  // to be released (pooled processes: harness.pool_idle_limit).
  Clock::duration reaper_period = std::chrono::seconds(30);
  Clock::duration session_idle_limit = std::chrono::seconds(1800);
  // The monotonic clock of the adapter pool's idle times.
  std::function<Clock::time_point()> steady_now = Clock::now;

  // Trash: how long a trashed session is kept before it is deleted for good, and how long its
  // runtime may take to stop when it is trashed or deleted.
  std::int64_t trash_retention_secs = 2'592'000;
  std::chrono::steady_clock::duration trash_stop_limit = std::chrono::seconds(30);
  // The expiry worker: the pause between its runs and the most sessions one run deletes.
  std::chrono::steady_clock::duration expiry_period = std::chrono::seconds(60);
  std::size_t expiry_batch = 100;
  // Whole seconds since the Unix epoch for Trash and expiry; empty: the system clock.
  std::function<std::int64_t()> unix_now;

  // Model catalogs: the adapter conversation of one catalog refresh (a silent adapter must not
  // hold the gates a refresh holds), and the provider session it may open within it.
  Clock::duration discovery_limit = std::chrono::seconds(25);
  Clock::duration discovery_prepare_limit = std::chrono::seconds(20);
  // The adapter's answer to an account limits query.
  Clock::duration limits_limit = std::chrono::seconds(25);
  // Milliseconds since the Unix epoch for catalog ages and retry times; empty: the system clock.
  std::function<std::uint64_t()> catalog_now_ms;
};

}  // namespace orbivel_agent::coordinator
