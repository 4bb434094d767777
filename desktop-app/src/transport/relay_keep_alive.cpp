#include "relay_keep_alive.hpp"

#include <random>
#include <utility>
#include <variant>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_protocol_contracts/rpc/envelope.hpp"
#include "agent_protocol_core/framing.hpp"

namespace orbivel_desktop::transport {

namespace asio = boost::asio;
namespace rpc = agent_protocol_contracts::rpc;
namespace framing = agent_protocol_core::framing;

namespace {

// A Pong envelope is a handful of bytes; anything longer is the page's and is not decoded.
constexpr std::size_t kLargestPong = 32;

std::uint64_t random_nonce() {
  std::random_device source;
  return (static_cast<std::uint64_t>(source()) << 32) ^ source();
}

}  // namespace

RelayKeepAlive::RelayKeepAlive(std::chrono::milliseconds idle_limit)
    : idle_limit_(idle_limit), next_nonce_(random_nonce()) {}

bool RelayKeepAlive::heard(std::span<const std::uint8_t> message) {
  last_heard_ = Clock::now();
  if (!welcomed_) {
    // Nothing but the Welcome answers a Ping before it: the agent ignores a Ping sent earlier
    // and ends the connection.
    auto envelope = framing::decode(message);
    welcomed_ = envelope && envelope->body && std::holds_alternative<rpc::Welcome>(*envelope->body);
    return false;
  }
  if (!pending_nonce_ || message.size() > kLargestPong) return false;
  auto envelope = framing::decode(message);
  if (!envelope || !envelope->body) return false;
  const auto* pong = std::get_if<rpc::Pong>(&*envelope->body);
  if (pong == nullptr || pong->nonce != *pending_nonce_) return false;
  pending_nonce_.reset();
  return true;
}

asio::awaitable<void> RelayKeepAlive::run(std::function<void(std::string frame)> send) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The Ping of the current silence, if one went out; a message from the agent starts a new one.
  Clock::time_point pinged_for = Clock::time_point::min();
  while (true) {
    const auto silent_since = last_heard_;
    const auto now = Clock::now();
    if (now - silent_since >= idle_limit_) co_return;
    const auto ping_at = silent_since + idle_limit_ / 2;
    if (welcomed_ && now >= ping_at && pinged_for != silent_since) {
      pinged_for = silent_since;
      pending_nonce_ = next_nonce_++;
      auto frame =
          framing::encode({rpc::kProtocolMajor, rpc::kProtocolMinor, rpc::Ping{*pending_nonce_}});
      if (frame) send(std::string(frame->begin(), frame->end()));
    }
    timer.expires_at(now < ping_at ? ping_at : silent_since + idle_limit_);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace orbivel_desktop::transport
