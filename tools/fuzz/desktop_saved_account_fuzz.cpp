// The saved account's text as the credential store gives it back: whatever reads as an account
// is written again in the fixed layout, and that text reads back as the same account.
#include "account/saved_account.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace account = orbivel_desktop::account;
  auto saved = account::decode_saved_account(orbivel_fuzz::as_text(data, size));
  if (!saved) return 0;
  auto text = account::encode_saved_account(*saved);
  FUZZ_CHECK(text.has_value());  // the parser let only valid UTF-8 through
  auto again = account::decode_saved_account(*text);
  FUZZ_CHECK(again.has_value() && *again == *saved);
  FUZZ_CHECK(account::encode_saved_account(*again) == text);
  return 0;
}
