#include "main/control_input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/json/record.hpp"

namespace orbivel_agent {
namespace {

// The control record before its tag is checked; keys in any order, each at most once.
struct ControlMessage {
  std::string event;
  std::uint32_t version = 0;
};

const support::json::RecordSpec<ControlMessage>& json_record(const ControlMessage*) {
  namespace json = support::json;
  static const json::RecordSpec<ControlMessage> spec{
      "ControlMessage",
      {json::required<&ControlMessage::event>("event"),
       json::required<&ControlMessage::version>("version")},
      json::UnknownFields::refuse};
  return spec;
}

}  // namespace

ControlResult decode_control_line(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > kControlLineLimit) {
    return support::unexpected(Error("Control record exceeds the 16 KiB limit"));
  }
  if (bytes.back() != '\n') {
    return support::unexpected(Error("Control record must end with a newline"));
  }
  auto message = support::json::read_text<ControlMessage>(bytes);
  if (!message) return support::unexpected(Error(message.error().message()));
  if (message->event != "shutdown") {
    return support::unexpected(
        Error("unknown variant `" + message->event + "`, expected `shutdown`"));
  }
  if (message->version != 2) {
    return support::unexpected(
        Error("Unsupported control protocol version " + std::to_string(message->version)));
  }
  return {};
}

ControlResult read_control_record(int fd) {
  std::string line;
  while (line.size() <= kControlLineLimit) {
    char byte = 0;
    ssize_t n = ::read(fd, &byte, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::unexpected(system_error(errno));
    }
    if (n == 0) break;
    line += byte;
    if (byte == '\n') break;
  }
  return decode_control_line(line);
}

namespace {

namespace asio = boost::asio;

// Waits for standard input to be readable before each byte, so that no thread ever blocks on it
// and the wait ends with the loop that runs it. Input that the reactor cannot watch (a regular
// file, /dev/null) never blocks, and is read at once.
asio::awaitable<ControlResult> read_when_ready(asio::posix::stream_descriptor& input) {
  std::string line;
  while (line.size() <= kControlLineLimit) {
    auto [waited] = co_await input.async_wait(asio::posix::descriptor_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
    if (waited && waited != asio::error::operation_not_supported) {
      co_return support::unexpected(system_error(waited));
    }
    if (waited) co_return read_control_record(input.native_handle());
    char byte = 0;
    const ssize_t n = ::read(input.native_handle(), &byte, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      co_return support::unexpected(system_error(errno));
    }
    if (n == 0) break;
    line += byte;
    if (byte == '\n') break;
  }
  co_return decode_control_line(line);
}

// Waiting puts the descriptor in non-blocking mode, which standard input shares with whoever
// else holds it (a terminal's shell); it is put back before the descriptor goes.
asio::awaitable<void> read_control_input(std::unique_ptr<asio::posix::stream_descriptor> input,
                                         support::async::OneshotSender<ControlResult> sender) {
  struct BlockingAgain {
    int fd;
    ~BlockingAgain() {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
  } blocking_again{input->native_handle()};
  sender.send(co_await read_when_ready(*input));
}

}  // namespace

support::Expected<support::async::OneshotReceiver<ControlResult>, Error> control_input(
    const asio::any_io_executor& io) {
  // A descriptor of our own, so that closing it leaves standard input open.
  const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return support::unexpected(
        Error::wrap("Could not start the control reader", system_error(errno)));
  }
  auto input = std::make_unique<asio::posix::stream_descriptor>(io);
  boost::system::error_code code;
  input->assign(fd, code);
  if (code) {
    ::close(fd);
    return support::unexpected(
        Error::wrap("Could not start the control reader", system_error(code)));
  }
  auto [sender, receiver] = support::async::make_oneshot<ControlResult>();
  asio::co_spawn(io, read_control_input(std::move(input), std::move(sender)), asio::detached);
  return std::move(receiver);
}

}  // namespace orbivel_agent
