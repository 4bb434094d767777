// What relay admission reads from outside: the control plane's ticket reply and the page's
// first frame on a relayed socket. A ticket is only ever accepted for the candidate's own
// computer and grant, and a rewritten frame is a hello that carries exactly the proof.
#include "agent_protocol_core/framing.hpp"
#include "check.hpp"
#include "libclient/relay.hpp"

namespace {

namespace relay = libclient::relay;

constexpr std::string_view kCredential =
    "qzg2.5b0c7a1e-3f2d-4c8b-9a6e-1d2f3a4b5c6d."
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::int64_t kNow = 1'765'900'000'000;

const relay::RelayCandidate& candidate() {
  static const auto c = relay::relay_candidate("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
                                               "7c6b5a49-3827-4165-9f8e-7d6c5b4a3928",
                                               std::string(64, 'f'), kCredential)
                            .value();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rpc = agent_protocol_contracts::rpc;
  if (size == 0) return 0;
  const std::string_view rest = orbivel_fuzz::as_text(data + 1, size - 1);
  if (data[0] & 1) {
    auto accepted = relay::accept_relay(candidate(), kCredential, rest, kNow);
    if (!accepted) return 0;
    auto ticket = relay::read_ticket(rest);
    FUZZ_CHECK(ticket && ticket->binding.computer_id.to_string() == candidate().computer_id);
    FUZZ_CHECK(accepted->grant_id == candidate().grant_id);
    FUZZ_CHECK(accepted->expiry > kNow && accepted->proof.starts_with(relay::kProofPrefix));
    return 0;
  }
  relay::RelayAuthorization authorization{
      std::string(64, 'a'),
      "qzr1.5b0c7a1e-3f2d-4c8b-9a6e-1d2f3a4b5c6d.a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d."
      "1765900600000." +
          std::string(64, '1') + "." + std::string(128, '2'),
      candidate().grant_id, kNow + 600'000};
  const std::span<const std::uint8_t> frame(data + 1, size - 1);
  auto rewritten = relay::relay_hello_frame(frame, authorization);
  if (!rewritten) return 0;
  auto envelope = agent_protocol_core::framing::decode(*rewritten);
  FUZZ_CHECK(envelope && envelope->body);
  const auto* hello = std::get_if<rpc::Hello>(&*envelope->body);
  FUZZ_CHECK(hello && hello->token == authorization.proof);
  return 0;
}
