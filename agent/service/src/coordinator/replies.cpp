/*
 * Wraps a message body in an envelope stamped with this build's protocol version; query replies
 * are filled in first and then pass through the same wrapper.
 */
#include "replies.hpp"

namespace orbivel_agent::coordinator {

namespace rpc = agent_protocol_contracts::rpc;

Envelope envelope_of(rpc::envelope::Body body) {
  Envelope envelope;
  envelope.protocol_major = rpc::kProtocolMajor;
  envelope.protocol_minor = rpc::kProtocolMinor;
  envelope.body = std::move(body);
  return envelope;
}

Envelope query_reply(const rpc::Query& query, rpc::ReplyStatus status, std::string payload,
                     std::optional<rpc::Error> error) {
  rpc::QueryReply reply;
  // The asker's id is echoed so the answer can be matched to its query.
  reply.request_id = query.request_id;
  reply.status = status;
  reply.payload = std::move(payload);
  reply.error = std::move(error);
  return envelope_of(std::move(reply));
}

}  // namespace orbivel_agent::coordinator
