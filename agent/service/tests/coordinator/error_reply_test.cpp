// The reply edge: every agent error a device is answered with goes through one table.
#include "coordinator/error_reply.hpp"

#include <gtest/gtest.h>

#include "agent_protocol_core/protocol/error.hpp"

namespace orbivel_agent::coordinator {
namespace {

namespace rpc = agent_protocol_contracts::rpc;

// Checks how an agent error becomes the status and the error record of a reply. Among these codes
// only the exact text "filesystem.invalid" gives Invalid; the others, the empty code included,
// give Rejected.
TEST(ErrorReply, EachCodeHasOneStatus) {
  struct Case {
    const char* code;
    rpc::ReplyStatus status;
  };
  const Case cases[] = {
      {"filesystem.invalid", rpc::ReplyStatus::Invalid},
      {"filesystem.not_found", rpc::ReplyStatus::Rejected},
      {"filesystem.listing_too_large", rpc::ReplyStatus::Rejected},
      {"session.trashed", rpc::ReplyStatus::Rejected},
      {"session.runtime_unavailable", rpc::ReplyStatus::Rejected},
      {"store.error", rpc::ReplyStatus::Rejected},
      {"adapter authentication required", rpc::ReplyStatus::Rejected},
      // A near miss is not the malformed-request code.
      {"filesystem.invalid.", rpc::ReplyStatus::Rejected},
      {"", rpc::ReplyStatus::Rejected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_status(Error(c.code, "text")), c.status) << c.code;
  }
}

TEST(ErrorReply, TheRecordCarriesCodeAndMessageButNotTheCauses) {
  // The outer error has "session.trashed" as both code and message, while its cause carries
  // "store.error" and "store io: disk full". Equality with a record built from the outer pair
  // shows that the cause's texts stay out.
  const Error failure = Error::wrap("session.trashed", Error("store.error", "store io: disk full"),
                                    "session.trashed");
  EXPECT_EQ(reply_error(failure),
            agent_protocol_core::protocol::error::rejected("session.trashed", "session.trashed"));
}

}  // namespace
}  // namespace orbivel_agent::coordinator
