// The composition root: every part of a serving agent, built in the order it needs them.
//
// A device's command, from the port to its answer: the accept loop (lan/listener.hpp) admits
// the socket on one of the two listeners and hands a websocket to its connection
// (lan/connection.hpp), which reads one envelope at a time. A Hello is admitted by the device
// access table and the session hub; after the Welcome each request goes to the router
// (routes.hpp), which hands it to the handler its row of agent_protocol_contracts/rpc/methods.hpp
// is bound to (the hub's, the coordinator's or, through the coordinator, the session runtime's),
// its work on the blocking pool between two checks that the socket is still the device's route.
// The relay connector brings relayed devices to the same connection code.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "account/account.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "coordinator/executors.hpp"
#include "coordinator/managed_adapters.hpp"
#include "data_directory/error.hpp"
#include "data_directory/socket_address.hpp"
#include "lan/owner_api.hpp"
#include "net/pairing_info.hpp"
#include "store/sqlite_store.hpp"
#include "support/async/watch.hpp"
#include "support/expected.hpp"

namespace orbivel_agent {

inline constexpr std::string_view kAccountWarning =
    "WARN saved account enrollment needs attention; local coding remains available";

struct AgentOptions {
  std::string listen_address;           // "0.0.0.0:43100", "127.0.0.1:0", ...
  std::filesystem::path identity_path;  // data_dir / "agent.identity.json"
  store::SqliteStore store;
  std::shared_ptr<coordinator::ManagedAdapters> managed_adapters;  // may be null
  coordinator::AgentCoordinator::Recorder recorder;                // may be null
  // Where everything runs; the caller owns the threads and keeps them until the assembled agent
  // is gone. Sockets, the accept loop and adapter processes on `coordinator.io`; connections'
  // requests, the attachment routes and the start-up clean-up on `blocking`; the coordinator's
  // own work on the rest of `coordinator`.
  coordinator::CoordinatorExecutors coordinator;
  boost::asio::any_io_executor blocking;
  // Serves the owner account routes; null: they answer as without an account link.
  std::shared_ptr<lan::OwnerApi> owner_api;
  // The hosted control plane this agent is built for.
  std::string control_plane_url = ORBIVEL_CONTROL_PLANE_URL;
};

struct AssembledAgent {
  net::PairingInfo pairing;                   // addr is the loopback listener's address
  std::string local_addr;                     // the loopback listener's address, as text
  std::vector<std::string> lan_addresses;     // what devices on the network are told
  std::optional<std::string> owner_token;     // secret
  data_directory::SocketAddress listen_addr;  // the main listener's bound address
  std::shared_ptr<coordinator::AgentCoordinator> coordinator;
  // The saved account link, or null when it could not be opened (the agent serves local
  // devices without it).
  std::shared_ptr<account::Account> account;
  // Sending true (or dropping the sender) stops the accept loop; `accept_loop` is ready once it
  // has ended and every connection task with it.
  support::async::WatchSender<bool> stop{false};
  std::shared_future<void> accept_loop;
};

// Binds both listeners, loads or creates the identity for the names the main listener is
// reachable under, opens the access table beside it and the account link (a link that cannot be
// opened only warns), builds the coordinator, runs the start-up attachment clean-up (staged
// files, expired attachments, those of deleted sessions; its failure fails the start), restores
// the sessions and starts the accept loop with the link's tasks beside it. Any failure drops what
// was built, which closes the listeners.
support::Expected<AssembledAgent, Error> assemble_agent(AgentOptions options);

}  // namespace orbivel_agent
