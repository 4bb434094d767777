/*
 * Describes how a PairingInfo maps to a JSON record: four required string keys, held in one
 * function-local static that is built on first use.
 */
#include "net/pairing_info.hpp"

namespace orbivel_agent::net {

const support::json::RecordSpec<PairingInfo>& json_record(const PairingInfo*) {
  namespace json = support::json;
  static const json::RecordSpec<PairingInfo> spec{
      "PairingInfo",
      {json::required<&PairingInfo::addr>("addr"),
       json::required<&PairingInfo::cert_pem>("cert_pem"),
       json::required<&PairingInfo::fingerprint>("fingerprint"),
       json::required<&PairingInfo::token>("token")}};
  return spec;
}

}  // namespace orbivel_agent::net
