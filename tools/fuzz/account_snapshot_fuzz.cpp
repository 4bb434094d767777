// The authorization snapshot of the hosted sync: a reply that reads as a Snapshot has digests and
// six-digit codes for every request, and its grants are either merged whole into an access table
// or refused with the table unchanged.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "access/access.hpp"
#include "account/requests.hpp"
#include "scratch_dir.hpp"
#include "support/json/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace account = orbivel_agent::account;
  // (The table, made after its folder, is gone before the folder is removed.)
  static const orbivel_fuzz::ScratchDir scratch("snapshot-fuzz");
  static const std::shared_ptr<orbivel_agent::access::Access> table =
      orbivel_agent::access::Access::open(scratch.path() / "agent.access.json").value();
  auto snapshot = support::json::read_text<account::Snapshot>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!snapshot) return 0;
  for (const account::RequestView& request : snapshot->pending_requests) {
    if (request.bindings.digest().size() != 64) std::abort();
    if (request.bindings.confirmation_code().size() != 6) std::abort();
  }
  const auto before = table->summary();
  auto applied = table->apply_hosted(snapshot->registration_epoch, snapshot->desired_revision,
                                     snapshot->grants, snapshot->unlinked);
  if (!applied && table->summary() != before) std::abort();
  return 0;
}
