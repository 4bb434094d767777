// JSON-RPC requests and responses on the bridge.
#include <string>
#include <utility>

#include "harness/bridge_client.hpp"
#include "harness/diagnostics.hpp"
#include "harness/request_context.hpp"
#include "harness/transport.hpp"
#include "harness/wire.hpp"
#include "support/json/record.hpp"

namespace orbivel_agent::harness {
namespace asio = boost::asio;
namespace json = support::json;
using support::unexpected;

namespace {

// Removes the request's pending entry however the request ends, so a late reply is dropped.
class PendingRequest {
 public:
  // Holds its own share of the transport, so the destructor can call forget even if the client has
  // dropped the transport by then.
  PendingRequest(std::shared_ptr<BridgeClient::Transport> transport, std::string id)
      : transport_(std::move(transport)), id_(std::move(id)) {}
  // A copy would run forget when it was destroyed and remove the entry while the request still
  // waits for its reply.
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() { transport_->forget(id_); }

 private:
  std::shared_ptr<BridgeClient::Transport> transport_;
  std::string id_;
};

// What the recorder learns of one request: an operation when the params name a session, else
// single events.
class RequestRecord {
 public:
  // A null recorder turns every later call into a no-op. Otherwise the params decide the form:
  // with a usable "providerSessionId" an operation opens and operation_ is set, without one a
  // single started event is written and operation_ stays empty.
  RequestRecord(std::shared_ptr<BridgeDiagnostics> recorder, const std::string& id,
                const json::Value& params)
      : recorder_(std::move(recorder)), id_(id) {
    if (!recorder_) return;
    if (auto context = debug_request_context(params, *recorder_)) {
      operation_ = recorder_->operation_started(
          context->provider_session_id,
          context->turn_id ? std::optional<std::string_view>(*context->turn_id) : std::nullopt, id_,
          "writing", "bridge_request_started");
    } else {
      recorder_->event("bridge_request_started", id_, "writing", std::nullopt);
    }
  }

  // Only an operation has a state to move on; a request recorded as single events writes nothing
  // here.
  void written() {
    if (recorder_ && operation_) recorder_->operation_state(*operation_, "waiting_for_provider");
  }
  void delivered() {
    if (!recorder_) return;
    if (operation_) {
      recorder_->operation_delivered(*operation_, "bridge_request_completed", "completed");
    } else {
      recorder_->event("bridge_request_completed", id_, "completed", std::nullopt);
    }
  }
  void failed(std::string_view code) {
    if (!recorder_) return;
    if (operation_) {
      recorder_->operation_failed(*operation_, code);
    } else {
      recorder_->event("bridge_request_failed", id_, "failed", code);
    }
  }

