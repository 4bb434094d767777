/*
 * Runs a small HTTP or HTTPS server on a loopback port and makes the certificates its TLS mode can
 * use. A constructor binds the socket and starts one thread, where serve accepts a connection,
 * completes the TLS handshake if there is one, and hands it to answer, which reads a request,
 * records it and sends the next scripted reply for its path. The test's thread and the server's
 * thread share the routes, the recorded requests and the stop flag, all under mutex_.
 */
#include "fake_catalog/fake_catalog.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>

#include <cctype>
#include <stdexcept>

#include "support/crypto/openssl_ptr.hpp"

namespace fake_catalog {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative char values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Returns a context the caller must free. The context takes its own references to the certificate
// and key, so the local ones are released on success and failure alike; the free functions accept
// null, which lets one check cover every step.
SSL_CTX* server_context(const Tls& tls) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  BIO* chain =
      BIO_new_mem_buf(tls.certificate_pem.data(), static_cast<int>(tls.certificate_pem.size()));
  BIO* key = BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size()));
  X509* certificate = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
  EVP_PKEY* private_key = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  const bool ok = context && certificate && private_key &&
                  SSL_CTX_use_certificate(context, certificate) == 1 &&
                  SSL_CTX_use_PrivateKey(context, private_key) == 1;
  X509_free(certificate);
  EVP_PKEY_free(private_key);
  BIO_free(chain);
  BIO_free(key);
  if (!ok) {
    SSL_CTX_free(context);
    throw std::runtime_error("fake catalog: unusable certificate or key");
  }
  return context;
}

const char* reason(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 404:
      return "Not Found";
    case 503:
      return "Service Unavailable";
    // An unlisted status still gets a phrase, so a test may script any number and the status line
    // keeps its three parts.
    default:
      return "Status";
  }
}

using support::crypto::Bio;
using support::crypto::Certificate;
using support::crypto::Key;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake catalog: cannot make ") + what);
}

