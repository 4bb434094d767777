#include "lan/websocket_accept.hpp"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lan/frame_limit.hpp"
#include "support/async/timeout.hpp"
#include "support/async/watch.hpp"

namespace orbivel_agent::lan {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using support::Expected;
using support::unexpected;

namespace {

constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

// The most request head the handshake reads, the websocket library's own bound for it.
constexpr std::size_t kRequestHeadBytes = 1536;

// The TLS stream as the websocket sees it: reads pass through the inbound frame limit, writes
// go on whole. The bytes read after the request head during the handshake are handed on first,
// through the limit like the rest.
//
// The TLS stream writes only the first buffer of a sequence at a time, and the websocket hands it
// a frame as its head and its payload: unjoined, every frame would leave as two records in two
// sends, the payload a completion later than its head. The flat stream joins them, so a frame
// leaves in one record and one send.
class FrameLimitedStream {
 public:
  using executor_type = TlsStream::executor_type;
  using next_layer_type = TlsStream;

  FrameLimitedStream(TlsStream stream, const ConnectionSettings& settings)
      : next_(std::move(stream)),
        limit_(settings.max_frame),
        drain_time_(settings.close_drain),
        drain_bytes_(settings.close_drain_bytes) {}

  executor_type get_executor() { return next_.get_executor(); }
  TlsStream& next_layer() { return next_.next_layer(); }
  const TlsStream& next_layer() const { return next_.next_layer(); }

  void set_early_bytes(std::string bytes) {
    early_ = std::move(bytes);
    early_pos_ = 0;
  }

  // From here on, what the websocket writes is kept here and leaves with its write after
  // `send_with_next`: the frames of several messages then go out in one record and one send.
  // The bytes leave inside one of the websocket's own writes, never beside them (it answers
  // pings and closes on its own, from its read side).
  void gather() { gathering_ = true; }
  // The next write takes its bytes into the gathered ones and sends them all; writes go
  // directly again after it.
  void send_with_next() { sending_ = true; }
  // Drops what was gathered and not sent (the websocket failed) and writes directly again.
  void drop_gathered() {
    gathering_ = false;
    sending_ = false;
    gathered_.clear();
  }

  // The websocket ends the transport below it: at once after a closing handshake, but after
  // dropping what the peer still sends when it stopped reading in the middle of a frame (the
  // frame it refused), so that its close frame is not lost in the reset that closing a socket
  // with unread bytes causes.
  asio::awaitable<beast::error_code> teardown(beast::role_type role) {
    if (!limit_.between_frames()) {
      (void)co_await support::async::with_timeout(drain(), drain_time_);
    }
    auto token = kUseAwaitable;
    auto [ec] = co_await asio::async_initiate<decltype(token), void(beast::error_code)>(
        [this, role](auto handler) {
          beast::async_teardown(role, next_layer(), std::move(handler));
        },
        token);
    co_return ec;
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (!gathering_) return next_.async_write_some(buffers, std::forward<Token>(token));
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        GatherOp<Buffers>{*this, buffers}, token, next_);
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        ReadOp<Buffers>{*this, buffers}, token, next_);
  }

 private:
  template <typename Buffers>
  struct ReadOp {
    enum class Step { start, head_read, payload_read, posted };
    FrameLimitedStream& stream;
    Buffers out;
    Step step = Step::start;
    std::size_t delivered = 0;

    template <typename Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      auto& limit = stream.limit_;
      switch (step) {
        case Step::start:
          break;
        case Step::head_read:
          if (ec) return self.complete(ec, 0);
          limit.head_added(n);
          break;
        case Step::payload_read:
          if (!ec) limit.payload_passed(n);
          return self.complete(ec, n);
        case Step::posted:
          return self.complete({}, delivered);
      }
      const bool after_io = step != Step::start;
      for (;;) {
        if (asio::buffer_size(out) == 0) return finish(self, 0, after_io);
        if (auto ready = limit.ready(); !ready.empty()) {
          const std::size_t copied =
              asio::buffer_copy(out, asio::buffer(ready.data(), ready.size()));
          limit.ready_taken(copied);
          return finish(self, copied, after_io);
        }
        const std::string_view early = std::string_view(stream.early_).substr(stream.early_pos_);
        if (limit.in_head()) {
          auto space = limit.head_space();
          if (!early.empty()) {
            const std::size_t taken = std::min(space.size(), early.size());
            std::copy_n(early.data(), taken, space.data());
            stream.early_pos_ += taken;
            limit.head_added(taken);
            continue;
          }
          step = Step::head_read;
          return stream.next_.async_read_some(asio::buffer(space.data(), space.size()),
                                              std::move(self));
        }
        const std::size_t cap = static_cast<std::size_t>(
            std::min<std::uint64_t>(limit.payload_left(), asio::buffer_size(out)));
        if (!early.empty()) {
          const std::size_t copied =
              asio::buffer_copy(beast::buffers_prefix(cap, out), asio::buffer(early));
          stream.early_pos_ += copied;
          limit.payload_passed(copied);
          return finish(self, copied, after_io);
        }
        step = Step::payload_read;
        return stream.next_.async_read_some(beast::buffers_prefix(cap, out), std::move(self));
      }
    }

