/*
 * Reads and writes the stored form of a catalog and works out how long it stays fresh. Reading
 * goes through CacheFields and its record spec. Writing has three routes, to a JSON value, to a
 * text writer and straight to a string; they use the same keys as the spec, so a change of field
 * has to be made in all of them. Freshness sets the seconds from now() against checked_at and
 * max_age.
 */
#include <charconv>
#include <chrono>

#include "orbivel_adapter_manager/remote/remote_catalog.hpp"

namespace orbivel_adapter_manager::remote {
namespace json = support::json;
namespace {

// The cache form of a catalog is written by the catalog's own writer; this record reads it back.
struct CacheFields {
  std::uint32_t schema_version = 0;
  std::string source;
  catalog::Catalog catalog;
  std::optional<std::string> etag;
  std::uint64_t checked_at = 0;
  std::uint64_t max_age = 0;
};

// The pointer only selects the overload by its type and is not read. The spec is built on the
// first call and shared after that.
const json::RecordSpec<CacheFields>& json_record(const CacheFields*) {
  static const json::RecordSpec<CacheFields> spec{
      "CachedCatalog",
      {json::required<&CacheFields::schema_version>("schema_version"),
       json::required<&CacheFields::source>("source"),
       json::required<&CacheFields::catalog>("catalog"),
       json::optional<&CacheFields::etag>("etag", json::WhenAbsent::write_null),
       json::required<&CacheFields::checked_at>("checked_at"),
       json::required<&CacheFields::max_age>("max_age")}};
  return spec;
}

}  // namespace

bool CachedCatalog::is_stale() const {
  const std::uint64_t t = now();
  // A clock set back behind checked_at gives age 0 instead of wrapping to a huge number. With
  // checked_at 1000 and max_age 300 the record is stale from 1300 on; a max_age of 0 makes it
  // stale at once.
  const std::uint64_t age = t > checked_at ? t - checked_at : 0;
  return age >= max_age;
}

support::Expected<void, json::Error> json_read(const json::Value& v, CachedCatalog& out,
                                               json::Reader& r) {
  CacheFields fields;
  auto ok = json::read_into(v, fields, r);
  SUPPORT_RETURN_IF_ERROR(ok);
  // Assigned only after the whole record was read, so a failed read leaves out as it was. The
  // values go in by position and must follow the field order of CachedCatalog.
  out = CachedCatalog{fields.schema_version,  std::move(fields.source), std::move(fields.catalog),
                      std::move(fields.etag), fields.checked_at,        fields.max_age};
  return {};
}

json::Value json_value(const CachedCatalog& record) {
  // The catalog's writer yields text, so it is parsed again to fit into a value. If that fails,
  // null takes its place.
  auto catalog = json::parse(catalog::cache_text(record.catalog));
  return json::Value(json::Object{{"schema_version", record.schema_version},
                                  {"source", record.source},
                                  {"catalog", catalog ? std::move(*catalog) : json::Value()},
                                  {"etag", record.etag ? json::Value(*record.etag) : json::Value()},
                                  {"checked_at", record.checked_at},
                                  {"max_age", record.max_age}});
}

void json_write(const CachedCatalog& record, json::TextWriter& w) {
  w.begin_object();
  w.key("schema_version");
  w.number(static_cast<std::uint64_t>(record.schema_version));
  w.key("source");
  w.string(record.source);
  w.key("catalog");
  auto catalog = json::parse(catalog::cache_text(record.catalog));
  w.value(catalog ? *catalog : json::Value());
  w.key("etag");
  if (record.etag) {
    w.string(*record.etag);
  } else {
    w.null();
  }
  w.key("checked_at");
  w.number(record.checked_at);
  w.key("max_age");
  w.number(record.max_age);
  w.end_object();
}

std::string cache_text(const CachedCatalog& record) {
  // The catalog goes in as its writer made it, so its keys keep that writer's order.
  std::string out =
      R"({"schema_version":)" + std::to_string(record.schema_version) + R"(,"source":)";
  json::write_string(record.source, out);
  out += R"(,"catalog":)" + catalog::cache_text(record.catalog) + R"(,"etag":)";
  if (record.etag) {
    json::write_string(*record.etag, out);
  } else {
    out += "null";
  }
  out += R"(,"checked_at":)" + std::to_string(record.checked_at) + R"(,"max_age":)" +
         std::to_string(record.max_age) + "}";
  return out;
}

std::uint64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives 0, not a huge unsigned number.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::uint64_t max_age_of(const std::optional<std::string>& cache_control) {
  if (!cache_control) return kDefaultMaxAge;
  for (char c : *cache_control) {
    const auto b = static_cast<unsigned char>(c);
    // One byte other than tab or printable ASCII rules out the whole header, even when a good
    // max-age comes before it.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return kDefaultMaxAge;
  }
  std::string_view rest = *cache_control;
  for (;;) {
    const auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    // For "public, max-age=600" the first piece fails this test and the second gives 600, capped
    // at kMaxMaxAge. The first piece with a usable number wins.
    if (piece.starts_with("max-age=")) {
      std::string_view digits = piece.substr(8);
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // For "60s" the parse stops at the 's' and end falls short; a number too large for 64 bits
      // sets ec. Either way the search goes on to the next piece.
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
          digits.find_first_not_of("0123456789") == std::string_view::npos) {
        return std::min(n, kMaxMaxAge);
      }
    }
    if (comma == std::string_view::npos) return kDefaultMaxAge;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace orbivel_adapter_manager::remote
