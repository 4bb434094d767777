// The saved-computer records as the credential store gives them back (the computer, the index
// and the route hints): whatever reads as a record is written again and reads back the same.
#include "check.hpp"
#include "computers/route.hpp"
#include "computers/vault.hpp"

namespace {

template <typename Record>
void round_trip(std::string_view text) {
  using Codec = orbivel_desktop::computers::RecordCodec<Record>;
  auto record = Codec::decode(text);
  if (!record) return;
  auto written = Codec::encode(*record);
  FUZZ_CHECK(written.has_value());  // the parser let only valid UTF-8 through
  auto again = Codec::decode(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(Codec::encode(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace computers = orbivel_desktop::computers;
  const std::string_view text = orbivel_fuzz::as_text(data, size);
  round_trip<computers::SavedComputer>(text);
  round_trip<std::vector<std::string>>(text);
  round_trip<computers::RouteHints>(text);
  round_trip<std::string>(text);
  return 0;
}
