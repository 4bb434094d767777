// The PEM reader of published certificates: a text it reads gives a fingerprint exactly when it
// holds a certificate, always 64 lowercase hexadecimal digits; the trust store built from it
// never crashes whatever the blocks hold.
#include <cstdlib>

#include "net/tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbivel_agent;
  std::string_view pem(reinterpret_cast<const char*>(data), size);
  auto certificates = net::tls::pem_certificates(pem);
  auto fingerprint = net::tls::fingerprint(pem);
  if (!certificates) {
    if (fingerprint) std::abort();
    return 0;
  }
  if (certificates->empty() != !fingerprint) std::abort();
  if (fingerprint && (fingerprint->size() != 64 ||
                      fingerprint->find_first_not_of("0123456789abcdef") != std::string::npos)) {
    std::abort();
  }
  (void)net::tls::client_tls_config(pem);
  return 0;
}