    // A read that needed no I/O completes through the executor, never inside its initiation.
    template <typename Self>
    void finish(Self& self, std::size_t n, bool after_io) {
      if (after_io) return self.complete({}, n);
      delivered = n;
      step = Step::posted;
      asio::post(stream.next_.get_executor(), std::move(self));
    }
  };

  // Takes the bytes of one write into the gathered ones. It completes through the handler's
  // executor, never inside its initiation, or, when it is the write to send with, once all the
  // gathered bytes are written.
  template <typename Buffers>
  struct GatherOp {
    FrameLimitedStream& stream;
    Buffers in;
    std::size_t taken = 0;
    bool started = false;
    bool sends = false;  // the write that sends everything gathered

    template <typename Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t = 0) {
      if (started) {
        if (sends) stream.gathered_.clear();
        return self.complete(ec, ec ? 0 : taken);
      }
      started = true;
      auto& gathered = stream.gathered_;
      const std::size_t before = gathered.size();
      taken = asio::buffer_size(in);
      gathered.resize(before + taken);
      asio::buffer_copy(asio::buffer(gathered.data() + before, taken), in);
      if (!stream.sending_) return asio::post(std::move(self));
      sends = true;
      stream.gathering_ = false;
      stream.sending_ = false;
      asio::async_write(stream.next_, asio::buffer(gathered), std::move(self));
    }
  };

  // Reads and drops until the rest of the frame has come, the peer ends its side, the transport
  // fails or the byte bound is reached.
  asio::awaitable<void> drain() {
    // The rest of the frame under way is what such a peer writes before it reads; a head not
    // yet whole says nothing of it.
    const std::uint64_t rest = limit_.in_head() ? drain_bytes_ : limit_.payload_left();
    const std::uint64_t bound = std::min<std::uint64_t>(rest, drain_bytes_);
    std::uint64_t dropped = early_.size() - early_pos_;
    early_.clear();
    early_pos_ = 0;
    std::vector<std::uint8_t> scratch(64 * 1024);
    while (dropped < bound) {
      auto [ec, n] = co_await next_layer().async_read_some(asio::buffer(scratch), kUseAwaitable);
      if (ec) co_return;
      dropped += n;
    }
  }

  beast::flat_stream<TlsStream> next_;
  bool gathering_ = false;
  bool sending_ = false;
  std::string gathered_;
  InboundFrameLimit limit_;
  ConnectionSettings::Duration drain_time_;
  std::size_t drain_bytes_;
  std::string early_;
  std::size_t early_pos_ = 0;
};

// The websocket's closing handshake ends the TLS session and the socket below the limit (the
// socket is only used asynchronously, so there is no blocking form).
template <typename Handler>
void async_teardown(beast::role_type role, FrameLimitedStream& stream, Handler&& handler) {
  // The teardown runs where its caller does (the connection's strand): its drain is a timed race,
  // and on the socket's own executor, the I/O threads at large, its limit would cancel the drain
  // from another thread than the one running it.
  auto executor = asio::get_associated_executor(handler, stream.get_executor());
  asio::co_spawn(
      executor, stream.teardown(role),
      asio::bind_executor(executor, [handler = std::forward<Handler>(handler)](
                                        std::exception_ptr, beast::error_code ec) mutable {
        std::move(handler)(ec);
      }));
}

