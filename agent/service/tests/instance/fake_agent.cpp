#include "fake_agent.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <thread>

#include "agent_protocol_core/framing.hpp"
#include "net/tls.hpp"

namespace orbivel_agent::testing {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace rpc = agent_protocol_contracts::rpc;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct FakeAgent::State {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  net::tls::Context tls;
  Answer answer = Answer::welcome;
  std::thread thread;

  mutable std::mutex mutex;
  int connections = 0;
  std::optional<rpc::Hello> hello;
  bool closed = false;
  bool closed_without_code = false;
  std::condition_variable closed_changed;
};

namespace {

using State = FakeAgent::State;
using Answer = FakeAgent::Answer;

std::vector<std::uint8_t> frame(std::uint32_t major, rpc::envelope::Body body) {
  rpc::Envelope envelope{major, rpc::kProtocolMinor, std::move(body)};
  return *agent_protocol_core::framing::encode(envelope);
}

asio::awaitable<void> serve(State* state, tcp::socket socket) {
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), *state->tls);
  if (auto [e] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kAwait);
      e) {
    co_return;
  }
  if (state->answer == Answer::stall_websocket) {
    asio::steady_timer forever(state->io, asio::steady_timer::time_point::max());
    co_await forever.async_wait(kAwait);
    co_return;
  }
  if (auto [e] = co_await ws.async_accept(kAwait); e) co_return;

  boost::beast::flat_buffer buffer;
  if (auto [e, n] = co_await ws.async_read(buffer, kAwait); e) co_return;
  auto data = buffer.cdata();
  auto hello = agent_protocol_core::framing::decode(
      std::string_view(static_cast<const char*>(data.data()), data.size()));
  if (hello && hello->body && std::holds_alternative<rpc::Hello>(*hello->body)) {
    std::lock_guard lock(state->mutex);
    state->hello = std::get<rpc::Hello>(*hello->body);
  }

  std::vector<std::uint8_t> reply;
  switch (state->answer) {
    case Answer::text_ping_then_welcome:
      ws.text(true);
      co_await ws.async_write(asio::buffer(std::string_view("hello there")), kAwait);
      co_await ws.async_ping({}, kAwait);
      reply = frame(3, rpc::Welcome{3, 1, {}});
      break;
    case Answer::welcome:
      reply = frame(3, rpc::Welcome{3, 1, {}});
      break;
    case Answer::welcome_of_major_4:
      reply = frame(4, rpc::Welcome{4, 0, {}});
      break;
    case Answer::pong:
      reply = frame(3, rpc::Pong{7});
      break;
    case Answer::garbage:
      reply = {0x07, 'n', 'o', 'p', 'e'};
      break;
    case Answer::close_before_welcome:
      co_await ws.async_close(websocket::close_code::normal, kAwait);
      co_return;
    case Answer::stall_websocket:
      co_return;
  }
  ws.binary(true);
  co_await ws.async_write(asio::buffer(reply), kAwait);
  while (true) {
    buffer.clear();
    auto [e, n] = co_await ws.async_read(buffer, kAwait);
    if (e == websocket::error::closed) {
      std::lock_guard lock(state->mutex);
      state->closed = true;
      state->closed_without_code = ws.reason().code == websocket::close_code::none;
      state->closed_changed.notify_all();
    }
    if (e) co_return;
  }
}

asio::awaitable<void> accept_all(State* state) {
  while (true) {
    auto [e, socket] = co_await state->acceptor.async_accept(kAwait);
    if (e) co_return;
    {
      std::lock_guard lock(state->mutex);
      ++state->connections;
    }
    asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

FakeAgent::FakeAgent(const std::string& cert_pem, const std::string& key_pem, Answer answer)
    : state_(std::make_unique<State>()) {
  state_->tls = *net::tls::server_tls_config(cert_pem, key_pem);
  state_->answer = answer;
  asio::co_spawn(state_->io, accept_all(state_.get()), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

// The coroutines left suspended are destroyed with the io_context, the last member of State to
// go.
FakeAgent::~FakeAgent() {
  state_->io.stop();
  state_->thread.join();
}

std::string FakeAgent::addr() const {
  return "127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

int FakeAgent::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::optional<rpc::Hello> FakeAgent::hello() const {
  std::lock_guard lock(state_->mutex);
  return state_->hello;
}

bool FakeAgent::closed_without_code(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  state_->closed_changed.wait_for(lock, limit, [&] { return state_->closed; });
  return state_->closed_without_code;
}

}  // namespace orbivel_agent::testing
