/*
 * Answers authorization checks from an in-memory token table and records wake calls for tests to
 * read back. Revocation goes by credential id, so it cuts off every token granted under that id at
 * once. Both classes guard their state with a mutex.
 */
#include "agent_protocol_core/multi/hub/testing/fakes.hpp"

namespace agent_protocol_core::multi::hub::testing {

namespace rpc = agent_protocol_contracts::rpc;

void FakeAuthorizer::grant(std::string token, std::string credential_id, std::string device_id) {
  std::lock_guard lock(mutex_);
  // Granting again lifts an earlier revocation, also for older tokens of the same credential. This
  // must precede the move of credential_id below.
  revoked_.erase(credential_id);
  tokens_[std::move(token)] = Grant{std::move(credential_id), std::move(device_id)};
}

void FakeAuthorizer::revoke(std::string_view credential_id) {
  std::lock_guard lock(mutex_);
  revoked_.emplace(credential_id);
}

std::optional<std::string> FakeAuthorizer::authorize(std::string_view device_id,
                                                     std::string_view token) {
  if (device_id.empty() || device_id.size() > 128) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(token);
  if (it == tokens_.end() || revoked_.contains(it->second.credential_id)) return std::nullopt;
  // A grant with an empty device_id accepts the token from any device.
  if (!it->second.device_id.empty() && it->second.device_id != device_id) return std::nullopt;
  return it->second.credential_id;
}

bool FakeAuthorizer::is_current(std::string_view credential_id) {
  std::lock_guard lock(mutex_);
  if (revoked_.contains(credential_id)) return false;
  for (const auto& [token, grant] : tokens_) {
    if (grant.credential_id == credential_id) return true;
  }
  return false;
}

void RecordingWaker::wake(std::string_view connection_key, std::string_view session_id) {
  {
    std::lock_guard lock(mutex_);
    wakes_.emplace_back(std::string(connection_key), std::string(session_id));
  }
  // Runs after the lock is released, so the callback can call wakes() or clear() without
  // deadlocking.
  if (on_wake) on_wake(connection_key, session_id);
}

std::vector<RecordingWaker::Wake> RecordingWaker::wakes() {
  std::lock_guard lock(mutex_);
  return wakes_;
}

void RecordingWaker::clear() {
  std::lock_guard lock(mutex_);
  wakes_.clear();
}

}  // namespace agent_protocol_core::multi::hub::testing
