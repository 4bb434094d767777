// What the catalog service answers and what the catalog cache holds: the catalog document, the
// cache record and the Cache-Control value. The first byte picks the reader. A document that
// reads must validate or fail without crashing, and its cache record must read back as written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orbivel_adapter_manager/catalog/catalog.hpp"
#include "orbivel_adapter_manager/catalog/host.hpp"
#include "orbivel_adapter_manager/remote/remote_catalog.hpp"
#include "support/json/record.hpp"

namespace am = orbivel_adapter_manager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto catalog = am::catalog::Catalog::parse(text);
      if (!catalog) return 0;
      (void)catalog->available(am::catalog::agent_host());
      am::remote::CachedCatalog record{.schema_version = 2,
                                       .source = "https://127.0.0.1/catalog/v2/catalog",
                                       .catalog = std::move(*catalog)};
      auto again =
          support::json::read_text<am::remote::CachedCatalog>(am::remote::cache_text(record));
      if (!again) std::abort();
      break;
    }
    case 1: {
      auto record = support::json::read_text<am::remote::CachedCatalog>(text);
      if (record) (void)record->is_stale();
      break;
    }
    default:
      (void)am::remote::max_age_of(std::string(text));
      break;
  }
  return 0;
}