// Makes a certificate for `key`, signed with `issuer_key` and valid from an hour ago until a day
// ahead. A null issuer makes it name itself as issuer, which is how the authority is made;
// issuer_key must then be the certificate's own key.
Certificate issue(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                  const std::vector<std::pair<int, std::string>>& extensions) {
  Certificate certificate(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  check(certificate && X509_set_version(certificate.get(), 2) == 1, "a certificate");
  // Shared by all calls in the process, so certificates from one issuer get different serial
  // numbers even when tests make them in parallel.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
  check(X509_set_pubkey(certificate.get(), key) == 1, "a certificate key");
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Values such as "hash" and "keyid" are computed from the subject and issuer given here, so the
  // public key must already be set on the certificate.
  X509V3_set_ctx(&context, issuer ? issuer : certificate.get(), certificate.get(), nullptr, nullptr,
                 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "a certificate extension");
    // X509_add_ext stores a copy, so this function still owns the extension and frees it.
    X509_add_ext(certificate.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  check(X509_sign(certificate.get(), issuer_key, EVP_sha256()) > 0, "a signature");
  return certificate;
}

template <typename Write>
std::string pem_text(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  write(bio.get());
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so the text is copied into the string before
  // the BIO is released on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestAuthority make_test_authority(const std::vector<std::string>& subject_names) {
  Key authority_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  check(authority_key && server_key, "keys");
  // The subject key identifier is needed here: the server certificate's "keyid" extension is
  // copied from it.
  auto authority =
      issue(authority_key.get(), "Fake catalog test authority", nullptr, authority_key.get(),
            {{NID_basic_constraints, "critical,CA:TRUE"},
             {NID_key_usage, "critical,keyCertSign,cRLSign"},
             {NID_subject_key_identifier, "hash"}});
  std::string names;
  for (const auto& name : subject_names) {
    if (!names.empty()) names += ",";
    const bool address = name.find_first_not_of("0123456789.:") == std::string::npos;
    names += (address ? "IP:" : "DNS:") + name;
  }
  auto server = issue(server_key.get(), "fake catalog", authority.get(), authority_key.get(),
                      {{NID_basic_constraints, "critical,CA:FALSE"},
                       {NID_key_usage, "critical,digitalSignature"},
                       {NID_ext_key_usage, "serverAuth"},
                       {NID_authority_key_identifier, "keyid"},
                       {NID_subject_alt_name, names}});
  return TestAuthority{
      .authority_pem = pem_text([&](BIO* bio) { PEM_write_bio_X509(bio, authority.get()); }),
      .server = Tls{
          .certificate_pem = pem_text([&](BIO* bio) { PEM_write_bio_X509(bio, server.get()); }),
          .key_pem = pem_text([&](BIO* bio) {
            PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })}};
}

// One accepted socket, with its TLS session when the server speaks TLS.
struct FakeCatalog::Connection {
  int fd = -1;
  SSL* ssl = nullptr;

  // The TLS close notice has to go out while the descriptor is still open. SSL_set_fd leaves the
  // descriptor with this struct, so it is closed here and not by SSL_free.
  ~Connection() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }
  ssize_t receive(char* buffer, std::size_t size) {
    if (!ssl) return ::recv(fd, buffer, size, 0);
    return SSL_read(ssl, buffer, static_cast<int>(size));
  }
  // Repeats after partial writes until all is sent. A failed write ends the sending without an
  // error, since a client may hang up in the middle of a reply.
  void send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                            : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

FakeCatalog::FakeCatalog() {
  start();
}

FakeCatalog::FakeCatalog(Tls tls) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that hangs up (one refusing the
  // certificate, say) must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  // Must be set before start, because the server's thread reads tls_ without a lock to decide
  // whether to shake hands.
  tls_ = server_context(tls);
  start();
}

void FakeCatalog::start() {
  // The port stays 0 in the address, so the system picks a free one and getsockname reads it back.
  // The thread starts last, once port_ and the listening socket are ready.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("fake catalog: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// Sets the flag, then shuts the listener down so that a waiting poll returns early. The join waits
// for a request in progress, its delay and pause included, so a test must release a blocked pause
// callback before destroying the server. The socket and the TLS context are freed only after the
// thread has stopped using them.
FakeCatalog::~FakeCatalog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string FakeCatalog::url(std::string_view path, std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_) + std::string(path);
}

void FakeCatalog::route(std::string path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  // Replaces whatever replies were left for the path. This may be done while the server runs, and
  // the next request for the path sees the new list.
  routes_[std::move(path)] = std::move(replies);
}

// Returns a copy made under the lock, so the caller can inspect it while further requests arrive.
std::vector<Request> FakeCatalog::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeCatalog::serve() {
  for (;;) {
    // The 100 ms limit makes the loop look at the stop flag regularly even when nobody connects.
    pollfd p{listener_, POLLIN, 0};
    ::poll(&p, 1, 100);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (!(p.revents & POLLIN)) continue;
    // Lives for one pass of the loop, so its destructor closes the connection on every way out,
    // including the continue statements below.
    Connection connection{.fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)};
    if (connection.fd < 0) continue;
    if (tls_) {
      // A client that refuses the certificate ends the handshake: nothing more to serve.
      timeval limit{5, 0};
      ::setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      // The receive limit set above stays on the socket after the handshake, so a TLS client that
      // goes silent while its request is read also ends the wait after five seconds.
      connection.ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
      SSL_set_fd(connection.ssl, connection.fd);
      if (SSL_accept(connection.ssl) != 1) continue;
    }
    answer(connection);
  }
}

void FakeCatalog::answer(Connection& connection) {
  std::string head;
  char buffer[4096];
  // Reads up to the blank line that ends the headers; request bodies are not interpreted. A client
  // that closes before that point is neither recorded nor answered.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = connection.receive(buffer, sizeof buffer);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  Request request;
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto space = first.find(' ');
  request.method = first.substr(0, space);
  // Takes what lies between the first and last space: in "GET /a?x=1 HTTP/1.1" these are at 3 and
  // 10, so six characters from position 4 give "/a?x=1".
  request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
  for (std::size_t at = line_end + 2; at < head.size();) {
    const auto end = head.find("\r\n", at);
    if (end == at || end == std::string::npos) break;
    const std::string line = head.substr(at, end - at);
    const auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    request.headers.emplace_back(line.substr(0, colon), value);
    at = end + 2;
  }
  Reply reply;
  {
    // The request is recorded before any delay, so a test can see it while the reply is still held
    // back. The reply is copied out and the lock released before sending, which lets a pause
    // callback call route or requests without a deadlock.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto route = routes_.find(request.target.substr(0, request.target.find('?')));
    if (route == routes_.end() || route->second.empty()) {
      reply.status = 404;
    } else {
      reply = route->second.front();
      // Used replies are dropped except the last: with replies A and B, three requests get A, B,
      // B.
      if (route->second.size() > 1) route->second.erase(route->second.begin());
    }
  }
  // Sleeps on the only server thread, so other clients wait as well.
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [key, value] : reply.headers) out += key + ": " + value + "\r\n";
  // With an absent length the client learns the end of the body from the connection closing. A
  // declared length changes only the header; the whole body is still sent.
  if (reply.length == Reply::Length::exact) {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  } else if (reply.length == Reply::Length::declared) {
    out += "Content-Length: " + std::to_string(reply.declared_length) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  connection.send_all(out);
  // HEAD and 304 replies carry the headers, Content-Length included, but no body, and their pause
  // is not called.
  if (request.method != "HEAD" && reply.status != 304) {
    std::string_view body = reply.body;
    if (reply.pause) {
      // Capped at the body's size: with pause_after 10 and a 4-byte body, all 4 bytes go out, then
      // pause runs and nothing is left to send.
      const std::size_t first = std::min(reply.pause_after, body.size());
      connection.send_all(body.substr(0, first));
      body.remove_prefix(first);
      reply.pause();
    }
    connection.send_all(body);
  }
  // Marks the end of the reply on a plain connection; with TLS the Connection destructor sends the
  // close notice instead.
  if (!connection.ssl) ::shutdown(connection.fd, SHUT_WR);
}

}  // namespace fake_catalog
