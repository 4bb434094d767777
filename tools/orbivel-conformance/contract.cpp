// contract: each case is "<RecordName> <JSON text>"; the answer is the record as its writer
// gives it back, or the reader's message. Binding has no writer of its own (the system only
// reads it), so it is given back here in its key order with canonical UUIDs.
#include <string>
#include <string_view>

#include "agent_protocol_contracts/adapter_auth.hpp"
#include "agent_protocol_contracts/discovery.hpp"
#include "relay_grants/binding.hpp"
#include "subcommand.hpp"
#include "support/json/record.hpp"
#include "support/json/write.hpp"

namespace {

namespace auth = agent_protocol_contracts::authentication;
namespace discovery = agent_protocol_contracts::discovery;
namespace json = support::json;

// Gives the answer line for a reader's result: a failed read becomes "error " and the reader's
// message, a good one "ok " and the record's JSON. T is deduced from the reader, so another record
// type needs only a write_text that accepts it.
template <typename T>
std::string answer(const support::Expected<T, json::Error>& read) {
  if (!read) return "error " + read.error().message();
  return "ok " + json::write_text(*read);
}

// The order of the calls is the order of the keys in the answer, so moving a pair changes the
// output.
std::string binding_text(const orbivel_relay_grants::Binding& b) {
  std::string out;
  json::TextWriter w(out);
  w.begin_object();
  w.key("route_id");
  w.string(b.route_id.to_string());
  w.key("computer_id");
  w.string(b.computer_id.to_string());
  w.key("registration_epoch");
  w.string(b.registration_epoch.to_string());
  w.key("fingerprint");
  w.string(b.fingerprint);
  w.key("grant_id");
  // A binding without a grant keeps the key with a null value, so the object has the same six keys
  // either way.
  if (b.grant_id) {
    w.string(b.grant_id->to_string());
  } else {
    w.null();
  }
  w.key("expires_at");
  w.number(b.expires_at);
  w.end_object();
  return out;
}

std::string run_case(std::string_view line) {
  // Only the first space splits, so spaces within the JSON survive: AdapterModels {"a": 1} gives
  // the name AdapterModels and the text {"a": 1}. A line that ends at that space passes the reader
  // an empty text.
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return "error expected <RecordName> <JSON text>";
  const std::string_view name = line.substr(0, space);
  const std::string_view text = line.substr(space + 1);
  if (name == "AdapterDescriptor") return answer(discovery::read_adapter_descriptor(text));
  if (name == "AdapterModels") return answer(discovery::read_adapter_models(text));
  if (name == "DiscoveryError") return answer(discovery::read_discovery_error(text));
  if (name == "AdapterAuthId") return answer(auth::read_adapter_auth_id(text));
  if (name == "AdapterAuthStart") return answer(auth::read_adapter_auth_start(text));
  if (name == "AdapterAuthCancel") return answer(auth::read_adapter_auth_cancel(text));
  if (name == "AdapterAuthRespond") return answer(auth::read_adapter_auth_respond(text));
  if (name == "Binding") {
    const auto binding = orbivel_relay_grants::read_binding(text);
    if (!binding) return "error " + binding.error().message();
    return "ok " + binding_text(*binding);
  }
  return "error unknown record " + std::string(name);
}

// Its constructor adds the entry to the registry during static initialization, so main can find
// the name.
const orbivel_conformance::Registration registration{
    {"contract", "<RecordName> <JSON text>: reads a discovery, sign-in or binding record",
     run_case}};

}  // namespace
