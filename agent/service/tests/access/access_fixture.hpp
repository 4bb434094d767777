// A fresh access table in a temporary directory, with a few devices to admit.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "access/access.hpp"
#include "testing/device_kit.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_agent::access::testing {

using orbivel_agent::testing::DeviceKit;
using orbivel_agent::testing::random_hex;
using orbivel_agent::testing::random_id;

// The registration epoch shared by hosted snapshots, bindings and relay proofs; a proof is only
// expected to pass when they agree.
inline constexpr std::string_view kEpoch = "99999999-8888-4777-a666-555555555555";

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The second field gets a new random id on each call, so two grants built from the same arguments
// still differ there.
inline HostedGrant hosted_grant(std::string id, std::optional<std::string> hash,
                                std::uint64_t revision = 1, bool revoked = false,
                                std::string name = "Hosted phone") {
  return HostedGrant{std::move(id),   random_id(), std::move(name),
                     std::move(hash), revoked,     revision};
}

class AccessTest : public ::testing::Test {
 protected:
  // Opening uses path(), which reads dir, so dir must stay declared before access. It is then also
  // destroyed after it.
  AccessTest() : access(Access::open(path()).value()) {}

  std::filesystem::path path() const { return dir / "agent.access.json"; }
  std::string computer_id() const { return *access->summary()["computer_id"].if_string(); }
  std::uint64_t revision() const { return *access->summary()["revision"].if_u64(); }

  void approve_local(const std::string& grant_id, const std::string& hash,
                     const std::string& name = "Phone") {
    // A failed ASSERT_TRUE leaves only this helper, and the calling test goes on.
    auto approved = access->approve(Grant{grant_id, name, hash, false});
    ASSERT_TRUE(approved) << approved.error().chain();
  }

  orbivel_agent::testing::TempDir dir;
  std::shared_ptr<Access> access;
};

}  // namespace orbivel_agent::access::testing
