// The request line the sign-in's loopback listener reads from whoever connects: it is judged
// as the listener judges it, and a code is only ever accepted from a line that is this
// attempt's answer, within the code's size.
#include "account/sign_in.hpp"
#include "check.hpp"
#include "support/encoding/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace account = orbivel_desktop::account;
  constexpr std::string_view state = "Q2hhbmdlIG1lIGV2ZXJ5IHRpbWUgeW91IHNpZ24gaW4";
  const std::string line = support::encoding::lossy_utf8(orbivel_fuzz::as_text(data, size));
  const auto code = account::callback(line, state);
  const bool answer = account::answers(line, state);
  if (code) {
    FUZZ_CHECK(answer);
    FUZZ_CHECK(!code->empty() && code->size() <= account::kMaxCode);
  }
  return 0;
}
