// Requests and their replies. A reply echoes the identifier of its request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent_protocol_contracts/rpc/errors.hpp"

namespace agent_protocol_contracts::rpc {

// Open like every enum of the package: unnamed values are kept and written back.
enum class ReplyStatus : std::int32_t {
  Unspecified = 0,
  Ok = 1,
  Accepted = 2,
  Rejected = 3,
  Unsupported = 4,
  Invalid = 5,
  Internal = 6,
};

// A request addressed to one session.
struct Command {
  std::string command_id;
  std::string method;
  std::string payload;  // bytes
  std::string session_id;
  bool operator==(const Command&) const = default;
};

struct CommandAck {
  std::string command_id;
  ReplyStatus status = ReplyStatus::Unspecified;
  std::optional<Error> error;  // field 3
  std::string session_id;
  bool operator==(const CommandAck&) const = default;
};

struct Query {
  std::string request_id;
  std::string method;
  std::string payload;  // bytes
  bool operator==(const Query&) const = default;
};

struct QueryReply {
  std::string request_id;
  ReplyStatus status = ReplyStatus::Unspecified;
  std::string payload;         // bytes
  std::optional<Error> error;  // field 4, unlike the acks
  bool operator==(const QueryReply&) const = default;
};

// A request addressed to the agent as a whole.
struct AgentCommand {
  std::string request_id;
  std::string method;
  std::string payload;  // bytes
  bool operator==(const AgentCommand&) const = default;
};

struct AgentCommandAck {
  std::string request_id;
  ReplyStatus status = ReplyStatus::Unspecified;
  std::optional<Error> error;  // field 3; may carry a report with status Accepted
  bool operator==(const AgentCommandAck&) const = default;
};

}  // namespace agent_protocol_contracts::rpc
