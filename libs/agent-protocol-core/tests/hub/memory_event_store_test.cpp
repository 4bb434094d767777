// The in-memory store passes the same behaviour tests as the agent's SQLite store.
#include "agent_protocol_core/multi/hub/testing/memory_event_store.hpp"
#include "agent_protocol_core/multi/hub/testing/event_store_contract.hpp"

namespace agent_protocol_core::multi::hub::testing {
namespace {

struct MemoryHarness {
  MemoryEventStore memory;
  EventStore& store() { return memory; }
  void create_session(std::string_view) {}
  void trash(std::string_view id) { memory.set_trashed(id, true); }
  void delete_permanently(std::string_view id) { memory.delete_permanently(id); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Memory, EventStoreContract, ::testing::Types<MemoryHarness>);

}  // namespace
}  // namespace agent_protocol_core::multi::hub::testing
