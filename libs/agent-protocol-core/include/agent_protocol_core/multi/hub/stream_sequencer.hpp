// Numbers the stream chunks of one session, per stream id, from 1. Its owner keeps it behind a
// mutex; stream ids are never forgotten while it lives.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "agent_protocol_contracts/rpc/session_output.hpp"

namespace agent_protocol_core::multi::hub {

class StreamSequencer {
 public:
  explicit StreamSequencer(std::string session_id) : session_id_(std::move(session_id)) {}

  agent_protocol_contracts::rpc::StreamChunk push(std::string_view stream_id, std::string_view kind,
                                                  std::string payload);

  const std::string& session_id() const { return session_id_; }

 private:
  std::string session_id_;
  std::map<std::string, std::uint64_t, std::less<>> next_seq_;
};

}  // namespace agent_protocol_core::multi::hub
