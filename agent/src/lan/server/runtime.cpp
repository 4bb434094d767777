/*
 * Brings up the agent's network side and returns a LanRuntime once the accept loop has been
 * spawned. The order is fixed: the main listener, the access table and identity, a loopback
 * listener, the optional account link, attachment clean-up, the coordinator with its hub, and last
 * the state shared by the accept loop and the relay connector. The errors returned on the way all
 * come before the coordinator is built, while a failed account link is only logged. The accept
 * loop is given a subscription to lan.stop, and lan.accept_loop becomes ready when the spawned
 * work has ended.
 */
#include "lan/runtime.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "access/access.hpp"
#include "identity/identity.hpp"
#include "lan/attachment_routes.hpp"
#include "lan/capabilities.hpp"
#include "lan/coordinator_handler.hpp"
#include "lan/hub_waker.hpp"
#include "lan/link_tasks.hpp"
#include "lan/listener.hpp"
#include "lan/pairing.hpp"
#include "net/addresses.hpp"
#include "net/tls.hpp"
#include "store/attachments.hpp"
#include "support/log.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::lan {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

tcp::endpoint to_endpoint(const data_directory::SocketAddress& address) {
  return tcp::endpoint(asio::ip::make_address(address.ip()), address.port);
}

// An IPv6 address goes into brackets to keep its own colons apart from the port's: ::1 with port
// 8080 becomes [::1]:8080. The text must stay in a form the parser takes, because its result is
// used directly.
data_directory::SocketAddress from_endpoint(const tcp::endpoint& endpoint) {
  const std::string text =
      endpoint.address().is_v6()
          ? "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port())
          : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  return *support::net::parse_socket_address(text);
}

// A relayed attachment exchange, served by the same routes as the port's own.
asio::awaitable<void> serve_relayed_attachment(
    net::HttpStream& stream, std::shared_ptr<const attachment_http::AttachmentService> service,
    access::Peer peer) {
  (void)co_await attachment_http::handle_authorized(stream, std::move(service), std::move(peer));
}

Error os_error(const boost::system::error_code& code) {
  return Error(code.message());
}

// Leftover staged uploads, expired attachments and those of deleted sessions, before any
// connection is served; on the blocking pool, awaited. The first failure ends start-up.
support::Expected<void, Error> clean_up_at_start(const store::SqliteStore& database,
                                                 const asio::any_io_executor& blocking) {
  namespace attachments = store::attachments;
  std::promise<store::StoreResult<void>> done;
  auto result = done.get_future();
  // The calling thread blocks on the future until this task reports, so it must not be a thread
  // the pool needs to run the task. That wait is also why the database can be captured by
  // reference.
  asio::post(blocking, [&database, &done] {
    try {
      auto cleaned = attachments::cleanup_staged_attachment_files(database);
      // Each later clean-up runs only while the result so far is a success, so the first error is
      // the one reported.
      if (cleaned) {
        cleaned = attachments::cleanup_expired_attachments(database, attachments::unix_now_secs());
      }
      if (cleaned) cleaned = attachments::cleanup_deleted_session_attachments(database);
      done.set_value(std::move(cleaned));
    } catch (...) {
      // An exception becomes a result as well, so it does not escape into the pool, and the
      // waiting thread still gets its answer.
      done.set_value(support::unexpected(store::StoreError{"attachment clean-up failed"}));
    }
  });
  auto cleaned = result.get();
  if (!cleaned) return support::unexpected(Error(cleaned.error().message));
  return {};
}

// Opens, binds and starts listening; no address reuse, so a port in use fails here.
support::Expected<tcp::acceptor, Error> listen_on(const asio::any_io_executor& io,
                                                  const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(io);
  boost::system::error_code code;
  // Each call returns its error code, which tests false on success. The chain therefore stops at
  // the first step that fails, with that step's error still in code.
  if (!acceptor.open(endpoint.protocol(), code) && !acceptor.bind(endpoint, code) &&
      !acceptor.listen(asio::socket_base::max_listen_connections, code)) {
    return acceptor;
  }
  return support::unexpected(os_error(code));
}

}  // namespace

