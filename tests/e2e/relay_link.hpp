// The account link of a computer as an approved enrollment leaves it, for the relay tests: kept
// apart from the desktop's headers, whose account part shares its include names with the
// agent's.
#pragma once

#include <filesystem>
#include <string>

#include "fake_control_plane/control_plane.hpp"

namespace orbivel_e2e {

struct LinkedComputer {
  std::string computer_id;
  std::string fingerprint;
  std::string registration_epoch;
  std::string control_plane_url;  // the base address the agent is linked to
  std::string account_id;         // the account it belongs to; a fresh one when empty
};

// Writes the saved link (with a fresh worker credential) into `data_dir` and registers that
// worker with the control plane.
void link_computer(const std::filesystem::path& data_dir, const LinkedComputer& computer,
                   orbivel_fakes::FakeControlPlane& plane);

}  // namespace orbivel_e2e
