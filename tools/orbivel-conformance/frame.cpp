// frame: each case is the hex of one websocket binary message; the answer is the hex of the
// frame encode() makes of the decoded envelope, or the FrameError text.
#include <string>
#include <string_view>

#include "agent_protocol_core/framing.hpp"
#include "subcommand.hpp"
#include "support/encoding/hex.hpp"

namespace {

namespace framing = agent_protocol_core::framing;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string run_case(std::string_view line) {
  auto bytes = support::encoding::hex_decode(trim(line));
  if (!bytes) return "error " + bytes.error().message;
  auto envelope = framing::decode(*bytes);
  if (!envelope) return "error " + envelope.error().text();
  auto frame = framing::encode(*envelope);
  if (!frame) return "error " + frame.error().text();
  return "ok " + support::encoding::hex_encode(*frame);
}

const orbivel_conformance::Registration registration{
    {"frame", "hex of one websocket binary message; prints the hex of its re-encoding", run_case}};

}  // namespace
