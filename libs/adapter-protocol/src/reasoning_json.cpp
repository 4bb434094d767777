/*
 * Maps reasoning options and selections to and from JSON. A selection is a tagged value whose
 * `kind` decides whether an option id belongs to it, and it can be read from an object or from an
 * array with the tag in front. json_read takes the tag, checks an array's length, then reads the
 * id for `option` alone; both writers produce the object form.
 */
#include "adapter_protocol/reasoning.hpp"

namespace adapter_protocol::capabilities {
namespace json = support::json;
namespace {

// The positions must equal the values of ReasoningSelection::Kind, because both reading and
// writing cast between the two without a lookup.
constexpr std::string_view kSelectionKinds[] = {"keep", "model_default", "option"};

// The members an `option` selection carries besides its tag; anything else is refused.
struct OptionFields {
  std::string option_id;
};

const json::RecordSpec<OptionFields>& json_record(const OptionFields*) {
  // Named so that the array form's length message reads "struct variant
  // ReasoningSelection::Option with 1 element".
  static const json::RecordSpec<OptionFields> spec{
      "variant ReasoningSelection::Option",
      {json::required<&OptionFields::option_id>("optionId")},
      json::UnknownFields::refuse};
  return spec;
}

// The array form counts the elements after the tag: none for `keep` and `model_default`,
// exactly one string for `option`.
support::Expected<void, json::Error> check_selection_length(std::size_t after_tag,
                                                            ReasoningSelection::Kind kind,
                                                            json::Reader& r) {
  // ["keep"] has 0 elements after the tag and passes; ["keep", "x"] has 1 and is refused.
  if (kind != ReasoningSelection::Kind::option) {
    if (after_tag != 0) {
      return support::unexpected(r.invalid_length(after_tag, "0 elements in sequence"));
    }
  } else if (after_tag > 1) {
    // Catches just the surplus. ["option"] with 0 elements passes here and is left to read_fields,
    // which looks for the missing id.
    return support::unexpected(r.invalid_length(after_tag, "1 element in sequence"));
  }
  return {};
}

}  // namespace

const json::RecordSpec<ReasoningOptionDescriptor>& json_record(const ReasoningOptionDescriptor*) {
  static const json::RecordSpec<ReasoningOptionDescriptor> spec{
      "ReasoningOptionDescriptor",
      {json::required<&ReasoningOptionDescriptor::option_id>("optionId"),
       json::required<&ReasoningOptionDescriptor::level>("level"),
       json::optional<&ReasoningOptionDescriptor::label>("label"),
       json::optional<&ReasoningOptionDescriptor::config_id>("configId")}};
  return spec;
}

support::Expected<void, json::Error> json_read(const json::Value& v, ReasoningSelection& out,
                                               json::Reader& r) {
  auto kind =
      json::read_tag(v, "kind", kSelectionKinds, "internally tagged enum ReasoningSelection", r);
  SUPPORT_RETURN_IF_ERROR(kind);
  // Set before the later checks, so after a failed read `out` may hold the new kind with its
  // former option_id. Callers must not use it then.
  out.kind = static_cast<ReasoningSelection::Kind>(*kind);
  if (const json::Array* a = v.if_array()) {
    // The subtraction relies on read_tag having failed for an empty array; size() is unsigned, and
    // 0 - 1 would wrap to a huge length.
    auto length = check_selection_length(a->size() - 1, out.kind, r);
    if (!length) return length;
  }
  // An object's other members are ignored for `keep` and `model_default`.
  if (out.kind != ReasoningSelection::Kind::option) return {};
  // OptionFields refuses unknown members, so its spec is used just for `option`. For the other
  // kinds, option_id keeps whatever value the caller's object had.
  OptionFields fields;
  auto ok = json::read_fields(v, fields, r, "kind");
  if (!ok) return ok;
  out.option_id = std::move(fields.option_id);
  return {};
}

// Leaves out an option_id that is set while the kind is `keep` or `model_default`, so a stale id
// does not reach the output.
json::Value json_value(const ReasoningSelection& selection) {
  json::Object o;
  o.emplace("kind", kSelectionKinds[static_cast<std::size_t>(selection.kind)]);
  if (selection.kind == ReasoningSelection::Kind::option)
    o.emplace("optionId", selection.option_id);
  return json::Value(std::move(o));
}

// Writes the same shape as json_value straight to text; the condition for `optionId` must stay
// alike in both.
void json_write(const ReasoningSelection& selection, json::TextWriter& w) {
  w.begin_object();
  w.key("kind");
  w.string(kSelectionKinds[static_cast<std::size_t>(selection.kind)]);
  if (selection.kind == ReasoningSelection::Kind::option) {
    w.key("optionId");
    w.string(selection.option_id);
  }
  w.end_object();
}

}  // namespace adapter_protocol::capabilities
