// The discovery records (adapter descriptors, model lists, discovery errors), the sign-in
// requests and the relay's route binding, through the conformance driver's contract
// subcommand: see conformance_records.hpp.
#include "conformance_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orbivel_fuzz::check_record_case("contract", data, size);
  return 0;
}
