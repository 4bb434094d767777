// How to reach and trust this agent: the pairing information that the runtime record
// publishes to clients on this computer.
#pragma once

#include <string>

#include "support/json/record.hpp"

namespace orbivel_agent::net {

struct PairingInfo {
  std::string addr;         // host:port of the listener that clients of this machine use
  std::string cert_pem;     // the identity certificate
  std::string fingerprint;  // net::tls::fingerprint of cert_pem
  std::string token;        // the access table's local token, "qzl1." and 64 hex digits
};

// "addr", "cert_pem", "fingerprint", "token", each a required string. The members are written
// inside the enclosing record's object, after its own (support::json::write_fields), and read
// from that same object by name, in any order, among the record's other members
// (support::json::read): no nested object.
const support::json::RecordSpec<PairingInfo>& json_record(const PairingInfo*);

}  // namespace orbivel_agent::net
