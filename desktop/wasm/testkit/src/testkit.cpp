// Envelopes as JSON, walked through the messages' description tables so that every message of
// the schema is covered without a converter of its own.
#include "orbivel_wasm/testkit.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include "agent_protocol_contracts/rpc/message.hpp"
#include "agent_protocol_core/framing.hpp"
#include "support/encoding/base64.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_wasm::testkit {

namespace rpc = agent_protocol_contracts::rpc;
namespace wire = agent_protocol_contracts::wire;
namespace json = support::json;

namespace {

using Failure = support::Unexpected<std::string>;

// Copies the bytes instead of dereferencing a cast pointer, because the tables give untyped
// addresses and an enum field is read here as a plain int32. T must be as wide as the stored
// field, since sizeof(T) bytes are read.
template <typename T>
T load(const void* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}
// The reverse of load. It overwrites sizeof(T) bytes, so callers cast the number to the field's
// own width first.
template <typename T>
void store(void* at, T value) {
  std::memcpy(at, &value, sizeof(T));
}

// Declared ahead because field_value and message_value call each other for nested messages.
json::Value message_value(const wire::MessageDesc& desc, const void* message);

// Converts a single value and looks only at the kind; message_value deals with the label and
// passes one element at a time for a list. `at` must not be null.
json::Value field_value(const wire::FieldDesc& field, const void* at) {
  switch (field.kind) {
    case wire::Kind::Uint32:
      return load<std::uint32_t>(at);
    case wire::Kind::Uint64:
      return load<std::uint64_t>(at);
    case wire::Kind::Enum:
      return load<std::int32_t>(at);
    case wire::Kind::Bool:
      return load<bool>(at);
    case wire::Kind::String:
      return *static_cast<const std::string*>(at);
    case wire::Kind::Bytes: {
      const auto& bytes = *static_cast<const std::string*>(at);
      // read_field tells the two forms apart by their JSON kind, text or object, so either one
      // reads back to the same bytes.
      if (support::encoding::is_valid_utf8(bytes)) return bytes;
      return json::Object{{"base64", support::encoding::base64_encode(bytes)}};
    }
    case wire::Kind::Message:
      return message_value(*field.nested, at);
  }
  return nullptr;
}

// The label of each row decides whether its key appears: plain fields and lists are written even
// at their default or empty, while optional fields, single messages and oneofs appear only when
// set. That keeps an absent optional field distinct from one set to its default.
json::Value message_value(const wire::MessageDesc& desc, const void* message) {
  json::Object out;
  for (std::size_t i = 0; i < desc.field_count; ++i) {
    const wire::FieldDesc& field = desc.fields[i];
    switch (field.label) {
      case wire::Label::Plain:
        out.insert_or_assign(field.name, field_value(field, field.value(message)));
        break;
      case wire::Label::Optional:
      case wire::Label::Message:
        // A null address is how the table reports an absent field.
        if (const void* at = field.value(message)) {
          out.insert_or_assign(field.name, field_value(field, at));
        }
        break;
      case wire::Label::Repeated: {
        const wire::Elements elements = field.elements(message);
        json::Array list;
        // The element type is unknown here, so elements are reached by byte offset: with a stride
        // of 32, element 2 starts 64 bytes after the first.
        for (std::size_t n = 0; n < elements.count; ++n) {
          list.push_back(
              field_value(field, static_cast<const char*>(elements.data) + n * elements.stride));
        }
        out.insert_or_assign(field.name, std::move(list));
        break;
      }
      case wire::Label::Oneof:
        // A oneof has one row per alternative, all with the same name. Only the row whose
        // alternative is the one held writes the key, so the other rows cannot overwrite it.
        if (field.held(message) == field.alternative) {
          out.insert_or_assign(field.name,
                               json::Object{{std::string(field.nested->name),
                                             field_value(field, field.value(message))}});
        }
        break;
    }
  }
  return out;
}

support::Expected<void, std::string> read_message(const wire::MessageDesc& desc,
                                                  const json::Value& value, void* message);

// Names a place for error texts, such as Hello.token: the message directly around the field, not
// the path from the envelope.
std::string where(const wire::MessageDesc& desc, std::string_view key) {
  return std::string(desc.name) + "." + std::string(key);
}

// Stores one JSON value at `at`, which must already hold an object of the field's type. Numbers
// are range-checked before they are narrowed, and a value that does not fit is reported by field
// name.
support::Expected<void, std::string> read_field(const wire::MessageDesc& desc,
                                                const wire::FieldDesc& field,
                                                const json::Value& value, void* at) {
  auto wrong = [&] { return Failure(where(desc, field.name) + " has the wrong kind of value"); };
  const std::uint64_t* u = value.if_u64();
  switch (field.kind) {
    case wire::Kind::Uint32:
      // Without the upper bound, 4294967296 would be stored as 0.
      if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return wrong();
      store(at, static_cast<std::uint32_t>(*u));
      return {};
    case wire::Kind::Uint64:
      if (!u) return wrong();
      store(at, *u);
      return {};
    case wire::Kind::Enum: {
      std::int64_t n = 0;
      // A number such as 5 comes through if_u64, one such as -1 through if_i64; each branch checks
      // the int32 bound on its own side.
      if (u && *u <= std::numeric_limits<std::int32_t>::max()) {
        n = static_cast<std::int64_t>(*u);
      } else if (const std::int64_t* i = value.if_i64();
                 i && *i >= std::numeric_limits<std::int32_t>::min()) {
        n = *i;
      } else {
        return wrong();
      }
      store(at, static_cast<std::int32_t>(n));
      return {};
    }
    case wire::Kind::Bool:
      if (!value.if_bool()) return wrong();
      store(at, *value.if_bool());
      return {};
    case wire::Kind::String:
      if (!value.if_string()) return wrong();
      *static_cast<std::string*>(at) = *value.if_string();
      return {};
    case wire::Kind::Bytes:
      if (value.if_string()) {
        *static_cast<std::string*>(at) = *value.if_string();
        return {};
      }
      // Text that is not valid base64 gives the same error as a value of the wrong kind.
      if (const json::Value* encoded = value.find("base64"); encoded && encoded->if_string()) {
        auto bytes = support::encoding::base64_decode(*encoded->if_string());
        if (!bytes) return wrong();
        *static_cast<std::string*>(at) = std::string(bytes->begin(), bytes->end());
        return {};
      }
      return wrong();
    case wire::Kind::Message:
      return read_message(*field.nested, value, at);
  }
  return wrong();
}

// The JSON keys drive the loop, so a field without a key keeps what the message already holds. An
// unknown key is an error, so a misspelt field in a test fails instead of quietly leaving a
// default. The first failure ends the walk and leaves the message partly filled.
support::Expected<void, std::string> read_message(const wire::MessageDesc& desc,
                                                  const json::Value& value, void* message) {
  const json::Object* object = value.if_object();
  if (!object) return Failure(std::string(desc.name) + " must be an object");
  for (const auto& [key, member] : *object) {
    const wire::FieldDesc* field = nullptr;
    const json::Value* content = &member;
    for (std::size_t i = 0; i < desc.field_count && !field; ++i) {
      const wire::FieldDesc& row = desc.fields[i];
      if (row.name != key) continue;
      if (row.label != wire::Label::Oneof) {
        field = &row;
        break;
      }
      const json::Object* held = member.if_object();
      if (!held || held->size() != 1) {
        return Failure(where(desc, key) + " must name one message");
      }
      // Relies on the rows of one oneof standing next to each other. For {"body":{"Event":{...}}}
      // the scan starts at the first body row, stops on the row whose message is Event, and makes
      // the inner object the content to read.
      for (std::size_t n = i; n < desc.field_count && desc.fields[n].name == key; ++n) {
        if (desc.fields[n].nested->name == held->begin()->first) {
          field = &desc.fields[n];
          content = &held->begin()->second;
        }
      }
      if (!field) return Failure(where(desc, key) + " cannot hold " + held->begin()->first);
    }
    if (!field) return Failure(where(desc, key) + " is not a field");
    if (field->label == wire::Label::Repeated) {
      const json::Array* list = content->if_array();
      if (!list) return Failure(where(desc, key) + " must be a list");
      for (const json::Value& element : *list) {
        // write is called once per element and is relied on to give a new element's storage each
        // time.
        auto read = read_field(desc, *field, element, field->write(message));
        if (!read) return read;
      }
      continue;
    }
    auto read = read_field(desc, *field, *content, field->write(message));
    if (!read) return read;
  }
  return {};
}

const wire::MessageDesc& envelope_desc() {
  return rpc::descriptor(std::type_identity<rpc::Envelope>{});
}

}  // namespace

