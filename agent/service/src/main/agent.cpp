#include "main/agent.hpp"

#include <atomic>
#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "access/access.hpp"
#include "identity/identity.hpp"
#include "lan/attachment_routes.hpp"
#include "lan/bind.hpp"
#include "lan/capabilities.hpp"
#include "lan/hub_waker.hpp"
#include "lan/link_tasks.hpp"
#include "lan/listener.hpp"
#include "lan/pairing.hpp"
#include "main/routes.hpp"
#include "net/addresses.hpp"
#include "net/tls.hpp"
#include "relay/connector.hpp"
#include "store/attachments.hpp"
#include "support/log.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent {
namespace {

namespace asio = boost::asio;

// Leftover staged uploads, expired attachments and those of deleted sessions, before any
// connection is served; on the blocking pool, awaited. The first failure ends start-up.
support::Expected<void, Error> clean_up_at_start(const store::SqliteStore& database,
                                                 const asio::any_io_executor& blocking) {
  namespace attachments = store::attachments;
  std::promise<store::StoreResult<void>> done;
  auto result = done.get_future();
  asio::post(blocking, [&database, &done] {
    try {
      auto cleaned = attachments::cleanup_staged_attachment_files(database);
      if (cleaned) {
        cleaned = attachments::cleanup_expired_attachments(database, attachments::unix_now_secs());
      }
      if (cleaned) cleaned = attachments::cleanup_deleted_session_attachments(database);
      done.set_value(std::move(cleaned));
    } catch (...) {
      done.set_value(support::unexpected(store::StoreError{"attachment clean-up failed"}));
    }
  });
  auto cleaned = result.get();
  if (!cleaned) return support::unexpected(Error(cleaned.error().message));
  return {};
}

// A saved link that no longer fits this computer keeps the agent local, never stops it: null
// then, with a warning.
std::shared_ptr<account::Account> open_account_link(const AgentOptions& options,
                                                    const std::shared_ptr<access::Access>& access,
                                                    const std::string& fingerprint,
                                                    const data_directory::SocketAddress& bound) {
  const support::json::Value summary = access->summary();
  const auto* computer_id = summary.find("computer_id");
  auto account = account::Account::open(
      options.identity_path.parent_path() / "agent.account.json",
      computer_id && computer_id->is_string() ? *computer_id->if_string() : std::string(),
      fingerprint, bound, options.control_plane_url, access, {.blocking = options.blocking});
  if (account) return std::move(*account);
  support::log::line("{}", kAccountWarning);
  return nullptr;
}

// A relayed attachment exchange, served by the same routes as the port's own.
asio::awaitable<void> serve_relayed_attachment(
    net::HttpStream& stream, std::shared_ptr<const lan::attachment_http::AttachmentService> service,
    access::Peer peer) {
  (void)co_await lan::attachment_http::handle_authorized(stream, std::move(service),
                                                         std::move(peer));
}

}  // namespace

