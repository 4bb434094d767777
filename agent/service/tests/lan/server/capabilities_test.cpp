/*
 * Pins the exact list that advertised_capabilities returns, as name and version pairs in order. It
 * does so for an agent without an adapter manager and for one with it. The comparison is between
 * whole vectors, so an added, dropped, renamed or moved entry fails the test.
 */
#include "lan/capabilities.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orbivel_agent::lan {
namespace {

// Copies the name and version of each capability into a pair, which compares with the literal
// table below and which gtest can print on a mismatch.
std::vector<std::pair<std::string, std::uint32_t>> names(bool with_adapter_manager) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& c : advertised_capabilities(with_adapter_manager)) {
    out.emplace_back(c.name, c.version);
  }
  return out;
}

TEST(AdvertisedCapabilities, DefaultsThenTheAgentsOwnInOrder) {
  // Fifteen entries. The port test checks that same count in a real welcome, so a new default
  // capability has to be added here and counted there.
  const std::vector<std::pair<std::string, std::uint32_t>> base = {{"session.v1", 1},
                                                                   {"session.history.v1", 1},
                                                                   {"session.shared_access.v1", 1},
                                                                   {"session.permissions.v1", 1},
                                                                   {"transport.chunked", 1},
                                                                   {"workspace.v1", 1},
                                                                   {"adapter.models.v2", 2},
                                                                   {"adapter.authentication.v1", 1},
                                                                   {"workspace.visibility.v1", 1},
                                                                   {"session.read.v1", 1},
                                                                   {"session.trash.v1", 1},
                                                                   {"session.trash.empty.v1", 1},
                                                                   {"session.trash.bulk.v1", 1},
                                                                   {"attachments.v1", 1},
                                                                   {"device.authorization.v1", 1}};
  EXPECT_EQ(names(false), base);
  // The adapter manager only appends: the fifteen stay in front and two entries follow, seventeen
  // in all.
  auto managed = base;
  managed.emplace_back("adapter.catalog.v1", 1);
  managed.emplace_back("harness.v1", 1);
  EXPECT_EQ(names(true), managed);
}

}  // namespace
}  // namespace orbivel_agent::lan
