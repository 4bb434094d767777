// frame: each case is the hex of one websocket binary message; the answer is the hex of the
// frame encode() makes of the decoded envelope, or the FrameError text.
#include <string>
#include <string_view>

#include "agent_protocol_core/framing.hpp"
#include "hex_case.hpp"
#include "subcommand.hpp"
#include "support/encoding/hex.hpp"

namespace {

namespace framing = agent_protocol_core::framing;

std::string run_case(std::string_view line) {
  auto bytes = orbivel_conformance::hex_case(line);
  if (!bytes) return bytes.error();
  auto envelope = framing::decode(*bytes);
  if (!envelope) return "error " + envelope.error().text();
  auto frame = framing::encode(*envelope);
  if (!frame) return "error " + frame.error().text();
  return "ok " + support::encoding::hex_encode(*frame);
}

const orbivel_conformance::Registration registration{
    {"frame", "hex of one websocket binary message; prints the hex of its re-encoding", run_case}};

}  // namespace