support::Expected<AssembledAgent, Error> assemble_agent(AgentOptions options) {
  AssembledAgent agent;

  // 1. The listeners first: a port in use fails before anything is opened or created.
  const auto io = options.coordinator.io;
  auto listeners = lan::bind_listeners(io, options.listen_address);
  SUPPORT_RETURN_IF_ERROR(listeners);
  const data_directory::SocketAddress bound = listeners->main_addr;
  const auto interfaces = net::interface_addresses();
  agent.listen_addr = bound;
  agent.local_addr = listeners->local_addr;
  agent.lan_addresses = net::lan_addresses(bound, interfaces);

  // 2. Access, then identity. The access table comes first: a first run that stops between the
  // two leaves a table without an identity, which the next start completes, never the other way
  // round.
  auto access = access::open_beside_identity(options.identity_path);
  SUPPORT_RETURN_IF_ERROR(access);
  auto identity = identity::Identity::load_or_create(options.identity_path,
                                                     net::identity_host_names(bound, interfaces));
  SUPPORT_RETURN_IF_ERROR(identity);
  auto fingerprint = net::tls::fingerprint(identity->cert_pem);
  SUPPORT_RETURN_IF_ERROR(fingerprint);
  auto server_tls = net::tls::server_tls_config(identity->cert_pem, identity->key_pem);
  SUPPORT_RETURN_IF_ERROR(server_tls);
  agent.pairing = net::PairingInfo{agent.local_addr, identity->cert_pem, *fingerprint,
                                   (*access)->local_token()};
  agent.owner_token = (*access)->owner_token();

  // 3. The account link, if a saved one fits.
  agent.account = open_account_link(options, *access, *fingerprint, bound);

  // 4. The store's start-up clean-up, before the coordinator exists, so that a failed start
  // leaves no background work behind.
  auto cleaned = clean_up_at_start(options.store, options.blocking);
  SUPPORT_RETURN_IF_ERROR(cleaned);

  // 5. The coordinator, with the session hub it owns. The router holds it only weakly, so it is
  // destroyed at shutdown and its clean-up runs. Sessions are restored before the first device
  // can connect.
  const bool with_adapter_manager = options.managed_adapters != nullptr;
  agent.coordinator = coordinator::AgentCoordinator::with_authorizer(
      options.store, *access, {}, lan::advertised_capabilities(with_adapter_manager),
      options.recorder, options.coordinator);
  if (with_adapter_manager) agent.coordinator->attach_managed_adapters(options.managed_adapters);
  const auto& hub = agent.coordinator->hub();
  agent.coordinator->restore_sessions();
  agent.coordinator->start_expiry_worker();

  // 6. What every connection shares: the hub, the router (where each request goes, its work on
  // the blocking pool), the coordinator's end of a connection's sign-in flows, and the route
  // table with its lock. The hub wakes a device's current socket through the waker.
  lan::ConnectionShared connection{.hub = hub,
                                   .router = std::make_shared<const router::Router>(
                                       agent_routes(agent.coordinator, options.blocking)),
                                   .ended =
                                       [coordinator = std::weak_ptr(agent.coordinator)](
                                           std::string_view device_id, std::uint64_t number) {
                                         if (auto owner = coordinator.lock())
                                           owner->authentication_disconnected(device_id, number);
                                       },
                                   .routes = std::make_shared<lan::MultiConnectionRoutes>(),
                                   .route_lock = std::make_shared<support::Mutex>(),
                                   .blocking = options.blocking,
                                   .settings = {}};
  hub->set_waker(std::make_shared<lan::HubWaker>(connection.routes, hub));

  // 7. The port's surfaces: websocket connections, attachments, pairing and the owner API.
  lan::ListenerSettings settings;
  auto attachments = std::make_shared<const lan::attachment_http::AttachmentService>(
      lan::attachment_http::AttachmentService{options.store, *access, hub, options.blocking, {}});
  auto port = std::make_shared<const lan::ListenerShared>(lan::ListenerShared{
      .connection = std::make_shared<const lan::ConnectionShared>(std::move(connection)),
      .access = *access,
      .tls = *server_tls,
      .limit = std::make_shared<lan::ConnectionLimit>(settings.max_connections),
      .counter = std::make_shared<std::atomic<std::uint64_t>>(1),
      .settings = settings,
      .attachments = std::move(attachments),
      .pairing = lan::pairing::Pairing::with_access(*access),
      .owner_api = std::move(options.owner_api),
      .account = agent.account,
      .http = {}});

  // 8. The relay connector: relayed devices reach the same connections, under the port's
  // connection limit and numbering. It runs only with an account link (with_link_tasks sets it).
  relay::Connector relay{
      .account = nullptr,
      .connection = port->connection,
      .access = port->access,
      .limit = port->limit,
      .counter = port->counter,
      .attachments =
          [service = port->attachments](net::HttpStream& stream, access::Peer peer) {
            return serve_relayed_attachment(stream, service, std::move(peer));
          },
      .settings = {}};

  // 9. The accept loop on both listeners, with the account worker and the relay beside it.
  auto ended = std::make_shared<std::promise<void>>();
  agent.accept_loop = ended->get_future().share();
  asio::co_spawn(
      io,
      lan::with_link_tasks(lan::accept_loop(std::move(listeners->main), std::move(listeners->local),
                                            port, agent.stop.subscribe()),
                           agent.account, std::move(relay)),
      [ended](std::exception_ptr) { ended->set_value(); });
  return agent;
}

}  // namespace orbivel_agent
