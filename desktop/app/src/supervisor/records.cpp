/*
 * Parses the one-line JSON records that an Agent prints and turns a readiness record into an
 * AgentConnection. The json_record specs map keys to fields, and parse_object applies them to a
 * line, which settles only the shape of a record. Whether its values can be used is decided in
 * connection_from_ready, which checks version, build, paths, addresses and certificate before it
 * moves anything out. A caller that stops at parse_ready_record therefore holds unchecked values.
 */
#include "supervisor/records.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

#include "host/paths.hpp"
#include "support/crypto/openssl_error.hpp"
#include "support/crypto/openssl_ptr.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/sha256.hpp"
#include "support/json/parse.hpp"
#include "support/net/socket_address.hpp"

namespace orbivel_desktop::supervisor {
namespace json = support::json;
using support::net::SocketAddress;

// The pointer argument only selects the overload and is never read. The spec is built on the first
// call and lives until the program ends, so the reference stays valid.
const json::RecordSpec<ReadyRecord>& json_record(const ReadyRecord*) {
  static const json::RecordSpec<ReadyRecord> spec{
      "ReadyRecord",
      {json::required<&ReadyRecord::version>("version"),
       json::required<&ReadyRecord::event>("event"), json::required<&ReadyRecord::addr>("addr"),
       json::required<&ReadyRecord::cert_pem>("cert_pem"),
       json::required<&ReadyRecord::fingerprint>("fingerprint"),
       json::required<&ReadyRecord::token>("token"),
       json::required<&ReadyRecord::configuration>("configuration"),
       json::required<&ReadyRecord::environment>("environment"),
       json::required<&ReadyRecord::data_dir>("data_dir"),
       json::required<&ReadyRecord::database_path>("database_path"),
       json::optional<&ReadyRecord::local_addr>("local_addr"),
       json::optional<&ReadyRecord::listen_addr>("listen_addr"),
       json::list<&ReadyRecord::lan_addresses>("lan_addresses"),
       json::defaulted<&ReadyRecord::persistent_identity>("persistent_identity"),
       json::optional<&ReadyRecord::owner_token>("owner_token")}};
  return spec;
}

const json::RecordSpec<PathsRecord>& json_record(const PathsRecord*) {
  static const json::RecordSpec<PathsRecord> spec{
      "PathsRecord",
      {json::required<&PathsRecord::version>("version"),
       json::required<&PathsRecord::event>("event"),
       json::required<&PathsRecord::configuration>("configuration"),
       json::required<&PathsRecord::environment>("environment"),
       json::required<&PathsRecord::data_dir>("data_dir"),
       json::defaulted<&PathsRecord::local_reuse>("local_reuse"),
       json::optional<&PathsRecord::local_fingerprint>("local_fingerprint")}};
  return spec;
}

const json::RecordSpec<ErrorRecord>& json_record(const ErrorRecord*) {
  static const json::RecordSpec<ErrorRecord> spec{
      "ErrorRecord",
      {json::required<&ErrorRecord::version>("version"),
       json::required<&ErrorRecord::event>("event"), json::required<&ErrorRecord::code>("code"),
       json::required<&ErrorRecord::message>("message"),
       json::optional<&ErrorRecord::diagnostic>("diagnostic")}};
  return spec;
}

namespace {

// The record readers also take a record given as an array of its values; these records are
// objects only.
template <typename T>
support::Result<T> parse_object(std::string_view line) {
  // Syntax errors, values that are not objects and field errors all come back under the same code
  // and differ only in their message.
  auto value = json::parse(line);
  if (!value) return support::fail("supervisor.invalid_record", value.error().message());
  if (!value->is_object())
    return support::fail("supervisor.invalid_record", "expected a JSON object");
  auto record = json::read<T>(*value);
  if (!record) return support::fail("supervisor.invalid_record", record.error().message());
  return std::move(*record);
}

// Tests the address bytes alone, 16 for IPv6 and 4 for IPv4; the port plays no part, so callers
// check it themselves.
bool is_unspecified(const SocketAddress& a) {
  const std::size_t size = a.is_v6() ? 16 : 4;
  for (std::size_t i = 0; i < size; ++i) {
    if (a.address[i] != 0) return false;
  }
  return true;
}

// The data directory must be absolute and the direct parent of the database: with "/a/b", the file
// "/a/b/c.db" passes and "/a/b/x/c.db" does not.
bool storage_paths_valid(const ReadyRecord& r) {
  if (r.data_dir.empty() || r.data_dir.front() != '/') return false;
  auto parent = host::parent_path(r.database_path);
  return parent && host::same_path(*parent, r.data_dir);
}

bool is_owner_token(std::string_view token) {
  return token.size() == 64 && support::encoding::is_lower_hex(token);
}

}  // namespace

// Replaces the parser's message with a fixed sentence, so nothing from a line that carries tokens
// can surface through this error.
support::Result<ReadyRecord> parse_ready_record(std::string_view line) {
  auto record = parse_object<ReadyRecord>(line);
  if (!record)
    return support::fail("supervisor.invalid_record",
                         "Agent readiness protocol record was invalid");
  return std::move(*record);
}

support::Result<PathsRecord> parse_paths_record(std::string_view line) {
  return parse_object<PathsRecord>(line);
}

support::Result<ErrorRecord> parse_error_record(std::string_view line) {
  return parse_object<ErrorRecord>(line);
}

// Gives the SHA-256 of the first CERTIFICATE block as 64 hex digits. The hash covers the decoded
// bytes just as they stand in the block; they are not parsed as a certificate here.
support::Result<std::string> certificate_fingerprint(std::string_view pem) {
  // OpenSSL keeps its errors in a queue for each thread. An old entry left there could be taken
  // below for the reason why reading stopped.
  ERR_clear_error();
  support::crypto::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio || pem.size() > static_cast<std::size_t>(INT32_MAX)) {
    return support::fail("supervisor.invalid_certificate",
                         support::crypto::openssl_error("PEM").message);
  }
  for (;;) {
    char* name_raw = nullptr;
    char* header_raw = nullptr;
    unsigned char* data_raw = nullptr;
    long length = 0;
    const int read = PEM_read_bio(bio.get(), &name_raw, &header_raw, &data_raw, &length);
    // PEM_read_bio allocates all three buffers, and the wrappers free them on each turn, also when
    // a block is skipped or the function returns.
    support::crypto::OpensslMemory<char> name(name_raw);
    support::crypto::OpensslMemory<char> header(header_raw);
    support::crypto::OpensslMemory<unsigned char> data(data_raw);
    if (read == 0) {
      const unsigned long error = ERR_peek_last_error();
      // No further start line means that the text was read to its end without finding a
      // certificate. Any other reason means a damaged block.
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return support::fail("supervisor.invalid_record", "Agent announced no TLS certificate");
      }
      return support::fail("supervisor.invalid_certificate",
                           support::crypto::openssl_error("PEM").message);
    }
    // Other blocks, for instance a private key placed before the certificate, are skipped.
    if (std::string_view(name.get()) != "CERTIFICATE") continue;
    auto digest = support::encoding::sha256(
        support::encoding::ByteView(data.get(), static_cast<std::size_t>(length)));
    return support::encoding::hex_encode(support::encoding::ByteView(digest.data(), digest.size()));
  }
}

