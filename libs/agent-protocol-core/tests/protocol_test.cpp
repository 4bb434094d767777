// Error builders and capability functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_protocol_contracts/rpc/message.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"
#include "agent_protocol_core/protocol/error.hpp"

namespace rpc = agent_protocol_contracts::rpc;
namespace error = agent_protocol_core::protocol::error;
namespace capabilities = agent_protocol_core::protocol::capabilities;

namespace {

// Each row pairs a built error with the class and retry hint it must carry. The first three
// builders are given neither, so the row pins down what each one picks: only the internal one
// comes out retryable. The general builder takes both from its caller and must pass them through.
TEST(ProtocolError, BuildersSetClassAndRetryHint) {
  struct Case {
    rpc::Error built;
    rpc::ErrorClass error_class;
    bool retryable;
  };
  const Case cases[] = {
      {error::protocol("p.code", "p message"), rpc::ErrorClass::Protocol, false},
      {error::rejected("p.code", "p message"), rpc::ErrorClass::Product, false},
      {error::internal("p.code", "p message"), rpc::ErrorClass::InternalError, true},
      {error::err(rpc::ErrorClass::Gap, "p.code", "p message", true), rpc::ErrorClass::Gap, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.built.code, "p.code");
    EXPECT_EQ(c.built.message, "p message");
    EXPECT_EQ(c.built.class_, c.error_class);
    EXPECT_EQ(c.built.retryable, c.retryable);
    EXPECT_TRUE(c.built.details.empty());
  }
}

TEST(ProtocolError, UnsupportedMethodKeepsTheNameAsPassed) {
  // The loop variable is a std::string, so each literal is converted and can be joined to the
  // expected text below. The empty name must still leave the prefix with its trailing space, and
  // quotes and outer spaces must come through unescaped and untrimmed.
  for (std::string method : {"turn.start", "", " odd \"name\" "}) {
    const rpc::Error e = error::unsupported_method(method);
    EXPECT_EQ(e.code, "protocol.unsupported_method");
    EXPECT_EQ(e.message, "unsupported method: " + method);
    EXPECT_EQ(e.class_, rpc::ErrorClass::Protocol);
    EXPECT_FALSE(e.retryable);
    EXPECT_TRUE(e.details.empty());
  }
}

TEST(Capabilities, DefaultAgentList) {
  const auto list = capabilities::default_agent();
  // Vector equality compares order as well as content, so moving an entry in the default list
  // fails here too.
  const std::vector<rpc::Capability> expected = {{"session.v1", 1},
                                                 {"session.history.v1", 1},
                                                 {"session.shared_access.v1", 1},
                                                 {"session.permissions.v1", 1},
                                                 {"transport.chunked", 1},
                                                 {"workspace.v1", 1}};
  EXPECT_EQ(list, expected);
  EXPECT_EQ(capabilities::capability("x.v2", 2), (rpc::Capability{"x.v2", 2}));
}

TEST(Capabilities, HasComparesNamesExactly) {
  const auto list = capabilities::default_agent();
  EXPECT_TRUE(capabilities::has(list, "session.v1"));
  EXPECT_TRUE(capabilities::has(list, "transport.chunked"));
  // These differ from a listed name by version, letter case, a cut-off suffix, a trailing space,
  // or by being empty.
  for (const char* near_miss : {"session.v2", "Session.v1", "session", "session.v1 ", ""}) {
    EXPECT_FALSE(capabilities::has(list, near_miss)) << near_miss;
  }
  EXPECT_FALSE(capabilities::has({}, "session.v1"));
  // Version 9 is not the default list's 1, yet the lookup succeeds, because only the name counts.
  EXPECT_TRUE(capabilities::has({capabilities::capability("workspace.v1", 9)}, "workspace.v1"));
}

TEST(Capabilities, VersionZeroEncodesOnlyTheName) {
  std::vector<std::uint8_t> out;
  rpc::encode(capabilities::capability("a", 0), out);
  // Three bytes are the whole output and the name's 'a' is the last, so a version of 0 adds
  // nothing after it.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x0a, 0x01, 'a'}));
}

}  // namespace