class BeastSocket : public MessageSocket {
 public:
  BeastSocket(TlsStream stream, const ConnectionSettings& settings)
      : ws_(std::move(stream), settings),
        handshake_timeout_(settings.handshake_timeout),
        close_grace_(settings.close_grace) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = settings.handshake_timeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.write_buffer_bytes(settings.write_buffer);
    ws_.auto_fragment(true);
    ws_.read_message_max(settings.max_message_before_admission);
    ws_.binary(true);
  }

  // The request is read here rather than by the websocket, so that the bytes a client sent
  // after it (its first frames) pass through the frame limit too. One deadline covers the
  // request and the answer; when it passes the socket is closed under them.
  asio::awaitable<Expected<void, Error>> accept(std::string already_read) {
    auto& tls = ws_.next_layer().next_layer();
    auto done = std::make_shared<bool>(false);
    asio::steady_timer deadline(co_await asio::this_coro::executor, handshake_timeout_);
    deadline.async_wait([&tls, done](beast::error_code ec) {
      if (ec || *done) return;
      beast::error_code ignored;
      tls.lowest_layer().close(ignored);
    });
    auto handshake = co_await accept_request(tls, std::move(already_read));
    *done = true;
    deadline.cancel();
    co_return handshake;
  }

  asio::awaitable<Expected<void, Error>> accept_request(TlsStream& tls, std::string already_read) {
    beast::flat_static_buffer<kRequestHeadBytes> buffer;
    if (already_read.size() > buffer.max_size()) {
      co_return unexpected(Error("websocket handshake failed: request head too large"));
    }
    buffer.commit(
        asio::buffer_copy(buffer.prepare(already_read.size()), asio::buffer(already_read)));
    beast::http::request_parser<beast::http::empty_body> parser;
    auto [read_ec, read_size] =
        co_await beast::http::async_read(tls, buffer, parser, kUseAwaitable);
    (void)read_size;
    if (read_ec) co_return unexpected(Error("websocket handshake failed: " + read_ec.message()));
    ws_.next_layer().set_early_bytes(beast::buffers_to_string(buffer.data()));
    auto [ec] = co_await ws_.async_accept(parser.get(), kUseAwaitable);
    if (ec) co_return unexpected(Error("websocket handshake failed: " + ec.message()));
    co_return Expected<void, Error>();
  }

  asio::awaitable<Expected<std::optional<SocketMessage>, Error>> read() override {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws_.async_read(buffer, kUseAwaitable);
    (void)size;
    if (ec == websocket::error::closed) co_return std::optional<SocketMessage>();
    if (ec) co_return unexpected(Error("websocket read failed: " + ec.message()));
    co_return SocketMessage{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<Expected<void, Error>> write(std::span<const std::uint8_t> message) override {
    if (closing_) co_return unexpected(Error("websocket is closing"));
    auto [ec, size] =
        co_await ws_.async_write(asio::buffer(message.data(), message.size()), kUseAwaitable);
    (void)size;
    if (ec) co_return unexpected(Error("websocket write failed: " + ec.message()));
    co_return Expected<void, Error>();
  }

  // The first message leaves at once; the frames of the others are gathered below the
  // websocket and leave together after it.
  asio::awaitable<Expected<void, Error>> write_all(
      std::span<const std::vector<std::uint8_t>> messages) override {
    if (messages.empty()) co_return Expected<void, Error>();
    auto first = co_await write(messages.front());
    if (!first || messages.size() == 1) co_return first;
    auto& stream = ws_.next_layer();
    stream.gather();
    const auto rest = messages.subspan(1);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (i + 1 == rest.size()) stream.send_with_next();
      auto [ec, size] =
          co_await ws_.async_write(asio::buffer(rest[i].data(), rest[i].size()), kUseAwaitable);
      (void)size;
      if (ec) {
        stream.drop_gathered();
        co_return unexpected(Error("websocket write failed: " + ec.message()));
      }
    }
    co_return Expected<void, Error>();
  }

  asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    // Beast's close waits for the peer's answering close frame; a peer that never answers must
    // not hold the socket, so the wait is bounded and the transport then cut.
    // One close frame, whoever asks first: the connection and its revocation watcher may both,
    // and the later one waits until the frame has gone out.
    if (closing_) {
      auto closed = closed_.subscribe();
      (void)co_await closed.wait_for([](bool done) { return done; });
      co_return;
    }
    closing_ = true;
    websocket::close_reason why(static_cast<websocket::close_code>(code),
                                beast::string_view(reason.data(), reason.size()));
    auto closing = close_frame(why);
    (void)co_await support::async::with_timeout(std::move(closing), close_grace_);
    closed_.send(true);
  }

  asio::awaitable<void> close_frame(websocket::close_reason why) {
    auto [ec] = co_await ws_.async_close(why, kUseAwaitable);
    (void)ec;
  }

  void set_read_limit(std::size_t bytes) override { ws_.read_message_max(bytes); }

  void abort() override {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  websocket::stream<FrameLimitedStream> ws_;
  ConnectionSettings::Duration handshake_timeout_;
  ConnectionSettings::Duration close_grace_;
  bool closing_ = false;
  support::async::WatchSender<bool> closed_{false};
};

}  // namespace

asio::awaitable<Expected<std::shared_ptr<MessageSocket>, Error>> accept_websocket(
    TlsStream stream, std::string already_read, const ConnectionSettings& settings) {
  auto socket = std::make_shared<BeastSocket>(std::move(stream), settings);
  auto accepted = co_await socket->accept(std::move(already_read));
  SUPPORT_CO_RETURN_IF_ERROR(accepted);
  co_return std::shared_ptr<MessageSocket>(std::move(socket));
}

}  // namespace orbivel_agent::lan
