// The PEM reader of published certificates: a text it reads gives a fingerprint exactly when it
// holds a certificate, always 64 lowercase hexadecimal digits; the trust store built from it
// never crashes whatever the blocks hold.
#include <cstdlib>

#include "lan/tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbivel_agent::lan;
  std::string_view pem(reinterpret_cast<const char*>(data), size);
  auto certificates = tls::pem_certificates(pem);
  auto fingerprint = tls::fingerprint(pem);
  if (!certificates) {
    if (fingerprint) std::abort();
    return 0;
  }
  if (certificates->empty() != !fingerprint) std::abort();
  if (fingerprint && (fingerprint->size() != 64 ||
                      fingerprint->find_first_not_of("0123456789abcdef") != std::string::npos)) {
    std::abort();
  }
  (void)tls::client_tls_config(pem);
  return 0;
}
