// The frame codec: a frame that decodes encodes again, and the encoding decodes to the same
// envelope and encodes to itself (one canonical encoding per envelope). A frame that does not
// decode fails for the reason its first byte gives. The envelope's own measure counts what the
// table walk counts.
#include <cstddef>
#include <cstdint>
#include <span>

#include "agent_protocol_contracts/rpc/message.hpp"
#include "agent_protocol_core/framing.hpp"
#include "check.hpp"

namespace framing = agent_protocol_core::framing;
namespace frame_error = agent_protocol_core::framing::frame_error;
namespace rpc = agent_protocol_contracts::rpc;
namespace wire = agent_protocol_contracts::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> frame(data, size);
  auto envelope = framing::decode(frame);
  const auto from_text = framing::decode(orbivel_fuzz::as_text(data, size));
  FUZZ_CHECK(from_text.has_value() == envelope.has_value());
  FUZZ_CHECK(envelope ? *from_text == *envelope
                      : from_text.error().text() == envelope.error().text());
  if (!envelope) {
    const framing::FrameError& error = envelope.error();
    FUZZ_CHECK(!error.text().empty() && !error.debug().empty());
    if (size == 0) {
      FUZZ_CHECK(error.get<frame_error::Empty>());
    } else if (data[0] != framing::kProtobufFamily) {
      const auto* unknown = error.get<frame_error::UnknownFamily>();
      FUZZ_CHECK(unknown && unknown->family == data[0]);
    } else {
      FUZZ_CHECK(error.get<frame_error::Decode>() && error.cause());
    }
    return 0;
  }

  auto encoded = framing::encode(*envelope);
  FUZZ_CHECK(encoded);
  FUZZ_CHECK(!encoded->empty() && encoded->front() == framing::kProtobufFamily);
  FUZZ_CHECK(
      encoded->size() ==
      1 + wire::encoded_length(rpc::descriptor(std::type_identity<rpc::Envelope>{}), &*envelope));
  auto again = framing::decode(*encoded);
  FUZZ_CHECK(again && *again == *envelope);
  auto reencoded = framing::encode(*again);
  FUZZ_CHECK(reencoded && *reencoded == *encoded);
  return 0;
}
