// The description tables of package orbivel.rpc: one table per message, one row per declared
// field, in field-number order. Together with proto/orbivel/rpc.proto these are the schema;
// the oracle test holds the two to each other. Numbers a message does not use are simply absent
// here, so the codec skips them.
#include "agent_protocol_contracts/rpc/message.hpp"
#include "wire/compiled_length.hpp"

namespace agent_protocol_contracts::rpc {
namespace {

using wire::describe;
using wire::Kind;
using wire::oneof_member;
using wire::optional;
using wire::plain;
using wire::repeated;

// Each row ties a struct member to its protobuf field number, its kind and its schema name. The
// number is what travels in the encoded bytes, so changing it breaks peers that use the old one,
// while renaming the C++ member changes nothing on the wire. The member is class_ because class is
// a C++ keyword; the schema name remains "class".
constexpr wire::FieldDesc kErrorFields[] = {
    plain<Kind::String, &Error::code>(1, "code"),
    plain<Kind::String, &Error::message>(2, "message"),
    plain<Kind::Enum, &Error::class_>(3, "class"),
    plain<Kind::Bool, &Error::retryable>(4, "retryable"),
    plain<Kind::Bytes, &Error::details>(5, "details"),
};
// Stands above the acknowledgement and reply tables because their rows take its address, and a
// name has to be declared before it is used here. A new nested message must likewise be placed
// above the first table that points to it.
constexpr wire::MessageDesc kError = describe("Error", kErrorFields);

// Capability has no row in the envelope, so inside an envelope it is reached only through the
// repeated capabilities of Welcome.
constexpr wire::FieldDesc kCapabilityFields[] = {
    plain<Kind::String, &Capability::name>(1, "name"),
    plain<Kind::Uint32, &Capability::version>(2, "version"),
};
constexpr wire::MessageDesc kCapability = describe("Capability", kCapabilityFields);

// Connection messages.

constexpr wire::FieldDesc kHelloFields[] = {
    plain<Kind::Uint32, &Hello::protocol_major>(1, "protocol_major"),
    plain<Kind::Uint32, &Hello::protocol_minor>(2, "protocol_minor"),
    plain<Kind::String, &Hello::token>(3, "token"),
    plain<Kind::String, &Hello::client_kind>(4, "client_kind"),
    plain<Kind::String, &Hello::device_id>(5, "device_id"),
};
constexpr wire::MessageDesc kHello = describe("Hello", kHelloFields);

// Numbering starts at 3, although Hello has the same two version fields at 1 and 2, so the rows
// cannot be copied between the tables. A protobuf tag is the number times eight plus the wire
// type: protocol_major is tagged 1 * 8 + 0 = 8 in Hello and 3 * 8 + 0 = 24 here.
constexpr wire::FieldDesc kWelcomeFields[] = {
    plain<Kind::Uint32, &Welcome::protocol_major>(3, "protocol_major"),
    plain<Kind::Uint32, &Welcome::protocol_minor>(4, "protocol_minor"),
    repeated<Kind::Message, &Welcome::capabilities>(5, "capabilities", &kCapability),
};
constexpr wire::MessageDesc kWelcome = describe("Welcome", kWelcomeFields);

// A uint64 is encoded as a varint, so a nonce below 128 takes one byte after its tag and the
// largest values take ten.
constexpr wire::FieldDesc kPingFields[] = {plain<Kind::Uint64, &Ping::nonce>(1, "nonce")};
constexpr wire::MessageDesc kPing = describe("Ping", kPingFields);

// Identical in layout to Ping. The encoded bytes of the two do not differ, so only the envelope
// number, 14 for Ping and 15 for Pong, tells a receiver which one it has.
constexpr wire::FieldDesc kPongFields[] = {plain<Kind::Uint64, &Pong::nonce>(1, "nonce")};
constexpr wire::MessageDesc kPong = describe("Pong", kPongFields);

// Session output.

constexpr wire::FieldDesc kEventFields[] = {
    plain<Kind::Uint64, &Event::seq>(1, "seq"),
    plain<Kind::String, &Event::event_id>(2, "event_id"),
    plain<Kind::String, &Event::kind>(3, "kind"),
    optional<Kind::String, &Event::command_id>(4, "command_id"),
    plain<Kind::Bytes, &Event::payload>(5, "payload"),
    plain<Kind::String, &Event::session_id>(6, "session_id"),
};
// Used by the envelope and also by the event lists of Snapshot and Delta, so a change to a row
// reaches all three. command_id is the one optional row, which keeps an event without a command
// distinct from one with an empty id.
constexpr wire::MessageDesc kEvent = describe("Event", kEventFields);

// Close to Event but numbered differently: seq is 2 instead of 1, and number 5 is session_id here
// but payload there. Both of those are length-delimited, so bytes decoded with the wrong table
// would not be caught by their wire type.
constexpr wire::FieldDesc kStreamChunkFields[] = {
    plain<Kind::String, &StreamChunk::stream_id>(1, "stream_id"),
    plain<Kind::Uint64, &StreamChunk::seq>(2, "seq"),
    plain<Kind::String, &StreamChunk::kind>(3, "kind"),
    plain<Kind::Bytes, &StreamChunk::payload>(4, "payload"),
    plain<Kind::String, &StreamChunk::session_id>(5, "session_id"),
};
constexpr wire::MessageDesc kStreamChunk = describe("StreamChunk", kStreamChunkFields);

// Unlike Event and StreamChunk it has neither a sequence number nor a session id, so anything of
// that sort would have to be inside the payload bytes.
constexpr wire::FieldDesc kAgentNotificationFields[] = {
    plain<Kind::String, &AgentNotification::kind>(1, "kind"),
    plain<Kind::Bytes, &AgentNotification::payload>(2, "payload"),
};
constexpr wire::MessageDesc kAgentNotification =
    describe("AgentNotification", kAgentNotificationFields);

// Requests and replies.

constexpr wire::FieldDesc kCommandFields[] = {
    plain<Kind::String, &Command::command_id>(1, "command_id"),
    plain<Kind::String, &Command::method>(2, "method"),
    plain<Kind::Bytes, &Command::payload>(3, "payload"),
    plain<Kind::String, &Command::session_id>(4, "session_id"),
};
// command_id comes back at number 1 in CommandAck and at number 4 in Event. Command carries a
// session_id, which Query and AgentCommand do not.
constexpr wire::MessageDesc kCommand = describe("Command", kCommandFields);

// The error is an optional nested message, so an acknowledgement without one stays distinct from
// one holding an Error whose fields are all at their defaults.
constexpr wire::FieldDesc kCommandAckFields[] = {
    plain<Kind::String, &CommandAck::command_id>(1, "command_id"),
    plain<Kind::Enum, &CommandAck::status>(2, "status"),
    optional<Kind::Message, &CommandAck::error>(3, "error", &kError),
    plain<Kind::String, &CommandAck::session_id>(4, "session_id"),
};
constexpr wire::MessageDesc kCommandAck = describe("CommandAck", kCommandAckFields);

// payload is Bytes, not String: protobuf strings must be UTF-8, while bytes may hold anything, and
// this layer does not interpret them.
constexpr wire::FieldDesc kQueryFields[] = {
    plain<Kind::String, &Query::request_id>(1, "request_id"),
    plain<Kind::String, &Query::method>(2, "method"),
    plain<Kind::Bytes, &Query::payload>(3, "payload"),
};
constexpr wire::MessageDesc kQuery = describe("Query", kQueryFields);

// The error is at 4 because the payload takes 3, whereas both acknowledgement tables have their
// error at 3. Keep this in mind when copying rows between them.
constexpr wire::FieldDesc kQueryReplyFields[] = {
    plain<Kind::String, &QueryReply::request_id>(1, "request_id"),
    plain<Kind::Enum, &QueryReply::status>(2, "status"),
    plain<Kind::Bytes, &QueryReply::payload>(3, "payload"),
    optional<Kind::Message, &QueryReply::error>(4, "error", &kError),
};
constexpr wire::MessageDesc kQueryReply = describe("QueryReply", kQueryReplyFields);

// Has the same numbers and kinds as Query, so the two encode alike. The envelope keeps them apart,
// with Query at 10 and AgentCommand at 24.
constexpr wire::FieldDesc kAgentCommandFields[] = {
    plain<Kind::String, &AgentCommand::request_id>(1, "request_id"),
    plain<Kind::String, &AgentCommand::method>(2, "method"),
    plain<Kind::Bytes, &AgentCommand::payload>(3, "payload"),
};
constexpr wire::MessageDesc kAgentCommand = describe("AgentCommand", kAgentCommandFields);

// There is no payload row: the answer to an AgentCommand is its status and, if present, an error.
constexpr wire::FieldDesc kAgentCommandAckFields[] = {
    plain<Kind::String, &AgentCommandAck::request_id>(1, "request_id"),
    plain<Kind::Enum, &AgentCommandAck::status>(2, "status"),
    optional<Kind::Message, &AgentCommandAck::error>(3, "error", &kError),
};
constexpr wire::MessageDesc kAgentCommandAck = describe("AgentCommandAck", kAgentCommandAckFields);

// Session list.

constexpr wire::FieldDesc kPendingInteractionFields[] = {
    plain<Kind::String, &PendingInteraction::kind>(1, "kind"),
    plain<Kind::String, &PendingInteraction::interaction_id>(2, "interaction_id"),
};
// Must precede the SessionSummary table, whose pending_interaction row points to it.
constexpr wire::MessageDesc kPendingInteraction =
    describe("PendingInteraction", kPendingInteractionFields);

// trashed_at and purge_after are optional so that an unset time differs from a time of 0, while
// latest_seq and the other plain counters make no such distinction. The numbers run from 1 to 14;
// protobuf tags up to number 15 fit in one byte, and from 16 on each occurrence costs two.
constexpr wire::FieldDesc kSessionSummaryFields[] = {
    plain<Kind::String, &SessionSummary::session_id>(1, "session_id"),
    plain<Kind::String, &SessionSummary::workspace_id>(2, "workspace_id"),
    plain<Kind::String, &SessionSummary::harness>(3, "harness"),
    plain<Kind::String, &SessionSummary::title>(4, "title"),
    plain<Kind::Enum, &SessionSummary::status>(5, "status"),
    optional<Kind::String, &SessionSummary::active_turn_id>(6, "active_turn_id"),
    optional<Kind::Message, &SessionSummary::pending_interaction>(7, "pending_interaction",
                                                                  &kPendingInteraction),
    plain<Kind::String, &SessionSummary::role>(8, "role"),
    plain<Kind::Uint64, &SessionSummary::latest_seq>(9, "latest_seq"),
    plain<Kind::Uint64, &SessionSummary::last_activity_at>(10, "last_activity_at"),
    optional<Kind::Uint64, &SessionSummary::trashed_at>(11, "trashed_at"),
    optional<Kind::Uint64, &SessionSummary::purge_after>(12, "purge_after"),
    plain<Kind::Uint64, &SessionSummary::latest_attention_seq>(13, "latest_attention_seq"),
    plain<Kind::Uint64, &SessionSummary::last_read_seq>(14, "last_read_seq"),
};
constexpr wire::MessageDesc kSessionSummary = describe("SessionSummary", kSessionSummaryFields);

// The list has its revision at 2, whereas SessionSummaryChanged and SessionSummaryRemoved have
// theirs at 1.
constexpr wire::FieldDesc kSessionListFields[] = {
    repeated<Kind::Message, &SessionList::sessions>(1, "sessions", &kSessionSummary),
    plain<Kind::Uint64, &SessionList::revision>(2, "revision"),
};
constexpr wire::MessageDesc kSessionList = describe("SessionList", kSessionListFields);

// Carries a whole SessionSummary, not a set of changed fields. As a nested message it is optional,
// so code that reads it has to handle a change that arrives without a summary.
constexpr wire::FieldDesc kSessionSummaryChangedFields[] = {
    plain<Kind::Uint64, &SessionSummaryChanged::revision>(1, "revision"),
    optional<Kind::Message, &SessionSummaryChanged::summary>(2, "summary", &kSessionSummary),
};
constexpr wire::MessageDesc kSessionSummaryChanged =
    describe("SessionSummaryChanged", kSessionSummaryChangedFields);

// A removal needs only the id, so no summary is nested. The change and the removal are separate
// messages with their own envelope numbers, 21 and 22.
constexpr wire::FieldDesc kSessionSummaryRemovedFields[] = {
    plain<Kind::Uint64, &SessionSummaryRemoved::revision>(1, "revision"),
    plain<Kind::String, &SessionSummaryRemoved::session_id>(2, "session_id"),
};
constexpr wire::MessageDesc kSessionSummaryRemoved =
    describe("SessionSummaryRemoved", kSessionSummaryRemovedFields);

// Holds no revision, unlike the two messages above, so it cannot be ordered against them by its
// own fields.
constexpr wire::FieldDesc kSessionRoleChangedFields[] = {
    plain<Kind::String, &SessionRoleChanged::session_id>(1, "session_id"),
    plain<Kind::String, &SessionRoleChanged::role>(2, "role"),
};
constexpr wire::MessageDesc kSessionRoleChanged =
    describe("SessionRoleChanged", kSessionRoleChangedFields);

// Session resume.

constexpr wire::FieldDesc kSnapshotFields[] = {
    plain<Kind::Uint64, &Snapshot::cursor>(1, "cursor"),
    repeated<Kind::Message, &Snapshot::events>(2, "events", &kEvent),
};
// Refers to kEvent, so the events in a resume have the same form as those sent singly in an
// envelope.
constexpr wire::MessageDesc kSnapshot = describe("Snapshot", kSnapshotFields);

// Has the same rows as Snapshot and therefore the same encoding. SessionResume distinguishes them
// by number: 1 means a snapshot and 2 a delta.
constexpr wire::FieldDesc kDeltaFields[] = {
    plain<Kind::Uint64, &Delta::cursor>(1, "cursor"),
    repeated<Kind::Message, &Delta::events>(2, "events", &kEvent),
};
constexpr wire::MessageDesc kDelta = describe("Delta", kDeltaFields);

// The page is opaque here: it is copied as bytes, and a malformed page is not noticed when the
// message is decoded.
constexpr wire::FieldDesc kHistorySnapshotFields[] = {
    plain<Kind::Bytes, &HistorySnapshot::page>(1, "page"),
};
constexpr wire::MessageDesc kHistorySnapshot = describe("HistorySnapshot", kHistorySnapshotFields);

// The second template argument is the position of the alternative within body, counted from 0, and
// the first call argument is the field number. They are independent: the history snapshot is
// alternative 2 but number 4, since 3 is not used. Reordering the alternatives in the struct means
// changing the positions here, never the numbers.
constexpr wire::FieldDesc kSessionResumeFields[] = {
    oneof_member<&SessionResume::body, 0>(1, "body", &kSnapshot),
    oneof_member<&SessionResume::body, 1>(2, "body", &kDelta),
    oneof_member<&SessionResume::body, 2>(4, "body", &kHistorySnapshot),
};
constexpr wire::MessageDesc kSessionResume = describe("SessionResume", kSessionResumeFields);

// Subscriptions.

constexpr wire::FieldDesc kSessionsListSubscriptionFields[] = {
    repeated<Kind::String, &SessionsListSubscription::workspace_ids>(1, "workspace_ids"),
    plain<Kind::Bool, &SessionsListSubscription::include_trashed>(2, "include_trashed"),
};
// workspace_ids is a repeated string, so it needs no nested description. Protobuf gives each entry
// its own tag and length, which keeps the order and any duplicates.
constexpr wire::MessageDesc kSessionsListSubscription =
    describe("SessionsListSubscription", kSessionsListSubscriptionFields);

// The cursor is optional, so a subscription without one can be told from a subscription at cursor
// 0.
constexpr wire::FieldDesc kSessionSubscriptionFields[] = {
    plain<Kind::String, &SessionSubscription::session_id>(1, "session_id"),
    optional<Kind::Uint64, &SessionSubscription::cursor>(2, "cursor"),
};
constexpr wire::MessageDesc kSessionSubscription =
    describe("SessionSubscription", kSessionSubscriptionFields);

// The two target rows share one struct member, so at most one of them is set. Protobuf lets the
// last one win if encoded bytes contain both.
constexpr wire::FieldDesc kSubscribeFields[] = {
    plain<Kind::String, &Subscribe::subscription_id>(1, "subscription_id"),
    oneof_member<&Subscribe::target, 0>(2, "target", &kSessionsListSubscription),
    oneof_member<&Subscribe::target, 1>(3, "target", &kSessionSubscription),
};
constexpr wire::MessageDesc kSubscribe = describe("Subscribe", kSubscribeFields);

// The content alternatives run parallel to the Subscribe targets: number 2 is the session list and
// number 3 the single session in both messages. Number 4 is unused, and role, at 5, is optional so
// that its absence differs from an empty string.
constexpr wire::FieldDesc kSubscribedFields[] = {
    plain<Kind::String, &Subscribed::subscription_id>(1, "subscription_id"),
    oneof_member<&Subscribed::content, 0>(2, "content", &kSessionList),
    oneof_member<&Subscribed::content, 1>(3, "content", &kSessionResume),
    optional<Kind::String, &Subscribed::role>(5, "role"),
};
constexpr wire::MessageDesc kSubscribed = describe("Subscribed", kSubscribedFields);

// Only the id is needed, as the subscription_id has number 1 in the four subscription messages
// that carry it.
constexpr wire::FieldDesc kUnsubscribeFields[] = {
    plain<Kind::String, &Unsubscribe::subscription_id>(1, "subscription_id"),
};
constexpr wire::MessageDesc kUnsubscribe = describe("Unsubscribe", kUnsubscribeFields);

// Same encoding as Unsubscribe; the envelope numbers 18 and 19 separate the request from its
// confirmation.
constexpr wire::FieldDesc kUnsubscribedFields[] = {
    plain<Kind::String, &Unsubscribed::subscription_id>(1, "subscription_id"),
};
constexpr wire::MessageDesc kUnsubscribed = describe("Unsubscribed", kUnsubscribedFields);

// The envelope: the version, then the body at its member's number.

constexpr wire::FieldDesc kEnvelopeFields[] = {
    plain<Kind::Uint32, &Envelope::protocol_major>(1, "protocol_major"),
    plain<Kind::Uint32, &Envelope::protocol_minor>(2, "protocol_minor"),
    oneof_member<&Envelope::body, 0>(3, "body", &kHello),
    oneof_member<&Envelope::body, 1>(4, "body", &kWelcome),
    oneof_member<&Envelope::body, 2>(7, "body", &kEvent),
    oneof_member<&Envelope::body, 3>(8, "body", &kCommand),
    oneof_member<&Envelope::body, 4>(9, "body", &kCommandAck),
    oneof_member<&Envelope::body, 5>(10, "body", &kQuery),
    oneof_member<&Envelope::body, 6>(11, "body", &kQueryReply),
    oneof_member<&Envelope::body, 7>(12, "body", &kStreamChunk),
    oneof_member<&Envelope::body, 8>(14, "body", &kPing),
    oneof_member<&Envelope::body, 9>(15, "body", &kPong),
    oneof_member<&Envelope::body, 10>(16, "body", &kSubscribe),
    oneof_member<&Envelope::body, 11>(17, "body", &kSubscribed),
    oneof_member<&Envelope::body, 12>(18, "body", &kUnsubscribe),
    oneof_member<&Envelope::body, 13>(19, "body", &kUnsubscribed),
    oneof_member<&Envelope::body, 14>(21, "body", &kSessionSummaryChanged),
    oneof_member<&Envelope::body, 15>(22, "body", &kSessionSummaryRemoved),
    oneof_member<&Envelope::body, 16>(23, "body", &kSessionRoleChanged),
    oneof_member<&Envelope::body, 17>(24, "body", &kAgentCommand),
    oneof_member<&Envelope::body, 18>(25, "body", &kAgentCommandAck),
    oneof_member<&Envelope::body, 19>(26, "body", &kAgentNotification),
};
// The body positions run from 0 to 19 without a gap, while the field numbers leave out 5, 6, 13
// and 20. A new body is best added as the last alternative with a fresh number, because inserting
// one in the middle shifts the positions of the rows after it. Bodies numbered 16 and above have
// two-byte tags: Subscribe gives 16 * 8 + 2 = 130, which no longer fits in one varint byte.
constexpr wire::MessageDesc kEnvelope = describe("Envelope", kEnvelopeFields);

}  // namespace

// The std::type_identity argument is an empty tag, so the message type selects its table at
// compile time without an instance of the message. The returned table is a constant with static
// storage, so the reference stays valid for the whole program. A new message needs an overload
// here as well as its table above.
const wire::MessageDesc& descriptor(std::type_identity<Error>) {
  return kError;
}
const wire::MessageDesc& descriptor(std::type_identity<Capability>) {
  return kCapability;
}
const wire::MessageDesc& descriptor(std::type_identity<Hello>) {
  return kHello;
}
const wire::MessageDesc& descriptor(std::type_identity<Welcome>) {
  return kWelcome;
}
const wire::MessageDesc& descriptor(std::type_identity<Ping>) {
  return kPing;
}
const wire::MessageDesc& descriptor(std::type_identity<Pong>) {
  return kPong;
}
const wire::MessageDesc& descriptor(std::type_identity<Event>) {
  return kEvent;
}
const wire::MessageDesc& descriptor(std::type_identity<StreamChunk>) {
  return kStreamChunk;
}
const wire::MessageDesc& descriptor(std::type_identity<AgentNotification>) {
  return kAgentNotification;
}
const wire::MessageDesc& descriptor(std::type_identity<Command>) {
  return kCommand;
}
const wire::MessageDesc& descriptor(std::type_identity<CommandAck>) {
  return kCommandAck;
}
const wire::MessageDesc& descriptor(std::type_identity<Query>) {
  return kQuery;
}
const wire::MessageDesc& descriptor(std::type_identity<QueryReply>) {
  return kQueryReply;
}
const wire::MessageDesc& descriptor(std::type_identity<AgentCommand>) {
  return kAgentCommand;
}
const wire::MessageDesc& descriptor(std::type_identity<AgentCommandAck>) {
  return kAgentCommandAck;
}
// Nested messages such as the two subscription targets have overloads too, so they can be looked
// up by type and not only through the message that contains them.
const wire::MessageDesc& descriptor(std::type_identity<Subscribe>) {
  return kSubscribe;
}
const wire::MessageDesc& descriptor(std::type_identity<SessionsListSubscription>) {
  return kSessionsListSubscription;
}
const wire::MessageDesc& descriptor(std::type_identity<SessionSubscription>) {
  return kSessionSubscription;
}
const wire::MessageDesc& descriptor(std::type_identity<Subscribed>) {
  return kSubscribed;
}
const wire::MessageDesc& descriptor(std::type_identity<Unsubscribe>) {
  return kUnsubscribe;
}
const wire::MessageDesc& descriptor(std::type_identity<Unsubscribed>) {
  return kUnsubscribed;
}
// The order of these overloads does not matter, unlike that of the tables, since the tables are
// all defined by this point.
const wire::MessageDesc& descriptor(std::type_identity<SessionSummary>) {
  return kSessionSummary;
}
const wire::MessageDesc& descriptor(std::type_identity<PendingInteraction>) {
  return kPendingInteraction;
}
const wire::MessageDesc& descriptor(std::type_identity<SessionList>) {
  return kSessionList;
}
const wire::MessageDesc& descriptor(std::type_identity<SessionSummaryChanged>) {
  return kSessionSummaryChanged;
}
const wire::MessageDesc& descriptor(std::type_identity<SessionSummaryRemoved>) {
  return kSessionSummaryRemoved;
}
const wire::MessageDesc& descriptor(std::type_identity<SessionRoleChanged>) {
  return kSessionRoleChanged;
}
const wire::MessageDesc& descriptor(std::type_identity<SessionResume>) {
  return kSessionResume;
}
const wire::MessageDesc& descriptor(std::type_identity<Snapshot>) {
  return kSnapshot;
}
const wire::MessageDesc& descriptor(std::type_identity<Delta>) {
  return kDelta;
}
const wire::MessageDesc& descriptor(std::type_identity<HistorySnapshot>) {
  return kHistorySnapshot;
}
// The envelope's table leads to the body tables through its nested pointers, so handling an
// envelope needs only this one lookup.
const wire::MessageDesc& descriptor(std::type_identity<Envelope>) {
  return kEnvelope;
}

std::size_t encoded_length(const Envelope& envelope) {
  // The table goes in as a template argument, which works because kEnvelope is a constant with
  // static storage, so its rows are known at compile time. The result has to match the encoded
  // size. In protobuf encoding, version 1.2 takes 2 + 2 bytes, and a Ping with nonce 5 takes a
  // tag, a length and 2 bytes of content, making 8 in all; nonce 300 needs a two-byte varint and
  // makes it 9.
  return wire::compiled_length<&kEnvelope>(&envelope);
}

}  // namespace agent_protocol_contracts::rpc
