/*
 * Exposes the transport's sockets and attachment requests to pages as asynchronous commands. Each
 * handler reads its arguments from the call, passes the calling window along with the page's own
 * id, and turns a reported error into a failure answer. Opening a socket and making a request also
 * take a channel from the page, which sink_of wraps so that events and progress can flow back
 * while the command's own answer travels separately.
 */
#include "main/transport_commands.hpp"

#include <mutex>

namespace orbivel_desktop::main {
namespace {

namespace asio = boost::asio;

// A page channel as the transport's event sink. A socket's events come from its one task, but
// the final close may follow a failed delivery from another thread of the runtime.
transport::EventSink sink_of(shell::Channel channel) {
  // Held by shared_ptr so that copies of the sink still use one mutex and one channel.
  struct Shared {
    std::mutex mutex;
    shell::Channel channel;
  };
  auto shared = std::make_shared<Shared>();
  shared->channel = std::move(channel);
  return [shared](std::string json_text) {
    // The lock covers the validity check and the send together, so two threads can't interleave on
    // the channel. The sink returns false when the channel is no longer valid.
    std::lock_guard lock(shared->mutex);
    return shared->channel.valid() && shared->channel.send_text(json_text);
  };
}

// Builds the string from the range and not from a C string, so zero bytes survive: 0x41 0x00 0x42
// gives a string of length 3.
std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

void register_transport_commands(Dispatcher& dispatcher,
                                 std::shared_ptr<transport::Transport> transport) {
  dispatcher.set_async("desktop_socket_open", [transport](Call call) -> asio::awaitable<Result> {
    auto endpoint = transport->endpoint_for(call.args.string("address"),
                                            call.args.optional_string("certificatePem"),
                                            call.args.optional_boolean("local").value_or(false),
                                            call.args.optional_string("profileId"));
    // Success is answered once open returns; what happens on the socket later reaches the page
    // through the events channel.
    auto opened = transport->open(call.window, call.args.string("id"), std::move(endpoint),
                                  sink_of(call.args.take_channel("events")));
    if (!opened) co_return failure(opened.error());
    co_return ok_null();
  });
  dispatcher.set_async("desktop_socket_send", [transport](Call call) -> asio::awaitable<Result> {
    // The answer waits for the transport's send to finish, so the page learns of a failed send
    // from this call.
    auto sent = co_await transport->send(call.window, call.args.string("id"),
                                         bytes_text(call.args.bytes("data")));
    if (!sent) co_return failure(sent.error());
    co_return ok_null();
  });
  dispatcher.set_async("desktop_socket_close", [transport](Call call) -> asio::awaitable<Result> {
    transport->close(call.window, call.args.string("id"));
    co_return ok_null();
  });
  dispatcher.set_async(
      "desktop_agent_http_request", [transport](Call call) -> asio::awaitable<Result> {
        transport::AttachmentCall request;
        request.transfer_id = call.args.string("transferId");
        request.address = call.args.string("address");
        request.certificate_pem = call.args.optional_string("certificatePem");
        request.local = call.args.optional_boolean("local").value_or(false);
        request.socket_id = call.args.optional_string("socketId");
        request.method = call.args.string("method");
        request.path = call.args.string("path");
        request.token = call.args.string("token");
        request.device_id = call.args.string("deviceId");
        request.headers = call.args.headers("headers");
        request.body = call.args.bytes("body");
        // A raw call (through the ipc scheme, or the bridge's raw body) is answered raw, so that
        // neither side spells the bytes out as numbers.
        const bool raw = call.body.has_value();
        // Has to follow the copy into request.body, or the request would go out empty. Afterwards
        // the call no longer needs to keep those bytes while the coroutine waits for the response.
        call.args.set("body", std::vector<std::uint8_t>{});
        auto response = co_await transport->attachment_request(
            call.window, std::move(request), sink_of(call.args.take_channel("progress")));
        if (!response) co_return failure(response.error());
        co_return Result(raw ? transport::response_frame(*response)
                             : transport::response_json(*response));
      });
  dispatcher.set_async(
      "desktop_agent_http_cancel", [transport](Call call) -> asio::awaitable<Result> {
        // The window and transferId pair is the same one given to attachment_request, so a page
        // names its transfer by the id it chose when starting it.
        transport->cancel_attachment_request(call.window, call.args.string("transferId"));
        co_return ok_null();
      });
}

}  // namespace orbivel_desktop::main