// Takes the record by value so that its strings can be moved into the connection. The first rule
// that is broken refuses the whole record.
support::Result<AgentConnection> connection_from_ready(ReadyRecord record) {
  auto fail = [](const char* sentence) {
    return support::fail("supervisor.invalid_record", sentence);
  };
  // Both events carry the same fields and pass the same checks; telling an own Agent from an
  // attached one is left to the caller.
  if (record.version != kRecordVersion || (record.event != "ready" && record.event != "attached")) {
    return fail("Agent readiness protocol version or event was unsupported");
  }
  if (record.configuration != kBuildConfiguration || record.environment != kBuildEnvironment) {
    return fail("The bundled Agent and Desktop build configurations do not match");
  }
  if (!storage_paths_valid(record)) return fail("Agent readiness storage paths were invalid");
  if (record.token.empty()) return fail("Agent readiness credential was empty");
  auto addr = support::net::parse_socket_address(record.addr);
  if (!addr) return fail("Agent readiness protocol address was invalid");
  if (is_unspecified(*addr) || addr->port == 0) {
    return fail("Agent readiness protocol address was not reachable");
  }
  // An owner token is accepted only from a listener on loopback, and only as 64 lower-case hex
  // digits.
  if (record.owner_token && (!addr->is_loopback() || !is_owner_token(*record.owner_token))) {
    return fail("Agent owner control must use private loopback credentials.");
  }
  std::string address = record.addr;
  if (record.local_addr) {
    auto local = support::net::parse_socket_address(*record.local_addr);
    if (!local) return fail("Agent local connection address was invalid");
    // The local address has to be another way to the same listener, so the ports must agree: with
    // addr on port 7000, a local address on port 7001 is refused. As port 0 was ruled out for addr
    // above, it is ruled out here too.
    if (is_unspecified(*local) || local->port != addr->port ||
        (record.owner_token && !local->is_loopback())) {
      return fail("Agent local connection address did not match its listener");
    }
    // From here on the local address takes the place of addr as the one to connect to.
    address = local->to_string();
  }
  // One bad entry refuses the record instead of being left out of the list.
  for (const auto& text : record.lan_addresses) {
    auto lan = support::net::parse_socket_address(text);
    if (!lan) return fail("Agent LAN address was invalid");
    if (is_unspecified(*lan) || lan->is_loopback() || lan->port == 0) {
      return fail("Agent LAN address was not reachable");
    }
  }
  auto fingerprint = certificate_fingerprint(record.cert_pem);
  if (!fingerprint) return fail("Agent readiness protocol certificate was invalid");
  // The fingerprint is worked out again from the certificate and must equal the announced text
  // exactly, letter case included.
  if (*fingerprint != record.fingerprint) {
    return fail("Agent readiness protocol certificate fingerprint did not match");
  }

  // All checks are done by now, so fields can be moved out without leaving a half-emptied record
  // behind a failure.
  AgentConnection connection;
  connection.address = std::move(address);
  connection.cert_pem = std::move(record.cert_pem);
  connection.fingerprint = std::move(*fingerprint);
  connection.token = std::move(record.token);
  connection.lan_addresses = std::move(record.lan_addresses);
  connection.listen_address = std::move(record.listen_addr);
  if (record.owner_token) connection.owner = OwnerCredential{std::move(*record.owner_token)};
  connection.persistent_identity = record.persistent_identity;
  return connection;
}

}  // namespace orbivel_desktop::supervisor