support::Expected<LanRuntime, Error> bind_persistent(BindOptions options) {
  const auto listen = support::net::parse_socket_address(options.listen_address);
  if (!listen) {
    return support::unexpected(
        Error::wrap(std::string(kBindFailed), Error("invalid socket address syntax")));
  }
  auto main_listener = listen_on(options.io, to_endpoint(*listen));
  if (!main_listener) {
    return support::unexpected(Error::wrap(std::string(kBindFailed), main_listener.error()));
  }
  boost::system::error_code code;
  // Read back from the socket because a configured port 0 lets the system choose. The address
  // list, the identity's host names and the account link below all work from this real address.
  const auto bound_endpoint = main_listener->local_endpoint(code);
  if (code) return support::unexpected(os_error(code));
  const data_directory::SocketAddress bound = from_endpoint(bound_endpoint);

  const auto interfaces = net::interface_addresses();
  LanRuntime lan;
  lan.listen_addr = bound;
  lan.lan_addresses = net::lan_addresses(bound, interfaces);

  // The access table comes before the identity: a first run that stops between the two leaves a
  // table without an identity, which the next start completes, never the other way round.
  auto access = access::open_beside_identity(options.identity_path);
  SUPPORT_RETURN_IF_ERROR(access);
  auto identity = identity::Identity::load_or_create(options.identity_path,
                                                     net::identity_host_names(bound, interfaces));
  SUPPORT_RETURN_IF_ERROR(identity);
  auto fingerprint = net::tls::fingerprint(identity->cert_pem);
  SUPPORT_RETURN_IF_ERROR(fingerprint);
  auto server_tls = net::tls::server_tls_config(identity->cert_pem, identity->key_pem);
  SUPPORT_RETURN_IF_ERROR(server_tls);

  // Port 0 asks the system for a free loopback port, so the address has to be read back before it
  // can go into the pairing details.
  auto local_listener =
      listen_on(options.io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  SUPPORT_RETURN_IF_ERROR(local_listener);
  const auto local_endpoint = local_listener->local_endpoint(code);
  if (code) return support::unexpected(os_error(code));
  lan.local_addr = from_endpoint(local_endpoint).to_string();

  lan.pairing =
      net::PairingInfo{lan.local_addr, identity->cert_pem, *fingerprint, (*access)->local_token()};
  lan.owner_token = (*access)->owner_token();

  // A saved link that no longer fits this computer keeps the agent local, never stops it.
  {
    // Kept as a named local because computer_id points into it until the account has been opened.
    const support::json::Value summary = (*access)->summary();
    const auto* computer_id = summary.find("computer_id");
    auto account = account::Account::open(
        options.identity_path.parent_path() / "agent.account.json",
        computer_id && computer_id->is_string() ? *computer_id->if_string() : std::string(),
        *fingerprint, bound, options.control_plane_url, *access);
    if (account) {
      lan.account = std::move(*account);
    } else {
      // The account keeps its initial value here; the listener state and the link tasks below are
      // given it in either case.
      support::log::line("{}", kAccountWarning);
    }
  }

  // Before the coordinator exists, so that a failed start leaves no background work behind.
  auto cleaned = clean_up_at_start(options.store, options.blocking);
  SUPPORT_RETURN_IF_ERROR(cleaned);

  const bool with_adapter_manager = options.managed_adapters != nullptr;
  lan.coordinator = coordinator::AgentCoordinator::with_authorizer(
      options.store, *access, {}, advertised_capabilities(with_adapter_manager), options.recorder,
      options.io);
  if (with_adapter_manager) lan.coordinator->attach_managed_adapters(options.managed_adapters);
  const auto& hub = lan.coordinator->hub();
  // The hub has its delegate before sessions are restored and the expiry worker starts, so neither
  // step runs ahead of it.
  hub->set_delegate(lan.coordinator);
  lan.coordinator->restore_sessions();
  lan.coordinator->start_expiry_worker();

  ConnectionShared connection{hub,
                              std::make_shared<CoordinatorConnectionHandler>(lan.coordinator),
                              std::make_shared<MultiConnectionRoutes>(),
                              std::make_shared<support::Mutex>(),
                              options.blocking,
                              {}};
  // The waker shares the routes object that the connections use, and must take it before
  // connection is moved into the listener state below.
  hub->set_waker(std::make_shared<HubWaker>(connection.routes, hub));
  ListenerSettings settings;
  // One service answers for both the listener and the relay; shared ownership keeps it alive for
  // whichever lets go last.
  auto attachments = std::make_shared<const attachment_http::AttachmentService>(
      attachment_http::AttachmentService{options.store, *access, hub, options.blocking, {}});
  auto shared = std::make_shared<const ListenerShared>(
      ListenerShared{std::make_shared<const ConnectionShared>(std::move(connection)),
                     *access,
                     *server_tls,
                     std::make_shared<ConnectionLimit>(settings.max_connections),
                     std::make_shared<std::atomic<std::uint64_t>>(1),
                     settings,
                     std::move(attachments),
                     pairing::Pairing::with_access(*access),
                     std::move(options.owner_api),
                     lan.account,
                     {}});

  // Shared ownership lets the promise outlive this function, until the completion handler of the
  // spawned work fulfils it.
  auto ended = std::make_shared<std::promise<void>>();
  lan.accept_loop = ended->get_future().share();
  // With an account link, its worker and the relay connector run beside the accept loop.
  relay::Connector relay{
      .account = nullptr,
      .connection = shared->connection,
      .access = shared->access,
      .limit = shared->limit,
      .counter = shared->counter,
      .attachments =
          [service = shared->attachments](net::HttpStream& stream, access::Peer peer) {
            // The service is copied into the coroutine's own parameters, so the coroutine does not
            // depend on the lambda's captures once started. The stream goes by reference and must
            // stay alive until the exchange ends.
            return serve_relayed_attachment(stream, service, std::move(peer));
          },
      .settings = {}};
  // Spawning returns at once and the work goes on under options.io. The subscription to lan.stop
  // is taken before lan is returned. The completion handler ignores the exception it is given, so
  // waiters learn that the work ended but not why.
  asio::co_spawn(options.io,
                 with_link_tasks(accept_loop(std::move(*main_listener), std::move(*local_listener),
                                             shared, lan.stop.subscribe()),
                                 lan.account, std::move(relay)),
                 [ended](std::exception_ptr) { ended->set_value(); });
  return lan;
}

}  // namespace orbivel_agent::lan
