#include "harness/shared_bridge.hpp"

#include <utility>

namespace orbivel_agent::harness {
namespace asio = boost::asio;

SharedBridge::SharedBridge(std::shared_ptr<BridgeClient> client, PackageLease lease)
    : client_(std::move(client)), lease_(std::move(lease)) {}

support::Expected<std::shared_ptr<SharedBridge>, Error> SharedBridge::spawn_managed(
    const asio::any_io_executor& executor, const AdapterConfig& config,
    const Environment& environment, PackageLease lease, const HarnessSettings& settings) {
  auto client = BridgeClient::spawn_with_environment(executor, config, environment, settings);
  if (!client) {
    lease.reset();
    return support::unexpected(std::move(client).error());
  }
  return std::make_shared<SharedBridge>(std::move(*client), std::move(lease));
}

SharedBridge::Handshake SharedBridge::handshake() const {
  support::MutexLock lock(handshake_mutex_);
  return handshake_;
}

asio::awaitable<support::Expected<SharedBridge::Handshake, Error>> SharedBridge::initialize(
    std::string client_name, std::string client_version) {
  if (auto stored = handshake()) co_return stored;
  auto permit = co_await handshake_permit_.lock();
  if (!permit) co_return support::unexpected(std::string(kConnectionClosed));
  if (auto stored = handshake()) co_return stored;
  auto result = co_await client_->initialize(std::move(client_name), std::move(client_version));
  SUPPORT_CO_RETURN_IF_ERROR(result);
  auto stored =
      std::make_shared<const adapter_protocol::wire::InitializeResult>(std::move(*result));
  {
    support::MutexLock lock(handshake_mutex_);
    handshake_ = stored;
  }
  co_return stored;
}

}  // namespace orbivel_agent::harness
