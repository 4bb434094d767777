/*
 * Builds stream chunks and numbers them separately for each stream id, so one stream's count is
 * unaffected by pushes to another.
 */
#include "agent_protocol_core/multi/hub/stream_sequencer.hpp"

namespace agent_protocol_core::multi::hub {

agent_protocol_contracts::rpc::StreamChunk StreamSequencer::push(std::string_view stream_id,
                                                                 std::string_view kind,
                                                                 std::string payload) {
  auto it = next_seq_.find(stream_id);
  if (it == next_seq_.end()) it = next_seq_.emplace(std::string(stream_id), 1).first;
  agent_protocol_contracts::rpc::StreamChunk chunk;
  chunk.stream_id = std::string(stream_id);
  // The chunk takes the current number and the map keeps the next one: the first push for an id
  // yields 1 and stores 2.
  chunk.seq = it->second++;
  chunk.kind = std::string(kind);
  chunk.payload = std::move(payload);
  chunk.session_id = session_id_;
  return chunk;
}

}  // namespace agent_protocol_core::multi::hub
