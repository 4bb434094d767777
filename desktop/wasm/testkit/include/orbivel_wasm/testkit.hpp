// Test-only: any Envelope as JSON and back, so that tests of the page write the agent's frames
// as readable JSON instead of protobuf bytes.
//
// The JSON form has one key per field, named as in the schema; a oneof is one key named after
// the oneof whose value holds one key, the message's name: {"protocol_major":3,
// "protocol_minor":1,"body":{"Event":{"seq":1,...}}}. Bytes fields are texts (their UTF-8) or
// {"base64":"..."} for bytes that are no UTF-8; enums are their numbers. Keys left out are the
// field's default; written forms leave out absent optional fields and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_protocol_contracts/rpc/envelope.hpp"
#include "support/expected.hpp"

namespace orbivel_wasm::testkit {

std::string envelope_to_json(const agent_protocol_contracts::rpc::Envelope& envelope);
support::Expected<agent_protocol_contracts::rpc::Envelope, std::string> envelope_from_json(
    std::string_view json);

// The frame of the envelope that the JSON describes, and back.
support::Expected<std::vector<std::uint8_t>, std::string> frame_from_json(std::string_view json);
support::Expected<std::string, std::string> frame_to_json(std::string_view frame);

// The frames of the decoding benchmark, the same in every build: `count` frames an agent sends
// a page showing one running session "s1" (focused from cursor 0), its durable events in order
// with streamed text between them and now and then a changed summary.
std::vector<std::vector<std::uint8_t>> benchmark_frames(std::size_t count);

}  // namespace orbivel_wasm::testkit
