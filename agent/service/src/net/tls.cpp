/*
 * Builds TLS contexts for a server, for clients trusting given certificates, for a client pinned
 * to one fingerprint and for a client trusting the system's anchors. PEM text goes through one
 * block reader, and its certificates are kept as DER and parsed when a context is filled. Failures
 * come back as values, with exceptions from the context constructor converted on the way. A
 * context holds the trust settings, while the expected peer name belongs to a connection and must
 * be set on it before its handshake.
 */
#include "net/tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include "support/crypto/openssl_ptr.hpp"
#include "support/crypto/openssl_error.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/constant_time.hpp"
#include "support/encoding/hex.hpp"

namespace orbivel_agent::net::tls {
namespace {

namespace ssl = boost::asio::ssl;

using support::crypto::Bio;
using support::crypto::Certificate;
using support::crypto::Key;

Error openssl_failure(std::string_view what) {
  return Error(support::crypto::openssl_error(what).message);
}

// One PEM block as OpenSSL's reader returns it; every member is freed with OPENSSL_free.
struct Block {
  // The pointers start out null so that the destructor also works when the reader fails before
  // filling them; OPENSSL_free accepts null.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ~Block() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  std::string_view label() const { return name ? std::string_view(name) : std::string_view(); }
  // Copies the bytes, since the block frees its own when it goes out of scope.
  Der der() const { return Der(data, data + length); }
};

// What a callback wants after a block: go on to the following one, or stop the walk early, which
// still counts as success.
enum class Next { block, end };

// Calls `each(block)` for every PEM block of the text, in order.
template <typename Each>
support::Expected<void, Error> for_each_block(std::string_view pem, Each&& each) {
  // The BIO reads the caller's text in place, so that text must stay alive for the whole walk.
  Bio memory(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!memory) return support::unexpected(openssl_failure("cannot read PEM text"));
  while (true) {
    // A fresh block each round frees the previous one's buffers before the reader allocates new
    // ones.
    Block block;
    if (PEM_read_bio(memory.get(), &block.name, &block.header, &block.data, &block.length) != 1) {
      unsigned long code = ERR_peek_last_error();
      // OpenSSL reports running out of blocks as an error. Text with no PEM in it at all ends here
      // too, so the walk succeeds with no calls and callers must check for an empty result. The
      // error is cleared so that it can't show up in a later, unrelated failure.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the text has no further block
        return {};
      }
      return support::unexpected(openssl_failure("invalid PEM block"));
    }
    if (each(block) == Next::end) return {};
  }
}

// Accepts the PKCS#8, PKCS#1 and SEC 1 labels. An "ENCRYPTED PRIVATE KEY" block doesn't match and
// is passed over like any other block.
bool is_private_key_label(std::string_view label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// The first private key of the text, or none.
support::Expected<Key, Error> first_private_key(std::string_view pem) {
  // Stays null if no block has a key label; the function then succeeds with a null key, which the
  // caller must test for.
  Key key;
  std::optional<Error> failure;
  auto read = for_each_block(pem, [&](const Block& block) {
    if (!is_private_key_label(block.label())) return Next::block;
    // The decoder advances the pointer it is given, so it gets a copy and the block keeps the
    // address it has to free.
    const unsigned char* p = block.data;
    key.reset(d2i_AutoPrivateKey(nullptr, &p, block.length));
    // The callback can only return a Next, so the error is carried out through this variable and
    // returned after the walk.
    if (!key) failure = openssl_failure("cannot read the private key");
    return Next::end;
  });
  SUPPORT_RETURN_IF_ERROR(read);
  if (failure) return support::unexpected(std::move(*failure));
  return key;
}

support::Expected<Certificate, Error> parse_certificate(const Der& der) {
  const unsigned char* p = der.data();
  Certificate certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // The decoder leaves p just past what it consumed. An 800-byte certificate in an 810-byte buffer
  // leaves p ten bytes short of the end, and is refused.
  if (!certificate || p != der.data() + der.size()) {
    return support::unexpected(openssl_failure("invalid certificate"));
  }
  return certificate;
}

// OpenSSL 3 initialises itself on first use and keeps its default provider for the process;
// making that explicit once keeps the first TLS configuration from racing a lazy start.
void initialise_tls_library() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

// Both sides speak TLS 1.2 and 1.3 only.
support::Expected<Context, Error> new_context(ssl::context::method method) {
  initialise_tls_library();
  Context context;
  try {
    // Asio's context constructor throws on failure; the catch turns that into the Error value used
    // everywhere else here.
    context = std::make_shared<ssl::context>(method);
  } catch (const boost::system::system_error& error) {
    return support::unexpected(Error(error.what()));
  }
  if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
    return support::unexpected(openssl_failure("cannot set the TLS versions"));
  }
  return context;
}

// Hashes the certificate's DER encoding with SHA-256. On failure ok is false and the digest is all
// zeros, so callers must look at ok before using it.
std::array<std::uint8_t, 32> der_digest(X509* certificate, bool& ok) {
  std::array<std::uint8_t, 32> digest{};
  // A null output pointer makes i2d_X509 allocate the buffer, which is then ours to free.
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  ok = false;
  if (length <= 0) return digest;
  auto sha = support::crypto::sha256(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
  // Freed before the hash result is tested, so that both outcomes release it.
  OPENSSL_free(der);
  if (!sha) return digest;
  std::memcpy(digest.data(), sha->data(), digest.size());
  ok = true;
  return digest;
}

// A context with the pin it accepts: the verification callback reads the pin through the
// context's own lifetime.
struct PinnedContext {
  ssl::context context;
  std::array<std::uint8_t, 32> pin{};
  explicit PinnedContext(ssl::context::method method) : context(method) {}
};

// Stands in for OpenSSL's own chain verification: 1 accepts the peer, 0 fails the handshake. The
// verdict rests on the leaf's digest alone, so issuer, dates and host name aren't consulted, and a
// missing leaf or a failed hash is a rejection.
int verify_pin(X509_STORE_CTX* store, void* argument) {
  const auto* pin = static_cast<const std::array<std::uint8_t, 32>*>(argument);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  bool ok = false;
  auto digest = leaf ? der_digest(leaf, ok) : std::array<std::uint8_t, 32>{};
  if (ok && support::encoding::constant_time_equal(
                support::encoding::ByteView(digest.data(), digest.size()),
                support::encoding::ByteView(pin->data(), pin->size()))) {
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Tells literal IPv4 and IPv6 addresses from names. The 16-byte buffer fits the larger of the two;
// a bracketed form such as [::1] doesn't count as an address.
bool is_ip_address(std::string_view host) {
  std::string text(host);
  std::array<unsigned char, 16> address{};
  return ::inet_pton(AF_INET, text.c_str(), address.data()) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), address.data()) == 1;
}

}  // namespace

// Keeps the certificates in text order, which server_tls_config relies on to find the leaf. Other
// kinds of block are skipped, and text without certificates gives an empty list, not an error.
support::Expected<std::vector<Der>, Error> pem_certificates(std::string_view pem) {
  std::vector<Der> certificates;
  auto read = for_each_block(pem, [&](const Block& block) {
    if (block.label() == "CERTIFICATE") certificates.push_back(block.der());
    return Next::block;
  });
  SUPPORT_RETURN_IF_ERROR(read);
  return certificates;
}

// Hashes the DER bytes of the first certificate only, so PEM line breaks and later chain members
// make no difference. The 32-byte digest becomes 64 hex digits, the length
// pinned_client_tls_config demands.
support::Expected<std::string, Error> fingerprint(std::string_view pem) {
  auto certificates = pem_certificates(pem);
  SUPPORT_RETURN_IF_ERROR(certificates);
  if (certificates->empty()) return support::unexpected(Error("no certificate"));
  const Der& first = certificates->front();
  auto digest = support::crypto::sha256(support::encoding::ByteView(first.data(), first.size()));
  if (!digest) return support::unexpected(Error(digest.error().message));
  return support::encoding::hex_encode(support::encoding::ByteView(digest->data(), digest->size()));
}

// Expects the leaf first in cert_pem, followed by its chain. Clients are not asked for a
// certificate.
support::Expected<Context, Error> server_tls_config(std::string_view cert_pem,
                                                    std::string_view key_pem) {
  auto chain = pem_certificates(cert_pem);
  SUPPORT_RETURN_IF_ERROR(chain);
  auto key = first_private_key(key_pem);
  SUPPORT_RETURN_IF_ERROR(key);
  if (!*key) return support::unexpected(Error("no private key found"));
  if (chain->empty()) return support::unexpected(Error("no certificate"));

  auto context = new_context(ssl::context::tls_server);
  SUPPORT_RETURN_IF_ERROR(context);
  SSL_CTX* native = (*context)->native_handle();
  auto leaf = parse_certificate(chain->front());
  SUPPORT_RETURN_IF_ERROR(leaf);
  if (SSL_CTX_use_certificate(native, leaf->get()) != 1) {
    return support::unexpected(openssl_failure("cannot use the certificate"));
  }
  // Starts after the leaf: of three certificates, number 0 is the server's own and 1 and 2 are
  // sent as its chain. The add1 call takes its own reference, so link may be freed at the end of
  // each round.
  for (std::size_t i = 1; i < chain->size(); ++i) {
    auto link = parse_certificate((*chain)[i]);
    SUPPORT_RETURN_IF_ERROR(link);
    if (SSL_CTX_add1_chain_cert(native, link->get()) != 1) {
      return support::unexpected(openssl_failure("cannot use the certificate chain"));
    }
  }
  // The certificate must already be in the context, because the check compares the key with it.
  if (SSL_CTX_use_PrivateKey(native, key->get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return support::unexpected(
        openssl_failure("the private key does not belong to the certificate"));
  }
  (*context)->set_verify_mode(ssl::verify_none);
  return context;
}

support::Expected<Context, Error> client_tls_config(std::string_view cert_pem) {
  auto anchors = pem_certificates(cert_pem);
  SUPPORT_RETURN_IF_ERROR(anchors);
  auto context = new_context(ssl::context::tls_client);
  SUPPORT_RETURN_IF_ERROR(context);
  // Borrowed from the context, which goes on owning the store; adding a certificate takes a
  // separate reference to it.
  X509_STORE* store = SSL_CTX_get_cert_store((*context)->native_handle());
  for (const Der& der : *anchors) {
    auto certificate = parse_certificate(der);
    SUPPORT_RETURN_IF_ERROR(certificate);
    if (X509_STORE_add_cert(store, certificate->get()) != 1) {
      return support::unexpected(openssl_failure("cannot trust the certificate"));
    }
  }
  // Each given certificate is an anchor in its own right, as a pinned self-signed one is,
  // whether or not it is a certificate authority's.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  (*context)->set_verify_mode(ssl::verify_peer);
  return context;
}

support::Expected<Context, Error> pinned_client_tls_config(std::string_view fingerprint) {
  // Exactly 64 digits decode to 32 bytes, which is what the copy into the pin reads.
  if (fingerprint.size() != 64 || !support::encoding::is_lower_hex(fingerprint)) {
    return support::unexpected(Error("invalid certificate fingerprint"));
  }
  initialise_tls_library();
  std::shared_ptr<PinnedContext> pinned;
  try {
    pinned = std::make_shared<PinnedContext>(ssl::context::tls_client);
  } catch (const boost::system::system_error& error) {
    return support::unexpected(Error(error.what()));
  }
  auto bytes = support::encoding::hex_decode(fingerprint);
  if (!bytes) return support::unexpected(Error("invalid certificate fingerprint"));
  std::memcpy(pinned->pin.data(), bytes->data(), pinned->pin.size());
  SSL_CTX* native = pinned->context.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return support::unexpected(openssl_failure("cannot set the TLS versions"));
  }
  // Without peer verification, an OpenSSL client carries on even when the callback rejects the
  // certificate.
  pinned->context.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_cert_verify_callback(native, verify_pin, &pinned->pin);
  // The returned pointer addresses the context but shares ownership of the whole PinnedContext, so
  // the pin that the callback reads lives as long as the context does.
  return Context(pinned, &pinned->context);
}

// The context only settles which issuers are trusted; set_server_name adds the name to match for
// each connection.
support::Expected<Context, Error> web_client_tls_config() {
  auto context = new_context(ssl::context::tls_client);
  SUPPORT_RETURN_IF_ERROR(context);
  if (SSL_CTX_set_default_verify_paths((*context)->native_handle()) != 1) {
    return support::unexpected(openssl_failure("cannot load the system trust anchors"));
  }
  (*context)->set_verify_mode(ssl::verify_peer);
  return context;
}

// Must run before the handshake, which both sends the name and checks the certificate against it.
support::Expected<void, Error> set_server_name(ssl_st* ssl, std::string_view host) {
  std::string name(host);
  // A NUL inside the name would cut it short at the c_str() calls below, so that a different name
  // would be checked.
  if (name.empty() || name.find('\0') != std::string::npos) {
    return support::unexpected(Error("invalid server name"));
  }
  // An address is matched against the certificate's IP entries and no server name is sent, since
  // that TLS extension carries DNS names only.
  if (is_ip_address(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return support::unexpected(openssl_failure("invalid server name"));
    }
    return {};
  }
  // The first call sets the name the certificate must match, the second the name sent to the
  // server so that it can pick a certificate.
  if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return support::unexpected(openssl_failure("invalid server name"));
  }
  return {};
}

}  // namespace orbivel_agent::net::tls
