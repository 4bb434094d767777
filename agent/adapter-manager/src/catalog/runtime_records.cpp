/*
 * Maps runtime records to and from JSON, most of them through tables of members. RuntimeSource is
 * the exception: it holds one of two forms, told apart by a "type" member, so it has its own read,
 * value and write functions. Reading settles the tag, picks the table of that form and stores the
 * result; both output functions put the tag first and then let the same table add the rest. Those
 * three functions must agree on the tag texts and tables, or a written source will not read back.
 */
#include "orbivel_adapter_manager/catalog/runtime_records.hpp"

namespace orbivel_adapter_manager::catalog {
namespace json = support::json;
namespace {

// The order matters: json_read treats index 0 of this list as the bundled form and any other index
// as the download form.
constexpr std::string_view kSourceTypes[] = {"bundled", "download"};

const json::RecordSpec<BundledSource>& bundled_spec() {
  static const json::RecordSpec<BundledSource> spec{"variant RuntimeSource::Bundled",
                                                    {json::required<&BundledSource::path>("path")},
                                                    json::UnknownFields::refuse};
  return spec;
}

// The download form of a source refuses what a RuntimeDownload record itself would skip.
const json::RecordSpec<RuntimeDownload>& download_source_spec() {
  static const json::RecordSpec<RuntimeDownload> spec{
      "variant RuntimeSource::Download",
      {json::required<&RuntimeDownload::url>("url"),
       json::required<&RuntimeDownload::bytes>("bytes"),
       json::required<&RuntimeDownload::verification>("verification")},
      json::UnknownFields::refuse};
  return spec;
}

// The members of a source but its tag, read by the form's table.
support::Expected<void, json::Error> read_form(const json::Value& v,
                                               const json::detail::RecordTable& table, void* out,
                                               json::Reader& r) {
  // In array form the tag is element 0, so the form's own members start at element 1.
  if (const json::Array* a = v.if_array()) return table.read_elements(*a, 1, out, r);
  // A value that is not an array is dereferenced as an object, so call this only after read_tag
  // has succeeded. "type" is passed along because these tables refuse unknown members and do not
  // list the tag.
  return table.read_members(*v.if_object(), out, r, "type");
}

}  // namespace

std::string_view format_text(RuntimeFormat format) {
  // The enum value is the index into the texts, so the texts must stay in the order of the
  // enumerators' values.
  return json_enum_texts(format)[static_cast<std::size_t>(format)];
}

// A download named by the preparation takes precedence over the runtime's own. If there is no
// preparation, or its source is not a download, the plain download field is returned, which may be
// empty.
std::optional<RuntimeDownload> Runtime::external_download() const {
  if (preparation) {
    if (const RuntimeDownload* d = preparation->source.download()) return *d;
  }
  return download;
}

const json::RecordSpec<RuntimeDownload>& json_record(const RuntimeDownload*) {
  static const json::RecordSpec<RuntimeDownload> spec{
      "RuntimeDownload",
      {json::required<&RuntimeDownload::url>("url"),
       json::required<&RuntimeDownload::bytes>("bytes"),
       json::required<&RuntimeDownload::verification>("verification")}};
  return spec;
}

// Unlike Runtime, this record refuses unknown members, so adding a member to the format makes
// readers with the older table reject it.
const json::RecordSpec<RuntimePreparation>& json_record(const RuntimePreparation*) {
  static const json::RecordSpec<RuntimePreparation> spec{
      "RuntimePreparation",
      {json::required<&RuntimePreparation::schema_version>("schema_version"),
       json::required<&RuntimePreparation::source>("source"),
       json::required<&RuntimePreparation::format>("format"),
       json::optional<&RuntimePreparation::strip_prefix>("strip_prefix"),
       json::list<&RuntimePreparation::executable_files>("executable_files")},
      json::UnknownFields::refuse};
  return spec;
}

const json::RecordSpec<Runtime>& json_record(const Runtime*) {
  static const json::RecordSpec<Runtime> spec{
      "Runtime",
      {json::required<&Runtime::name>("name"), json::required<&Runtime::version>("version"),
       json::required<&Runtime::executable>("executable"),
       json::required<&Runtime::environment_variable>("environment_variable"),
       json::required<&Runtime::required_files>("required_files"),
       json::optional<&Runtime::download>("download"),
       json::optional<&Runtime::preparation>("preparation")}};
  return spec;
}

// The tag is settled first, so its errors come before any about the form's members.
support::Expected<void, json::Error> json_read(const json::Value& v, RuntimeSource& out,
                                               json::Reader& r) {
  auto type = json::read_tag(v, "type", kSourceTypes, "internally tagged enum RuntimeSource", r);
  SUPPORT_RETURN_IF_ERROR(type);
  if (*type == 0) {
    // The form is read into a local and moved into out only on success, so a failed read leaves
    // out.form as it was.
    BundledSource bundled;
    auto ok = read_form(v, bundled_spec().table(), &bundled, r);
    SUPPORT_RETURN_IF_ERROR(ok);
    out.form = std::move(bundled);
  } else {
    RuntimeDownload download;
    auto ok = read_form(v, download_source_spec().table(), &download, r);
    SUPPORT_RETURN_IF_ERROR(ok);
    out.form = std::move(download);
  }
  return {};
}

// Builds the same content as json_write, but as a value in memory. A change to one needs the same
// change in the other.
json::Value json_value(const RuntimeSource& source) {
  json::Object o;
  if (const BundledSource* b = source.bundled()) {
    o.emplace("type", "bundled");
    bundled_spec().table().to_object(b, o);
  } else {
    // A source that is not bundled is taken to be a download, so a third form would need its own
    // branch here, in json_write and in json_read.
    o.emplace("type", "download");
    download_source_spec().table().to_object(source.download(), o);
  }
  return json::Value(std::move(o));
}

void json_write(const RuntimeSource& source, json::TextWriter& w) {
  w.begin_object();
  w.key("type");
  if (const BundledSource* b = source.bundled()) {
    w.string("bundled");
    bundled_spec().table().write_members(b, w);
  } else {
    w.string("download");
    download_source_spec().table().write_members(source.download(), w);
  }
  w.end_object();
}

}  // namespace orbivel_adapter_manager::catalog
