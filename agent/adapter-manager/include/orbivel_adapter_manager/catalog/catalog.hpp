// The adapter catalog document: which packages exist for which platform, and whether this
// agent version may receive adapters at all. It arrives built in, from the catalog service,
// and from the catalog cache; its package record is also the installed package receipt.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbivel_adapter_manager/catalog/host.hpp"
#include "orbivel_adapter_manager/catalog/package.hpp"
#include "orbivel_adapter_manager/error.hpp"
#include "support/json/record.hpp"

namespace orbivel_adapter_manager::catalog {

inline constexpr std::size_t kMaxCatalogBytes = 4'194'304;
inline constexpr std::size_t kMaxReceiptBytes = 1'048'576;

// Tagged by "status": "supported" (minimum_version optional) or "update_required" (required).
struct AgentSupport {
  enum class Status : std::uint8_t { supported, update_required };
  Status status = Status::supported;
  std::optional<std::string> minimum_version;

  // A minimum version, when there is one, must be a semantic version.
  Expected<void> validate() const;

  bool operator==(const AgentSupport&) const = default;
};

struct Catalog {
  AgentSupport agent_support;
  std::vector<Package> adapters;  // document order decides find and available

  // At most kMaxCatalogBytes ("catalog exceeds size limit"), read strictly ("invalid catalog
  // JSON", the reader's message as cause), then validated.
  static Expected<Catalog> parse(std::string_view text);

  // The agent support, the "update_required" rule, then each package's own rules before its
  // (id, platform) pair is tested for repeats.
  Expected<void> validate() const;

  // The first package of this id for the host's platform, if it suits the host.
  Expected<const Package*> find(std::string_view id, const Host& host) const;
  // The packages that suit the host, in document order.
  std::vector<const Package*> available(const Host& host) const;

  bool operator==(const Catalog&) const = default;
};

// The catalog compiled into the agent. Its packages speak bridge 1 only, so none suits this
// agent: installable packages come from the catalog service.
std::string_view builtin_catalog_text();

// Writers. The receipt is compact JSON in declaration order; the cache form lists packages
// without "schema_version" (read back as 2) and with every object's keys in byte order.
std::string receipt_text(const Package& package);
std::string cache_text(const Catalog& catalog);
support::json::Value package_value(const Package& package);
support::json::Value agent_support_value(const AgentSupport& support);

// Readers. The receipt reader sees at most `bound` bytes of the open file descriptor, from its
// current position; what lies beyond the bound is never read.
Expected<Package> read_package_text(std::string_view text);
Expected<Package> read_package_file(int fd, std::size_t bound);
Expected<Catalog> read_catalog_text(std::string_view text);

const support::json::RecordSpec<Catalog>& json_record(const Catalog*);
support::Expected<void, support::json::Error> json_read(const support::json::Value& v,
                                                        AgentSupport& out,
                                                        support::json::Reader& r);
support::json::Value json_value(const AgentSupport& support);
void json_write(const AgentSupport& support, support::json::TextWriter& w);

}  // namespace orbivel_adapter_manager::catalog
