// The adapter bridge's records (handshake, transcript items and their notification, sessions,
// turns, approvals, models, permissions, attachments, sign-in), through the conformance
// driver's bridge-record subcommand: see conformance_records.hpp.
#include "conformance_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orbivel_fuzz::check_record_case("bridge-record", data, size);
  return 0;
}
