/*
 * Waits for one JSON control line on standard input and reports the outcome through a oneshot
 * channel. A detached thread reads the line, the decoder checks it, and the result is sent once.
 * Success means a version 2 shutdown record, or input that ended before any byte arrived; other
 * input and read failures give an error.
 */
#include "main/control_input.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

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
  // At exactly the limit one more byte may still be read, which lets the decoder tell an oversized
  // line from one that just fits.
  while (line.size() <= kControlLineLimit) {
    char byte = 0;
    // Reading single bytes leaves whatever follows the newline unconsumed.
    ssize_t n = ::read(fd, &byte, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::unexpected(Error(std::strerror(errno)));
    }
    if (n == 0) break;
    line += byte;
    if (byte == '\n') break;
  }
  return decode_control_line(line);
}

support::Expected<support::async::OneshotReceiver<ControlResult>, Error> control_input() {
  auto [sender, receiver] = support::async::make_oneshot<ControlResult>();
  try {
    // Detached because the read can block for as long as standard input stays open, and a join
    // would block with it.
    std::thread([sender = std::move(sender)]() mutable {
      sender.send(read_control_record(STDIN_FILENO));
    }).detach();
  } catch (const std::system_error& error) {
    return support::unexpected(
        Error::wrap("Could not start the control reader", Error(error.what())));
  }
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(receiver);
}

}  // namespace orbivel_agent
