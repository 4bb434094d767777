// One line per frame for the page's diagnostics, written from the messages' description
// tables. Logs leave the machine in issue reports, so credentials and payloads never appear:
// the hello's token and every bytes field are shown as "<redacted>", and a sign-in request
// shows nothing but its request id.
#include <cstring>
#include <string>

#include "agent_protocol_contracts/rpc/message.hpp"
#include "agent_protocol_core/framing.hpp"
#include "orbivel_wasm/session_api.hpp"
#include "support/json/write.hpp"

namespace orbivel_wasm {

namespace rpc = agent_protocol_contracts::rpc;
namespace wire = agent_protocol_contracts::wire;

namespace {

constexpr std::string_view kRedacted = "<redacted>";
// The final dot is part of the match: a method "adapter.auth.start" is covered,
// "adapter.authority" is not.
constexpr std::string_view kSignInPrefix = "adapter.auth.";

// Copies the value out of an untyped address. T must have the size and representation of the
// stored field, which the caller picks from the field's kind.
template <typename T>
T scalar(const void* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// Declared ahead because write_value and write_message call each other for nested messages.
void write_message(const wire::MessageDesc& desc, const void* message, std::string& out);

// Expects the address of the value itself, never null; absent values are handled by write_message.
// A field of kind Message must have its nested table set.
void write_value(const wire::FieldDesc& field, const void* at, std::string& out) {
  switch (field.kind) {
    case wire::Kind::Uint32:
      out += std::to_string(scalar<std::uint32_t>(at));
      return;
    case wire::Kind::Uint64:
      out += std::to_string(scalar<std::uint64_t>(at));
      return;
    // Enums are read as 32-bit signed integers and shown by number, not by name.
    case wire::Kind::Enum:
      out += std::to_string(scalar<std::int32_t>(at));
      return;
    case wire::Kind::Bool:
      out += scalar<bool>(at) ? "true" : "false";
      return;
    case wire::Kind::String:
      // Quoted with control characters escaped, so the text stays on one line.
      support::json::write_string(*static_cast<const std::string*>(at), out);
      return;
    case wire::Kind::Bytes:
      out += kRedacted;
      return;
    case wire::Kind::Message:
      write_message(*field.nested, at, out);
      return;
  }
}

// Appends, for example, Name { a: 1, b: "x" }, walking the fields in table order.
void write_message(const wire::MessageDesc& desc, const void* message, std::string& out) {
  out += desc.name;
  out += " {";
  bool first = true;
  for (std::size_t i = 0; i < desc.field_count; ++i) {
    const wire::FieldDesc& field = desc.fields[i];
    // A oneof has one table entry per alternative. Only the entry with alternative 0 is handled,
    // on behalf of the whole group, so the group appears once.
    if (field.label == wire::Label::Oneof && field.alternative != 0) continue;
    out += first ? " " : ", ";
    first = false;
    out += field.name;
    out += ": ";
    switch (field.label) {
      case wire::Label::Plain:
        // Matched by the names in the description tables, whatever the field's kind, so a rename
        // there must be repeated here to keep the token hidden.
        if (desc.name == "Hello" && field.name == "token") {
          support::json::write_string(kRedacted, out);
        } else {
          write_value(field, field.value(message), out);
        }
        break;
      case wire::Label::Optional:
      case wire::Label::Message:
        // A null address means the field is absent.
        if (const void* at = field.value(message)) {
          write_value(field, at, out);
        } else {
          out += "None";
        }
        break;
      case wire::Label::Repeated: {
        const wire::Elements elements = field.elements(message);
        out += '[';
        // Elements lie stride bytes apart: with a stride of 32, element 2 starts at byte 64.
        for (std::size_t n = 0; n < elements.count; ++n) {
          if (n) out += ", ";
          write_value(field, static_cast<const char*>(elements.data) + n * elements.stride, out);
        }
        out += ']';
        break;
      }
      case wire::Label::Oneof: {
        const std::size_t held = field.held(message);
        if (held == wire::kNoAlternative) {
          out += "None";
        } else {
          // held counts from the group's first entry, so the alternatives must sit next to each
          // other in the table. With the group at index 3 and held 2, the member is entry 5.
          const wire::FieldDesc& member = desc.fields[i + held];
          write_value(member, member.value(message), out);
        }
        break;
      }
    }
  }
  // Without any field the text closes as Name {}, otherwise as Name { a: 1 }.
  out += first ? "}" : " }";
}

// A template because queries and commands are separate types that share request_id. The method is
// left out along with the payload.
template <typename Request>
std::string sign_in_request(std::string_view what, const Request& request) {
  std::string out(what);
  out += " { request_id: ";
  support::json::write_string(request.request_id, out);
  out += ", payload: ";
  out += kRedacted;
  out += " }";
  return out;
}

}  // namespace

support::Expected<std::string, std::string> decode_envelope(std::string_view frame) {
  auto envelope = agent_protocol_core::framing::decode(frame);
  if (!envelope) return support::unexpected(envelope.error().text());
  if (!envelope->body) {
    // With no body, the version is all there is to show.
    return "Envelope { protocol_major: " + std::to_string(envelope->protocol_major) +
           ", protocol_minor: " + std::to_string(envelope->protocol_minor) + ", body: None }";
  }
  const rpc::envelope::Body& body = *envelope->body;
  // Both sign-in checks must come before the general writer, which would print the method and any
  // other String field in full.
  if (const auto* query = std::get_if<rpc::Query>(&body);
      query && query->method.starts_with(kSignInPrefix)) {
    return sign_in_request("Authentication query", *query);
  }
  if (const auto* command = std::get_if<rpc::AgentCommand>(&body);
      command && command->method.starts_with(kSignInPrefix)) {
    return sign_in_request("Authentication command", *command);
  }
  // The body alone: the version is the same on every frame.
  const wire::MessageDesc& desc = rpc::descriptor(std::type_identity<rpc::Envelope>{});
  // Looks for the first entry of the envelope's oneof and writes the member it holds. An empty
  // body has already returned above, so held is used here without a check for kNoAlternative.
  for (std::size_t i = 0; i < desc.field_count; ++i) {
    const wire::FieldDesc& field = desc.fields[i];
    if (field.label != wire::Label::Oneof || field.alternative != 0) continue;
    const std::size_t held = field.held(&*envelope);
    const wire::FieldDesc& member = desc.fields[i + held];
    std::string out;
    write_message(*member.nested, member.value(&*envelope), out);
    return out;
  }
  // Reached only if the envelope's table lists no oneof at all.
  return support::unexpected(std::string("frame has no body"));
}

}  // namespace orbivel_wasm
