// What this desktop may do about access to the account's computers: its outgoing access
// requests (status, comparison code, cancel, dismiss, keep, revoke, connect once ready) and the
// devices that hold access to one computer. The page feeds it facts from the shell and runs the
// one command it admits at a time; results are matched by token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "libclient/boundary.hpp"

namespace libclient {

class AccessWorkflow {
 public:
  struct Computer {
    std::string id, epoch, name, state;
    std::uint64_t access_version = 0;
    std::optional<std::string> profile_id;
  };
  struct Request {
    std::string id, computer_id, name, code, state;
    std::optional<std::string> profile_id;
    std::string grant_id, registration_epoch;
    bool cancel_requested = false;
    std::optional<std::string> error;
  };
  struct Device {
    std::string id, name, state;
  };

  // {"effects"}; an event that does not fit is refused with a sentence and changes nothing.
  Outcome dispatch(const Json& event);
  Json snapshot() const;
  bool is_current(std::uint64_t token) const;
  std::uint64_t revision() const { return revision_; }

 private:
  struct Panel {
    std::string computer_id, epoch, name;
  };
  struct Command {
    Json value;
    std::string type;
    std::string field;  // the computer, request or device id the command names
    std::optional<std::pair<std::string, std::string>> target;
    std::uint32_t token = 0;
  };
  using Effects = std::vector<Json>;

  Outcome apply(const Json& event, Effects& effects);
  Json body() const;
  bool connectable(const Request& request) const;
  Json request_view(const Request& request) const;
  bool can_request(const Computer& computer) const;
  void admit(Command command, Effects& effects);
  bool device_command_in_flight() const;

  std::vector<Computer> computers_;
  std::vector<Request> requests_;
  std::vector<std::string> saved_profiles_;
  std::vector<Device> devices_;
  std::optional<Panel> panel_;
  std::optional<std::string> devices_error_;
  std::optional<std::string> error_;
  std::optional<Command> in_flight_;
  std::uint32_t token_ = 0;
  std::set<std::string> revoked_requests_;
  std::set<std::tuple<std::string, std::string, std::string>> revoked_devices_;
  std::uint64_t revision_ = 0;
  bool closed_ = false;
};

std::string_view access_status_text(std::string_view state);

support::Result<std::unique_ptr<Instance>> make_access_workflow(const Json& args);

}  // namespace libclient
