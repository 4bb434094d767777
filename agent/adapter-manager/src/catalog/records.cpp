/*
 * Builds the tables that tie JSON members of catalog records to C++ fields. Each overload builds
 * its table once, in a function-local static on the first call, and returns the same reference
 * from then on. The pointer parameter is unnamed and never read; its type alone picks the
 * overload.
 */
#include "orbivel_adapter_manager/catalog/records.hpp"

namespace orbivel_adapter_manager::catalog {
namespace json = support::json;

// Both bounds are required, so a range open at one end cannot be read. The quoted strings are the
// JSON names: renaming a C++ field leaves the format alone, changing a string does not.
const json::RecordSpec<VersionRange>& json_record(const VersionRange*) {
  static const json::RecordSpec<VersionRange> spec{
      "VersionRange",
      {json::required<&VersionRange::min>("min"), json::required<&VersionRange::max>("max")}};
  return spec;
}

const json::RecordSpec<Compatibility>& json_record(const Compatibility*) {
  static const json::RecordSpec<Compatibility> spec{
      "Compatibility",
      {json::required<&Compatibility::bridge>("bridge"),
       json::required<&Compatibility::grammar>("grammar"),
       json::required<&Compatibility::required_host_capabilities>("required_host_capabilities")}};
  return spec;
}

const json::RecordSpec<Signature>& json_record(const Signature*) {
  static const json::RecordSpec<Signature> spec{"Signature",
                                                {json::required<&Signature::key_id>("key_id"),
                                                 json::required<&Signature::ed25519>("ed25519")}};
  return spec;
}

// An absent signature is still written, as a null member, rather than left out.
const json::RecordSpec<Verification>& json_record(const Verification*) {
  static const json::RecordSpec<Verification> spec{
      "Verification",
      {json::required<&Verification::sha256>("sha256"),
       json::optional<&Verification::signature>("signature", json::WhenAbsent::write_null)}};
  return spec;
}

const json::RecordSpec<Entrypoint>& json_record(const Entrypoint*) {
  static const json::RecordSpec<Entrypoint> spec{
      "Entrypoint",
      {json::required<&Entrypoint::executable>("executable"),
       json::required<&Entrypoint::args>("args"),
       json::list<&Entrypoint::required_files>("required_files")}};
  return spec;
}

}  // namespace orbivel_adapter_manager::catalog