 private:
  std::shared_ptr<BridgeDiagnostics> recorder_;
  std::string id_;
  std::optional<std::uint64_t> operation_;
};

}  // namespace

asio::awaitable<Reply> BridgeClient::request(std::string method, json::Value params) {
  return request_dispatched(std::move(method), std::move(params), std::nullopt);
}

// Encodes the request, registers a reply slot under its id, writes the frame and then waits on the
// slot. The arguments are taken by value so that they live in the coroutine frame across each
// suspension.
asio::awaitable<Reply> BridgeClient::request_dispatched(
    std::string method, json::Value params,
    std::optional<support::async::WatchSender<bool>> dispatched) {
  // Keeps the client alive while the coroutine is suspended, since its members are still used
  // after the first co_await.
  auto self = shared_from_this();
  // The counter makes the id distinct among this client's requests. The same text goes on the wire
  // and serves as the key in the pending map.
  const std::string id = std::to_string(next_id_.fetch_add(1));
  // Sign-in traffic never reaches the recorder.
  RequestRecord record(method.starts_with("auth_") ? nullptr : diagnostics(), id, params);

  json::Object request;
  request.emplace("id", id);
  request.emplace("jsonrpc", "2.0");
  // The method and params may be moved from only now, because the record above has already read
  // both.
  request.emplace("method", std::move(method));
  request.emplace("params", std::move(params));
  // Encoding comes before registration, so a frame that cannot be encoded leaves no pending entry
  // and writes nothing.
  auto line = encode_frame(json::Value(std::move(request)), settings_.line_limit);
  SUPPORT_CO_RETURN_IF_ERROR(line);

  // The slot is registered before the write because the reply may arrive before this coroutine
  // runs again. ReplySlot stores such an early reply, and wait then returns it without suspending.
  auto slot = std::make_shared<ReplySlot>();
  {
    support::MutexLock lock(transport_->pending_mutex);
    // Checked under the same lock as the insert, so no other holder of pending_mutex can act
    // between the two steps.
    if (transport_->closed.get()) co_return unexpected(std::string(kConnectionClosed));
    transport_->pending.emplace(id, slot);
  }
  // Created only after the insert, so the early returns above have no entry to remove.
  PendingRequest guard(transport_, id);

  auto written = co_await write_frame(std::move(*line));
  if (!written) {
    record.failed("bridge_disconnected");
    co_return unexpected(std::move(written).error());
  }
  // Signals true only after a successful write. The sender is then dropped at once instead of
  // being held until the reply comes.
  if (dispatched) {
    dispatched->send(true);
    dispatched.reset();
  }
  record.written();

  auto outcome = co_await slot->wait();
  // There are two layers: an empty outcome means the wait ended without any reply, while a filled
  // one holds a Reply that may itself be an error.
  if (!outcome) {
    record.failed("bridge_disconnected");
    co_return unexpected(std::string(kConnectionClosed));
  }
  if (*outcome) {
    record.delivered();
  } else {
    // An error reply is recorded as a failure but still goes back to the caller unchanged.
    record.failed("provider_unavailable");
  }
  co_return std::move(*outcome);
}

// Answers a request from the other side under the id it is given. No slot is registered, so the
// result tells only whether encoding and writing succeeded.
asio::awaitable<support::Expected<void, Error>> BridgeClient::respond(std::string id,
                                                                      json::Value answer) {
  json::Object response;
  response.emplace("id", std::move(id));
  response.emplace("jsonrpc", "2.0");
  response.emplace("result", std::move(answer));
  auto line = encode_frame(json::Value(std::move(response)), settings_.line_limit);
  SUPPORT_CO_RETURN_IF_ERROR(line);
  co_return co_await write_frame(std::move(*line));
}

// Differs from respond in carrying an "error" object with code and message where the other has
// "result".
asio::awaitable<support::Expected<void, Error>> BridgeClient::respond_error(std::string id,
                                                                            std::int32_t code,
                                                                            std::string message) {
  json::Object error;
  error.emplace("code", code);
  error.emplace("message", std::move(message));
  json::Object response;
  response.emplace("error", std::move(error));
  response.emplace("id", std::move(id));
  response.emplace("jsonrpc", "2.0");
  auto line = encode_frame(json::Value(std::move(response)), settings_.line_limit);
  SUPPORT_CO_RETURN_IF_ERROR(line);
  co_return co_await write_frame(std::move(*line));
}

// Fails in two ways: the request itself returns an error, or accept_initialize_result refuses the
// reply.
asio::awaitable<support::Expected<adapter_protocol::wire::InitializeResult, Error>>
BridgeClient::initialize(std::string client_name, std::string client_version) {
  auto params = adapter_protocol::wire::initialize_params(client_name);
  params.client.version = std::move(client_version);
  auto result = co_await request("initialize", json::to_value(params));
  SUPPORT_CO_RETURN_IF_ERROR(result);
  auto accepted = adapter_protocol::wire::accept_initialize_result(*result);
  SUPPORT_CO_RETURN_IF_ERROR(accepted);
  co_return std::move(*accepted);
}

}  // namespace orbivel_agent::harness
