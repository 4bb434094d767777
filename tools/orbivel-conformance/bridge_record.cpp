// bridge-record: each case is "<RecordName> <JSON text>". The text is read as that record the
// way the agent reads it (from a decoded value for what arrives on the bridge, from text for what
// the store and clients hand over, which adds positions and the whole-text rules), and the
// record is written back the way the agent writes it: in declaration order where it is written as
// text, in key order where it is sent as a value. Records the agent only reads are written back
// in declaration order.
#include <string>
#include <string_view>

#include "adapter_protocol/approval.hpp"
#include "adapter_protocol/attachment.hpp"
#include "adapter_protocol/auth.hpp"
#include "adapter_protocol/item.hpp"
#include "adapter_protocol/model.hpp"
#include "adapter_protocol/permission.hpp"
#include "adapter_protocol/reasoning.hpp"
#include "adapter_protocol/session.hpp"
#include "adapter_protocol/turn.hpp"
#include "adapter_protocol/wire.hpp"
#include "subcommand.hpp"
#include "support/json/parse.hpp"
#include "support/json/record.hpp"
#include "support/json/write.hpp"

namespace {

namespace json = support::json;
using namespace adapter_protocol::capabilities;
namespace item = adapter_protocol::item;
namespace wire = adapter_protocol::wire;

enum class From { value, text };
enum class As { text, value };

template <typename T, From from, As as>
std::string round_trip(std::string_view text) {
  support::Expected<T, json::Error> record = [&]() -> support::Expected<T, json::Error> {
    if constexpr (from == From::text) {
      return json::read_text<T>(text);
    } else {
      auto value = json::parse(text);
      SUPPORT_RETURN_IF_ERROR(value);
      return json::read<T>(*value);
    }
  }();
  if (!record) return "error " + record.error().message();
  if constexpr (as == As::text) {
    return "ok " + json::write_text(*record);
  } else {
    return "ok " + json::to_text(json::to_value(*record));
  }
}

struct Entry {
  std::string_view name;
  std::string (*run)(std::string_view text);
};

constexpr Entry kRecords[] = {
    // The handshake and replies.
    {"ProtocolRange", round_trip<wire::ProtocolRange, From::value, As::text>},
    {"ClientIdentity", round_trip<wire::ClientIdentity, From::value, As::text>},
    {"InitializeParams", round_trip<wire::InitializeParams, From::value, As::value>},
    {"AdapterIdentity", round_trip<wire::AdapterIdentity, From::value, As::text>},
    {"InitializeResult", round_trip<wire::InitializeResult, From::value, As::text>},
    {"RpcError", round_trip<wire::RpcError, From::value, As::value>},
    // Transcript items: the notification as an adapter sends it, the item as the store keeps it.
    {"ItemStatus", round_trip<item::ItemStatus, From::value, As::text>},
    {"Presentation", round_trip<item::Presentation, From::value, As::text>},
    {"Item", round_trip<item::Item, From::text, As::text>},
    {"ItemNotification", round_trip<wire::ItemNotification, From::value, As::text>},
    // Provider sessions: the state as the store keeps it; params as sent; the creation result.
    {"AdapterState", round_trip<AdapterState, From::text, As::text>},
    {"CreateSessionParams", round_trip<CreateSessionParams, From::value, As::value>},
    {"ResumeSessionParams", round_trip<ResumeSessionParams, From::value, As::value>},
    {"CloseSessionParams", round_trip<CloseSessionParams, From::value, As::value>},
    {"CreateSessionResult", round_trip<CreateSessionResult, From::value, As::text>},
    // Turns and content.
    {"TextInput", round_trip<TextInput, From::text, As::value>},
    {"StartTurnParams", round_trip<StartTurnParams, From::value, As::value>},
    {"CancelTurnParams", round_trip<CancelTurnParams, From::value, As::value>},
    {"TurnNotification", round_trip<TurnNotification, From::value, As::text>},
    {"ContentNotification", round_trip<ContentNotification, From::value, As::text>},
    // Approvals and questions; a decision as a client answers it.
    {"ApprovalDecision", round_trip<ApprovalDecision, From::text, As::value>},
    {"ApprovalAction", round_trip<ApprovalAction, From::value, As::value>},
    {"RequestApprovalParams", round_trip<RequestApprovalParams, From::value, As::text>},
    {"RequestQuestionParams", round_trip<RequestQuestionParams, From::value, As::text>},
    // Models and reasoning; a selection as a client's turn carries it.
    {"ModelDescriptor", round_trip<ModelDescriptor, From::value, As::text>},
    {"ListModelsResult", round_trip<ListModelsResult, From::value, As::text>},
    {"StateUpdateNotification", round_trip<StateUpdateNotification, From::value, As::text>},
    {"ReasoningLevel", round_trip<ReasoningLevel, From::value, As::text>},
    {"ReasoningOptionDescriptor", round_trip<ReasoningOptionDescriptor, From::value, As::text>},
    {"ReasoningSelection", round_trip<ReasoningSelection, From::text, As::value>},
    // Permission policies; the receipt as the store keeps it.
    {"PermissionMode", round_trip<PermissionMode, From::value, As::value>},
    {"PermissionModeDescriptor", round_trip<PermissionModeDescriptor, From::value, As::text>},
    {"PermissionModesResult", round_trip<PermissionModesResult, From::value, As::text>},
    {"PermissionPolicyReceipt", round_trip<PermissionPolicyReceipt, From::text, As::text>},
    {"ApplyPermissionPolicyParams",
     round_trip<ApplyPermissionPolicyParams, From::value, As::value>},
    // Attachments: references from a client's payload, a declaration from the discovery cache.
    {"AttachmentRef", round_trip<AttachmentRef, From::text, As::value>},
    {"AttachmentCapabilities", round_trip<AttachmentCapabilities, From::text, As::text>},
    {"AttachmentCapabilitiesResult",
     round_trip<AttachmentCapabilitiesResult, From::value, As::text>},
    {"ResolvedAttachment", round_trip<ResolvedAttachment, From::value, As::value>},
    {"StartTurnWithAttachmentsParams",
     round_trip<StartTurnWithAttachmentsParams, From::value, As::value>},
    // Sign-in; an answer as a client's request carries it.
    {"AuthScheme", round_trip<AuthScheme, From::value, As::text>},
    {"CredentialChangePolicy", round_trip<CredentialChangePolicy, From::value, As::text>},
    {"AuthMethod", round_trip<AuthMethod, From::value, As::text>},
    {"AuthMethodsResult", round_trip<AuthMethodsResult, From::value, As::text>},
    {"AuthState", round_trip<AuthState, From::value, As::text>},
    {"AuthStatus", round_trip<AuthStatus, From::value, As::text>},
    {"AuthProgress", round_trip<AuthProgress, From::value, As::text>},
    {"AuthError", round_trip<AuthError, From::value, As::text>},
    {"AuthInteraction", round_trip<AuthInteraction, From::value, As::text>},
    {"AuthUpdate", round_trip<AuthUpdate, From::value, As::text>},
    {"AuthResponse", round_trip<AuthResponse, From::text, As::text>},
    {"AuthRespondParams", round_trip<AuthRespondParams, From::value, As::value>},
};

std::string run_case(std::string_view line) {
  const std::size_t space = line.find(' ');
  const std::string_view name = line.substr(0, space);
  const std::string_view text = space == std::string_view::npos ? "" : line.substr(space + 1);
  for (const Entry& entry : kRecords) {
    if (entry.name == name) return entry.run(text);
  }
  return "error unknown record " + std::string(name);
}

const orbivel_conformance::Registration registration{
    {"bridge-record", "<RecordName> <JSON text>; reads the text as that bridge record", run_case}};

}  // namespace