std::string envelope_to_json(const rpc::Envelope& envelope) {
  return json::to_text(message_value(envelope_desc(), &envelope));
}

// Starts from a default envelope, so "{}" is accepted and gives the defaults. On failure the
// partly filled envelope is dropped and only the text is returned.
support::Expected<rpc::Envelope, std::string> envelope_from_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return Failure(value.error().message());
  rpc::Envelope envelope;
  auto read = read_message(envelope_desc(), *value, &envelope);
  if (!read) return Failure(std::move(read).error());
  return envelope;
}

// Encoding can fail even when the JSON is good, so it has its own check.
support::Expected<std::vector<std::uint8_t>, std::string> frame_from_json(std::string_view text) {
  auto envelope = envelope_from_json(text);
  if (!envelope) return Failure(std::move(envelope).error());
  auto frame = agent_protocol_core::framing::encode(*envelope);
  if (!frame) return Failure(frame.error().text());
  return std::move(*frame);
}

// Sending JSON through frame_from_json and then through here adds the plain fields and empty lists
// that the original left out.
support::Expected<std::string, std::string> frame_to_json(std::string_view frame) {
  auto envelope = agent_protocol_core::framing::decode(frame);
  if (!envelope) return Failure(envelope.error().text());
  return envelope_to_json(*envelope);
}

