/*
 * Makes a computer count as linked without running an enrollment, by giving both sides matching
 * records. The fake control plane gets the hash of a fresh credential, and the data directory gets
 * the credential itself, under the same computer id and fingerprint.
 */
#include "relay_link.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "account/enrollment.hpp"
#include "account/saved.hpp"
#include "data_directory/private_record.hpp"
#include "testing/device_kit.hpp"

namespace orbivel_e2e {

namespace account = orbivel_agent::account;
using orbivel_agent::testing::random_hex;
using orbivel_agent::testing::random_id;

void link_computer(const std::filesystem::path& data_dir, const LinkedComputer& computer,
                   orbivel_fakes::FakeControlPlane& plane) {
  account::Worker worker;
  worker.enrollment_id = random_id();
  worker.started_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  worker.device_proof = "qze1." + worker.enrollment_id + "." + random_hex();
  worker.credential = "qzw1." + computer.computer_id + "." + random_hex();
  worker.enrollment_name = "Studio";
  worker.account_id = computer.account_id.empty() ? random_id() : computer.account_id;
  worker.registration_epoch = computer.registration_epoch;
  // Has to precede the write below, which moves `worker` away.
  plane.register_worker(computer.computer_id, *worker.account_id, computer.registration_epoch,
                        account::hash(worker.credential), computer.fingerprint);
  // A failed ASSERT returns from this function only, so a caller that must stop has to check for
  // the fatal failure itself.
  ASSERT_TRUE(orbivel_agent::data_directory::write_private_json(
      data_dir / "agent.account.json",
      account::Saved{.computer_id = computer.computer_id,
                     .fingerprint = computer.fingerprint,
                     .url = computer.control_plane_url,
                     .worker = std::move(worker)},
      support::files::Replace::never));
}

}  // namespace orbivel_e2e
