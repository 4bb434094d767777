// One coding agent's sign-in panel: the agent's sign-in record read and polled, the methods to
// start a flow, the flow's interaction (a browser page, a device code, a typed response), cancel,
// sign out and change account. A typed response never enters the workflow: it learns only the
// response's length and whether it holds control characters, and the page sends the text once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent_protocol_contracts/adapter_auth.hpp"
#include "libclient/boundary.hpp"

namespace libclient {

inline constexpr std::uint64_t kCallbackResponseLimit = 8'192;
inline constexpr std::uint64_t kSecretResponseLimit = 4'096;

struct AuthenticationSource {
  std::string scope;
  std::string provider_id;
  bool connected = false;
  bool supported = false;
  bool available = false;
  bool can_change = false;
  bool visible = false;
  bool foreground = false;

  friend bool operator==(const AuthenticationSource&, const AuthenticationSource&) = default;
};

class AuthenticationWorkflow {
 public:
  Outcome dispatch(const Json& event);
  Json snapshot() const;
  bool is_effect_current(const Json& effect) const;

 private:
  using Record = agent_protocol_contracts::authentication::AdapterAuthentication;
  struct Slot {
    bool armed = false;
    std::uint64_t token = 0;
  };
  struct Pending {
    Json request;
    std::uint64_t token = 0;
  };
  struct Input {
    std::string identity;
    std::string kind;
    std::string label;
    std::uint64_t max_bytes = 0;
  };

  std::uint64_t next_token();
  bool live() const;
  bool active() const;
  bool ready() const;
  bool methods_shown() const;
  bool methods_enabled() const;
  bool can_open() const;
  bool can_cancel() const;
  bool can_logout() const;
  std::optional<Input> input() const;
  Json key() const;
  Json body() const;

  void release(Slot& slot, support::json::Array& effects);
  void drop_pending(support::json::Array& effects);
  void stop_all(support::json::Array& effects);
  void begin_read(support::json::Array& effects);
  void schedule_poll(support::json::Array& effects);
  void start(std::string action, std::string method_id, std::string flow_id,
             std::string interaction_id, std::string response_kind, support::json::Array& effects);
  void act(const Json& event, support::json::Array& effects);
  void submit(const Json& event, support::json::Array& effects);
  void timer(const Json& event, support::json::Array& effects);

  AuthenticationSource source_;
  std::optional<Record> record_;
  Slot read_;
  Slot poll_;
  Slot expiry_;
  Slot browser_;
  Slot handoff_;
  std::optional<Pending> pending_;
  std::optional<std::string> error_;
  bool current_ = false;
  bool checking_ = false;
  bool changing_ = false;
  std::optional<std::string> submitted_flow_;
  // The input whose typed response was refused: its message stays while that input is shown,
  // so the next status poll (every second during a flow) does not wipe it before it is read.
  std::optional<std::string> refused_input_;
  bool closed_ = false;
  std::uint64_t token_ = 0;
  std::uint64_t revision_ = 0;
  std::uint64_t now_ms_ = 0;
  std::optional<std::string> fatal_;
};

support::Result<std::unique_ptr<Instance>> make_authentication_workflow(const Json& args);

}  // namespace libclient