// Depends only on `count` and the counters below, with no clock or random source. Of every ten
// steps, five are events, four are stream chunks and the last is a summary, so the first ten end
// with seq 5, chunk 4 and revision 1.
std::vector<std::vector<std::uint8_t>> benchmark_frames(std::size_t count) {
  std::vector<std::vector<std::uint8_t>> frames;
  frames.reserve(count);
  std::uint64_t seq = 0;
  std::uint64_t chunk = 0;
  std::uint64_t revision = 0;
  auto add = [&](rpc::envelope::Body body) {
    auto frame = agent_protocol_core::framing::encode(
        rpc::Envelope{rpc::kProtocolMajor, rpc::kProtocolMinor, std::move(body)});
    frames.push_back(std::move(*frame));
  };
  // Each step adds exactly one frame, so n equals the number of frames so far and a count of 0
  // gives an empty list.
  for (std::size_t n = 0; frames.size() < count; ++n) {
    // Tested first because 9, 19 and so on are odd and would otherwise become stream chunks.
    if (n % 10 == 9) {
      rpc::SessionSummary summary;
      summary.session_id = "s1";
      summary.workspace_id = "w1";
      summary.harness = "fake";
      summary.title = "Refactor the parser";
      summary.status = rpc::SessionStatus::Running;
      summary.active_turn_id = "turn-1";
      summary.role = "controller";
      // The number of the last event already added, 5 in the first summary.
      summary.latest_seq = seq;
      summary.last_activity_at = 1'765'000'000 + n;
      add(rpc::SessionSummaryChanged{++revision, std::move(summary)});
    } else if (n % 2 == 0) {
      // Raised before use, so the first event is 1, the one after cursor 0.
      ++seq;
      std::string payload = R"({"id":"item-)" + std::to_string(seq) +
                            R"(","kind":"message","status":"running","presentation":{"title":)"
                            R"("Assistant"},"body":{"text":"The parser now reads the header )"
                            R"(before the body, so a truncated frame is refused early."}})";
      add(rpc::Event{seq, "s1:" + std::to_string(seq), "harness.item", "cmd-1", std::move(payload),
                     "s1"});
    } else {
      // The chunk's text names item-<seq>, the item of the latest event. Step 0 is an event, so
      // the first chunk already refers to item-1.
      ++chunk;
      add(rpc::StreamChunk{"stream-1", chunk, "harness.content",
                           R"({"itemId":"item-)" + std::to_string(seq) +
                               R"(","channel":"text","text":" and then the next few words"})",
                           "s1"});
    }
  }
  return frames;
}

}  // namespace orbivel_wasm::testkit
