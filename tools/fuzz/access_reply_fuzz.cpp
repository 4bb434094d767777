// What the access exchange reads from outside: the control plane's record of an access
// request. A reply is trusted only when it is bound to exactly the record, and then its code
// has six digits and its digest is the saved one.
#include "check.hpp"
#include "libclient/access_exchange.hpp"

namespace {

namespace ax = libclient::access_exchange;

ax::AccessExchangeRecord record(bool answered) {
  ax::AccessExchangeRecord r;
  r.identity = {"https://127.0.0.1:44321/control-plane", "acct_0001",
                "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", std::string(64, 'd')};
  r.body = {"3d9f6a1c-2b4e-4f80-9c1d-5e6f7a8b9c0d",
            "7c6b5a49-3827-4165-9f8e-7d6c5b4a3928",
            "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d",
            "5b0c7a1e-3f2d-4c8b-9a6e-1d2f3a4b5c6d",
            std::string(64, 'c'),
            "Studio",
            std::string(64, 'd')};
  if (answered) {
    r.has_response = true;
    r.binding_digest = std::string(64, 'a');
    r.expires_at = 1'900'000'600'000;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto r = record(data[0] & 1);
  auto verified = ax::verify_response(r, orbivel_fuzz::as_text(data + 1, size - 1));
  if (!verified) return 0;
  FUZZ_CHECK(verified->code.size() == 6 && verified->binding_digest.size() == 64);
  FUZZ_CHECK(!r.binding_digest || *r.binding_digest == verified->binding_digest);
  FUZZ_CHECK(verified->expires_at >= 1);
  return 0;
}
