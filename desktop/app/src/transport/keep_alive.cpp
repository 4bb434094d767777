#include "keep_alive.hpp"

#include <random>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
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
using namespace asio::experimental::awaitable_operators;

namespace {

// A Pong envelope is a handful of bytes; anything longer is the page's and is not decoded.
constexpr std::size_t kLargestPong = 32;

std::uint64_t random_nonce() {
  std::random_device source;
  return (static_cast<std::uint64_t>(source()) << 32) ^ source();
}

}  // namespace

KeepAlive::KeepAlive(std::chrono::milliseconds idle_limit, Peer peer)
    : idle_limit_(idle_limit), peer_(peer), next_nonce_(random_nonce()) {}

void KeepAlive::heard_control_frame() {
  // Behind the gateway these are the gateway's, which answers for an agent that stopped.
  if (peer_ == Peer::agent) last_heard_ = Clock::now();
}

void KeepAlive::heard_data() {
  last_heard_ = Clock::now();
}

bool KeepAlive::heard(std::span<const std::uint8_t> message) {
  heard_data();
  if (peer_ == Peer::agent) return false;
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

bool KeepAlive::may_ask() const {
  return peer_ == Peer::agent || welcomed_;
}

std::string KeepAlive::question() {
  if (peer_ == Peer::agent) return {};
  pending_nonce_ = next_nonce_++;
  auto frame =
      framing::encode({rpc::kProtocolMajor, rpc::kProtocolMinor, rpc::Ping{*pending_nonce_}});
  return frame ? std::string(frame->begin(), frame->end()) : std::string();
}

asio::awaitable<void> KeepAlive::run(Ask ask) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The handshake that opened the socket was the peer's last word.
  last_heard_ = Clock::now();
  // The silence already asked about; a message from the agent starts a new one.
  Clock::time_point asked_for = Clock::time_point::min();
  while (true) {
    const auto silent_since = last_heard_;
    const auto now = Clock::now();
    const auto dead_at = silent_since + idle_limit_;
    if (now >= dead_at) co_return;
    const auto ask_at = silent_since + idle_limit_ / 2;
    boost::system::error_code ec;
    if (now >= ask_at && asked_for != silent_since && may_ask()) {
      asked_for = silent_since;
      std::string agent_ping = question();
      if (peer_ == Peer::agent_behind_gateway && agent_ping.empty()) continue;
      // The question may wait behind a write the peer no longer reads; the limit still holds.
      timer.expires_at(dead_at);
      const auto first = co_await (ask(std::move(agent_ping)) ||
                                   timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
      if (first.index() == 1) co_return;
      if ((co_await asio::this_coro::cancellation_state).cancelled() !=
          asio::cancellation_type::none) {
        co_return;
      }
      continue;
    }
    timer.expires_at(now < ask_at ? ask_at : dead_at);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace orbivel_desktop::transport
