// The update activity probe over a run of agent frames (each a 2-byte big-endian length and its
// bytes): every step carries at most one of a frame and a verdict, a frame is the sessions-list
// subscription and comes only after a welcome, a verdict is "idle" or "busy", and a failure is
// one of the probe's two sentences.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "agent_protocol_core/framing.hpp"
#include "check.hpp"
#include "libclient/update_probe.hpp"

namespace rpc = agent_protocol_contracts::rpc;
namespace updates = libclient::updates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  updates::UpdateActivityProbe probe("desktop-update-00000000-0000-4000-8000-000000000001", "t");
  FUZZ_CHECK(probe.hello());
  const std::string_view input = orbivel_fuzz::as_text(data, size);
  std::size_t at = 0;
  bool welcomed = false;
  while (at + 2 <= input.size()) {
    const std::size_t length =
        (static_cast<std::uint8_t>(input[at]) << 8) | static_cast<std::uint8_t>(input[at + 1]);
    at += 2;
    const std::string_view frame = input.substr(at, length);
    at += frame.size();
    auto decoded = agent_protocol_core::framing::decode(frame);
    const bool welcome = decoded && decoded->body &&
                         decoded->protocol_major == rpc::kProtocolMajor &&
                         std::holds_alternative<rpc::Welcome>(*decoded->body);
    auto step = probe.receive(frame);
    if (!step) {
      FUZZ_CHECK(step.error().message == updates::kInvalidActivityResponse ||
                 step.error().message == updates::kInvalidActivityRequest);
      FUZZ_CHECK(!decoded);
      continue;
    }
    FUZZ_CHECK(!(step->frame && step->activity));
    if (step->frame) {
      FUZZ_CHECK(welcome);
      auto sent = agent_protocol_core::framing::decode(std::string_view(
          reinterpret_cast<const char*>(step->frame->data()), step->frame->size()));
      FUZZ_CHECK(sent && sent->body && std::holds_alternative<rpc::Subscribe>(*sent->body));
      welcomed = true;
    }
    if (step->activity) {
      FUZZ_CHECK(welcomed);
      FUZZ_CHECK(*step->activity == "idle" || *step->activity == "busy");
      break;
    }
  }
  return 0;
}
