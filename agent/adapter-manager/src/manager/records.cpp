// current.json, progress values, the lease table and leases.
#include <array>

#include "orbivel_adapter_manager/manager/manager.hpp"

namespace orbivel_adapter_manager::manager {
namespace json = support::json;
namespace {

constexpr std::string_view kStateKeys[] = {"schema_version", "current"};
// Indexed by the numeric value of Progress::Phase in to_value, so the order here must follow the
// enum.
constexpr std::string_view kPhases[] = {"downloading", "downloading_runtime", "verifying",
                                        "extracting",  "activating",          "ready"};

}  // namespace

// Accepts an object with exactly the two known keys, where current maps ids to versions. On
// failure out may already be partly filled and must not be used. Each enter needs a matching leave
// on every path out.
support::Expected<void, json::Error> json_read(const json::Value& v, State& out, json::Reader& r) {
  const json::Object* o = v.if_object();
  if (!o) return support::unexpected(r.invalid_type(v, "struct State"));
  for (const auto& [key, value] : *o) {
    if (key != kStateKeys[0] && key != kStateKeys[1]) {
      return support::unexpected(r.unknown_field(key, kStateKeys));
    }
  }
  const auto schema = o->find("schema_version");
  if (schema == o->end()) return support::unexpected(r.missing_field("schema_version"));
  const auto current = o->find("current");
  if (current == o->end()) return support::unexpected(r.missing_field("current"));
  r.enter("schema_version");
  auto version = json::read_into(schema->second, out.schema_version, r);
  r.leave();
  SUPPORT_RETURN_IF_ERROR(version);
  r.enter("current");
  const json::Object* map = current->second.if_object();
  if (!map) {
    auto e = r.invalid_type(current->second, "a map");
    r.leave();
    return support::unexpected(std::move(e));
  }
  for (const auto& [id, selected] : *map) {
    r.enter(id);
    auto ok = json::read_into(selected, out.current[id], r);
    r.leave();
    if (!ok) {
      // The id was left above; this second leave closes current before the early return.
      r.leave();
      return ok;
    }
  }
  r.leave();
  return {};
}

json::Value json_value(const State& state) {
  json::Object current;
  for (const auto& [id, version] : state.current) current.emplace(id, version);
  return json::Value(json::Object{{"schema_version", state.schema_version},
                                  {"current", json::Value(std::move(current))}});
}

// Streams the same shape that json_value builds as a tree. json_read refuses unknown keys, so a
// field added to either must be accepted there too.
void json_write(const State& state, json::TextWriter& w) {
  w.begin_object();
  w.key("schema_version");
  w.number(static_cast<std::uint64_t>(state.schema_version));
  w.key("current");
  w.begin_object();
  for (const auto& [id, version] : state.current) {
    w.key(id);
    w.string(version);
  }
  w.end_object();
  w.end_object();
}

// Byte counts go out just in the two download phases, and id with version just in ready. A chunk
// report may read downloading, 65536 of 100000, while verifying carries its phase alone.
json::Value Progress::to_value() const {
  json::Object o;
  o.emplace("phase", kPhases[static_cast<std::size_t>(phase)]);
  switch (phase) {
    case Phase::downloading:
    case Phase::downloading_runtime:
      o.emplace("downloaded", downloaded);
      o.emplace("total", total);
      break;
    case Phase::ready:
      o.emplace("id", id);
      o.emplace("version", version);
      break;
    default:
      break;
  }
  return json::Value(std::move(o));
}

void LeaseTable::acquire(const std::string& id, const std::string& version) {
  support::MutexLock lock(mutex_);
  ++counts_[{id, version}];
}

void LeaseTable::release(const std::string& id, const std::string& version) {
  support::MutexLock lock(mutex_);
  auto it = counts_.find({id, version});
  // The entry goes away at zero because in_use_locked tests for presence, not for a count. Two
  // acquires and one release leave 1 and the version in use; the second release erases it. A pair
  // without an entry is ignored.
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

bool LeaseTable::in_use(const std::string& id, const std::string& version) {
  support::MutexLock lock(mutex_);
  return in_use_locked(id, version);
}

// The caller must already hold the mutex, as in_use and Manager::installed do.
bool LeaseTable::in_use_locked(const std::string& id, const std::string& version) {
  return counts_.contains({id, version});
}

// Gives each leased pair once, whatever its count. The mutex is not taken here, so the caller must
// hold it.
std::vector<std::pair<std::string, std::string>> LeaseTable::leased_locked() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, count] : counts_) out.push_back(key);
  return out;
}

// Does not count itself in the table; the caller must have called acquire for the same id and
// version, as resolve_version does.
PackageLease::PackageLease(catalog::Package package, std::filesystem::path executable,
                           std::vector<std::string> args,
                           std::map<std::string, std::string> environment,
                           std::filesystem::path package_dir, std::filesystem::path runtime_root,
                           std::shared_ptr<LeaseTable> leases,
                           std::shared_ptr<support::files::UniqueFd> lock)
    : package_(std::move(package)),
      executable_(std::move(executable)),
      args_(std::move(args)),
      environment_(std::move(environment)),
      package_dir_(std::move(package_dir)),
      runtime_root_(std::move(runtime_root)),
      leases_(std::move(leases)),
      lock_(std::move(lock)) {}

PackageLease::~PackageLease() {
  // Releases under the names in the package, which match those acquired because read_package
  // refuses a receipt whose id or version differs from the request.
  if (leases_) leases_->release(package_.id, package_.version);
}

}  // namespace orbivel_adapter_manager::manager
