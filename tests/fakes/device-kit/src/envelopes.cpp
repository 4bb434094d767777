/*
 * Builds the protocol envelopes a test device sends. Each public function fills one rpc body from
 * its arguments and passes it to with_body, which stamps the protocol version around it. Nothing
 * is sent or checked here; the results are meant for a socket's send().
 */
#include "device_kit/envelopes.hpp"

namespace device_kit {
namespace rpc = agent_protocol_contracts::rpc;

namespace {
// `major` defaults to the protocol's own version; only hello passes another, while the minor
// number stays fixed.
Envelope with_body(rpc::envelope::Body body, std::uint32_t major = rpc::kProtocolMajor) {
  Envelope envelope;
  envelope.protocol_major = major;
  envelope.protocol_minor = rpc::kProtocolMinor;
  envelope.body = std::move(body);
  return envelope;
}
}  // namespace

Envelope hello(std::string device_id, std::string token, std::uint32_t major) {
  rpc::Hello body;
  body.protocol_major = major;
  body.protocol_minor = rpc::kProtocolMinor;
  body.token = std::move(token);
  body.client_kind = "device-kit";
  body.device_id = std::move(device_id);
  // The major number goes into both body and envelope, so hello(id, token, 2) claims version 2 in
  // both places.
  return with_body(std::move(body), major);
}

Envelope ping(std::uint64_t nonce) {
  return with_body(rpc::Ping{nonce});
}
Envelope pong(std::uint64_t nonce) {
  return with_body(rpc::Pong{nonce});
}

Envelope query(std::string request_id, std::string method, std::string payload) {
  return with_body(rpc::Query{std::move(request_id), std::move(method), std::move(payload)});
}

Envelope agent_command(std::string request_id, std::string method, std::string payload) {
  return with_body(rpc::AgentCommand{std::move(request_id), std::move(method), std::move(payload)});
}

Envelope command(std::string command_id, std::string session_id, std::string method,
                 std::string payload) {
  // The body's field order differs from the parameters': the session id comes last. All four are
  // strings, so a swapped pair would still compile.
  return with_body(rpc::Command{std::move(command_id), std::move(method), std::move(payload),
                                std::move(session_id)});
}

Envelope subscribe_sessions(std::string subscription_id) {
  return with_body(rpc::Subscribe{std::move(subscription_id), rpc::SessionsListSubscription{}});
}

Envelope subscribe_session(std::string subscription_id, std::string session_id,
                           std::optional<std::uint64_t> cursor) {
  // The cursor is passed on untouched, so an absent one stays distinct from 0 in the envelope.
  return with_body(rpc::Subscribe{std::move(subscription_id),
                                  rpc::SessionSubscription{std::move(session_id), cursor}});
}

}  // namespace device_kit
